// The decision step: targets into parent orders, with the position-limit, gross-leverage and
// notional tests that guard them.

#include <cmath>

#include "core/arith.hpp"
#include "engine/steps.hpp"

namespace tarvix {
namespace {

std::int64_t position_limit(const MarketData& m, std::size_t c, const BacktestConfig& cfg) {
    if (!m.asset_max_positions.empty() && m.asset_max_positions[c] >= 1)
        return m.asset_max_positions[c];
    return cfg.max_position;
}

std::int64_t clamp_target(std::int64_t t, std::int64_t limit, bool allow_short) {
    const std::int64_t floor_target = allow_short ? -limit : 0;
    if (t < floor_target)
        return floor_target;
    if (t > limit)
        return limit;
    return t;
}

/// |lot_size x q x price|: the integer product first, then the price, as every notional.
double gross_term(std::int64_t q, std::int64_t lot_size, double price) {
    return std::fabs(notional(q, lot_size, price));
}

/// Gross notional over cash, or the gross notional itself when cash is 1.0 or below.
double leverage(double gross, double cash) {
    return cash > 1.0 ? gross / cash : gross;
}

/// Gross notional of the book in which asset c holds `target` and every other asset its
/// current position, summed in column order so the figure does not depend on how it is found.
double prospective_gross_notional(const MarketData& m,
                                  std::size_t r,
                                  std::int64_t lot_size,
                                  const std::vector<std::int64_t>& positions,
                                  std::size_t c,
                                  std::int64_t target) {
    const double* close = m.close + m.cell(r, 0);
    double gross = 0.0;
    for (std::size_t i = 0; i < m.cols; ++i)
        gross += gross_term(i == c ? target : positions[i], lot_size, close[i]);
    return gross;
}

/// An order event of this step: no child id, no price; the ledger carries the quantities.
void write_order_event(EngineState& st,
                       BacktestResult& out,
                       std::int64_t timestamp,
                       AuditEventType type,
                       std::int64_t parent_order_id,
                       std::size_t c,
                       double value,
                       std::int64_t quantity,
                       std::int64_t remaining_quantity) {
    write_event(
        st,
        out,
        AuditEvent{timestamp, 0, parent_order_id, static_cast<std::int64_t>(c), type, value},
        quantity,
        remaining_quantity,
        0.0,
        value);
}

void cancel_for_replace(EngineState& st,
                        BacktestResult& out,
                        std::int64_t timestamp,
                        std::size_t c) {
    PendingOrder& slot = st.pending_orders[c];
    write_order_event(st,
                      out,
                      timestamp,
                      AuditEventType::ORDER_CANCELLED_REPLACE,
                      slot.parent_order_id,
                      c,
                      0.0,
                      0,
                      slot.remaining_quantity);
    slot = PendingOrder{};
}

} // namespace

void decide_orders(const MarketData& m,
                   std::size_t r,
                   const BacktestConfig& cfg,
                   EngineState& st,
                   std::vector<std::int64_t>& clamped_targets,
                   BacktestResult& out) {
    const std::int64_t ts = m.timestamps[r];
    const std::size_t row = m.cell(r, 0);
    const double* close = m.close + row;

    // Row gate: the clamped targets as a whole must fit the leverage ceiling.
    double gross = 0.0;
    for (std::size_t c = 0; c < m.cols; ++c) {
        clamped_targets[c] =
            clamp_target(m.target_positions[row + c], position_limit(m, c, cfg), cfg.allow_short);
        gross += gross_term(clamped_targets[c], cfg.lot_size, close[c]);
    }
    const double row_leverage = leverage(gross, st.cash);
    if (row_leverage > cfg.max_gross_leverage) {
        for (std::size_t c = 0; c < m.cols; ++c) {
            st.rejected_orders = wrap_add(st.rejected_orders, 1);
            const std::int64_t delta = wrap_sub(clamped_targets[c], st.positions[c]);
            write_order_event(st,
                              out,
                              ts,
                              AuditEventType::ORDER_REJECTED_LEVERAGE,
                              0,
                              c,
                              row_leverage,
                              delta,
                              delta);
        }
        return;
    }

    for (std::size_t c = 0; c < m.cols; ++c) {
        const std::int64_t requested = m.target_positions[row + c];
        const std::int64_t target = clamped_targets[c];
        if (target != requested) {
            // The requested size is refused; the asset still trades towards the clamped one.
            st.rejected_orders = wrap_add(st.rejected_orders, 1);
            write_order_event(st,
                              out,
                              ts,
                              AuditEventType::ORDER_REJECTED_LIMIT,
                              0,
                              c,
                              static_cast<double>(requested),
                              requested,
                              0);
        }

        PendingOrder& slot = st.pending_orders[c];
        const std::int64_t position = st.positions[c];
        if (slot.active && target == slot.target_position)
            continue;
        if (target == position) {
            if (slot.active)
                cancel_for_replace(st, out, ts, c);
            else
                slot = PendingOrder{};
            continue;
        }

        const double prospective = leverage(
            prospective_gross_notional(m, r, cfg.lot_size, st.positions, c, target), st.cash);
        const double order_notional = gross_term(target, cfg.lot_size, close[c]);
        const bool notional_limited =
            !m.asset_notional_limits.empty() && m.asset_notional_limits[c] > 0.0;
        if (prospective > cfg.max_gross_leverage ||
            (notional_limited && order_notional > m.asset_notional_limits[c])) {
            // An older order keeps working towards its old target.
            st.rejected_orders = wrap_add(st.rejected_orders, 1);
            const std::int64_t delta = wrap_sub(target, position);
            write_order_event(st,
                              out,
                              ts,
                              AuditEventType::ORDER_REJECTED_LEVERAGE,
                              0,
                              c,
                              prospective,
                              delta,
                              delta);
            continue;
        }

        if (slot.active)
            cancel_for_replace(st, out, ts, c);
        const std::int64_t id = st.next_parent_order_id;
        st.next_parent_order_id = wrap_add(st.next_parent_order_id, 1);
        const std::int64_t quantity = wrap_sub(target, position);
        slot.parent_order_id = id;
        slot.target_position = target;
        slot.remaining_quantity = quantity;
        slot.limit_price = m.limit_prices[row + c];
        slot.order_type = static_cast<OrderType>(m.order_types[row + c]);
        slot.ready_index =
            cfg.latency_steps >= 0 ? r + static_cast<std::uint64_t>(cfg.latency_steps) : r;
        slot.active = true;
        st.submitted_orders = wrap_add(st.submitted_orders, 1);
        write_order_event(st,
                          out,
                          ts,
                          AuditEventType::ORDER_SUBMITTED,
                          id,
                          c,
                          static_cast<double>(target),
                          quantity,
                          quantity);
    }
}

} // namespace tarvix
