// Module entry of _tarvix. PYBIND11_MODULE checks the interpreter version and sets up
// multi-phase initialisation.

#include "python/bindings.hpp"

PYBIND11_MODULE(_tarvix, m) {
    m.doc() = "Native core of an event-driven trading backtester.";
    tarvix::bind_records(m);
    tarvix::bind_engine(m);
    tarvix::bind_ticks(m);
    tarvix::bind_intake(m);
    tarvix::bind_signals(m);
    tarvix::bind_session(m);
}
