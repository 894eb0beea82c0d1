#pragma once

// The engine's entry point.

#include <cstdint>

#include "core/array_view.hpp"
#include "core/config.hpp"
#include "core/market.hpp"
#include "core/results.hpp"

namespace tarvix {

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
