"""Hypothesis strategies for random matrix backtests: markets, configurations and row splits.

Sizes are small (at most 10 rows and 10 columns) and values come from short lists of prices,
volumes and settings that make every mechanism happen often: fills and waits, limit and cash
rejections, replacements, the kill switch, liquidation, rolls, expiries and corporate actions.
Time stamps are the row numbers, so an event's time stamp names its row.
"""

import math

import numpy as np
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

import _tarvix as tx


# A fixed budget and a fixed sequence of examples, so that every CI run does the same work.
def budget(examples):
    return settings(
        max_examples=examples,
        derandomize=True,
        database=None,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )


PRICE_LEVELS = [0.0, 0.5, 9.5, 10.0, 40.0, 100.0, 150.0]
PRICE_MOVES = [0.9, 0.98, 1.0, 1.0, 1.02, 1.1]
VOLUMES = [0.0, 0.5, 3.0, 10.0, 100.0, 1e4, 1e9]


@st.composite
def markets(draw, max_rows=10):
    """The thirteen array arguments of run_backtest_matrix, as a dict. Books of 8 columns or
    more take the engine's bounded-sum shortcuts, narrower ones add every column in order."""
    rows = draw(st.integers(1, max_rows))
    cols = draw(st.sampled_from([1, 2, 3, 4, 8, 10]))
    close = np.empty((rows, cols))
    for c in range(cols):
        level = draw(st.sampled_from(PRICE_LEVELS[1:]))
        for r in range(rows):
            level *= draw(st.sampled_from(PRICE_MOVES))
            close[r, c] = level
    if draw(st.integers(0, 9)) == 0:  # a zero or negative close now and then
        close[draw(st.integers(0, rows - 1)), draw(st.integers(0, cols - 1))] = draw(
            st.sampled_from([0.0, -5.0]))
    spread = draw(st.sampled_from([0.0, 0.01, 0.05]))
    volume = np.array(
        [[draw(st.sampled_from(VOLUMES)) for _ in range(cols)] for _ in range(rows)])

    # Targets hold for a while, as a strategy's do, so orders get to work.
    targets = np.zeros((rows, cols), dtype=np.int64)
    for c in range(cols):
        t = 0
        for r in range(rows):
            if draw(st.integers(0, 2)) == 0:
                t = draw(st.integers(-12, 12))
            targets[r, c] = t
    order_types = np.array(
        [[draw(st.sampled_from([0, 0, 0, 1, 2])) for _ in range(cols)] for _ in range(rows)],
        dtype=np.int8,
    )
    offsets = np.array(
        [[draw(st.sampled_from([math.nan, -0.02, 0.0, 0.02])) for _ in range(cols)]
         for _ in range(rows)])
    mask = draw(st.one_of(
        st.just([]), st.lists(st.sampled_from([1, 1, 1, 0, 7]), min_size=rows, max_size=rows)))
    max_positions = draw(st.one_of(
        st.just([]), st.lists(st.integers(-1, 10), min_size=cols, max_size=cols)))
    notional_limits = draw(st.one_of(
        st.just([]),
        st.lists(st.sampled_from([0.0, -1.0, 500.0, 5000.0, 1e6]), min_size=cols, max_size=cols),
    ))
    return dict(
        timestamps=np.arange(rows, dtype=np.int64),
        close=close,
        high=close * (1.0 + spread),
        low=close * (1.0 - spread),
        volume=volume,
        bid=close * (1.0 - spread / 2),
        ask=close * (1.0 + spread / 2),
        target_positions=targets,
        order_types=order_types,
        limit_prices=close * (1.0 + offsets),
        tradable_mask=np.array(mask, dtype=np.uint8),
        asset_max_positions=np.array(max_positions, dtype=np.int64),
        asset_notional_limits=np.array(notional_limits, dtype=np.float64),
    )


def shape(arrays):
    return arrays["close"].shape


@st.composite
def venues(draw):
    v = tx.Venue()
    v.venue_id = draw(st.integers(0, 3))
    v.maker_fee_bps = draw(st.sampled_from([0.0, 0.5, 3.0]))
    v.taker_fee_bps = draw(st.sampled_from([0.0, 1.0, 2.0]))
    v.volume_share = draw(st.sampled_from([0.0, 0.3, 0.5, 0.9, 1.2]))
    v.fill_probability_curve = draw(
        st.sampled_from([[], [1.0], [1.0, 0.5, 0.0], [0.5], [1.5, -0.5]]))
    return v


@st.composite
def configs(draw, rows, cols, jitter=True, splits=True):
    """A BacktestConfig for a rows x cols market. Without `jitter` no random latency draw
    happens, and without `splits` no split is listed."""
    c = tx.BacktestConfig(
        starting_cash=draw(st.sampled_from([100.0, 100.0, 1e3, 1e4, 1e6])),
        commission_bps=draw(st.sampled_from([0.0, 1.0, 5.0])),
        slippage_bps=draw(st.sampled_from([0.0, 2.0])),
        volume_share_impact=draw(st.sampled_from([0.0, 0.05, 0.5])),
        max_participation_rate=draw(st.sampled_from([0.1, 0.25, 1.0])),
        lot_size=draw(st.integers(1, 3)),
        max_position=draw(st.integers(1, 10)),
        latency_steps=draw(st.integers(-1, 2)),
        child_order_size=draw(st.integers(0, 4)),
        child_slice_delay_steps=draw(st.integers(0, 2)),
        annual_borrow_bps=draw(st.sampled_from([0.0, 252.0, 1000.0])),
        annual_cash_yield_bps=draw(st.sampled_from([0.0, 100.0, 500.0])),
        max_gross_leverage=draw(st.sampled_from([0.5, 2.0, 10.0, 100.0])),
        max_drawdown_pct=draw(st.sampled_from([0.05, 0.2, 1.0, math.inf])),
        queue_ahead_fraction=draw(st.sampled_from([0.0, 0.3, 0.6])),
        venue_volume_share_cap=draw(st.sampled_from([1.0, 0.5])),
        slippage_model=draw(st.sampled_from(list(tx.SlippageModel.__members__.values()))),
        allow_short=draw(st.booleans()),
        mark_to_market=draw(st.booleans()),
        cancel_orders_outside_session=draw(st.booleans()),
        use_bid_ask_execution=draw(st.booleans()),
    )
    c.dividend_reinvestment = draw(st.booleans())
    c.signal_to_order_latency_us = draw(st.sampled_from([0, 1000, -5]))
    c.order_to_fill_latency_us = draw(st.sampled_from([0, 100000]))
    c.stochastic_latency = jitter and draw(st.booleans())
    c.latency_jitter_sigma = draw(st.sampled_from([0.0, 0.5]))
    c.latency_drift_model = draw(st.sampled_from(list(tx.LatencyDriftModel.__members__.values())))
    c.adverse_velocity_threshold = draw(st.sampled_from([0.0, 0.01]))
    c.adverse_selection_penalty_bps = draw(st.sampled_from([0.0, 10.0]))
    c.margin_limit = draw(st.sampled_from([0.0, 0.0, 50.0, 500.0, 5000.0]))
    c.venues = draw(st.lists(venues(), max_size=3))

    column = st.sampled_from(list(range(cols)) * 4 + [-1, cols])  # -1 and cols are not columns
    row_time = st.sampled_from(range(rows + 1))  # rows is no row's time stamp
    instruments = []
    for _ in range(draw(st.sampled_from(range(cols + 2)))):
        i = tx.Instrument()
        i.type = draw(st.sampled_from(list(tx.InstrumentType.__members__.values())))
        i.expiry_timestamp = draw(row_time)
        i.strike = draw(st.sampled_from([0.0, 50.0, 100.0, 150.0]))
        i.underlying_asset = draw(column)
        i.margin_ratio = draw(st.sampled_from([0.0, 0.1, 0.5, -1.0]))
        instruments.append(i)
    c.instruments = instruments
    rolls = []
    for _ in range(draw(st.sampled_from([0, 1, 2, 3]))):
        f = tx.FutureRoll()
        f.from_asset = draw(column)
        f.to_asset = draw(column)
        f.roll_timestamp = draw(row_time)
        f.roll_slippage_bps = draw(st.sampled_from([0.0, 5.0]))
        rolls.append(f)
    c.future_rolls = rolls
    kinds = list(tx.CorporateActionType.__members__.values())
    if not splits:
        kinds.remove(tx.CorporateActionType.SPLIT)
    actions = []
    for _ in range(draw(st.sampled_from([0, 1, 2, 3]))):
        a = tx.CorporateAction()
        a.asset = draw(column)
        a.ex_date_timestamp = draw(row_time)
        a.action_type = draw(st.sampled_from(kinds))
        a.ratio_or_amount = draw(st.sampled_from([0.0, -1.0, 0.55, 1.5, 2.0, 30.0]))
        actions.append(a)
    c.corporate_actions = actions
    return c


@st.composite
def backtests(draw, **config_options):
    """(arrays, config) of one random matrix backtest."""
    arrays = draw(markets())
    rows, cols = shape(arrays)
    return arrays, draw(configs(rows, cols, **config_options))


def run(arrays, config, **options):
    return tx.run_backtest_matrix(**arrays, config=config, **options)


DISTANCES = [math.nan, 0.01, 0.05, 0.2]


@st.composite
def extensions(draw, arrays):
    """Keyword arguments of an EngineSession switching extensions on at random (an open, options)
    and stop prices for its spans, for the market of `arrays`: (extensions, stop_prices)."""
    rows, cols = shape(arrays)
    close = arrays["close"]
    options = tx.ExtensionOptions(
        sells_first=draw(st.booleans()),
        leverage_on_equity=draw(st.booleans()),
        fee_per_unit=draw(st.sampled_from([0.0, 0.01])),
        fee_per_order=draw(st.sampled_from([0.0, 0.5])),
        min_fee_per_order=draw(st.sampled_from([0.0, 1.0])),
        max_fee_fraction=draw(st.sampled_from([0.0, 0.001])),
    )
    for name in ("stop_loss", "take_profit", "trailing_stop"):
        if draw(st.booleans()):
            setattr(
                options,
                name,
                draw(st.lists(st.sampled_from(DISTANCES), min_size=cols, max_size=cols)),
            )
    extra = {"options": options}
    if draw(st.booleans()):
        extra["open"] = close * draw(st.sampled_from([0.97, 1.0, 1.03]))
    stop_prices = None
    if draw(st.booleans()):
        offsets = np.array(
            [
                [draw(st.sampled_from([math.nan, -0.02, 0.0, 0.02])) for _ in range(cols)]
                for _ in range(rows)
            ]
        )
        stop_prices = close * (1.0 + offsets)
    return extra, stop_prices
