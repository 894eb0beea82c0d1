// Splits, dividends, spinoffs and delistings on their ex-dates.

#include "core/arith.hpp"
#include "engine/steps.hpp"

namespace tarvix {

void apply_corporate_actions(const MarketData& m,
                             std::size_t r,
                             const BacktestConfig& cfg,
                             EngineState& st,
                             std::vector<double>& cumulative_adjustment,
                             BacktestResult& out) {
    (void)m, (void)r, (void)cfg, (void)st, (void)cumulative_adjustment, (void)out;
}

} // namespace tarvix
