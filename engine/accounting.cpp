// The books of a run: booking of executions, marking and closing of rows.

#include <algorithm>
#include <cstdint>

#include "core/arith.hpp"
#include "engine/booking.hpp"
#include "engine/bounded_sums.hpp"
#include "engine/steps.hpp"

namespace tarvix {

double book_equity(const RowContext& row, const EngineState& st) {
    const double* close = row.close();
    const std::int64_t lot_size = row.cfg.lot_size;
    const std::size_t cols = row.cols();
    double equity = st.cash;
    for (std::size_t c = 0; c < cols; ++c)
        equity += notional(st.positions[c], lot_size, close[c]);
    return equity;
}

namespace {

/// Whether the equity after booking asset c, whose position was `before`, provably neither
/// exceeds the peak nor gives a drawdown above the limit; then max(peak, equity) is the peak
/// and the kill switch stays off whatever the column-order sum is, and that sum is not needed.
/// Keeps `book` in step with the position just booked.
bool equity_settled(const RowContext& row,
                    std::size_t c,
                    std::int64_t before,
                    const EngineState& st,
                    BookNotional& book) {
    const std::size_t cols = row.cols();
    if (cols < kBoundedSumMinColumns)
        return false;
    book.update(st.positions.data(), row.cfg.lot_size, row.close(), cols, c, before);
    const SumBounds equity = book.equity(st.cash, cols);
    return equity.known && equity.high <= st.peak_equity &&
           drawdown(st.peak_equity, equity.low) <= row.cfg.max_drawdown_pct;
}

} // namespace

bool book_execution(const RowContext& row,
                    std::size_t c,
                    const AssetExecution& x,
                    EngineState& st,
                    BookNotional& book,
                    EventLog& log) {
    if (x.lots_filled == 0)
        return false;
    const BacktestConfig& cfg = row.cfg;
    PendingOrder& slot = st.pending_orders[c];
    const std::int64_t ts = row.timestamp();
    const double projected_cash =
        st.cash - static_cast<double>(wrap_mul(x.signed_quantity, cfg.lot_size)) * x.price - x.fees;

    // Only a buy from a flat or long book is tested against cash.
    if (projected_cash < 0.0 && st.positions[c] >= 0 && x.child_quantity > 0) {
        st.rejected_orders = wrap_add(st.rejected_orders, 1);
        write_event(log,
                    AuditEvent{ts,
                               0,
                               slot.parent_order_id,
                               static_cast<std::int64_t>(c),
                               AuditEventType::ORDER_REJECTED_CASH,
                               projected_cash},
                    st.cash,
                    x.child_quantity,
                    slot.remaining_quantity,
                    x.price,
                    projected_cash);
        slot = PendingOrder{};
        return false;
    }

    const std::int64_t before = st.positions[c];
    st.cash = projected_cash;
    st.positions[c] = wrap_add(before, x.signed_quantity);
    st.turnover += x.notional;
    st.total_fees += x.fees;
    st.filled_orders = wrap_add(st.filled_orders, 1);
    slot.remaining_quantity = wrap_sub(slot.remaining_quantity, x.signed_quantity);

    if (!equity_settled(row, c, before, st, book)) {
        const double equity = book_equity(row, st);
        st.peak_equity = std::max(st.peak_equity, equity);
        const double d = drawdown(st.peak_equity, equity);
        if (d > cfg.max_drawdown_pct && !st.halted_by_risk) {
            fire_kill_switch(ts, equity, d, st, log);
            return true;
        }
    }

    if (slot.remaining_quantity == 0 || st.positions[c] == slot.target_position)
        slot = PendingOrder{};
    else
        slot.ready_index = row.r + static_cast<std::uint64_t>(cfg.child_slice_delay_steps) + 1;
    return false;
}

double mark_row(const RowContext& row,
                const EngineState& st,
                const std::vector<double>& cumulative_adjustment,
                RowHistories& hist) {
    // Rows are marked in order and once each, so this row is the next one of each history.
    hist.positions.insert(hist.positions.end(), st.positions.begin(), st.positions.end());
    hist.adjustment_factors.insert(
        hist.adjustment_factors.end(), cumulative_adjustment.begin(), cumulative_adjustment.end());
    return row.cfg.mark_to_market ? book_equity(row, st) : st.cash;
}

void close_row(
    const RowContext& row, double row_equity, EngineState& st, EventLog& log, RowHistories& hist) {
    hist.cash_curve[row.r] = st.cash;
    hist.equity_curve[row.r] = row_equity;
    st.peak_equity = std::max(st.peak_equity, row_equity);
    const double d = drawdown(st.peak_equity, row_equity);
    if (d > row.cfg.max_drawdown_pct && !st.halted_by_risk)
        fire_kill_switch(row.timestamp(), row_equity, d, st, log);
    hist.max_drawdown = std::max(hist.max_drawdown, d);
    // The last entry is restamped at every row close until a newer entry follows it.
    if (!log.ledger.empty())
        log.ledger.back().equity_after = row_equity;
}

} // namespace tarvix
