// Borrow cost on short notional and yield on positive cash, once per processed row.

#include <algorithm>
#include <cmath>

#include "core/arith.hpp"
#include "engine/steps.hpp"

namespace tarvix {
namespace {

// Every processed row is one trading day, whatever the time stamps say.
constexpr double kRowsPerYear = 252.0;

} // namespace

void accrue_financing(const MarketData& m,
                      std::size_t r,
                      const BacktestConfig& cfg,
                      EngineState& st) {
    const double* close = m.close + m.cell(r, 0);
    double short_notional = 0.0;
    for (std::size_t c = 0; c < m.cols; ++c)
        if (st.positions[c] < 0)
            short_notional += std::fabs(notional(st.positions[c], cfg.lot_size, close[c]));

    // The daily rate is formed first and then applied to the base; this order fixes the
    // rounding of every charge.
    const double borrow = ((1e-4 * cfg.annual_borrow_bps) / kRowsPerYear) * short_notional;
    // The yield is earned on the cash held before this row's borrow charge.
    const double yield =
        ((1e-4 * cfg.annual_cash_yield_bps) / kRowsPerYear) * std::max(st.cash, 0.0);
    st.cash = (st.cash - borrow) + yield;
    st.total_borrow_cost += borrow;
    st.total_cash_yield += yield;
}

} // namespace tarvix
