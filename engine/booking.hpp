#pragma once

// Booking an execution into the book, the book's equity and the kill switch it can fire.

#include <cstddef>
#include <cstdint>

#include "engine/bounded_sums.hpp"
#include "engine/event_log.hpp"
#include "engine/row_context.hpp"
#include "engine/state.hpp"

namespace tarvix {

/// cash plus the notional of every position at the row's close, added in column order.
double book_equity(const RowContext& row, const EngineState& st);

/// (peak - equity) / peak when peak > 0, else 0.
double drawdown(double peak_equity, double equity);

/// Halts the engine: clears every slot and writes RISK_KILL_SWITCH.
void fire_kill_switch(
    std::int64_t timestamp, double equity, double drawdown, EngineState& st, EventLog& log);

/// What one asset's execution in one row filled, summed over its child fills.
struct AssetExecution {
    std::int64_t lots_filled = 0;     ///< unsigned sum of child lots
    std::int64_t signed_quantity = 0; ///< signed sum of child quantities
    double notional = 0.0;            ///< sum of price x units over the children
    double fees = 0.0;
    double price = 0.0;              ///< execution price shared by the children
    std::int64_t child_quantity = 0; ///< signed child quantity before the venue split
};

/// Books (or rejects for cash) asset c's execution. Returns true when the booking fired the
/// kill switch, which ends the row's execution step. `book` starts empty at every execution
/// step and is kept in step with its bookings.
bool book_execution(const RowContext& row,
                    std::size_t c,
                    const AssetExecution& x,
                    EngineState& st,
                    BookNotional& book,
                    EventLog& log);

} // namespace tarvix
