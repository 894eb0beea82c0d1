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

/// What a column's exits watch.
struct ExitState {
    double entry_price = std::numeric_limits<double>::quiet_NaN(); ///< NaN: no known entry
    /// Highest price (long) or lowest (short) since entry: the fills that built the position
    /// and the bars completed while its exits were live.
    double best_price = std::numeric_limits<double>::quiet_NaN();
    std::int64_t tracked_position = 0; ///< the position entry_price describes
    bool latched = false;              ///< held flat after an exit ...
    std::int64_t latched_target = 0;   ///< ... until the requested target differs from this
};

struct ExtensionState {
    std::vector<StopState> stops; ///< one per column
    std::vector<ExitState> exits; ///< one per column
    /// How many columns are held flat, and how many have live exits: a known entry and not
    /// held flat. The row steps of the exits skip their pass over the columns when theirs is 0.
    std::size_t latched_columns = 0;
    std::size_t live_columns = 0;
};

inline bool exits_live(const ExitState& e) {
    return !std::isnan(e.entry_price) && !e.latched;
}

/// Applies `change` to column c's exit state, keeping the counts of the columns held flat and
/// of those with live exits in step: every change of an entry price or a latch goes through it.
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

/// Exits: brings asset c's entry in line with a booked fill that moved its position from
/// `before` to `after` lots at `price`. Opening or reversing a position sets the entry; adding
/// to it averages the entry by lots and raises the best price; reducing it keeps both.
void note_fill(
    ExtensionState& ext, std::size_t c, std::int64_t before, std::int64_t after, double price);

} // namespace tarvix
