// The decision step: targets into parent orders, with the position-limit, gross-leverage and
// notional tests that guard them.

#include <cmath>
#include <limits>

#include "core/arith.hpp"
#include "engine/booking.hpp"
#include "engine/bounded_sums.hpp"
#include "engine/steps.hpp"

namespace tarvix {
namespace {

std::int64_t position_limit(const MarketInputs& m, std::size_t c, const BacktestConfig& cfg) {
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

/// What gross leverage is measured against on a row.
struct LeverageBase {
    double value = 0.0; ///< cash, or equity when on_equity
    /// Equity as the base: at an equity of 1.0 or less the row gate holds every order, where a
    /// cash base measures the gross notional itself.
    bool on_equity = false;
};

/// Gross notional over the base; at a base of 1.0 or below, the gross notional itself when the
/// base is cash, and without bound when it is equity (the row gate then holds every order).
double leverage(double gross, LeverageBase base) {
    if (base.value > 1.0)
        return gross / base.value;
    return base.on_equity ? std::numeric_limits<double>::infinity() : gross;
}

/// Gross leverage is measured against cash, or with the extension against equity.
LeverageBase leverage_base(const RowContext& row, const EngineState& st) {
    if (row.opts.leverage_on_equity)
        return LeverageBase{book_equity(row, st), true};
    return LeverageBase{st.cash, false};
}

/// Whether the base leaves no room for any order at all.
bool holds_every_order(LeverageBase base) {
    return base.on_equity && !(base.value > 1.0);
}

/// Gross notional of the book in which asset c holds `target` and every other asset its
/// current position, summed in column order so the figure does not depend on how it is found.
double prospective_gross_notional(const RowContext& row,
                                  const std::vector<std::int64_t>& positions,
                                  std::size_t c,
                                  std::int64_t target) {
    const double* close = row.close();
    const std::int64_t lot_size = row.cfg.lot_size;
    double gross = 0.0;
    for (std::size_t i = 0; i < row.cols(); ++i)
        gross += gross_term(i == c ? target : positions[i], lot_size, close[i]);
    return gross;
}

/// An order event of this step: no child id, no price; the ledger carries the quantities.
void write_order_event(const EngineState& st,
                       EventLog& log,
                       std::int64_t timestamp,
                       AuditEventType type,
                       std::int64_t parent_order_id,
                       std::size_t c,
                       double value,
                       std::int64_t quantity,
                       std::int64_t remaining_quantity) {
    write_event(
        log,
        AuditEvent{timestamp, 0, parent_order_id, static_cast<std::int64_t>(c), type, value},
        st.cash,
        quantity,
        remaining_quantity,
        0.0,
        value);
}

void cancel_for_replace(EngineState& st, EventLog& log, std::int64_t timestamp, std::size_t c) {
    PendingOrder& slot = st.pending_orders[c];
    write_order_event(st,
                      log,
                      timestamp,
                      AuditEventType::ORDER_CANCELLED_REPLACE,
                      slot.parent_order_id,
                      c,
                      0.0,
                      0,
                      slot.remaining_quantity);
    slot = PendingOrder{};
}

/// submit_order, inlined into the decision step, which submits on every busy row.
[[gnu::always_inline]] inline void submit(const RowContext& row,
                                          std::size_t c,
                                          std::int64_t target,
                                          double limit_price,
                                          OrderType order_type,
                                          std::uint64_t ready_index,
                                          EngineState& st,
                                          EventLog& log) {
    const std::int64_t ts = row.timestamp();
    PendingOrder& slot = st.pending_orders[c];
    if (slot.active)
        cancel_for_replace(st, log, ts, c);
    const std::int64_t id = st.next_parent_order_id;
    st.next_parent_order_id = wrap_add(st.next_parent_order_id, 1);
    const std::int64_t quantity = wrap_sub(target, st.positions[c]);
    slot.parent_order_id = id;
    slot.target_position = target;
    slot.remaining_quantity = quantity;
    slot.limit_price = limit_price;
    slot.order_type = order_type;
    slot.ready_index = ready_index;
    slot.active = true;
    st.submitted_orders = wrap_add(st.submitted_orders, 1);
    write_order_event(st,
                      log,
                      ts,
                      AuditEventType::ORDER_SUBMITTED,
                      id,
                      c,
                      static_cast<double>(target),
                      quantity,
                      quantity);
}

/// Gross notional of the current book at the row's close, added in any order and only when a
/// prospective test first needs it: positions do not change during the decision step, so one
/// sum serves every test of the row.
struct HeldGross {
    bool known = false;
    UnorderedSum sum;
};

/// The decision for one asset with requested target `requested` and clamped target `target`:
/// the limit rejection, keeping or cancelling a live order, the leverage and notional tests
/// and the submission.
void decide_asset(const RowContext& row,
                  LeverageBase base,
                  std::size_t c,
                  std::int64_t requested,
                  std::int64_t target,
                  EngineState& st,
                  HeldGross& held,
                  EventLog& log) {
    const MarketInputs& m = row.market;
    const BacktestConfig& cfg = row.cfg;
    const std::int64_t ts = row.timestamp();
    const double* close = row.close();
    if (target != requested) {
        // The requested size is refused; the asset still trades towards the clamped one.
        st.rejected_orders = wrap_add(st.rejected_orders, 1);
        write_order_event(st,
                          log,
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
        return;
    if (target == position) {
        if (slot.active)
            cancel_for_replace(st, log, ts, c);
        else
            slot = PendingOrder{};
        return;
    }

    const double order_notional = gross_term(target, cfg.lot_size, close[c]);
    const bool notional_limited =
        !m.asset_notional_limits.empty() && m.asset_notional_limits[c] > 0.0;
    const bool notional_breach = notional_limited && order_notional > m.asset_notional_limits[c];
    // The leverage figure is reported only with a rejection; an order that passes both tests by
    // a margin the bound proves needs no column-order sum.
    bool passes = false;
    if (m.cols >= kBoundedSumMinColumns && !notional_breach) {
        if (!held.known) {
            held.sum = unordered_gross(st.positions.data(), cfg.lot_size, close, m.cols);
            held.known = true;
        }
        const double bound = upper_bound_replacing(
            held.sum, gross_term(position, cfg.lot_size, close[c]), order_notional);
        passes = leverage(bound, base) <= cfg.max_gross_leverage;
    }
    double prospective = 0.0;
    if (!passes)
        prospective = leverage(prospective_gross_notional(row, st.positions, c, target), base);
    if (!passes && (prospective > cfg.max_gross_leverage || notional_breach)) {
        // An older order keeps working towards its old target.
        st.rejected_orders = wrap_add(st.rejected_orders, 1);
        const std::int64_t delta = wrap_sub(target, position);
        write_order_event(
            st, log, ts, AuditEventType::ORDER_REJECTED_LEVERAGE, 0, c, prospective, delta, delta);
        return;
    }

    submit(row,
           c,
           target,
           row.orders.limit_prices[c],
           static_cast<OrderType>(row.orders.order_types[c]),
           cfg.latency_steps >= 0 ? row.r + static_cast<std::uint64_t>(cfg.latency_steps) : row.r,
           st,
           log);
}

} // namespace

void submit_order(const RowContext& row,
                  std::size_t c,
                  std::int64_t target,
                  double limit_price,
                  OrderType order_type,
                  std::uint64_t ready_index,
                  EngineState& st,
                  EventLog& log) {
    submit(row, c, target, limit_price, order_type, ready_index, st, log);
}

void decide_orders(const RowContext& row,
                   EngineState& st,
                   DecisionScratch& scratch,
                   EventLog& log) {
    const MarketInputs& m = row.market;
    const BacktestConfig& cfg = row.cfg;
    const std::int64_t ts = row.timestamp();
    const double* close = row.close();

    // Plain pointers and counts: the loops below write through int64 pointers, which the
    // compiler would otherwise have to assume alias the vectors' own fields. The step changes
    // slots, never positions, and appends only to the event lists.
    const std::size_t cols = m.cols;
    const std::int64_t* requested_targets = row.orders.target_positions;
    const std::int64_t* positions = st.positions.data();
    std::int64_t* clamped = scratch.clamped_targets.data();
    // Non-zero when some asset's target is outside its limit or differs from its position.
    std::uint64_t moves = 0;
    if (m.asset_max_positions.empty()) {
        const std::int64_t limit = cfg.max_position;
        const bool allow_short = cfg.allow_short;
        for (std::size_t c = 0; c < cols; ++c) {
            const std::int64_t t = requested_targets[c];
            clamped[c] = clamp_target(t, limit, allow_short);
            moves |= static_cast<std::uint64_t>((clamped[c] ^ t) | (clamped[c] ^ positions[c]));
        }
    } else {
        for (std::size_t c = 0; c < cols; ++c) {
            const std::int64_t t = requested_targets[c];
            clamped[c] = clamp_target(t, position_limit(m, c, cfg), cfg.allow_short);
            moves |= static_cast<std::uint64_t>((clamped[c] ^ t) | (clamped[c] ^ positions[c]));
        }
    }

    // Row gate: the clamped targets as a whole must fit the leverage ceiling. The leverage is
    // monotone in the gross notional, so a bound that passes proves the exact figure passes.
    // Cash and positions stand still during the decision step: one base serves every test.
    const LeverageBase base = leverage_base(row, st);
    const bool hold_all = holds_every_order(base);
    const bool gate_passes =
        !hold_all && cols >= kBoundedSumMinColumns &&
        leverage(upper_bound(unordered_gross(clamped, cfg.lot_size, close, cols)), base) <=
            cfg.max_gross_leverage;
    double row_leverage = 0.0;
    if (!gate_passes) {
        double gross = 0.0;
        for (std::size_t c = 0; c < cols; ++c)
            gross += gross_term(clamped[c], cfg.lot_size, close[c]);
        row_leverage = leverage(gross, base);
    }
    if (!gate_passes && (hold_all || row_leverage > cfg.max_gross_leverage)) {
        for (std::size_t c = 0; c < cols; ++c) {
            st.rejected_orders = wrap_add(st.rejected_orders, 1);
            const std::int64_t delta = wrap_sub(clamped[c], positions[c]);
            write_order_event(st,
                              log,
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

    // Every asset holds its target and no slot has anything to clear: nothing to decide.
    if (moves == 0 && scratch.slots_empty)
        return;

    HeldGross held;
    PendingOrder* slots = st.pending_orders.data();
    bool all_cleared = true;
    for (std::size_t c = 0; c < cols; ++c) {
        const std::int64_t target = clamped[c];
        // The common case of a quiet book, tested first: a target within the limit that the
        // position already holds, and no live order. Everything else is decided apart, which
        // keeps this loop small.
        if (target == requested_targets[c] && target == positions[c] && !slots[c].active) {
            slots[c] = PendingOrder{};
            continue;
        }
        all_cleared = false;
        decide_asset(row, base, c, requested_targets[c], target, st, held, log);
    }
    scratch.slots_empty = all_cleared;
}

RowOrders keep_live_orders(const RowContext& row,
                           EngineState& st,
                           std::vector<std::int64_t>& kept_targets,
                           EventLog& log) {
    RowOrders orders = row.orders;
    const std::uint8_t* new_orders = row.orders.new_orders;
    kept_targets.assign(row.orders.target_positions, row.orders.target_positions + row.cols());
    for (std::size_t c = 0; c < row.cols(); ++c) {
        const PendingOrder& slot = st.pending_orders[c];
        if (new_orders[c] == 0)
            kept_targets[c] = slot.active ? slot.target_position : st.positions[c];
        else if (slot.active)
            cancel_for_replace(st, log, row.timestamp(), c);
    }
    orders.target_positions = kept_targets.data();
    return orders;
}

void attach_order_extensions(const RowContext& row,
                             const EngineState& st,
                             std::int64_t first_new_id,
                             ExtensionState& ext) {
    const RowOrders& o = row.orders;
    const bool exits =
        o.stop_losses != nullptr || o.take_profits != nullptr || o.trailing_stops != nullptr;
    // Ids are handed out in sequence (wrapping at the end of the range), so the orders of this
    // step are those whose distance from the first new id is below the number handed out.
    const auto submitted =
        static_cast<std::uint64_t>(wrap_sub(st.next_parent_order_id, first_new_id));
    if ((o.stop_prices == nullptr && !exits) || submitted == 0)
        return;
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    const auto cell = [](const double* values, std::size_t c) {
        return values == nullptr ? none : values[c];
    };
    for (std::size_t c = 0; c < row.cols(); ++c) {
        const PendingOrder& slot = st.pending_orders[c];
        if (!slot.active ||
            static_cast<std::uint64_t>(wrap_sub(slot.parent_order_id, first_new_id)) >= submitted)
            continue;
        if (o.stop_prices != nullptr)
            ext.stops[c] = StopState{slot.parent_order_id, o.stop_prices[c], false};
        if (exits) {
            const OrderExits carried{slot.parent_order_id,
                                     cell(o.stop_losses, c),
                                     cell(o.take_profits, c),
                                     cell(o.trailing_stops, c)};
            ext.order_exits[c] = carried.any() ? carried : OrderExits{};
        }
    }
}

} // namespace tarvix
