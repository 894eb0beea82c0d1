// The execution step: scheduling, child sizing, pricing, venue split, fills and fees.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/arith.hpp"
#include "engine/booking.hpp"
#include "engine/steps.hpp"

namespace tarvix {

ChildOrderPool make_child_order_pool(std::uint64_t cols, std::int64_t max_position) {
    ChildOrderPool pool;
    // 10 x cols x max_position slots, saturating: the capacity is a limit, not an allocation.
    const std::uint64_t per_col = 10 * static_cast<std::uint64_t>(max_position);
    pool.capacity =
        (max_position > 0 && cols > 0 && per_col / 10 == static_cast<std::uint64_t>(max_position) &&
         cols <= UINT64_MAX / per_col)
            ? cols * per_col
            : UINT64_MAX;
    return pool;
}

std::size_t take_child(ChildOrderPool& pool) {
    std::size_t index;
    if (!pool.free_indices.empty()) {
        index = pool.free_indices.back();
        pool.free_indices.pop_back();
    } else if (pool.slots.size() < pool.capacity) {
        index = pool.slots.size();
        pool.slots.emplace_back();
    } else {
        throw std::runtime_error("child order pool exhausted");
    }
    pool.slots[index] = ChildOrder{};
    return index;
}

void release_child(ChildOrderPool& pool, std::size_t index) {
    pool.free_indices.push_back(index);
}

namespace {

// The helpers of an asset's execution are inlined into both forms of the execution step, the
// one of the specified runs and the extended one, as they were when there was one: called
// twice, the compiler would otherwise keep them apart and every execution would pay the calls.
#define TARVIX_EXECUTION_HELPER [[gnu::always_inline]] inline

/// The venue list of runs that configure none: one fee-free venue that fills everything.
/// Built on first use (thread-safe static initialisation) and only read afterwards.
TARVIX_EXECUTION_HELPER const RecordList<Venue>& default_venues() {
    static const RecordList<Venue> venues{Venue{}};
    return venues;
}

TARVIX_EXECUTION_HELPER const RecordList<Venue>& row_venues(const BacktestConfig& cfg) {
    return cfg.venues.empty() ? default_venues() : cfg.venues;
}

bool eligible(const PendingOrder& slot, std::size_t r) {
    return slot.active && slot.ready_index <= r && slot.remaining_quantity != 0;
}

/// Whether a limit order's price is reached by the bar, or in an extended run by its open.
/// Only code LIMIT is tested: other codes, whatever they are, trade like market orders here.
template <bool Extended>
TARVIX_EXECUTION_HELPER bool
limit_reached(const PendingOrder& slot, const RowContext& row, std::size_t cell) {
    if (slot.order_type != OrderType::LIMIT)
        return true;
    if (std::isnan(slot.limit_price))
        return false;
    const MarketInputs& m = row.market;
    if (slot.remaining_quantity > 0)
        return slot.limit_price >= m.low[cell] ||
               (Extended && row.opens() && slot.limit_price >= m.open[cell]);
    return m.high[cell] >= slot.limit_price ||
           (Extended && row.opens() && m.open[cell] >= slot.limit_price);
}

/// Stop orders: whether asset c's order may trade on this bar. An order with a stop that no
/// bar has reached is dormant; on the bar that reaches it (a buy's stop at or below the high,
/// a sell's at or above the low, or the open beyond it), it triggers and `trigger` becomes the
/// price it trades at: the stop, or the open when the bar opens beyond the stop.
bool stop_allows(const RowContext& row,
                 std::size_t c,
                 const PendingOrder& slot,
                 StopState& stop,
                 double& trigger) {
    if (stop.parent_order_id != slot.parent_order_id || stop.triggered ||
        !std::isfinite(stop.stop_price))
        return true;
    const MarketInputs& m = row.market;
    const std::size_t cell = row.cell(c);
    const double s = stop.stop_price;
    const bool opens = row.opens();
    if (slot.remaining_quantity > 0) {
        if (!(m.high[cell] >= s || (opens && m.open[cell] >= s)))
            return false;
        trigger = opens ? std::max(m.open[cell], s) : s;
    } else {
        if (!(m.low[cell] <= s || (opens && m.open[cell] <= s)))
            return false;
        trigger = opens ? std::min(m.open[cell], s) : s;
    }
    stop.triggered = true;
    return true;
}

/// Child quantity of one row: a signed lot count, or a wait with the value to report.
struct ChildSize {
    std::int64_t quantity = 0; ///< signed lots; 0 when the order waits
    double wait_value = 0.0;   ///< reported with ORDER_WAITING_QUEUE
};

TARVIX_EXECUTION_HELPER ChildSize child_quantity(const PendingOrder& slot,
                                                 double volume,
                                                 const BacktestConfig& cfg) {
    const double vol = std::max(volume, 0.0);
    const double available = cfg.venue_volume_share_cap * vol - cfg.queue_ahead_fraction * vol;
    if (!(available > 0.0))
        return ChildSize{0, 0.0};
    if (available < 1.0)
        return ChildSize{0, available};
    const std::int64_t cap =
        saturating_int64(std::floor(std::min(available, vol * cfg.max_participation_rate)));
    if (cap < 1)
        return ChildSize{0, available};
    // The magnitude is taken unsigned so a remaining quantity of INT64_MIN stays defined;
    // the cap keeps the result within int64.
    const std::uint64_t remaining = slot.remaining_quantity > 0
                                        ? static_cast<std::uint64_t>(slot.remaining_quantity)
                                        : 0 - static_cast<std::uint64_t>(slot.remaining_quantity);
    std::int64_t q =
        static_cast<std::int64_t>(std::min(remaining, static_cast<std::uint64_t>(cap)));
    if (cfg.child_order_size > 0)
        q = std::min(q, cfg.child_order_size);
    return ChildSize{slot.remaining_quantity > 0 ? q : -q, 0.0};
}

/// The quote an order is priced against: the ask for a buy and the bid for a sell with bid/ask
/// execution, else the close. An extended run takes a triggered stop's trigger price (when
/// `trigger` is not NaN) and otherwise the open, when the market has one.
template <bool Extended>
TARVIX_EXECUTION_HELPER double
reference_price(const RowContext& row, std::size_t cell, bool buy, double trigger) {
    const MarketInputs& m = row.market;
    if constexpr (Extended) {
        if (!std::isnan(trigger))
            return trigger;
        if (row.opens())
            return m.open[cell];
    }
    if (row.cfg.use_bid_ask_execution)
        return buy ? m.ask[cell] : m.bid[cell];
    return m.close[cell];
}

/// Price before slippage: the limit against the reference quote, or the quote itself.
TARVIX_EXECUTION_HELPER double base_price(const PendingOrder& slot, bool buy, double reference) {
    // Any code but MARKET with a usable limit is priced against the limit.
    if (slot.order_type != OrderType::MARKET && !std::isnan(slot.limit_price))
        return buy ? std::min(slot.limit_price, reference) : std::max(slot.limit_price, reference);
    return reference;
}

TARVIX_EXECUTION_HELPER double
apply_slippage(double price, double direction, double share, const BacktestConfig& cfg) {
    if (cfg.slippage_model == SlippageModel::NONE)
        return price;
    double b = cfg.slippage_bps;
    if (cfg.slippage_model == SlippageModel::VOLUME_SHARE)
        b += 10000.0 * cfg.volume_share_impact * (share * share);
    return price * (1.0 + direction * b * 1e-4);
}

/// One generator output as a uniform in [0, 1): rounded to nearest, scaled by 2^-64, and
/// kept below 1.0 where the rounding reaches it.
double uniform(LatencyRng& rng) {
    const double u = static_cast<double>(rng()) * 0x1p-64;
    return u >= 1.0 ? 0x1.fffffffffffffp-1 : u;
}

/// One standard normal by the polar method; nothing is carried between draws.
double standard_normal(LatencyRng& rng) {
    for (;;) {
        const double u1 = uniform(rng);
        const double u2 = uniform(rng);
        const double a = 2.0 * u1 - 1.0;
        const double b = 2.0 * u2 - 1.0;
        const double w = a * a + b * b;
        if (w > 1.0 || w == 0.0)
            continue;
        return b * std::sqrt(-2.0 * std::log(w) / w);
    }
}

/// Moves price x against an order of signed quantity q for the configured latency, and
/// applies the adverse-selection penalty on fast bars.
TARVIX_EXECUTION_HELPER double latency_adjusted_price(
    double x, std::int64_t q, double high, double low, const BacktestConfig& cfg, LatencyRng& rng) {
    const std::int64_t latency_us =
        wrap_add(cfg.signal_to_order_latency_us, cfg.order_to_fill_latency_us);
    if (latency_us <= 0 && cfg.adverse_selection_penalty_bps == 0.0)
        return x;
    double lambda = static_cast<double>(latency_us);
    if (cfg.stochastic_latency && cfg.latency_jitter_sigma > 0.0) {
        const double z = standard_normal(rng);
        lambda = std::exp(std::log(std::max(lambda, 1.0)) + cfg.latency_jitter_sigma * z);
    }
    const double days = lambda / 86400000000.0;
    const double d = std::max(days, 0.0);
    const double s = q >= 0 ? 1.0 : -1.0;
    const double rho = high > 0.0 ? std::fabs(high - low) / high : 0.0;
    double y = x;
    if (rho > 0.0) {
        if (cfg.latency_drift_model == BacktestConfig::LatencyDriftModel::GBM)
            y = x * std::exp(std::sqrt(d) * rho * s);
        else if (cfg.latency_drift_model == BacktestConfig::LatencyDriftModel::EMPIRICAL)
            y = x * (1.0 + std::sqrt(d) * rho * s);
    }
    if (cfg.adverse_velocity_threshold > 0.0 && rho > cfg.adverse_velocity_threshold)
        y = y * (1.0 + s * cfg.adverse_selection_penalty_bps * 1e-4);
    return y;
}

/// Lots of the child quantity q routed to venue v; the last venue takes what is left.
TARVIX_EXECUTION_HELPER std::int64_t
venue_allocation(const Venue& v, bool last, std::int64_t q, std::int64_t left) {
    if (last)
        return left;
    const std::int64_t a =
        saturating_int64(std::floor(std::max(v.volume_share, 0.0) * static_cast<double>(q)));
    return std::min(a, left);
}

/// The venue's curve read at the order's queue position, within [0, 1].
TARVIX_EXECUTION_HELPER double fill_probability(const Venue& v, double queue_ahead_fraction) {
    const std::vector<double>& curve = v.fill_probability_curve;
    if (curve.empty())
        return 1.0;
    const std::size_t last = curve.size() - 1;
    const std::int64_t k =
        saturating_int64(std::floor(static_cast<double>(last) * queue_ahead_fraction));
    const std::size_t index = k < 0 ? 0 : std::min(static_cast<std::size_t>(k), last);
    return std::clamp(curve[index], 0.0, 1.0);
}

/// The per-unit and per-order charge of one child fill of `units` units and notional n, raised
/// to the minimum and then cut to the maximum share of the notional (when there is one).
double order_charge(const ExtensionOptions& o, std::int64_t units, double n) {
    double charge = o.fee_per_unit * static_cast<double>(units) + o.fee_per_order;
    charge = std::max(charge, o.min_fee_per_order);
    if (o.max_fee_fraction > 0.0)
        charge = std::min(charge, o.max_fee_fraction * std::fabs(n));
    return charge;
}

/// Records one child fill at venue v and adds it to the asset's execution.
template <bool Extended>
void fill_child(const RowContext& row,
                std::size_t c,
                const PendingOrder& slot,
                const Venue& v,
                std::int64_t filled,
                double gross_price,
                AssetExecution& x,
                EngineState& st,
                ChildOrderPool& pool,
                EventLog& log) {
    const BacktestConfig& cfg = row.cfg;
    const std::int64_t sigma = x.child_quantity > 0 ? filled : -filled;
    const std::int64_t units = wrap_mul(filled, cfg.lot_size);
    const double p = x.price;
    const double n = p * static_cast<double>(units);
    // Commission and taker rate are paid, the maker rate is earned back.
    double fee =
        cfg.commission_bps * 1e-4 * n + n * v.taker_fee_bps * 1e-4 - 1e-4 * n * v.maker_fee_bps;
    if constexpr (Extended)
        if (charges_order_fees(row.opts))
            fee += order_charge(row.opts, units, n);
    const double net_price = units > 1 ? p + fee / static_cast<double>(units) : p + fee;

    const std::int64_t order_id = st.next_child_order_id;
    st.next_child_order_id = wrap_add(st.next_child_order_id, 1);
    const std::size_t index = take_child(pool);
    ChildOrder& child = pool.slots[index];
    child.order_id = order_id;
    child.parent_order_id = slot.parent_order_id;
    child.asset = static_cast<std::int64_t>(c);
    child.quantity = sigma;
    // Measured from the parent's remaining quantity at the start of the row, not reduced by
    // the earlier children of this execution.
    child.remaining_quantity = wrap_sub(slot.remaining_quantity, sigma);
    child.venue_id = v.venue_id;
    child.gross_price = gross_price;
    child.price = p;
    child.fee = fee;
    child.maker_fee_bps = v.maker_fee_bps;
    child.taker_fee_bps = v.taker_fee_bps;
    child.order_type = slot.order_type;

    const std::int64_t ts = row.timestamp();
    write_fill(log,
               Fill{ts,
                    child.order_id,
                    child.parent_order_id,
                    child.asset,
                    child.price,
                    child.quantity,
                    child.remaining_quantity,
                    child.fee,
                    child.venue_id,
                    child.gross_price,
                    child.maker_fee_bps,
                    child.taker_fee_bps,
                    net_price,
                    child.order_type});
    write_event(log,
                AuditEvent{ts,
                           child.order_id,
                           child.parent_order_id,
                           child.asset,
                           AuditEventType::FILL_APPLIED,
                           child.price},
                st.cash,
                child.quantity,
                child.remaining_quantity,
                child.price,
                child.fee);
    release_child(pool, index);

    x.lots_filled = wrap_add(x.lots_filled, filled);
    x.signed_quantity = wrap_add(x.signed_quantity, sigma);
    x.notional += n;
    x.fees += fee;
}

/// Asset c's execution on the row, for an order that may trade on this bar: the child
/// quantity (or a wait), the price, the venue split, the fills and the booking. `trigger`, when
/// not NaN, is the price a triggered stop or exit trades at. Returns true when the booking fired
/// the kill switch.
template <bool Extended>
bool execute_asset(const RowContext& row,
                   const RecordList<Venue>& venues,
                   std::size_t c,
                   double trigger,
                   EngineState& st,
                   ChildOrderPool& pool,
                   LatencyRng& latency_rng,
                   BookNotional& book,
                   ExtensionState& ext,
                   EventLog& log) {
    const MarketInputs& m = row.market;
    const BacktestConfig& cfg = row.cfg;
    const std::size_t venue_count = venues.size();
    const PendingOrder& slot = st.pending_orders[c];
    const std::size_t cell = row.cell(c);

    const ChildSize size = child_quantity(slot, m.volume[cell], cfg);
    if (size.quantity == 0) {
        // The slot stays as it is and tries again on the next row.
        write_event(log,
                    AuditEvent{row.timestamp(),
                               0,
                               slot.parent_order_id,
                               static_cast<std::int64_t>(c),
                               AuditEventType::ORDER_WAITING_QUEUE,
                               size.wait_value},
                    st.cash,
                    0,
                    slot.remaining_quantity,
                    0.0,
                    size.wait_value);
        return false;
    }
    const std::int64_t q = size.quantity;
    const bool buy = q > 0;
    const std::int64_t lots = buy ? q : -q;
    const double share = std::min(static_cast<double>(lots) / std::max(m.volume[cell], 0.0), 1.0);

    const double base = base_price(slot, buy, reference_price<Extended>(row, cell, buy, trigger));
    const double gross_price = apply_slippage(base, buy ? 1.0 : -1.0, share, cfg);

    AssetExecution x;
    x.child_quantity = q;
    x.price = latency_adjusted_price(gross_price, q, m.high[cell], m.low[cell], cfg, latency_rng);

    std::int64_t left = lots;
    for (std::size_t i = 0; i < venue_count && left > 0; ++i) {
        const Venue& v = venues[i];
        const std::int64_t allocated = venue_allocation(v, i + 1 == venue_count, lots, left);
        if (allocated == 0)
            continue;
        const std::int64_t filled = saturating_int64(std::floor(
            fill_probability(v, cfg.queue_ahead_fraction) * static_cast<double>(allocated)));
        // What a venue does not fill stays with the parent for a later row.
        if (filled <= 0)
            continue;
        fill_child<Extended>(row, c, slot, v, filled, gross_price, x, st, pool, log);
        left -= filled;
    }

    if (x.lots_filled == 0)
        return false;
    const std::int64_t before = st.positions[c];
    const std::int64_t parent_order_id = slot.parent_order_id; // booking may clear the slot
    const bool halted = book_execution(row, c, x, st, book, log);
    if constexpr (Extended)
        note_fill(ext, c, before, st.positions[c], x.price, parent_order_id);
    return halted;
}

} // namespace

template <bool Extended>
void execute_orders(const RowContext& row,
                    const DecisionScratch& decision,
                    EngineState& st,
                    ChildOrderPool& pool,
                    LatencyRng& latency_rng,
                    ExtensionState& ext,
                    EventLog& log) {
    // With every slot empty there is nothing to execute.
    if (decision.slots_empty)
        return;
    const RecordList<Venue>& venues = row_venues(row.cfg);
    BookNotional book;
    // Sells first: one pass over the sells, then one over the buys, each in column order, or
    // in the row's execution order when it has one.
    const int passes = Extended && row.opts.sells_first ? 2 : 1;
    const std::int64_t* order = Extended ? row.orders.execution_order : nullptr;
    for (int pass = 0; pass < passes; ++pass) {
        for (std::size_t k = 0; k < row.cols(); ++k) {
            const std::size_t c = order == nullptr ? k : static_cast<std::size_t>(order[k]);
            const PendingOrder& slot = st.pending_orders[c];
            if (!eligible(slot, row.r))
                continue;
            if (passes == 2 && (slot.remaining_quantity < 0) != (pass == 0))
                continue;
            double trigger = std::numeric_limits<double>::quiet_NaN();
            if constexpr (Extended)
                if (!stop_allows(row, c, slot, ext.stops[c], trigger))
                    continue;
            if (!limit_reached<Extended>(slot, row, row.cell(c)))
                continue;
            if (execute_asset<Extended>(
                    row, venues, c, trigger, st, pool, latency_rng, book, ext, log))
                return;
        }
    }
}

template void execute_orders<false>(const RowContext&,
                                    const DecisionScratch&,
                                    EngineState&,
                                    ChildOrderPool&,
                                    LatencyRng&,
                                    ExtensionState&,
                                    EventLog&);
template void execute_orders<true>(const RowContext&,
                                   const DecisionScratch&,
                                   EngineState&,
                                   ChildOrderPool&,
                                   LatencyRng&,
                                   ExtensionState&,
                                   EventLog&);

bool execute_triggered_order(const RowContext& row,
                             std::size_t c,
                             double trigger,
                             EngineState& st,
                             ChildOrderPool& pool,
                             LatencyRng& latency_rng,
                             BookNotional& book,
                             ExtensionState& ext,
                             EventLog& log) {
    return execute_asset<true>(
        row, row_venues(row.cfg), c, trigger, st, pool, latency_rng, book, ext, log);
}

} // namespace tarvix
