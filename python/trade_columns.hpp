// tarvix._columns, trade kernels: registered by the module of the record columns.
#pragma once

#include <pybind11/pybind11.h>

namespace tarvix {

/// Adds `executions` and `extremes` to the module.
void bind_trade_columns(pybind11::module_& m);

} // namespace tarvix
