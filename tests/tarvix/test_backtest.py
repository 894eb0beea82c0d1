"""tarvix.backtest and Result: the package's run equals the engine's, labelled; errors name the
argument and the labels; a Result survives pickling and Parquet unchanged."""

import gc
import pickle
import sys

import numpy as np
import pandas as pd
import pytest

import _tarvix as tx
import tarvix
from tarvix import _engine

TIMES = pd.date_range("2024-01-01", periods=6, freq="D", unit="us")
SYMBOLS = ["AAA", "BBB"]
CLOSE = pd.DataFrame(
    [[100.0, 50.0], [101.0, 51.0], [102.0, 49.0], [99.0, 50.0], [100.0, 52.0], [103.0, 53.0]],
    index=TIMES,
    columns=SYMBOLS,
)
TARGETS = pd.DataFrame([[0, 0], [10, -5], [10, -5], [20, 0], [20, 0], [0, 0]], index=TIMES,
                       columns=SYMBOLS)
NO_COSTS = dict(slippage_model="none", max_position=100)


@pytest.fixture
def market():
    return tarvix.Market.from_frames(CLOSE)


def raw_run(market, targets, config=None, **kwargs):
    rows, cols = market.shape
    return tx.run_backtest_matrix(
        market.timestamps,
        *(market.matrix(n) for n in ("close", "high", "low", "volume", "bid", "ask")),
        np.ascontiguousarray(targets, dtype=np.int64),
        np.zeros((rows, cols), dtype=np.int8),
        np.full((rows, cols), np.nan),
        np.empty(0, dtype=np.uint8),
        np.empty(0, dtype=np.int64),
        np.empty(0, dtype=np.float64),
        config=config or tx.BacktestConfig(),
        **kwargs,
    )


def test_run_equals_the_engine_and_is_labelled(market):
    config = tarvix.config(**NO_COSTS, commission_bps=2.0)
    result = tarvix.backtest(market, TARGETS, config)
    raw = raw_run(market, TARGETS.to_numpy(), tarvix.configuration.resolve(config, market))
    assert result.equity.tolist() == raw.equity_curve
    assert result.cash.tolist() == raw.cash_curve
    assert result.positions.to_numpy().ravel().tolist() == raw.positions.tolist()
    assert result.equity.index.equals(market.index) and list(result.positions) == SYMBOLS
    assert len(result.fills) == len(raw.fills) > 0
    assert set(result.fills["symbol"]) == set(SYMBOLS)
    assert result.totals["total_fees"] == raw.total_fees > 0


def test_curves_worked_by_hand(market):
    # 10 AAA bought at 101 on row 1 and held to row 4, sold on row 5 at 103; no costs.
    targets = TARGETS.assign(BBB=0)
    result = tarvix.backtest(market, targets, **NO_COSTS, starting_cash=10_000.0)
    expected = [10_000.0, 10_000.0, 10_010.0, 9_980.0, 9_990.0, 10_020.0]
    # Row 3 doubles the position to 20 at 99.
    expected[4] = 9_980.0 + 20 * 1.0
    expected[5] = expected[4] + 20 * 3.0
    assert result.equity.tolist() == expected
    assert result.returns.iloc[0] == 0.0
    assert result.returns.iloc[2] == pytest.approx(10 / 10_000)
    assert result.drawdown.max() == pytest.approx(1 - 9_980 / 10_010)
    assert result.gross_exposure.iloc[1] == pytest.approx(10 * 101 / 10_000)


def test_rows_and_times_select_the_same_span(market):
    by_rows = tarvix.backtest(market, TARGETS, **NO_COSTS, start=1, end=4)
    by_times = tarvix.backtest(market, TARGETS, **NO_COSTS, start=TIMES[1], end=TIMES[3])
    assert by_rows.equity.equals(by_times.equity) and len(by_rows.equity) == 3
    assert by_rows.index[0] == TIMES[1]  # naive, as the market's times are


def test_resuming_continues_the_book(market):
    whole = tarvix.backtest(market, TARGETS, **NO_COSTS)
    first = tarvix.backtest(market, TARGETS, **NO_COSTS, end=3)
    rest = tarvix.backtest(market, TARGETS, **NO_COSTS, snapshot=first)
    assert pd.concat([first.equity, rest.equity]).equals(whole.equity)
    assert rest.initial_equity == first.equity.iloc[-1]
    # Totals are the run's own, not the book's since the beginning.
    assert first.totals["turnover"] + rest.totals["turnover"] == whole.totals["turnover"]


def test_limit_prices_make_limit_orders(market):
    limits = pd.DataFrame(np.nan, index=TIMES, columns=SYMBOLS)
    limits.iloc[1:, 0] = 90.0  # below the market: never fills
    result = tarvix.backtest(market, TARGETS.assign(BBB=0), limit_prices=limits, **NO_COSTS)
    assert result.fills.empty and result.positions["AAA"].eq(0).all()


def test_limits_and_mask(market):
    # AAA's targets above 5 are rejected on 4 of the 8 order decisions: the run says so.
    with pytest.warns(tarvix.RejectionWarning, match="rejected_limit 4 "):
        capped = tarvix.backtest(market, TARGETS, **NO_COSTS,
                                 position_limits=pd.Series({"AAA": 5}))
    assert capped.positions["AAA"].max() == 5 and capped.positions["BBB"].min() == -5
    masked = tarvix.backtest(market, TARGETS, **NO_COSTS,
                             tradable=pd.Series(True, index=TIMES).mask(TIMES == TIMES[1], False))
    assert masked.positions.iloc[1].eq(0).all() and masked.positions.iloc[2].tolist() == [10, -5]


@pytest.mark.parametrize(
    "targets, kwargs, error, fragment",
    [
        (TARGETS.iloc[:-1], {}, ValueError, "missing times 2024-01-06"),
        (TARGETS.drop(columns="BBB"), {}, ValueError, "missing symbols BBB"),
        (TARGETS.assign(CCC=1), {}, ValueError, "symbols not in the market CCC"),
        (TARGETS.astype(float).mask(TARGETS == 20, np.nan), {}, ValueError, "NaN"),
        (TARGETS + 0.5, {}, ValueError, "fractional values at (time, symbol) (2024-01-01"),
        (TARGETS.astype(str), {}, TypeError, "whole numbers"),
        (np.zeros((5, 2)), {}, ValueError, "market's shape (6, 2)"),
        (TARGETS, {"order_types": "stop"}, ValueError, "unknown order type 'stop'"),
        (TARGETS, {"position_limits": pd.Series({"ZZZ": 3})}, ValueError, "ZZZ"),
        (TARGETS, {"tradable": np.ones(3, dtype=bool)}, ValueError, "one flag per row"),
        (TARGETS, {"start": 4, "end": 2}, ValueError, "comes after end"),
        (TARGETS, {"start": 9}, ValueError, "start row 9"),
        (TARGETS, {"snapshot": "book"}, TypeError, "snapshot must be"),
    ],
    ids=["missing-time", "missing-symbol", "extra-symbol", "nan", "fraction", "strings",
         "shape", "order-type", "limit-symbol", "mask-length", "reversed", "start", "snapshot"],
)
def test_bad_arguments(market, targets, kwargs, error, fragment):
    with pytest.raises(error) as raised:
        tarvix.backtest(market, targets, **kwargs)
    assert fragment in str(raised.value)


def test_native_errors_pass_through(market):
    with pytest.raises(ValueError, match="snapshot positions size must match column count"):
        tarvix.backtest(market, TARGETS, snapshot=tx.EngineSnapshot())


def test_caller_objects_unchanged_and_any_layout_works(market):
    targets = pd.DataFrame(np.asfortranarray(TARGETS.to_numpy()[:, ::-1]), index=TIMES,
                           columns=SYMBOLS[::-1])
    before = targets.copy()
    result = tarvix.backtest(market, targets, **NO_COSTS)
    pd.testing.assert_frame_equal(targets, before)
    assert result.positions.iloc[1].tolist() == [10, -5]


def test_unaligned_and_memory_mapped_targets(market, tmp_path):
    # Dask workers and memory maps can hand over arrays that are not aligned or not writeable.
    values = TARGETS.to_numpy()
    buffer = np.zeros(values.nbytes + 1, dtype=np.uint8)
    unaligned = buffer[1:].view(np.int64).reshape(values.shape)
    unaligned[:] = values
    assert not unaligned.flags.aligned
    mapped = np.lib.format.open_memmap(tmp_path / "t.npy", "w+", np.int64, values.shape)
    mapped[:] = values
    mapped.flush()
    mapped = np.load(tmp_path / "t.npy", mmap_mode="r")
    expected = tarvix.backtest(market, TARGETS, **NO_COSTS).equity
    for targets in (unaligned, mapped):
        assert tarvix.backtest(market, targets, **NO_COSTS).equity.equals(expected)


def assert_same_result(a, b):
    for name in ("equity", "cash", "returns", "drawdown", "gross_exposure"):
        pd.testing.assert_series_equal(getattr(a, name), getattr(b, name), check_freq=False)
    for name in ("positions", "adjustment_factors", "fills", "ledger", "events"):
        pd.testing.assert_frame_equal(getattr(a, name), getattr(b, name), check_freq=False)
    assert a.totals == b.totals and a.initial_equity == b.initial_equity
    assert tarvix.config_to_dict(a.config) == tarvix.config_to_dict(b.config)
    pd.testing.assert_series_equal(a.stats(), b.stats())


def test_pickle_and_parquet_round_trips(market, tmp_path):
    result = tarvix.backtest(market, TARGETS, **NO_COSTS, commission_bps=1.0)
    unpickled = pickle.loads(pickle.dumps(result))
    assert unpickled.raw is None
    assert_same_result(result, unpickled)
    read = tarvix.read_result(result.to_parquet(tmp_path / "run"))
    assert_same_result(result, read)
    resumed = [tarvix.backtest(market, TARGETS, snapshot=r.snapshot, start=3) for r in
               (result, read)]
    assert resumed[0].equity.equals(resumed[1].equity)


@pytest.mark.parametrize("unpickle", [False, True], ids=["run", "unpickled"])
def test_changing_a_returned_series_or_frame_changes_nothing_else(market, unpickle):
    # They view the result's own arrays (after a run, the native result's memory): a change
    # must copy, as on any frame, and reach neither the result nor the native lists.
    def run():
        return tarvix.backtest(market, TARGETS, **NO_COSTS, commission_bps=1.0)

    result, expected = run(), run()
    if unpickle:
        result = pickle.loads(pickle.dumps(result))
    for name in ("equity", "cash", "gross_exposure"):
        series = getattr(result, name)
        series.iloc[1] = -1.0
        assert series.iloc[1] == -1.0
    for name in ("positions", "adjustment_factors"):
        frame = getattr(result, name)
        frame.iloc[1, 0] = 7
        frame["BBB"] *= 2
        assert frame.iloc[1, 0] == 7
    assert_same_result(result, expected)
    if not unpickle:
        assert result.raw.positions.tolist() == expected.raw.positions.tolist()


def test_read_result_refuses_other_directories(tmp_path):
    with pytest.raises(ValueError, match="holds no tarvix result"):
        tarvix.read_result(tmp_path)
    (tmp_path / "result.json").write_text('{"format": "other"}')
    with pytest.raises(ValueError, match="is not a tarvix result"):
        tarvix.read_result(tmp_path)


def test_targets_from_weights(market):
    weights = pd.DataFrame(0.5, index=TIMES, columns=SYMBOLS)
    weights.iloc[0] = np.nan
    lots = tarvix.targets_from_weights(weights, market, 10_000.0)
    assert lots.iloc[0].tolist() == [0, 0]
    # 5,000 / 101 = 49.5 -> 49; 5,000 / 51 = 98.04 -> 98.
    assert lots.iloc[1].tolist() == [49, 98]
    banded = tarvix.targets_from_weights(weights, market, 10_000.0, band=0.02)
    # AAA's target moves by at most 1 lot (about 100, below 200): it stays at the row-1 lots.
    assert banded["AAA"].iloc[1:].eq(49).all()
    assert banded.index.equals(market.index)


def test_a_detached_span_lets_the_native_result_go(market):
    # Chunked runs rely on this: a span's record lists must not outlive the span.
    config = tarvix.configuration.resolve(tarvix.config(**NO_COSTS), market)
    orders = _engine.Orders(
        target_positions=np.ascontiguousarray(TARGETS.to_numpy(np.int64)),
        order_types=np.zeros(market.shape, np.int8),
        limit_prices=np.full(market.shape, np.nan),
        tradable_mask=np.empty(0, np.uint8),
        asset_max_positions=np.empty(0, np.int64),
        asset_notional_limits=np.empty(0),
    )
    span = _engine.run_span(market, orders, config, None, 0, market.shape[0])
    raw = span.raw
    frames = {name: _engine.record_frame(raw, name, market.symbols).copy()
              for name in _engine.RECORD_LISTS}
    equity = np.array(span.equity)
    span.detach(market.symbols, "UTC")
    gc.collect()
    assert span.raw is None and sys.getrefcount(raw) == 2  # this name and the call's argument
    for name, frame in frames.items():
        pd.testing.assert_frame_equal(span.frames[name], frame)
    np.testing.assert_array_equal(span.equity, equity)
    whole = tarvix.backtest(market, TARGETS, **NO_COSTS)
    np.testing.assert_array_equal(whole.equity.to_numpy(), equity)
