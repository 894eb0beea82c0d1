// The run frame: input checks, state creation or restoration, the row loop and the assembly
// of the result.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "engine/engine.hpp"
#include "engine/input_checks.hpp"
#include "engine/memory.hpp"
#include "engine/steps.hpp"

namespace tarvix {
namespace {

BacktestResult empty_input_result(const BacktestConfig& config) {
    BacktestResult result;
    result.ending_cash = config.starting_cash;
    result.ending_equity = config.starting_cash;
    result.snapshot.cash = config.starting_cash;
    result.snapshot.peak_equity = config.starting_cash;
    return result;
}

EngineState fresh_state(const BacktestConfig& config, std::size_t cols) {
    EngineState st;
    st.cash = config.starting_cash;
    st.peak_equity = config.starting_cash;
    st.positions.assign(cols, 0);
    st.pending_orders.assign(cols, PendingOrder{});
    return st;
}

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
    if (snap.pending_parent_order_ids.size() != cols ||
        snap.pending_target_positions.size() != cols ||
        snap.pending_remaining_quantities.size() != cols ||
        snap.pending_limit_prices.size() != cols || snap.pending_order_types.size() != cols ||
        snap.pending_ready_indices.size() != cols || snap.pending_active.size() != cols)
        throw std::invalid_argument("snapshot pending order vectors must match column count");
    st.pending_orders.resize(cols);
    for (std::size_t i = 0; i < cols; ++i) {
        PendingOrder& slot = st.pending_orders[i];
        slot.parent_order_id = snap.pending_parent_order_ids[i];
        slot.target_position = snap.pending_target_positions[i];
        slot.remaining_quantity = snap.pending_remaining_quantities[i];
        slot.limit_price = snap.pending_limit_prices[i];
        slot.order_type = static_cast<OrderType>(snap.pending_order_types[i]);
        slot.ready_index = snap.pending_ready_indices[i];
        slot.active = snap.pending_active[i] != 0;
    }
    return st;
}

EngineSnapshot
take_snapshot(const EngineState& st, std::int64_t next_ledger_sequence, std::uint64_t next_row) {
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

/// Room for every row of the histories, rows before the run filled in, and for what a busy
/// run writes (a fill, three audit events and four ledger entries per cell), up to a limit
/// beyond which a list grows as it fills.
void reserve_outputs(RowHistories& hist,
                     EventLog& log,
                     std::size_t rows,
                     std::size_t cols,
                     std::uint64_t start_row) {
    hist.equity_curve.assign(rows, 0.0);
    hist.cash_curve.assign(rows, 0.0);
    // The histories are written once per cell: rows before the run now, each run row as it is
    // marked (mark_row appends it), rows after the run at the end.
    reserve_list(hist.positions, rows * cols);
    hist.positions.assign(start_row * cols, 0);
    reserve_list(hist.adjustment_factors, rows * cols);
    hist.adjustment_factors.assign(start_row * cols, 1.0);
    const std::size_t limit = list_reserve_limit();
    reserve_list(log.fills, std::min(rows * cols, limit / sizeof(Fill)));
    reserve_list(log.audit_events, std::min(3 * rows * cols, limit / sizeof(AuditEvent)));
    reserve_list(log.ledger, std::min(4 * rows * cols, limit / sizeof(LedgerEntry)));
}

} // namespace

BacktestResult run_engine(const MarketInputs& m,
                          const BacktestConfig& config,
                          const EngineSnapshot* snapshot,
                          std::uint64_t start_row,
                          std::uint64_t end_row) {
    const std::size_t rows = m.rows;
    const std::size_t cols = m.cols;
    if (rows == 0 || cols == 0)
        return empty_input_result(config);
    const std::uint64_t end = std::min<std::uint64_t>(end_row, rows);
    const InputFindings found = check_inputs(m, config, start_row, end);

    RowHistories hist;
    EventLog log;
    reserve_outputs(hist, log, rows, cols, start_row);

    EngineState st = snapshot ? restored_state(*snapshot, cols) : fresh_state(config, cols);
    if (snapshot)
        log.next_ledger_sequence = snapshot->next_ledger_sequence;

    ChildOrderPool pool = make_child_order_pool(cols, config.max_position);
    std::vector<double> cumulative_adjustment(cols, 1.0);
    LatencyRng latency_rng(42);
    DecisionScratch decision;
    decision.clamped_targets.assign(cols, 0);

    if (snapshot) {
        // With start_row at the row count no row of the run exists; the last row's time
        // stamp is the latest time the book is known at.
        const std::int64_t ts = m.timestamps[std::min<std::uint64_t>(start_row, rows - 1)];
        const double next_row = static_cast<double>(snapshot->next_row);
        write_event(log,
                    AuditEvent{ts, 0, 0, -1, AuditEventType::SNAPSHOT_LOADED, next_row},
                    st.cash,
                    0,
                    0,
                    0.0,
                    next_row,
                    st.peak_equity);
    }

    double ending_equity = st.cash;
    for (std::size_t r = start_row; r < end; ++r) {
        const RowContext row{m, config, r, found.notional_sums_bounded};
        const bool row_tradable = m.tradable_mask.empty() || m.tradable_mask[r] != 0;
        apply_futures_rolls(row, st, log);
        apply_corporate_actions(row, st, cumulative_adjustment, log);
        accrue_financing(row, st);
        settle_option_expiries(row, st, log);
        if (row_tradable && !st.halted_by_risk) {
            decide_orders(row, st, decision, log);
            if (!st.halted_by_risk)
                execute_orders(row, decision, st, pool, latency_rng, log);
        } else if (!row_tradable && config.cancel_orders_outside_session) {
            cancel_session_orders(row, st, log);
        }
        const double row_equity = mark_row(row, st, cumulative_adjustment, hist);
        if (config.margin_limit > 0.0)
            liquidate_margin(row, st, log);
        close_row(row, row_equity, st, log, hist);
        ending_equity = row_equity;
    }

    hist.positions.resize(rows * cols, 0);
    hist.adjustment_factors.resize(rows * cols, 1.0);

    BacktestResult out;
    out.equity_curve = std::move(hist.equity_curve);
    out.cash_curve = std::move(hist.cash_curve);
    out.positions = std::move(hist.positions);
    out.adjustment_factors = std::move(hist.adjustment_factors);
    out.max_drawdown = hist.max_drawdown;
    out.fills = std::move(log.fills);
    out.audit_events = std::move(log.audit_events);
    out.ledger = std::move(log.ledger);
    out.ending_cash = st.cash;
    out.ending_equity = ending_equity;
    out.pnl = ending_equity - config.starting_cash;
    out.turnover = st.turnover;
    out.total_fees = st.total_fees;
    out.total_borrow_cost = st.total_borrow_cost;
    out.total_cash_yield = st.total_cash_yield;
    out.peak_equity = st.peak_equity;
    out.submitted_orders = st.submitted_orders;
    out.filled_orders = st.filled_orders;
    out.rejected_orders = st.rejected_orders;
    out.halted_by_risk = st.halted_by_risk;
    out.snapshot = take_snapshot(st, log.next_ledger_sequence, end);
    return out;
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
                              asset_notional_limits};
    return run_engine(market, config, snapshot, start_row, end_row);
}

} // namespace tarvix
