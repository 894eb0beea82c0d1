// The row loop: the steps of every row, in order.

#include "engine/run.hpp"

namespace tarvix {
namespace {

/// Decision and execution of a tradable row of a running engine.
template <bool Extended>
void trade_row(EngineRun& run, const RowContext& row) {
    EngineState& st = run.st;
    if constexpr (!Extended) {
        decide_orders(row, st, run.decision, run.log);
        if (!st.halted_by_risk)
            execute_orders<false>(
                row, run.decision, st, run.pool, run.latency_rng, run.ext, run.log);
    } else {
        // A bar without an open reaches its stops inside it, before the orders at its close;
        // at the open, the orders come first and the exits of what they bought are live on the
        // same bar.
        const bool exits_first = run.exits && !row.opens();
        if (exits_first &&
            fire_position_exits(row, st, run.ext, run.decision, run.pool, run.latency_rng, run.log))
            return;
        RowContext decided = row;
        if (row.orders.new_orders != nullptr)
            decided.orders = keep_live_orders(row, st, run.kept_targets, run.log);
        if (run.exits)
            decided.orders = hold_exited_assets_flat(decided, run.ext, run.held_targets);
        const std::int64_t first_new_id = st.next_parent_order_id;
        decide_orders(decided, st, run.decision, run.log);
        attach_order_extensions(row, st, first_new_id, run.ext);
        if (st.halted_by_risk)
            return;
        execute_orders<true>(row, run.decision, st, run.pool, run.latency_rng, run.ext, run.log);
        if (run.exits && !exits_first && !st.halted_by_risk)
            fire_position_exits(row, st, run.ext, run.decision, run.pool, run.latency_rng, run.log);
    }
}

template <bool Extended>
void run_row(EngineRun& run, const RowContext& row) {
    EngineState& st = run.st;
    EventLog& log = run.log;
    const MarketInputs& m = row.market;
    const BacktestConfig& cfg = row.cfg;
    const bool row_tradable = m.tradable_mask.empty() || m.tradable_mask[row.r] != 0;
    apply_futures_rolls(row, st, log);
    apply_corporate_actions(row, st, run.cumulative_adjustment, log);
    accrue_financing(row, st);
    settle_option_expiries(row, st, log);
    if (Extended && run.untraded_changes)
        follow_untraded_position_changes(
            row, st, run.cumulative_adjustment, run.exit_adjustment, run.ext);
    if (row_tradable && !st.halted_by_risk)
        trade_row<Extended>(run, row);
    else if (!row_tradable && cfg.cancel_orders_outside_session)
        cancel_session_orders(row, st, log);
    const double row_equity = mark_row(row, st, run.cumulative_adjustment, run.hist);
    if (cfg.margin_limit > 0.0)
        liquidate_margin(row, st, log);
    close_row(row, row_equity, st, log, run.hist);
    run.ending_equity = row_equity;
}

/// The row of an optional span matrix that begins at `at`; null when the span has none.
template <class T>
const T* row_of(const ArrayView<T>& matrix, std::size_t at) {
    return matrix.empty() ? nullptr : matrix.data + at;
}

template <bool Extended>
void run_span(EngineRun& run,
              const MarketInputs& m,
              const BacktestConfig& config,
              const ExtensionOptions& options,
              const OrderInputs& orders) {
    const std::size_t cols = m.cols;
    for (std::size_t k = 0; k < orders.rows; ++k) {
        const std::size_t at = k * cols;
        RowOrders row_orders{orders.target_positions.data + at,
                             orders.order_types.data + at,
                             orders.limit_prices.data + at,
                             row_of(orders.stop_prices, at),
                             row_of(orders.new_orders, at),
                             row_of(orders.stop_losses, at),
                             row_of(orders.take_profits, at),
                             row_of(orders.trailing_stops, at),
                             row_of(orders.execution_order, at)};
        const RowContext row{
            m, config, options, run.next_row, run.notional_sums_bounded, row_orders};
        run_row<Extended>(run, row);
        ++run.next_row;
    }
}

} // namespace

void run_rows(EngineRun& run,
              const MarketInputs& m,
              const BacktestConfig& config,
              const ExtensionOptions& options,
              const OrderInputs& orders) {
    // Stop orders and strategy orders may stay live in every later row; so may exits that
    // orders attach, which the rows from here on watch.
    if (!orders.stop_prices.empty() || !orders.new_orders.empty() ||
        !orders.execution_order.empty())
        run.extended = true;
    if (!run.exits && (!orders.stop_losses.empty() || !orders.take_profits.empty() ||
                       !orders.trailing_stops.empty())) {
        run.extended = true;
        run.exits = true;
        run.untraded_changes = run.config_moves_positions;
        // Entry prices set from here on are at the prices of the splits applied so far.
        run.exit_adjustment = run.cumulative_adjustment;
    }
    if (run.extended)
        run_span<true>(run, m, config, options, orders);
    else
        run_span<false>(run, m, config, options, orders);
}

} // namespace tarvix
