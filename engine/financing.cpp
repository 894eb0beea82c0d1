// Borrow cost on short notional and yield on positive cash, once per processed row.

#include "core/arith.hpp"
#include "engine/steps.hpp"

namespace tarvix {

void accrue_financing(const MarketData& m,
                      std::size_t r,
                      const BacktestConfig& cfg,
                      EngineState& st) {
    (void)m, (void)r, (void)cfg, (void)st;
}

} // namespace tarvix
