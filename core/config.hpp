#pragma once

// Enumerations and configuration records: everything a caller tells the engine besides the
// market matrices. Plain values; the engine's input checks decide which values it accepts.

#include <cstdint>
#include <vector>

#include "core/record_list.hpp"

namespace tarvix {

enum class OrderType : std::int8_t { MARKET, LIMIT };

enum class SlippageModel : std::int8_t { NONE, FIXED_BPS, VOLUME_SHARE };

enum class InstrumentType : std::int8_t { EQUITY, OPTION_CALL, OPTION_PUT, FUTURE, FX_FORWARD };

enum class CorporateActionType : std::int8_t { SPLIT, DIVIDEND, SPINOFF, DELISTING };

enum class TickSide : std::int8_t { BID, ASK, TRADE };

enum class AuditEventType : std::int8_t {
    ORDER_SUBMITTED,
    ORDER_REJECTED_LIMIT,
    ORDER_REJECTED_LEVERAGE,
    ORDER_REJECTED_CASH,
    ORDER_CANCELLED_SESSION,
    FILL_APPLIED,
    RISK_KILL_SWITCH,
    ORDER_WAITING_QUEUE,
    ORDER_CANCELLED_REPLACE,
    SNAPSHOT_LOADED,
    OPTION_EXPIRY,
    FUTURE_ROLL,
    MARGIN_LIQUIDATION,
};

/// One execution venue.
struct Venue {
    std::int64_t venue_id = 0;           ///< copied into every fill made at the venue
    double maker_fee_bps = 0.0;          ///< rebate rate earned back on each child
    double taker_fee_bps = 0.0;          ///< rate paid on each child
    std::int64_t one_way_latency_us = 0; ///< carried only; no run reads it
    double volume_share = 1.0; ///< share of a child routed here (the last venue takes the rest)
    /// Fill probability indexed by queue position (queue_ahead_fraction scaled to the curve).
    std::vector<double> fill_probability_curve = {1.0};
};

/// Descriptor of the asset in one column.
struct Instrument {
    InstrumentType type = InstrumentType::EQUITY;
    std::int64_t expiry_timestamp = 0; ///< option expiry, in the unit of the row time stamps
    double strike = 0.0;
    std::int64_t underlying_asset = -1; ///< column of the underlying; negative: the own column
    double margin_ratio = 0.0;          ///< weight in the margin requirement; <= 0: full notional
};

/// One scheduled futures roll.
struct FutureRoll {
    std::int64_t from_asset = 0;
    std::int64_t to_asset = 0;
    std::int64_t roll_timestamp = 0; ///< time stamp of the row on which the roll happens
    double roll_slippage_bps = 0.0;  ///< cost rate on the rolled notional
};

/// One corporate action.
struct CorporateAction {
    std::int64_t asset = 0;
    std::int64_t ex_date_timestamp = 0; ///< time stamp of the row on which the action applies
    CorporateActionType action_type = CorporateActionType::SPLIT;
    double ratio_or_amount = 0.0; ///< split ratio, or cash amount per unit
};

/// One tick of a quote and trade stream.
struct TickEvent {
    std::int64_t timestamp_ns = 0;
    std::int64_t asset = 0;
    double price = 0.0;
    double size = 0.0;
    TickSide side = TickSide::TRADE;
};

/// Settings of one run. Rates ending in _bps are basis points, _us microseconds; quantities
/// are lots.
struct BacktestConfig {
    enum class DataMode : std::int8_t { BAR, TICK };
    enum class LatencyDriftModel : std::int8_t { NONE, GBM, EMPIRICAL };

    double starting_cash = 1000000.0;
    double commission_bps = 0.0;
    double slippage_bps = 0.0;
    double volume_share_impact = 0.05;
    double max_participation_rate = 0.25; ///< largest share of a bar's volume one order takes
    double default_volume = 1000000.0;    ///< volume of cells the tick replay leaves without a tick
    std::int64_t lot_size = 1;            ///< units per lot
    std::int64_t max_position = 1;        ///< position limit in lots
    std::int64_t latency_steps = 0;       ///< rows before a new order may execute
    std::int64_t child_order_size = 0;    ///< lots per child order; 0: no limit
    std::int64_t child_slice_delay_steps = 0; ///< rows between successive slices
    double annual_borrow_bps = 0.0;           ///< yearly rate on short notional (252 rows a year)
    double annual_cash_yield_bps = 0.0;       ///< yearly rate on positive cash (252 rows a year)
    double max_gross_leverage = 10.0;
    double max_drawdown_pct = 1.0; ///< drawdown fraction that fires the kill switch
    double queue_ahead_fraction = 0.0;
    double venue_volume_share_cap = 1.0;
    SlippageModel slippage_model = SlippageModel::VOLUME_SHARE;
    bool allow_short = true;
    bool mark_to_market = true;
    bool cancel_orders_outside_session = true;
    bool use_bid_ask_execution = false;
    bool dividend_reinvestment = false;
    DataMode data_mode = DataMode::BAR; ///< carried only; no run reads it
    std::int64_t signal_to_order_latency_us = 0;
    std::int64_t order_to_fill_latency_us = 0;
    bool stochastic_latency = false;
    double latency_jitter_sigma = 0.0;
    LatencyDriftModel latency_drift_model = LatencyDriftModel::NONE;
    double adverse_velocity_threshold = 0.0; ///< bar range relative to its high
    double adverse_selection_penalty_bps = 0.0;
    double margin_limit = 0.0;          ///< <= 0 disables margin liquidation
    RecordList<Venue> venues;           ///< empty: the built-in single venue
    RecordList<Instrument> instruments; ///< element i describes column i
    RecordList<FutureRoll> future_rolls;
    RecordList<CorporateAction> corporate_actions;
};

} // namespace tarvix
