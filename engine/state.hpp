#pragma once

// The running state of the engine: the book and its live parent orders.

#include <cstdint>
#include <limits>
#include <vector>

#include "core/config.hpp"

namespace tarvix {

/// The single live parent order of one asset.
struct PendingOrder {
    std::int64_t parent_order_id = 0;
    std::int64_t target_position = 0;    ///< lots the order works towards
    std::int64_t remaining_quantity = 0; ///< signed lots still to trade
    double limit_price = std::numeric_limits<double>::quiet_NaN();
    OrderType order_type = OrderType::MARKET; ///< code as read from order_types, unchecked
    std::uint64_t ready_index = 0;            ///< first row at which the order may execute
    bool active = false;
};

/// The running state of one run: what a snapshot saves besides the ledger sequence (which
/// the event log keeps).
struct EngineState {
    double cash = 0.0;
    double turnover = 0.0;
    double total_fees = 0.0;
    double total_borrow_cost = 0.0;
    double total_cash_yield = 0.0;
    double peak_equity = 0.0;
    std::int64_t submitted_orders = 0;
    std::int64_t filled_orders = 0;
    std::int64_t rejected_orders = 0;
    std::int64_t next_parent_order_id = 1;
    std::int64_t next_child_order_id = 1000000;
    bool halted_by_risk = false;
    std::vector<std::int64_t> positions;      ///< lots, one per column
    std::vector<PendingOrder> pending_orders; ///< one slot per column
};

} // namespace tarvix
