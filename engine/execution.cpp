// The execution step: scheduling, child sizing, pricing, venue split, fills and fees.

#include <algorithm>
#include <cmath>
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

/// The venue list of runs that configure none: one fee-free venue that fills everything.
/// Built on first use (thread-safe static initialisation) and only read afterwards.
const RecordList<Venue>& default_venues() {
    static const RecordList<Venue> venues{Venue{}};
    return venues;
}

bool eligible(const PendingOrder& slot, std::size_t r) {
    return slot.active && slot.ready_index <= r && slot.remaining_quantity != 0;
}

/// Whether a limit order's price is reached by the bar. Only code LIMIT is tested: other
/// codes, whatever they are, trade like market orders here.
bool limit_reached(const PendingOrder& slot, double high, double low) {
    if (slot.order_type != OrderType::LIMIT)
        return true;
    if (std::isnan(slot.limit_price))
        return false;
    return slot.remaining_quantity > 0 ? slot.limit_price >= low : high >= slot.limit_price;
}

/// Child quantity of one row: a signed lot count, or a wait with the value to report.
struct ChildSize {
    std::int64_t quantity = 0; ///< signed lots; 0 when the order waits
    double wait_value = 0.0;   ///< reported with ORDER_WAITING_QUEUE
};

ChildSize child_quantity(const PendingOrder& slot, double volume, const BacktestConfig& cfg) {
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

/// Price before slippage: the limit against the reference quote, or the quote itself.
double base_price(
    const PendingOrder& slot, bool buy, double close, double bid, double ask, bool use_bid_ask) {
    // Any code but MARKET with a usable limit is priced against the limit.
    if (slot.order_type != OrderType::MARKET && !std::isnan(slot.limit_price)) {
        if (buy)
            return std::min(slot.limit_price, use_bid_ask ? ask : close);
        return std::max(slot.limit_price, use_bid_ask ? bid : close);
    }
    if (use_bid_ask)
        return buy ? ask : bid;
    return close;
}

double apply_slippage(double price, double direction, double share, const BacktestConfig& cfg) {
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
double latency_adjusted_price(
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
std::int64_t venue_allocation(const Venue& v, bool last, std::int64_t q, std::int64_t left) {
    if (last)
        return left;
    const std::int64_t a =
        saturating_int64(std::floor(std::max(v.volume_share, 0.0) * static_cast<double>(q)));
    return std::min(a, left);
}

/// The venue's curve read at the order's queue position, within [0, 1].
double fill_probability(const Venue& v, double queue_ahead_fraction) {
    const std::vector<double>& curve = v.fill_probability_curve;
    if (curve.empty())
        return 1.0;
    const std::size_t last = curve.size() - 1;
    const std::int64_t k =
        saturating_int64(std::floor(static_cast<double>(last) * queue_ahead_fraction));
    const std::size_t index = k < 0 ? 0 : std::min(static_cast<std::size_t>(k), last);
    return std::clamp(curve[index], 0.0, 1.0);
}

/// Records one child fill at venue v and adds it to the asset's execution.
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
    const double fee =
        cfg.commission_bps * 1e-4 * n + n * v.taker_fee_bps * 1e-4 - 1e-4 * n * v.maker_fee_bps;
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

} // namespace

void execute_orders(const RowContext& row,
                    const DecisionScratch& decision,
                    EngineState& st,
                    ChildOrderPool& pool,
                    LatencyRng& latency_rng,
                    EventLog& log) {
    // With every slot empty there is nothing to execute.
    if (decision.slots_empty)
        return;
    const MarketInputs& m = row.market;
    const BacktestConfig& cfg = row.cfg;
    const RecordList<Venue>& venues = cfg.venues.empty() ? default_venues() : cfg.venues;
    const std::size_t venue_count = venues.size();
    const std::int64_t ts = row.timestamp();
    BookNotional book;

    for (std::size_t c = 0; c < m.cols; ++c) {
        const PendingOrder& slot = st.pending_orders[c];
        if (!eligible(slot, row.r))
            continue;
        const std::size_t cell = row.cell(c);
        if (!limit_reached(slot, m.high[cell], m.low[cell]))
            continue;

        const ChildSize size = child_quantity(slot, m.volume[cell], cfg);
        if (size.quantity == 0) {
            // The slot stays as it is and tries again on the next row.
            write_event(log,
                        AuditEvent{ts,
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
            continue;
        }
        const std::int64_t q = size.quantity;
        const bool buy = q > 0;
        const std::int64_t lots = buy ? q : -q;
        const double share =
            std::min(static_cast<double>(lots) / std::max(m.volume[cell], 0.0), 1.0);

        const double base = base_price(
            slot, buy, m.close[cell], m.bid[cell], m.ask[cell], cfg.use_bid_ask_execution);
        const double gross_price = apply_slippage(base, buy ? 1.0 : -1.0, share, cfg);

        AssetExecution x;
        x.child_quantity = q;
        x.price =
            latency_adjusted_price(gross_price, q, m.high[cell], m.low[cell], cfg, latency_rng);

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
            fill_child(row, c, slot, v, filled, gross_price, x, st, pool, log);
            left -= filled;
        }

        if (x.lots_filled == 0)
            continue;
        if (book_execution(row, c, x, st, book, log))
            return;
    }
}

} // namespace tarvix
