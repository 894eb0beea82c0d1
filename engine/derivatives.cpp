// Scheduled derivative events: futures rolls and option expiry.

#include "core/arith.hpp"
#include "engine/steps.hpp"

namespace tarvix {

void apply_futures_rolls(const MarketData& m,
                         std::size_t r,
                         const BacktestConfig& cfg,
                         EngineState& st,
                         BacktestResult& out) {
    (void)m, (void)r, (void)cfg, (void)st, (void)out;
}

void settle_option_expiries(const MarketData& m,
                            std::size_t r,
                            const BacktestConfig& cfg,
                            EngineState& st,
                            BacktestResult& out) {
    (void)m, (void)r, (void)cfg, (void)st, (void)out;
}

} // namespace tarvix
