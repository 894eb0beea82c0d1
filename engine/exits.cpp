// Exits on positions: stop-loss, take-profit and trailing stops measured from each column's
// entry price, fired as an order for the whole position on the bar that reaches them, after
// which the column stays flat until its target changes.

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/arith.hpp"
#include "engine/booking.hpp"
#include "engine/steps.hpp"

namespace tarvix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double distance(const std::vector<double>& distances, std::size_t c) {
    return distances.empty() ? kNaN : distances[c];
}

double magnitude(std::int64_t lots) {
    return std::fabs(static_cast<double>(lots));
}

/// The levels of one position's exits; NaN where the column has none.
struct ExitLevels {
    double stop = kNaN; ///< the stop-loss or the trailing stop, whichever the price meets first
    ExitKind stop_kind = ExitKind::STOP_LOSS;
    double take_profit = kNaN;
};

ExitLevels
exit_levels(const ExtensionOptions& o, std::size_t c, const ExitState& e, bool long_side) {
    // A long's stops lie below its prices and its take-profit above; a short's the other way.
    const double side = long_side ? 1.0 : -1.0;
    ExitLevels levels;
    double trailing = e.levels.trailing_stop;
    if (e.attached) {
        levels.stop = e.levels.stop_loss;
        levels.take_profit = e.levels.take_profit;
    } else {
        levels.stop = e.entry_price * (1.0 - side * distance(o.stop_loss, c));
        levels.take_profit = e.entry_price * (1.0 + side * distance(o.take_profit, c));
        trailing = distance(o.trailing_stop, c);
    }
    const double trail = e.best_price * (1.0 - side * trailing);
    // Of two stops the nearer one is met first; on a tie the stop-loss is named.
    if (!std::isnan(trail) &&
        (std::isnan(levels.stop) || (long_side ? trail > levels.stop : trail < levels.stop))) {
        levels.stop = trail;
        levels.stop_kind = ExitKind::TRAILING_STOP;
    }
    return levels;
}

/// Submits the exit of asset c's whole position and executes it on the row at `price`. A stop
/// that the bar cannot fill in full keeps working as a market order, a take-profit as a limit
/// order at its level. Exits are resting orders, so latency_steps does not delay them, and they
/// only reduce the book, so no leverage or notional test stands in their way.
bool fire_exit(const RowContext& row,
               std::size_t c,
               ExitKind kind,
               double level,
               double price,
               EngineState& st,
               ExtensionState& ext,
               DecisionScratch& decision,
               ChildOrderPool& pool,
               LatencyRng& latency_rng,
               BookNotional& book,
               EventLog& log) {
    const bool take_profit = kind == ExitKind::TAKE_PROFIT;
    submit_order(row,
                 c,
                 0,
                 take_profit ? level : kNaN,
                 take_profit ? OrderType::LIMIT : OrderType::MARKET,
                 row.r,
                 st,
                 log);
    decision.slots_empty = false;
    const std::int64_t id = st.pending_orders[c].parent_order_id;
    log.exit_events.push_back(ExitEvent{row.timestamp(),
                                        static_cast<std::int64_t>(row.r),
                                        static_cast<std::int64_t>(c),
                                        id,
                                        kind,
                                        level});
    const std::int64_t target = row.orders.target_positions[c];
    change_exits(ext, c, [&](ExitState& e) {
        if (e.attached) {
            // The position's other exits are cancelled; whoever attached them places the next
            // orders, so nothing is held flat.
            e.levels = OrderExits{};
        } else {
            e.latched = true;
            e.latched_target = target;
        }
    });
    return execute_triggered_order(row, c, price, st, pool, latency_rng, book, ext, log);
}

} // namespace

void note_fill(ExtensionState& ext,
               std::size_t c,
               std::int64_t before,
               std::int64_t after,
               double price,
               std::int64_t parent_order_id) {
    if (after == before)
        return;
    const OrderExits& carried = ext.order_exits[c];
    change_exits(ext, c, [&](ExitState& e) {
        e.tracked_position = after;
        const bool opens = before == 0 || (before > 0) != (after > 0);
        if (after == 0 || opens) {
            e.entry_price = after == 0 ? kNaN : price;
            e.best_price = e.entry_price;
            e.attached = false;
            e.levels = OrderExits{};
        } else if (magnitude(after) > magnitude(before)) {
            // An entry not known stays unknown: the lots held before have no price to average.
            e.entry_price =
                (e.entry_price * magnitude(before) + price * magnitude(after - before)) /
                magnitude(after);
            e.best_price =
                after > 0 ? std::max(e.best_price, price) : std::min(e.best_price, price);
        } else {
            return;
        }
        if (after != 0 && carried.parent_order_id == parent_order_id &&
            carried.parent_order_id != 0) {
            e.attached = true;
            e.levels = carried;
        }
    });
}

void follow_untraded_position_changes(const RowContext& row,
                                      const EngineState& st,
                                      const std::vector<double>& cumulative_adjustment,
                                      std::vector<double>& seen_adjustment,
                                      ExtensionState& ext) {
    for (std::size_t c = 0; c < row.cols(); ++c) {
        const std::int64_t position = st.positions[c];
        const double adjustment = cumulative_adjustment[c];
        if (adjustment == seen_adjustment[c] && position == ext.exits[c].tracked_position)
            continue;
        const double ratio = adjustment / seen_adjustment[c];
        seen_adjustment[c] = adjustment;
        change_exits(ext, c, [&](ExitState& e) {
            // A split divides the prices the position trades at by its ratio, and so the
            // adjustment factor: the entry and best prices follow.
            e.entry_price *= ratio;
            e.best_price *= ratio;
            e.levels.stop_loss *= ratio;
            e.levels.take_profit *= ratio;
            // A position that grows or shrinks on its side (a split, reinvested dividends)
            // keeps its entry; one that closes, opens or reverses without a fill (a roll, an
            // expiry, a delisting, a liquidation) has none it could be measured from.
            const std::int64_t tracked = e.tracked_position;
            if (position != tracked &&
                (position == 0 || tracked == 0 || (position > 0) != (tracked > 0))) {
                e.entry_price = kNaN;
                e.best_price = kNaN;
                e.attached = false;
                e.levels = OrderExits{};
            }
            e.tracked_position = position;
        });
    }
}

bool fire_position_exits(const RowContext& row,
                         EngineState& st,
                         ExtensionState& ext,
                         DecisionScratch& decision,
                         ChildOrderPool& pool,
                         LatencyRng& latency_rng,
                         EventLog& log) {
    if (ext.live_columns == 0)
        return false;
    const MarketInputs& m = row.market;
    const bool opens = row.opens();
    // Firing an exit changes positions and exit states, never where their storage lies.
    const std::int64_t* positions = st.positions.data();
    ExitState* exits = ext.exits.data();
    BookNotional book;
    for (std::size_t c = 0; c < row.cols(); ++c) {
        const std::int64_t position = positions[c];
        ExitState& e = exits[c];
        if (position == 0 || !exits_live(e))
            continue;
        const bool long_side = position > 0;
        const ExitLevels levels = exit_levels(row.opts, c, e, long_side);
        const std::size_t cell = row.cell(c);
        // The bar's range, its open included; comparisons with a NaN level are false.
        const double open = opens ? m.open[cell] : kNaN;
        const double low = opens ? std::min(m.low[cell], open) : m.low[cell];
        const double high = opens ? std::max(m.high[cell], open) : m.high[cell];
        const double adverse = long_side ? low : high;
        const double favourable = long_side ? high : low;
        // A stop trades at the worse of its level and an open beyond it, a take-profit at the
        // better; without an open, at the level. Touched in one bar, the stop fires.
        ExitKind kind = levels.stop_kind;
        double level = levels.stop;
        double price = level;
        if (long_side ? adverse <= levels.stop : adverse >= levels.stop) {
            if (opens)
                price = long_side ? std::min(open, level) : std::max(open, level);
        } else if (long_side ? favourable >= levels.take_profit
                             : favourable <= levels.take_profit) {
            kind = ExitKind::TAKE_PROFIT;
            level = price = levels.take_profit;
            if (opens)
                price = long_side ? std::max(open, level) : std::min(open, level);
        } else {
            // The bar is complete with the position still open: its extreme moves the trailing
            // stop for the bars after it.
            e.best_price =
                long_side ? std::max(e.best_price, favourable) : std::min(e.best_price, favourable);
            continue;
        }
        if (fire_exit(row, c, kind, level, price, st, ext, decision, pool, latency_rng, book, log))
            return true;
    }
    return false;
}

RowOrders hold_exited_assets_flat(const RowContext& row,
                                  ExtensionState& ext,
                                  std::vector<std::int64_t>& held_targets) {
    RowOrders orders = row.orders;
    if (ext.latched_columns == 0)
        return orders;
    const std::int64_t* requested = row.orders.target_positions;
    const std::size_t cols = row.cols();
    held_targets.assign(requested, requested + cols);
    std::int64_t* held = held_targets.data();
    const ExitState* exits = ext.exits.data();
    for (std::size_t c = 0; c < cols; ++c) {
        if (!exits[c].latched)
            continue;
        if (requested[c] != exits[c].latched_target)
            change_exits(ext, c, [](ExitState& e) { e.latched = false; });
        else
            held[c] = 0;
    }
    orders.target_positions = held_targets.data();
    return orders;
}

} // namespace tarvix
