"""The record frames and curves against the native result they are read from."""

import gc

import numpy as np
import pandas as pd
import pytest

import _tarvix as tx
from market import run
from result_fields import AUDIT, FILL, LEDGER
from tarvix import _engine


def reader(name):
    """The frame of the record list `name` as the adapter reads it."""

    def read(raw, symbols, columns=None):
        return _engine.record_frame(raw, name, symbols, columns)

    return read


fills_frame, events_frame, ledger_frame = (reader(n) for n in ("fills", "events", "ledger"))

# (frame builder, native list, native fields, enumeration field and its type)
FRAMES = [
    pytest.param(fills_frame, "fills", FILL, "order_type", tx.OrderType, id="fills"),
    pytest.param(
        events_frame, "audit_events", AUDIT, "type", tx.AuditEventType, id="events"
    ),
    pytest.param(ledger_frame, "ledger", LEDGER, "type", tx.AuditEventType, id="ledger"),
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

    # The fills frame says which fills were booked, in one column more.
    extra = ["booked"] if name == "fills" else []
    assert list(frame.columns) == [("symbol" if f == "asset" else f) for f in fields] + extra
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
    events = events_frame(raw, symbols)
    fills = fills_frame(raw, symbols)
    assert (events["type"].value_counts() > 0).all()
    assert (fills["order_type"].value_counts() > 0).all()
    # DEAR's fills, refused for cash on the rows its order was refused, were not booked.
    refused = {(e.parent_order_id, e.timestamp) for e in raw.audit_events
               if e.type == tx.AuditEventType.ORDER_REJECTED_CASH}
    booked = [(f.parent_order_id, f.timestamp) not in refused for f in raw.fills]
    assert fills["booked"].tolist() == booked and not all(booked)
    assert fills_frame(raw, symbols, ["booked"])["booked"].tolist() == booked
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


# Changes a user makes to a frame (each given the frame and its enumeration column), applied
# below both to a frame of views into the records and to a copy that owns its data.


def first_float(frame):
    return frame.select_dtypes("float64").columns[0]


def set_scalars(frame, enum_field):
    frame.loc[0, "order_id"] = -1
    frame.at[1, first_float(frame)] = 1e9
    frame.iat[0, frame.columns.get_loc("parent_order_id")] = -2


def set_times_and_categories(frame, enum_field):
    frame.iloc[:2, frame.columns.get_loc("timestamp")] = pd.Timestamp("2030-01-01", tz="UTC")
    frame.loc[0, enum_field] = frame[enum_field].cat.categories[-1]
    frame.loc[1, "symbol"] = frame["symbol"].cat.categories[-1]


def set_rows(frame, enum_field):
    frame.loc[frame["order_id"] > frame["order_id"].median(), "parent_order_id"] = 0
    frame.update(pd.DataFrame({first_float(frame): [7.0]}, index=[2]))
    frame.loc[3] = frame.loc[2]


def scale_in_place(frame, enum_field):
    frame[first_float(frame)] *= 2
    frame["order_id"] += 1


def set_through_a_column(frame, enum_field):
    column = frame[first_float(frame)]
    column.iloc[0] = -5.0
    return column.to_frame()


def sort_and_set(frame, enum_field):
    ordered = frame.sort_values("order_id", ascending=False)
    ordered.iloc[0, ordered.columns.get_loc("order_id")] = 0
    return ordered


def assign_columns(frame, enum_field):
    frame["order_id"] = 0
    frame["new"] = frame[first_float(frame)] + 1
    del frame["timestamp"]


CHANGES = [
    set_scalars,
    set_times_and_categories,
    set_rows,
    scale_in_place,
    set_through_a_column,
    sort_and_set,
    assign_columns,
]


@pytest.mark.parametrize("change", CHANGES, ids=lambda change: change.__name__)
@pytest.mark.parametrize("build, name, fields, enum_field, enum", FRAMES)
def test_frames_change_like_any_frame_and_leave_the_result_alone(
    busy_run, build, name, fields, enum_field, enum, change
):
    # The columns are views into the native records; a change must copy what it changes,
    # exactly as on a frame that owns its data, and reach neither the records nor other frames.
    raw, symbols = busy_run
    frame, other = build(raw, symbols), build(raw, symbols)
    before = frame.copy()
    plain = frame.copy()

    changed = change(frame, enum_field)
    expected = change(plain, enum_field)

    pd.testing.assert_frame_equal(frame, plain)
    if changed is not None:
        pd.testing.assert_frame_equal(changed, expected)
    pd.testing.assert_frame_equal(other, before)
    pd.testing.assert_frame_equal(build(raw, symbols), before)
    assert [r.order_id for r in getattr(raw, name)] == before["order_id"].tolist()


@pytest.mark.parametrize("build, name, fields, enum_field, enum", FRAMES)
def test_frames_outlive_the_native_result(build, name, fields, enum_field, enum):
    # The frames keep the records they view alive: nothing dangles once the result is gone.
    kept = build(run([10.0, 11.0, 12.0], targets=1), ["A"])
    before = kept.copy()
    gc.collect()
    run([12.0, 11.0, 10.0], targets=-1)  # reuses freed memory, if any was freed
    pd.testing.assert_frame_equal(kept, before)
    kept.loc[0, "order_id"] = -1
    assert kept.loc[0, "order_id"] == -1


@pytest.mark.parametrize("build, name, fields, enum_field, enum", FRAMES)
def test_chosen_columns_equal_the_full_frame(busy_run, build, name, fields, enum_field, enum):
    raw, symbols = busy_run
    full = build(raw, symbols)
    for columns in (["parent_order_id", "timestamp"], [enum_field, "symbol"], list(full)):
        # In the record's order, whatever the order asked.
        expected = full[[c for c in full if c in columns]]
        pd.testing.assert_frame_equal(build(raw, symbols, columns), expected)
    with pytest.raises(ValueError, match="no column named 'asset'"):
        build(raw, symbols, ["order_id", "asset"])
    with pytest.raises(ValueError, match="at least one column"):
        build(raw, symbols, [])


def test_curves_equal_the_native_lists(busy_run):
    raw, symbols = busy_run
    curves = _engine.curves(raw)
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
    [fills_frame, ledger_frame, events_frame, _engine.curves],
    ids=["fills", "ledger", "events", "series"],
)
@pytest.mark.parametrize(
    "raw",
    [None, {"fills": []}, tx.BacktestConfig(), tx.EngineSnapshot()],
    ids=["None", "dict", "config", "snapshot"],
)
def test_anything_but_a_native_result_is_a_type_error(function, raw):
    args = (raw,) if function is _engine.curves else (raw, ["A"])
    with pytest.raises(TypeError, match="raw must be a _tarvix.BacktestResult, got "):
        function(*args)


def test_native_result_without_a_value_is_a_type_error():
    # Made by __new__ alone, the object holds no result: it must not convert.
    hollow = tx.BacktestResult.__new__(tx.BacktestResult)
    with pytest.raises(TypeError):
        fills_frame(hollow, ["A"])
