#pragma once

// The engine's running state and its one entry point.

#include <cstdint>
#include <limits>
#include <vector>

#include "core/array_view.hpp"
#include "core/config.hpp"
#include "core/market.hpp"
#include "core/results.hpp"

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

/// What a snapshot saves: the running state of one run.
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
    std::int64_t next_ledger_sequence = 1;
    bool halted_by_risk = false;
    std::vector<std::int64_t> positions;      ///< lots, one per column
    std::vector<PendingOrder> pending_orders; ///< one slot per column
};

/// Runs rows [start_row, min(end_row, m.rows)) of a backtest over the market inputs `m`.
/// Throws std::invalid_argument for bad inputs, std::runtime_error when the child-order pool is
/// exhausted.
BacktestResult run_engine(const MarketInputs& m,
                          const BacktestConfig& config,
                          const EngineSnapshot* snapshot,
                          std::uint64_t start_row,
                          std::uint64_t end_row);

/// The same run with each input passed on its own and the shape as rows and cols.
BacktestResult run_engine(ArrayView<std::int64_t> timestamps,
                          ArrayView<double> close,
                          ArrayView<double> high,
                          ArrayView<double> low,
                          ArrayView<double> volume,
                          ArrayView<double> bid,
                          ArrayView<double> ask,
                          ArrayView<std::int64_t> target_positions,
                          ArrayView<std::int8_t> order_types,
                          ArrayView<double> limit_prices,
                          ArrayView<std::uint8_t> tradable_mask,
                          ArrayView<std::int64_t> asset_max_positions,
                          ArrayView<double> asset_notional_limits,
                          std::uint64_t rows,
                          std::uint64_t cols,
                          const BacktestConfig& config,
                          const EngineSnapshot* snapshot,
                          std::uint64_t start_row,
                          std::uint64_t end_row);

} // namespace tarvix
