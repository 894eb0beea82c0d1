"""tarvix.walk_forward: windows as asked, the best training parameters traded out of sample,
and the test spans one continuous account."""

import itertools

import numpy as np
import pandas as pd
import pytest

import tarvix
from tarvix.research.walk_forward import _windows

BUSY = dict(latency_steps=1, max_participation_rate=0.2, max_position=100)


@pytest.fixture(scope="module")
def market(random_market):
    return random_market(150, 3, seed=21)


def without_loads(frame):
    return frame[frame["type"] != "SNAPSHOT_LOADED"].reset_index(drop=True)


def test_one_parameter_set_stitches_into_the_single_run(market, momentum):
    # A split late in the market: every training span ends before it, yet it resolves.
    config = tarvix.config(**BUSY, corporate_actions=[tarvix.split("S0", market.index[120], 2.0)])
    walk = tarvix.walk_forward(momentum, {"lookback": [6]}, market, config, train=40, test=25,
                               backend="serial", progress=False)
    single = tarvix.backtest(market, momentum(market, 6), config, start=40)
    result = walk.result
    for name in ("equity", "cash", "drawdown"):
        pd.testing.assert_series_equal(getattr(result, name), getattr(single, name),
                                       check_exact=True)
    for name in ("positions", "adjustment_factors", "fills"):
        pd.testing.assert_frame_equal(getattr(result, name), getattr(single, name),
                                      check_exact=True)
    pd.testing.assert_frame_equal(without_loads(result.events), single.events, check_exact=True)
    pd.testing.assert_frame_equal(without_loads(result.ledger).drop(columns="sequence"),
                                  single.ledger.drop(columns="sequence"), check_exact=True)
    assert result.totals == single.totals
    for name in ("cash", "positions", "next_parent_order_id", "next_child_order_id",
                 "pending_parent_order_ids", "pending_remaining_quantities", "next_row"):
        assert getattr(result.snapshot, name) == getattr(single.snapshot, name), name
    assert result.fills["remaining_quantity"].gt(0).any()  # orders were pending at boundaries


def test_the_account_carries_across_windows_with_changing_parameters(market, momentum):
    walk = tarvix.walk_forward(momentum, {"lookback": [2, 5, 13], "size": [5, 20]}, market,
                               tarvix.config(**BUSY), train=40, test=25, backend="serial",
                               progress=False)
    windows, result = walk.windows, walk.result
    assert len(windows) == 5 and len(walk.sweeps) == 5
    assert len({tuple(p.values()) for p in walk.params}) > 1  # the choice did change
    # Each test span opens from the previous one's book: the SNAPSHOT_LOADED entry holds the
    # cash the previous span ended with, new parent ids go on rising, no span restarts at 1.
    ledger = result.ledger
    loads = ledger.index[ledger["type"] == "SNAPSHOT_LOADED"]
    assert len(loads) == 4
    for k, i in enumerate(loads):
        boundary = windows["test_start"].iloc[k + 1]
        before = result.cash[result.index < boundary].iloc[-1]
        assert ledger.loc[i, "cash_after"] == before
        assert ledger.loc[i, "timestamp"] == boundary
    submitted = result.events.loc[result.events["type"] == "ORDER_SUBMITTED", "parent_order_id"]
    assert (np.diff(submitted.to_numpy()) > 0).all()
    assert result.fills["parent_order_id"].min() == submitted.iloc[0]
    assert result.events["order_id"].max() == result.snapshot.next_child_order_id - 1
    assert ledger["sequence"].is_monotonic_increasing and ledger["sequence"].is_unique
    # Positions at a boundary are those of the row before it, carried, not closed.
    assert result.index.equals(market.index[40:])
    assert result.initial_equity == 1_000_000.0


def test_each_window_trades_its_training_winner(market, momentum):
    grid = {"lookback": [2, 5, 13], "size": [5, 20]}
    walk = tarvix.walk_forward(momentum, grid, market, train=40, test=25, metric="total_return",
                               backend="serial", progress=False)
    for k, window in walk.windows.iterrows():
        frame = walk.sweeps[k].frame
        best = frame["total_return"].idxmax()
        assert (window["lookback"], window["size"]) == best
        assert window["train_total_return"] == frame["total_return"].max()
        # The training sweep saw only its own rows.
        train = tarvix.backtest(market, momentum(market, *best), start=window["train_start"],
                                end=window["train_end"])
        assert train.stats()["total_return"] == window["train_total_return"]
        assert {"test_sharpe", "test_total_return", "test_start", "test_end"} <= set(window.index)


@pytest.mark.cluster
def test_process_pool_gives_the_serial_walk(market, momentum):
    grid = {"lookback": [2, 5, 13]}
    serial = tarvix.walk_forward(momentum, grid, market, train=50, test=50, backend="serial",
                                 progress=False)
    pooled = tarvix.walk_forward(momentum, grid, market, train=50, test=50, backend="process",
                                 workers=2, progress=False)
    pd.testing.assert_frame_equal(pooled.windows, serial.windows, check_exact=True)
    pd.testing.assert_series_equal(pooled.result.equity, serial.result.equity, check_exact=True)


@pytest.mark.parametrize(
    "train, test, step, expected",
    [
        (40, 25, None, [(0, 40, 40, 65), (25, 65, 65, 90), (50, 90, 90, 115), (75, 115, 115, 140),
                        (100, 140, 140, 150)]),
        (100, 30, 40, [(0, 100, 100, 130), (40, 140, 140, 150)]),
        ("28D", "14D", None, [(0, 28, 28, 42), (14, 42, 42, 56), (28, 56, 56, 70)]),
        (pd.Timedelta(days=50), pd.DateOffset(days=50), None, [(0, 50, 50, 70)]),
    ],
    ids=["rows", "rows-with-gaps", "offsets", "timedelta-and-dateoffset"],
)
def test_windows(random_market, train, test, step, expected):
    index = random_market(150, 1, seed=1).index
    if isinstance(train, str):
        index = index[:70]
    if isinstance(train, pd.Timedelta):
        index = index[:70]
    assert _windows(index, train, test, test if step is None else step) == expected


def test_a_tiny_test_span_walks_by_rows(random_market):
    # A nanosecond test on daily bars: one window per row that can be tested, found at once,
    # the same as the row counts they amount to.
    index = random_market(400, 1, seed=1).index
    assert _windows(index, "3D", "1ns", "1ns") == _windows(index, 3, 1, 1)


def hourly_new_york(start, hours):
    return pd.date_range(start, periods=hours, freq="h", tz="America/New_York", unit="ns")


@pytest.mark.parametrize(
    "start, odd_day, odd_start",
    [("2024-03-04 02:00", "03-10", "03:00-0400"), ("2024-10-29 01:30", "11-03", "01:30-0400")],
    ids=["the clock skips 02:00 to 03:00", "the clock repeats 01:00 to 02:00"],
)
def test_calendar_days_on_hourly_bars_of_a_daylight_saving_zone(start, odd_day, odd_start):
    index = hourly_new_york(start, 24 * 12)
    windows = _windows(index, "3D", "1D", "1D")
    # The tests tile the rows from the first one three days in to the last.
    assert windows[0][2] == 72 and windows[-1][3] == len(index)
    assert all(a[3] == b[2] for a, b in itertools.pairwise(windows))
    starts = {index[c].strftime("%m-%d"): index[c].strftime("%H:%M%z") for _, _, c, _ in windows}
    # Every test starts at the first bar's clock time, three days and more after it; on the
    # day the clock skips that time, at the first time after the gap, and on the day it
    # repeats it, at its first occurrence.
    assert starts.pop(odd_day) == odd_start
    assert {t[:5] for t in starts.values()} == {start[-5:]}


def test_month_offsets_tile_the_test_spans(random_market):
    index = random_market(400, 1, seed=1, freq="B").index
    windows = _windows(index, pd.DateOffset(months=6), pd.DateOffset(months=1),
                       pd.DateOffset(months=1))
    assert all(a[3] == b[2] for a, b in itertools.pairwise(windows))
    assert index[windows[0][2]] == pd.Timestamp("2021-07-05", tz="UTC")


@pytest.mark.parametrize(
    "options, error, match",
    [
        (dict(train=40, test=25, step=10), ValueError, r"step \(10\) is shorter than test"),
        (dict(train="30D", test="20D", step="10D"), ValueError, "shorter than test"),
        (dict(train=40, test="20D"), ValueError, "all be row counts or all be time offsets"),
        (dict(train=0, test=10), ValueError, "train must be at least 1 row"),
        (dict(train=150, test=10), ValueError, "hold no window"),
        (dict(train="fortnight", test="fortnight"), ValueError,
         "train must be a row count or a pandas time offset"),
        (dict(train="30D", test="0D"), ValueError, "test must be a positive span of time, got "
         "'0D'"),
        (dict(train="-5D", test="1D"), ValueError, "train must be a positive span of time"),
        (dict(train="100000D", test="1D"), ValueError,
         "the market's 150 rows hold no window of train '100000D' followed by test '1D'"),
        (dict(train=40, test=25, metric="nope"), ValueError, "'nope' is not a statistic"),
    ],
    ids=["overlap-rows", "overlap-offsets", "mixed", "zero", "too-long", "not-an-offset",
         "zero-time", "negative-time", "beyond-the-calendar", "metric"],
)
def test_bad_windows_are_named(market, momentum, options, error, match):
    with pytest.raises(error, match=match):
        tarvix.walk_forward(momentum, {"lookback": [5]}, market, backend="serial",
                            progress=False, **options)


def failing_test_span(market, lookback):
    if market.shape[0] > 60:
        raise RuntimeError("no data feed")
    return np.zeros(market.shape, dtype=np.int64)


def test_a_window_where_everything_fails_is_named(market):
    with pytest.raises(RuntimeError, match="window 0: .*failed: RuntimeError: no data feed"):
        tarvix.walk_forward(failing_test_span, {"lookback": [1]}, market, train=40, test=25,
                            backend="serial", progress=False)
    with pytest.raises(RuntimeError, match="window 1: every parameter set failed"):
        tarvix.walk_forward(failing_test_span, {"lookback": [1]}, market, train=30, test=20,
                            step=40, backend="serial", progress=False)


def test_stochastic_latency_warns_that_jitter_differs(market, momentum):
    config = tarvix.config(stochastic_latency=True, latency_jitter_sigma=0.5,
                           order_to_fill_latency_us=2000, latency_drift_model="gbm")
    with pytest.warns(RuntimeWarning, match="walk-forward .* draws different jitter"):
        tarvix.walk_forward(momentum, {"lookback": [5]}, market, config, train=40, test=55,
                            backend="serial", progress=False)
