// Tick replay entry point.

#include <pybind11/pybind11.h>

#include "python/bindings.hpp"
#include "python/intake.hpp"
#include "ticks/tick_replay.hpp"

namespace py = pybind11;

namespace tarvix {
namespace {

BacktestResult run_ticks(const TypedArray<std::int64_t>& timestamp_ns,
                         const TypedArray<std::int64_t>& asset,
                         const TypedArray<double>& price,
                         const TypedArray<double>& size,
                         const TypedArray<std::int8_t>& side,
                         const TypedArray<std::int64_t>& target_positions,
                         std::uint64_t cols,
                         const BacktestConfig* config) {
    // Taken by pointer: pybind11 3 would turn a None reference into an argument mismatch, but
    // None passes matching and fails here, as a cast error without a message.
    if (config == nullptr)
        throw py::cast_error("");
    // Dimension checks in parameter order, so the first faulty argument is the one reported.
    const auto ts = typed_vector(timestamp_ns, "timestamp_ns");
    const auto a = typed_vector(asset, "asset");
    const auto p = typed_vector(price, "price");
    const auto s = typed_vector(size, "size");
    const auto d = typed_vector(side, "side");
    const auto tp = typed_vector(target_positions, "target_positions");
    return run_tick_replay(ts, a, p, s, d, tp, cols, *config);
}

} // namespace

void bind_ticks(py::module_& m) {
    // The result is returned by value and moved into the new Python object.
    m.def("run_backtest_ticks",
          &run_ticks,
          py::arg("timestamp_ns"),
          py::arg("asset"),
          py::arg("price"),
          py::arg("size"),
          py::arg("side"),
          py::arg("target_positions"),
          py::arg("cols"),
          py::arg("config") = BacktestConfig());
}

} // namespace tarvix
