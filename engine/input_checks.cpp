// Input checks of a run: lengths, configuration, row range and market data values.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engine/bounded_sums.hpp"
#include "engine/input_checks.hpp"

namespace tarvix {
namespace {

/// What one pass over a price matrix found.
struct MatrixScan {
    bool finite = true;  ///< no NaN or infinity
    bool bounded = true; ///< every |value| <= the limit given
};

MatrixScan scan_matrix(const double* data, std::size_t n, double limit) {
    // Integer tests of the bits so the loop vectorises under strict IEEE flags. Adding one to
    // the lowest exponent bit carries into the sign bit only when every exponent bit is set
    // (infinity or NaN); adding the distance from the limit's bits to the largest positive bit
    // pattern carries there only when |value|'s bits, which order like its value, exceed the
    // limit's. Or-ing those sums needs no comparison.
    constexpr std::uint64_t magnitude = 0x7fffffffffffffffULL;
    constexpr std::uint64_t exponent = 0x7ff0000000000000ULL;
    constexpr std::uint64_t exponent_one = 0x0010000000000000ULL;
    std::uint64_t limit_bits;
    std::memcpy(&limit_bits, &limit, sizeof limit_bits);
    const std::uint64_t above_limit = magnitude - (limit_bits & magnitude);
    constexpr std::size_t block = 4096;
    MatrixScan scan;
    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t stop = std::min(n, start + block);
        std::uint64_t non_finite = 0;
        std::uint64_t large = 0;
        for (std::size_t i = start; i < stop; ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, data + i, sizeof bits);
            non_finite |= (bits & exponent) + exponent_one;
            large |= (bits & magnitude) + above_limit;
        }
        if ((large >> 63) != 0)
            scan.bounded = false;
        if ((non_finite >> 63) != 0) {
            scan.finite = false;
            return scan;
        }
    }
    return scan;
}

} // namespace

InputFindings check_inputs(const MarketInputs& m,
                           const BacktestConfig& config,
                           std::uint64_t start_row,
                           std::uint64_t end,
                           OrderMatrices orders) {
    if (m.timestamps.size != m.rows)
        throw std::invalid_argument("timestamps length must match row count");
    // No matrix can hold rows * cols elements when that product wraps.
    if (m.cols > SIZE_MAX / m.rows)
        throw std::invalid_argument("market and target matrices must all match rows * cols");
    const std::size_t cells = m.rows * m.cols;
    const bool with_orders = orders == OrderMatrices::with_market;
    for (std::size_t size : {m.close.size,
                             m.high.size,
                             m.low.size,
                             m.volume.size,
                             m.bid.size,
                             m.ask.size,
                             with_orders ? m.target_positions.size : cells,
                             with_orders ? m.order_types.size : cells,
                             with_orders ? m.limit_prices.size : cells,
                             m.open.empty() ? cells : m.open.size})
        if (size != cells)
            throw std::invalid_argument("market and target matrices must all match rows * cols");
    if (!m.tradable_mask.empty() && m.tradable_mask.size != m.rows)
        throw std::invalid_argument("tradable_mask length must match row count");
    if (!m.asset_max_positions.empty() && m.asset_max_positions.size != m.cols)
        throw std::invalid_argument("asset_max_positions length must match column count");
    if (!m.asset_notional_limits.empty() && m.asset_notional_limits.size != m.cols)
        throw std::invalid_argument("asset_notional_limits length must match column count");
    // Written so that NaN fails too: a NaN rate or share would make every order wait forever.
    if (config.lot_size < 1 || config.max_position < 1 || !(config.max_participation_rate > 0.0) ||
        !(config.venue_volume_share_cap > 0.0) || config.venue_volume_share_cap > 1.0 ||
        !(config.queue_ahead_fraction >= 0.0) || config.queue_ahead_fraction >= 1.0 ||
        config.child_slice_delay_steps < 0)
        throw std::invalid_argument(
            "invalid sizing, participation, queue, or scheduling parameters");
    if (start_row > end)
        throw std::invalid_argument("start_row must be <= end_row");
    // A notional is at most 2^63 x |close|; a close below this limit keeps every row sum of
    // them far from overflow (bounded_sums.hpp).
    const double close_limit = kBoundedMagnitude / (0x1p63 * static_cast<double>(m.cols) * 16.0);
    InputFindings found;
    for (const ArrayView<double>* matrix :
         {&m.close, &m.high, &m.low, &m.volume, &m.bid, &m.ask, &m.open}) {
        if (matrix->empty())
            continue; // no open
        const MatrixScan scan = scan_matrix(matrix->data, cells, close_limit);
        if (!scan.finite)
            throw std::invalid_argument("market data contains non-finite values");
        if (matrix == &m.close)
            found.notional_sums_bounded = scan.bounded;
    }
    return found;
}

} // namespace tarvix
