#pragma once

// Everything one run owns, and the three stages of every run: begin, rows, finish. A single
// call (run_engine) runs all its rows at once; an engine session runs them a span at a time
// through the same stages, so both give the same result for the same rows.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/array_view.hpp"
#include "core/config.hpp"
#include "core/extensions.hpp"
#include "core/market.hpp"
#include "core/results.hpp"
#include "engine/event_log.hpp"
#include "engine/execution.hpp"
#include "engine/extensions.hpp"
#include "engine/state.hpp"
#include "engine/steps.hpp"

namespace tarvix {

/// The orders of a span of rows, from the run's next row on: row-major matrices of span rows x
/// cols.
struct OrderInputs {
    std::size_t rows = 0;
    ArrayView<std::int64_t> target_positions;
    ArrayView<std::int8_t> order_types;
    ArrayView<double> limit_prices;
    ArrayView<double> stop_prices; ///< empty: the span places no stop orders
    /// Strategy orders, each empty when not given (see RowOrders).
    ArrayView<std::uint8_t> new_orders;
    ArrayView<double> stop_losses;
    ArrayView<double> take_profits;
    ArrayView<double> trailing_stops;
    ArrayView<std::int64_t> execution_order;
};

struct EngineRun {
    EngineState st;     ///< what an EngineSnapshot saves
    ExtensionState ext; ///< what an ExtensionSnapshot saves
    EventLog log;
    RowHistories hist;
    ChildOrderPool pool;
    LatencyRng latency_rng;
    DecisionScratch decision;
    std::vector<double> cumulative_adjustment;
    /// Exits: the adjustment factors their entry prices were last rescaled to; like the
    /// factors themselves, they start again from 1.0 in every run.
    std::vector<double> exit_adjustment;
    std::vector<std::int64_t> held_targets; ///< exits: the row's targets with held columns at 0
    /// Strategy orders: the row's targets with the columns that place no new order resolved.
    std::vector<std::int64_t> kept_targets;
    bool notional_sums_bounded = false; ///< as the input checks found
    /// Rows run with the extension steps: the options switch something on, the market has an
    /// open, or stop orders are in play (placed by a span or restored), which may stay dormant
    /// through any number of later rows.
    bool extended = false;
    bool exits = false; ///< some column has exits
    /// Exits follow position changes that come without a fill: the configuration lists rolls,
    /// corporate actions or instruments, or liquidates on margin.
    bool untraded_changes = false;
    bool config_moves_positions = false; ///< what untraded_changes asks of the configuration
    std::uint64_t next_row = 0;
    double ending_equity = 0.0; ///< row equity of the last row closed; cash before any
};

/// Sets up a run over rows [start_row, end) of `m`, whose inputs have passed the checks,
/// fresh or from a snapshot (and an extension snapshot, which may be null). Throws
/// std::invalid_argument for a snapshot that does not fit the columns.
EngineRun begin_run(const MarketInputs& m,
                    const BacktestConfig& config,
                    const ExtensionOptions& options,
                    const EngineSnapshot* snapshot,
                    const ExtensionSnapshot* extension_snapshot,
                    bool notional_sums_bounded,
                    std::uint64_t start_row);

/// Runs the rows of `orders`, which begin at run.next_row; the caller keeps them within the
/// run's range.
void run_rows(EngineRun& run,
              const MarketInputs& m,
              const BacktestConfig& config,
              const ExtensionOptions& options,
              const OrderInputs& orders);

/// The result of the rows run so far; the run's histories and event lists move into it.
BacktestResult finish_run(EngineRun& run, const BacktestConfig& config, std::size_t rows);

/// The result of a market without rows or columns: nothing is run or checked.
BacktestResult empty_input_result(const BacktestConfig& config);

/// The state as an EngineSnapshot of a run whose next row is `next_row`.
EngineSnapshot
take_snapshot(const EngineState& st, std::int64_t next_ledger_sequence, std::uint64_t next_row);

/// The extension state and the latency generator as an ExtensionSnapshot.
ExtensionSnapshot take_extension_snapshot(const ExtensionState& ext, const LatencyRng& rng);

} // namespace tarvix
