#pragma once

// The row steps, in the order run_engine calls them. Each takes the row it works on and the
// state it changes; run_engine owns every object passed here for the duration of a run.

#include <cstdint>
#include <vector>

#include "engine/event_log.hpp"
#include "engine/execution.hpp"
#include "engine/row_context.hpp"
#include "engine/state.hpp"

namespace tarvix {

void apply_futures_rolls(const RowContext& row, EngineState& st, EventLog& log);

void apply_corporate_actions(const RowContext& row,
                             EngineState& st,
                             std::vector<double>& cumulative_adjustment,
                             EventLog& log);

void accrue_financing(const RowContext& row, EngineState& st);

void settle_option_expiries(const RowContext& row, EngineState& st, EventLog& log);

/// What the decision step keeps from one row to the next within a run, and tells the
/// execution step that follows it.
struct DecisionScratch {
    std::vector<std::int64_t> clamped_targets; ///< one per column, rewritten every row
    /// Every slot is known to be empty. Only a submission fills a slot (every other step
    /// clears slots or changes live ones), so this holds from a decision step that cleared
    /// every slot and submitted nothing until the next decision step.
    bool slots_empty = false;
};

/// Turns the row's targets into parent orders.
void decide_orders(const RowContext& row, EngineState& st, DecisionScratch& scratch, EventLog& log);

/// Executes and books each eligible order in column order; stops early when a booking fires
/// the kill switch.
void execute_orders(const RowContext& row,
                    const DecisionScratch& decision,
                    EngineState& st,
                    ChildOrderPool& pool,
                    LatencyRng& latency_rng,
                    EventLog& log);

void cancel_session_orders(const RowContext& row, EngineState& st, EventLog& log);

/// The per-row records of a run, written as each row is marked and closed.
struct RowHistories {
    std::vector<double> equity_curve; ///< one value per input row; 0.0 outside the run
    std::vector<double> cash_curve;
    std::vector<std::int64_t> positions;    ///< rows x cols, row-major
    std::vector<double> adjustment_factors; ///< rows x cols, row-major
    double max_drawdown = 0.0;              ///< largest end-of-row drawdown of the run
};

/// Appends the row to the position and adjustment histories; returns the row equity.
double mark_row(const RowContext& row,
                const EngineState& st,
                const std::vector<double>& cumulative_adjustment,
                RowHistories& hist);

void liquidate_margin(const RowContext& row, EngineState& st, EventLog& log);

/// Curves, peak, end-of-row kill switch, max_drawdown and the ledger's equity stamp.
void close_row(
    const RowContext& row, double row_equity, EngineState& st, EventLog& log, RowHistories& hist);

} // namespace tarvix
