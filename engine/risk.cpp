// Whole-book stops: the drawdown kill switch, margin liquidation and session cancellation.

#include <cmath>

#include "core/arith.hpp"
#include "engine/booking.hpp"
#include "engine/steps.hpp"

namespace tarvix {

double drawdown(double peak_equity, double equity) {
    return peak_equity > 0.0 ? (peak_equity - equity) / peak_equity : 0.0;
}

void fire_kill_switch(
    std::int64_t timestamp, double equity, double drawdown, EngineState& st, EventLog& log) {
    st.halted_by_risk = true;
    for (PendingOrder& slot : st.pending_orders)
        slot = PendingOrder{};
    write_event(log,
                AuditEvent{timestamp, 0, 0, -1, AuditEventType::RISK_KILL_SWITCH, drawdown},
                st.cash,
                0,
                0,
                0.0,
                drawdown,
                equity);
}

namespace {

double margin_weight(const BacktestConfig& cfg, std::size_t c) {
    if (c < cfg.instruments.size() && cfg.instruments[c].margin_ratio > 0.0)
        return cfg.instruments[c].margin_ratio;
    return 1.0;
}

double margin_requirement(const double* close, const BacktestConfig& cfg, const EngineState& st) {
    double requirement = 0.0;
    for (std::size_t c = 0; c < st.positions.size(); ++c)
        requirement +=
            std::fabs(notional(st.positions[c], cfg.lot_size, close[c])) * margin_weight(cfg, c);
    return requirement;
}

} // namespace

void liquidate_margin(const RowContext& row, EngineState& st, EventLog& log) {
    const BacktestConfig& cfg = row.cfg;
    const std::size_t cols = row.cols();
    const double* close = row.close();
    // The requirement is summed afresh after each close-out rather than decremented, so it
    // is always the same column-order sum the first test used.
    while (margin_requirement(close, cfg, st) > cfg.margin_limit) {
        // The smallest position by full notional goes first, whatever its margin weight;
        // the strict comparison keeps the lowest column on a tie.
        std::size_t pick = cols;
        double smallest = 0.0;
        for (std::size_t c = 0; c < cols; ++c) {
            if (st.positions[c] == 0)
                continue;
            const double size = std::fabs(notional(st.positions[c], cfg.lot_size, close[c]));
            if (pick == cols || size < smallest) {
                pick = c;
                smallest = size;
            }
        }
        if (pick == cols)
            return;
        // A long position is sold, a short one bought back, at the close and without fees.
        st.cash = st.cash + notional(st.positions[pick], cfg.lot_size, close[pick]);
        st.positions[pick] = 0;
        write_audit(log,
                    row.timestamp(),
                    AuditEventType::MARGIN_LIQUIDATION,
                    0,
                    0,
                    static_cast<std::int64_t>(pick),
                    smallest);
    }
}

void cancel_session_orders(const RowContext& row, EngineState& st, EventLog& log) {
    const std::int64_t ts = row.timestamp();
    for (PendingOrder& slot : st.pending_orders) {
        if (!slot.active)
            continue;
        // The book-wide asset -1 is what consumers of these events match on.
        write_event(
            log,
            AuditEvent{
                ts, 0, slot.parent_order_id, -1, AuditEventType::ORDER_CANCELLED_SESSION, 0.0},
            st.cash,
            0,
            slot.remaining_quantity,
            0.0,
            0.0);
        slot = PendingOrder{};
    }
}

} // namespace tarvix
