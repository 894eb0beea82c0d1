#pragma once

// The market inputs of one run: a read-only view for the engine and an owning counterpart for
// the callers that build them (the tick replay, the fuzz drivers).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/array_view.hpp"

namespace tarvix {

/// The caller's market inputs, read in place and never kept beyond the call. Each view keeps
/// its own length, so the engine's input checks compare what arrived with the shape: rows x
/// cols matrices are row-major, cell (r, c) at r * cols + c.
struct MarketInputs {
    std::size_t rows = 0;
    std::size_t cols = 0;
    ArrayView<std::int64_t> timestamps; ///< one per row
    ArrayView<double> close;            ///< rows x cols, like every matrix below
    ArrayView<double> high;
    ArrayView<double> low;
    ArrayView<double> volume;
    ArrayView<double> bid;
    ArrayView<double> ask;
    ArrayView<std::int64_t> target_positions;
    ArrayView<std::int8_t> order_types;
    ArrayView<double> limit_prices;
    ArrayView<std::uint8_t> tradable_mask;       ///< empty: every row is tradable
    ArrayView<std::int64_t> asset_max_positions; ///< empty, or one per column
    ArrayView<double> asset_notional_limits;     ///< empty, or one per column
    /// Opening prices, rows x cols; empty: orders execute at the close (or bid and ask). Only
    /// an engine session is given one.
    ArrayView<double> open;

    std::size_t cell(std::size_t r, std::size_t c) const { return r * cols + c; }
};

/// Storage for market inputs built in memory; view() lends them to the engine.
struct MarketStorage {
    std::vector<std::int64_t> timestamps;
    std::vector<double> close;
    std::vector<double> high;
    std::vector<double> low;
    std::vector<double> volume;
    std::vector<double> bid;
    std::vector<double> ask;
    std::vector<std::int64_t> target_positions;
    std::vector<std::int8_t> order_types;
    std::vector<double> limit_prices;
    std::vector<std::uint8_t> tradable_mask;
    std::vector<std::int64_t> asset_max_positions;
    std::vector<double> asset_notional_limits;
    std::vector<double> open;

    MarketInputs view(std::size_t rows, std::size_t cols) const {
        return {rows,
                cols,
                lend(timestamps),
                lend(close),
                lend(high),
                lend(low),
                lend(volume),
                lend(bid),
                lend(ask),
                lend(target_positions),
                lend(order_types),
                lend(limit_prices),
                lend(tradable_mask),
                lend(asset_max_positions),
                lend(asset_notional_limits),
                lend(open)};
    }

  private:
    template <class T>
    static ArrayView<T> lend(const std::vector<T>& v) {
        return {v.data(), v.size()};
    }
};

} // namespace tarvix
