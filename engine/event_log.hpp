#pragma once

// The event records of a run: fills, the audit trail and the cash ledger.

#include <cstdint>
#include <vector>

#include "core/extensions.hpp"
#include "core/results.hpp"

namespace tarvix {

/// The three event lists of a run and the ledger's next sequence number, which is taken from
/// the snapshot a run starts from and saved in the snapshot it ends with; and the extensions'
/// own events, which no BacktestResult carries.
struct EventLog {
    std::vector<Fill> fills;
    std::vector<AuditEvent> audit_events;
    std::vector<LedgerEntry> ledger;
    std::int64_t next_ledger_sequence = 1;
    std::vector<ExitEvent> exit_events;
};

/// Appends an audit event that has no ledger twin.
void write_audit(EventLog& log,
                 std::int64_t timestamp,
                 AuditEventType type,
                 std::int64_t order_id,
                 std::int64_t parent_order_id,
                 std::int64_t asset,
                 double value);

/// Appends an audit event and its ledger twin. The ledger entry copies timestamp, type and ids
/// from the audit event and takes the next sequence number.
void write_event(EventLog& log,
                 const AuditEvent& event,
                 double cash_after,
                 std::int64_t quantity,
                 std::int64_t remaining_quantity,
                 double price,
                 double ledger_value,
                 double equity_after = 0.0);

void write_fill(EventLog& log, const Fill& fill);

} // namespace tarvix
