// Matrix backtest entry points and the buffer_matrix_view helper.

#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/engine.hpp"
#include "python/bindings.hpp"
#include "python/intake.hpp"

namespace py = pybind11;

namespace tarvix {
namespace {

struct Backtester {};

BacktestResult run_matrix(const py::buffer& timestamps,
                          const py::buffer& close,
                          const py::buffer& high,
                          const py::buffer& low,
                          const py::buffer& volume,
                          const py::buffer& bid,
                          const py::buffer& ask,
                          const py::buffer& target_positions,
                          const py::buffer& order_types,
                          const py::buffer& limit_prices,
                          const py::buffer& tradable_mask,
                          const py::buffer& asset_max_positions,
                          const py::buffer& asset_notional_limits,
                          const BacktestConfig* config,
                          const py::object& snapshot,
                          std::uint64_t start_row,
                          std::uint64_t end_row) {
    // None matches the config argument like any absent object; it is refused here, as a failed
    // reference conversion, before any array is looked at.
    if (config == nullptr)
        throw py::cast_error("");
    // Intake in parameter order, so the first faulty argument is the one reported. The exports
    // stay held until the engine has returned.
    HeldBuffers held;
    held.reserve(13);
    MarketInputs market;
    take_prices(market, timestamps, close, high, low, volume, bid, ask, held);
    market.target_positions =
        flat(buffer_matrix<std::int64_t>(target_positions, "target_positions", held));
    market.order_types = flat(buffer_matrix<std::int8_t>(order_types, "order_types", held));
    market.limit_prices = flat(buffer_matrix<double>(limit_prices, "limit_prices", held));
    take_limits(market, tradable_mask, asset_max_positions, asset_notional_limits, held);
    return run_engine(market, *config, snapshot_arg(snapshot), start_row, end_row);
}

/// The argument list shared by the method and the module function.
auto run_matrix_args() {
    return std::make_tuple(py::arg("timestamps"),
                           py::arg("close"),
                           py::arg("high"),
                           py::arg("low"),
                           py::arg("volume"),
                           py::arg("bid"),
                           py::arg("ask"),
                           py::arg("target_positions"),
                           py::arg("order_types"),
                           py::arg("limit_prices"),
                           py::arg("tradable_mask"),
                           py::arg("asset_max_positions"),
                           py::arg("asset_notional_limits"),
                           py::arg("config") = BacktestConfig(),
                           py::arg("snapshot") = py::none(),
                           py::arg("start_row") = std::uint64_t{0},
                           py::arg("end_row") = UINT64_MAX);
}

} // namespace

void bind_engine(py::module_& m) {
    // The result is returned by value and moved into the new Python object.
    std::apply(
        [&](auto... args) {
            py::class_<Backtester>(m, "Backtester")
                .def(py::init<>())
                .def("run_matrix", as_method<Backtester>(&run_matrix), args...);
            m.def("run_backtest_matrix", &run_matrix, args...);
        },
        run_matrix_args());
}

void bind_intake(py::module_& m) {
    m.def(
        "buffer_matrix_view",
        [](const py::buffer& matrix) {
            if (matrix.request().ndim != 2)
                throw std::invalid_argument("matrix must be 2D");
            // A memoryview of the object itself holds its own buffer request: it keeps the
            // matrix alive, its format string valid and mirrors its read-only flag.
            return py::memoryview(matrix);
        },
        py::arg("matrix"));
}

} // namespace tarvix
