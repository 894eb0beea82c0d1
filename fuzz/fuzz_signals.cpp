// Fuzz target of the signal library: every function on random matrices (NaN, infinities,
// zeros, signed zeros and extremes included, rows of up to a few hundred columns so the rank
// sort splits into buckets), on views whose row and column counts lie about their size, and
// with parameters up to the edges of their types. Each call must either throw its own
// parameter error or return a full-size result that keeps the function's invariants, the
// same for the same call.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "fuzz/checks.hpp"
#include "fuzz/fuzz_input.hpp"
#include "signals/signals.hpp"

namespace tarvix::fuzz {
namespace {

const char* const kShapeErrors[] = {"rows and cols must be positive",
                                    "close size must match rows * cols"};

/// Runs f twice; returns false when it threw one of the shape errors or `own_error`.
template <class F, class R>
bool call(F f, const char* own_error, R& out) {
    try {
        out = f();
    } catch (const std::invalid_argument& e) {
        expect_message(e.what(), {kShapeErrors[0], kShapeErrors[1], own_error});
        return false;
    }
    check(same(out, f()), "identical calls give identical results");
    return true;
}

void check_targets(const std::vector<std::int64_t>& t, std::int64_t max_position) {
    for (std::int64_t v : t)
        check(v == 0 || v == max_position || v == -max_position, "targets are 0 or +-max_position");
}

} // namespace
} // namespace tarvix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvix;
    using namespace tarvix::fuzz;
    ByteSource in = byte_source(data, size);

    std::size_t rows = take_range(in, 1, 40);
    std::size_t cols = take_range(in, 1, 8);
    if (one_in(in, 16)) {
        rows = take_range(in, 0, 60);
        cols = take_range(in, 0, 300);
    }
    const std::vector<double> values =
        fill_doubles(take_pattern(in), take_length(in, rows * cols), take_double(in, 0.0, 200.0));
    MatrixView<double> m{values.data(), values.size(), rows, cols};
    if (take_edge(in)) {
        // Counts whose product wraps around to the element count, or lies about it.
        const std::uint8_t lie = take_u8(in) % 3;
        if (lie == 0) {
            m.rows = std::size_t{1} << 32;
            m.cols = std::size_t{1} << 32; // product wraps to 0
        } else if (lie == 1) {
            m.rows = 2;
            m.cols = (std::size_t{1} << 63) + values.size() / 2; // 2 x cols wraps
        } else {
            m.rows = SIZE_MAX;
            m.cols = 1;
        }
    }

    const std::uint64_t top = rows + 2;
    const std::uint64_t window = take_uint64(in, 0, top);
    const std::uint64_t fast = take_uint64(in, 0, top);
    const std::uint64_t slow = take_uint64(in, 0, top);
    const std::uint64_t winners = take_uint64(in, 0, cols + 1);
    const std::uint64_t losers = take_uint64(in, 0, cols + 1);
    const std::int64_t max_position = take_int64(in, -2, 100);
    const double ceiling = take_double(in, -0.1, 0.2);
    const double ridge = take_double(in, -1e-6, 1e-3);
    const double leverage = take_double(in, -1.0, 3.0);
    const bool descending = take_bool(in);
    const std::size_t cells = values.size();

    std::vector<double> vol;
    if (call([&] { return rolling_volatility(m, window); }, "window must be positive", vol))
        check(vol.size() == cells, "rolling_volatility result size");

    std::vector<std::int64_t> ranks;
    if (call([&] { return cross_sectional_rank(m, descending); }, kShapeErrors[0], ranks)) {
        check(ranks.size() == cells, "cross_sectional_rank result size");
        // Every row is a permutation of 1 ... cols.
        std::vector<std::uint8_t> seen(m.cols + 1);
        for (std::size_t t = 0; t < m.rows; ++t) {
            std::fill(seen.begin(), seen.end(), 0);
            for (std::size_t j = 0; j < m.cols; ++j) {
                const std::int64_t r = ranks[t * m.cols + j];
                check(r >= 1 && static_cast<std::uint64_t>(r) <= m.cols && !seen[r],
                      "a rank row is a permutation of 1 ... cols");
                seen[r] = 1;
            }
        }
    }

    const char* lookback_error = "lookback and max_position must be positive";
    std::vector<std::int64_t> momentum;
    std::vector<std::int64_t> reversion;
    const bool have_momentum =
        call([&] { return momentum_targets(m, window, max_position); }, lookback_error, momentum);
    const bool have_reversion = call(
        [&] { return mean_reversion_targets(m, window, max_position); }, lookback_error, reversion);
    check(have_momentum == have_reversion, "momentum and mean reversion accept the same input");
    if (have_momentum) {
        check(momentum.size() == cells, "momentum_targets result size");
        check_targets(momentum, max_position);
        for (std::size_t i = 0; i < cells; ++i)
            check(reversion[i] == -momentum[i], "mean reversion is the negation of momentum");
    }

    std::vector<std::int64_t> crossover;
    if (call([&] { return moving_average_crossover_targets(m, fast, slow, max_position); },
             "windows must be positive, fast_window < slow_window, and max_position positive",
             crossover)) {
        check(crossover.size() == cells, "crossover result size");
        check_targets(crossover, max_position);
    }

    std::vector<std::int64_t> filtered;
    if (call(
            [&] {
                return volatility_filtered_momentum_targets(m, window, slow, ceiling, max_position);
            },
            "lookback, vol_window, and max_position must be positive",
            filtered)) {
        check(filtered.size() == cells, "volatility-filtered result size");
        check_targets(filtered, max_position);
        for (std::size_t i = 0; i < cells; ++i)
            check(filtered[i] == 0 || filtered[i] == momentum[i],
                  "the volatility filter only zeroes momentum targets");
    }

    std::vector<std::int64_t> cross;
    if (call(
            [&] {
                return cross_sectional_momentum_targets(m, window, winners, losers, max_position);
            },
            "invalid lookback, winners/losers, or max_position",
            cross)) {
        check(cross.size() == cells, "cross-sectional momentum result size");
        check_targets(cross, max_position);
    }

    std::vector<double> weights;
    if (call([&] { return minimum_variance_weights(m, window, ridge, leverage); },
             "window, ridge, and leverage must be positive",
             weights))
        check(weights.size() == cells, "minimum_variance_weights result size");
    return 0;
}
