"""Bad and extreme inputs at every entry point: each gives its documented error or result, never a
crash, and the caller's arrays are left as they were.

Integer arithmetic at the edges of the range is defined: int64 products and sums wrap in two's
complement, doubles converted to int64 saturate at the range (NaN gives 0)."""

import math

import numpy as np
import pytest

import _tarvix as tx
import messages as msg
from market import config as cfg
from market import market, run, snapshot_of

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)
U64_MAX = 2**64 - 1
A = tx.AuditEventType
MASKED = dict(tradable_mask=[0])  # the book is only marked: no order is decided


def action(asset, kind, amount, when=0):
    a = tx.CorporateAction()
    a.asset, a.ex_date_timestamp, a.action_type, a.ratio_or_amount = asset, when, kind, amount
    return a


def roll(from_asset, to_asset, when=0):
    f = tx.FutureRoll()
    f.from_asset, f.to_asset, f.roll_timestamp = from_asset, to_asset, when
    return f


def option(kind=tx.InstrumentType.OPTION_CALL, strike=0.0, underlying=-1, expiry=0):
    i = tx.Instrument()
    i.type, i.strike, i.underlying_asset, i.expiry_timestamp = kind, strike, underlying, expiry
    return i


def venue(venue_id=0, share=1.0, curve=(1.0,)):
    v = tx.Venue()
    v.venue_id, v.volume_share, v.fill_probability_curve = venue_id, share, list(curve)
    return v


def venue_latency(us):
    v = tx.Venue()
    v.one_way_latency_us = us
    return v


def first_ledger(result, kind):
    return next(e for e in result.ledger if e.type == kind)


SPLIT, DIVIDEND, DELISTING = (tx.CorporateActionType.SPLIT, tx.CorporateActionType.DIVIDEND,
                              tx.CorporateActionType.DELISTING)

# (case, thunk giving the observed value, expected value)
ENGINE_EDGES = [
    ("4 lots of 2^62 units wrap to 0 units and are worth nothing",
     lambda: run([100.0], cfg(lot_size=2**62), snapshot_of([4]), **MASKED).equity_curve, [1000.0]),
    ("2 lots of INT64_MAX units wrap to -2 units",
     lambda: run([100.0], cfg(lot_size=I64_MAX), snapshot_of([2]), **MASKED).equity_curve, [800.0]),
    ("a short whose units wrap to 0 pays no borrow",
     lambda: run([100.0], cfg(lot_size=2**62, annual_borrow_bps=1e6), snapshot_of([-4]),
                 **MASKED).total_borrow_cost, 0.0),
    ("a split by 1e300 saturates a long position at INT64_MAX",
     lambda: list(run([100.0], cfg(corporate_actions=[action(0, SPLIT, 1e300)]), snapshot_of([3]),
                      **MASKED).positions), [I64_MAX]),
    ("a split by 1e300 saturates a short position at INT64_MIN",
     lambda: list(run([100.0], cfg(corporate_actions=[action(0, SPLIT, 1e300)]), snapshot_of([-3]),
                      **MASKED).positions), [I64_MIN]),
    ("an infinite split saturates, and splits nothing of a flat position (0 x inf is NaN: 0)",
     lambda: (lambda r: (list(r.positions), list(r.adjustment_factors)))(
         run([[100.0, 100.0]], cfg(corporate_actions=[action(0, SPLIT, math.inf),
                                                      action(1, SPLIT, math.inf)]),
             snapshot_of([0, 5]), **MASKED)),
     ([0, I64_MAX], [0.0, 0.0])),
    ("a NaN split ratio is ignored",
     lambda: (lambda r: (list(r.positions), list(r.adjustment_factors)))(
         run([100.0], cfg(corporate_actions=[action(0, SPLIT, math.nan)]), snapshot_of([3]),
             **MASKED)),
     ([3], [1.0])),
    ("reinvesting a dividend of 1e300 buys INT64_MAX lots, wrapping the position",
     lambda: (lambda r: (list(r.positions), r.ending_cash, r.turnover))(
         run([1.0], cfg(dividend_reinvestment=True,
                        corporate_actions=[action(0, DIVIDEND, 1e300)]),
             snapshot_of([1]), **MASKED)),
     ([I64_MIN], 1000.0, 2.0**63)),
    ("delisting INT64_MIN lots: the negation wraps, so the book is paid 2^63 x the close",
     lambda: (lambda r: (list(r.positions), r.ending_cash, r.turnover))(
         run([2.0], cfg(corporate_actions=[action(0, DELISTING, 0.0)]), snapshot_of([I64_MIN]),
             **MASKED)),
     ([0], 2.0**64, 2.0**64)),
    ("a roll adds INT64_MAX lots to one, wrapping",
     lambda: list(run([[100.0, 100.0]], cfg(future_rolls=[roll(0, 1)]), snapshot_of([I64_MAX, 1]),
                      **MASKED).positions), [0, I64_MIN]),
    ("an expiring call of INT64_MIN lots settles for -2^63 x its value",
     lambda: run([1.0], cfg(instruments=[option()]), snapshot_of([I64_MIN]), **MASKED).ending_cash,
     1000.0 - 2.0**63),
    ("an option whose underlying column is INT64_MAX never settles",
     lambda: list(run([1.0], cfg(instruments=[option(underlying=I64_MAX)]), snapshot_of([5]),
                      **MASKED).positions), [5]),
    ("an option whose underlying column is INT64_MIN settles against its own column",
     lambda: run([3.0], cfg(instruments=[option(underlying=I64_MIN)]), snapshot_of([2]),
                 **MASKED).ending_cash, 1006.0),
    ("corporate actions and rolls on columns INT64_MIN and INT64_MAX are ignored",
     lambda: list(run([100.0], cfg(corporate_actions=[action(I64_MIN, DELISTING, 0.0),
                                                       action(I64_MAX, SPLIT, 2.0)],
                                   future_rolls=[roll(0, I64_MAX), roll(I64_MIN, 0)]),
                      snapshot_of([7]), **MASKED).positions), [7]),
    ("id counters, ledger sequence and order counter wrap from INT64_MAX to INT64_MIN",
     lambda: (lambda r: ([e.sequence for e in r.ledger], r.fills[0].order_id,
                         r.fills[0].parent_order_id, r.snapshot.next_parent_order_id,
                         r.snapshot.next_child_order_id, r.submitted_orders))(
         run([100.0], snapshot=snapshot_of([0], next_parent_order_id=I64_MAX,
                                    next_child_order_id=I64_MAX, next_ledger_sequence=I64_MAX,
                                    submitted_orders=I64_MAX), targets=1)),
     ([I64_MAX, I64_MIN, I64_MIN + 1], I64_MAX, I64_MAX, I64_MIN, I64_MIN, I64_MIN)),
    ("an order's quantity target - position wraps",
     lambda: first_ledger(
         run([100.0], cfg(max_position=I64_MAX, max_gross_leverage=math.inf), snapshot_of([-5]),
             targets=I64_MAX), A.ORDER_SUBMITTED).quantity, I64_MIN + 4),
    ("a remaining quantity of INT64_MIN sells within the participation cap",
     lambda: (lambda f: (f.quantity, f.remaining_quantity))(
         run([100.0], snapshot=snapshot_of([0], pending_parent_order_ids=[1],
                                    pending_remaining_quantities=[I64_MIN],
                                    pending_active=[1]), volume=100.0).fills[0]),
     (-25, I64_MIN + 25)),
    ("latency_steps INT64_MAX: the order is due at row 2^63 - 1 and never executes here",
     lambda: (lambda r: (len(r.fills), list(r.snapshot.pending_ready_indices)))(
         run([100.0], cfg(latency_steps=I64_MAX), targets=1)), (0, [I64_MAX])),
    ("latency_steps INT64_MIN counts as no delay",
     lambda: len(run([100.0], cfg(latency_steps=I64_MIN), targets=1).fills), 1),
    ("child_slice_delay_steps INT64_MAX puts the next slice at row 2^63",
     lambda: list(run([100.0], cfg(max_position=2, child_order_size=1,
                                   child_slice_delay_steps=I64_MAX),
                      targets=2).snapshot.pending_ready_indices), [2**63]),
    ("a restored order due at row 2^64 - 1 never executes",
     lambda: (lambda r: (len(r.fills), list(r.snapshot.pending_ready_indices)))(
         run([100.0], snapshot=snapshot_of([0], pending_parent_order_ids=[1],
                                    pending_target_positions=[1],
                                    pending_remaining_quantities=[1],
                                    pending_ready_indices=[U64_MAX], pending_active=[1]),
             targets=1)), (0, [U64_MAX])),
    ("latencies of INT64_MAX each add up to -2: no drift",
     lambda: run([100.0], cfg(signal_to_order_latency_us=I64_MAX,
                              order_to_fill_latency_us=I64_MAX,
                              latency_drift_model=tx.LatencyDriftModel.GBM,
                              slippage_model=tx.SlippageModel.NONE),
                 targets=1, high=110.0).fills[0].price, 100.0),
    ("an asset limit of INT64_MIN falls back to max_position",
     lambda: (lambda r: (list(r.positions), r.rejected_orders))(
         run([100.0], targets=5, asset_max_positions=[I64_MIN])), ([1], 1)),
    ("max_position INT64_MAX: the child-order pool's capacity saturates",
     lambda: list(run([[100.0, 100.0, 100.0]], cfg(max_position=I64_MAX),
                      targets=3).positions), [3, 3, 3]),
    ("venue ids are copied whatever their value",
     lambda: run([100.0], cfg(venues=[venue(I64_MIN)]), targets=1).fills[0].venue_id, I64_MIN),
    ("a venue share of 1e300 takes the whole child",
     lambda: [(f.venue_id, f.quantity) for f in run(
         [100.0], cfg(max_position=10, venues=[venue(1, 1e300), venue(2)]),
         targets=10).fills], [(1, 10)]),
    ("a NaN venue share routes nothing there; the last venue takes the child",
     lambda: [(f.venue_id, f.quantity) for f in run(
         [100.0], cfg(max_position=10, venues=[venue(1, math.nan), venue(2)]),
         targets=10).fills], [(2, 10)]),
    ("child_order_size at either edge of the range sets no smaller child",
     lambda: [[f.quantity for f in run([100.0], cfg(max_position=7, child_order_size=size),
                                        targets=7).fills] for size in (I64_MAX, I64_MIN)],
     [[7], [7]]),
    ("a venue's one-way latency, at either edge, changes nothing",
     lambda: [[(f.price, f.quantity) for f in run(
         [100.0], cfg(venues=[venue_latency(us)]),
         targets=1, high=110.0).fills] for us in (I64_MIN, I64_MAX)],
     [[(100.0, 1)], [(100.0, 1)]]),
    ("order type codes -128 and 127 trade like market orders, priced against their limit",
     lambda: [(int(f.order_type), f.price) for f in run(
         [[100.0, 100.0]], cfg(max_position=5), targets=1,
         order_types=np.array([[-128, 127]], np.int8), limit_prices=99.0).fills],
     [(-128, 99.0), (127, 99.0)]),
    ("a restored slot with type code -128 and active flag 255 is live and priced at the close",
     lambda: (lambda r: (int(r.fills[0].order_type), r.fills[0].price,
                         r.audit_events[0].value))(
         run([100.0], snapshot=snapshot_of([0], next_row=U64_MAX, pending_parent_order_ids=[1],
                                    pending_target_positions=[1],
                                    pending_remaining_quantities=[1],
                                    pending_order_types=[-128], pending_active=[255]),
             targets=1)),
     (-128, 100.0, 2.0**64)),
    ("scheduled events at time stamps INT64_MIN and INT64_MAX apply on the rows carrying them",
     lambda: (lambda r: (list(r.positions), r.cash_curve))(run(
         [[100.0, 100.0], [100.0, 100.0]],
         cfg(future_rolls=[roll(0, 1, when=I64_MIN)],
             corporate_actions=[action(1, DIVIDEND, 1.0, when=I64_MAX)]),
         snapshot_of([3, 0]), timestamps=[I64_MIN, I64_MAX], tradable_mask=[0, 0])),
     ([0, 3, 0, 3], [1000.0, 1003.0])),
    ("a fill-probability curve of 100,001 points is read at the queue position",
     lambda: [f.quantity for f in run(
         [100.0], cfg(max_position=10, queue_ahead_fraction=0.5,
                      venues=[venue(curve=[1.0] * 50000 + [0.5] + [1.0] * 50000)]),
         targets=10).fills], [5]),
]


@pytest.mark.parametrize("thunk, expected",
                         [pytest.param(t, e, id=name) for name, t, e in ENGINE_EDGES])
def test_engine_arithmetic_at_the_edges_of_the_range(thunk, expected):
    assert thunk() == expected


@pytest.mark.parametrize(
    "record, field, value",
    [
        (tx.BacktestConfig, "lot_size", 2**63),
        (tx.BacktestConfig, "max_position", I64_MIN - 1),
        (tx.BacktestConfig, "latency_steps", 2**64),
        (tx.EngineSnapshot, "next_row", -1),
        (tx.EngineSnapshot, "pending_ready_indices", [2**64]),
        (tx.EngineSnapshot, "positions", [2**63]),
        (tx.EngineSnapshot, "pending_order_types", [128]),
        (tx.Venue, "venue_id", 2**63),
        (tx.FutureRoll, "to_asset", -(2**63) - 1),
    ],
)
def test_integers_outside_a_field_range_are_refused(record, field, value):
    obj = record()
    before = getattr(obj, field)
    with pytest.raises(TypeError):
        setattr(obj, field, value)
    assert getattr(obj, field) == before


# ---- Tick replay and signal functions ----

def ticks(asset, price=100.0, side=2, cols=1, targets=None, timestamps=None):
    n = len(asset)
    return tx.run_backtest_ticks(
        np.array(timestamps if timestamps is not None else range(n), dtype=np.int64),
        np.array(asset, dtype=np.int64), np.full(n, price), np.full(n, 10.0),
        np.full(n, side, dtype=np.int8),
        np.array(targets if targets is not None else [0] * (n * cols), dtype=np.int64), cols)


PRICES = np.array([[1.0, 3.0, 2.0], [2.0, 1.0, 2.0], [1.0, 2.0, 2.0], [4.0, 1.0, 2.0]])

TICK_AND_SIGNAL_EDGES = [
    ("ticks for columns INT64_MIN and INT64_MAX leave their rows unpriced",
     lambda: [(e.type, e.timestamp) for e in ticks(
         [I64_MIN, I64_MAX], targets=[1, 1], timestamps=[I64_MIN, I64_MAX]).audit_events],
     [(A.ORDER_SUBMITTED, I64_MIN)]),
    ("side codes -128 and 127 set no quote and no limit",
     lambda: ticks([0, 0], side=-128, targets=[0, 1]).submitted_orders, 1),
    ("max_position INT64_MAX gives targets of +-INT64_MAX",
     lambda: tx.momentum_targets(PRICES, 1, I64_MAX)[:, 0].tolist(),
     [0, I64_MAX, -I64_MAX, I64_MAX]),
    ("a lookback of 2^64 - 1 leaves every target 0",
     lambda: tx.mean_reversion_targets(PRICES, U64_MAX, 1).tolist(), [[0] * 3] * 4),
    ("crossover windows at the top of the range leave every target 0",
     lambda: tx.moving_average_crossover_targets(PRICES, U64_MAX - 1, U64_MAX, 1).tolist(),
     [[0] * 3] * 4),
    ("a volatility window of 2^64 - 1 gives 0.0 everywhere",
     lambda: tx.rolling_volatility(PRICES, U64_MAX).tolist(), [[0.0] * 3] * 4),
    ("a volatility window of 2^64 - 1 filters nothing",
     lambda: tx.volatility_filtered_momentum_targets(PRICES, 1, U64_MAX, 0.0, 2).tolist(),
     tx.momentum_targets(PRICES, 1, 2).tolist()),
    ("a variance window of 2^64 - 1 spreads the leverage evenly",
     lambda: tx.minimum_variance_weights(PRICES, U64_MAX, leverage=3.0).tolist(),
     [[1.0] * 3] * 4),
    ("a lookback of 2^64 - 1 ranks only warm-up rows",
     lambda: tx.cross_sectional_momentum_targets(PRICES, U64_MAX, 1, 1, 5).tolist(),
     [[5, 0, 0]] * 4),
]


@pytest.mark.parametrize("thunk, expected",
                         [pytest.param(t, e, id=name) for name, t, e in TICK_AND_SIGNAL_EDGES])
def test_tick_and_signal_arithmetic_at_the_edges(thunk, expected):
    assert thunk() == expected


@pytest.mark.parametrize(
    "winners, losers",
    [(U64_MAX, 2), (2, U64_MAX), (3, 2**64 - 3), (2**63, 2**63)],  # sums that wrap to <= 3
)
def test_winners_and_losers_whose_sum_wraps_are_refused(winners, losers):
    with pytest.raises(ValueError) as e:
        tx.cross_sectional_momentum_targets(PRICES, 1, winners, losers, 1)
    assert str(e.value) == msg.CROSS_SECTIONAL


@pytest.mark.parametrize("name", ["momentum_targets", "mean_reversion_targets"])
def test_max_position_int64_min_is_refused(name):
    with pytest.raises(ValueError) as e:
        getattr(tx, name)(PRICES, 1, I64_MIN)
    assert str(e.value) == msg.LOOKBACK


# ---- The caller's arrays are left unchanged, whatever the outcome ----

def matrix_args(**changes):
    args = market(np.array([[100.0, 50.0], [101.0, 49.0], [102.0, 48.0]]), targets=2,
                  volume=100.0, limit_prices=101.0, order_types=1, tradable_mask=[1, 0, 1],
                  asset_max_positions=[3, 0], asset_notional_limits=[0.0, 1e4])
    args.update(changes)
    return args


def tick_args(**changes):
    args = dict(timestamp_ns=np.arange(3, dtype=np.int64), asset=np.array([0, 1, 5]),
                price=np.array([100.0, 50.0, 101.0]), size=np.array([10.0, 0.5, np.nan]),
                side=np.array([0, 1, 2], dtype=np.int8),
                target_positions=np.array([1, 0, 1, -1, 2, 0], dtype=np.int64), cols=2)
    args.update(changes)
    return args


def nan_close():
    a = matrix_args()
    a["close"] = a["close"].copy()
    a["close"][1, 1] = np.nan
    return a


def strided_close():
    a = matrix_args()
    a["close"] = np.repeat(a["close"], 2, axis=1)[:, ::2]
    return a


def snapshot_too_short():
    return dict(matrix_args(), snapshot=snapshot_of([0]))


SIGNAL_CALLS = {
    "rolling_volatility": (2,),
    "cross_sectional_rank": (),
    "momentum_targets": (1, 3),
    "mean_reversion_targets": (1, 3),
    "moving_average_crossover_targets": (1, 2, 3),
    "volatility_filtered_momentum_targets": (1, 2, 0.01, 3),
    "cross_sectional_momentum_targets": (1, 1, 1, 3),
    "minimum_variance_weights": (2,),
}
SIGNAL_INPUTS = {
    "finite": PRICES,
    "non-finite": np.array([[1.0, np.nan], [np.inf, -0.0], [0.0, -np.inf]]),
    "one-dimensional": np.arange(4.0),
    "empty": np.empty((0, 3)),
}

# (entry point, arguments, the message of the expected ValueError or None for a result)
CALLS = [
    ("run_backtest_matrix", matrix_args, None),
    ("run_backtest_matrix", nan_close, msg.NON_FINITE),
    ("run_backtest_matrix", strided_close, "close" + msg.NOT_C_CONTIGUOUS),
    ("run_backtest_matrix", lambda: matrix_args(
        target_positions=np.zeros((3, 2))), "target_positions" + msg.DTYPE),
    ("run_backtest_matrix", lambda: matrix_args(
        tradable_mask=np.ones(2, np.uint8)), msg.MASK),
    ("run_backtest_matrix", lambda: matrix_args(
        config=cfg(lot_size=I64_MIN)),
     msg.PARAMETERS),
    ("run_backtest_matrix", snapshot_too_short,
     msg.SNAPSHOT_POSITIONS),
    ("run_backtest_matrix", lambda: matrix_args(start_row=U64_MAX),
     msg.ROW_RANGE),
    ("Backtester.run_matrix", matrix_args, None),
    ("Backtester.run_matrix", nan_close, msg.NON_FINITE),
    ("run_backtest_ticks", tick_args, None),
    ("run_backtest_ticks", lambda: tick_args(price=np.array([100.0, np.inf, 1.0])),
     msg.NON_FINITE),
    ("run_backtest_ticks", lambda: tick_args(size=np.ones((3, 1))),
     "size" + msg.NOT_1D_ARRAY),
    ("run_backtest_ticks", lambda: tick_args(cols=2**63 + 1, target_positions=np.zeros(2, np.int64),
                                             asset=np.zeros(3, np.int64)),
     msg.TICK_TARGETS),
    ("run_backtest_ticks", lambda: tick_args(cols=U64_MAX),
     msg.TICK_TARGETS),
    ("run_backtest_ticks", lambda: tick_args(side=np.zeros(2, np.int8)),
     msg.TICK_LENGTHS),
    ("buffer_matrix_view", lambda: dict(matrix=PRICES.copy()), None),
    ("buffer_matrix_view", lambda: dict(matrix=np.arange(3.0)), msg.NOT_A_MATRIX),
] + [
    (owner + name, lambda name=name, values=values: dict(matrix=values.copy(),
                                                         extra=SIGNAL_CALLS[name]),
     {"finite": None, "non-finite": None,
      "one-dimensional": ("values" if name == "cross_sectional_rank" else "close")
      + msg.NOT_2D_ARRAY,
      "empty": msg.SIGNAL_SHAPE}[kind])
    for name in SIGNAL_CALLS
    for kind, values in SIGNAL_INPUTS.items()
    for owner in ("", "PolicyEngine.")
]


def call(entry, args):
    """Calls an entry point named as in CALLS; signal functions take their matrix and extra
    arguments by position."""
    args = dict(args)
    extra = args.pop("extra", None)
    owner, _, name = entry.rpartition(".")
    function = getattr({"": tx, "PolicyEngine": tx.PolicyEngine(),
                        "Backtester": tx.Backtester()}[owner], name)
    if extra is None:
        return function(**args)
    return function(args["matrix"], *extra)


def contents(args):
    """Type, layout and bytes of every array argument."""
    return {
        k: (v.dtype, v.shape, v.strides, v.tobytes())
        for k, v in args.items()
        if isinstance(v, np.ndarray)
    }


@pytest.mark.parametrize(
    "entry, build",
    [pytest.param(e, b, id=f"{e}-{i}") for i, (e, b, m) in enumerate(CALLS) if m is None],
)
def test_caller_arrays_are_unchanged_by_a_run(entry, build):
    args = build()
    before = contents(args)
    call(entry, args)
    assert contents(args) == before


@pytest.mark.parametrize(
    "entry, build, message",
    [pytest.param(e, b, m, id=f"{e}-{m}-{i}") for i, (e, b, m) in enumerate(CALLS) if m],
)
def test_caller_arrays_are_unchanged_by_a_refused_call(entry, build, message):
    args = build()
    before = contents(args)
    with pytest.raises(ValueError) as e:
        call(entry, args)
    assert str(e.value) == message
    assert contents(args) == before
