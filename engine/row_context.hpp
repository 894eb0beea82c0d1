#pragma once

// What every row step reads: the run's inputs and settings and the row it works on.

#include <cstddef>
#include <cstdint>

#include "core/config.hpp"
#include "core/extensions.hpp"
#include "core/market.hpp"

namespace tarvix {

/// The orders one row asks for, one value per column. They come from the whole run's
/// matrices in a single call, or from the span a session is advanced by.
struct RowOrders {
    const std::int64_t* target_positions = nullptr;
    const std::int8_t* order_types = nullptr;
    const double* limit_prices = nullptr;
    const double* stop_prices = nullptr; ///< null: the row places no stop orders
    /// Strategy orders (each null when not given). new_orders: 1 where the cell places a new
    /// order, which replaces the column's live one; 0 where the column keeps its live order or
    /// its position, whatever the cell's target.
    const std::uint8_t* new_orders = nullptr;
    /// Exits the cell's new order attaches to its position: prices, and a trailing fraction.
    const double* stop_losses = nullptr;
    const double* take_profits = nullptr;
    const double* trailing_stops = nullptr;
    /// The columns in the order their orders execute: a permutation of 0 .. cols - 1.
    const std::int64_t* execution_order = nullptr;
};

struct RowContext {
    const MarketInputs& market;
    const BacktestConfig& cfg;
    const ExtensionOptions& opts;
    std::size_t r = 0;
    /// As the input checks found it: no sum of a row's notionals can overflow.
    bool notional_sums_bounded = false;
    RowOrders orders;

    std::size_t cols() const { return market.cols; }
    std::size_t cell(std::size_t c) const { return market.cell(r, c); }
    std::int64_t timestamp() const { return market.timestamps[r]; }
    /// The row's closes, one per column.
    const double* close() const { return market.close.data + market.cell(r, 0); }
    /// Whether the run executes at the open (the market has an open matrix).
    bool opens() const { return !market.open.empty(); }
};

} // namespace tarvix
