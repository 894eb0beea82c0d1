#pragma once

// The row steps of run_engine and the helpers they share. Each step takes what it reads and
// writes as parameters; run_engine owns every object passed here for the duration of a run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <random>
#include <vector>

#include "core/array_view.hpp"
#include "core/config.hpp"
#include "core/results.hpp"
#include "engine/engine.hpp"

namespace tarvix {

// ---- Result storage (accounting.cpp) ----

/// Asks for huge pages under a large buffer that is about to be written: one page fault per
/// 2 MiB instead of one per 4 KiB. Only advice; nothing depends on it being followed.
void advise_huge_pages(const void* data, std::size_t bytes);

/// Largest up-front reservation of one result list: an eighth of the machine's memory. A
/// reservation is address space, made resident only where a run writes.
std::size_t list_reserve_limit();

/// Gives `list` room for `wanted` records on fresh storage advised for huge pages before
/// anything is copied into it. Where the system will not grant that much address space, less
/// will do: the list then grows again as it fills.
template <class T>
void reserve_list(std::vector<T>& list, std::size_t wanted) {
    std::size_t n = std::max(wanted, list.size());
    for (;;) {
        try {
            std::vector<T> room;
            room.reserve(n);
            advise_huge_pages(room.data(), n * sizeof(T));
            room.insert(room.end(), list.begin(), list.end());
            list.swap(room);
            return;
        } catch (const std::bad_alloc&) {
            if (n <= list.size() + 4096)
                throw;
            n = list.size() + (n - list.size()) / 2;
        }
    }
}

/// Appends to a result list; a full list doubles its storage with huge pages advised.
template <class T>
void append_record(std::vector<T>& list, const T& item) {
    if (list.size() == list.capacity())
        reserve_list(list, list.capacity() < 16 ? 16 : 2 * list.capacity());
    list.push_back(item);
}

// ---- Events and ledger (accounting.cpp) ----

/// Appends an audit event that has no ledger twin.
void write_audit(BacktestResult& out,
                 std::int64_t timestamp,
                 AuditEventType type,
                 std::int64_t order_id,
                 std::int64_t parent_order_id,
                 std::int64_t asset,
                 double value);

/// Appends an audit event and its ledger twin. The ledger entry copies timestamp, type and ids
/// from the audit event, takes the next sequence number and the current cash.
void write_event(EngineState& st,
                 BacktestResult& out,
                 const AuditEvent& event,
                 std::int64_t quantity,
                 std::int64_t remaining_quantity,
                 double price,
                 double ledger_value,
                 double equity_after = 0.0);

/// cash plus the notional of every position at row r's close, added in column order.
double
book_equity(const MarketInputs& m, std::size_t r, std::int64_t lot_size, const EngineState& st);

// ---- Booking (accounting.cpp) ----

/// What one asset's execution in one row filled, summed over its child fills.
struct AssetExecution {
    std::int64_t lots_filled = 0;     ///< unsigned sum of child lots
    std::int64_t signed_quantity = 0; ///< signed sum of child quantities
    double notional = 0.0;            ///< sum of price x units over the children
    double fees = 0.0;
    double price = 0.0;              ///< execution price shared by the children
    std::int64_t child_quantity = 0; ///< signed child quantity before the venue split
};

/// The book's notional at one row's close as one execution step knows it, so that a booking
/// need not add every column to learn that its equity neither sets a peak nor trips the kill
/// switch. Starts unknown at every execution step.
struct BookEstimate {
    bool known = false;
    double notional = 0.0;      ///< sum of the positions' notionals, added in any order
    double magnitude = 0.0;     ///< absolute terms and intermediate results behind `notional`
    std::size_t operations = 0; ///< additions made since the first sum
};

/// Books (or rejects for cash) asset c's execution. Returns true when the booking fired the
/// kill switch, which ends the row's execution step.
bool book_execution(const MarketInputs& m,
                    std::size_t r,
                    std::size_t c,
                    const BacktestConfig& cfg,
                    const AssetExecution& x,
                    EngineState& st,
                    BookEstimate& book,
                    BacktestResult& out);

// ---- Kill switch (risk.cpp) ----

/// (peak - equity) / peak when peak > 0, else 0.
double drawdown(double peak_equity, double equity);

/// Halts the engine: clears every slot and writes RISK_KILL_SWITCH.
void fire_kill_switch(
    std::int64_t timestamp, double equity, double drawdown, EngineState& st, BacktestResult& out);

// ---- Child orders (execution.cpp) ----

/// The part of a parent order sent to one venue in one row.
struct ChildOrder {
    std::int64_t order_id = 0;
    std::int64_t parent_order_id = 0;
    std::int64_t asset = 0;
    std::int64_t quantity = 0;
    std::int64_t remaining_quantity = 0;
    std::int64_t venue_id = 0;
    double gross_price = 0.0;
    double price = 0.0;
    double fee = 0.0;
    double maker_fee_bps = 0.0;
    double taker_fee_bps = 0.0;
    OrderType order_type = OrderType::MARKET;
};

/// Fixed-capacity pool of child orders with a stack of free slot indices; slots are created
/// on demand up to the capacity and then reused.
struct ChildOrderPool {
    std::uint64_t capacity = 0;
    std::vector<ChildOrder> slots;
    std::vector<std::size_t> free_indices;
};

ChildOrderPool make_child_order_pool(std::uint64_t cols, std::int64_t max_position);

/// Takes a zeroed slot; throws std::runtime_error("child order pool exhausted").
std::size_t take_child(ChildOrderPool& pool);
void release_child(ChildOrderPool& pool, std::size_t index);

/// MT19937-64, the engine's only random source, seeded with 42 at the start of every run.
using LatencyRng = std::mt19937_64;

// ---- Row steps, in the order run_engine calls them ----

void apply_futures_rolls(const MarketInputs& m,
                         std::size_t r,
                         const BacktestConfig& cfg,
                         EngineState& st,
                         BacktestResult& out);

void apply_corporate_actions(const MarketInputs& m,
                             std::size_t r,
                             const BacktestConfig& cfg,
                             EngineState& st,
                             std::vector<double>& cumulative_adjustment,
                             BacktestResult& out);

/// `notional_sums_bounded` as the input checks found it.
void accrue_financing(const MarketInputs& m,
                      std::size_t r,
                      const BacktestConfig& cfg,
                      bool notional_sums_bounded,
                      EngineState& st);

void settle_option_expiries(const MarketInputs& m,
                            std::size_t r,
                            const BacktestConfig& cfg,
                            EngineState& st,
                            BacktestResult& out);

/// What the decision step keeps from one row to the next within a run.
struct DecisionScratch {
    std::vector<std::int64_t> clamped_targets; ///< one per column, rewritten every row
    /// Every slot is known to be empty. Only a submission fills a slot (every other step
    /// clears slots or changes live ones), so this holds from a decision step that cleared
    /// every slot and submitted nothing until the next decision step.
    bool slots_empty = false;
};

/// Turns row r's targets into parent orders.
void decide_orders(const MarketInputs& m,
                   std::size_t r,
                   const BacktestConfig& cfg,
                   EngineState& st,
                   DecisionScratch& scratch,
                   BacktestResult& out);

/// Executes and books each eligible order in column order; stops early when a booking fires
/// the kill switch.
void execute_orders(const MarketInputs& m,
                    std::size_t r,
                    const BacktestConfig& cfg,
                    EngineState& st,
                    ChildOrderPool& pool,
                    LatencyRng& latency_rng,
                    BacktestResult& out);

void cancel_session_orders(const MarketInputs& m,
                           std::size_t r,
                           EngineState& st,
                           BacktestResult& out);

/// Appends row r to the position and adjustment histories; returns the row equity.
double mark_row(const MarketInputs& m,
                std::size_t r,
                const BacktestConfig& cfg,
                const EngineState& st,
                const std::vector<double>& cumulative_adjustment,
                BacktestResult& out);

void liquidate_margin(const MarketInputs& m,
                      std::size_t r,
                      const BacktestConfig& cfg,
                      EngineState& st,
                      BacktestResult& out);

/// Curves, peak, end-of-row kill switch, max_drawdown and the ledger's equity stamp.
void close_row(const MarketInputs& m,
               std::size_t r,
               const BacktestConfig& cfg,
               double row_equity,
               EngineState& st,
               BacktestResult& out);

} // namespace tarvix
