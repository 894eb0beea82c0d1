#pragma once

#include <cstddef>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <pybind11/pybind11.h>

namespace tarvix {

// One registration function per subsystem, called by the module entry in registration order.
void bind_records(pybind11::module_& m);
void bind_engine(pybind11::module_& m);
void bind_ticks(pybind11::module_& m);
void bind_intake(pybind11::module_& m);
void bind_signals(pybind11::module_& m);
void bind_session(pybind11::module_& m);

[[noreturn]] inline void* refuse_lazy_allocation(std::size_t) {
    throw pybind11::reference_cast_error();
}

// pybind11 has no public hook for the allocation below: the field is its internal type record's,
// read only by the lazy allocation of its generic type caster (detail/type_caster_base.h). The
// guard stops the build on a pybind11 whose source was not checked for it; within a checked
// major version, tests/core/test_records.py catches a change of behaviour.
static_assert(PYBIND11_VERSION_MAJOR == 3,
              "re-check refuse_uninitialised against this pybind11's lazy allocation");
static_assert(
    std::is_same_v<decltype(pybind11::detail::type_info::operator_new), void* (*)(std::size_t)>,
    "pybind11's type_info::operator_new changed; re-check refuse_uninitialised");

/// An object made by __new__ without __init__ holds no value, and pybind11 would lazily give it
/// raw, unconstructed storage the first time it is converted, which the field accessors then
/// read and write as a record. Refusing that allocation makes such an object fail every
/// conversion like an argument of the wrong type.
template <class... T>
void refuse_uninitialised() {
    ((pybind11::detail::get_type_info(typeid(T))->operator_new = &refuse_lazy_allocation), ...);
}

/// The same entry point with an ignored instance of Self in front: the methods of the stateless
/// classes are their module functions.
template <class Self, class R, class... A>
auto as_method(R (*f)(A...)) {
    return [f](const Self&, A... a) { return f(std::forward<A>(a)...); };
}

} // namespace tarvix
