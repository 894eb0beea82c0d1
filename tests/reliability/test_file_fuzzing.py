"""The readers of the files tarvix writes, fed damaged copies: a snapshot file, a result
directory and a sweep's checkpoint, each with random single-byte changes and truncations
(seeded, a fixed number of each). The only outcomes allowed are a ValueError or the very value
that was written; a checkpoint may also drop a damaged row, which then runs again."""

import json
import math
import os
import warnings

import numpy as np
import pandas as pd
import pytest

import result_fields as fields
import tarvix
from tarvix.research import _checkpoint

SEED = 20240601


@pytest.fixture(autouse=True)
def no_syncing(monkeypatch):
    """What reaches the disk is not under test here; syncing each copy would be most of it."""
    monkeypatch.setattr(os, "fsync", lambda descriptor: None)


def damaged(data, rng, flips, cuts):
    """`flips` copies of `data` with one byte changed, then `cuts` copies cut short."""
    for _ in range(flips):
        copy = bytearray(data)
        copy[rng.integers(len(copy))] ^= int(rng.integers(1, 256))
        yield bytes(copy)
    for _ in range(cuts):
        yield data[: rng.integers(len(data))]


@pytest.fixture(scope="module")
def market():
    index = pd.date_range("2024-01-01", periods=12, tz="America/New_York")
    rng = np.random.default_rng(SEED)
    close = pd.DataFrame(100.0 * np.cumprod(1 + rng.normal(0, 0.01, (12, 3)), axis=0),
                         index=index, columns=["AAA", 7, "7"])
    return tarvix.Market.from_frames(close)


@pytest.fixture(scope="module")
def result(market):
    targets = np.random.default_rng(SEED).integers(-5, 6, market.shape)
    first = tarvix.backtest(market, targets, max_position=10, commission_bps=1.0, end=4)
    return tarvix.backtest(market, targets, max_position=10, commission_bps=1.0, snapshot=first)


def test_damaged_snapshot_files_are_refused_or_read_unchanged(tmp_path, result):
    path = tmp_path / "book.json"
    tarvix.save_snapshot(result.snapshot, path)
    data = path.read_bytes()
    expected = (fields.snapshot(result.snapshot), result.snapshot.symbols, result.snapshot.time)
    read = 0
    for copy in damaged(data, np.random.default_rng(SEED), flips=400, cuts=40):
        path.write_bytes(copy)
        try:
            loaded = tarvix.load_snapshot(path)
        except ValueError:
            continue
        read += 1
        assert (fields.snapshot(loaded), loaded.symbols, loaded.time) == expected
    assert read < 40  # a few whitespace changes at most


def same_result(a, b):
    pd.testing.assert_series_equal(a.equity, b.equity, check_exact=True)
    pd.testing.assert_frame_equal(a.positions, b.positions, check_exact=True)
    for name in ("fills", "ledger", "events"):
        pd.testing.assert_frame_equal(getattr(a, name), getattr(b, name), check_exact=True)
    assert a.totals == b.totals and a.config == b.config
    assert fields.snapshot(a.snapshot) == fields.snapshot(b.snapshot)


def test_damaged_result_directories_are_refused_or_read_unchanged(tmp_path, result):
    folder = result.to_parquet(tmp_path / "written")
    files = {path.name: path.read_bytes() for path in folder.iterdir()}
    rng = np.random.default_rng(SEED)
    for trial, name in enumerate(rng.choice(sorted(files), 120)):
        # One file damaged at a time: by a changed byte, every fifth by a cut.
        (folder / name).write_bytes(
            next(damaged(files[name], rng, *((1, 0) if trial % 5 else (0, 1))))
        )
        try:
            read = tarvix.read_result(folder)
        except ValueError:
            continue
        finally:
            (folder / name).write_bytes(files[name])
        same_result(read, result)


def momentum(market, lookback):
    close = market.close
    return (np.sign(close / close.shift(lookback) - 1.0).fillna(0.0) * 5).astype(np.int64)


def test_damaged_checkpoints_are_refused_or_give_their_rows_unchanged(tmp_path, market):
    path = tmp_path / "sweep.jsonl"
    tarvix.sweep(momentum, {"lookback": [2, 3, 5, 8]}, market, backend="serial",
                 progress=False, keep="equity", checkpoint=path)
    data = path.read_bytes()
    original = _checkpoint.Checkpoint(path, _sweep_of(data))
    original.close()
    rows = {key: _checkpoint.restore(record) for key, record in original.rows.items()}
    assert len(rows) == 4
    for copy in damaged(data, np.random.default_rng(SEED), flips=300, cuts=40):
        path.write_bytes(copy)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # damaged rows run again
                store = _checkpoint.Checkpoint(path, _sweep_of(data))
        except ValueError:
            continue
        store.close()
        for key, record in store.rows.items():
            row, error, equity = _checkpoint.restore(record)
            assert key in rows
            assert _same_row(row, rows[key][0]) and error == rows[key][1]
            np.testing.assert_array_equal(equity, rows[key][2])


def _sweep_of(data):
    return json.loads(data.split(b"\n", 1)[0][9:])["sweep"]


def _same_row(a, b):
    return a.keys() == b.keys() and all(
        a[k] == b[k] or (isinstance(a[k], float) and math.isnan(a[k]) and math.isnan(b[k]))
        for k in a
    )
