#pragma once

// The checks a run's inputs must pass before any row is run.

#include <cstdint>

#include "core/config.hpp"
#include "core/market.hpp"

namespace tarvix {

/// What the checks learnt about inputs that passed them.
struct InputFindings {
    /// Every close is small enough that no sum of one row's notionals can overflow, whatever
    /// the positions: cols x 2^63 x |close| stays far below the largest double.
    bool notional_sums_bounded = false;
};

/// Whether the market inputs carry the orders of every row (a single run), or leave them to
/// the spans of an engine session, which checks each span's as it comes.
enum class OrderMatrices : bool { with_market, per_span };

/// Checks the inputs of a run over rows [start_row, end) of `m` (rows and cols both non-zero,
/// end at most rows): lengths against the shape, the configuration's sizing and scheduling
/// parameters, the row range and the finiteness of the market data, the open included when
/// there is one. Throws std::invalid_argument naming the first fault found, in that order.
InputFindings check_inputs(const MarketInputs& m,
                           const BacktestConfig& config,
                           std::uint64_t start_row,
                           std::uint64_t end,
                           OrderMatrices orders = OrderMatrices::with_market);

} // namespace tarvix
