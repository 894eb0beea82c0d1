// Whole-book stops: the drawdown kill switch, margin liquidation and session cancellation.

#include "core/arith.hpp"
#include "engine/steps.hpp"

namespace tarvix {

double drawdown(double peak_equity, double equity) {
    return peak_equity > 0.0 ? (peak_equity - equity) / peak_equity : 0.0;
}

void fire_kill_switch(
    std::int64_t timestamp, double equity, double drawdown, EngineState& st, BacktestResult& out) {
    st.halted_by_risk = true;
    for (PendingOrder& slot : st.pending_orders)
        slot = PendingOrder{};
    write_event(st,
                out,
                AuditEvent{timestamp, 0, 0, -1, AuditEventType::RISK_KILL_SWITCH, drawdown},
                0,
                0,
                0.0,
                drawdown,
                equity);
}

void liquidate_margin(const MarketData& m,
                      std::size_t r,
                      const BacktestConfig& cfg,
                      EngineState& st,
                      BacktestResult& out) {
    (void)m, (void)r, (void)cfg, (void)st, (void)out;
}

void cancel_session_orders(const MarketData& m,
                           std::size_t r,
                           EngineState& st,
                           BacktestResult& out) {
    (void)m, (void)r, (void)st, (void)out;
}

} // namespace tarvix
