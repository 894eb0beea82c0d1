// tarvix._columns, trade kernels: registered by the module of the record columns.
#pragma once

#include <pybind11/pybind11.h>

#include "core/results.hpp"

namespace tarvix {

/// The result of a Python object; a TypeError for anything else.
const BacktestResult& native(const pybind11::object& result);

/// Adds `executions`, `result_executions`, `trades`, `prices`, `excursions` and the setting
/// `two_threads_from` to the module.
void bind_trade_columns(pybind11::module_& m);

} // namespace tarvix
