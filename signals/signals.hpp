#pragma once

// The signal and portfolio-construction library: pure functions over a price matrix.
//
// Every function takes a row-major rows x cols view (a row is a time step, a column an asset)
// and returns a new rows x cols vector, zero wherever the function does not write. Bad
// parameters throw std::invalid_argument before anything is allocated.

#include <cstdint>
#include <vector>

#include "core/array_view.hpp"

namespace tarvix {

/// Population standard deviation of the last `window` one-step simple returns; 0.0 in the
/// first `window` rows.
std::vector<double> rolling_volatility(const MatrixView<double>& close, std::uint64_t window);

/// Rank 1 ... cols of every row's values (1 = largest when `descending`); ties keep column
/// order and NaN ranks after every number in both directions.
std::vector<std::int64_t> cross_sectional_rank(const MatrixView<double>& values, bool descending);

/// +max_position where the price rose over `lookback` rows, -max_position where it fell.
std::vector<std::int64_t> momentum_targets(const MatrixView<double>& close,
                                           std::uint64_t lookback,
                                           std::int64_t max_position);

/// The negation of momentum_targets: long what fell over `lookback` rows.
std::vector<std::int64_t> mean_reversion_targets(const MatrixView<double>& close,
                                                 std::uint64_t lookback,
                                                 std::int64_t max_position);

/// Sign of (fast simple moving average - slow simple moving average), scaled to max_position.
std::vector<std::int64_t> moving_average_crossover_targets(const MatrixView<double>& close,
                                                           std::uint64_t fast_window,
                                                           std::uint64_t slow_window,
                                                           std::int64_t max_position);

/// momentum_targets, set to 0 wherever rolling_volatility over `vol_window` exceeds the
/// ceiling.
std::vector<std::int64_t> volatility_filtered_momentum_targets(const MatrixView<double>& close,
                                                               std::uint64_t lookback,
                                                               std::uint64_t vol_window,
                                                               double volatility_ceiling,
                                                               std::int64_t max_position);

/// Per row, long the `winners` best and short the `losers` worst simple returns over
/// `lookback` rows.
std::vector<std::int64_t> cross_sectional_momentum_targets(const MatrixView<double>& close,
                                                           std::uint64_t lookback,
                                                           std::uint64_t winners,
                                                           std::uint64_t losers,
                                                           std::int64_t max_position);

/// Inverse-variance weights (variance floored by `ridge`) scaled to sum to `leverage` per row.
std::vector<double> minimum_variance_weights(const MatrixView<double>& close,
                                             std::uint64_t window,
                                             double ridge,
                                             double leverage);

} // namespace tarvix
