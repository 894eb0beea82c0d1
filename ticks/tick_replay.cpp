#include "ticks/tick_replay.hpp"

namespace tarvix {

BacktestResult run_tick_replay(ArrayView<std::int64_t> timestamp_ns,
                               ArrayView<std::int64_t> asset,
                               ArrayView<double> price,
                               ArrayView<double> size,
                               ArrayView<std::int8_t> side,
                               ArrayView<std::int64_t> target_positions,
                               std::uint64_t cols,
                               const BacktestConfig& config) {
    (void)timestamp_ns, (void)asset, (void)price, (void)size, (void)side, (void)target_positions,
        (void)cols, (void)config;
    return BacktestResult{};
}

} // namespace tarvix
