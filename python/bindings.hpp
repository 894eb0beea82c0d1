#pragma once

#include <utility>

#include <pybind11/pybind11.h>

namespace tarvix {

// One registration function per subsystem, called by the module entry in registration order.
void bind_records(pybind11::module_& m);
void bind_engine(pybind11::module_& m);
void bind_ticks(pybind11::module_& m);
void bind_intake(pybind11::module_& m);
void bind_signals(pybind11::module_& m);

/// The same entry point with an ignored instance of Self in front: the methods of the stateless
/// classes are their module functions.
template <class Self, class R, class... A>
auto as_method(R (*f)(A...)) {
    return [f](const Self&, A... a) { return f(std::forward<A>(a)...); };
}

} // namespace tarvix
