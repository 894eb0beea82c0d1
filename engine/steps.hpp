#pragma once

// The row steps, in the order the row loop calls them (engine/run_rows.cpp). Each takes the row
// it works on and the state it changes; the run owns every object passed here.

#include <cstdint>
#include <vector>

#include "engine/bounded_sums.hpp"
#include "engine/event_log.hpp"
#include "engine/execution.hpp"
#include "engine/extensions.hpp"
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

/// Exits: brings each column's entry price in line with what the lifecycle steps did to its
/// position without a fill (splits rescale it, anything else that moves the position leaves
/// it unknown). `seen_adjustment` is the adjustment each entry price was last rescaled to.
void follow_untraded_position_changes(const RowContext& row,
                                      const EngineState& st,
                                      const std::vector<double>& cumulative_adjustment,
                                      std::vector<double>& seen_adjustment,
                                      ExtensionState& ext);

/// What the decision step keeps from one row to the next within a run, and tells the
/// execution step that follows it.
struct DecisionScratch {
    std::vector<std::int64_t> clamped_targets; ///< one per column, rewritten every row
    /// Every slot is known to be empty. Only a submission fills a slot (every other step
    /// clears slots or changes live ones), so this holds from a decision step that cleared
    /// every slot and submitted nothing until the next submission.
    bool slots_empty = false;
};

/// Turns the row's targets into parent orders. Gross leverage is measured against cash, or
/// against equity when the options say so.
void decide_orders(const RowContext& row, EngineState& st, DecisionScratch& scratch, EventLog& log);

/// Strategy orders: the row's orders with every column that places no new order asking for
/// what it has, as the lifecycle steps of the row left it: its live order's target, else its
/// position. A column that places a new order has its live order cancelled first, so the new
/// one replaces it even when it asks for the same target. `kept_targets` is scratch of one
/// value per column.
RowOrders keep_live_orders(const RowContext& row,
                           EngineState& st,
                           std::vector<std::int64_t>& kept_targets,
                           EventLog& log);

/// Stop orders and exits attached to orders: gives each order the decision step submitted (ids
/// from `first_new_id` on) the stop price and the exits of its cell.
void attach_order_extensions(const RowContext& row,
                             const EngineState& st,
                             std::int64_t first_new_id,
                             ExtensionState& ext);

/// Submits a parent order for asset c towards `target` on the row, replacing a live one.
void submit_order(const RowContext& row,
                  std::size_t c,
                  std::int64_t target,
                  double limit_price,
                  OrderType order_type,
                  std::uint64_t ready_index,
                  EngineState& st,
                  EventLog& log);

/// Executes and books each eligible order in column order; stops early when a booking fires
/// the kill switch. Extended runs also trigger stop orders, price at the open, execute sells
/// first and charge the extension's fees, as their options say.
template <bool Extended>
void execute_orders(const RowContext& row,
                    const DecisionScratch& decision,
                    EngineState& st,
                    ChildOrderPool& pool,
                    LatencyRng& latency_rng,
                    ExtensionState& ext,
                    EventLog& log);

/// Executes and books asset c's order on the row as an extended run does, at once and priced
/// against `trigger`: the order must be eligible and its limit reached. `book` follows the
/// bookings of one step. Returns true when the booking fired the kill switch.
bool execute_triggered_order(const RowContext& row,
                             std::size_t c,
                             double trigger,
                             EngineState& st,
                             ChildOrderPool& pool,
                             LatencyRng& latency_rng,
                             BookNotional& book,
                             ExtensionState& ext,
                             EventLog& log);

/// Exits: fires the stop-loss, take-profit and trailing stops that the bar reaches, each as an
/// order for the whole position executed on the row at the trigger price, and moves the
/// trailing stops of the positions that stay open. Returns true when a booking fired the kill
/// switch.
bool fire_position_exits(const RowContext& row,
                         EngineState& st,
                         ExtensionState& ext,
                         DecisionScratch& decision,
                         ChildOrderPool& pool,
                         LatencyRng& latency_rng,
                         EventLog& log);

/// Exits: the row's orders with each column held flat since its exit asking for target 0, and
/// each column whose requested target has changed since released. `held_targets` is scratch
/// of one value per column.
RowOrders hold_exited_assets_flat(const RowContext& row,
                                  ExtensionState& ext,
                                  std::vector<std::int64_t>& held_targets);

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
