/*
 * Gives the fuzz targets three things: a way to fail and abort, exact equality for every record a
 * run produces, and a check of invariants that any engine result must meet. The `same` overloads
 * build on each other. Scalars compare bit for bit or by value, vectors element by element, and
 * records and snapshots field by field, so two results match only when every curve, fill, event,
 * ledger entry and snapshot field matches. check_engine_result takes the Counters a run started
 * from, built by counters_of, and checks the result's ids, sequences and counters against the
 * records that use them up.
 */
#pragma once

// Checks shared by the fuzz targets. A failed check prints what broke and aborts, which the
// driver turns into a saved input and a replay command.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/arith.hpp"
#include "core/extensions.hpp"
#include "core/results.hpp"

namespace tarvix::fuzz {

// std::abort does not flush stdio streams, so the explicit flush gets the message out before the
// process ends; the function never returns, so callers need no value after it.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "\nfailure: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Takes a C string, so a passing check builds no std::string; one is built only when the check
// fails.
inline void check(bool ok, const char* what) {
    if (!ok)
        fail(what);
}

/// An exception's message must be one of the system's own.
inline void expect_message(const char* got, std::initializer_list<const char*> allowed) {
    // A linear scan with strcmp, so messages match by content and not by pointer; an empty allowed
    // list fails every message, and got must not be null.
    for (const char* m : allowed)
        if (std::strcmp(got, m) == 0)
            return;
    fail(std::string("unexpected error message: \"") + got + "\"");
}

/// Bit equality: NaN equals the same NaN, and 0.0 differs from -0.0.
inline bool same(double a, double b) {
    // Compares the eight bytes with memcmp instead of ==, because == would make two identical
    // records holding NaN unequal and would hide a sign change of zero between two runs.
    return std::memcmp(&a, &b, sizeof a) == 0;
}
// One overload per field type, so each record field below resolves to an exact match with no
// integer widening and no conversion to double; enums compare by value.
inline bool same(std::int64_t a, std::int64_t b) {
    return a == b;
}
inline bool same(std::uint64_t a, std::uint64_t b) {
    return a == b;
}
inline bool same(std::int8_t a, std::int8_t b) {
    return a == b;
}
inline bool same(std::uint8_t a, std::uint8_t b) {
    return a == b;
}
inline bool same(bool a, bool b) {
    return a == b;
}
inline bool same(OrderType a, OrderType b) {
    return a == b;
}
inline bool same(AuditEventType a, AuditEventType b) {
    return a == b;
}

// Declared ahead of the vector comparison, which finds them by ordinary lookup.
bool same(const Fill& a, const Fill& b);
bool same(const AuditEvent& a, const AuditEvent& b);
bool same(const LedgerEntry& a, const LedgerEntry& b);
bool same(const ExitEvent& a, const ExitEvent& b);

// Sizes first, then each element with the overload for T, stopping at the first mismatch; two
// empty vectors are equal.
template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i]))
            return false;
    return true;
}

// All fourteen Fill fields are joined by &&, so the first differing field ends the comparison; a
// field added to Fill goes unchecked until it is added here.
inline bool same(const Fill& a, const Fill& b) {
    return same(a.timestamp, b.timestamp) && same(a.order_id, b.order_id) &&
           same(a.parent_order_id, b.parent_order_id) && same(a.asset, b.asset) &&
           same(a.price, b.price) && same(a.quantity, b.quantity) &&
           same(a.remaining_quantity, b.remaining_quantity) && same(a.fee, b.fee) &&
           same(a.venue_id, b.venue_id) && same(a.gross_price, b.gross_price) &&
           same(a.maker_fee_bps, b.maker_fee_bps) && same(a.taker_fee_bps, b.taker_fee_bps) &&
           same(a.net_price, b.net_price) && same(a.order_type, b.order_type);
}

inline bool same(const AuditEvent& a, const AuditEvent& b) {
    return same(a.timestamp, b.timestamp) && same(a.order_id, b.order_id) &&
           same(a.parent_order_id, b.parent_order_id) && same(a.asset, b.asset) &&
           same(a.type, b.type) && same(a.value, b.value);
}

inline bool same(const LedgerEntry& a, const LedgerEntry& b) {
    return same(a.sequence, b.sequence) && same(a.timestamp, b.timestamp) &&
           same(a.order_id, b.order_id) && same(a.parent_order_id, b.parent_order_id) &&
           same(a.asset, b.asset) && same(a.type, b.type) && same(a.quantity, b.quantity) &&
           same(a.remaining_quantity, b.remaining_quantity) && same(a.price, b.price) &&
           same(a.cash_after, b.cash_after) && same(a.equity_after, b.equity_after) &&
           same(a.value, b.value);
}

// kind is compared with == directly, as no same overload covers its type.
inline bool same(const ExitEvent& a, const ExitEvent& b) {
    return same(a.timestamp, b.timestamp) && same(a.row, b.row) && same(a.asset, b.asset) &&
           same(a.parent_order_id, b.parent_order_id) && a.kind == b.kind &&
           same(a.trigger_price, b.trigger_price);
}

// Field by field over every per-column vector of the extension state and the latency generator; as
// with Fill, a new field must be added here or differences in it pass unseen.
inline bool same(const ExtensionSnapshot& a, const ExtensionSnapshot& b) {
    return same(a.stop_parent_order_ids, b.stop_parent_order_ids) &&
           same(a.stop_prices, b.stop_prices) && same(a.stops_triggered, b.stops_triggered) &&
           same(a.entry_prices, b.entry_prices) && same(a.best_prices, b.best_prices) &&
           same(a.tracked_positions, b.tracked_positions) &&
           same(a.exits_latched, b.exits_latched) && same(a.latched_targets, b.latched_targets) &&
           same(a.exit_order_ids, b.exit_order_ids) &&
           same(a.exit_order_stop_losses, b.exit_order_stop_losses) &&
           same(a.exit_order_take_profits, b.exit_order_take_profits) &&
           same(a.exit_order_trailing_stops, b.exit_order_trailing_stops) &&
           same(a.exits_attached, b.exits_attached) &&
           same(a.stop_loss_prices, b.stop_loss_prices) &&
           same(a.take_profit_prices, b.take_profit_prices) &&
           same(a.trailing_stops, b.trailing_stops) &&
           same(a.latency_generator, b.latency_generator);
}

/// Every field but next_ledger_sequence, which a restore moves on by its own ledger entry.
inline bool same_book(const EngineSnapshot& a, const EngineSnapshot& b) {
    // Covers the scalar book and the seven pending_* vectors, which hold one PendingOrder field
    // each, one entry per column.
    return same(a.next_row, b.next_row) && same(a.cash, b.cash) &&
           same(a.peak_equity, b.peak_equity) && same(a.total_fees, b.total_fees) &&
           same(a.total_borrow_cost, b.total_borrow_cost) &&
           same(a.total_cash_yield, b.total_cash_yield) && same(a.turnover, b.turnover) &&
           same(a.submitted_orders, b.submitted_orders) && same(a.filled_orders, b.filled_orders) &&
           same(a.rejected_orders, b.rejected_orders) &&
           same(a.next_parent_order_id, b.next_parent_order_id) &&
           same(a.next_child_order_id, b.next_child_order_id) &&
           same(a.halted_by_risk, b.halted_by_risk) && same(a.positions, b.positions) &&
           same(a.pending_parent_order_ids, b.pending_parent_order_ids) &&
           same(a.pending_target_positions, b.pending_target_positions) &&
           same(a.pending_remaining_quantities, b.pending_remaining_quantities) &&
           same(a.pending_limit_prices, b.pending_limit_prices) &&
           same(a.pending_order_types, b.pending_order_types) &&
           same(a.pending_ready_indices, b.pending_ready_indices) &&
           same(a.pending_active, b.pending_active);
}

// Full equality: the book plus the ledger sequence.
inline bool same(const EngineSnapshot& a, const EngineSnapshot& b) {
    return same_book(a, b) && same(a.next_ledger_sequence, b.next_ledger_sequence);
}

// Compares the result's snapshot with the full same, so next_ledger_sequence counts here, unlike
// in same_book.
inline bool same(const BacktestResult& a, const BacktestResult& b) {
    return same(a.ending_cash, b.ending_cash) && same(a.ending_equity, b.ending_equity) &&
           same(a.pnl, b.pnl) && same(a.turnover, b.turnover) && same(a.total_fees, b.total_fees) &&
           same(a.total_borrow_cost, b.total_borrow_cost) &&
           same(a.total_cash_yield, b.total_cash_yield) && same(a.peak_equity, b.peak_equity) &&
           same(a.max_drawdown, b.max_drawdown) && same(a.submitted_orders, b.submitted_orders) &&
           same(a.filled_orders, b.filled_orders) && same(a.rejected_orders, b.rejected_orders) &&
           same(a.halted_by_risk, b.halted_by_risk) && same(a.equity_curve, b.equity_curve) &&
           same(a.cash_curve, b.cash_curve) && same(a.positions, b.positions) &&
           same(a.adjustment_factors, b.adjustment_factors) && same(a.fills, b.fills) &&
           same(a.audit_events, b.audit_events) && same(a.ledger, b.ledger) &&
           same(a.snapshot, b.snapshot);
}

// Counts the events of one type in a single pass; the invariant checks compare these counts with
// the counters.
inline std::int64_t count_type(const std::vector<AuditEvent>& events, AuditEventType type) {
    std::int64_t n = 0;
    for (const AuditEvent& e : events)
        n += e.type == type ? 1 : 0;
    return n;
}

/// The counters a run starts from: those of its snapshot, or of a fresh book.
struct Counters {
    // The defaults match a fresh EngineState: parent ids from 1, child ids from 1000000, and no
    // orders counted.
    std::int64_t parent = 1;
    std::int64_t child = 1000000;
    std::int64_t sequence = 1;
    std::int64_t submitted = 0;
    std::int64_t filled = 0;
    std::int64_t rejected = 0;
};

// A null snapshot yields the fresh defaults; otherwise the brace list copies six snapshot counters
// positionally, so its order must follow the member order of Counters.
inline Counters counters_of(const EngineSnapshot* snap) {
    Counters c;
    if (snap != nullptr)
        c = Counters{snap->next_parent_order_id,
                     snap->next_child_order_id,
                     snap->next_ledger_sequence,
                     snap->submitted_orders,
                     snap->filled_orders,
                     snap->rejected_orders};
    return c;
}

/// Invariants of any engine result over rows x cols (both non-zero) that started from
/// `start`: shapes, ledger numbering, and the agreement of ids and counters with the records.
inline void check_engine_result(const BacktestResult& r,
                                std::size_t rows,
                                std::size_t cols,
                                const Counters& start) {
    // One equity and one cash value per input row, rows outside the run included.
    check(r.equity_curve.size() == rows && r.cash_curve.size() == rows, "curve length");
    check(r.positions.size() == rows * cols && r.adjustment_factors.size() == rows * cols,
          "history size");
    const EngineSnapshot& s = r.snapshot;
    check(s.positions.size() == cols && s.pending_parent_order_ids.size() == cols &&
              s.pending_target_positions.size() == cols &&
              s.pending_remaining_quantities.size() == cols &&
              s.pending_limit_prices.size() == cols && s.pending_order_types.size() == cols &&
              s.pending_ready_indices.size() == cols && s.pending_active.size() == cols,
          "snapshot vector sizes");
    // The flags are stored as uint8, so a value such as 2 fails here even though it would read as
    // true.
    for (std::uint8_t a : s.pending_active)
        check(a == 0 || a == 1, "pending_active holds 0 or 1");
    // next_row may equal rows, once every row has been consumed.
    check(s.next_row <= rows, "next_row within the rows");

    // Ledger sequences rise by one from the starting value, wrapping like every counter.
    std::int64_t seq = start.sequence;
    for (const LedgerEntry& e : r.ledger) {
        check(e.sequence == seq, "ledger sequences rise by one");
        seq = wrap_add(seq, 1);
    }
    // After the loop, seq is the number after the last entry, or start.sequence itself when the
    // ledger is empty.
    check(s.next_ledger_sequence == seq, "next_ledger_sequence follows the ledger");
    check(r.ledger.size() <= r.audit_events.size(), "every ledger entry has an audit twin");
    for (const AuditEvent& e : r.audit_events)
        check(static_cast<int>(e.type) >= 0 && static_cast<int>(e.type) <= 12, "audit type");

    // One child id per fill, one parent id per submission.
    const auto fills = static_cast<std::int64_t>(r.fills.size());
    // Only fills consume child ids: for example, a start of 1000000 with 3 fills must end at
    // 1000003.
    check(s.next_child_order_id == wrap_add(start.child, fills), "one child id per fill");
    std::int64_t fill_entries = 0;
    for (const LedgerEntry& e : r.ledger)
        fill_entries += e.type == AuditEventType::FILL_APPLIED ? 1 : 0;
    check(fill_entries == fills, "one FILL_APPLIED ledger entry per fill");
    const std::int64_t submitted = count_type(r.audit_events, AuditEventType::ORDER_SUBMITTED);
    // Submissions are counted from the ORDER_SUBMITTED audit events, and each must have used up
    // one parent id.
    check(s.next_parent_order_id == wrap_add(start.parent, submitted),
          "one parent id per submission");
    check(r.submitted_orders == wrap_add(start.submitted, submitted), "submitted_orders");
    check(r.submitted_orders == s.submitted_orders && r.filled_orders == s.filled_orders &&
              r.rejected_orders == s.rejected_orders,
          "result counters equal snapshot counters");
    // Rejections are the sum of the three rejection event types; a rejection logged under any
    // other type would make this check fail.
    const std::int64_t rejected =
        count_type(r.audit_events, AuditEventType::ORDER_REJECTED_LIMIT) +
        count_type(r.audit_events, AuditEventType::ORDER_REJECTED_LEVERAGE) +
        count_type(r.audit_events, AuditEventType::ORDER_REJECTED_CASH);
    check(r.rejected_orders == wrap_add(start.rejected, rejected), "rejected_orders");
    // Each booked execution has at least one fill.
    const std::uint64_t booked =
        static_cast<std::uint64_t>(r.filled_orders) - static_cast<std::uint64_t>(start.filled);
    check(booked <= static_cast<std::uint64_t>(fills), "no more booked executions than fills");
    // The halt and the snapshot load are each logged at most once per run.
    check(count_type(r.audit_events, AuditEventType::RISK_KILL_SWITCH) <= 1,
          "the kill switch fires at most once");
    check(count_type(r.audit_events, AuditEventType::SNAPSHOT_LOADED) <= 1,
          "at most one snapshot load");
}

} // namespace tarvix::fuzz
