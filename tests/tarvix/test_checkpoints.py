"""Sweep checkpoints: rows are resumed only by the same sweep (strategy code and bound values,
market with its time zone, configuration, tarvix version), one sweep at a time, and a file that
is no checkpoint of this version is refused, never overwritten."""

import functools
import importlib.metadata
import json
import os
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import tarvix
from tarvix.research import _checkpoint


def scaled(market, lookback, size=10):
    close = market.close
    return (np.sign(close / close.shift(lookback) - 1.0).fillna(0.0) * size).astype(np.int64)


def sized(size):
    """Strategies of one factory: the same code, bound to another size."""

    def strategy(market, lookback):
        return scaled(market, lookback, size)

    return strategy


def edited(source):
    """A function named `strategy` of this module, as an edit of its source would leave it."""
    namespace = {"__name__": __name__, "scaled": scaled}
    exec(textwrap.dedent(source), namespace)
    return namespace["strategy"]


VERSION_ONE = edited("""
    def strategy(market, lookback):
        return scaled(market, lookback, 10)
""")
VERSION_TWO = edited("""
    def strategy(market, lookback):
        return scaled(market, lookback, 1)
""")


def in_new_york(market):
    index = market.index.tz_convert("America/New_York")
    return tarvix.Market.from_frames(market.close.set_axis(index), volume=market.volume.set_axis(
        index))


OTHER_SWEEPS = [
    ("another closure of one factory", sized(10), sized(1), None, "strategy"),
    ("another partial", functools.partial(scaled, size=10), functools.partial(scaled, size=1),
     None, "strategy"),
    ("another lambda", lambda m, lookback: scaled(m, lookback, 10),
     lambda m, lookback: scaled(m, lookback, 1), None, "strategy"),
    ("an edited function", VERSION_ONE, VERSION_TWO, None, "strategy"),
    ("the market in another time zone", scaled, scaled, in_new_york, "market"),
]


@pytest.mark.parametrize("first, second, market_of, part", [o[1:] for o in OTHER_SWEEPS],
                         ids=[o[0] for o in OTHER_SWEEPS])
def test_a_checkpoint_of_another_sweep_is_refused_naming_what_differs(
    sweep_market, tmp_path, first, second, market_of, part
):
    path = tmp_path / "sweep.jsonl"
    tarvix.sweep(first, {"lookback": [3, 5]}, sweep_market, backend="serial", progress=False,
                 checkpoint=path)
    market = sweep_market if market_of is None else market_of(sweep_market)
    with pytest.raises(ValueError) as raised:
        tarvix.sweep(second, {"lookback": [3, 5]}, market, backend="serial", progress=False,
                     checkpoint=path)
    assert f"belongs to a different sweep: its {part} (" in str(raised.value)
    assert f"{part} ({_checkpoint.PARTS[part].split('(')[1]} differs; give a new path" in str(
        raised.value)


def test_rows_of_another_tarvix_version_are_refused(sweep_market, tmp_path, monkeypatch):
    path = tmp_path / "sweep.jsonl"
    sweep = functools.partial(tarvix.sweep, scaled, {"lookback": [3, 5]}, sweep_market,
                              backend="serial", progress=False, checkpoint=path)
    sweep()
    monkeypatch.setattr(importlib.metadata, "version", lambda name: "99.0")
    with pytest.raises(ValueError, match="belongs to a different sweep: its tarvix version "
                       r"\(which computed its rows\) differs"):
        sweep()


RESUMED = """
import sys
import numpy as np, pandas as pd, tarvix

UNIVERSE = {"S0", "S1", "S2", "AAA", "BBB"}  # set order follows the process's hash seed
CALLS = []

def strategy(market, lookback):
    CALLS.append(lookback)
    chosen = [s for s in sorted(UNIVERSE) if s in market.symbols]
    close = market.close[chosen]
    return (np.sign(close / close.shift(lookback) - 1.0).fillna(0.0) * 10).astype(np.int64)

index = pd.date_range("2024-01-01", periods=40, tz="UTC")
close = pd.DataFrame(100.0 + np.arange(120.0).reshape(40, 3), index=index,
                     columns=["S0", "S1", "S2"])
found = tarvix.sweep(strategy, {"lookback": [2, 3, 5]}, tarvix.Market.from_frames(close),
                     backend="serial", progress=False, checkpoint=sys.argv[1])
print(len(CALLS), found.frame["sharpe"].tolist())
"""


@pytest.mark.cluster
def test_the_same_strategy_resumes_in_another_process(tmp_path):
    # Another hash seed (set order) and the code at another place in another file, as a
    # restarted notebook kernel or an edit above the function leaves it.
    runs = []
    for seed, lines in (("1", 0), ("2", 7)):
        script = tmp_path / f"sweep{seed}.py"
        script.write_text("\n" * lines + RESUMED)
        out = subprocess.run([sys.executable, str(script), str(tmp_path / "sweep.jsonl")],
                             env={**os.environ, "PYTHONHASHSEED": seed}, cwd=tmp_path,
                             capture_output=True, text=True, check=True).stdout
        runs.append(out.split(" ", 1))
    assert runs[0][0] == "3" and runs[1][0] == "0"  # the second ran nothing
    assert runs[0][1] == runs[1][1]


def test_a_checkpoint_in_use_is_refused_and_released_after(sweep_market, tmp_path):
    path = tmp_path / "sweep.jsonl"
    grid = {"lookback": [3, 5]}
    tarvix.sweep(scaled, grid, sweep_market, backend="serial", progress=False, checkpoint=path)
    assert sorted(os.listdir(tmp_path)) == ["sweep.jsonl"]  # the lock went with the sweep
    holder = _checkpoint.Checkpoint(path, json.loads(path.read_bytes()[9:].splitlines()[0])[
        "sweep"])
    try:
        with pytest.raises(RuntimeError, match=r"sweep.jsonl' is in use by another sweep \(it "
                           r"holds '.*sweep.jsonl.lock'\): wait for that sweep to end"):
            tarvix.sweep(scaled, grid, sweep_market, backend="serial", progress=False,
                         checkpoint=path)
    finally:
        holder.close()
    again = tarvix.sweep(scaled, grid, sweep_market, backend="serial", progress=False,
                         checkpoint=path)
    assert again.frame["error"].isna().all()


RACE = """
import sys, time
import numpy as np, pandas as pd, tarvix

def strategy(market, lookback):
    time.sleep(0.05)
    return np.zeros(market.shape, dtype=np.int64) + lookback

start = float(sys.argv[2])
close = pd.DataFrame({"A": np.arange(1.0, 21.0)}, index=pd.date_range("2024-01-01", periods=20))
market = tarvix.Market.from_frames(close)
while time.time() < start:
    pass
try:
    tarvix.sweep(strategy, {"lookback": list(range(8))}, market, backend="serial",
                 progress=False, checkpoint=sys.argv[1])
    print("ran")
except RuntimeError as error:
    print("refused" if "is in use by another sweep" in str(error) else repr(error))
"""


@pytest.mark.cluster
def test_simultaneous_sweeps_on_a_new_checkpoint_run_one_at_a_time(tmp_path):
    import time

    script = tmp_path / "race.py"
    script.write_text(RACE)
    path = tmp_path / "sweep.jsonl"
    start = time.time() + 2.0
    runs = [subprocess.Popen([sys.executable, str(script), str(path), str(start)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(4)]
    outcomes = [run.communicate(timeout=120) for run in runs]
    said = sorted(out.strip() for out, _ in outcomes)
    assert all(line in ("ran", "refused") for line in said), outcomes
    assert "ran" in said
    lines = path.read_bytes().splitlines()
    keys = [json.loads(line[9:])["key"] for line in lines[1:]]
    assert len(keys) == len(set(keys)) == 8  # every row once, from the sweeps that ran
    assert sorted(os.listdir(tmp_path)) == ["race.py", "sweep.jsonl"]


def line(record):
    text = json.dumps(record)
    return f"{zlib.crc32(text.encode()):08x} {text}\n".encode()


BAD_FILES = [
    ("a file of one line that is no checkpoint", lambda path: path.write_bytes(b"my notes\n"),
     ValueError, "its first line is no checkpoint header (another file, or a damaged one): give "
     "a new path or delete the file"),
    ("an older version", lambda path: path.write_bytes(line(
        {"format": "tarvix.checkpoint", "version": 1, "fingerprint": "0" * 32})),
     ValueError, "tarvix checkpoint version 1 is not supported; this tarvix reads version 2"),
    ("a folder in the way", lambda path: path.mkdir(), ValueError,
     "is a directory, not a regular file"),
    ("a FIFO in the way", lambda path: os.mkfifo(path), ValueError,
     "is a FIFO, not a regular file"),
]


@pytest.mark.parametrize("make, error, message", [b[1:] for b in BAD_FILES],
                         ids=[b[0] for b in BAD_FILES])
def test_a_path_that_holds_no_checkpoint_is_refused_and_left_as_it_was(
    sweep_market, tmp_path, make, error, message
):
    path = tmp_path / "sweep.jsonl"
    make(path)
    before = path.read_bytes() if path.is_file() else None
    with pytest.raises(error) as raised:
        tarvix.sweep(scaled, {"lookback": [3]}, sweep_market, backend="serial", progress=False,
                     checkpoint=path)
    assert message in str(raised.value)
    assert (path.read_bytes() if path.is_file() else None) == before
    assert sorted(os.listdir(tmp_path)) == ["sweep.jsonl"]


def test_a_checkpoint_in_a_missing_folder_names_the_checkpoint(sweep_market, tmp_path):
    path = tmp_path / "missing" / "sweep.jsonl"
    with pytest.raises(FileNotFoundError) as raised:
        tarvix.sweep(scaled, {"lookback": [3]}, sweep_market, backend="serial", progress=False,
                     checkpoint=path)
    assert raised.value.filename == str(path)
    assert "its folder does not exist: make the folder first" in str(raised.value)


def test_a_checkpoint_needs_a_strategy_that_pickles(sweep_market, tmp_path):
    import sqlite3

    connection = sqlite3.connect(":memory:")

    def reads_a_database(market, lookback):
        connection.execute("select 1")
        return scaled(market, lookback)

    with pytest.raises(ValueError, match="checkpoint needs a strategy that pickles, so that a "
                       "later sweep can tell it is the same one: TypeError: cannot pickle"):
        tarvix.sweep(reads_a_database, {"lookback": [3]}, sweep_market, backend="serial",
                     progress=False, checkpoint=tmp_path / "sweep.jsonl")
    connection.close()
