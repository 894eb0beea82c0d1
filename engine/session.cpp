// The engine session: opening (the checks), advancing by spans, finishing.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/input_checks.hpp"
#include "engine/session.hpp"

namespace tarvix {
namespace {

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
    for (double x : {o.fee_per_unit, o.fee_per_order, o.min_fee_per_order, o.max_fee_fraction})
        if (!(std::isfinite(x) && x >= 0.0))
            throw std::invalid_argument("fee_per_unit, fee_per_order, min_fee_per_order and "
                                        "max_fee_fraction must be finite and not negative");
}

void check_span(const EngineSession& s, const OrderInputs& span) {
    const std::size_t cols = s.market.cols;
    // Compared by division first, so a row count whose product would wrap is a mismatch too.
    const bool fits = cols == 0 ? true : span.rows <= SIZE_MAX / cols;
    const std::size_t cells = fits ? span.rows * cols : 0;
    if (!fits || span.target_positions.size != cells || span.order_types.size != cells ||
        span.limit_prices.size != cells ||
        (!span.stop_prices.empty() && span.stop_prices.size != cells))
        throw std::invalid_argument("span matrices must all match span rows * cols");
    if (span.rows > s.end_row - s.run.next_row)
        throw std::invalid_argument("span runs past the session's end_row");
}

} // namespace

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
    s.end_row = std::min<std::uint64_t>(end_row, market.rows);
    const InputFindings found =
        check_inputs(market, config, start_row, s.end_row, OrderMatrices::per_span);
    check_options(options, market.cols);
    s.run = begin_run(market,
                      s.config,
                      s.options,
                      snapshot,
                      extension_snapshot,
                      found.notional_sums_bounded,
                      start_row);
    return s;
}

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
    s.call_fills = s.run.log.fills.size();
    s.call_audit_events = s.run.log.audit_events.size();
    s.call_ledger = s.run.log.ledger.size();
    s.call_exit_events = s.run.log.exit_events.size();
    if (span.rows == 0)
        return;
    try {
        run_rows(s.run, s.market, s.config, s.options, span);
    } catch (...) {
        s.broken = true;
        throw;
    }
}

BacktestResult finish_session(EngineSession& s) {
    check_open(s);
    s.finished = true;
    if (s.empty_market)
        return empty_input_result(s.config);
    return finish_run(s.run, s.config, s.market.rows);
}

EngineSnapshot session_snapshot(const EngineSession& s) {
    if (s.empty_market)
        return empty_input_result(s.config).snapshot;
    return take_snapshot(s.run.st, s.run.log.next_ledger_sequence, s.run.next_row);
}

} // namespace tarvix
