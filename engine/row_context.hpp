#pragma once

// What every row step reads: the run's inputs and settings and the row it works on.

#include <cstddef>
#include <cstdint>

#include "core/config.hpp"
#include "core/market.hpp"

namespace tarvix {

struct RowContext {
    const MarketInputs& market;
    const BacktestConfig& cfg;
    std::size_t r = 0;
    /// As the input checks found it: no sum of a row's notionals can overflow.
    bool notional_sums_bounded = false;

    std::size_t cols() const { return market.cols; }
    std::size_t cell(std::size_t c) const { return market.cell(r, c); }
    std::int64_t timestamp() const { return market.timestamps[r]; }
    /// The row's closes, one per column.
    const double* close() const { return market.close.data + market.cell(r, 0); }
};

} // namespace tarvix
