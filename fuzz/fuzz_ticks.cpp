// Fuzz target of the tick replay: random tick streams (any asset, side and price, NaN and
// infinite values included), column counts up to the top of the 64-bit range (among them
// counts whose product with the tick count wraps around to the target length) and
// configurations. A replay must either throw one of the system's own input errors or return
// a result that keeps the engine's invariants, the same for the same call.

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "fuzz/checks.hpp"
#include "fuzz/engine_input.hpp"
#include "ticks/tick_replay.hpp"

namespace tarvix::fuzz {
namespace {

struct TickCall {
    std::vector<std::int64_t> timestamp_ns;
    std::vector<std::int64_t> asset;
    std::vector<double> price;
    std::vector<double> size;
    std::vector<std::int8_t> side;
    std::vector<std::int64_t> target_positions;
    std::uint64_t cols = 0;
    BacktestConfig config;
};

TickCall take_call(ByteSource& in) {
    TickCall c;
    std::size_t n = take_range(in, 1, 40);
    if (one_in(in, 16))
        n = one_in(in, 2) ? 0 : take_range(in, 0, 400);
    c.cols = take_range(in, 1, 6);
    if (one_in(in, 32))
        c.cols = 0;
    std::size_t target_length = n * c.cols;
    if (take_edge(in)) {
        // Counts whose product with n overflows: close to 2^63 and 2^64, and, for n a power
        // of two, a count whose product wraps around to exactly the target length.
        target_length = take_range(in, 0, 8);
        switch (take_u8(in) % 4) {
            case 0:
                c.cols = std::uint64_t{1} << 63;
                break;
            case 1:
                c.cols = UINT64_MAX;
                break;
            case 2:
                c.cols = (std::uint64_t{1} << 63) + take_range(in, 0, 3);
                break;
            default:
                if (n > 1 && (n & (n - 1)) == 0) {
                    target_length = n * take_range(in, 0, 4);
                    c.cols = target_length / n + (UINT64_MAX / n + 1);
                } else {
                    c.cols = UINT64_MAX / (n > 0 ? n : 1);
                }
                break;
        }
    }

    // A small book of columns so most ticks land on a known one; a few miss.
    const auto small_cols = static_cast<std::int64_t>(c.cols < 8 ? c.cols : 8);
    c.timestamp_ns.resize(take_length(in, n));
    {
        std::uint64_t s = take_u64(in);
        const std::int64_t base = take_int64(in, 0, 1000);
        for (std::size_t i = 0; i < c.timestamp_ns.size(); ++i)
            c.timestamp_ns[i] = one_in(in, 16) ? static_cast<std::int64_t>(next_random(s))
                                               : wrap_add(base, static_cast<std::int64_t>(i));
    }
    c.asset.resize(take_length(in, n));
    for (auto& a : c.asset)
        a = take_int64(in, -1, small_cols);
    c.price = fill_doubles(take_pattern(in), take_length(in, n), take_double(in, 0.5, 500.0));
    c.size = fill_doubles(take_pattern(in), take_length(in, n), take_double(in, 0.0, 1e4));
    c.side.resize(take_length(in, n));
    for (auto& d : c.side)
        d = static_cast<std::int8_t>(take_int64(in, 0, 3));
    c.target_positions = fill_int64(take_pattern(in),
                                    take_length(in, target_length),
                                    take_int64(in, 0, 20),
                                    static_cast<std::size_t>(c.cols < 8 ? c.cols : 1));
    c.config = take_config(in, static_cast<std::size_t>(small_cols), c.timestamp_ns);
    return c;
}

template <class T>
ArrayView<T> view(const std::vector<T>& v) {
    return {v.data(), v.size()};
}

BacktestResult run(const TickCall& c) {
    return run_tick_replay(view(c.timestamp_ns),
                           view(c.asset),
                           view(c.price),
                           view(c.size),
                           view(c.side),
                           view(c.target_positions),
                           c.cols,
                           c.config);
}

} // namespace
} // namespace tarvix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvix;
    using namespace tarvix::fuzz;
    ByteSource in = byte_source(data, size);
    const TickCall c = take_call(in);
    BacktestResult first;
    try {
        first = run(c);
    } catch (const std::invalid_argument& e) {
        expect_message(e.what(),
                       {"tick arrays must have equal length",
                        "target_positions must match tick rows * cols",
                        "invalid sizing, participation, queue, or scheduling parameters",
                        "market data contains non-finite values"});
        return 0;
    }
    const std::size_t n = c.timestamp_ns.size();
    if (n == 0 || c.cols == 0) {
        check(same(first, BacktestResult{}), "no tick or no column gives the default result");
        return 0;
    }
    check(c.cols <= SIZE_MAX / n && c.target_positions.size() == n * c.cols,
          "a run only with a target length of ticks x cols, unwrapped");
    check_engine_result(first, n, static_cast<std::size_t>(c.cols), Counters{});
    check(same(first, run(c)), "identical calls give identical results");
    return 0;
}
