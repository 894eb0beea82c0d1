// tarvix._columns: the record lists and curves of a _tarvix.BacktestResult as NumPy columns.
//
// Reading the lists through _tarvix builds one Python object per record and per field, which
// costs several times the run itself; here every list is read once, in C++, into one array per
// field, the asset already turned into a symbol code. The result type is the one _tarvix
// registered: extension modules of one build share pybind11's type registry, so the argument
// converts like any _tarvix record.

#include <cstddef>
#include <cstdint>
#include <limits>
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

/// A field of a record as it is stored.
template <class R, class F>
struct Field {
    using type = typename Stored<F>::type;
    const char* name;
    F R::*member;
    type operator()(const R& r) const { return static_cast<type>(r.*member); }
};

template <class R, class F>
constexpr Field<R, F> field(const char* name, F R::*member) {
    return {name, member};
}

/// The asset of a record as a code into the market's columns, ready for a categorical: -1 for
/// the whole book (asset -1) and for any asset that names no column.
template <class R>
struct SymbolCode {
    using type = std::int32_t;
    const char* name;
    std::int64_t R::*member;
    std::uint64_t cols;
    type operator()(const R& r) const {
        // Seen as unsigned, a negative asset is huge: one comparison finds both ends.
        const auto asset = static_cast<std::uint64_t>(r.*member);
        return asset < cols ? static_cast<type>(asset) : -1;
    }
};

/// One column per descriptor, filled in a single pass over the records: each record is read
/// from memory once however many columns it gives. The columns are views into one buffer: one
/// large allocation gets huge pages from NumPy, which makes the fresh memory far cheaper than
/// one allocation per column.
template <class R, class... C, std::size_t... I>
py::dict columns_of(const std::vector<R>& records, std::index_sequence<I...>, const C&... columns) {
    constexpr std::size_t item_sizes[] = {sizeof(typename C::type)...};
    std::size_t offsets[sizeof...(C)] = {};
    std::size_t total = 0;
    for (std::size_t j = 0; j < sizeof...(C); ++j) {
        offsets[j] = total;
        total += (item_sizes[j] * records.size() + 63) / 64 * 64; // each column cache-aligned
    }
    py::array_t<std::uint8_t> buffer(static_cast<py::ssize_t>(total));
    std::uint8_t* start = buffer.mutable_data();
    const std::tuple<typename C::type*...> out{
        reinterpret_cast<typename C::type*>(start + offsets[I])...};
    {
        // The lists of a result cannot change from Python, and the caller holds the result.
        py::gil_scoped_release release;
        std::size_t k = 0;
        for (const R& r : records) {
            ((std::get<I>(out)[k] = columns(r)), ...);
            ++k;
        }
    }
    const auto n = static_cast<py::ssize_t>(records.size());
    py::dict d;
    ((d[columns.name] = py::array_t<typename C::type>(n, std::get<I>(out), buffer)), ...);
    return d;
}

template <class R, class... C>
py::dict read_columns(const std::vector<R>& records, const C&... columns) {
    return columns_of(records, std::index_sequence_for<C...>{}, columns...);
}

template <class R>
SymbolCode<R> symbol_code(std::int64_t R::*member, std::int64_t cols) {
    if (cols < 0 || cols > std::numeric_limits<std::int32_t>::max())
        throw py::value_error("cols must be between 0 and 2**31 - 1, got " + std::to_string(cols));
    return {"symbol", member, static_cast<std::uint64_t>(cols)};
}

py::dict fills(const BacktestResult& result, std::int64_t cols) {
    using R = Fill;
    return read_columns(result.fills,
                        field("timestamp", &R::timestamp),
                        field("order_id", &R::order_id),
                        field("parent_order_id", &R::parent_order_id),
                        symbol_code(&R::asset, cols),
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

py::dict audit_events(const BacktestResult& result, std::int64_t cols) {
    using R = AuditEvent;
    return read_columns(result.audit_events,
                        field("timestamp", &R::timestamp),
                        field("order_id", &R::order_id),
                        field("parent_order_id", &R::parent_order_id),
                        symbol_code(&R::asset, cols),
                        field("type", &R::type),
                        field("value", &R::value));
}

py::dict ledger(const BacktestResult& result, std::int64_t cols) {
    using R = LedgerEntry;
    return read_columns(result.ledger,
                        field("sequence", &R::sequence),
                        field("timestamp", &R::timestamp),
                        field("order_id", &R::order_id),
                        field("parent_order_id", &R::parent_order_id),
                        symbol_code(&R::asset, cols),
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
    // Every list: one array per field, except the asset, which comes as `symbol`, an int32 code
    // into the market's `cols` columns (-1 for the whole book and for an asset outside them);
    // enumerations come as their int8 codes.
    m.def("fills", &tarvix::fills, py::arg("result"), py::arg("cols"), "The fills as columns.");
    m.def("audit_events",
          &tarvix::audit_events,
          py::arg("result"),
          py::arg("cols"),
          "The audit events as columns.");
    m.def("ledger", &tarvix::ledger, py::arg("result"), py::arg("cols"), "The ledger as columns.");
    m.def("curves",
          &tarvix::curves,
          py::arg("result"),
          "equity_curve, cash_curve (rows) and adjustment_factors (rows x cols) as float64 "
          "copies.");
}
