#include "signals/signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

// Loops run over whole rows, never down a column of the row-major input, so that the compiler
// can keep the memory access linear and process neighbouring columns together. Every cell
// still sees exactly the floating-point operations, in the same order, that it would if its
// column were computed on its own.

namespace tarvix {
namespace {

void validate_matrix(const MatrixView<double>& m) {
    if (m.rows == 0 || m.cols == 0)
        throw std::invalid_argument("rows and cols must be positive");
    // Divided rather than multiplied, so that a bogus view cannot wrap the product.
    if (m.rows > SIZE_MAX / m.cols || m.rows * m.cols != m.size)
        throw std::invalid_argument("close size must match rows * cols");
}

/// The simple returns now[j] / base[j] - 1.0 of n cells into out. A zero base means no return
/// rather than an infinite one; NaN is not equal to 0.0, so a NaN base still gives NaN.
inline void simple_returns(const double* now, const double* base, double* out, std::size_t n) {
    // Two passes: with the zero test in the dividing loop the compiler would branch around the
    // division instead of running both loops on whole vectors.
    for (std::size_t j = 0; j < n; ++j)
        out[j] = now[j] / base[j] - 1.0;
    for (std::size_t j = 0; j < n; ++j)
        out[j] = base[j] == 0.0 ? 0.0 : out[j];
}

/// +max_position for a positive score, -max_position for a negative one, else 0 (so also for
/// NaN, which compares false both ways). Written as a difference of two selections, a form the
/// compiler turns into whole-vector operations; max_position > 0, so nothing overflows.
inline std::int64_t sign_target(double score, std::int64_t max_position) {
    return (score > 0.0 ? max_position : 0) - (score < 0.0 ? max_position : 0);
}

/// The volatility of B neighbouring columns over the w rows of returns starting at `first`
/// (row stride `stride`), into dst. The B sums stay in registers while the window is read.
template <std::size_t B>
inline void window_volatility(const double* first, std::size_t stride, std::size_t w, double* dst) {
    const auto wd = static_cast<double>(w);
    // Both passes start from scratch and add the window in index order, so a row's value never
    // depends on history before its window.
    double sum[B] = {};
    for (std::size_t k = 0; k < w; ++k) {
        const double* r = first + k * stride;
        for (std::size_t b = 0; b < B; ++b)
            sum[b] += r[b];
    }
    double mean[B];
    for (std::size_t b = 0; b < B; ++b)
        mean[b] = sum[b] / wd;
    double squares[B] = {};
    for (std::size_t k = 0; k < w; ++k) {
        const double* r = first + k * stride;
        for (std::size_t b = 0; b < B; ++b) {
            const double d = r[b] - mean[b];
            squares[b] += d * d;
        }
    }
    for (std::size_t b = 0; b < B; ++b)
        dst[b] = std::sqrt(squares[b] / wd);
}

constexpr std::size_t volatility_block = 8;

/// Writes the rolling volatility into `out`, which is zero-filled and rows * cols long.
void fill_rolling_volatility(const MatrixView<double>& close,
                             std::uint64_t window,
                             std::vector<double>& out) {
    const std::size_t rows = close.rows;
    const std::size_t cols = close.cols;
    if (rows <= window)
        return;
    const auto w = static_cast<std::size_t>(window);
    const double* c = close.data;
    double* o = out.data();

    // The one-step returns of rows 1 ... rows - 1 are staged in the result itself. Rows are
    // then finished from the last one down: the window of row t reaches back only, so the
    // returns of a row are overwritten after every window that reads them is done.
    for (std::size_t t = 1; t < rows; ++t)
        simple_returns(c + t * cols, c + (t - 1) * cols, o + t * cols, cols);

    for (std::size_t t = rows - 1; t >= w; --t) {
        const double* first = o + (t + 1 - w) * cols;
        double* dst = o + t * cols;
        std::size_t j = 0;
        for (; j + volatility_block <= cols; j += volatility_block)
            window_volatility<volatility_block>(first + j, cols, w, dst + j);
        for (; j < cols; ++j)
            window_volatility<1>(first + j, cols, w, dst + j);
    }
    // Rows 1 ... window - 1 still hold returns; the warm-up rows are 0.0.
    std::fill(o + cols, o + w * cols, 0.0);
}

// ---- Sorting one row ----

// Rows are sorted by an MSD radix sort over the range of their keys: one counting pass splits a
// slice into buckets by the leading bits of (key - smallest key), and each bucket is sorted the
// same way until slices are small enough for insertion sort. Both steps are stable, so tied
// columns keep column order for every row width.

constexpr std::size_t small_slice = 24;
constexpr int max_digit_bits = 11;
// A slice of more than small_slice keys splits on at least 5 bits of its key range, so at most
// 64 / 5 levels, rounded up, ever count buckets.
constexpr std::size_t count_levels = (64 + 4) / 5;

inline int bit_width(std::uint64_t x) {
    return x == 0 ? 0 : 64 - __builtin_clzll(x);
}

/// Digit width for a slice of m keys: about one bucket per key, at most 2^11 buckets.
inline int digit_bits(std::size_t m) {
    return std::min(max_digit_bits, bit_width(m));
}

/// Buffers for sorting one row, allocated once per call and reused row after row.
struct RowSort {
    std::vector<std::uint64_t> keys; ///< sort key at each position
    std::vector<std::size_t> order;  ///< column at each position
    std::vector<std::uint64_t> keys_tmp;
    std::vector<std::size_t> order_tmp;
    std::vector<std::size_t> bounds; ///< bucket bounds, one block of level_size per level
    std::size_t level_size = 0;
};

RowSort row_sort(std::size_t n) {
    // No slice is wider than the row, so no level needs more buckets than the whole row.
    const std::size_t level_size = n > small_slice ? (std::size_t{1} << digit_bits(n)) + 1 : 0;
    return {std::vector<std::uint64_t>(n),
            std::vector<std::size_t>(n),
            std::vector<std::uint64_t>(n),
            std::vector<std::size_t>(n),
            std::vector<std::size_t>(count_levels * level_size),
            level_size};
}

/// An unsigned key whose order is the wanted order of the values: numeric order (reversed when
/// descending) with equal values sharing one key, and NaN after every number either way.
inline std::uint64_t sort_key(double v, bool descending) {
    if (std::isnan(v))
        return UINT64_MAX; // no number maps to this key
    if (v == 0.0)
        v = 0.0; // -0.0 ties with 0.0
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    // Negative values reversed below the positive ones, which get the top bit.
    u = (u >> 63) != 0 ? ~u : (u | (std::uint64_t{1} << 63));
    return descending ? ~u : u;
}

/// Sorts positions lo ... hi - 1 stably by key.
void sort_slice(RowSort& s, std::size_t lo, std::size_t hi, std::size_t level) {
    std::uint64_t* keys = s.keys.data();
    std::size_t* order = s.order.data();
    const std::size_t m = hi - lo;
    if (m <= small_slice) {
        // Strict comparison: equal keys never pass each other.
        for (std::size_t i = lo + 1; i < hi; ++i) {
            const std::uint64_t k = keys[i];
            const std::size_t o = order[i];
            std::size_t p = i;
            for (; p > lo && keys[p - 1] > k; --p) {
                keys[p] = keys[p - 1];
                order[p] = order[p - 1];
            }
            keys[p] = k;
            order[p] = o;
        }
        return;
    }
    std::uint64_t low = keys[lo];
    std::uint64_t high = keys[lo];
    for (std::size_t i = lo + 1; i < hi; ++i) {
        low = std::min(low, keys[i]);
        high = std::max(high, keys[i]);
    }
    if (low == high)
        return; // all tied: column order stands
    const int width = bit_width(high - low);
    const int bits = digit_bits(m);
    const int shift = width > bits ? width - bits : 0;
    const std::size_t buckets = std::size_t{1} << (width - shift);

    std::size_t* bound = s.bounds.data() + level * s.level_size;
    std::fill(bound, bound + buckets + 1, std::size_t{0});
    for (std::size_t i = lo; i < hi; ++i)
        ++bound[((keys[i] - low) >> shift) + 1];
    for (std::size_t d = 1; d <= buckets; ++d)
        bound[d] += bound[d - 1];
    // Scattered in position order, so each bucket keeps the order its keys had.
    std::uint64_t* keys_out = s.keys_tmp.data();
    std::size_t* order_out = s.order_tmp.data();
    for (std::size_t i = lo; i < hi; ++i) {
        const std::size_t p = bound[(keys[i] - low) >> shift]++;
        keys_out[p] = keys[i];
        order_out[p] = order[i];
    }
    std::copy(keys_out, keys_out + m, keys + lo);
    std::copy(order_out, order_out + m, order + lo);
    // bound[d] is now the end of bucket d.
    std::size_t start = 0;
    for (std::size_t d = 0; d < buckets; ++d) {
        const std::size_t end = bound[d];
        if (end - start > 1)
            sort_slice(s, lo + start, lo + end, level + 1);
        start = end;
    }
}

/// Sorts the n values of `row` and returns the columns in sorted order.
const std::size_t* sort_row(const double* row, std::size_t n, bool descending, RowSort& s) {
    std::uint64_t* keys = s.keys.data();
    std::size_t* order = s.order.data();
    for (std::size_t j = 0; j < n; ++j) {
        keys[j] = sort_key(row[j], descending);
        order[j] = j;
    }
    sort_slice(s, 0, n, 0);
    return order;
}

template <bool Reverting>
std::vector<std::int64_t> lookback_targets(const MatrixView<double>& close,
                                           std::uint64_t lookback,
                                           std::int64_t max_position) {
    validate_matrix(close);
    if (lookback == 0 || max_position <= 0)
        throw std::invalid_argument("lookback and max_position must be positive");
    std::vector<std::int64_t> out(close.size, 0);
    if (close.rows <= lookback)
        return out;
    // Cell i and cell i - lag are the same asset `lookback` rows apart.
    const std::size_t lag = static_cast<std::size_t>(lookback) * close.cols;
    const double* c = close.data;
    std::int64_t* o = out.data();
    for (std::size_t i = lag; i < close.size; ++i) {
        const double s = Reverting ? c[i - lag] - c[i] : c[i] - c[i - lag];
        o[i] = sign_target(s, max_position);
    }
    return out;
}

} // namespace

std::vector<double> rolling_volatility(const MatrixView<double>& close, std::uint64_t window) {
    validate_matrix(close);
    if (window == 0)
        throw std::invalid_argument("window must be positive");
    std::vector<double> out(close.size, 0.0);
    fill_rolling_volatility(close, window, out);
    return out;
}

std::vector<std::int64_t> cross_sectional_rank(const MatrixView<double>& values, bool descending) {
    validate_matrix(values);
    const std::size_t cols = values.cols;
    std::vector<std::int64_t> out(values.size, 0);
    RowSort scratch = row_sort(cols);
    for (std::size_t t = 0; t < values.rows; ++t) {
        const std::size_t* order = sort_row(values.data + t * cols, cols, descending, scratch);
        std::int64_t* ranks = out.data() + t * cols;
        for (std::size_t p = 0; p < cols; ++p)
            ranks[order[p]] = static_cast<std::int64_t>(p + 1);
    }
    return out;
}

std::vector<std::int64_t> momentum_targets(const MatrixView<double>& close,
                                           std::uint64_t lookback,
                                           std::int64_t max_position) {
    return lookback_targets<false>(close, lookback, max_position);
}

std::vector<std::int64_t> mean_reversion_targets(const MatrixView<double>& close,
                                                 std::uint64_t lookback,
                                                 std::int64_t max_position) {
    return lookback_targets<true>(close, lookback, max_position);
}

std::vector<std::int64_t> moving_average_crossover_targets(const MatrixView<double>& close,
                                                           std::uint64_t fast_window,
                                                           std::uint64_t slow_window,
                                                           std::int64_t max_position) {
    validate_matrix(close);
    if (fast_window == 0 || slow_window <= fast_window || max_position <= 0)
        throw std::invalid_argument(
            "windows must be positive, fast_window < slow_window, and max_position positive");
    const std::size_t rows = close.rows;
    const std::size_t cols = close.cols;
    std::vector<std::int64_t> out(close.size, 0);
    if (rows < slow_window)
        return out;
    const double* c = close.data;
    const auto fast_lag = static_cast<std::size_t>(fast_window) * cols;
    const auto slow_lag = static_cast<std::size_t>(slow_window) * cols;
    const auto fd = static_cast<double>(fast_window);
    const auto sd = static_cast<double>(slow_window);

    // Running sums, updated in place and never recomputed: the rounding of a sum depends on
    // the order of its additions and subtractions, which is add the new price, then drop the
    // one leaving the window.
    std::vector<double> fast_sum(cols);
    std::vector<double> slow_sum(cols);
    double* f = fast_sum.data();
    double* s = slow_sum.data();
    for (std::size_t j = 0; j < cols; ++j) {
        f[j] = c[j] + 0.0; // a -0.0 price starts the sums at +0.0
        s[j] = c[j] + 0.0;
    }
    for (std::size_t t = 1; t < rows; ++t) {
        const double* now = c + t * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            f[j] += now[j];
            s[j] += now[j];
        }
        if (t >= fast_window) {
            const double* leaving = now - fast_lag;
            for (std::size_t j = 0; j < cols; ++j)
                f[j] -= leaving[j];
        }
        if (t >= slow_window) {
            const double* leaving = now - slow_lag;
            for (std::size_t j = 0; j < cols; ++j)
                s[j] -= leaving[j];
        }
        if (t + 1 >= slow_window) {
            std::int64_t* o = out.data() + t * cols;
            for (std::size_t j = 0; j < cols; ++j)
                o[j] = sign_target(f[j] / fd - s[j] / sd, max_position);
        }
    }
    return out;
}

std::vector<std::int64_t> volatility_filtered_momentum_targets(const MatrixView<double>& close,
                                                               std::uint64_t lookback,
                                                               std::uint64_t vol_window,
                                                               double volatility_ceiling,
                                                               std::int64_t max_position) {
    validate_matrix(close);
    // A NaN ceiling passes and then filters nothing.
    if (lookback == 0 || vol_window == 0 || volatility_ceiling < 0.0 || max_position <= 0)
        throw std::invalid_argument("lookback, vol_window, and max_position must be positive");
    std::vector<std::int64_t> targets = momentum_targets(close, lookback, max_position);
    const std::vector<double> vol = rolling_volatility(close, vol_window);
    for (std::size_t i = 0; i < targets.size(); ++i)
        targets[i] = vol[i] > volatility_ceiling ? 0 : targets[i];
    return targets;
}

std::vector<std::int64_t> cross_sectional_momentum_targets(const MatrixView<double>& close,
                                                           std::uint64_t lookback,
                                                           std::uint64_t winners,
                                                           std::uint64_t losers,
                                                           std::int64_t max_position) {
    validate_matrix(close);
    const std::size_t cols = close.cols;
    // winners + losers could wrap around; compared without forming the sum.
    if (lookback == 0 || winners > cols || losers > cols - winners || max_position <= 0)
        throw std::invalid_argument("invalid lookback, winners/losers, or max_position");
    std::vector<std::int64_t> out(close.size, 0);
    std::vector<double> returns(cols, 0.0);
    double* r = returns.data();
    RowSort scratch = row_sort(cols);
    const double* c = close.data;
    for (std::size_t t = 0; t < close.rows; ++t) {
        // Warm-up rows keep all-zero returns and are ranked like any other row.
        if (t >= lookback) {
            const double* now = c + t * cols;
            simple_returns(now, now - static_cast<std::size_t>(lookback) * cols, r, cols);
        }
        std::int64_t* o = out.data() + t * cols;
        // Two independent rankings: with ties a column can be among the best and the worst at
        // once, and then the long side wins.
        if (winners > 0) {
            const std::size_t* best = sort_row(r, cols, true, scratch);
            for (std::size_t p = 0; p < winners; ++p)
                o[best[p]] = max_position;
        }
        if (losers > 0) {
            const std::size_t* worst = sort_row(r, cols, false, scratch);
            for (std::size_t p = 0; p < losers; ++p)
                if (o[worst[p]] == 0)
                    o[worst[p]] = -max_position;
        }
    }
    return out;
}

std::vector<double> minimum_variance_weights(const MatrixView<double>& close,
                                             std::uint64_t window,
                                             double ridge,
                                             double leverage) {
    validate_matrix(close);
    // NaN ridge or leverage passes and propagates.
    if (window == 0 || ridge <= 0.0 || leverage <= 0.0)
        throw std::invalid_argument("window, ridge, and leverage must be positive");
    const std::size_t cols = close.cols;
    // The volatility matrix becomes the weights in place.
    std::vector<double> out(close.size, 0.0);
    fill_rolling_volatility(close, window, out);
    const double ridge_weight = 1.0 / ridge;
    for (std::size_t t = 0; t < close.rows; ++t) {
        double* w = out.data() + t * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            const double q = w[j] * w[j];
            const double inverse = 1.0 / q;
            // The ridge floors the variance; a NaN variance is not floored and gives NaN.
            w[j] = ridge > q ? ridge_weight : inverse;
        }
        double total = 0.0;
        for (std::size_t j = 0; j < cols; ++j)
            total += w[j];
        // Only a row of infinite volatilities sums to 0.0: its raw weights (all 0.0) stay.
        if (total == 0.0)
            continue;
        for (std::size_t j = 0; j < cols; ++j)
            w[j] = (w[j] * leverage) / total;
    }
    return out;
}

} // namespace tarvix
