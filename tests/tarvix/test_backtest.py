"""tarvix.backtest and Result: the package's run equals the engine's, labelled; errors name the
argument and the labels; a Result survives pickling and Parquet unchanged."""

import datetime
import gc
import json
import os
import pickle
import shutil
import sys

import dateutil.tz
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


# ---- result directories: what is written reads back equal, or nothing is written ----

class PlusTwo(datetime.tzinfo):
    """A time zone of its own, with no name a file could hold."""

    def utcoffset(self, dt):
        return datetime.timedelta(hours=2)

    def dst(self, dt):
        return datetime.timedelta(0)

    def tzname(self, dt):
        return "+2"


def result_of(close, resumed=False):
    """A run on `close` with fills; resumed from its first rows when asked, so that its ledger
    opens with an entry of no symbol (SNAPSHOT_LOADED)."""
    market = tarvix.Market.from_frames(close)
    targets = np.zeros(market.shape, np.int64)
    targets[1:] = 3
    first = tarvix.backtest(market, targets, **NO_COSTS, end=2) if resumed else None
    return tarvix.backtest(market, targets, **NO_COSTS, snapshot=first)


def close_of(columns, tz=None):
    index = pd.date_range("2024-03-09", periods=4, freq="12h", tz=tz)
    return pd.DataFrame(100.0 + np.arange(4 * len(columns)).reshape(4, -1), index=index,
                        columns=columns)


ROUND_TRIPS = [
    ("dateutil time zone", lambda: result_of(close_of(["A"], dateutil.tz.gettz("US/Eastern")))),
    ("fixed offset time zone",
     lambda: result_of(close_of(["A"], datetime.timezone(datetime.timedelta(hours=-3))))),
    ("integer symbols, ledger rows of no symbol", lambda: result_of(close_of([7, 3]), True)),
    ("symbols 1 and '1'", lambda: result_of(close_of([1, "1"]), True)),
]


@pytest.mark.parametrize("make", [r[1] for r in ROUND_TRIPS], ids=[r[0] for r in ROUND_TRIPS])
def test_a_result_directory_reads_back_equal(tmp_path, make):
    result = make()
    read = tarvix.read_result(result.to_parquet(tmp_path / "run"))
    assert_same_result(result, read)
    assert [(type(s), s) for s in read.symbols] == [(type(s), s) for s in result.symbols]
    assert read.index.equals(result.index) and read.index.dtype == result.index.dtype


def tree(folder):
    return {str(p.relative_to(folder)): p.read_bytes() if p.is_file() else None
            for p in sorted(folder.rglob("*"))}


NOT_WRITTEN = [
    ("float symbols", lambda path: result_of(close_of([1.5, 2.5])), TypeError,
     "only text or integer symbols can be written to files, not 1.5 (float)"),
    ("a time zone without a name", lambda path: result_of(close_of(["A"], PlusTwo())),
     ValueError, "has no name that reads back as the same zone; build the market on a zone "
     "given by name"),
    ("a folder of other files",
     lambda path: (path.mkdir(), (path / "notes.txt").write_text("mine"), result_of(
         close_of(["A"])))[-1],
     ValueError, "holds files that are not a tarvix result's (notes.txt): give a new or empty"),
    ("a file in the way", lambda path: (path.write_text("mine"), result_of(close_of(["A"])))[-1],
     ValueError, "is not a directory: give a directory to write the result into"),
]


@pytest.mark.parametrize("make, error, message", [n[1:] for n in NOT_WRITTEN],
                         ids=[n[0] for n in NOT_WRITTEN])
def test_a_result_that_would_not_read_back_is_refused_before_anything_is_written(
    tmp_path, make, error, message
):
    path = tmp_path / "run"
    result = make(path)
    before = tree(tmp_path)
    with pytest.raises(error) as raised:
        result.to_parquet(path)
    assert message in str(raised.value)
    assert tree(tmp_path) == before


def fail_on_call(n, exception):
    """A stand-in that raises `exception` on its n-th call and calls the original before."""

    def install(monkeypatch, owner, name):
        original = getattr(owner, name)
        calls = []

        def stand_in(*args, **kwargs):
            calls.append(1)
            if len(calls) == n:
                raise exception
            return original(*args, **kwargs)

        monkeypatch.setattr(owner, name, stand_in)

    return install


def no_exchange_and(rename_fails):
    """The swap of two folders unavailable (as off Linux): two renames, the second failing."""

    def install(monkeypatch, owner, name):
        monkeypatch.setattr(tarvix.io, "_exchange", lambda a, b: False)
        if rename_fails:
            fail_on_call(2, OSError("disk gone"))(monkeypatch, os, "rename")

    return install


FAILURES = [
    ("a table fails to write", (pd.DataFrame, "to_parquet"), fail_on_call(4, OSError("full"))),
    ("interrupted while writing a table", (pd.DataFrame, "to_parquet"),
     fail_on_call(2, KeyboardInterrupt())),
    ("result.json fails to write", (tarvix.io, "sealed"), fail_on_call(1, OSError("full"))),
    ("the swap fails", (tarvix.io, "_exchange"), fail_on_call(1, OSError("gone"))),
    ("no swap, the second rename fails", (None, None), no_exchange_and(True)),
]


@pytest.mark.parametrize("where, failure", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_a_failed_write_leaves_the_old_result_whole(tmp_path, monkeypatch, where, failure):
    old, new = result_of(close_of(["A"])), result_of(close_of(["A", "B"]), True)
    path = old.to_parquet(tmp_path / "run")
    failure(monkeypatch, *where)
    with pytest.raises((OSError, KeyboardInterrupt)):
        new.to_parquet(path)
    monkeypatch.undo()
    assert_same_result(tarvix.read_result(path), old)
    assert os.listdir(tmp_path) == ["run"]  # no temporary folder left behind


@pytest.mark.parametrize("swap", [True, False], ids=["swapped in one step", "two renames"])
def test_a_new_result_replaces_the_old_one_whole(tmp_path, monkeypatch, swap):
    old, new = result_of(close_of(["A", "B", "C"]), True), result_of(close_of(["A"]))
    path = old.to_parquet(tmp_path / "run")
    if not swap:
        monkeypatch.setattr(tarvix.io, "_exchange", lambda a, b: False)
    link = tmp_path / "latest"
    link.symlink_to(path)
    new.to_parquet(link)  # through the link, which stays one
    assert link.is_symlink()
    assert_same_result(tarvix.read_result(path), new)
    assert sorted(os.listdir(tmp_path)) == ["latest", "run"]


def resealed(change):
    """result.json edited as JSON, with its checksum made right again."""

    def edit(folder):
        path = folder / "result.json"
        document = json.loads(path.read_bytes())
        document.pop("sha256")
        change(document)
        path.write_text(json.dumps(tarvix.io.sealed(document)))

    return edit


def flip_a_byte(name):
    def edit(folder):
        data = bytearray((folder / name).read_bytes())
        data[len(data) // 2] ^= 0x10
        (folder / name).write_bytes(bytes(data))

    return edit


def replaced_from_another_run(folder):
    other = result_of(close_of(["A", "B"]) + 1.0, True).to_parquet(folder.parent / "other")
    shutil.copy(other / "curves.parquet", folder / "curves.parquet")


def swapped_symbols(folder):
    path = folder / "result.json"
    path.write_bytes(path.read_bytes().replace(b'"A"', b'"@"').replace(b'"B"', b'"A"')
                     .replace(b'"@"', b'"B"'))


DAMAGED = [
    ("a table from another run", replaced_from_another_run,
     "curves.parquet: checksum mismatch: the file was altered or damaged"),
    ("a byte flipped in a table", flip_a_byte("fills.parquet"),
     "fills.parquet: checksum mismatch"),
    ("a table cut short",
     lambda f: (f / "positions.parquet").write_bytes((f / "positions.parquet").read_bytes()[:50]),
     "positions.parquet: checksum mismatch"),
    ("a table missing", lambda f: (f / "ledger.parquet").unlink(),
     "ledger.parquet is missing: the result directory is incomplete"),
    ("symbols swapped in result.json", swapped_symbols, "result.json: checksum mismatch"),
    ("a key missing from result.json", resealed(lambda d: d.pop("totals")),
     "result.json: the key 'totals' is missing"),
    ("a total missing", resealed(lambda d: d["totals"].pop("turnover")),
     "result.json: 'totals' lacks ['turnover']"),
    ("a shortened symbols list", resealed(lambda d: d["symbols"].pop()),
     "positions.parquet has the columns ['0', '1'], not ['0']"),
    ("a repeated symbol", resealed(lambda d: d["symbols"].__setitem__(1, "A")),
     "'symbols' must be a list of unique text or integer symbols"),
    ("an older version", resealed(lambda d: d.__setitem__("version", 1)),
     "tarvix result version 1 is not supported; this tarvix reads version 2"),
    ("a configuration of the wrong type", resealed(lambda d: d["config"].update(lot_size="1")),
     "result.json: configuration: lot_size must be an integer"),
]


@pytest.mark.parametrize("damage, message", [d[1:] for d in DAMAGED], ids=[d[0] for d in DAMAGED])
def test_a_damaged_result_directory_is_refused_naming_the_file(tmp_path, damage, message):
    folder = result_of(close_of(["A", "B"]), True).to_parquet(tmp_path / "run")
    damage(folder)
    with pytest.raises(ValueError) as raised:
        tarvix.read_result(folder)
    assert message in str(raised.value)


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
