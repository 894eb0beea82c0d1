#pragma once

// Tick replay: one engine row per tick, built from flat tick arrays.

#include <cstdint>

#include "core/array_view.hpp"
#include "core/config.hpp"
#include "core/market.hpp"
#include "core/results.hpp"

namespace tarvix {

/// The engine rows the replay builds from the ticks: every market input but the targets, which
/// are left empty. Throws std::invalid_argument for unequal tick lengths, std::length_error when
/// ticks x cols does not fit in 64 bits.
MarketStorage build_tick_rows(ArrayView<std::int64_t> timestamp_ns,
                              ArrayView<std::int64_t> asset,
                              ArrayView<double> price,
                              ArrayView<double> size,
                              ArrayView<std::int8_t> side,
                              std::uint64_t cols,
                              const BacktestConfig& config);

/// Builds one dense row per tick (quotes carried per column, the tick's price where a column
/// has none) and runs the engine once over all rows. `target_positions` is ticks x cols,
/// row-major. Throws std::invalid_argument for unequal tick lengths or a target length other
/// than ticks x cols (also when that product does not fit in 64 bits).
BacktestResult run_tick_replay(ArrayView<std::int64_t> timestamp_ns,
                               ArrayView<std::int64_t> asset,
                               ArrayView<double> price,
                               ArrayView<double> size,
                               ArrayView<std::int8_t> side,
                               ArrayView<std::int64_t> target_positions,
                               std::uint64_t cols,
                               const BacktestConfig& config);

} // namespace tarvix
