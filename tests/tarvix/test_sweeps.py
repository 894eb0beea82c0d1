"""tarvix.sweep: one frame bit for bit whatever runs it; failures in rows, not in the sweep;
a dead worker costs one row at most; a checkpoint resumes where a sweep stopped."""

import concurrent.futures
import contextlib
import multiprocessing
import os
import signal
import zlib

import numpy as np
import pandas as pd
import pytest

import tarvix
from tarvix.research import _checkpoint as checkpoint

GRID = {"lookback": [3, 8, 21], "size": [4, 10]}


def targets_of(market, lookback, size):
    """The targets of the `momentum` fixture, for the strategies below."""
    close = market.close
    return (np.sign(close / close.shift(lookback) - 1.0).fillna(0.0) * size).astype(np.int64)


def flaky(market, lookback, size=10):
    """Raises for one lookback, as a strategy with a bug for some parameters would."""
    if lookback == 8:
        raise ZeroDivisionError(f"no signal for lookback {lookback}")
    return targets_of(market, lookback, size)


def crashing(market, lookback, marker, size=10):
    """Kills its own worker for lookback 8: every time, or once when `marker` is a path."""
    if lookback == 8 and not (marker and os.path.exists(marker)):
        if marker:
            open(marker, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    return targets_of(market, lookback, size)


def with_overrides(market, lookback, cap):
    return targets_of(market, lookback, 50), {"max_position": cap}


@pytest.fixture(scope="module")
def expected(sweep_market, momentum):
    return tarvix.sweep(momentum, GRID, sweep_market, backend="serial", progress=False)


def spawn_pool():
    context = multiprocessing.get_context("spawn")
    return concurrent.futures.ProcessPoolExecutor(2, mp_context=context)


@pytest.mark.cluster
@pytest.mark.parametrize(
    "backend, workers, keep",
    [
        ("process", 1, "stats"),
        ("process", 2, "results"),
        (lambda: concurrent.futures.ThreadPoolExecutor(2), None, "stats"),
        (spawn_pool, 2, "equity"),
    ],
    ids=["process-1", "process-2-results", "thread-executor", "process-executor-equity"],
)
def test_every_backend_gives_the_serial_frame_bit_for_bit(
    sweep_market, momentum, expected, backend, workers, keep
):
    executor = backend() if callable(backend) else None
    try:
        result = tarvix.sweep(momentum, GRID, sweep_market, backend=executor or backend,
                              workers=workers, progress=False, keep=keep)
    finally:
        if executor is not None:
            executor.shutdown()
    pd.testing.assert_frame_equal(result.frame, expected.frame, check_exact=True)
    if keep == "results":  # full results come back through pickling, equal to a run here
        for params, pickled in zip(expected.params, result.results, strict=True):
            here = expected.rerun(params)
            pd.testing.assert_series_equal(pickled.equity, here.equity, check_exact=True)
            pd.testing.assert_frame_equal(pickled.fills, here.fills, check_exact=True)
    if keep == "equity":
        assert result.equity.iloc[-1].tolist() == [
            expected.rerun(i).equity.iloc[-1] for i in range(len(expected.params))
        ]


def recording(market, lookback, log):
    """momentum, and a line naming the process and the market object that ran it."""
    with open(log, "a") as f:
        f.write(f"{os.getpid()} {id(market)}\n")
    return targets_of(market, lookback, 10)


@pytest.mark.cluster
@pytest.mark.parametrize(
    ("backend", "in_worker"),
    [("serial", False), ("process", True),
     (lambda: concurrent.futures.ThreadPoolExecutor(2), True)],
    ids=["serial", "process", "thread-executor"],
)  # fmt: skip
def test_a_task_in_a_worker_keeps_the_trade_kernels_on_its_thread(
    sweep_market, on_one_thread, backend, in_worker
):
    """The workers already take a core each: their tasks' kernels take no second thread. The
    serial backend's tasks run in the caller's thread, on its setting."""
    with contextlib.ExitStack() as stack:
        if callable(backend):
            backend = stack.enter_context(backend())
        found = tarvix.sweep(on_one_thread, {"size": [1, 2]}, sweep_market,
                             backend=backend, workers=2, progress=False)  # fmt: skip
    assert (found.frame["trades"] > 0).tolist() == [in_worker] * 2
    assert on_one_thread(sweep_market, 1).sum() == 0  # this thread as it was


@pytest.mark.cluster
def test_the_pool_ships_the_market_once_per_worker(sweep_market, tmp_path):
    log = tmp_path / "log.txt"
    tarvix.sweep(recording, {"lookback": list(range(2, 14)), "log": [str(log)]}, sweep_market,
                 workers=2, progress=False)
    seen = [line.split() for line in log.read_text().splitlines()]
    assert len(seen) == 12
    markets = {}
    for pid, market in seen:
        markets.setdefault(pid, set()).add(market)
    # Each worker ran its tasks (several: 12 tasks, 2 workers) on the one market it was sent.
    assert len(markets) <= 2 and all(len(ids) == 1 for ids in markets.values())


def test_frame_layout_grid_order_and_statistics(sweep_market, momentum, expected):
    frame = expected.frame
    assert frame.index.names == ["lookback", "size"]
    assert list(frame.index) == [(3, 4), (3, 10), (8, 4), (8, 10), (21, 4), (21, 10)]
    assert frame.columns[-1] == "error" and frame["error"].isna().all()
    assert "sharpe" in frame.columns
    one = tarvix.backtest(sweep_market, momentum(sweep_market, 8, 10)).stats()
    row = frame.loc[(8, 10)]
    for name, value in one.items():
        assert row[name] == value or (pd.isna(row[name]) and pd.isna(value)), name
    # A list of dicts runs as given; a single parameter gives a plain index.
    listed = tarvix.sweep(momentum, [{"lookback": 21}, {"lookback": 3}], sweep_market,
                          backend="serial", progress=False)
    assert listed.frame.index.name == "lookback" and list(listed.frame.index) == [21, 3]
    assert listed.frame.loc[21, "sharpe"] == frame.loc[(21, 10), "sharpe"]


# The caps reject most targets, on purpose; reruns warn as any run does.
@pytest.mark.filterwarnings("ignore::tarvix.RejectionWarning")
def test_configuration_fields_in_the_grid_and_from_the_strategy(sweep_market, momentum):
    capped = tarvix.sweep(momentum, {"lookback": [5], "max_position": [2, 10]}, sweep_market,
                          tarvix.config(max_position=1000), backend="serial", progress=False)
    for cap in (2, 10):
        result = capped.rerun(capped.params.index({"lookback": 5, "max_position": cap}))
        assert result.positions.abs().to_numpy().max() == cap
        assert capped.frame.loc[(5, cap), "sharpe"] == result.stats()["sharpe"]
    # The engine's own configuration record does not pickle; it travels as a Config.
    native = tarvix.configuration.resolve(tarvix.config(max_position=3), sweep_market)
    pooled = tarvix.sweep(momentum, {"lookback": [5]}, sweep_market, native, backend="serial",
                          progress=False)
    assert pooled.rerun(0).positions.abs().to_numpy().max() == 3
    returned = tarvix.sweep(with_overrides, {"lookback": [5], "cap": [3]}, sweep_market,
                            backend="serial", progress=False)
    assert returned.rerun(0).positions.abs().to_numpy().max() == 3


@pytest.mark.parametrize(
    "backend", ["serial", pytest.param("process", marks=pytest.mark.cluster)]
)
def test_a_failing_parameter_fills_its_error_and_the_rest_runs(sweep_market, expected, backend):
    result = tarvix.sweep(flaky, GRID, sweep_market, backend=backend, workers=2, progress=False)
    failed = result.frame.index.get_level_values("lookback") == 8
    assert (result.frame.loc[failed, "error"] ==
            "ZeroDivisionError: no signal for lookback 8").all()
    assert result.frame.loc[failed].drop(columns="error").isna().all().all()
    pd.testing.assert_frame_equal(result.frame.loc[~failed], expected.frame.loc[~failed])


@pytest.mark.cluster
def test_a_killed_worker_loses_one_row_at_most(sweep_market, expected, tmp_path):
    # Killed twice (first run and retry): recorded as failed, every other row complete.
    dead = tarvix.sweep(crashing, {**GRID, "marker": [""]}, sweep_market, workers=2,
                        progress=False)
    frame = dead.frame.droplevel("marker")
    failed = frame.index.get_level_values("lookback") == 8
    assert frame.loc[failed, "error"].str.startswith("WorkerLost: the worker process died").all()
    assert "SIGKILL" in frame.loc[failed, "error"].iloc[0]
    pd.testing.assert_frame_equal(frame.loc[~failed], expected.frame.loc[~failed])
    # Killed once: the retry on a fresh worker completes the row.
    marker = str(tmp_path / "died")
    once = tarvix.sweep(crashing, {**GRID, "marker": [marker]}, sweep_market, workers=2,
                        progress=False)
    assert os.path.exists(marker)
    pd.testing.assert_frame_equal(once.frame.droplevel("marker"), expected.frame)


def interrupted(market, lookback, size=10):
    """momentum, noting each call in the file $SWEEP_CALLS; Ctrl-C (a KeyboardInterrupt)
    reaches it at the lookback $SWEEP_STOP_AT. Both come from outside: a checkpoint resumes
    only the same strategy, bound to the same values."""
    if str(lookback) == os.environ.get("SWEEP_STOP_AT"):
        raise KeyboardInterrupt
    with open(os.environ["SWEEP_CALLS"], "a") as log:
        log.write(f"{lookback} {size}\n")
    return targets_of(market, lookback, size)


class Calls:
    """The calls of `interrupted`, as (lookback, size) pairs."""

    def __init__(self, path, monkeypatch):
        self.path, self.monkeypatch = path, monkeypatch
        monkeypatch.setenv("SWEEP_CALLS", str(path))
        path.write_text("")

    def __eq__(self, other):
        pairs = [tuple(map(int, line.split())) for line in self.path.read_text().splitlines()]
        return pairs == other

    def clear(self):
        self.path.write_text("")

    def stop_at(self, lookback):
        if lookback is None:
            self.monkeypatch.delenv("SWEEP_STOP_AT", raising=False)
        else:
            self.monkeypatch.setenv("SWEEP_STOP_AT", str(lookback))


@pytest.fixture
def calls(tmp_path, monkeypatch):
    return Calls(tmp_path / "calls.txt", monkeypatch)


def test_checkpoint_resumes_an_interrupted_sweep(sweep_market, expected, tmp_path, calls):
    path = tmp_path / "sweep.jsonl"
    calls.stop_at(21)
    with pytest.raises(KeyboardInterrupt):
        tarvix.sweep(interrupted, GRID, sweep_market, backend="serial", progress=False,
                     checkpoint=path)
    assert calls == [(3, 4), (3, 10), (8, 4), (8, 10)]
    assert len(path.read_bytes().splitlines()) == 1 + 4
    calls.stop_at(None)
    calls.clear()
    resumed = tarvix.sweep(interrupted, GRID, sweep_market, backend="serial", progress=False,
                           checkpoint=path)
    assert calls == [(21, 4), (21, 10)]
    pd.testing.assert_frame_equal(resumed.frame, expected.frame, check_exact=True)
    # Everything is there now: a third call runs nothing.
    calls.clear()
    again = tarvix.sweep(interrupted, GRID, sweep_market, backend="serial", progress=False,
                         checkpoint=path)
    assert calls == []
    pd.testing.assert_frame_equal(again.frame, expected.frame, check_exact=True)


def test_checkpoint_survives_a_torn_last_record_and_names_a_damaged_one(
    sweep_market, expected, tmp_path, calls
):
    path = tmp_path / "sweep.jsonl"
    tarvix.sweep(interrupted, GRID, sweep_market, backend="serial", progress=False,
                 checkpoint=path)
    lines = path.read_bytes().splitlines(keepends=True)
    # A crash in the middle of writing the last record: cut short, no newline.
    path.write_bytes(b"".join(lines[:-1]) + lines[-1][: len(lines[-1]) // 2])
    calls.clear()
    resumed = tarvix.sweep(interrupted, GRID, sweep_market, backend="serial", progress=False,
                           checkpoint=path)
    assert calls == [(21, 10)]
    pd.testing.assert_frame_equal(resumed.frame, expected.frame, check_exact=True)
    assert path.read_bytes() == b"".join(lines)  # the torn tail replaced by the whole record
    # A flipped byte inside an earlier record fails its checksum: that row runs again.
    damaged = bytearray(path.read_bytes())
    second = len(lines[0]) + len(lines[1]) + 20
    damaged[second] ^= 0x01
    path.write_bytes(bytes(damaged))
    calls.clear()
    with pytest.warns(RuntimeWarning, match="1 damaged line"):
        repaired = tarvix.sweep(interrupted, GRID, sweep_market, backend="serial",
                                progress=False, checkpoint=path)
    assert calls == [(3, 10)]
    pd.testing.assert_frame_equal(repaired.frame, expected.frame, check_exact=True)


def test_checkpoint_records_are_checksummed_json_lines(sweep_market, tmp_path, calls):
    path = tmp_path / "sweep.jsonl"
    tarvix.sweep(interrupted, {"lookback": [5]}, sweep_market, backend="serial",
                 progress=False, checkpoint=path)
    for line in path.read_bytes().splitlines():
        crc, text = line.split(b" ", 1)
        assert int(crc, 16) == zlib.crc32(text)
    assert checkpoint.decode(checkpoint.encode(pd.Timedelta(3, "D"))) == pd.Timedelta(3, "D")
    assert checkpoint.decode(checkpoint.encode((1, "a"))) == (1, "a")


def test_checkpoint_of_another_sweep_is_refused(sweep_market, random_market, tmp_path, calls):
    path = tmp_path / "sweep.jsonl"
    tarvix.sweep(interrupted, {"lookback": [5]}, sweep_market, backend="serial",
                 progress=False, checkpoint=path)
    other = random_market(160, 3, seed=8)
    with pytest.raises(ValueError, match="belongs to a different sweep"):
        tarvix.sweep(interrupted, {"lookback": [5]}, other, backend="serial", progress=False,
                     checkpoint=path)
    with pytest.raises(ValueError, match="belongs to a different sweep"):
        tarvix.sweep(interrupted, {"lookback": [5]}, sweep_market, tarvix.config(lot_size=2),
                     backend="serial", progress=False, checkpoint=path)


def test_keep_equity_and_results(sweep_market, momentum, expected):
    curves = tarvix.sweep(momentum, GRID, sweep_market, backend="serial", progress=False,
                          keep="equity")
    full = tarvix.sweep(momentum, GRID, sweep_market, backend="serial", progress=False,
                        keep="results")
    pd.testing.assert_frame_equal(curves.frame, expected.frame)
    assert curves.equity.shape == (sweep_market.shape[0], len(expected.params))
    for i, result in enumerate(full.results):
        assert curves.equity[i].tolist() == result.equity.tolist()
        assert result.stats()["sharpe"] == expected.frame["sharpe"].iloc[i]


def test_best_rerun_and_heatmap(sweep_market, expected):
    frame = expected.frame
    best = expected.best()
    assert frame.loc[tuple(best.values()), "sharpe"] == frame["sharpe"].max()
    calmest = expected.best("max_drawdown")
    assert frame.loc[tuple(calmest.values()), "max_drawdown"] == frame["max_drawdown"].min()
    rerun = expected.rerun(best)
    assert rerun.raw is not None and rerun.stats()["sharpe"] == frame["sharpe"].max()
    assert expected.rerun(-1).equity.equals(expected.rerun(len(frame) - 1).equity)
    figure = expected.heatmap("lookback", "size")
    image = figure.axes[0].images[0].get_array()
    assert image.shape == (2, 3)  # size down, lookback across
    assert image[1, 2] == frame.loc[(21, 10), "sharpe"]
    with pytest.raises(IndexError, match="out of range"):
        expected.rerun(6)
    with pytest.raises(ValueError, match="'nope' is not a statistic"):
        expected.best("nope")
    with pytest.raises(ValueError, match="'nope' is not a parameter"):
        expected.heatmap("lookback", "nope")


@pytest.mark.parametrize(
    "grid, options, error, match",
    [
        ({}, {}, ValueError, "grid is empty"),
        ({"lookback": []}, {}, ValueError, "grid is empty"),
        ({"lookback": 5}, {}, ValueError, r"grid\['lookback'\] must be a list"),
        ({"lookback": "520"}, {}, ValueError, r"grid\['lookback'\] must be a list"),
        ([{"lookback": 5}, 7], {}, ValueError, r"grid\[1\] must be a dict"),
        ("lookback", {}, TypeError, "grid must be a dict of lists or a list of dicts"),
        ({"lookback": [5], "speed": [1]}, {}, ValueError,
         r"\['speed'\] are neither parameters of the strategy nor configuration fields"),
        ({"lookback": [5]}, {"keep": "all"}, ValueError, "keep must be one of"),
        ({"lookback": [5]}, {"backend": "spark"}, ValueError, "backend must be 'serial'"),
        ({"lookback": [5]}, {"workers": 0}, ValueError, "workers must be a positive integer"),
        ({"lookback": [5]}, {"metric": None}, TypeError, "metric must be the name"),
        ({"lookback": [5]}, {"keep": "results", "checkpoint": "x.jsonl"}, ValueError,
         "checkpoint keeps rows"),
        ({"lookback": [object()]}, {"checkpoint": "x.jsonl"}, ValueError,
         "checkpoint needs grid values of plain types"),
        ({"lookback": [5]}, {"timeout": 10}, ValueError,
         "timeout needs backend='process', not 'serial': a task past its time is stopped by "
         "ending the process it runs in"),
        ({"lookback": [5]}, {"backend": "process", "timeout": 0}, ValueError,
         "timeout must be a positive number of seconds or None, got 0"),
    ],
    ids=["empty", "empty-list", "scalar", "string", "not-a-dict", "not-a-grid",
         "unknown-name", "keep", "backend", "workers", "metric", "checkpoint-results",
         "checkpoint-object", "timeout-serial", "timeout-zero"],
)
def test_bad_arguments_are_named(sweep_market, momentum, tmp_path, monkeypatch, grid, options,
                                 error, match):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=match):
        tarvix.sweep(momentum, grid, sweep_market, **{"backend": "serial", **options})


def test_progress_bar_is_silent_without_a_terminal(sweep_market, momentum, capsys):
    tarvix.sweep(momentum, {"lookback": [5, 6]}, sweep_market, backend="serial")
    out = capsys.readouterr()
    assert out.out == "" and out.err == ""


def test_strategy_functions_travel_by_value(momentum):
    from tarvix.research._backends import dumps_by_value

    # A function of this test file (not importable under its module name in a worker) and a
    # lambda both load again from their bytes alone.
    for function in (flaky, lambda market, lookback: lookback):
        assert callable(__import__("pickle").loads(dumps_by_value(function)))
    assert np.isfinite(tarvix.sweep(
        lambda market, lookback: np.zeros(market.shape, dtype=np.int64),
        {"lookback": [1]}, tarvix.Market.from_frames(pd.DataFrame(
            {"A": [1.0, 2.0]}, index=pd.date_range("2024-01-01", periods=2))),
        backend="serial", progress=False).frame["max_drawdown"]).all()


def weighted(market, lookback, weights):
    """momentum, sized by a dict of weights per symbol (a grid value that is no label)."""
    return targets_of(market, lookback, 10) * pd.Series(weights)


def test_unhashable_grid_values_label_their_rows_by_a_hashable_form(sweep_market, expected):
    even, tilted = {"S0": 1, "S1": 1, "S2": 1}, {"S0": 2, "S1": 1, "S2": 0}
    found = tarvix.sweep(weighted, {"lookback": [3, 8], "weights": [even, tilted]},
                         sweep_market, backend="serial", progress=False)
    assert found.frame["error"].isna().all()
    assert found.frame.index[0] == (3, (("S0", 1), ("S1", 1), ("S2", 1)))
    assert found.frame.loc[(8, tuple(even.items())), "sharpe"] == expected.frame.loc[
        (8, 10), "sharpe"]
    assert found.params[1] == {"lookback": 3, "weights": tilted}  # the values themselves
    arrays = tarvix.sweep(weighted, {"lookback": [3], "weights": [np.array([1, 1, 1])]},
                          sweep_market, backend="serial", progress=False)
    assert arrays.frame.index[0] == (3, (1, 1, 1))


def test_serial_runs_the_strategy_in_place_without_pickling_it(sweep_market, expected):
    import sqlite3

    connection = sqlite3.connect(":memory:")
    connection.execute("create table lookbacks (value integer)")
    connection.executemany("insert into lookbacks values (?)", [(3,), (8,)])

    def from_a_database(market, row):
        (lookback,) = connection.execute(
            "select value from lookbacks limit 1 offset ?", (row,)).fetchone()
        return targets_of(market, lookback, 10)

    try:
        found = tarvix.sweep(from_a_database, {"row": [0, 1]}, sweep_market, backend="serial",
                             progress=False)
        assert found.frame["sharpe"].tolist() == expected.frame.loc[[(3, 10), (8, 10)],
                                                                    "sharpe"].tolist()
        assert found.rerun(1).stats()["sharpe"] == found.frame["sharpe"].iloc[1]
        with pytest.raises(TypeError, match=r"the sweep cannot be sent to worker processes "
                           r"\(TypeError: cannot pickle 'sqlite3.Connection'"):
            tarvix.sweep(from_a_database, {"row": [0, 1]}, sweep_market, backend="process",
                         progress=False)
    finally:
        connection.close()
