// The decision step: targets into parent orders.

#include "core/arith.hpp"
#include "engine/steps.hpp"

namespace tarvix {

void decide_orders(const MarketData& m,
                   std::size_t r,
                   const BacktestConfig& cfg,
                   EngineState& st,
                   std::vector<std::int64_t>& clamped_targets,
                   BacktestResult& out) {
    (void)m, (void)r, (void)cfg, (void)st, (void)clamped_targets, (void)out;
}

} // namespace tarvix
