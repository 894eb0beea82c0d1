// Appending to the event lists of a run.

#include "engine/event_log.hpp"

#include "core/arith.hpp"
#include "engine/memory.hpp"

namespace tarvix {

// Records an audit event alone, with no ledger entry; the corporate-action, roll and expiry steps
// use it, while order events go through write_event.
void write_audit(EventLog& log,
                 std::int64_t timestamp,
                 AuditEventType type,
                 std::int64_t order_id,
                 std::int64_t parent_order_id,
                 std::int64_t asset,
                 double value) {
    append_record(log.audit_events,
                  AuditEvent{timestamp, order_id, parent_order_id, asset, type, value});
}

void write_event(EventLog& log,
                 const AuditEvent& event,
                 double cash_after,
                 std::int64_t quantity,
                 std::int64_t remaining_quantity,
                 double price,
                 double ledger_value,
                 double equity_after) {
    // The audit record is appended first, then its ledger twin, so each call grows both lists by
    // one and they stay in step.
    append_record(log.audit_events, event);
    LedgerEntry entry;
    // The entry takes the current sequence and the counter then advances with wrap_add, so
    // numbering wraps instead of overflowing.
    entry.sequence = log.next_ledger_sequence;
    log.next_ledger_sequence = wrap_add(log.next_ledger_sequence, 1);
    entry.timestamp = event.timestamp;
    entry.order_id = event.order_id;
    entry.parent_order_id = event.parent_order_id;
    entry.asset = event.asset;
    entry.type = event.type;
    entry.quantity = quantity;
    entry.remaining_quantity = remaining_quantity;
    entry.price = price;
    entry.cash_after = cash_after;
    entry.equity_after = equity_after;
    entry.value = ledger_value;
    append_record(log.ledger, entry);
}

void write_fill(EventLog& log, const Fill& fill) {
    append_record(log.fills, fill);
}

} // namespace tarvix
