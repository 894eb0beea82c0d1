// Scheduled derivative events: futures rolls and option expiry.

#include <algorithm>
#include <cmath>

#include "core/arith.hpp"
#include "engine/steps.hpp"

namespace tarvix {

void apply_futures_rolls(const RowContext& row, EngineState& st, EventLog& log) {
    const BacktestConfig& cfg = row.cfg;
    const std::int64_t ts = row.timestamp();
    const auto cols = static_cast<std::int64_t>(row.cols());
    // List order matters: a roll sees the positions left by the rolls before it, so rolls
    // chain within a row.
    for (const FutureRoll& roll : cfg.future_rolls) {
        if (roll.roll_timestamp != ts || roll.from_asset < 0 || roll.from_asset >= cols ||
            roll.to_asset < 0 || roll.to_asset >= cols)
            continue;
        const auto from = static_cast<std::size_t>(roll.from_asset);
        const auto to = static_cast<std::size_t>(roll.to_asset);
        const std::int64_t q = st.positions[from];
        if (q == 0)
            continue;
        const double price = row.close()[to];
        // Zero first, then add: a roll onto its own column keeps the position.
        st.positions[from] = 0;
        st.positions[to] = wrap_add(st.positions[to], q);
        const double cost =
            std::fabs(notional(q, cfg.lot_size, price)) * roll.roll_slippage_bps * 1e-4;
        st.cash -= cost;
        st.total_fees += cost;
        write_audit(log, ts, AuditEventType::FUTURE_ROLL, 0, 0, roll.to_asset, cost);
    }
}

void settle_option_expiries(const RowContext& row, EngineState& st, EventLog& log) {
    const BacktestConfig& cfg = row.cfg;
    const std::int64_t ts = row.timestamp();
    const std::size_t n = std::min(row.cols(), cfg.instruments.size());
    for (std::size_t l = 0; l < n; ++l) {
        const Instrument& inst = cfg.instruments[l];
        const bool call = inst.type == InstrumentType::OPTION_CALL;
        if ((!call && inst.type != InstrumentType::OPTION_PUT) || inst.expiry_timestamp != ts ||
            st.positions[l] == 0)
            continue;
        const std::size_t u =
            inst.underlying_asset < 0 ? l : static_cast<std::size_t>(inst.underlying_asset);
        // An underlying outside the matrix has no price to settle against: the option stays.
        if (u >= row.cols())
            continue;
        const double spot = row.close()[u];
        const double intrinsic =
            call ? std::max(spot - inst.strike, 0.0) : std::max(inst.strike - spot, 0.0);
        const double payoff = notional(st.positions[l], cfg.lot_size, intrinsic);
        st.cash += payoff;
        st.positions[l] = 0;
        write_audit(
            log, ts, AuditEventType::OPTION_EXPIRY, 0, 0, static_cast<std::int64_t>(l), payoff);
    }
}

} // namespace tarvix
