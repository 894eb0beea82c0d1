"""The record frames and curves against the native result they are read from."""

import gc

import numpy as np
import pandas as pd
import pytest

import _tarvix as tx
from market import run
from result_fields import AUDIT, FILL, LEDGER
from tarvix import _records

# (frame builder, native list, native fields, enumeration field and its type)
FRAMES = [
    pytest.param(_records.fills_frame, "fills", FILL, "order_type", tx.OrderType, id="fills"),
    pytest.param(
        _records.events_frame, "audit_events", AUDIT, "type", tx.AuditEventType, id="events"
    ),
    pytest.param(_records.ledger_frame, "ledger", LEDGER, "type", tx.AuditEventType, id="ledger"),
]


def bits(values):
    """Float values as their bit patterns: equal only when identical (NaN and -0.0 included)."""
    return np.asarray(values, dtype=np.float64).view(np.int64)


def symbol_codes(assets, symbols):
    """Positions in `symbols`; -1 (NaN) for the whole book and for assets beyond them."""
    return [a if 0 <= a < len(symbols) else -1 for a in assets]


@pytest.mark.parametrize("build, name, fields, enum_field, enum", FRAMES)
def test_frame_equals_native_list_field_by_field(busy_run, build, name, fields, enum_field, enum):
    raw, symbols = busy_run
    records = getattr(raw, name)
    frame = build(raw, symbols)

    assert list(frame.columns) == [("symbol" if f == "asset" else f) for f in fields]
    assert frame.index.equals(pd.RangeIndex(len(records)))
    for field in fields:
        native = [getattr(r, field) for r in records]
        if field == "timestamp":
            column = frame["timestamp"]
            assert column.dtype == "datetime64[ns, UTC]"
            assert column.array.asi8.tolist() == native
        elif field == "asset":
            column = frame["symbol"]
            assert list(column.cat.categories) == symbols
            assert column.cat.codes.tolist() == symbol_codes(native, symbols)
        elif field == enum_field:
            column = frame[field]
            assert list(column.cat.categories) == list(enum.__members__)
            assert column.tolist() == [e.name for e in native]
        elif isinstance(native[0], float):
            assert frame[field].dtype == np.float64
            np.testing.assert_array_equal(bits(frame[field]), bits(native))
        else:
            assert frame[field].dtype == np.int64
            assert frame[field].tolist() == native


def test_busy_run_holds_every_event_type_and_both_order_types(busy_run):
    raw, symbols = busy_run
    events = _records.events_frame(raw, symbols)
    fills = _records.fills_frame(raw, symbols)
    assert (events["type"].value_counts() > 0).all()
    assert (fills["order_type"].value_counts() > 0).all()
    # The whole book (asset -1) has no symbol.
    book = [e.asset == -1 for e in raw.audit_events]
    assert any(book) and events["symbol"].isna().tolist() == book


@pytest.mark.parametrize("build, name, fields, enum_field, enum", FRAMES)
def test_assets_outside_the_symbols_are_nan(busy_run, build, name, fields, enum_field, enum):
    # Fewer symbols than the run's columns: the assets beyond them have no symbol.
    raw, symbols = busy_run
    frame = build(raw, symbols[:3])
    native = [r.asset for r in getattr(raw, name)]
    assert frame["symbol"].cat.codes.tolist() == symbol_codes(native, symbols[:3])
    assert build(raw, [])["symbol"].isna().all()


@pytest.mark.parametrize("build, name, fields, enum_field, enum", FRAMES)
def test_empty_run_gives_empty_frames_of_the_same_dtypes(
    busy_run, build, name, fields, enum_field, enum
):
    raw, symbols = busy_run
    empty = run([10.0, 10.0], targets=0)
    assert len(getattr(empty, name)) == 0
    frame = build(empty, symbols)
    assert len(frame) == 0
    pd.testing.assert_series_equal(frame.dtypes, build(raw, symbols).dtypes)


@pytest.mark.parametrize("build, name, fields, enum_field, enum", FRAMES)
def test_frames_own_their_data(busy_run, build, name, fields, enum_field, enum):
    # A frame is writable and shares no memory with the result or with another frame of it.
    raw, symbols = busy_run
    frame = build(raw, symbols)
    frame.loc[0, "order_id"] = -1
    assert build(raw, symbols).loc[0, "order_id"] == getattr(raw, name)[0].order_id

    kept = build(run([10.0, 11.0], targets=1), symbols[:1])
    before = kept.copy()
    gc.collect()  # the result is gone
    pd.testing.assert_frame_equal(kept, before)


def test_curves_equal_the_native_lists(busy_run):
    raw, symbols = busy_run
    curves = _records.series(raw)
    assert list(curves) == ["equity", "cash", "adjustment_factors"]
    np.testing.assert_array_equal(bits(curves["equity"]), bits(raw.equity_curve))
    np.testing.assert_array_equal(bits(curves["cash"]), bits(raw.cash_curve))
    factors = curves["adjustment_factors"]
    assert factors.shape == (len(raw.equity_curve), len(symbols))
    np.testing.assert_array_equal(bits(factors.ravel()), bits(raw.adjustment_factors))
    assert (factors != 1.0).any()  # the split shows
    assert all(c.dtype == np.float64 for c in curves.values())


@pytest.mark.parametrize(
    "function",
    [_records.fills_frame, _records.ledger_frame, _records.events_frame, _records.series],
    ids=["fills", "ledger", "events", "series"],
)
@pytest.mark.parametrize(
    "raw",
    [None, {"fills": []}, tx.BacktestConfig(), tx.EngineSnapshot()],
    ids=["None", "dict", "config", "snapshot"],
)
def test_anything_but_a_native_result_is_a_type_error(function, raw):
    args = (raw,) if function is _records.series else (raw, ["A"])
    with pytest.raises(TypeError, match="raw must be a _tarvix.BacktestResult, got "):
        function(*args)


def test_native_result_without_a_value_is_a_type_error():
    # Made by __new__ alone, the object holds no result: it must not convert.
    hollow = tx.BacktestResult.__new__(tx.BacktestResult)
    with pytest.raises(TypeError):
        _records.fills_frame(hollow, ["A"])
