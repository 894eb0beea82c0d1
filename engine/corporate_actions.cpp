// Splits, dividends, spinoffs and delistings on their ex-dates.

#include <cmath>

#include "core/arith.hpp"
#include "engine/steps.hpp"

namespace tarvix {
namespace {

void apply_split(double ratio, std::int64_t& position, double& adjustment) {
    // Written as a negated test so that a NaN ratio, which has no nearest integer, is ignored
    // like a non-positive one instead of wiping the position.
    if (!(ratio > 0.0))
        return;
    // std::round takes halves away from zero, so long and short books split symmetrically.
    position = saturating_int64(std::round(ratio * static_cast<double>(position)));
    adjustment /= ratio;
}

void apply_dividend(double amount,
                    double price,
                    const BacktestConfig& cfg,
                    std::int64_t& position,
                    EngineState& st) {
    const double paid = notional(position, cfg.lot_size, amount);
    if (cfg.dividend_reinvestment && paid > 0.0 && price > 0.0) {
        const std::int64_t lots =
            saturating_int64(std::floor(paid / (static_cast<double>(cfg.lot_size) * price)));
        if (lots > 0) {
            // Only whole lots are bought; the remainder of the dividend is not paid out.
            position = wrap_add(position, lots);
            st.turnover += notional(lots, cfg.lot_size, price);
            return;
        }
    }
    st.cash += paid;
}

void apply_delisting(
    const RowContext& row, std::size_t asset, double price, EngineState& st, EventLog& log) {
    const BacktestConfig& cfg = row.cfg;
    std::int64_t& position = st.positions[asset];
    if (position == 0)
        return;
    // The position is closed at the close: sold if long, bought back if short.
    const double value = notional(wrap_neg(position), cfg.lot_size, price);
    st.cash -= value;
    st.turnover += std::fabs(value);
    position = 0;
    // Deliberately every asset's live orders, not only this one's: a delisting resets the
    // whole order book.
    for (PendingOrder& slot : st.pending_orders)
        if (slot.active && slot.parent_order_id != 0)
            slot = PendingOrder{};
    write_audit(log,
                row.timestamp(),
                AuditEventType::FILL_APPLIED,
                0,
                0,
                static_cast<std::int64_t>(asset),
                price);
}

} // namespace

void apply_corporate_actions(const RowContext& row,
                             EngineState& st,
                             std::vector<double>& cumulative_adjustment,
                             EventLog& log) {
    const BacktestConfig& cfg = row.cfg;
    const std::int64_t ts = row.timestamp();
    const auto cols = static_cast<std::int64_t>(row.cols());
    // In list order, each action seeing the effect of the ones before it on the same row.
    for (const CorporateAction& action : cfg.corporate_actions) {
        if (action.ex_date_timestamp != ts || action.asset < 0 || action.asset >= cols)
            continue;
        const auto asset = static_cast<std::size_t>(action.asset);
        const double price = row.close()[asset];
        std::int64_t& position = st.positions[asset];
        switch (action.action_type) {
            case CorporateActionType::SPLIT:
                apply_split(action.ratio_or_amount, position, cumulative_adjustment[asset]);
                break;
            case CorporateActionType::DIVIDEND:
                apply_dividend(action.ratio_or_amount, price, cfg, position, st);
                break;
            case CorporateActionType::SPINOFF:
                st.cash += notional(position, cfg.lot_size, action.ratio_or_amount);
                break;
            case CorporateActionType::DELISTING:
                apply_delisting(row, asset, price, st, log);
                break;
            default:
                // Any other code is ignored.
                break;
        }
    }
}

} // namespace tarvix
