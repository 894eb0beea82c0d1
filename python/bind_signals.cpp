// The signal library: module functions and PolicyEngine methods.

#include <pybind11/pybind11.h>

#include "python/bindings.hpp"

namespace tarvix {

void bind_signals(pybind11::module_& m) {
    (void)m;
}

} // namespace tarvix
