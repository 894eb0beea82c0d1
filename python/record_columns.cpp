// tarvix._columns: the record lists and curves of a _tarvix.BacktestResult as NumPy columns.
//
// Reading the lists through _tarvix builds one Python object per record and per field, which
// costs several times the run itself; here every list is read once, in C++, into one array per
// field. The result type is the one _tarvix registered: extension modules of one build share
// pybind11's type registry, so the argument converts like any _tarvix record.

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/results.hpp"

namespace py = pybind11;

namespace tarvix {
namespace {

/// The column element type of a field: enumerations as their integer codes.
template <class F, bool = std::is_enum_v<F>>
struct Stored {
    using type = F;
};
template <class F>
struct Stored<F, true> {
    using type = std::underlying_type_t<F>;
};
template <class F>
using stored_t = typename Stored<F>::type;

template <class R, class F>
struct Field {
    const char* name;
    F R::*member;
};

template <class R, class F>
constexpr Field<R, F> field(const char* name, F R::*member) {
    return {name, member};
}

/// One column per field, filled in a single pass over the records: each record is read from
/// memory once however many fields it has.
template <class R, class... F, std::size_t... I>
py::dict columns_of(const std::vector<R>& records,
                    std::index_sequence<I...>,
                    const Field<R, F>&... fields) {
    const auto n = static_cast<py::ssize_t>(records.size());
    std::tuple<py::array_t<stored_t<F>>...> arrays{py::array_t<stored_t<F>>(n)...};
    std::tuple<stored_t<F>*...> out{std::get<I>(arrays).mutable_data()...};
    {
        // The lists of a result cannot change from Python, and the caller holds the result.
        py::gil_scoped_release release;
        std::size_t k = 0;
        for (const R& r : records) {
            ((std::get<I>(out)[k] = static_cast<stored_t<F>>(r.*(fields.member))), ...);
            ++k;
        }
    }
    py::dict d;
    ((d[fields.name] = std::get<I>(arrays)), ...);
    return d;
}

template <class R, class... F>
py::dict columns(const std::vector<R>& records, const Field<R, F>&... fields) {
    return columns_of(records, std::index_sequence_for<F...>{}, fields...);
}

py::dict fills(const BacktestResult& result) {
    using R = Fill;
    return columns(result.fills,
                   field("timestamp", &R::timestamp),
                   field("order_id", &R::order_id),
                   field("parent_order_id", &R::parent_order_id),
                   field("asset", &R::asset),
                   field("price", &R::price),
                   field("quantity", &R::quantity),
                   field("remaining_quantity", &R::remaining_quantity),
                   field("fee", &R::fee),
                   field("venue_id", &R::venue_id),
                   field("gross_price", &R::gross_price),
                   field("maker_fee_bps", &R::maker_fee_bps),
                   field("taker_fee_bps", &R::taker_fee_bps),
                   field("net_price", &R::net_price),
                   field("order_type", &R::order_type));
}

py::dict audit_events(const BacktestResult& result) {
    using R = AuditEvent;
    return columns(result.audit_events,
                   field("timestamp", &R::timestamp),
                   field("order_id", &R::order_id),
                   field("parent_order_id", &R::parent_order_id),
                   field("asset", &R::asset),
                   field("type", &R::type),
                   field("value", &R::value));
}

py::dict ledger(const BacktestResult& result) {
    using R = LedgerEntry;
    return columns(result.ledger,
                   field("sequence", &R::sequence),
                   field("timestamp", &R::timestamp),
                   field("order_id", &R::order_id),
                   field("parent_order_id", &R::parent_order_id),
                   field("asset", &R::asset),
                   field("type", &R::type),
                   field("quantity", &R::quantity),
                   field("remaining_quantity", &R::remaining_quantity),
                   field("price", &R::price),
                   field("cash_after", &R::cash_after),
                   field("equity_after", &R::equity_after),
                   field("value", &R::value));
}

/// A copy, so that the arrays stay valid and unshared whatever happens to the result.
py::array_t<double> copy_of(const std::vector<double>& values, std::vector<py::ssize_t> shape) {
    return py::array_t<double>(std::move(shape), values.data());
}

py::dict curves(const BacktestResult& result) {
    const std::size_t rows = result.equity_curve.size();
    const std::size_t cols = result.snapshot.positions.size();
    if (result.cash_curve.size() != rows || result.adjustment_factors.size() != rows * cols)
        throw py::value_error("result: curves do not match " + std::to_string(rows) + " rows x " +
                              std::to_string(cols) + " columns");
    const auto r = static_cast<py::ssize_t>(rows);
    py::dict d;
    d["equity_curve"] = copy_of(result.equity_curve, {r});
    d["cash_curve"] = copy_of(result.cash_curve, {r});
    d["adjustment_factors"] =
        copy_of(result.adjustment_factors, {r, static_cast<py::ssize_t>(cols)});
    return d;
}

} // namespace
} // namespace tarvix

PYBIND11_MODULE(_columns, m) {
    // The argument type is registered by _tarvix; without it no result converts.
    py::module_::import("_tarvix");
    m.doc() = "The record lists and curves of a _tarvix.BacktestResult as NumPy columns.";
    m.def("fills",
          &tarvix::fills,
          py::arg("result"),
          "The fills as {field: array}; order_type as its int8 code.");
    m.def("audit_events",
          &tarvix::audit_events,
          py::arg("result"),
          "The audit events as {field: array}; type as its int8 code.");
    m.def("ledger",
          &tarvix::ledger,
          py::arg("result"),
          "The ledger as {field: array}; type as its int8 code.");
    m.def("curves",
          &tarvix::curves,
          py::arg("result"),
          "equity_curve, cash_curve (rows) and adjustment_factors (rows x cols) as float64 "
          "copies.");
}
