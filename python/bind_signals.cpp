// The signal library: module functions and PolicyEngine methods.

#include <cstdint>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "python/bindings.hpp"
#include "python/intake.hpp"
#include "signals/signals.hpp"

namespace py = pybind11;

namespace tarvix {
namespace {

/// Holds nothing; its methods are the module functions under another name.
struct PolicyEngine {};

// Each entry point takes the matrix through typed-array intake and hands the result vector's
// storage to the new array.

py::array_t<double> rolling_volatility_py(const TypedArray<double>& close, std::uint64_t window) {
    // typed_matrix refuses anything but a 2D array with invalid_argument naming "close"; forcecast
    // and c_style have already made NumPy convert the argument to contiguous float64. The view
    // borrows the argument's memory, which stays valid while the call holds it.
    const auto v = typed_matrix(close, "close");
    // matrix_from_vector shapes the returned vector as v.rows by v.cols, so rolling_volatility
    // must return exactly rows*cols values in row-major order; its storage is moved into the
    // array, not copied.
    return matrix_from_vector(rolling_volatility(v, window), v.rows, v.cols);
}

// The rank is returned as int64, one per cell of the input.
py::array_t<std::int64_t> cross_sectional_rank_py(const TypedArray<double>& values,
                                                  bool descending) {
    // The error message names "values", the argument's Python name, rather than "close".
    const auto v = typed_matrix(values, "values");
    return matrix_from_vector(cross_sectional_rank(v, descending), v.rows, v.cols);
}

// When called from Python without them, ridge defaults to 1e-6 and leverage to 1.0, as set in
// each_signal_function.
py::array_t<double> minimum_variance_weights_py(const TypedArray<double>& close,
                                                std::uint64_t window,
                                                double ridge,
                                                double leverage) {
    const auto v = typed_matrix(close, "close");
    // The weights keep the close matrix's shape, one weight per row and asset.
    return matrix_from_vector(minimum_variance_weights(v, window, ridge, leverage), v.rows, v.cols);
}

// Positions come back as int64 targets, with max_position passed through unchanged.
py::array_t<std::int64_t> momentum_targets_py(const TypedArray<double>& close,
                                              std::uint64_t lookback,
                                              std::int64_t max_position) {
    const auto v = typed_matrix(close, "close");
    return matrix_from_vector(momentum_targets(v, lookback, max_position), v.rows, v.cols);
}

py::array_t<std::int64_t> mean_reversion_targets_py(const TypedArray<double>& close,
                                                    std::uint64_t lookback,
                                                    std::int64_t max_position) {
    const auto v = typed_matrix(close, "close");
    return matrix_from_vector(mean_reversion_targets(v, lookback, max_position), v.rows, v.cols);
}

// fast_window and slow_window reach the signal in that order; nothing here checks that fast is
// shorter than slow.
py::array_t<std::int64_t> moving_average_crossover_targets_py(const TypedArray<double>& close,
                                                              std::uint64_t fast_window,
                                                              std::uint64_t slow_window,
                                                              std::int64_t max_position) {
    const auto v = typed_matrix(close, "close");
    return matrix_from_vector(
        moving_average_crossover_targets(v, fast_window, slow_window, max_position),
        v.rows,
        v.cols);
}

// Two windows are involved: lookback for the momentum and vol_window for the volatility compared
// against volatility_ceiling.
py::array_t<std::int64_t> volatility_filtered_momentum_targets_py(const TypedArray<double>& close,
                                                                  std::uint64_t lookback,
                                                                  std::uint64_t vol_window,
                                                                  double volatility_ceiling,
                                                                  std::int64_t max_position) {
    const auto v = typed_matrix(close, "close");
    return matrix_from_vector(volatility_filtered_momentum_targets(
                                  v, lookback, vol_window, volatility_ceiling, max_position),
                              v.rows,
                              v.cols);
}

// winners and losers are counts of assets per row, forwarded untouched together with max_position.
py::array_t<std::int64_t> cross_sectional_momentum_targets_py(const TypedArray<double>& close,
                                                              std::uint64_t lookback,
                                                              std::uint64_t winners,
                                                              std::uint64_t losers,
                                                              std::int64_t max_position) {
    const auto v = typed_matrix(close, "close");
    return matrix_from_vector(
        cross_sectional_momentum_targets(v, lookback, winners, losers, max_position),
        v.rows,
        v.cols);
}

/// Calls def(name, function, argument names and defaults...) for every entry point, in
/// registration order; used once for the methods and once for the module functions, so the
/// two forms cannot drift apart.
template <class Def>
void each_signal_function(Def&& def) {
    // Each call passes the Python name, the plain entry point and its py::arg descriptors. A
    // default given here, such as descending = true, applies to both the method and the module
    // function.
    def("rolling_volatility", &rolling_volatility_py, py::arg("close"), py::arg("window"));
    def("cross_sectional_rank",
        &cross_sectional_rank_py,
        py::arg("values"),
        py::arg("descending") = true);
    def("minimum_variance_weights",
        &minimum_variance_weights_py,
        py::arg("close"),
        py::arg("window"),
        py::arg("ridge") = 1e-6,
        py::arg("leverage") = 1.0);
    def("momentum_targets",
        &momentum_targets_py,
        py::arg("close"),
        py::arg("lookback"),
        py::arg("max_position"));
    def("mean_reversion_targets",
        &mean_reversion_targets_py,
        py::arg("close"),
        py::arg("lookback"),
        py::arg("max_position"));
    def("moving_average_crossover_targets",
        &moving_average_crossover_targets_py,
        py::arg("close"),
        py::arg("fast_window"),
        py::arg("slow_window"),
        py::arg("max_position"));
    def("volatility_filtered_momentum_targets",
        &volatility_filtered_momentum_targets_py,
        py::arg("close"),
        py::arg("lookback"),
        py::arg("vol_window"),
        py::arg("volatility_ceiling"),
        py::arg("max_position"));
    def("cross_sectional_momentum_targets",
        &cross_sectional_momentum_targets_py,
        py::arg("close"),
        py::arg("lookback"),
        py::arg("winners"),
        py::arg("losers"),
        py::arg("max_position"));
}

} // namespace

// The class is registered before the module functions, and both registrations go through the same
// each_signal_function list.
void bind_signals(py::module_& m) {
    // PolicyEngine carries no state, so every instance behaves the same.
    py::class_<PolicyEngine> engine(m, "PolicyEngine");
    // A default constructor is enough because the methods never read the instance.
    engine.def(py::init<>());
    // as_method puts an ignored const PolicyEngine& in front of each entry point. pybind11
    // supplies self for class methods itself, so the extra py::arg descriptors still line up with
    // the remaining parameters.
    each_signal_function([&](const char* name, auto f, auto... extra) {
        engine.def(name, as_method<PolicyEngine>(f), extra...);
    });
    // Here the unwrapped entry points become module functions under the same names and argument
    // lists as the methods.
    each_signal_function(
        [&](const char* name, auto f, auto... extra) { m.def(name, f, extra...); });
}

} // namespace tarvix
