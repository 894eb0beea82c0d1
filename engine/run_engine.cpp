// The run frame: input checks, state creation or restoration, the rows and the assembly of
// the result.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/input_checks.hpp"
#include "engine/memory.hpp"
#include "engine/run.hpp"

namespace tarvix {
namespace {

// A fresh book holds only cash. Peak equity starts at the starting cash, so later drawdowns are
// measured from it. Every column starts flat with an empty pending slot.
EngineState fresh_state(const BacktestConfig& config, std::size_t cols) {
    EngineState st;
    st.cash = config.starting_cash;
    st.peak_equity = config.starting_cash;
    st.positions.assign(cols, 0);
    st.pending_orders.assign(cols, PendingOrder{});
    return st;
}

// The saved totals and counters are copied first, then every per-column vector is checked against
// the column count. A mismatch throws std::invalid_argument, which also discards the partly filled
// state.
EngineState restored_state(const EngineSnapshot& snap, std::size_t cols) {
    EngineState st;
    st.cash = snap.cash;
    st.turnover = snap.turnover;
    st.total_fees = snap.total_fees;
    st.total_borrow_cost = snap.total_borrow_cost;
    st.total_cash_yield = snap.total_cash_yield;
    st.peak_equity = snap.peak_equity;
    st.submitted_orders = snap.submitted_orders;
    st.filled_orders = snap.filled_orders;
    st.rejected_orders = snap.rejected_orders;
    st.next_parent_order_id = snap.next_parent_order_id;
    st.next_child_order_id = snap.next_child_order_id;
    st.halted_by_risk = snap.halted_by_risk;
    if (snap.positions.size() != cols)
        throw std::invalid_argument("snapshot positions size must match column count");
    st.positions = snap.positions;
    // A snapshot taken over a different number of columns fails here, before any of these parallel
    // vectors is indexed by column.
    if (snap.pending_parent_order_ids.size() != cols ||
        snap.pending_target_positions.size() != cols ||
        snap.pending_remaining_quantities.size() != cols ||
        snap.pending_limit_prices.size() != cols || snap.pending_order_types.size() != cols ||
        snap.pending_ready_indices.size() != cols || snap.pending_active.size() != cols)
        throw std::invalid_argument("snapshot pending order vectors must match column count");
    // Each slot is rebuilt field by field from the parallel vectors that take_snapshot writes. A
    // non-zero active byte counts as active.
    st.pending_orders.resize(cols);
    for (std::size_t i = 0; i < cols; ++i) {
        PendingOrder& slot = st.pending_orders[i];
        slot.parent_order_id = snap.pending_parent_order_ids[i];
        slot.target_position = snap.pending_target_positions[i];
        slot.remaining_quantity = snap.pending_remaining_quantities[i];
        slot.limit_price = snap.pending_limit_prices[i];
        // The type is saved as an int8; take_snapshot applies the reverse cast.
        slot.order_type = static_cast<OrderType>(snap.pending_order_types[i]);
        slot.ready_index = snap.pending_ready_indices[i];
        slot.active = snap.pending_active[i] != 0;
    }
    return st;
}

/// Room for every row of the histories, rows before the run filled in, and for what a busy
/// run writes (a fill, three audit events and four ledger entries per cell), up to a limit
/// beyond which a list grows as it fills.
void reserve_outputs(RowHistories& hist,
                     EventLog& log,
                     std::size_t rows,
                     std::size_t cols,
                     std::uint64_t start_row) {
    // Both curves cover every row of the market and start at 0.0, so rows the run never reaches
    // keep 0.0.
    hist.equity_curve.assign(rows, 0.0);
    hist.cash_curve.assign(rows, 0.0);
    // The histories are written once per cell: rows before the run now, each run row as it is
    // marked (mark_row appends it), rows after the run at the end.
    reserve_list(hist.positions, rows * cols);
    // Rows before the run are written now, as flat positions. For example, start_row 3 and cols 2
    // give 6 zeros, so mark_row's first append lands on cell (3, 0).
    hist.positions.assign(start_row * cols, 0);
    reserve_list(hist.adjustment_factors, rows * cols);
    // Rows before the run get 1.0, the factor that leaves a price as it is.
    hist.adjustment_factors.assign(start_row * cols, 1.0);
    // Each event list reserves no more bytes than the limit, counted as whole records of its own
    // type. Past that limit, append_record doubles the list as it fills.
    const std::size_t limit = list_reserve_limit();
    reserve_list(log.fills, std::min(rows * cols, limit / sizeof(Fill)));
    reserve_list(log.audit_events, std::min(3 * rows * cols, limit / sizeof(AuditEvent)));
    reserve_list(log.ledger, std::min(4 * rows * cols, limit / sizeof(LedgerEntry)));
}

/// The extension state of a fresh run over `cols` columns holding `positions`.
ExtensionState fresh_extension_state(const std::vector<std::int64_t>& positions) {
    // Each column gets a default entry in all three lists: no stop, no known entry and no attached
    // exits. Both counts therefore stay 0.
    ExtensionState ext;
    ext.stops.assign(positions.size(), StopState{});
    ext.exits.assign(positions.size(), ExitState{});
    ext.order_exits.assign(positions.size(), OrderExits{});
    // Positions restored without their entries are known, but not what they cost.
    for (std::size_t c = 0; c < positions.size(); ++c)
        ext.exits[c].tracked_position = positions[c];
    return ext;
}

ExtensionState restored_extension_state(const ExtensionSnapshot& snap,
                                        const std::vector<std::int64_t>& positions) {
    const std::size_t cols = positions.size();
    // A snapshot with none of its per-column lists filled restores to the same state as a fresh
    // run.
    const bool empty = snap.stop_parent_order_ids.empty() && snap.stop_prices.empty() &&
                       snap.stops_triggered.empty() && snap.entry_prices.empty() &&
                       snap.best_prices.empty() && snap.tracked_positions.empty() &&
                       snap.exits_latched.empty() && snap.latched_targets.empty();
    // Exits attached to orders are saved in lists of their own, empty when a run had none.
    const bool attached_empty =
        snap.exit_order_ids.empty() && snap.exit_order_stop_losses.empty() &&
        snap.exit_order_take_profits.empty() && snap.exit_order_trailing_stops.empty() &&
        snap.exits_attached.empty() && snap.stop_loss_prices.empty() &&
        snap.take_profit_prices.empty() && snap.trailing_stops.empty();
    // Starting from the fresh state gives zero counts and the tracked positions. change_exits
    // below then counts each restored column.
    ExtensionState ext = fresh_extension_state(positions);
    if (empty && attached_empty)
        return ext;
    // Every base list must hold one entry per column. The attached lists are checked only when at
    // least one of them has entries, so a partly filled group fails because its empty lists have
    // size 0.
    if (snap.stop_parent_order_ids.size() != cols || snap.stop_prices.size() != cols ||
        snap.stops_triggered.size() != cols || snap.entry_prices.size() != cols ||
        snap.best_prices.size() != cols || snap.tracked_positions.size() != cols ||
        snap.exits_latched.size() != cols || snap.latched_targets.size() != cols ||
        (!attached_empty &&
         (snap.exit_order_ids.size() != cols || snap.exit_order_stop_losses.size() != cols ||
          snap.exit_order_take_profits.size() != cols ||
          snap.exit_order_trailing_stops.size() != cols || snap.exits_attached.size() != cols ||
          snap.stop_loss_prices.size() != cols || snap.take_profit_prices.size() != cols ||
          snap.trailing_stops.size() != cols)))
        throw std::invalid_argument("extension snapshot vectors must match column count");
    for (std::size_t c = 0; c < cols; ++c) {
        // Stops are restored as saved, including stops whose order has since ended;
        // holds_dormant_stops tells those apart.
        ext.stops[c] = StopState{
            snap.stop_parent_order_ids[c], snap.stop_prices[c], snap.stops_triggered[c] != 0};
        // Without attached lists, each column keeps parent id 0, which has_attached_exits reads as
        // an order carrying no exits.
        if (!attached_empty)
            ext.order_exits[c] = OrderExits{snap.exit_order_ids[c],
                                            snap.exit_order_stop_losses[c],
                                            snap.exit_order_take_profits[c],
                                            snap.exit_order_trailing_stops[c]};
        // Going through change_exits keeps live_columns and latched_columns in step. For example,
        // a saved entry of 100 with the latch set counts as held flat but not live.
        change_exits(ext, c, [&](ExitState& e) {
            e.entry_price = snap.entry_prices[c];
            e.best_price = snap.best_prices[c];
            e.tracked_position = snap.tracked_positions[c];
            e.latched = snap.exits_latched[c] != 0;
            e.latched_target = snap.latched_targets[c];
            // With no attached lists the column keeps attached false and NaN levels.
            if (attached_empty)
                return;
            e.attached = snap.exits_attached[c] != 0;
            // The position's levels carry parent id 0, since a position's levels do not use that
            // id.
            e.levels = OrderExits{
                0, snap.stop_loss_prices[c], snap.take_profit_prices[c], snap.trailing_stops[c]};
        });
    }
    return ext;
}

/// The generator's state as its text form's numbers: 312 words and the position in them.
std::vector<std::uint64_t> generator_words(const std::mt19937_64& engine) {
    // Streaming the generator writes its standard text form. Reading numbers until extraction
    // fails collects every word it wrote.
    std::stringstream text;
    text << engine;
    std::vector<std::uint64_t> words;
    std::uint64_t word = 0;
    while (text >> word)
        words.push_back(word);
    return words;
}

// The generator is seeded from the options first. With no snapshot, or an empty saved state, the
// run starts from that seed and leaves drawn as it is.
LatencyRng restored_generator(const ExtensionOptions& options, const ExtensionSnapshot* snap) {
    LatencyRng rng;
    rng.engine.seed(options.latency_seed);
    if (snap == nullptr || snap->latency_generator.empty())
        return rng;
    std::stringstream text;
    for (std::uint64_t word : snap->latency_generator)
        text << word << ' ';
    std::mt19937_64 engine;
    // The words are parsed into a separate generator. Too few words make the stream fail. A number
    // still readable afterwards means too many words. Either case throws.
    text >> engine;
    std::uint64_t extra = 0;
    if (text.fail() || (text >> extra))
        throw std::invalid_argument(
            "latency_generator must hold the generator state an extension snapshot saves, or "
            "nothing");
    // drawn is set so that take_extension_snapshot saves the restored state again rather than
    // dropping it.
    rng.engine = engine;
    rng.drawn = true;
    return rng;
}

/// Whether some pending order holds a stop that no bar has reached yet: a restored one, which
/// only the extended rows look at. A stop left behind by an order that has since ended or been
/// replaced belongs to no order and asks for nothing.
bool holds_dormant_stops(const ExtensionState& ext, const EngineState& st) {
    // Only a finite, untriggered stop counts, and only while its column's live order carries the
    // id the stop was set for.
    for (std::size_t c = 0; c < ext.stops.size(); ++c) {
        const StopState& stop = ext.stops[c];
        const PendingOrder& slot = st.pending_orders[c];
        if (slot.active && slot.parent_order_id == stop.parent_order_id &&
            std::isfinite(stop.stop_price) && !stop.triggered)
            return true;
    }
    return false;
}

} // namespace

EngineSnapshot
take_snapshot(const EngineState& st, std::int64_t next_ledger_sequence, std::uint64_t next_row) {
    // The ledger sequence lives in the event log rather than the state, and next_row lives in the
    // run, so the caller passes both in.
    EngineSnapshot snap;
    snap.next_row = next_row;
    snap.cash = st.cash;
    snap.peak_equity = st.peak_equity;
    snap.total_fees = st.total_fees;
    snap.total_borrow_cost = st.total_borrow_cost;
    snap.total_cash_yield = st.total_cash_yield;
    snap.turnover = st.turnover;
    snap.submitted_orders = st.submitted_orders;
    snap.filled_orders = st.filled_orders;
    snap.rejected_orders = st.rejected_orders;
    snap.next_parent_order_id = st.next_parent_order_id;
    snap.next_child_order_id = st.next_child_order_id;
    snap.next_ledger_sequence = next_ledger_sequence;
    snap.halted_by_risk = st.halted_by_risk;
    snap.positions = st.positions;
    // Pending slots are split into parallel vectors, one entry per column in column order, which
    // is the layout restored_state reads back. Reserving cols entries avoids regrowth.
    const std::size_t cols = st.pending_orders.size();
    snap.pending_parent_order_ids.reserve(cols);
    snap.pending_target_positions.reserve(cols);
    snap.pending_remaining_quantities.reserve(cols);
    snap.pending_limit_prices.reserve(cols);
    snap.pending_order_types.reserve(cols);
    snap.pending_ready_indices.reserve(cols);
    snap.pending_active.reserve(cols);
    for (const PendingOrder& slot : st.pending_orders) {
        snap.pending_parent_order_ids.push_back(slot.parent_order_id);
        snap.pending_target_positions.push_back(slot.target_position);
        snap.pending_remaining_quantities.push_back(slot.remaining_quantity);
        snap.pending_limit_prices.push_back(slot.limit_price);
        snap.pending_order_types.push_back(static_cast<std::int8_t>(slot.order_type));
        snap.pending_ready_indices.push_back(slot.ready_index);
        snap.pending_active.push_back(slot.active ? 1 : 0);
    }
    return snap;
}

ExtensionSnapshot take_extension_snapshot(const ExtensionState& ext, const LatencyRng& rng) {
    ExtensionSnapshot snap;
    // Undrawn generators save nothing. restored_generator then reseeds from the options, which
    // gives the same starting state.
    if (rng.drawn)
        snap.latency_generator = generator_words(rng.engine);
    // Stops and exit states are saved for every column, even in a run whose extensions never
    // changed them.
    for (const StopState& s : ext.stops) {
        snap.stop_parent_order_ids.push_back(s.parent_order_id);
        snap.stop_prices.push_back(s.stop_price);
        snap.stops_triggered.push_back(s.triggered ? 1 : 0);
    }
    for (const ExitState& e : ext.exits) {
        snap.entry_prices.push_back(e.entry_price);
        snap.best_prices.push_back(e.best_price);
        snap.tracked_positions.push_back(e.tracked_position);
        snap.exits_latched.push_back(e.latched ? 1 : 0);
        snap.latched_targets.push_back(e.latched_target);
    }
    // The lists of attached exits stay empty for a run that never had any.
    if (!has_attached_exits(ext))
        return snap;
    // These lists are written only when has_attached_exits finds a position holding attached exits
    // or an order carrying them. Otherwise all eight stay empty, which restored_extension_state
    // reads as none.
    for (const OrderExits& o : ext.order_exits) {
        snap.exit_order_ids.push_back(o.parent_order_id);
        snap.exit_order_stop_losses.push_back(o.stop_loss);
        snap.exit_order_take_profits.push_back(o.take_profit);
        snap.exit_order_trailing_stops.push_back(o.trailing_stop);
    }
    for (const ExitState& e : ext.exits) {
        snap.exits_attached.push_back(e.attached ? 1 : 0);
        snap.stop_loss_prices.push_back(e.levels.stop_loss);
        snap.take_profit_prices.push_back(e.levels.take_profit);
        snap.trailing_stops.push_back(e.levels.trailing_stop);
    }
    return snap;
}

EngineRun begin_run(const MarketInputs& m,
                    const BacktestConfig& config,
                    const ExtensionOptions& options,
                    const EngineSnapshot* snapshot,
                    const ExtensionSnapshot* extension_snapshot,
                    bool notional_sums_bounded,
                    std::uint64_t start_row) {
    // The outputs are reserved before the state is built, so huge-page advice applies to lists
    // that are still empty.
    const std::size_t rows = m.rows;
    const std::size_t cols = m.cols;
    EngineRun run;
    reserve_outputs(run.hist, run.log, rows, cols, start_row);

    // A snapshot whose columns do not fit throws here. The ledger sequence then continues from the
    // saved one, so entries keep counting across runs.
    run.st = snapshot ? restored_state(*snapshot, cols) : fresh_state(config, cols);
    if (snapshot)
        run.log.next_ledger_sequence = snapshot->next_ledger_sequence;
    // The extension state is built from the positions just set, so tracked positions match the
    // book even without an extension snapshot.
    run.ext = extension_snapshot ? restored_extension_state(*extension_snapshot, run.st.positions)
                                 : fresh_extension_state(run.st.positions);
    run.latency_rng = restored_generator(options, extension_snapshot);

    // The pool, the adjustment factors and the decision scratch are not part of any snapshot; each
    // run builds them afresh for its columns.
    run.pool = make_child_order_pool(cols, config.max_position);
    run.cumulative_adjustment.assign(cols, 1.0);
    run.exit_adjustment.assign(cols, 1.0);
    run.decision.clamped_targets.assign(cols, 0);
    run.notional_sums_bounded = notional_sums_bounded;
    // Exits attached to orders restored from the snapshot stay live in every later row.
    run.exits = has_exits(options) || has_attached_exits(run.ext);
    // Rolls, corporate actions, listed instruments or a positive margin limit can each change a
    // position without a fill.
    run.config_moves_positions = !config.future_rolls.empty() ||
                                 !config.corporate_actions.empty() || !config.instruments.empty() ||
                                 config.margin_limit > 0.0;
    // Untraded changes matter only when some column has exits to keep in line with its position.
    run.untraded_changes = run.exits && run.config_moves_positions;
    // For example, a run with nothing switched on, no open matrix, no exits and no untriggered
    // stop on a live order runs the plain row steps.
    run.extended = any_extension(options) || !m.open.empty() || run.exits ||
                   holds_dormant_stops(run.ext, run.st);
    run.next_row = start_row;
    // If no row runs, finish_run reports the cash as equity, and the pnl is cash minus the
    // starting cash.
    run.ending_equity = run.st.cash;

    if (snapshot) {
        // With start_row at the row count no row of the run exists; the last row's time
        // stamp is the latest time the book is known at.
        const std::int64_t ts = m.timestamps[std::min<std::uint64_t>(start_row, rows - 1)];
        // The saved next row is written both as the event's value and in the value field of
        // write_event.
        const double next_row = static_cast<double>(snapshot->next_row);
        write_event(run.log,
                    AuditEvent{ts, 0, 0, -1, AuditEventType::SNAPSHOT_LOADED, next_row},
                    run.st.cash,
                    0,
                    0,
                    0.0,
                    next_row,
                    run.st.peak_equity);
    }
    return run;
}

BacktestResult finish_run(EngineRun& run, const BacktestConfig& config, std::size_t rows) {
    EngineState& st = run.st;
    RowHistories& hist = run.hist;
    const std::size_t cols = st.positions.size();
    // Rows after the run are padded to flat positions and factors of 1.0. For example, with rows
    // 5, cols 2 and 3 rows written, 4 entries are appended to reach 10.
    hist.positions.resize(rows * cols, 0);
    hist.adjustment_factors.resize(rows * cols, 1.0);

    BacktestResult out;
    // The histories and event lists move out, leaving the run's own vectors moved-from.
    out.equity_curve = std::move(hist.equity_curve);
    out.cash_curve = std::move(hist.cash_curve);
    out.positions = std::move(hist.positions);
    out.adjustment_factors = std::move(hist.adjustment_factors);
    out.max_drawdown = hist.max_drawdown;
    out.fills = std::move(run.log.fills);
    out.audit_events = std::move(run.log.audit_events);
    out.ledger = std::move(run.log.ledger);
    out.ending_cash = st.cash;
    // The equity is not recomputed here; it is the last closed row's equity, or the cash if no row
    // ran.
    out.ending_equity = run.ending_equity;
    out.pnl = run.ending_equity - config.starting_cash;
    out.turnover = st.turnover;
    out.total_fees = st.total_fees;
    out.total_borrow_cost = st.total_borrow_cost;
    out.total_cash_yield = st.total_cash_yield;
    out.peak_equity = st.peak_equity;
    out.submitted_orders = st.submitted_orders;
    out.filled_orders = st.filled_orders;
    out.rejected_orders = st.rejected_orders;
    out.halted_by_risk = st.halted_by_risk;
    // The snapshot records the state after the last row run, with run.next_row, so a later run can
    // resume at that row.
    out.snapshot = take_snapshot(st, run.log.next_ledger_sequence, run.next_row);
    return out;
}

// Without rows or columns nothing runs. Cash, equity and the snapshot's cash and peak equity all
// stay at the starting cash, and every list stays empty.
BacktestResult empty_input_result(const BacktestConfig& config) {
    BacktestResult result;
    result.ending_cash = config.starting_cash;
    result.ending_equity = config.starting_cash;
    result.snapshot.cash = config.starting_cash;
    result.snapshot.peak_equity = config.starting_cash;
    return result;
}

BacktestResult run_engine(const MarketInputs& m,
                          const BacktestConfig& config,
                          const EngineSnapshot* snapshot,
                          std::uint64_t start_row,
                          std::uint64_t end_row) {
    // An empty market returns before any check, so no view is read and begin_run never sees zero
    // rows.
    if (m.rows == 0 || m.cols == 0)
        return empty_input_result(config);
    // An end_row past the last row is clamped to the row count, so a caller can pass the largest
    // value to run to the end.
    const std::uint64_t end = std::min<std::uint64_t>(end_row, m.rows);
    const InputFindings found = check_inputs(m, config, start_row, end);
    // The run uses default-constructed options and no extension snapshot, so all orders come from
    // the market's own matrices.
    const ExtensionOptions none;
    EngineRun run =
        begin_run(m, config, none, snapshot, nullptr, found.notional_sums_bounded, start_row);
    // The views start at the first cell of start_row and shrink by the same amount. For example,
    // start_row 2 and cols 3 skip 6 cells. Stop prices and strategy orders stay empty.
    const std::size_t at = start_row * m.cols;
    OrderInputs all;
    // check_inputs has already ensured start_row <= end, so this count does not wrap.
    all.rows = static_cast<std::size_t>(end - start_row);
    all.target_positions = {m.target_positions.data + at, m.target_positions.size - at};
    all.order_types = {m.order_types.data + at, m.order_types.size - at};
    all.limit_prices = {m.limit_prices.data + at, m.limit_prices.size - at};
    run_rows(run, m, config, none, all);
    // Finishing with the market's full row count makes the histories cover every row, including
    // those outside [start_row, end).
    return finish_run(run, config, m.rows);
}

BacktestResult run_engine(ArrayView<std::int64_t> timestamps,
                          ArrayView<double> close,
                          ArrayView<double> high,
                          ArrayView<double> low,
                          ArrayView<double> volume,
                          ArrayView<double> bid,
                          ArrayView<double> ask,
                          ArrayView<std::int64_t> target_positions,
                          ArrayView<std::int8_t> order_types,
                          ArrayView<double> limit_prices,
                          ArrayView<std::uint8_t> tradable_mask,
                          ArrayView<std::int64_t> asset_max_positions,
                          ArrayView<double> asset_notional_limits,
                          std::uint64_t rows,
                          std::uint64_t cols,
                          const BacktestConfig& config,
                          const EngineSnapshot* snapshot,
                          std::uint64_t start_row,
                          std::uint64_t end_row) {
    // The views are gathered into one MarketInputs with its last member given empty. The overload
    // called next does every check.
    const MarketInputs market{rows,
                              cols,
                              timestamps,
                              close,
                              high,
                              low,
                              volume,
                              bid,
                              ask,
                              target_positions,
                              order_types,
                              limit_prices,
                              tradable_mask,
                              asset_max_positions,
                              asset_notional_limits,
                              {}};
    return run_engine(market, config, snapshot, start_row, end_row);
}

} // namespace tarvix
