#pragma once

// An engine session: one run advanced a span of rows at a time, each span with its own orders,
// so a strategy can decide the next rows after reading the book. The inputs are checked once,
// when the session opens; each call then costs its own rows' work, however many rows ran
// before. Finishing gives exactly the result one run_engine call over the same rows and orders
// gives.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/extensions.hpp"
#include "core/market.hpp"
#include "core/results.hpp"
#include "engine/run.hpp"

namespace tarvix {

struct EngineSession {
    /// Read in place for the session's life: the caller keeps the arrays alive and unchanged.
    /// The orders of the views are not used; each span brings its own.
    MarketInputs market;
    BacktestConfig config;
    ExtensionOptions options;
    std::uint64_t end_row = 0; ///< one past the last row the session may run
    bool empty_market = false; ///< no rows or no columns: there is nothing to run
    bool finished = false;     ///< the result has been taken
    bool broken = false;       ///< a call failed in the middle of a row
    EngineRun run;
    /// The event lists' lengths when the last call began: what it added follows them.
    std::size_t call_fills = 0;
    std::size_t call_audit_events = 0;
    std::size_t call_ledger = 0;
    std::size_t call_exit_events = 0;
    /// One row of orders in which no column places a new order, for advance_keeping.
    std::vector<std::int64_t> kept_targets;
    std::vector<std::int8_t> kept_types;
    std::vector<double> kept_limits;
    std::vector<std::uint8_t> kept_new_orders;
};

/// Opens a session over rows [start_row, min(end_row, rows)) of `market`, fresh or from a
/// snapshot and an extension snapshot (either may be null). Throws std::invalid_argument for
/// the checks of run_engine (but those of the orders, which come with each span), for bad
/// options and for snapshots that do not fit.
EngineSession open_session(const MarketInputs& market,
                           const BacktestConfig& config,
                           const ExtensionOptions& options,
                           const EngineSnapshot* snapshot,
                           const ExtensionSnapshot* extension_snapshot,
                           std::uint64_t start_row,
                           std::uint64_t end_row);

/// Throws std::runtime_error when the session can no longer be used: finished, or broken.
void check_open(const EngineSession& s);

/// Runs the span's rows, from the session's next row on. Throws std::invalid_argument when the
/// span's matrices do not hold span rows x cols values or the span runs past the session's end,
/// std::runtime_error when the session cannot be used (or, as run_engine, when the child-order
/// pool is exhausted, which breaks the session).
void advance_session(EngineSession& s, const OrderInputs& span);

/// Runs `rows` rows in which no column places a new order: each keeps its live order or its
/// position (the rows of a strategy that ordered nothing). Throws as advance_session.
void advance_keeping(EngineSession& s, std::size_t rows);

/// The result of the rows run so far, as run_engine gives it; the session is finished.
BacktestResult finish_session(EngineSession& s);

/// The book as it stands, ready to resume from.
EngineSnapshot session_snapshot(const EngineSession& s);

} // namespace tarvix
