// The engine session: opening (the checks), advancing by spans, finishing.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/input_checks.hpp"
#include "engine/session.hpp"

namespace tarvix {
namespace {

// Checks every per-column exit distance list and fee once, at opening. Each list is either empty
// or holds one value per column, and each value is NaN or a finite positive number. With cols = 3,
// a stop_loss of {0.05, NaN} throws for its size.
void check_options(const ExtensionOptions& o, std::size_t cols) {
    for (const std::vector<double>* d : {&o.stop_loss, &o.take_profit, &o.trailing_stop}) {
        if (!d->empty() && d->size() != cols)
            throw std::invalid_argument(
                "stop_loss, take_profit and trailing_stop must each be empty or hold one value "
                "per column");
        for (double x : *d)
            if (!std::isnan(x) && !(std::isfinite(x) && x > 0.0))
                throw std::invalid_argument("exit distances must be positive fractions, or NaN "
                                            "for none");
    }
    // A NaN fee fails this test, so no fee may be left unset.
    for (double x : {o.fee_per_unit, o.fee_per_order, o.min_fee_per_order, o.max_fee_fraction})
        if (!(std::isfinite(x) && x >= 0.0))
            throw std::invalid_argument("fee_per_unit, fee_per_order, min_fee_per_order and "
                                        "max_fee_fraction must be finite and not negative");
}

// Runs before any row of the span, so a bad span throws with the book unchanged and the session
// still usable.
void check_span(const EngineSession& s, const OrderInputs& span) {
    const std::size_t cols = s.market.cols;
    // Compared by division first, so a row count whose product would wrap is a mismatch too.
    const bool fits = cols == 0 ? true : span.rows <= SIZE_MAX / cols;
    // Zero cells only happens when the product would wrap, and that case throws below anyway.
    const std::size_t cells = fits ? span.rows * cols : 0;
    // An optional matrix is either absent (empty) or covers the whole span.
    const auto optional_fits = [cells](const auto& m) { return m.empty() || m.size == cells; };
    if (!fits || span.target_positions.size != cells || span.order_types.size != cells ||
        span.limit_prices.size != cells || !optional_fits(span.stop_prices) ||
        !optional_fits(span.new_orders) || !optional_fits(span.stop_losses) ||
        !optional_fits(span.take_profits) || !optional_fits(span.trailing_stops) ||
        !optional_fits(span.execution_order))
        throw std::invalid_argument("span matrices must all match span rows * cols");
    // Written as a subtraction so next_row + rows cannot wrap. With end_row 100 and next_row 95, a
    // span of 6 rows throws and a span of 5 fits.
    if (span.rows > s.end_row - s.run.next_row)
        throw std::invalid_argument("span runs past the session's end_row");
    // NaN here means no exit for that cell. Any other value must be a finite price above zero.
    for (const ArrayView<double>* prices : {&span.stop_losses, &span.take_profits})
        for (std::size_t i = 0; i < prices->size; ++i)
            if (!std::isnan(prices->data[i]) &&
                !(std::isfinite(prices->data[i]) && prices->data[i] > 0.0))
                throw std::invalid_argument("stop_losses and take_profits must be positive prices, "
                                            "or NaN for none");
    // Trailing stops are checked cell by cell as fractions, with the same NaN-or-positive rule.
    for (std::size_t i = 0; i < span.trailing_stops.size; ++i) {
        const double x = span.trailing_stops.data[i];
        if (!std::isnan(x) && !(std::isfinite(x) && x > 0.0))
            throw std::invalid_argument("trailing_stops must be positive fractions, or NaN for "
                                        "none");
    }
    if (!span.execution_order.empty()) {
        // Each row must name every column once, so the execution step visits each once.
        std::vector<std::uint8_t> seen(cols);
        // Clears the marks for each row, because every row must be a full permutation of the
        // columns.
        for (std::size_t r = 0; r < span.rows; ++r) {
            std::fill(seen.begin(), seen.end(), std::uint8_t{0});
            for (std::size_t k = 0; k < cols; ++k) {
                const std::int64_t c = span.execution_order.data[r * cols + k];
                // The test for a negative value comes before the cast, so -1 cannot wrap into a
                // large index. With cols = 3, the row {2, 0, 2} throws at its second 2.
                if (c < 0 || static_cast<std::uint64_t>(c) >= cols ||
                    seen[static_cast<std::size_t>(c)])
                    throw std::invalid_argument(
                        "each row of execution_order must hold every column 0 .. cols - 1 once");
                seen[static_cast<std::size_t>(c)] = 1;
            }
        }
    }
}

} // namespace

// An empty market returns before any check, so its end_row stays 0.
EngineSession open_session(const MarketInputs& market,
                           const BacktestConfig& config,
                           const ExtensionOptions& options,
                           const EngineSnapshot* snapshot,
                           const ExtensionSnapshot* extension_snapshot,
                           std::uint64_t start_row,
                           std::uint64_t end_row) {
    EngineSession s;
    s.market = market;
    s.config = config;
    s.options = options;
    if (market.rows == 0 || market.cols == 0) {
        // As run_engine: nothing is checked and the book is the starting cash.
        s.empty_market = true;
        s.run.st.cash = config.starting_cash;
        s.run.st.peak_equity = config.starting_cash;
        s.run.ending_equity = config.starting_cash;
        return s;
    }
    // Clamps end_row to the market. An end_row of 500 over 300 rows gives 300.
    s.end_row = std::min<std::uint64_t>(end_row, market.rows);
    const InputFindings found =
        check_inputs(market, config, start_row, s.end_row, OrderMatrices::per_span);
    check_options(options, market.cols);
    // Passes the session's own copies of the config and options, not the parameters.
    s.run = begin_run(market,
                      s.config,
                      s.options,
                      snapshot,
                      extension_snapshot,
                      found.notional_sums_bounded,
                      start_row);
    return s;
}

// A broken session is reported before a finished one.
void check_open(const EngineSession& s) {
    if (s.broken)
        throw std::runtime_error(
            "the session stopped in the middle of a row after an error; open a new one");
    if (s.finished)
        throw std::runtime_error("the session is finished; open a new one to run more rows");
}

void advance_session(EngineSession& s, const OrderInputs& span) {
    check_open(s);
    check_span(s, span);
    // The lengths are recorded even for an empty span, so a call that ran nothing shows nothing
    // added.
    s.call_fills = s.run.log.fills.size();
    s.call_audit_events = s.run.log.audit_events.size();
    s.call_ledger = s.run.log.ledger.size();
    s.call_exit_events = s.run.log.exit_events.size();
    if (span.rows == 0)
        return;
    // An error here can leave a row half applied, so the session is marked broken and the error is
    // rethrown.
    try {
        run_rows(s.run, s.market, s.config, s.options, span);
    } catch (...) {
        s.broken = true;
        throw;
    }
}

void advance_keeping(EngineSession& s, std::size_t rows) {
    const std::size_t cols = s.market.cols;
    // Builds the kept row only when the column count differs, so later calls reuse it. It has zero
    // targets, MARKET types, NaN limits and no new orders. Because new_orders is present, run_rows
    // switches the run to its extended path.
    if (s.kept_new_orders.size() != cols) {
        s.kept_targets.assign(cols, 0);
        s.kept_types.assign(cols, static_cast<std::int8_t>(OrderType::MARKET));
        s.kept_limits.assign(cols, std::numeric_limits<double>::quiet_NaN());
        s.kept_new_orders.assign(cols, 0);
    }
    // One row at a time over the same row of orders: nothing is allocated per row.
    for (std::size_t k = 0; k < rows; ++k) {
        OrderInputs row;
        row.rows = 1;
        row.target_positions = {s.kept_targets.data(), cols};
        row.order_types = {s.kept_types.data(), cols};
        row.limit_prices = {s.kept_limits.data(), cols};
        row.new_orders = {s.kept_new_orders.data(), cols};
        // Each row goes through its own advance_session call. The span checks therefore repeat
        // every row, and the call_* lengths describe only the last row.
        advance_session(s, row);
    }
}

BacktestResult finish_session(EngineSession& s) {
    check_open(s);
    // The session is marked finished before the result is built, so it cannot be reused even if
    // building the result throws.
    s.finished = true;
    if (s.empty_market)
        return empty_input_result(s.config);
    return finish_run(s.run, s.config, s.market.rows);
}

EngineSnapshot session_snapshot(const EngineSession& s) {
    // Does not call check_open, so a finished or broken session still gives a snapshot.
    if (s.empty_market)
        return empty_input_result(s.config).snapshot;
    return take_snapshot(s.run.st, s.run.log.next_ledger_sequence, s.run.next_row);
}

} // namespace tarvix
