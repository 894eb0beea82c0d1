// The engine session, its extension records and the tick replay's rows.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/extensions.hpp"
#include "engine/session.hpp"
#include "python/bindings.hpp"
#include "python/intake.hpp"
#include "ticks/tick_replay.hpp"

namespace py = pybind11;

namespace tarvix {
namespace {

/// A session and the exports of the market arrays it reads, held for as long as it lives.
struct SessionHandle {
    HeldBuffers held;
    // The session is declared after the held exports, so it is destroyed first and never outlives
    // the market arrays that open_session reads through them.
    EngineSession session;
    /// Rows run without the interpreter lock, so another thread could call in meanwhile: such a
    /// call is refused instead of reading or changing the session under the running rows.
    std::atomic<bool> busy{false};
};

/// Holds the session for the length of one call.
struct BusyGuard {
    explicit BusyGuard(SessionHandle& h) : handle(h) {
        if (handle.busy.exchange(true))
            throw std::runtime_error("the session is running rows in another thread");
    }
    // Runs on every exit from the guarded call, including an exception from advance_session, so a
    // failed call does not leave the session refusing all later calls.
    ~BusyGuard() { handle.busy.store(false); }
    // A copy would clear the flag a second time when it is destroyed, which could let another call
    // in while the first still runs.
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    // Held by reference, so the guard must not outlive the handle; every guard in this file is a
    // local of a call that already holds the handle.
    SessionHandle& handle;
};

// Builds the handle before reading any array, so each export lands directly in the handle's own
// held list and lives as long as the session. The handle is returned as a unique_ptr, which
// pybind11's init takes as the Python object's storage.
std::unique_ptr<SessionHandle> open_handle(const py::buffer& timestamps,
                                           const py::buffer& close,
                                           const py::buffer& high,
                                           const py::buffer& low,
                                           const py::buffer& volume,
                                           const py::buffer& bid,
                                           const py::buffer& ask,
                                           const py::buffer& tradable_mask,
                                           const py::buffer& asset_max_positions,
                                           const py::buffer& asset_notional_limits,
                                           const BacktestConfig* config,
                                           const py::object& snapshot,
                                           std::uint64_t start_row,
                                           std::uint64_t end_row,
                                           const std::optional<py::buffer>& open,
                                           const ExtensionOptions* options,
                                           const ExtensionSnapshot* extension_snapshot) {
    // As for the matrix entry points: None is refused for config, before any array is read.
    if (config == nullptr)
        throw py::cast_error("");
    auto handle = std::make_unique<SessionHandle>();
    HeldBuffers& held = handle->held;
    // Eleven matches the arrays this function can take: seven prices, three limits and the
    // optional open.
    held.reserve(11);
    MarketInputs market;
    // take_prices and take_limits fill the market views and record their exports in `held`; a bad
    // array throws here, before any session exists.
    take_prices(market, timestamps, close, high, low, volume, bid, ask, held);
    take_limits(market, tradable_mask, asset_max_positions, asset_notional_limits, held);
    // With no `open`, market.open keeps its default. Per the class docstring, an `open` matrix
    // makes orders execute at the open.
    if (open)
        market.open = flat(buffer_matrix<double>(*open, "open", held));
    // Used when `options` is None; the ExtensionOptions docstring states that its defaults switch
    // every extension off.
    const ExtensionOptions none;
    // snapshot_arg turns the Python snapshot argument, which may be None, into what open_session
    // takes. start_row and end_row pass through unchanged; end_row defaults to UINT64_MAX in the
    // binding.
    handle->session = open_session(market,
                                   *config,
                                   options ? *options : none,
                                   snapshot_arg(snapshot),
                                   extension_snapshot,
                                   start_row,
                                   end_row);
    return handle;
}

// Converts the span's order arrays, then runs them on the session without the interpreter lock.
// Optional arrays that are None stay empty in the OrderInputs.
void advance(SessionHandle& h,
             const py::buffer& target_positions,
             const py::buffer& order_types,
             const py::buffer& limit_prices,
             const std::optional<py::buffer>& stop_prices,
             const std::optional<py::buffer>& new_orders,
             const std::optional<py::buffer>& stop_losses,
             const std::optional<py::buffer>& take_profits,
             const std::optional<py::buffer>& trailing_stops,
             const std::optional<py::buffer>& execution_order) {
    // The guard comes before check_open, so a call from another thread is refused before it reads
    // any session state.
    BusyGuard guard(h);
    check_open(h.session);
    // These order exports are local: they stay alive until this call returns, which is after
    // advance_session has finished with them.
    HeldBuffers held;
    // Nine is the number of order arrays advance() can take.
    held.reserve(9);
    OrderInputs span;
    const MatrixView<std::int64_t> targets =
        buffer_matrix<std::int64_t>(target_positions, "target_positions", held);
    // The span's row count comes from target_positions alone; the other arrays are flattened and
    // passed as they are.
    span.rows = targets.rows;
    span.target_positions = flat(targets);
    span.order_types = flat(buffer_matrix<std::int8_t>(order_types, "order_types", held));
    span.limit_prices = flat(buffer_matrix<double>(limit_prices, "limit_prices", held));
    // Each optional array is converted only when given; otherwise its span stays empty.
    if (stop_prices)
        span.stop_prices = flat(buffer_matrix<double>(*stop_prices, "stop_prices", held));
    if (new_orders)
        span.new_orders = flat(buffer_matrix<std::uint8_t>(*new_orders, "new_orders", held));
    if (stop_losses)
        span.stop_losses = flat(buffer_matrix<double>(*stop_losses, "stop_losses", held));
    if (take_profits)
        span.take_profits = flat(buffer_matrix<double>(*take_profits, "take_profits", held));
    if (trailing_stops)
        span.trailing_stops = flat(buffer_matrix<double>(*trailing_stops, "trailing_stops", held));
    if (execution_order)
        span.execution_order =
            flat(buffer_matrix<std::int64_t>(*execution_order, "execution_order", held));
    // The session and the held exports stay valid: the caller's arguments hold both.
    py::gil_scoped_release release;
    advance_session(h.session, span);
}

/// The orders of one row, kept from call to call: advance()'s arrays of one row, owned here and
/// shown to Python as views. A loop that places orders a row at a time fills them in place and
/// runs them with advance_row(), which takes no conversion of its arguments, and reads back
/// the parent orders the row submitted.
struct OrderRow {
    // Every vector is sized to n once, so the views given to Python stay valid for the object's
    // life. Targets and `submitted` start at 0, execution_order starts as the identity, and
    // clear() sets the rest.
    explicit OrderRow(std::size_t n)
        : cols(n), target_positions(n, 0), order_types(n), limit_prices(n), stop_prices(n),
          new_orders(n), stop_losses(n), take_profits(n), trailing_stops(n), execution_order(n),
          submitted(n, 0) {
        // The identity permutation: for n = 3 it gives 0, 1, 2, so by default the columns execute
        // in their own order.
        std::iota(execution_order.begin(), execution_order.end(), std::int64_t{0});
        // Sets order types, prices, exits and new_orders to their no-order values. Targets,
        // execution_order and `submitted` were already set above and are left as they are.
        clear();
    }

    /// No new order anywhere: market orders, no prices, no exits. The targets, the execution
    /// order and `submitted` stay.
    void clear() {
        // NaN means "none" for every price and exit. The advance() docstring gives the same
        // meaning to NaN in stop_losses, take_profits and trailing_stops.
        constexpr double none = std::numeric_limits<double>::quiet_NaN();
        std::fill(
            order_types.begin(), order_types.end(), static_cast<std::int8_t>(OrderType::MARKET));
        // One fill for each of the five double vectors; each is refilled in place, so a view
        // Python already holds sees the NaNs.
        for (std::vector<double>* prices :
             {&limit_prices, &stop_prices, &stop_losses, &take_profits, &trailing_stops})
            std::fill(prices->begin(), prices->end(), none);
        // A 0 means the column keeps its live order or position, whatever its target, as advance()
        // documents for new_orders.
        std::fill(new_orders.begin(), new_orders.end(), std::uint8_t{0});
    }

    // Sized once: the views Python holds point into these vectors for the object's life.
    std::size_t cols;
    // These are not touched by clear(), so a loop can keep targets from row to row and change only
    // the cells it reorders.
    std::vector<std::int64_t> target_positions;
    std::vector<std::int8_t> order_types;
    std::vector<double> limit_prices;
    std::vector<double> stop_prices;
    std::vector<std::uint8_t> new_orders;
    std::vector<double> stop_losses;
    std::vector<double> take_profits;
    std::vector<double> trailing_stops;
    // Must be a permutation of 0 .. cols - 1 for each row, as the session docstring requires of
    // execution_order.
    std::vector<std::int64_t> execution_order;
    /// Per column, the parent order the last advance_row() submitted (0: none); the orders that
    /// exits placed on positions are not counted.
    std::vector<std::int64_t> submitted;
};

/// A view of one of the row's vectors, which keeps the row alive.
template <class T>
py::array_t<T> row_view(const py::object& owner, std::vector<T>& values, bool writeable = true) {
    // A pybind11 array given a base object wraps the pointer without copying and keeps `owner`
    // alive. Python writes therefore go straight into the vector, and the OrderRow cannot be freed
    // while a view exists.
    py::array_t<T> view(static_cast<py::ssize_t>(values.size()), values.data(), owner);
    // Used for `submitted`, which only advance_row() fills; Python may read it but not write it.
    if (!writeable)
        view.attr("setflags")(py::arg("write") = false);
    return view;
}

// Runs one row straight from the OrderRow's vectors, with no conversion of the arguments. It then
// rebuilds `submitted` from the records that this call appended to the session's log.
void advance_row(SessionHandle& h, OrderRow& row) {
    BusyGuard guard(h);
    check_open(h.session);
    // The spans below are read as `cols` values each, so a mismatch is refused: for example, an
    // OrderRow(4) on a five-column session.
    if (row.cols != h.session.market.cols)
        throw std::invalid_argument("the OrderRow must have one value per column of the session");
    const std::size_t n = row.cols;
    OrderInputs span;
    span.rows = 1;
    // Each span points into the row's own vector and is not copied, so the values are those Python
    // last wrote through its views.
    span.target_positions = {row.target_positions.data(), n};
    span.order_types = {row.order_types.data(), n};
    span.limit_prices = {row.limit_prices.data(), n};
    span.stop_prices = {row.stop_prices.data(), n};
    span.new_orders = {row.new_orders.data(), n};
    span.stop_losses = {row.stop_losses.data(), n};
    span.take_profits = {row.take_profits.data(), n};
    span.trailing_stops = {row.trailing_stops.data(), n};
    span.execution_order = {row.execution_order.data(), n};
    // Everything after this runs without the lock, including the log scan below, which touches
    // only native vectors.
    py::gil_scoped_release release;
    advance_session(h.session, span);
    // The parent orders this row submitted: ORDER_SUBMITTED events, less the exits' own.
    const EventLog& log = h.session.run.log;
    // Parent order ids of the exits that fired in this call; submissions under these ids were
    // placed by exits, not by the row.
    std::vector<std::int64_t> exits;
    for (std::size_t i = h.session.call_exit_events; i < log.exit_events.size(); ++i)
        exits.push_back(log.exit_events[i].parent_order_id);
    // Reset first, so a column that submitted nothing in this row reads 0 rather than an earlier
    // row's id.
    std::fill(row.submitted.begin(), row.submitted.end(), std::int64_t{0});
    for (std::size_t i = h.session.call_audit_events; i < log.audit_events.size(); ++i) {
        const AuditEvent& e = log.audit_events[i];
        // Skips events other than submissions, assets outside 0 .. cols - 1, and submissions whose
        // parent matches an exit. For example, with an exit for parent 17 this call, a submission
        // with parent 17 on asset 2 is skipped, while one with parent 18 on asset 0 sets
        // submitted[0] = 18.
        if (e.type != AuditEventType::ORDER_SUBMITTED || e.asset < 0 ||
            static_cast<std::uint64_t>(e.asset) >= n ||
            std::find(exits.begin(), exits.end(), e.parent_order_id) != exits.end())
            continue;
        // A later submission for the same column overwrites an earlier one, so the last one in the
        // log wins.
        row.submitted[static_cast<std::size_t>(e.asset)] = e.parent_order_id;
    }
}

// Runs `rows` rows in which every column keeps its live order or position. It takes no arrays, so
// there is nothing to convert before the lock is released.
void advance_keeping_rows(SessionHandle& h, std::uint64_t rows) {
    BusyGuard guard(h);
    check_open(h.session);
    py::gil_scoped_release release;
    advance_keeping(h.session, static_cast<std::size_t>(rows));
}

// Unlike the advance calls, there is no check_open here; finish_session is left to decide what it
// does on a session that is finished or broken.
BacktestResult finish(SessionHandle& h) {
    BusyGuard guard(h);
    return finish_session(h.session);
}

/// Copies of records [from, end) of a list: what the last call added.
template <class T>
py::list records_since(const std::vector<T>& items, std::size_t from) {
    // Copies each record, so the Python objects do not point into a log vector that later calls
    // append to and may reallocate. A `from` at or past the end gives an empty list.
    py::list out;
    for (std::size_t i = from; i < items.size(); ++i)
        out.append(py::cast(items[i], py::return_value_policy::copy));
    return out;
}

/// One row of `EngineSession.pending`: a column's parent order, its stop included.
struct PendingRow {
    // The fields are laid out in the same order as the PYBIND11_NUMPY_DTYPE registration in
    // bind_session, which names each of them.
    std::int64_t parent_order_id;
    std::int64_t target_position;
    std::int64_t remaining_quantity;
    double limit_price;
    double stop_price;
    std::int8_t order_type;
    bool stop_triggered;
    bool active;
    std::uint64_t ready_index;
};

// Returns one structured row per pending slot. The row count is the size of pending_orders, and
// stops[c] is read at the same index for each slot.
py::array_t<PendingRow> pending_rows(const EngineSession& s) {
    const std::size_t cols = s.run.st.pending_orders.size();
    // Each element is written once in the loop below, so no zero-fill is needed.
    py::array_t<PendingRow> out(static_cast<py::ssize_t>(cols));
    PendingRow* rows = out.mutable_data();
    for (std::size_t c = 0; c < cols; ++c) {
        const PendingOrder& slot = s.run.st.pending_orders[c];
        const StopState& stop = s.run.ext.stops[c];
        // A stop is shown only when the slot is active, the stop belongs to the same parent order
        // and its price is finite. If the stop still names parent 5 while the slot now holds
        // parent 7, the row shows a NaN stop_price and stop_triggered false.
        const bool has_stop = slot.active && stop.parent_order_id == slot.parent_order_id &&
                              std::isfinite(stop.stop_price);
        rows[c] = PendingRow{slot.parent_order_id,
                             slot.target_position,
                             slot.remaining_quantity,
                             slot.limit_price,
                             has_stop ? stop.stop_price : std::numeric_limits<double>::quiet_NaN(),
                             static_cast<std::int8_t>(slot.order_type),
                             has_stop && stop.triggered,
                             slot.active,
                             slot.ready_index};
    }
    return out;
}

/// A property of the session read under the busy guard.
template <class F>
auto guarded(F read) {
    // Wraps a reader of the session so that it takes the handle, holds the busy guard for the
    // read, and refuses another thread's running rows.
    return [read](SessionHandle& h) {
        BusyGuard guard(h);
        // check_open runs only for a broken session, so a finished one can still be read (cash,
        // equity, positions, snapshots).
        if (h.session.broken)
            check_open(h.session);
        return read(h.session);
    };
}

/// A property about the last call, which a finished session no longer has.
template <class F>
auto about_last_call(F read) {
    // Always calls check_open, so these reads are refused where guarded() reads would pass, such
    // as on a finished session.
    return [read](SessionHandle& h) {
        BusyGuard guard(h);
        check_open(h.session);
        return read(h.session);
    };
}

void bind_extension_records(py::module_& m) {
    py::enum_<ExitKind>(m, "ExitKind")
        .value("STOP_LOSS", ExitKind::STOP_LOSS)
        .value("TAKE_PROFIT", ExitKind::TAKE_PROFIT)
        .value("TRAILING_STOP", ExitKind::TRAILING_STOP);

    using O = ExtensionOptions;
    // A default-constructed instance provides every keyword default below, so Python's defaults
    // are the C++ member defaults.
    const O d;
    py::class_<O>(m,
                  "ExtensionOptions",
                  "What an engine session runs beyond the configuration; the defaults switch "
                  "every extension off.")
        .def(py::init([](bool sells_first,
                         bool leverage_on_equity,
                         double fee_per_unit,
                         double fee_per_order,
                         double min_fee_per_order,
                         double max_fee_fraction,
                         std::vector<double> stop_loss,
                         std::vector<double> take_profit,
                         std::vector<double> trailing_stop,
                         std::uint64_t latency_seed) {
                 // Aggregate initialisation: the argument order must follow the member order of
                 // ExtensionOptions, or values land in the wrong fields.
                 return O{sells_first,
                          leverage_on_equity,
                          fee_per_unit,
                          fee_per_order,
                          min_fee_per_order,
                          max_fee_fraction,
                          std::move(stop_loss),
                          std::move(take_profit),
                          std::move(trailing_stop),
                          latency_seed};
             }),
             py::arg("sells_first") = d.sells_first,
             py::arg("leverage_on_equity") = d.leverage_on_equity,
             py::arg("fee_per_unit") = d.fee_per_unit,
             py::arg("fee_per_order") = d.fee_per_order,
             py::arg("min_fee_per_order") = d.min_fee_per_order,
             py::arg("max_fee_fraction") = d.max_fee_fraction,
             py::arg("stop_loss") = d.stop_loss,
             py::arg("take_profit") = d.take_profit,
             py::arg("trailing_stop") = d.trailing_stop,
             py::arg("latency_seed") = d.latency_seed)
        .def_readwrite("sells_first", &O::sells_first)
        .def_readwrite("leverage_on_equity", &O::leverage_on_equity)
        .def_readwrite("fee_per_unit", &O::fee_per_unit)
        .def_readwrite("fee_per_order", &O::fee_per_order)
        .def_readwrite("min_fee_per_order", &O::min_fee_per_order)
        .def_readwrite("max_fee_fraction", &O::max_fee_fraction)
        .def_readwrite("stop_loss", &O::stop_loss)
        .def_readwrite("take_profit", &O::take_profit)
        .def_readwrite("trailing_stop", &O::trailing_stop)
        .def_readwrite("latency_seed", &O::latency_seed);

    // Fields are read-only: the events are copies of the session's log (records_since), and
    // changing them would not reach the session.
    py::class_<ExitEvent>(m, "ExitEvent", "One exit fired on a position.")
        .def_readonly("timestamp", &ExitEvent::timestamp)
        .def_readonly("row", &ExitEvent::row)
        .def_readonly("asset", &ExitEvent::asset)
        .def_readonly("parent_order_id", &ExitEvent::parent_order_id)
        .def_readonly("kind", &ExitEvent::kind)
        .def_readonly("trigger_price", &ExitEvent::trigger_price);

    using X = ExtensionSnapshot;
    // The fields are read-write and there is a default constructor, so Python can build or change
    // a snapshot and pass it back as an EngineSession's extension_snapshot.
    py::class_<X>(m,
                  "ExtensionSnapshot",
                  "The extensions' state of every column, saved beside an EngineSnapshot.")
        .def(py::init<>())
        .def_readwrite("stop_parent_order_ids", &X::stop_parent_order_ids)
        .def_readwrite("stop_prices", &X::stop_prices)
        .def_readwrite("stops_triggered", &X::stops_triggered)
        .def_readwrite("entry_prices", &X::entry_prices)
        .def_readwrite("best_prices", &X::best_prices)
        .def_readwrite("tracked_positions", &X::tracked_positions)
        .def_readwrite("exits_latched", &X::exits_latched)
        .def_readwrite("latched_targets", &X::latched_targets)
        .def_readwrite("exit_order_ids", &X::exit_order_ids)
        .def_readwrite("exit_order_stop_losses", &X::exit_order_stop_losses)
        .def_readwrite("exit_order_take_profits", &X::exit_order_take_profits)
        .def_readwrite("exit_order_trailing_stops", &X::exit_order_trailing_stops)
        .def_readwrite("exits_attached", &X::exits_attached)
        .def_readwrite("stop_loss_prices", &X::stop_loss_prices)
        .def_readwrite("take_profit_prices", &X::take_profit_prices)
        .def_readwrite("trailing_stops", &X::trailing_stops)
        .def_readwrite("latency_generator", &X::latency_generator);
}

constexpr const char* kSessionDoc =
    "One backtest run advanced a span of rows at a time.\n"
    "\n"
    "Created once from the market (the arrays of run_backtest_matrix without the orders), a\n"
    "BacktestConfig, an optional EngineSnapshot and row range, and keyword-only: an `open`\n"
    "matrix (orders then execute at the open), ExtensionOptions and an ExtensionSnapshot.\n"
    "The inputs are checked once, here; the arrays are read in place for the session's life\n"
    "and must stay alive and unchanged. Each advance() runs the next rows with that span's\n"
    "targets, order types, limit prices and optional stop prices (span rows x cols each),\n"
    "without the interpreter lock; its cost does not grow with the rows already run.\n"
    "Keyword-only, for orders placed one at a time (a strategy): new_orders (uint8, 1 where a\n"
    "cell places a new order, which replaces the column's live one; 0 where the column keeps\n"
    "its live order or position, whatever its target), the exits a cell's order attaches to\n"
    "the position it opens (stop_losses and take_profits as prices, trailing_stops as\n"
    "fractions; NaN: none) and execution_order (int64, each row a permutation of the columns:\n"
    "the order in which their orders execute). advance_row() runs one such row from an\n"
    "OrderRow, whose arrays are kept natively and filled in place. After a\n"
    "call the book can be read (cash, equity, positions, pending orders, snapshots) and what\n"
    "the call added (new_fills, new_audit_events, new_ledger_entries, new_exit_events: copies\n"
    "of those records only). finish() returns the BacktestResult that one run_backtest_matrix\n"
    "call over the same rows and orders returns, bit for bit.\n"
    "\n"
    "Tick replay: tick_replay_rows() builds the replay's market and its order types and limit\n"
    "prices; a session over those rows, advanced with those orders and the replay's targets,\n"
    "finishes with run_backtest_ticks' result.";

/// A property giving a view of one of the row's vectors.
template <class T>
auto row_field(std::vector<T> OrderRow::*field, bool writeable = true) {
    // Takes `self` as a Python object rather than as OrderRow&, so the returned view can hold that
    // same object as its base.
    return [field, writeable](const py::object& self) {
        return row_view(self, self.cast<OrderRow&>().*field, writeable);
    };
}

// Each property is read-only as an attribute, since the vectors cannot be replaced. All views but
// `submitted` are writeable, so rows are filled through them in place.
void bind_order_row(py::module_& m) {
    py::class_<OrderRow>(m,
                         "OrderRow",
                         "The orders of one row for EngineSession.advance_row(), kept from call "
                         "to call: OrderRow(cols) holds advance()'s arrays of one row (no new "
                         "order anywhere; execution_order 0 .. cols - 1) and gives each as a "
                         "writeable view to fill in place.")
        .def(py::init<std::size_t>(), py::arg("cols"))
        .def("clear",
             &OrderRow::clear,
             "No new order anywhere: order_types market, the prices and exits NaN, new_orders\n"
             "0. target_positions, execution_order and submitted stay.")
        .def_property_readonly("cols", [](const OrderRow& r) { return r.cols; })
        .def_property_readonly("target_positions", row_field(&OrderRow::target_positions))
        .def_property_readonly("order_types", row_field(&OrderRow::order_types))
        .def_property_readonly("limit_prices", row_field(&OrderRow::limit_prices))
        .def_property_readonly("stop_prices", row_field(&OrderRow::stop_prices))
        .def_property_readonly("new_orders", row_field(&OrderRow::new_orders))
        .def_property_readonly("stop_losses", row_field(&OrderRow::stop_losses))
        .def_property_readonly("take_profits", row_field(&OrderRow::take_profits))
        .def_property_readonly("trailing_stops", row_field(&OrderRow::trailing_stops))
        .def_property_readonly("execution_order", row_field(&OrderRow::execution_order))
        .def_property_readonly("submitted", row_field(&OrderRow::submitted, false));
}

// EngineSession is constructed through open_handle, with keyword-only `open`, options and
// extension_snapshot. Every property below reads the session under the busy guard.
void bind_session_class(py::module_& m) {
    py::class_<SessionHandle>(m, "EngineSession", kSessionDoc)
        .def(py::init(&open_handle),
             py::arg("timestamps"),
             py::arg("close"),
             py::arg("high"),
             py::arg("low"),
             py::arg("volume"),
             py::arg("bid"),
             py::arg("ask"),
             py::arg("tradable_mask"),
             py::arg("asset_max_positions"),
             py::arg("asset_notional_limits"),
             py::arg("config") = BacktestConfig(),
             py::arg("snapshot") = py::none(),
             py::arg("start_row") = std::uint64_t{0},
             py::arg("end_row") = UINT64_MAX,
             py::kw_only(),
             py::arg("open") = py::none(),
             py::arg("options") = py::none(),
             py::arg("extension_snapshot") = py::none())
        .def("advance",
             &advance,
             py::arg("target_positions"),
             py::arg("order_types"),
             py::arg("limit_prices"),
             py::arg("stop_prices") = py::none(),
             py::kw_only(),
             py::arg("new_orders") = py::none(),
             py::arg("stop_losses") = py::none(),
             py::arg("take_profits") = py::none(),
             py::arg("trailing_stops") = py::none(),
             py::arg("execution_order") = py::none())
        .def("advance_keeping",
             &advance_keeping_rows,
             py::arg("rows") = std::uint64_t{1},
             "Runs the next `rows` rows with no new order: every column keeps its live order or\n"
             "its position, as advance() with new_orders all 0 does, without its arrays.")
        .def("advance_row",
             &advance_row,
             py::arg("orders"),
             "Runs the next row with the orders of an OrderRow, as advance() with its arrays as\n"
             "one row each; then the row's `submitted` holds the parent order each column\n"
             "submitted (0: none; the orders of exits on positions aside).")
        .def("finish", &finish)
        .def_property_readonly("rows",
                               guarded([](const EngineSession& s) { return s.market.rows; }))
        .def_property_readonly("cols",
                               guarded([](const EngineSession& s) { return s.market.cols; }))
        .def_property_readonly("next_row",
                               guarded([](const EngineSession& s) { return s.run.next_row; }))
        .def_property_readonly("end_row", guarded([](const EngineSession& s) { return s.end_row; }))
        .def_property_readonly("finished",
                               guarded([](const EngineSession& s) { return s.finished; }))
        .def_property_readonly("cash",
                               guarded([](const EngineSession& s) { return s.run.st.cash; }))
        .def_property_readonly("equity",
                               guarded([](const EngineSession& s) { return s.run.ending_equity; }))
        .def_property_readonly(
            "max_drawdown", guarded([](const EngineSession& s) { return s.run.hist.max_drawdown; }))
        .def_property_readonly("halted_by_risk", guarded([](const EngineSession& s) {
                                   return s.run.st.halted_by_risk;
                               }))
        .def_property_readonly("positions", guarded([](const EngineSession& s) {
                                   // No base object is given here, so pybind11 copies the
                                   // positions. The array stays valid and unchanged after later
                                   // calls move the book.
                                   return py::array_t<std::int64_t>(
                                       static_cast<py::ssize_t>(s.run.st.positions.size()),
                                       s.run.st.positions.data());
                               }))
        .def_property_readonly("pending", guarded(&pending_rows))
        .def_property_readonly("snapshot", guarded(&session_snapshot))
        .def_property_readonly("extension_snapshot", guarded([](const EngineSession& s) {
                                   // The latency generator's state is saved with the extensions'
                                   // state, so a session restored from this snapshot continues the
                                   // same draws.
                                   return take_extension_snapshot(s.run.ext, s.run.latency_rng);
                               }))
        .def_property_readonly("exit_events", guarded([](const EngineSession& s) {
                                   // Reads from index 0, so this lists every exit of the run, not
                                   // only the last call's; new_exit_events gives the latter.
                                   return records_since(s.run.log.exit_events, 0);
                               }))
        .def_property_readonly("new_fills", about_last_call([](const EngineSession& s) {
                                   // Starts at call_fills, the size the fill log had when the last
                                   // call began, so only that call's fills are copied.
                                   return records_since(s.run.log.fills, s.call_fills);
                               }))
        .def_property_readonly("new_audit_events", about_last_call([](const EngineSession& s) {
                                   return records_since(s.run.log.audit_events,
                                                        s.call_audit_events);
                               }))
        .def_property_readonly("new_ledger_entries", about_last_call([](const EngineSession& s) {
                                   return records_since(s.run.log.ledger, s.call_ledger);
                               }))
        .def_property_readonly("new_exit_events", about_last_call([](const EngineSession& s) {
                                   return records_since(s.run.log.exit_events, s.call_exit_events);
                               }));
}

// Builds the tick replay's engine rows and returns them as new arrays owned by Python. Config None
// is refused first, as in open_handle.
py::dict tick_rows(const TypedArray<std::int64_t>& timestamp_ns,
                   const TypedArray<std::int64_t>& asset,
                   const TypedArray<double>& price,
                   const TypedArray<double>& size,
                   const TypedArray<std::int8_t>& side,
                   std::uint64_t cols,
                   const BacktestConfig* config) {
    if (config == nullptr)
        throw py::cast_error("");
    MarketStorage t = build_tick_rows(typed_vector(timestamp_ns, "timestamp_ns"),
                                      typed_vector(asset, "asset"),
                                      typed_vector(price, "price"),
                                      typed_vector(size, "size"),
                                      typed_vector(side, "side"),
                                      cols,
                                      *config);
    // One engine row per tick: for example, five ticks with cols = 3 give five timestamps and 5 x
    // 3 price and order matrices.
    const std::size_t n = t.timestamps.size();
    py::dict out;
    // Each vector is moved out of the storage, so every key is filled from its own vector exactly
    // once.
    out["timestamps"] = array_from_vector(std::move(t.timestamps));
    out["close"] = matrix_from_vector(std::move(t.close), n, cols);
    out["high"] = matrix_from_vector(std::move(t.high), n, cols);
    out["low"] = matrix_from_vector(std::move(t.low), n, cols);
    out["volume"] = matrix_from_vector(std::move(t.volume), n, cols);
    out["bid"] = matrix_from_vector(std::move(t.bid), n, cols);
    out["ask"] = matrix_from_vector(std::move(t.ask), n, cols);
    out["order_types"] = matrix_from_vector(std::move(t.order_types), n, cols);
    out["limit_prices"] = matrix_from_vector(std::move(t.limit_prices), n, cols);
    out["tradable_mask"] = array_from_vector(std::move(t.tradable_mask));
    out["asset_max_positions"] = array_from_vector(std::move(t.asset_max_positions));
    out["asset_notional_limits"] = array_from_vector(std::move(t.asset_notional_limits));
    return out;
}

} // namespace

void bind_session(py::module_& m) {
    // This must come before any PendingRow array is made: it gives numpy the structured dtype that
    // pending_rows returns.
    PYBIND11_NUMPY_DTYPE(PendingRow,
                         parent_order_id,
                         target_position,
                         remaining_quantity,
                         limit_price,
                         stop_price,
                         order_type,
                         stop_triggered,
                         active,
                         ready_index);
    // Extension records are bound before the session class, whose init arguments default to None
    // for ExtensionOptions and ExtensionSnapshot.
    bind_extension_records(m);
    bind_order_row(m);
    bind_session_class(m);
    // The returned dict lacks only the targets: a session over these rows, advanced with its order
    // types and limit prices and the replay's targets, finishes with run_backtest_ticks' result.
    m.def("tick_replay_rows",
          &tick_rows,
          "The engine rows run_backtest_ticks builds from the ticks, as a dict of the arrays of "
          "run_backtest_matrix but the targets: each tick is one row of `cols` columns.",
          py::arg("timestamp_ns"),
          py::arg("asset"),
          py::arg("price"),
          py::arg("size"),
          py::arg("side"),
          py::arg("cols"),
          py::arg("config") = BacktestConfig());
    refuse_uninitialised<ExtensionOptions, ExitEvent, ExtensionSnapshot, OrderRow>();
}

} // namespace tarvix
