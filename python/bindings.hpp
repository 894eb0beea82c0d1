#pragma once

#include <pybind11/pybind11.h>

namespace tarvix {

// One registration function per subsystem, called by the module entry in registration order.
void bind_records(pybind11::module_& m);
void bind_engine(pybind11::module_& m);
void bind_ticks(pybind11::module_& m);
void bind_intake(pybind11::module_& m);
void bind_signals(pybind11::module_& m);

} // namespace tarvix
