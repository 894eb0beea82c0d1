"""Snapshot files: exact round trips, resumed runs, files that must not load, and books that
resume only the market they were taken on."""

import hashlib
import json
import math
import os
import pickle

import numpy as np
import pandas as pd
import pytest

import _tarvix as tx
import result_fields as fields
import tarvix
from market import market, snapshot_of
from tarvix import load_snapshot, save_snapshot
from tarvix.io import snapshot_from_dict, snapshot_to_dict

CUT = 3


def arrays():
    """A market where orders outlive the cut: thin volume, latency and waiting limit orders."""
    rng = np.random.default_rng(3)
    close = 50.0 * np.cumprod(1.0 + rng.normal(0.0, 0.01, (7, 3)), axis=0)
    targets = np.array([[0, 0, 0], [12, -9, 6], [12, -9, 6], [4, 0, 6], [4, 3, -6], [0, 3, -6],
                        [0, 0, 0]])
    order_types = np.zeros((7, 3), dtype=np.int8)
    order_types[:, 2] = 1
    limits = np.full((7, 3), np.nan)
    limits[:, 2] = close[:, 2] * np.where(targets[:, 2] > 0, 0.999, 1.001)
    return market(close, targets=targets, volume=12.0, order_types=order_types,
                  limit_prices=limits)


CONFIG = tx.BacktestConfig(max_position=50, latency_steps=1, child_order_size=2,
                           commission_bps=1.0)


def run(**options):
    return tx.run_backtest_matrix(**arrays(), config=CONFIG, **options)


@pytest.fixture
def cut():
    """The snapshot after the first rows, with live orders in it."""
    snapshot = run(end_row=CUT).snapshot
    assert sum(snapshot.pending_active) >= 2
    assert any(math.isnan(p) for p in snapshot.pending_limit_prices)
    return snapshot


def test_every_native_field_is_in_the_file(cut):
    native = sorted(n for n in dir(tx.EngineSnapshot) if not n.startswith("_"))
    assert sorted(snapshot_to_dict(cut)["fields"]) == native == sorted(fields.SNAPSHOT)


def test_a_run_resumed_from_the_file_equals_one_resumed_in_memory(tmp_path, cut):
    save_snapshot(cut, tmp_path / "book.json")
    loaded = load_snapshot(tmp_path / "book.json")
    assert fields.snapshot(loaded) == fields.snapshot(cut)
    from_file = run(snapshot=loaded, start_row=loaded.next_row)
    in_memory = run(snapshot=cut, start_row=cut.next_row)
    assert fields.result(from_file) == fields.result(in_memory)
    assert len(in_memory.fills) > 3


EXTREMES = dict(
    next_row=2**64 - 1, cash=0.1 + 0.2, peak_equity=math.inf, total_fees=-0.0,
    total_borrow_cost=5e-324, total_cash_yield=-math.inf, turnover=math.nan,
    submitted_orders=2**63 - 1, filled_orders=-(2**63), next_ledger_sequence=0,
    halted_by_risk=True,
    pending_limit_prices=[math.nan, -math.nan, 1.7976931348623157e308, -0.0],
    pending_order_types=[-128, 127, 0, 1], pending_ready_indices=[0, 2**64 - 1, 5, 6],
    pending_active=[0, 255, 1, 0], pending_target_positions=[2**63 - 1, -(2**63), 0, 3],
)


@pytest.mark.parametrize("snapshot", [tx.EngineSnapshot(), snapshot_of([5, -3, 0, 7], **EXTREMES)],
                         ids=["empty book", "extreme values"])
def test_every_value_survives_json_and_the_file_bit_for_bit(tmp_path, snapshot):
    text = json.dumps(snapshot_to_dict(snapshot), allow_nan=False)
    assert fields.snapshot(snapshot_from_dict(json.loads(text))) == fields.snapshot(snapshot)
    save_snapshot(snapshot, str(tmp_path / "s.json"))
    assert fields.snapshot(load_snapshot(str(tmp_path / "s.json"))) == fields.snapshot(snapshot)


def test_the_file_is_as_documented(tmp_path, cut):
    path = tmp_path / "book.json"
    save_snapshot(cut, path)
    document = json.loads(path.read_text(encoding="utf-8"))
    assert (document["format"], document["version"]) == ("tarvix.snapshot", 2)
    content = {k: v for k, v in document.items() if k != "sha256"}
    canonical = json.dumps(content, sort_keys=True, separators=(",", ":"), ensure_ascii=True,
                           allow_nan=False)
    assert document["sha256"] == hashlib.sha256(canonical.encode("utf-8")).hexdigest()
    assert content == snapshot_to_dict(cut)
    # Whitespace and key order are free: the same content in another layout loads.
    path.write_text(json.dumps(dict(reversed(list(document.items()))), indent=4))
    assert fields.snapshot(load_snapshot(path)) == fields.snapshot(cut)


def rewritten(change):
    """A file edited as JSON, with its checksum made right again."""

    def edit(data):
        document = json.loads(data)
        change(document)
        content = {k: v for k, v in document.items() if k != "sha256"}
        canonical = json.dumps(content, sort_keys=True, separators=(",", ":"))
        document["sha256"] = hashlib.sha256(canonical.encode()).hexdigest()
        return json.dumps(document).encode()

    return edit


def set_field(name, value):
    return rewritten(lambda d: d["fields"].__setitem__(name, value))


def first_field_value_changed(data):
    return data.replace(b'"cash": ', b'"cash": 1', 1)


BAD_FILES = [
    ("empty", lambda data: b"", "truncated or not JSON"),
    ("truncated in half", lambda data: data[: len(data) // 2], "truncated or not JSON"),
    ("last brace lost", lambda data: data.rstrip()[:-1], "truncated or not JSON"),
    ("a value altered", first_field_value_changed, "checksum mismatch"),
    ("checksum altered", lambda data: data.replace(b'"sha256": "', b'"sha256": "0', 1),
     "checksum mismatch"),
    ("no checksum", lambda data: json.dumps({k: v for k, v in json.loads(data).items()
                                             if k != "sha256"}).encode(), "no sha256 checksum"),
    ("newer version", rewritten(lambda d: d.__setitem__("version", 3)), "version 3"),
    ("configuration file",
     lambda data: json.dumps(tarvix.config_to_dict(tarvix.config())).encode(),
     "not a tarvix snapshot"),
    ("JSON list", lambda data: b"[1, 2]", "not a tarvix snapshot"),
    ("binary", lambda data: bytes(range(256)), "not UTF-8"),
    ("NaN literal", lambda data: data.replace(b'"nan"', b"NaN", 1), "NaN"),
    ("duplicate key", lambda data: data.replace(b'"version": 2,', b'"version": 2, "version": 2,'),
     "duplicate keys 'version'"),
    ("missing field", rewritten(lambda d: d["fields"].pop("turnover")), "missing turnover"),
    ("unknown field", set_field("bonus", 1), "unknown bonus"),
    ("out of range", set_field("pending_active", [0, 256, 0]), "pending_active[1]"),
    ("float for an integer", set_field("submitted_orders", 3.0), "submitted_orders"),
    ("not a list", set_field("positions", 3), "positions"),
    ("lists of unequal length", set_field("positions", [1, 2]), "one element per column"),
    ("bad float text", set_field("cash", "lots"), "cash"),
]


@pytest.mark.parametrize("damage, fragment", [b[1:] for b in BAD_FILES],
                         ids=[b[0] for b in BAD_FILES])
def test_a_bad_file_is_a_value_error_naming_the_path(tmp_path, cut, damage, fragment):
    path = tmp_path / "book.json"
    save_snapshot(cut, path)
    path.write_bytes(damage(path.read_bytes()))
    with pytest.raises(ValueError) as raised:
        load_snapshot(path)
    assert str(path) in str(raised.value) and fragment in str(raised.value)


def test_snapshot_from_dict_checks_its_input():
    with pytest.raises(TypeError, match="EngineSnapshot"):
        snapshot_to_dict({"cash": 1.0})
    with pytest.raises(ValueError, match="not a tarvix snapshot"):
        snapshot_from_dict({"cash": 1.0})
    d = snapshot_to_dict(snapshot_of([1]))
    d["fields"]["halted_by_risk"] = 0
    with pytest.raises(TypeError, match="halted_by_risk"):
        snapshot_from_dict(d)


@pytest.mark.parametrize("failing", ["fsync", "replace"])
def test_a_failed_save_leaves_the_old_file_whole_and_no_temporary(tmp_path, cut, monkeypatch,
                                                                   failing):
    path = tmp_path / "book.json"
    save_snapshot(snapshot_of([1, 2, 3]), path)
    before = path.read_bytes()

    def crash(*args):
        raise OSError("disk gone")

    monkeypatch.setattr(os, failing, crash)
    with pytest.raises(OSError, match="disk gone"):
        save_snapshot(cut, path)
    monkeypatch.undo()
    with pytest.raises(TypeError):
        save_snapshot("not a snapshot", path)
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["book.json"]
    save_snapshot(cut, path)  # replaces the old file
    assert os.listdir(tmp_path) == ["book.json"]
    assert fields.snapshot(load_snapshot(path)) == fields.snapshot(cut)


def test_saving_into_a_missing_folder_names_the_file(tmp_path, cut):
    path = tmp_path / "missing" / "book.json"
    with pytest.raises(FileNotFoundError) as raised:
        save_snapshot(cut, path)
    assert raised.value.filename == str(path)


# ---- a snapshot belongs to the market it was taken on ----

def bars(symbols=("AAA", "BBB"), start="2024-01-01", rows=6):
    index = pd.date_range(start, periods=rows, freq="D")
    close = 100.0 + np.arange(rows * len(symbols), dtype=float).reshape(rows, len(symbols))
    return tarvix.Market.from_frames(pd.DataFrame(close, index=index, columns=list(symbols)))


def holding(market):
    return pd.DataFrame(20, index=market.index, columns=market.symbols)


OTHER_MARKETS = [
    ("other symbols, same width", lambda: bars(("XXX", "YYY")),
     "taken on a market of the symbols AAA, BBB, not XXX, YYY"),
    ("symbols reordered", lambda: bars(("BBB", "AAA")), "not BBB, AAA"),
    ("fewer rows than the snapshot ran", lambda: bars(rows=2), "next row (3) is beyond the "
     "market's 2 rows"),
    ("other times", lambda: bars(start="2023-06-01"), "ran to 2024-01-03 00:00:00+00:00, but "
     "the market's row 2 is at 2023-06-03"),
]


@pytest.fixture
def first_half():
    return tarvix.backtest(bars(), holding(bars()), max_position=50, end=3)


@pytest.mark.parametrize("through_file", [False, True], ids=["in memory", "through a file"])
@pytest.mark.parametrize("other, fragment", [m[1:] for m in OTHER_MARKETS],
                         ids=[m[0] for m in OTHER_MARKETS])
def test_a_snapshot_resumes_only_its_own_market(tmp_path, first_half, other, fragment,
                                                through_file):
    snapshot = first_half.snapshot
    if through_file:
        save_snapshot(snapshot, tmp_path / "book.json")
        snapshot = load_snapshot(tmp_path / "book.json")
    resumed = other()
    with pytest.raises(ValueError, match="resume it on the market it was taken on") as raised:
        tarvix.backtest(resumed, holding(resumed), max_position=50, snapshot=snapshot)
    assert fragment in str(raised.value)


def test_a_snapshot_records_its_market_and_resumes_it_and_its_continuation(tmp_path,
                                                                          first_half):
    save_snapshot(first_half.snapshot, tmp_path / "book.json")
    document = json.loads((tmp_path / "book.json").read_text())
    assert document["symbols"] == ["AAA", "BBB"]
    assert document["time"] == "2024-01-03T00:00:00+00:00"
    loaded = load_snapshot(tmp_path / "book.json")
    assert (loaded.symbols, loaded.time) == (first_half.snapshot.symbols,
                                              first_half.snapshot.time)
    whole = tarvix.backtest(bars(), holding(bars()), max_position=50)
    # The same market, and the same market with later rows: both resume.
    for resumed in (bars(), bars(rows=9)):
        rest = tarvix.backtest(resumed, holding(resumed), max_position=50, snapshot=loaded)
        assert rest.equity.iloc[:3].tolist() == whole.equity.iloc[3:].tolist()
    # Pickling keeps what the snapshot records.
    assert pickle.loads(pickle.dumps(first_half)).snapshot.symbols == ("AAA", "BBB")


# ---- where save_snapshot writes ----

def test_save_snapshot_writes_through_a_symlink(tmp_path, cut):
    target = tmp_path / "books" / "book.json"
    target.parent.mkdir()
    save_snapshot(snapshot_of([1, 2, 3]), target)
    link = tmp_path / "latest.json"
    link.symlink_to(target)
    save_snapshot(cut, link)
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert fields.snapshot(load_snapshot(target)) == fields.snapshot(cut)
    assert sorted(os.listdir(target.parent)) == ["book.json"]


@pytest.mark.parametrize("make, kind", [(os.mkfifo, "a FIFO"), (os.mkdir, "a directory")],
                         ids=["fifo", "directory"])
def test_save_snapshot_refuses_a_path_that_is_no_regular_file(tmp_path, cut, make, kind):
    path = tmp_path / "book.json"
    make(path)
    before = os.stat(path)
    with pytest.raises(ValueError, match=f"is {kind}, not a regular file: give the path of a"):
        save_snapshot(cut, path)
    after = os.stat(path)
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    assert os.listdir(tmp_path) == ["book.json"]
