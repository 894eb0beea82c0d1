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

void accrue_financing(const RowContext& row, EngineState& st) {
    const BacktestConfig& cfg = row.cfg;
    const double* close = row.close();
    const double borrow_rate = (1e-4 * cfg.annual_borrow_bps) / kRowsPerYear;
    // A zero rate times any finite short notional is that same signed zero, so the sum is only
    // needed where it might overflow.
    const bool sum_needed = !(borrow_rate == 0.0 && row.notional_sums_bounded);
    double short_notional = 0.0;
    if (sum_needed)
        for (std::size_t c = 0; c < row.cols(); ++c) {
            // Adding +0.0 for a long or flat asset leaves the sum as it is, without a branch.
            const double term = std::fabs(notional(st.positions[c], cfg.lot_size, close[c]));
            short_notional += st.positions[c] < 0 ? term : 0.0;
        }

    // The daily rate is formed first and then applied to the base; this order fixes the
    // rounding of every charge.
    const double borrow = borrow_rate * short_notional;
    // The yield is earned on the cash held before this row's borrow charge.
    const double yield =
        ((1e-4 * cfg.annual_cash_yield_bps) / kRowsPerYear) * std::max(st.cash, 0.0);
    st.cash = (st.cash - borrow) + yield;
    st.total_borrow_cost += borrow;
    st.total_cash_yield += yield;
}

} // namespace tarvix
