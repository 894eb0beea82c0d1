// Tick replay entry point.

#include <pybind11/pybind11.h>

#include "python/bindings.hpp"

namespace tarvix {

void bind_ticks(pybind11::module_& m) {
    (void)m;
}

} // namespace tarvix
