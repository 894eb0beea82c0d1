"""Random faulty calls of every entry point: each one either runs or fails with a ValueError whose
message is one of the system's own, word for word."""

import math
import warnings

import numpy as np
from hypothesis import given
from hypothesis import strategies as st

import _tarvix as tx
import messages as msg
from market import market, snapshot_of
from messages import MATRIX_ARRAYS, TICK_ARRAYS, VECTOR_ARRAYS
from reliability.backtest_strategies import budget

MARKET_MATRICES = ["close", "high", "low", "volume", "bid", "ask"]
# Each signal function and the message of its parameter check (None: it has none).
SIGNALS = {
    "rolling_volatility": msg.WINDOW,
    "cross_sectional_rank": None,
    "momentum_targets": msg.LOOKBACK,
    "mean_reversion_targets": msg.LOOKBACK,
    "moving_average_crossover_targets": msg.CROSSOVER,
    "volatility_filtered_momentum_targets": msg.FILTERED_MOMENTUM,
    "cross_sectional_momentum_targets": msg.CROSS_SECTIONAL,
    "minimum_variance_weights": msg.MINIMUM_VARIANCE,
}

BIG = [0, 1, -1, 2**63 - 1, -(2**63), 2**62]
DTYPES = [np.int8, np.uint8, np.int32, np.int64, np.uint64, np.float32, np.float64, np.bool_,
          ">f8", ">i8", np.complex64]


def outcome(call, conversions=False):
    """Runs call; returns the result, or the message of a ValueError, which must be known. With
    `conversions`, an argument NumPy cannot convert may also fail argument matching."""
    try:
        return call()
    except ValueError as e:
        assert str(e) in msg.ALL, str(e)
        return str(e)
    except TypeError as e:
        assert conversions and "incompatible function arguments" in str(e), str(e)
        return "TypeError"


@st.composite
def array_faults(draw, arrays):
    """Replaces one array argument by a faulty one: another element type, another number of
    dimensions, a non-contiguous layout, another length, or a non-finite value."""
    name = draw(st.sampled_from(MATRIX_ARRAYS + VECTOR_ARRAYS))
    a = arrays[name]
    kind = draw(st.sampled_from(["dtype", "ndim", "layout", "length", "nonfinite"]))
    if kind == "dtype":
        with warnings.catch_warnings():  # NaN or complex values put in by an earlier fault
            warnings.simplefilter("ignore")
            a = a.astype(draw(st.sampled_from(DTYPES)))
    elif kind == "ndim":
        a = a.ravel() if a.ndim == 2 else a[:, None]
    elif kind == "layout":
        doubled = np.repeat(a, 2, axis=-1) if a.size else np.zeros(2, a.dtype)
        a = doubled[..., ::2] if a.size else doubled[::2]
        if draw(st.booleans()) and a.ndim == 2:
            a = np.asfortranarray(a)
    elif kind == "length":
        a = np.resize(a, (max(a.shape[0] + draw(st.sampled_from([-1, 1])), 0),) + a.shape[1:])
    elif a.dtype == np.float64 and a.size:
        a = a.copy()
        a.flat[draw(st.integers(0, a.size - 1))] = draw(
            st.sampled_from([math.nan, math.inf, -math.inf]))
    arrays[name] = a


@st.composite
def config_faults(draw):
    c = tx.BacktestConfig()
    c.lot_size = draw(st.sampled_from(BIG))
    c.max_position = draw(st.sampled_from(BIG))
    c.child_slice_delay_steps = draw(st.sampled_from(BIG))
    c.latency_steps = draw(st.sampled_from(BIG))
    c.child_order_size = draw(st.sampled_from(BIG))
    c.max_participation_rate = draw(st.sampled_from([0.25, 0.0, -1.0, math.nan, math.inf]))
    c.venue_volume_share_cap = draw(st.sampled_from([1.0, 0.0, 1.5, math.nan]))
    c.queue_ahead_fraction = draw(st.sampled_from([0.0, 1.0, -0.1, math.nan]))
    return c


@budget(300)
@given(st.data())
def test_matrix_entry_points(data):
    rows = data.draw(st.integers(1, 4))
    cols = data.draw(st.integers(1, 3))
    arrays = market(np.full((rows, cols), 100.0), targets=1, volume=100.0,
                    tradable_mask=[1] * rows, asset_max_positions=[5] * cols,
                    asset_notional_limits=[0.0] * cols)
    for _ in range(data.draw(st.integers(0, 2))):
        data.draw(array_faults(arrays))
    config = data.draw(st.one_of(st.just(tx.BacktestConfig()), config_faults()))
    snapshot = None
    if data.draw(st.booleans()):
        snapshot = snapshot_of([0] * data.draw(st.sampled_from([cols, cols, cols + 1])))
        if data.draw(st.booleans()):
            snapshot.pending_active = [0] * data.draw(st.sampled_from([0, cols + 1]))
    start = data.draw(st.sampled_from([0, 1, rows, rows + 1, 2**64 - 1]))
    end = data.draw(st.sampled_from([0, rows, rows + 1, 2**64 - 1]))
    got = outcome(lambda: tx.run_backtest_matrix(
        **arrays, config=config, snapshot=snapshot, start_row=start, end_row=end))
    if not isinstance(got, str):
        assert len(got.equity_curve) == arrays["close"].shape[0]


@budget(200)
@given(st.data())
def test_tick_replay(data):
    n = data.draw(st.integers(0, 4))
    cols = data.draw(st.sampled_from([0, 1, 2, 2**63, 2**63 + 1, 2**64 - 1]))
    args = dict(
        timestamp_ns=np.arange(n, dtype=np.int64),
        asset=np.array([data.draw(st.sampled_from(BIG)) for _ in range(n)], dtype=np.int64),
        price=np.array([data.draw(st.sampled_from([100.0, 0.0, -1.0, math.nan, math.inf]))
                        for _ in range(n)]),
        size=np.array([data.draw(st.sampled_from([10.0, 0.5, math.nan, math.inf]))
                       for _ in range(n)]),
        side=np.array([data.draw(st.sampled_from([0, 1, 2, 3, -128])) for _ in range(n)],
                      dtype=np.int8),
        target_positions=np.zeros(
            data.draw(st.sampled_from([n * min(cols, 2), n * min(cols, 2) + 1, 0, 2])),
            dtype=np.int64),
    )
    name = data.draw(st.sampled_from(TICK_ARRAYS + [None]))
    fault = data.draw(st.sampled_from(["ndim", "length", "dtype"]))
    if name is not None:
        a = args[name]
        args[name] = (a[None] if fault == "ndim" else np.resize(a, n + 1) if fault == "length"
                      else a.astype(np.float32))
    config = data.draw(st.one_of(st.just(tx.BacktestConfig()), config_faults()))
    # A cast that NumPy refuses (2^63 as an int64, say) fails argument matching.
    outcome(lambda: tx.run_backtest_ticks(**args, cols=cols, config=config),
            conversions=name is not None and fault == "dtype")


UNSIGNED = [0, 1, 2, 3, 5, 2**63, 2**64 - 1]
FLOATS = [math.nan, -math.inf, -1.0, 0.0, 1e-6, 0.5, math.inf]


@budget(300)
@given(st.data())
def test_signal_functions(data):
    shape = data.draw(st.sampled_from([(4, 3), (1, 1), (0, 3), (3, 0), (6,), (2, 2, 2), ()]))
    values = np.array(
        [data.draw(st.sampled_from([100.0, 101.0, 0.0, -0.0, math.nan, math.inf, 1e308]))
         for _ in range(int(np.prod(shape)))]).reshape(shape)
    name = data.draw(st.sampled_from(sorted(SIGNALS)))
    unsigned = st.sampled_from(UNSIGNED)
    max_position = st.sampled_from(BIG)
    args = {
        "rolling_volatility": lambda: (data.draw(unsigned),),
        "cross_sectional_rank": lambda: (data.draw(st.booleans()),),
        "momentum_targets": lambda: (data.draw(unsigned), data.draw(max_position)),
        "mean_reversion_targets": lambda: (data.draw(unsigned), data.draw(max_position)),
        "moving_average_crossover_targets": lambda: (
            data.draw(unsigned), data.draw(unsigned), data.draw(max_position)),
        "volatility_filtered_momentum_targets": lambda: (
            data.draw(unsigned), data.draw(unsigned), data.draw(st.sampled_from(FLOATS)),
            data.draw(max_position)),
        "cross_sectional_momentum_targets": lambda: (
            data.draw(unsigned), data.draw(unsigned), data.draw(unsigned),
            data.draw(max_position)),
        "minimum_variance_weights": lambda: (
            data.draw(unsigned), data.draw(st.sampled_from(FLOATS)),
            data.draw(st.sampled_from(FLOATS))),
    }[name]()
    function = getattr(data.draw(st.sampled_from([tx, tx.PolicyEngine()])), name)
    got = outcome(lambda: function(values, *args))
    if not isinstance(got, str):
        assert got.shape == values.shape
    assert outcome(lambda: tx.buffer_matrix_view(values)) is not None
