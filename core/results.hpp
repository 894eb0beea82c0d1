#pragma once

// Result, event and snapshot records. Quantities are signed lots; an asset of -1 stands for
// the whole book.

#include <cstdint>
#include <vector>

#include "core/config.hpp"

namespace tarvix {

/// One execution of a child order at one venue.
struct Fill {
    std::int64_t timestamp = 0;
    std::int64_t order_id = 0; ///< child order id
    std::int64_t parent_order_id = 0;
    std::int64_t asset = 0;
    double price = 0.0;                  ///< execution price after latency
    std::int64_t quantity = 0;           ///< positive buys, negative sells
    std::int64_t remaining_quantity = 0; ///< of the parent order, after this fill
    double fee = 0.0;
    std::int64_t venue_id = 0;
    double gross_price = 0.0; ///< after slippage, before latency
    double maker_fee_bps = 0.0;
    double taker_fee_bps = 0.0;
    double net_price = 0.0; ///< price plus fee per unit
    OrderType order_type = OrderType::MARKET;
};

/// One entry of the audit trail.
struct AuditEvent {
    std::int64_t timestamp = 0;
    std::int64_t order_id = 0;
    std::int64_t parent_order_id = 0;
    std::int64_t asset = 0;
    AuditEventType type = AuditEventType::ORDER_SUBMITTED;
    double value = 0.0; ///< meaning depends on type
};

/// One entry of the cash ledger.
struct LedgerEntry {
    std::int64_t sequence = 0;
    std::int64_t timestamp = 0;
    std::int64_t order_id = 0;
    std::int64_t parent_order_id = 0;
    std::int64_t asset = 0;
    AuditEventType type = AuditEventType::ORDER_SUBMITTED;
    std::int64_t quantity = 0;
    std::int64_t remaining_quantity = 0;
    double price = 0.0;
    double cash_after = 0.0;
    double equity_after = 0.0; ///< restamped with the row equity at the end of each row
    double value = 0.0;
};

/// Everything a later run needs to continue a book.
struct EngineSnapshot {
    std::uint64_t next_row = 0; ///< informative; a run starts at its start_row argument
    double cash = 0.0;
    double peak_equity = 0.0;
    double total_fees = 0.0;
    double total_borrow_cost = 0.0;
    double total_cash_yield = 0.0;
    double turnover = 0.0;
    std::int64_t submitted_orders = 0;
    std::int64_t filled_orders = 0;
    std::int64_t rejected_orders = 0;
    std::int64_t next_parent_order_id = 1;
    std::int64_t next_child_order_id = 1000000;
    std::int64_t next_ledger_sequence = 1;
    bool halted_by_risk = false;
    std::vector<std::int64_t> positions;
    // One element per column each: the pending parent-order slots.
    std::vector<std::int64_t> pending_parent_order_ids;
    std::vector<std::int64_t> pending_target_positions;
    std::vector<std::int64_t> pending_remaining_quantities;
    std::vector<double> pending_limit_prices;
    std::vector<std::int8_t> pending_order_types;
    std::vector<std::uint64_t> pending_ready_indices;
    std::vector<std::uint8_t> pending_active; ///< non-zero: the slot holds a live order
};

/// The outcome of one run.
struct BacktestResult {
    double ending_cash = 0.0;
    double ending_equity = 0.0;
    double pnl = 0.0; ///< ending_equity - starting_cash
    double turnover = 0.0;
    double total_fees = 0.0;
    double total_borrow_cost = 0.0;
    double total_cash_yield = 0.0;
    double peak_equity = 0.0;
    double max_drawdown = 0.0; ///< largest end-of-row drawdown within this run
    std::int64_t submitted_orders = 0;
    std::int64_t filled_orders = 0;
    std::int64_t rejected_orders = 0;
    bool halted_by_risk = false;
    std::vector<double> equity_curve; ///< one value per input row; 0.0 outside the run
    std::vector<double> cash_curve;
    std::vector<std::int64_t> positions;    ///< rows x cols, row-major
    std::vector<double> adjustment_factors; ///< rows x cols, row-major
    std::vector<Fill> fills;
    std::vector<AuditEvent> audit_events;
    std::vector<LedgerEntry> ledger;
    EngineSnapshot snapshot;
};

} // namespace tarvix
