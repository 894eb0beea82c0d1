// Fuzz target of run_engine and the engine session: random shapes, market data, targets,
// configurations (extreme and negative values, empty and huge lists), snapshots and row ranges.
// A run must either throw one of the engine's own input errors or return a result that keeps
// the engine's invariants; the same call twice must give the same result, bit for bit; a narrow
// book padded with flat columns up to the width where the engine settles tests from bounded sums
// must give the narrow book's result; a result's snapshot must restore to the same book; a
// session advanced in random spans must give the call's result; and with random extensions
// (an open, stop prices, options) a session in random spans must give the result, the exits and
// the extension state of the same session run in one span.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/bounded_sums.hpp"
#include "engine/engine.hpp"
#include "engine/session.hpp"
#include "fuzz/checks.hpp"
#include "fuzz/engine_input.hpp"

namespace tarvix::fuzz {
namespace {

struct EngineCall {
    std::size_t rows = 0;
    std::size_t cols = 0;
    MarketStorage market; ///< lengths drawn apart from the shape, to test the checks
    BacktestConfig config;
    bool has_snapshot = false;
    EngineSnapshot snapshot;
    std::uint64_t start_row = 0;
    std::uint64_t end_row = UINT64_MAX;
};

std::vector<std::int64_t> take_timestamps(ByteSource& in, std::size_t n) {
    std::vector<std::int64_t> ts(n);
    const std::int64_t base = take_int64(in, -5, 5);
    const std::uint8_t style = take_u8(in) % 4;
    std::uint64_t state = take_u64(in);
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::int64_t>(i);
        switch (style) {
            case 0:
            case 1:
                ts[i] = wrap_add(base, k);
                break;
            case 2:
                ts[i] = wrap_add(base, k / 2); // repeated stamps
                break;
            default:
                ts[i] = static_cast<std::int64_t>(next_random(state) % 8);
                break;
        }
    }
    return ts;
}

/// The cells of `base` moved by up to `spread` (as a fraction) in direction `sign`.
std::vector<double> around(const std::vector<double>& base,
                           std::size_t n,
                           double spread,
                           double sign,
                           std::uint64_t seed) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double unit = static_cast<double>(next_random(seed) >> 11) * 0x1p-53;
        out[i] = (i < base.size() ? base[i] : 100.0) * (1.0 + sign * spread * unit);
    }
    return out;
}

/// Sets max_gross_leverage within a few units in the last place of a leverage the first row
/// tests: the row gate's (all clamped targets) or one asset's prospective one (its clamped
/// target, every other asset at its restored position). That is the knife edge where a test
/// settled from a bound rather than from the column-order sum would go wrong first.
void aim_at_the_leverage_ceiling(EngineCall& c, ByteSource& in) {
    const std::size_t r = static_cast<std::size_t>(c.start_row);
    if (r >= c.rows || c.market.close.size() != c.rows * c.cols ||
        c.market.target_positions.size() != c.rows * c.cols)
        return;
    const BacktestConfig& cfg = c.config;
    const bool restored = c.has_snapshot && c.snapshot.positions.size() == c.cols;
    // The asset whose prospective leverage is aimed at; cols: the row gate.
    const std::size_t aim = take_range(in, 0, c.cols);
    double gross = 0.0;
    for (std::size_t j = 0; j < c.cols; ++j) {
        std::int64_t limit = cfg.max_position;
        if (c.market.asset_max_positions.size() == c.cols && c.market.asset_max_positions[j] >= 1)
            limit = c.market.asset_max_positions[j];
        const std::int64_t t = c.market.target_positions[r * c.cols + j];
        const std::int64_t low = cfg.allow_short ? wrap_neg(limit) : 0;
        std::int64_t lots = t < low ? low : t > limit ? limit : t;
        if (aim < c.cols && j != aim)
            lots = restored ? c.snapshot.positions[j] : 0;
        gross += std::fabs(notional(lots, cfg.lot_size, c.market.close[r * c.cols + j]));
    }
    const double cash = restored ? c.snapshot.cash : cfg.starting_cash;
    double ceiling = cash > 1.0 ? gross / cash : gross;
    const int steps = static_cast<int>(take_range(in, 0, 6)) - 3;
    for (int k = 0; k < steps; ++k)
        ceiling = std::nextafter(ceiling, std::numeric_limits<double>::infinity());
    for (int k = 0; k > steps; --k)
        ceiling = std::nextafter(ceiling, -std::numeric_limits<double>::infinity());
    c.config.max_gross_leverage = ceiling;
}

EngineCall take_call(ByteSource& in) {
    EngineCall c;
    c.rows = take_range(in, 1, 24);
    c.cols = take_range(in, 1, 5);
    if (one_in(in, 32)) {
        c.rows = take_range(in, 0, 300);
        c.cols = take_range(in, 0, 40);
    }
    if (one_in(in, 32))
        (one_in(in, 2) ? c.rows : c.cols) = 0;
    const std::size_t cells = c.rows * c.cols;
    c.market.timestamps = take_timestamps(in, take_length(in, c.rows));

    const double level = take_double(in, 0.5, 500.0);
    c.market.close = fill_doubles(take_pattern(in), take_length(in, cells), level);
    const double spread = take_double(in, 0.0, 0.1);
    if (one_in(in, 8)) {
        c.market.high = fill_doubles(take_pattern(in), take_length(in, cells), level);
        c.market.low = fill_doubles(take_pattern(in), take_length(in, cells), level);
    } else {
        c.market.high = around(c.market.close, take_length(in, cells), spread, 1.0, take_u64(in));
        c.market.low = around(c.market.close, take_length(in, cells), spread, -1.0, take_u64(in));
    }
    c.market.volume =
        fill_doubles(take_pattern(in), take_length(in, cells), take_double(in, 0.0, 1e5));
    c.market.bid = around(c.market.close, take_length(in, cells), spread / 2, -1.0, take_u64(in));
    c.market.ask = around(c.market.close, take_length(in, cells), spread / 2, 1.0, take_u64(in));

    const std::int64_t span = take_int64(in, 0, 30);
    c.market.target_positions = fill_int64(take_pattern(in), take_length(in, cells), span, c.cols);
    {
        std::uint64_t s = take_u64(in);
        const std::uint8_t style = take_u8(in) % 4;
        c.market.order_types.resize(take_length(in, cells));
        for (auto& t : c.market.order_types) {
            const std::uint64_t r = next_random(s);
            t = style == 0   ? 0
                : style == 3 ? static_cast<std::int8_t>(r)
                             : static_cast<std::int8_t>(r % 2);
        }
    }
    c.market.limit_prices =
        around(c.market.close, take_length(in, cells), spread, 1.0, take_u64(in));
    if (one_in(in, 2)) {
        std::uint64_t s = take_u64(in);
        for (double& p : c.market.limit_prices)
            if (next_random(s) % 4 == 0)
                p = next_random(s) % 2 ? -p : std::numeric_limits<double>::quiet_NaN();
    }

    if (one_in(in, 3)) {
        std::uint64_t s = take_u64(in);
        c.market.tradable_mask.resize(take_length(in, c.rows));
        for (auto& v : c.market.tradable_mask)
            v = static_cast<std::uint8_t>(next_random(s) % 5 == 0 ? 0 : next_random(s));
    }
    if (one_in(in, 3)) {
        c.market.asset_max_positions.resize(take_length(in, c.cols));
        for (auto& v : c.market.asset_max_positions)
            v = take_int64(in, -2, 40);
    }
    if (one_in(in, 3)) {
        c.market.asset_notional_limits.resize(take_length(in, c.cols));
        for (auto& v : c.market.asset_notional_limits)
            v = take_double(in, -10.0, 1e5);
    }

    c.config = take_config(in, c.cols, c.market.timestamps);
    if (one_in(in, 4)) {
        c.has_snapshot = true;
        c.snapshot = take_snapshot(in, c.cols, c.rows);
    }
    if (one_in(in, 2))
        c.end_row = take_uint64(in, 0, c.rows + 2);
    if (one_in(in, 3))
        c.start_row = one_in(in, 8) ? take_uint64(in, 0, c.rows + 2)
                                    : take_range(in, 0, std::min<std::uint64_t>(c.end_row, c.rows));
    if (one_in(in, 4))
        aim_at_the_leverage_ceiling(c, in);
    return c;
}

BacktestResult run(const EngineCall& c,
                   const EngineSnapshot* snapshot,
                   std::uint64_t start_row,
                   std::uint64_t end_row) {
    return run_engine(c.market.view(c.rows, c.cols), c.config, snapshot, start_row, end_row);
}

/// Row-major rows x cols cells widened to rows x width, new cells set to `fill`.
template <class T>
std::vector<T>
widen(const std::vector<T>& v, std::size_t rows, std::size_t cols, std::size_t width, T fill) {
    std::vector<T> out(rows * width, fill);
    for (std::size_t r = 0; r < rows; ++r)
        std::copy(v.begin() + r * cols, v.begin() + (r + 1) * cols, out.begin() + r * width);
    return out;
}

/// The same book with flat columns appended up to `width`: no position, no target, no order
/// and no event refers to them. Their close is -1.0, so every notional of theirs is -0.0 (and
/// its absolute value +0.0), which leaves every signed and every absolute sum as it was, the
/// sign of a zero included. References to columns beyond the book stay beyond it.
EngineCall padded(const EngineCall& c, std::size_t width) {
    EngineCall w = c;
    const std::size_t rows = c.rows;
    const std::size_t cols = c.cols;
    w.cols = width;
    w.market.close = widen(c.market.close, rows, cols, width, -1.0);
    w.market.high = widen(c.market.high, rows, cols, width, -1.0);
    w.market.low = widen(c.market.low, rows, cols, width, -1.0);
    w.market.volume = widen(c.market.volume, rows, cols, width, 100.0);
    w.market.bid = widen(c.market.bid, rows, cols, width, -1.0);
    w.market.ask = widen(c.market.ask, rows, cols, width, -1.0);
    w.market.target_positions =
        widen<std::int64_t>(c.market.target_positions, rows, cols, width, 0);
    w.market.order_types = widen<std::int8_t>(c.market.order_types, rows, cols, width, 0);
    w.market.limit_prices =
        widen(c.market.limit_prices, rows, cols, width, std::numeric_limits<double>::quiet_NaN());
    if (!w.market.asset_max_positions.empty())
        w.market.asset_max_positions.resize(width, 0);
    if (!w.market.asset_notional_limits.empty())
        w.market.asset_notional_limits.resize(width, 0.0);

    const auto beyond = [&](std::int64_t& column) {
        if (column >= static_cast<std::int64_t>(cols))
            column = std::numeric_limits<std::int64_t>::max();
    };
    RecordList<Instrument> instruments;
    for (std::size_t i = 0; i < c.config.instruments.size() && i < cols; ++i) {
        Instrument inst = c.config.instruments[i];
        beyond(inst.underlying_asset);
        instruments.push_back(inst);
    }
    w.config.instruments = instruments;
    for (FutureRoll& roll : w.config.future_rolls) {
        beyond(roll.from_asset);
        beyond(roll.to_asset);
    }
    for (CorporateAction& action : w.config.corporate_actions)
        beyond(action.asset);

    if (c.has_snapshot) {
        EngineSnapshot& s = w.snapshot;
        s.positions.resize(width, 0);
        s.pending_parent_order_ids.resize(width, 0);
        s.pending_target_positions.resize(width, 0);
        s.pending_remaining_quantities.resize(width, 0);
        s.pending_limit_prices.resize(width, std::numeric_limits<double>::quiet_NaN());
        s.pending_order_types.resize(width, 0);
        s.pending_ready_indices.resize(width, 0);
        s.pending_active.resize(width, 0);
    }
    return w;
}

/// The first `cols` of every row of a rows x width history.
template <class T>
std::vector<T>
narrowed(const std::vector<T>& v, std::size_t rows, std::size_t width, std::size_t cols) {
    std::vector<T> out;
    for (std::size_t r = 0; r < rows; ++r)
        out.insert(out.end(), v.begin() + r * width, v.begin() + r * width + cols);
    return out;
}

BacktestResult unnumbered(BacktestResult r) {
    for (LedgerEntry& e : r.ledger) {
        e.sequence = 0;
        e.equity_after = 0.0;
    }
    return r;
}

/// A wide result cut back to the first `cols` columns. A gated row rejects every column, the
/// flat ones too: those rejections are removed and the counters they moved set back. Removing
/// them shifts later ledger sequences and equity stamps, so both are cleared, here and in the
/// narrow result it is compared with (each run's own numbering is checked on its own).
BacktestResult narrowed(BacktestResult r, std::size_t rows, std::size_t width, std::size_t cols) {
    const auto padding_gate = [&](const auto& e) {
        return e.type == AuditEventType::ORDER_REJECTED_LEVERAGE &&
               e.asset >= static_cast<std::int64_t>(cols);
    };
    r.audit_events.erase(std::remove_if(r.audit_events.begin(), r.audit_events.end(), padding_gate),
                         r.audit_events.end());
    const std::size_t entries = r.ledger.size();
    r.ledger.erase(std::remove_if(r.ledger.begin(), r.ledger.end(), padding_gate), r.ledger.end());
    const auto removed = static_cast<std::int64_t>(entries - r.ledger.size());
    r.rejected_orders = wrap_sub(r.rejected_orders, removed);
    r.snapshot.rejected_orders = wrap_sub(r.snapshot.rejected_orders, removed);
    r.snapshot.next_ledger_sequence = wrap_sub(r.snapshot.next_ledger_sequence, removed);

    r.positions = narrowed(r.positions, rows, width, cols);
    r.adjustment_factors = narrowed(r.adjustment_factors, rows, width, cols);
    EngineSnapshot& s = r.snapshot;
    s.positions.resize(cols);
    s.pending_parent_order_ids.resize(cols);
    s.pending_target_positions.resize(cols);
    s.pending_remaining_quantities.resize(cols);
    s.pending_limit_prices.resize(cols);
    s.pending_order_types.resize(cols);
    s.pending_ready_indices.resize(cols);
    s.pending_active.resize(cols);
    return unnumbered(std::move(r));
}

/// What a session runs beyond the call: the open, the stop prices of its spans, the options,
/// and strategy orders: new-order flags, attached exits and execution orders.
struct Extensions {
    std::vector<double> open;        ///< empty: none
    std::vector<double> stop_prices; ///< empty: none
    ExtensionOptions options;
    std::vector<std::uint8_t> new_orders; ///< empty: none, as every one below
    std::vector<double> stop_losses;
    std::vector<double> take_profits;
    std::vector<double> trailing_stops;
    std::vector<std::int64_t> execution_order;
};

/// Prices around the closes on the side `sign`, a third of them NaN (none).
std::vector<double>
exit_prices(ByteSource& in, const EngineCall& c, std::size_t cells, double sign) {
    std::vector<double> prices =
        around(c.market.close, cells, take_double(in, 0.0, 0.1), sign, take_u64(in));
    std::uint64_t seed = take_u64(in);
    for (double& p : prices)
        if (next_random(seed) % 3 == 0 || !(p > 0.0))
            p = std::numeric_limits<double>::quiet_NaN();
    return prices;
}

/// A distance of an exit: mostly ordinary fractions or none, sometimes one a session refuses.
double take_distance(ByteSource& in) {
    if (one_in(in, 3))
        return std::numeric_limits<double>::quiet_NaN();
    if (one_in(in, 64))
        return take_double(in, -0.1, 0.0);
    return take_double(in, 0.001, 0.3);
}

Extensions take_extensions(ByteSource& in, const EngineCall& c) {
    Extensions x;
    const std::size_t cells = c.rows * c.cols;
    const double spread = take_double(in, 0.0, 0.05);
    if (one_in(in, 2)) {
        x.open =
            one_in(in, 8)
                ? fill_doubles(take_pattern(in), take_length(in, cells), 100.0)
                : around(c.market.close, cells, spread, take_bool(in) ? 1.0 : -1.0, take_u64(in));
    }
    if (one_in(in, 2)) {
        x.stop_prices =
            around(c.market.close, cells, spread, take_bool(in) ? 1.0 : -1.0, take_u64(in));
        std::uint64_t seed = take_u64(in);
        for (double& p : x.stop_prices)
            if (next_random(seed) % 3 == 0)
                p = next_random(seed) % 8 == 0 ? std::numeric_limits<double>::infinity()
                                               : std::numeric_limits<double>::quiet_NaN();
    }
    ExtensionOptions& o = x.options;
    o.sells_first = take_bool(in);
    o.leverage_on_equity = take_bool(in);
    if (one_in(in, 2)) {
        o.fee_per_unit = take_double(in, 0.0, 0.05);
        o.fee_per_order = take_double(in, 0.0, 2.0);
        o.min_fee_per_order = take_double(in, 0.0, 2.0);
        o.max_fee_fraction = take_double(in, 0.0, 0.01);
    }
    if (one_in(in, 2))
        o.latency_seed = take_u64(in);
    for (std::vector<double>* d : {&o.stop_loss, &o.take_profit, &o.trailing_stop}) {
        if (!one_in(in, 2))
            continue;
        d->resize(take_length(in, c.cols));
        for (double& v : *d)
            v = take_distance(in);
    }
    if (one_in(in, 2)) {
        std::uint64_t seed = take_u64(in);
        x.new_orders.resize(cells);
        for (std::uint8_t& f : x.new_orders)
            f = next_random(seed) % 4 == 0 ? 1 : 0;
    }
    if (one_in(in, 2)) {
        const double sign = take_bool(in) ? 1.0 : -1.0;
        x.stop_losses = exit_prices(in, c, cells, -sign);
        x.take_profits = exit_prices(in, c, cells, sign);
        x.trailing_stops.resize(cells);
        for (double& v : x.trailing_stops)
            v = take_distance(in);
    }
    if (one_in(in, 2) && c.cols > 0) {
        // A random permutation per row, now and then one that repeats a column.
        std::uint64_t seed = take_u64(in);
        x.execution_order.resize(cells);
        for (std::size_t r = 0; r < c.rows; ++r) {
            std::int64_t* row = x.execution_order.data() + r * c.cols;
            for (std::size_t k = 0; k < c.cols; ++k)
                row[k] = static_cast<std::int64_t>(k);
            for (std::size_t k = c.cols - 1; k > 0; --k)
                std::swap(row[k], row[next_random(seed) % (k + 1)]);
        }
        if (one_in(in, 32))
            x.execution_order[0] = x.execution_order.back();
    }
    return x;
}

/// A session's result and what it keeps beside it.
struct SessionRun {
    BacktestResult result;
    std::vector<ExitEvent> exits;
    ExtensionSnapshot extension;
};

template <class T>
ArrayView<T>
rows_of(const std::vector<T>& v, std::size_t first, std::size_t rows, std::size_t cols) {
    if (v.empty())
        return {};
    return {v.data() + first * cols, rows * cols};
}

/// The rows of the call through an engine session, in spans whose lengths `in` chooses (all
/// of them in one span when `whole`).
SessionRun run_session(const EngineCall& c,
                       const EngineSnapshot* snapshot,
                       const Extensions& x,
                       ByteSource& in,
                       bool whole) {
    MarketInputs market = c.market.view(c.rows, c.cols);
    market.open = {x.open.data(), x.open.size()};
    EngineSession s =
        open_session(market, c.config, x.options, snapshot, nullptr, c.start_row, c.end_row);
    while (s.run.next_row < s.end_row) {
        const std::size_t left = s.end_row - s.run.next_row;
        const std::size_t rows = whole ? left : take_range(in, 1, left);
        const std::size_t first = s.run.next_row;
        advance_session(s,
                        OrderInputs{rows,
                                    rows_of(c.market.target_positions, first, rows, c.cols),
                                    rows_of(c.market.order_types, first, rows, c.cols),
                                    rows_of(c.market.limit_prices, first, rows, c.cols),
                                    rows_of(x.stop_prices, first, rows, c.cols),
                                    rows_of(x.new_orders, first, rows, c.cols),
                                    rows_of(x.stop_losses, first, rows, c.cols),
                                    rows_of(x.take_profits, first, rows, c.cols),
                                    rows_of(x.trailing_stops, first, rows, c.cols),
                                    rows_of(x.execution_order, first, rows, c.cols)});
    }
    std::size_t live = 0;
    std::size_t latched = 0;
    for (const ExitState& e : s.run.ext.exits) {
        live += exits_live(e) ? 1 : 0;
        latched += e.latched ? 1 : 0;
    }
    check(live == s.run.ext.live_columns && latched == s.run.ext.latched_columns,
          "the counts of live and held columns follow the columns");
    SessionRun out;
    out.exits = s.run.log.exit_events;
    out.extension = take_extension_snapshot(s.run.ext, s.run.latency_rng);
    out.result = finish_session(s);
    return out;
}

/// Every exit names an order submitted for its asset on its row.
void check_exits(const SessionRun& run) {
    for (const ExitEvent& e : run.exits) {
        bool submitted = false;
        for (const AuditEvent& a : run.result.audit_events)
            submitted |= a.type == AuditEventType::ORDER_SUBMITTED &&
                         a.parent_order_id == e.parent_order_id && a.asset == e.asset &&
                         a.timestamp == e.timestamp && a.value == 0.0;
        check(submitted, "an exit submits an order towards a flat position");
    }
}

void expect_engine_error(const std::invalid_argument& e) {
    expect_message(e.what(),
                   {"timestamps length must match row count",
                    "market and target matrices must all match rows * cols",
                    "tradable_mask length must match row count",
                    "asset_max_positions length must match column count",
                    "asset_notional_limits length must match column count",
                    "invalid sizing, participation, queue, or scheduling parameters",
                    "start_row must be <= end_row",
                    "market data contains non-finite values",
                    "snapshot positions size must match column count",
                    "snapshot pending order vectors must match column count",
                    "stop_loss, take_profit and trailing_stop must each be empty or hold one "
                    "value per column",
                    "exit distances must be positive fractions, or NaN for none",
                    "fee_per_unit, fee_per_order, min_fee_per_order and max_fee_fraction must "
                    "be finite and not negative",
                    "stop_losses and take_profits must be positive prices, or NaN for none",
                    "trailing_stops must be positive fractions, or NaN for none",
                    "each row of execution_order must hold every column 0 .. cols - 1 once"});
}

} // namespace
} // namespace tarvix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvix;
    using namespace tarvix::fuzz;
    ByteSource in = byte_source(data, size);
    const EngineCall c = take_call(in);
    const EngineSnapshot* snapshot = c.has_snapshot ? &c.snapshot : nullptr;

    BacktestResult first;
    try {
        first = run(c, snapshot, c.start_row, c.end_row);
    } catch (const std::invalid_argument& e) {
        expect_engine_error(e);
        return 0;
    }
    if (c.rows == 0 || c.cols == 0) {
        check(first.ledger.empty() && first.fills.empty() && first.audit_events.empty() &&
                  first.equity_curve.empty() && first.snapshot.positions.empty(),
              "an empty input gives the empty result");
        return 0;
    }
    check_engine_result(first, c.rows, c.cols, counters_of(snapshot));
    check(same(first, run(c, snapshot, c.start_row, c.end_row)),
          "identical calls give identical results");

    // The same rows through a session, a random span at a time.
    check(same(run_session(c, snapshot, Extensions{}, in, false).result, first),
          "a session in spans gives the result of one call");

    // Extensions switched on at random: spans of any length give what one span gives.
    const Extensions x = take_extensions(in, c);
    try {
        const SessionRun whole = run_session(c, snapshot, x, in, true);
        check_engine_result(whole.result, c.rows, c.cols, counters_of(snapshot));
        check_exits(whole);
        const SessionRun spans = run_session(c, snapshot, x, in, false);
        check(same(spans.result, whole.result) && same(spans.exits, whole.exits) &&
                  same(spans.extension, whole.extension),
              "an extended session in spans gives what one span gives");
    } catch (const std::invalid_argument& e) {
        expect_engine_error(e);
    }

    // Narrow books add their columns in order; books of 8 columns or more may settle a test
    // from a bound instead. Either way the result must be the same, bit for bit.
    if (c.cols < kBoundedSumMinColumns) {
        const std::size_t width = kBoundedSumMinColumns + take_range(in, 0, 24);
        const EngineCall wide = padded(c, width);
        const EngineSnapshot* wide_snapshot = wide.has_snapshot ? &wide.snapshot : nullptr;
        const BacktestResult w = run(wide, wide_snapshot, c.start_row, c.end_row);
        check_engine_result(w, c.rows, width, counters_of(wide_snapshot));
        check(same(narrowed(w, c.rows, width, c.cols), unnumbered(first)),
              "flat columns appended to a book change nothing");
    }

    // Restoring a result's snapshot without running a row gives the same book back; only the
    // ledger moves on by the SNAPSHOT_LOADED entry.
    const EngineSnapshot& saved = first.snapshot;
    const BacktestResult restored = run(c, &saved, saved.next_row, saved.next_row);
    check_engine_result(restored, c.rows, c.cols, counters_of(&saved));
    check(restored.ledger.size() == 1 && same_book(restored.snapshot, saved),
          "a snapshot restores to the same book");

    // The rest of the rows, resumed from the snapshot.
    if (saved.next_row < c.rows) {
        const BacktestResult rest = run(c, &saved, saved.next_row, UINT64_MAX);
        check_engine_result(rest, c.rows, c.cols, counters_of(&saved));
    }
    return 0;
}
