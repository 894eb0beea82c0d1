// tarvix._columns: the record lists and curves of a _tarvix.BacktestResult as NumPy columns.
//
// Reading the lists through _tarvix builds one Python object per record and per field, which
// costs several times the run itself. Here each field of a list, and each curve, becomes a
// read-only NumPy view straight into the result (record fields strided by the record size),
// whose base keeps the result alive: nothing is copied. Only the asset is computed, as a code
// into the market's symbols ready for a categorical. On request, chosen columns of a list are
// gathered instead into compact arrays, in one pass, for what computes on a few columns. The
// result type is the one _tarvix registered: extension modules of one build share pybind11's
// type registry, so the argument converts like any _tarvix record.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/results.hpp"
#include "python/trade_columns.hpp"

namespace py = pybind11;

namespace tarvix {

const BacktestResult& native(const py::object& result) {
    try {
        return result.cast<const BacktestResult&>();
    } catch (const py::cast_error&) {
        throw py::type_error("result must be a _tarvix.BacktestResult, got " +
                             std::string(py::str(py::type::handle_of(result).attr("__name__"))));
    }
}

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
    /// None: every column, as views. Else only these columns, gathered into fresh arrays.
    std::optional<std::vector<std::string>> names;
};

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

/// Where a gathered field goes: a fresh array and its data. The asset has none: its codes are
/// computed by column() in a pass of their own.
template <class C>
struct Target {
    py::object array;
    std::nullptr_t data = nullptr;
};
template <class R, class F>
struct Target<Field<R, F>> {
    py::object array;
    typename Stored<F>::type* data = nullptr;
};

/// The bytes a gathered field takes in the shared buffer: each column cache-aligned.
template <class R, class F>
std::size_t bytes_for(const Field<R, F>&, std::size_t n) {
    return (sizeof(typename Stored<F>::type) * n + 63) / 64 * 64;
}

template <class R>
std::size_t bytes_for(const Asset<R>&, std::size_t) {
    return 0;
}

template <class R, class F>
Target<Field<R, F>> target(const std::vector<R>& records,
                           const Field<R, F>&,
                           const Reading&,
                           py::array_t<std::uint8_t>& buffer,
                           std::size_t offset) {
    using T = typename Stored<F>::type;
    auto* data = reinterpret_cast<T*>(buffer.mutable_data() + offset);
    return {py::array_t<T>(static_cast<py::ssize_t>(records.size()), data, buffer), data};
}

template <class R>
Target<Asset<R>> target(const std::vector<R>& records,
                        const Asset<R>& asset,
                        const Reading& reading,
                        py::array_t<std::uint8_t>&,
                        std::size_t) {
    return {column(records, asset, reading)};
}

template <class R, class F>
void store(const R& r, std::size_t k, const Field<R, F>& field, const Target<Field<R, F>>& to) {
    if (to.data != nullptr)
        to.data[k] = static_cast<typename Stored<F>::type>(r.*field.member);
}

template <class R>
void store(const R&, std::size_t, const Asset<R>&, const Target<Asset<R>>&) {}

/// The columns named in `reading.names`, in the record's order, each gathered into a fresh
/// contiguous array in one pass over the records: what is computed on, column after column,
/// is then read from compact memory instead of from views strided by the record size.
template <class R, class... C, std::size_t... I>
py::dict gather(const std::vector<R>& records,
                const Reading& reading,
                std::index_sequence<I...>,
                const C&... columns) {
    const std::vector<std::string>& names = *reading.names;
    for (const std::string& name : names)
        if (((name != columns.name) && ...))
            throw py::value_error("no column named '" + name + "'");
    const bool wanted[] = {(std::find(names.begin(), names.end(), columns.name) != names.end())...};
    // One buffer for all of them: one large allocation gets huge pages from NumPy, which makes
    // the fresh memory far cheaper than one allocation per column.
    std::size_t offsets[] = {(wanted[I] ? bytes_for(columns, records.size()) : 0)...};
    std::size_t total = 0; // the sizes become offsets
    for (std::size_t& offset : offsets)
        total += std::exchange(offset, total);
    py::array_t<std::uint8_t> buffer(static_cast<py::ssize_t>(total));
    std::tuple<Target<C>...> to;
    ((wanted[I] ? (void)(std::get<I>(to) = target(records, columns, reading, buffer, offsets[I]))
                : void()),
     ...);
    {
        // The records cannot change from Python, and the caller holds the result.
        py::gil_scoped_release release;
        std::size_t k = 0;
        for (const R& r : records) {
            (store(r, k, columns, std::get<I>(to)), ...);
            ++k;
        }
    }
    py::dict d;
    ((wanted[I] ? (void)(d[columns.name] = std::get<I>(to).array) : void()), ...);
    return d;
}

/// One column per descriptor, in the record's order: every column as a view, or the named
/// ones gathered.
template <class R, class... C>
py::dict read_columns(const std::vector<R>& records, const Reading& reading, const C&... columns) {
    if (reading.names)
        return gather(records, reading, std::index_sequence_for<C...>{}, columns...);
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

py::dict fills(const py::object& result,
               std::int64_t cols,
               int code_bytes,
               std::optional<std::vector<std::string>> names) {
    using R = Fill;
    return read_columns(native(result).fills,
                        Reading{result, cols, code_bytes, std::move(names)},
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

py::dict audit_events(const py::object& result,
                      std::int64_t cols,
                      int code_bytes,
                      std::optional<std::vector<std::string>> names) {
    using R = AuditEvent;
    return read_columns(native(result).audit_events,
                        Reading{result, cols, code_bytes, std::move(names)},
                        field("timestamp", &R::timestamp),
                        field("order_id", &R::order_id),
                        field("parent_order_id", &R::parent_order_id),
                        symbol(&R::asset),
                        field("type", &R::type),
                        field("value", &R::value));
}

py::dict ledger(const py::object& result,
                std::int64_t cols,
                int code_bytes,
                std::optional<std::vector<std::string>> names) {
    using R = LedgerEntry;
    return read_columns(native(result).ledger,
                        Reading{result, cols, code_bytes, std::move(names)},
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

/// A signed count of lots from its two's-complement bits, made positive the way NumPy's abs
/// does: the most negative value stays as it is.
std::int64_t magnitude(std::uint64_t bits) {
    const auto value = static_cast<std::int64_t>(bits);
    return value < 0 ? static_cast<std::int64_t>(std::uint64_t{0} - bits) : value;
}

/// What the order statistics count, in one pass over the audit events and one over the fills,
/// instead of gathering their columns first: the events of each type, the parent orders
/// submitted in the run (ORDER_SUBMITTED), and how many of those were filled in full and
/// partly. Every fill counts as booked: the caller reads the fills' columns instead when an
/// execution was refused for cash (ORDER_REJECTED_CASH), whose fills moved nothing.
///
/// A fill's remaining_quantity is the parent's remaining at the start of its execution less
/// this fill alone, so what is left of a parent is its largest starting remainder less all
/// its fills; sums wrap as NumPy's int64 sums do.
py::dict order_counts(const py::object& owner) {
    const BacktestResult& result = native(owner);
    constexpr auto kinds = static_cast<std::size_t>(AuditEventType::MARGIN_LIQUIDATION) + 1;
    py::array_t<std::int64_t> types(static_cast<py::ssize_t>(kinds));
    std::int64_t* count = types.mutable_data();
    std::size_t submitted = 0;
    std::int64_t full = 0;
    std::int64_t partly = 0;
    {
        // The records cannot change from Python, and the caller holds the result.
        py::gil_scoped_release release;
        std::fill(count, count + kinds, 0);
        std::vector<std::int64_t> ids;
        bool ascending = true;
        for (const AuditEvent& e : result.audit_events) {
            const auto code = static_cast<std::uint8_t>(e.type);
            if (code < kinds)
                ++count[code];
            if (e.type == AuditEventType::ORDER_SUBMITTED) {
                ascending = ascending && (ids.empty() || e.parent_order_id > ids.back());
                ids.push_back(e.parent_order_id);
            }
        }
        if (!ascending) {
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        }
        submitted = ids.size();
        // The engine hands out ids in one unbroken run: a slot is then plain arithmetic.
        const auto first = ids.empty() ? std::uint64_t{0} : static_cast<std::uint64_t>(ids[0]);
        const bool unbroken =
            !ids.empty() && static_cast<std::uint64_t>(ids.back()) - first + 1 == submitted;
        // -1 marks the orders without a fill: a starting remainder is never negative.
        std::vector<std::int64_t> largest(submitted, -1);
        std::vector<std::uint64_t> total(submitted, 0);
        for (const Fill& f : result.fills) {
            std::size_t slot = 0;
            if (unbroken) {
                // Seen as unsigned, an id below the first is huge: one comparison finds both ends.
                slot =
                    static_cast<std::size_t>(static_cast<std::uint64_t>(f.parent_order_id) - first);
                if (slot >= submitted)
                    continue;
            } else {
                const auto at = std::lower_bound(ids.begin(), ids.end(), f.parent_order_id);
                if (at == ids.end() || *at != f.parent_order_id)
                    continue;
                slot = static_cast<std::size_t>(at - ids.begin());
            }
            const auto quantity = static_cast<std::uint64_t>(f.quantity);
            const std::int64_t start =
                magnitude(static_cast<std::uint64_t>(f.remaining_quantity) + quantity);
            largest[slot] = std::max(largest[slot], start);
            total[slot] += quantity;
        }
        for (std::size_t k = 0; k < submitted; ++k)
            if (largest[k] >= 0)
                ++(largest[k] == magnitude(total[k]) ? full : partly);
    }
    py::dict d;
    d["types"] = types;
    d["fills"] = result.fills.size();
    d["orders_submitted"] = submitted;
    d["orders_filled_full"] = full;
    d["orders_filled_partly"] = partly;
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
    // them). With `names`, only those columns, each a fresh contiguous array, read in one pass.
    const auto result = py::arg("result"), cols = py::arg("cols"), bytes = py::arg("code_bytes");
    const auto names = py::arg("names") = py::none();
    m.def("fills", &tarvix::fills, result, cols, bytes, names, "The fills as columns.");
    m.def("audit_events",
          &tarvix::audit_events,
          result,
          cols,
          bytes,
          names,
          "The audit events as columns.");
    m.def("ledger", &tarvix::ledger, result, cols, bytes, names, "The ledger as columns.");
    m.def("order_counts",
          &tarvix::order_counts,
          py::arg("result"),
          "types (events per AuditEventType code), fills, orders_submitted, orders_filled_full "
          "and orders_filled_partly, every fill counted as booked.");
    m.def("curves",
          &tarvix::curves,
          py::arg("result"),
          "equity_curve, cash_curve (rows) and adjustment_factors (rows x cols): read-only "
          "float64 views into the result.");
    tarvix::bind_trade_columns(m);
}
