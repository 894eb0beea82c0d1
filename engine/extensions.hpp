#pragma once

// The running state of the extensions, one entry per column (what an ExtensionSnapshot
// saves), and what their options ask of a run.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/extensions.hpp"

namespace tarvix {

/// The stop price of a column's live order. It belongs to the order whose id it carries, so
/// every step that ends or replaces an order leaves it behind without touching it.
struct StopState {
    std::int64_t parent_order_id = 0;
    double stop_price = std::numeric_limits<double>::quiet_NaN(); ///< not finite: no stop
    bool triggered = false; ///< a bar has reached the stop: the order now trades as it is typed
};

/// Exits attached to an order: levels the position takes when the order's fill opens it,
/// adds to it or reverses it. Like a stop price, they belong to the order whose id they carry.
struct OrderExits {
    std::int64_t parent_order_id = 0;
    double stop_loss = std::numeric_limits<double>::quiet_NaN();     ///< price; NaN: none
    double take_profit = std::numeric_limits<double>::quiet_NaN();   ///< price; NaN: none
    double trailing_stop = std::numeric_limits<double>::quiet_NaN(); ///< fraction; NaN: none

    bool any() const {
        return !std::isnan(stop_loss) || !std::isnan(take_profit) || !std::isnan(trailing_stop);
    }
};

/// What a column's exits watch.
struct ExitState {
    double entry_price = std::numeric_limits<double>::quiet_NaN(); ///< NaN: no known entry
    /// Highest price (long) or lowest (short) since entry: the fills that built the position
    /// and the bars completed while its exits were live.
    double best_price = std::numeric_limits<double>::quiet_NaN();
    std::int64_t tracked_position = 0; ///< the position entry_price describes
    bool latched = false;              ///< held flat after an exit ...
    std::int64_t latched_target = 0;   ///< ... until the requested target differs from this
    /// The position's exits came from its orders (`levels`) instead of the options' distances;
    /// once one fires, the levels are spent (NaN) until the position closes or reverses.
    bool attached = false;
    OrderExits levels; ///< the position's attached levels (its parent_order_id unused)
};

struct ExtensionState {
    std::vector<StopState> stops;        ///< one per column
    std::vector<ExitState> exits;        ///< one per column
    std::vector<OrderExits> order_exits; ///< one per column: the exits its live order carries
    /// How many columns are held flat, and how many have live exits: a known entry or exits
    /// attached by an order, and not held flat. The row steps of the exits skip their pass over
    /// the columns when theirs is 0.
    std::size_t latched_columns = 0;
    std::size_t live_columns = 0;
};

/// Whether some position holds exits attached by its orders, or some order carries them.
inline bool has_attached_exits(const ExtensionState& ext) {
    for (std::size_t c = 0; c < ext.exits.size(); ++c)
        if (ext.exits[c].attached || ext.order_exits[c].parent_order_id != 0)
            return true;
    return false;
}

/// Attached stop-loss and take-profit levels are prices, which need no known entry.
inline bool exits_live(const ExitState& e) {
    return (!std::isnan(e.entry_price) || e.attached) && !e.latched;
}

/// Applies `change` to column c's exit state, keeping the counts of the columns held flat and
/// of those with live exits in step: every change of an entry price, an attachment or a latch
/// goes through it.
template <class Change>
void change_exits(ExtensionState& ext, std::size_t c, Change change) {
    ExitState& e = ext.exits[c];
    const bool was_live = exits_live(e);
    const bool was_latched = e.latched;
    change(e);
    ext.live_columns = ext.live_columns - (was_live ? 1 : 0) + (exits_live(e) ? 1 : 0);
    ext.latched_columns = ext.latched_columns - (was_latched ? 1 : 0) + (e.latched ? 1 : 0);
}

/// Whether some column has a stop-loss, take-profit or trailing stop.
inline bool has_exits(const ExtensionOptions& o) {
    for (const std::vector<double>* d : {&o.stop_loss, &o.take_profit, &o.trailing_stop})
        for (double x : *d)
            if (!std::isnan(x))
                return true;
    return false;
}

/// Whether fills pay the per-unit and per-order charges.
inline bool charges_order_fees(const ExtensionOptions& o) {
    return o.fee_per_unit != 0.0 || o.fee_per_order != 0.0 || o.min_fee_per_order != 0.0;
}

/// Whether the options switch anything on.
inline bool any_extension(const ExtensionOptions& o) {
    return o.sells_first || o.leverage_on_equity || charges_order_fees(o) || has_exits(o);
}

/// Exits: brings asset c's entry in line with a booked fill of order `parent_order_id` that
/// moved its position from `before` to `after` lots at `price`. Opening or reversing a
/// position sets the entry; adding to it averages the entry by lots and raises the best price;
/// reducing it keeps both. Closing or reversing a position drops its attached exits; an order
/// that carries exits gives them to the position its fill opens, adds to or reverses into.
void note_fill(ExtensionState& ext,
               std::size_t c,
               std::int64_t before,
               std::int64_t after,
               double price,
               std::int64_t parent_order_id);

} // namespace tarvix
