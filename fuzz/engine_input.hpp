/*
 * Decodes fuzz bytes from a ByteSource into a BacktestConfig or an EngineSnapshot, drawing each
 * field in a fixed order so that one byte sequence always decodes to the same input. Ranges are
 * wide and include column indices -1 and cols, negative fees and ratios, and list lengths beyond
 * the column count. Event times mostly land on real row timestamps, so rolls, expiries and
 * corporate actions take effect. Rare branches produce lists of thousands of entries.
 */
#pragma once

// Decoding of configurations and snapshots for the engine and tick-replay fuzz targets.

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/results.hpp"
#include "fuzz/fuzz_input.hpp"

namespace tarvix::fuzz {

/// An enumeration code, any int8 value included.
template <class Enum>
Enum take_code(ByteSource& in, std::int64_t lo, std::int64_t hi) {
    // The drawn integer passes through int8 before the enum cast, so the enum gets an int8-sized
    // code; with lo and hi inside the int8 range, the narrowing changes nothing.
    return static_cast<Enum>(static_cast<std::int8_t>(take_int64(in, lo, hi)));
}

/// A time stamp that rows carry most of the time, so scheduled events do happen.
inline std::int64_t take_event_time(ByteSource& in, const std::vector<std::int64_t>& timestamps) {
    // Unless one_in(in, 8) holds, picks a row timestamp by index; the index range 0..size-1 is
    // only formed for a non-empty list. Otherwise, or with no rows, it takes a time in -2..50 that
    // may match no row.
    if (!timestamps.empty() && !one_in(in, 8))
        return timestamps[take_range(in, 0, timestamps.size() - 1)];
    return take_int64(in, -2, 50);
}

inline std::vector<double> take_curve(ByteSource& in) {
    // Usually 0 to 4 points; the values span -0.2..1.2, past the 0..1 of a probability.
    std::size_t n = take_range(in, 0, 4);
    if (one_in(in, 32))
        n = take_range(in, 0, 5000); // a huge list
    std::vector<double> curve(n);
    for (double& p : curve)
        p = take_double(in, -0.2, 1.2);
    return curve;
}

inline Venue take_venue(ByteSource& in) {
    Venue v;
    // The volume shares in -0.5..1.5 and the fee bps of either sign go beyond plain fractions and
    // charges; a quarter of the venues keep their default curve.
    v.venue_id = take_int64(in, 0, 9);
    v.maker_fee_bps = take_double(in, -5.0, 5.0);
    v.taker_fee_bps = take_double(in, -5.0, 5.0);
    v.one_way_latency_us = take_int64(in, 0, 1000);
    v.volume_share = take_double(in, -0.5, 1.5);
    if (!one_in(in, 4))
        v.fill_probability_curve = take_curve(in);
    return v;
}

/// Every field of a configuration; the lists refer to columns of `cols` and to the given
/// row time stamps most of the time.
inline BacktestConfig
take_config(ByteSource& in, std::size_t cols, const std::vector<std::int64_t>& timestamps) {
    BacktestConfig c;
    // Draws a column from -1 to cols inclusive, so -1 and cols fall just outside the 0..cols-1
    // range at each end.
    const auto col = [&] { return take_int64(in, -1, static_cast<std::int64_t>(cols)); };
    // Starts with 1e6 cash unless one_in(in, 4) holds, in which case any amount from 0 up.
    c.starting_cash = one_in(in, 4) ? take_double(in, 0.0, 1e6) : 1e6;
    c.commission_bps = take_double(in, 0.0, 20.0);
    c.slippage_bps = take_double(in, 0.0, 20.0);
    c.volume_share_impact = take_double(in, 0.0, 0.2);
    c.max_participation_rate = take_double(in, 0.01, 1.0);
    c.default_volume = take_double(in, 0.0, 1e6);
    c.lot_size = take_int64(in, 1, 10);
    c.max_position = take_int64(in, 1, 200);
    c.latency_steps = take_int64(in, -2, 4);
    c.child_order_size = take_int64(in, -1, 20);
    c.child_slice_delay_steps = take_int64(in, 0, 3);
    c.annual_borrow_bps = take_double(in, -50.0, 500.0);
    c.annual_cash_yield_bps = take_double(in, -50.0, 500.0);
    // Each of these falls back to a fixed value about half the time, so the limits sometimes sit
    // at their plain settings and sometimes vary.
    c.max_gross_leverage = one_in(in, 2) ? take_double(in, 0.0, 50.0) : 10.0;
    c.max_drawdown_pct = take_double(in, -0.1, 1.5);
    c.queue_ahead_fraction = one_in(in, 2) ? 0.0 : take_double(in, 0.0, 0.99);
    c.venue_volume_share_cap = one_in(in, 2) ? 1.0 : take_double(in, 0.01, 1.0);
    c.slippage_model = take_code<SlippageModel>(in, 0, 3);
    c.allow_short = take_bool(in);
    c.mark_to_market = take_bool(in);
    c.cancel_orders_outside_session = take_bool(in);
    c.use_bid_ask_execution = take_bool(in);
    c.dividend_reinvestment = take_bool(in);
    c.data_mode = take_code<BacktestConfig::DataMode>(in, 0, 2);
    c.signal_to_order_latency_us = take_int64(in, -100, 100000);
    c.order_to_fill_latency_us = take_int64(in, -100, 100000);
    c.stochastic_latency = take_bool(in);
    c.latency_jitter_sigma = take_double(in, 0.0, 2.0);
    c.latency_drift_model = take_code<BacktestConfig::LatencyDriftModel>(in, 0, 3);
    c.adverse_velocity_threshold = take_double(in, -0.01, 0.1);
    c.adverse_selection_penalty_bps = take_double(in, -10.0, 50.0);
    c.margin_limit = one_in(in, 2) ? 0.0 : take_double(in, -100.0, 1e6);

    // Usually up to 4 venues; one_in(in, 64) allows up to 3000.
    std::size_t venues = take_range(in, 0, 4);
    if (one_in(in, 64))
        venues = take_range(in, 0, 3000); // a huge list
    for (std::size_t i = 0; i < venues; ++i)
        c.venues.push_back(take_venue(in));

    // Up to cols + 2 instruments, so there can be more instruments than columns.
    const std::size_t instruments = take_range(in, 0, cols + 2);
    for (std::size_t i = 0; i < instruments; ++i) {
        Instrument inst;
        inst.type = take_code<InstrumentType>(in, 0, 5);
        inst.expiry_timestamp = take_event_time(in, timestamps);
        inst.strike = take_double(in, 0.0, 200.0);
        inst.underlying_asset = col();
        inst.margin_ratio = take_double(in, -0.5, 1.5);
        c.instruments.push_back(inst);
    }

    const std::size_t rolls = take_range(in, 0, 4);
    for (std::size_t i = 0; i < rolls; ++i) {
        FutureRoll roll;
        roll.from_asset = col();
        roll.to_asset = col();
        roll.roll_timestamp = take_event_time(in, timestamps);
        roll.roll_slippage_bps = take_double(in, -5.0, 50.0);
        c.future_rolls.push_back(roll);
    }

    std::size_t actions = take_range(in, 0, 6);
    if (one_in(in, 64))
        actions = take_range(in, 0, 3000);
    for (std::size_t i = 0; i < actions; ++i) {
        CorporateAction a;
        a.asset = col();
        a.ex_date_timestamp = take_event_time(in, timestamps);
        a.action_type = take_code<CorporateActionType>(in, 0, 4);
        a.ratio_or_amount = take_double(in, -1.0, 4.0);
        c.corporate_actions.push_back(a);
    }
    return c;
}

/// A hand-made snapshot of `cols` columns (some vectors sometimes of the wrong length).
inline EngineSnapshot take_snapshot(ByteSource& in, std::size_t cols, std::size_t rows) {
    EngineSnapshot s;
    // next_row may reach rows + 1, one past the largest value check_engine_result accepts in a
    // result.
    s.next_row = take_uint64(in, 0, rows + 1);
    s.cash = take_double(in, -1e4, 1e6);
    s.peak_equity = take_double(in, -1e4, 1e6);
    s.total_fees = take_double(in, 0.0, 100.0);
    s.total_borrow_cost = take_double(in, 0.0, 100.0);
    s.total_cash_yield = take_double(in, 0.0, 100.0);
    s.turnover = take_double(in, 0.0, 1e5);
    s.submitted_orders = take_int64(in, 0, 100);
    s.filled_orders = take_int64(in, 0, 100);
    s.rejected_orders = take_int64(in, 0, 100);
    // The ids and the sequence may start at 0, unlike the fresh-book defaults of 1 and 1000000.
    s.next_parent_order_id = take_int64(in, 0, 1000);
    s.next_child_order_id = take_int64(in, 0, 2000000);
    s.next_ledger_sequence = take_int64(in, 0, 1000);
    s.halted_by_risk = one_in(in, 8);

    // Each vector draws its own length from take_length, so vectors of one snapshot may differ
    // from cols and from each other.
    const auto n = [&] { return take_length(in, cols); };
    s.positions.resize(n());
    for (auto& v : s.positions)
        v = take_int64(in, -50, 50);
    s.pending_parent_order_ids.resize(n());
    for (auto& v : s.pending_parent_order_ids)
        v = take_int64(in, 0, 20);
    s.pending_target_positions.resize(n());
    for (auto& v : s.pending_target_positions)
        v = take_int64(in, -50, 50);
    s.pending_remaining_quantities.resize(n());
    for (auto& v : s.pending_remaining_quantities)
        v = take_int64(in, -50, 50);
    s.pending_limit_prices.resize(n());
    for (auto& v : s.pending_limit_prices)
        v = take_double(in, 0.0, 200.0);
    s.pending_order_types.resize(n());
    // Codes from -1 to 2, so -1 is included alongside the codes from 0 up.
    for (auto& v : s.pending_order_types)
        v = static_cast<std::int8_t>(take_int64(in, -1, 2));
    s.pending_ready_indices.resize(n());
    // Ready indices run up to rows + 2, past the last row.
    for (auto& v : s.pending_ready_indices)
        v = take_uint64(in, 0, rows + 2);
    s.pending_active.resize(n());
    // Values 0 to 3, so 2 and 3 fall outside the 0 or 1 that check_engine_result demands of a
    // result's flags.
    for (auto& v : s.pending_active)
        v = static_cast<std::uint8_t>(take_range(in, 0, 3));
    return s;
}

} // namespace tarvix::fuzz
