// The books of a run: event and ledger writing, booking of executions, marking and closing
// of rows.

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "core/arith.hpp"
#include "engine/bounded_sums.hpp"
#include "engine/steps.hpp"

namespace tarvix {

void advise_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only whole huge pages inside the buffer can be backed by huge pages.
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (start + bytes) & ~(huge - 1);
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data, (void)bytes;
#endif
}

std::size_t list_reserve_limit() {
    constexpr std::size_t fallback = std::size_t{256} << 20;
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0)
        return std::max(fallback,
                        static_cast<std::size_t>(pages) / 8 * static_cast<std::size_t>(page_size));
#endif
    return fallback;
}

void write_audit(BacktestResult& out,
                 std::int64_t timestamp,
                 AuditEventType type,
                 std::int64_t order_id,
                 std::int64_t parent_order_id,
                 std::int64_t asset,
                 double value) {
    append_record(out.audit_events,
                  AuditEvent{timestamp, order_id, parent_order_id, asset, type, value});
}

void write_event(EngineState& st,
                 BacktestResult& out,
                 const AuditEvent& event,
                 std::int64_t quantity,
                 std::int64_t remaining_quantity,
                 double price,
                 double ledger_value,
                 double equity_after) {
    append_record(out.audit_events, event);
    LedgerEntry entry;
    entry.sequence = st.next_ledger_sequence;
    st.next_ledger_sequence = wrap_add(st.next_ledger_sequence, 1);
    entry.timestamp = event.timestamp;
    entry.order_id = event.order_id;
    entry.parent_order_id = event.parent_order_id;
    entry.asset = event.asset;
    entry.type = event.type;
    entry.quantity = quantity;
    entry.remaining_quantity = remaining_quantity;
    entry.price = price;
    entry.cash_after = st.cash;
    entry.equity_after = equity_after;
    entry.value = ledger_value;
    append_record(out.ledger, entry);
}

double
book_equity(const MarketInputs& m, std::size_t r, std::int64_t lot_size, const EngineState& st) {
    const double* close = m.close.data + m.cell(r, 0);
    double equity = st.cash;
    for (std::size_t c = 0; c < m.cols; ++c)
        equity += notional(st.positions[c], lot_size, close[c]);
    return equity;
}

namespace {

/// Whether the equity after booking asset c, whose position was `before`, provably neither
/// exceeds the peak nor gives a drawdown above the limit; then max(peak, equity) is the peak
/// and the kill switch stays off whatever the column-order sum is, and that sum is not needed.
/// Keeps `book` in step with the position just booked.
bool equity_settled(const MarketInputs& m,
                    std::size_t r,
                    std::size_t c,
                    const BacktestConfig& cfg,
                    std::int64_t before,
                    const EngineState& st,
                    BookEstimate& book) {
    if (m.cols < kBoundedSumMinColumns)
        return false;
    const double* close = m.close.data + m.cell(r, 0);
    if (!book.known) {
        const UnorderedSignedSum s =
            unordered_notional(st.positions.data(), cfg.lot_size, close, m.cols);
        book.known = true;
        book.notional = s.sum;
        book.magnitude = s.magnitude;
        book.operations = 0;
    } else {
        const double old_term = notional(before, cfg.lot_size, close[c]);
        const double new_term = notional(st.positions[c], cfg.lot_size, close[c]);
        book.notional += new_term - old_term;
        book.magnitude += (std::fabs(old_term) + std::fabs(new_term)) + std::fabs(book.notional);
        book.operations += 2;
    }
    // The bound (bounded_sums.hpp). With M the sum of |cash|, every |term| that entered
    // `notional` (at the first sum or through an update) and every intermediate result: the
    // column-order equity, n + 1 signed terms, is within 1.01 n u M of the exact sum of its
    // terms; the first sum of `notional` was within 1.01 n u M of its exact value and each
    // later addition or subtraction within u times its result; the estimate's own addition
    // adds u |estimate|. All of it is below (2.1 n + 3) u M, and error_factor gives twice that
    // for n plus the operations since the first sum.
    const double estimate = st.cash + book.notional;
    const double scale = (std::fabs(st.cash) + book.magnitude) + std::fabs(estimate);
    if (!(scale <= kBoundedMagnitude))
        return false;
    const double margin = scale * error_factor(m.cols + book.operations);
    return estimate + margin <= st.peak_equity &&
           drawdown(st.peak_equity, estimate - margin) <= cfg.max_drawdown_pct;
}

} // namespace

bool book_execution(const MarketInputs& m,
                    std::size_t r,
                    std::size_t c,
                    const BacktestConfig& cfg,
                    const AssetExecution& x,
                    EngineState& st,
                    BookEstimate& book,
                    BacktestResult& out) {
    if (x.lots_filled == 0)
        return false;
    PendingOrder& slot = st.pending_orders[c];
    const std::int64_t ts = m.timestamps[r];
    const double projected_cash =
        st.cash - static_cast<double>(wrap_mul(x.signed_quantity, cfg.lot_size)) * x.price - x.fees;

    // Only a buy from a flat or long book is tested against cash.
    if (projected_cash < 0.0 && st.positions[c] >= 0 && x.child_quantity > 0) {
        st.rejected_orders = wrap_add(st.rejected_orders, 1);
        write_event(st,
                    out,
                    AuditEvent{ts,
                               0,
                               slot.parent_order_id,
                               static_cast<std::int64_t>(c),
                               AuditEventType::ORDER_REJECTED_CASH,
                               projected_cash},
                    x.child_quantity,
                    slot.remaining_quantity,
                    x.price,
                    projected_cash);
        slot = PendingOrder{};
        return false;
    }

    const std::int64_t before = st.positions[c];
    st.cash = projected_cash;
    st.positions[c] = wrap_add(before, x.signed_quantity);
    st.turnover += x.notional;
    st.total_fees += x.fees;
    st.filled_orders = wrap_add(st.filled_orders, 1);
    slot.remaining_quantity = wrap_sub(slot.remaining_quantity, x.signed_quantity);

    if (!equity_settled(m, r, c, cfg, before, st, book)) {
        const double equity = book_equity(m, r, cfg.lot_size, st);
        st.peak_equity = std::max(st.peak_equity, equity);
        const double d = drawdown(st.peak_equity, equity);
        if (d > cfg.max_drawdown_pct && !st.halted_by_risk) {
            fire_kill_switch(ts, equity, d, st, out);
            return true;
        }
    }

    if (slot.remaining_quantity == 0 || st.positions[c] == slot.target_position)
        slot = PendingOrder{};
    else
        slot.ready_index = r + static_cast<std::uint64_t>(cfg.child_slice_delay_steps) + 1;
    return false;
}

double mark_row(const MarketInputs& m,
                std::size_t r,
                const BacktestConfig& cfg,
                const EngineState& st,
                const std::vector<double>& cumulative_adjustment,
                BacktestResult& out) {
    // Rows are marked in order and once each, so row r is the next one of each history.
    out.positions.insert(out.positions.end(), st.positions.begin(), st.positions.end());
    out.adjustment_factors.insert(
        out.adjustment_factors.end(), cumulative_adjustment.begin(), cumulative_adjustment.end());
    return cfg.mark_to_market ? book_equity(m, r, cfg.lot_size, st) : st.cash;
}

void close_row(const MarketInputs& m,
               std::size_t r,
               const BacktestConfig& cfg,
               double row_equity,
               EngineState& st,
               BacktestResult& out) {
    out.cash_curve[r] = st.cash;
    out.equity_curve[r] = row_equity;
    st.peak_equity = std::max(st.peak_equity, row_equity);
    const double d = drawdown(st.peak_equity, row_equity);
    if (d > cfg.max_drawdown_pct && !st.halted_by_risk)
        fire_kill_switch(m.timestamps[r], row_equity, d, st, out);
    out.max_drawdown = std::max(out.max_drawdown, d);
    // The last entry is restamped at every row close until a newer entry follows it.
    if (!out.ledger.empty())
        out.ledger.back().equity_after = row_equity;
}

} // namespace tarvix
