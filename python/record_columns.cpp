// tarvix._columns: the record lists and curves of a _tarvix.BacktestResult as NumPy columns.
//
// Reading the lists through _tarvix builds one Python object per record and per field, which
// costs several times the run itself. Here each field of a list becomes a read-only NumPy view
// straight into the result's records (strided by the record size), whose base keeps the result
// alive: nothing is copied. Only the asset is computed, as a code into the market's symbols
// ready for a categorical. The result type is the one _tarvix registered: extension modules of
// one build share pybind11's type registry, so the argument converts like any _tarvix record.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/results.hpp"

namespace py = pybind11;

namespace tarvix {
namespace {

/// The column element type of a field: enumerations as their integer codes, which have the
/// same representation.
template <class F, bool = std::is_enum_v<F>>
struct Stored {
    using type = F;
};
template <class F>
struct Stored<F, true> {
    using type = std::underlying_type_t<F>;
};

/// A field of a record, named as its column.
template <class R, class F>
struct Field {
    const char* name;
    F R::*member;
};

/// The asset of a record, given as the column `symbol`.
template <class R>
struct Asset {
    const char* name;
    std::int64_t R::*member;
};

/// What every column of one list is read with.
struct Reading {
    py::object result; ///< the native result, the base of every view
    std::int64_t cols;
    int code_bytes;
};

/// The result of a Python object; a TypeError for anything else.
const BacktestResult& native(const py::object& result) {
    try {
        return result.cast<const BacktestResult&>();
    } catch (const py::cast_error&) {
        throw py::type_error("result must be a _tarvix.BacktestResult, got " +
                             std::string(py::str(py::type::handle_of(result).attr("__name__"))));
    }
}

/// The array, made read-only: it views the result's memory.
template <class A>
A read_only(A values) {
    values.attr("setflags")(py::arg("write") = false);
    return values;
}

/// A read-only view of one field across all records. The records of a result never change
/// (its lists are read-only from Python), and the view's base keeps the result alive.
template <class R, class F>
py::array column(const std::vector<R>& records, const Field<R, F>& field, const Reading& reading) {
    using T = typename Stored<F>::type;
    if (records.empty())
        return py::array_t<T>(0);
    const auto* first = reinterpret_cast<const T*>(&(records.front().*field.member));
    py::array values(py::dtype::of<T>(),
                     {static_cast<py::ssize_t>(records.size())},
                     {static_cast<py::ssize_t>(sizeof(R))},
                     first,
                     reading.result);
    return read_only(std::move(values));
}

/// The asset of each record as a code into the market's `cols` columns, of type C: -1 for the
/// whole book (asset -1) and for any asset that names no column.
template <class C, class R>
py::array codes_of(const std::vector<R>& records, std::int64_t R::*asset, std::int64_t cols) {
    if (cols < 0 || cols > std::numeric_limits<C>::max())
        throw py::value_error(
            "cols must be between 0 and " + std::to_string(std::numeric_limits<C>::max()) +
            " for " + std::to_string(sizeof(C)) + "-byte codes, got " + std::to_string(cols));
    py::array_t<C> codes(static_cast<py::ssize_t>(records.size()));
    C* out = codes.mutable_data();
    const auto limit = static_cast<std::uint64_t>(cols);
    {
        // The records cannot change from Python, and the caller holds the result.
        py::gil_scoped_release release;
        for (const R& r : records) {
            // Seen as unsigned, a negative asset is huge: one comparison finds both ends.
            const auto a = static_cast<std::uint64_t>(r.*asset);
            *out++ = a < limit ? static_cast<C>(a) : C{-1};
        }
    }
    return codes;
}

/// The symbol codes, in the integer width pandas keeps for a categorical of that many
/// categories (`code_bytes`), so that it takes them as they are.
template <class R>
py::array column(const std::vector<R>& records, const Asset<R>& asset, const Reading& reading) {
    switch (reading.code_bytes) {
        case 1:
            return codes_of<std::int8_t>(records, asset.member, reading.cols);
        case 2:
            return codes_of<std::int16_t>(records, asset.member, reading.cols);
        case 4:
            return codes_of<std::int32_t>(records, asset.member, reading.cols);
        case 8:
            return codes_of<std::int64_t>(records, asset.member, reading.cols);
        default:
            throw py::value_error("code_bytes must be 1, 2, 4 or 8, got " +
                                  std::to_string(reading.code_bytes));
    }
}

/// One column per descriptor, in the record's order.
template <class R, class... C>
py::dict read_columns(const std::vector<R>& records, const Reading& reading, const C&... columns) {
    py::dict d;
    ((d[columns.name] = column(records, columns, reading)), ...);
    return d;
}

template <class R, class F>
constexpr Field<R, F> field(const char* name, F R::*member) {
    return {name, member};
}

template <class R>
constexpr Asset<R> symbol(std::int64_t R::*member) {
    return {"symbol", member};
}

py::dict fills(const py::object& result, std::int64_t cols, int code_bytes) {
    using R = Fill;
    return read_columns(native(result).fills,
                        Reading{result, cols, code_bytes},
                        field("timestamp", &R::timestamp),
                        field("order_id", &R::order_id),
                        field("parent_order_id", &R::parent_order_id),
                        symbol(&R::asset),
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

py::dict audit_events(const py::object& result, std::int64_t cols, int code_bytes) {
    using R = AuditEvent;
    return read_columns(native(result).audit_events,
                        Reading{result, cols, code_bytes},
                        field("timestamp", &R::timestamp),
                        field("order_id", &R::order_id),
                        field("parent_order_id", &R::parent_order_id),
                        symbol(&R::asset),
                        field("type", &R::type),
                        field("value", &R::value));
}

py::dict ledger(const py::object& result, std::int64_t cols, int code_bytes) {
    using R = LedgerEntry;
    return read_columns(native(result).ledger,
                        Reading{result, cols, code_bytes},
                        field("sequence", &R::sequence),
                        field("timestamp", &R::timestamp),
                        field("order_id", &R::order_id),
                        field("parent_order_id", &R::parent_order_id),
                        symbol(&R::asset),
                        field("type", &R::type),
                        field("quantity", &R::quantity),
                        field("remaining_quantity", &R::remaining_quantity),
                        field("price", &R::price),
                        field("cash_after", &R::cash_after),
                        field("equity_after", &R::equity_after),
                        field("value", &R::value));
}

/// A read-only view of a curve, shaped `shape`, whose base keeps the result alive.
py::array_t<double>
curve(const std::vector<double>& values, std::vector<py::ssize_t> shape, const py::object& result) {
    if (values.empty())
        return py::array_t<double>(std::move(shape));
    return read_only(py::array_t<double>(std::move(shape), values.data(), result));
}

py::dict curves(const py::object& owner) {
    const BacktestResult& result = native(owner);
    const std::size_t rows = result.equity_curve.size();
    const std::size_t cols = result.snapshot.positions.size();
    if (result.cash_curve.size() != rows || result.adjustment_factors.size() != rows * cols)
        throw py::value_error("result: curves do not match " + std::to_string(rows) + " rows x " +
                              std::to_string(cols) + " columns");
    const auto r = static_cast<py::ssize_t>(rows);
    py::dict d;
    d["equity_curve"] = curve(result.equity_curve, {r}, owner);
    d["cash_curve"] = curve(result.cash_curve, {r}, owner);
    d["adjustment_factors"] =
        curve(result.adjustment_factors, {r, static_cast<py::ssize_t>(cols)}, owner);
    return d;
}

} // namespace
} // namespace tarvix

PYBIND11_MODULE(_columns, m) {
    // The argument type is registered by _tarvix; without it no result converts.
    py::module_::import("_tarvix");
    m.doc() = "The record lists and curves of a _tarvix.BacktestResult as NumPy columns.";
    // Every list: one read-only view per field into the result's records (enumerations as
    // their int8 codes), except the asset, which comes as `symbol`, a code of `code_bytes`
    // bytes into the market's `cols` columns (-1 for the whole book and for an asset outside
    // them).
    const auto result = py::arg("result"), cols = py::arg("cols"), bytes = py::arg("code_bytes");
    m.def("fills", &tarvix::fills, result, cols, bytes, "The fills as columns.");
    m.def(
        "audit_events", &tarvix::audit_events, result, cols, bytes, "The audit events as columns.");
    m.def("ledger", &tarvix::ledger, result, cols, bytes, "The ledger as columns.");
    m.def("curves",
          &tarvix::curves,
          py::arg("result"),
          "equity_curve, cash_curve (rows) and adjustment_factors (rows x cols): read-only "
          "float64 views into the result.");
}
