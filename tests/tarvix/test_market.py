"""Market: times, layouts, cells without a price, selection, pickling and errors."""

import datetime as dt
import pickle
import re

import numpy as np
import pandas as pd
import pytest

import _tarvix
import tarvix
from tarvix import Market
from tarvix._times import index_to_ns, to_ns
from tarvix.market import FIELDS, UNMODELLED_VOLUME

DAYS = pd.date_range("2024-01-01", periods=3, freq="D")


def run(market: Market, targets, **config) -> _tarvix.BacktestResult:
    """The native engine on the market's arrays, exactly as they are handed over; `targets` in
    lots for every symbol: one number, or one per row."""
    rows, cols = market.shape
    targets = np.asarray(targets, np.int64)
    targets = np.ascontiguousarray(np.broadcast_to(targets.reshape(-1, 1), (rows, cols)))
    return _tarvix.run_backtest_matrix(
        market.timestamps,
        *(market.matrix(name) for name in FIELDS),
        targets,
        np.zeros((rows, cols), np.int8),
        np.full((rows, cols), np.nan),
        np.empty(0, np.uint8),
        np.empty(0, np.int64),
        np.empty(0),
        config=_tarvix.BacktestConfig(**config),
    )


# ---- Times ----

# Three times in UTC and, independently of pandas, their nanoseconds since the epoch. New York
# moves to summer time between the first and the second.
UTC_TIMES = ["2024-03-08 14:30", "2024-03-11 13:30", "2024-03-12 13:30"]
UTC_NS = [1_709_908_200_000_000_000, 1_710_163_800_000_000_000, 1_710_250_200_000_000_000]
NEW_YORK = pd.DatetimeIndex(["2024-03-08 09:30", "2024-03-11 09:30", "2024-03-12 09:30"])

# The time zone the market shows its index in: the input's, none for naive times and integers.
INDEX_KINDS = [
    pytest.param(pd.DatetimeIndex(UTC_TIMES).as_unit("ns"), "None", id="naive-ns"),
    pytest.param(pd.DatetimeIndex(UTC_TIMES).as_unit("us"), "None", id="naive-us"),
    pytest.param(pd.DatetimeIndex(UTC_TIMES).as_unit("s"), "None", id="naive-s"),
    pytest.param(pd.DatetimeIndex(UTC_TIMES, tz="UTC").as_unit("ns"), "UTC", id="utc-ns"),
    pytest.param(NEW_YORK.tz_localize("America/New_York").as_unit("us"), "America/New_York",
                 id="new-york-us"),
    pytest.param(NEW_YORK.tz_localize("America/New_York").as_unit("ns"), "America/New_York",
                 id="new-york-ns"),
    pytest.param(pd.Index(UTC_NS, dtype="int64"), "None", id="int64-ns"),
    pytest.param(pd.Index(list(pd.DatetimeIndex(UTC_TIMES).to_pydatetime()), dtype=object), "None",
                 id="python-datetimes"),
    pytest.param(
        pd.Index(list(NEW_YORK.tz_localize("America/New_York").to_pydatetime()), dtype=object),
        "America/New_York",
        id="python-datetimes-new-york",
    ),
    pytest.param(pd.Index(UTC_NS, dtype="uint64"), "None", id="uint64-ns"),
]


@pytest.mark.parametrize(("index", "tz"), INDEX_KINDS)
def test_index_kinds_reach_the_engine_as_utc_nanoseconds(index, tz):
    market = Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]}, index=index))
    assert market.timestamps.dtype == np.int64
    assert market.timestamps.tolist() == UTC_NS
    assert str(market.index.tz) == tz
    utc = market.index if market.index.tz is None else market.index.tz_convert(None)
    assert utc.equals(pd.DatetimeIndex(UTC_TIMES).as_unit("ns"))
    result = run(market, 1)
    assert [fill.timestamp for fill in result.fills] == [UTC_NS[0]]
    assert {entry.timestamp for entry in result.ledger} <= set(UTC_NS)


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        pytest.param("2024-03-08 14:30", UTC_NS[0], id="str-naive"),
        pytest.param("2024-03-08 09:30-05:00", UTC_NS[0], id="str-offset"),
        pytest.param(dt.datetime(2024, 3, 8, 14, 30), UTC_NS[0], id="datetime-naive"),
        pytest.param(dt.datetime(2024, 3, 8, 14, 30, tzinfo=dt.UTC), UTC_NS[0], id="datetime-utc"),
        pytest.param(pd.Timestamp("2024-03-11 09:30", tz="America/New_York").as_unit("s"),
                     UTC_NS[1], id="timestamp-new-york-s"),
        pytest.param(np.datetime64("2024-03-12T13:30", "m"), UTC_NS[2], id="datetime64-minutes"),
        pytest.param(dt.date(2024, 1, 1), 1_704_067_200_000_000_000, id="date"),
        pytest.param(UTC_NS[1], UTC_NS[1], id="int"),
        pytest.param(np.int64(UTC_NS[2]), UTC_NS[2], id="numpy-int"),
    ],
)
def test_to_ns(value, expected):
    assert to_ns(value) == expected
    assert type(to_ns(value)) is int


def test_index_to_ns_returns_a_copy():
    values = np.array(UTC_NS, dtype=np.int64)
    ns = index_to_ns(values)
    ns[0] = 0
    assert values[0] == UTC_NS[0]


# ---- Layouts ----


@pytest.fixture
def fields(close_frame) -> dict[str, pd.DataFrame]:
    """All six fields of `close_frame`'s market, NaN wherever the close is."""
    return {
        "close": close_frame,
        "high": close_frame + 1.0,
        "low": close_frame - 1.0,
        "volume": close_frame * 0 + 1000.0,
        "bid": close_frame - 0.25,
        "ask": close_frame + 0.25,
    }


def long_frame(fields) -> pd.DataFrame:
    """One row per priced (time, symbol), vendor-style: capitalised columns, an open (the
    close) and an unrelated column, grouped by symbol with times descending."""
    frame = pd.concat({name: frame.stack() for name, frame in fields.items()}, axis=1)
    frame = frame.dropna(subset=["close"]).rename_axis(["timestamp", "symbol"]).reset_index()
    frame = frame.rename(columns={"close": "Close", "high": "HIGH", "volume": "Volume"})
    frame["Open"] = frame["Close"]
    frame["exchange"] = "X"
    return frame.sort_values(["symbol", "timestamp"], ascending=[True, False], ignore_index=True)


def per_symbol(fields) -> dict[str, pd.DataFrame]:
    return {
        symbol: pd.DataFrame({name.title(): fields[name][symbol] for name in fields}).dropna()
        for symbol in fields["close"].columns
    }


def written(tmp_path, frame, kind, **options):
    path = tmp_path / f"market.{kind}"
    getattr(frame, f"to_{kind}")(path, **options)
    return path


# (layout, fields it carries, how it is built from the fields and a directory)
WITH_OPEN = (*FIELDS, "open")
LAYOUTS = [
    pytest.param(FIELDS, lambda f, tmp: Market.from_frames(**f), id="wide"),
    pytest.param(WITH_OPEN, lambda f, tmp: Market.from_long(long_frame(f)), id="long"),
    pytest.param(
        WITH_OPEN,
        lambda f, tmp: Market.from_long(
            long_frame(f).rename(columns={"timestamp": "date", "symbol": "ticker"}),
            time="date", symbol="ticker"),
        id="long-named-columns",
    ),
    pytest.param(
        WITH_OPEN,
        lambda f, tmp: Market.from_long(long_frame(f).set_index(["timestamp", "symbol"])),
        id="long-index-levels",
    ),
    pytest.param(FIELDS, lambda f, tmp: Market.from_symbols(per_symbol(f)), id="per-symbol"),
    pytest.param(
        WITH_OPEN,
        lambda f, tmp: Market.from_symbols(per_symbol({**f, "open": f["close"]})),
        id="per-symbol-open",
    ),
    pytest.param(
        WITH_OPEN,
        lambda f, tmp: tarvix.read_csv(written(tmp, long_frame(f), "csv", index=False)),
        id="long-csv",
    ),
    pytest.param(
        WITH_OPEN,
        lambda f, tmp: tarvix.read_parquet(written(tmp, long_frame(f), "parquet", index=False)),
        id="long-parquet",
    ),
    pytest.param(("close",), lambda f, tmp: tarvix.read_csv(written(tmp, f["close"], "csv")),
                 id="wide-csv"),
    pytest.param(
        ("close",),
        lambda f, tmp: tarvix.read_csv(written(tmp, f["close"], "csv", index_label="Date")),
        id="wide-csv-first-column",
    ),
    pytest.param(
        ("close",),
        lambda f, tmp: tarvix.read_csv(written(tmp, f["close"], "csv"), index_col=0),
        id="wide-csv-index-col-option",
    ),
    pytest.param(
        ("close",),
        lambda f, tmp: tarvix.read_parquet(written(tmp, f["close"], "parquet")),
        id="wide-parquet-index",
    ),
    pytest.param(
        ("close",),
        lambda f, tmp: tarvix.read_parquet(written(
            tmp, f["close"].reset_index().assign(timestamp=f["close"].index.as_unit("ns").asi8),
            "parquet", index=False), unit="ns"),
        id="wide-parquet-int-ns-column",
    ),
]


@pytest.mark.parametrize(("carried", "build"), LAYOUTS)
def test_layouts_give_the_same_market(fields, tmp_path, carried, build):
    # A long frame's open column is the close (see long_frame).
    expected = Market.from_frames(
        **{name: fields["close" if name == "open" else name] for name in carried}
    )
    market = build(fields, tmp_path)
    assert market.equals(expected)
    assert list(market.symbols) == ["AAA", "BBB", "CCC"]


def test_equals_sees_every_field(fields):
    market = Market.from_frames(**fields)
    assert not market.equals(Market.from_frames(fields["close"]))
    assert not market.equals(Market.from_frames(**{**fields, "ask": fields["ask"] + 1}))
    assert not market.equals(market.loc[:"2024-01-05"])


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda f: f.astype("Float64"), id="nullable-float"),
        pytest.param(lambda f: f.astype("float32"), id="float32"),
        pytest.param(lambda f: f.astype("double[pyarrow]"), id="pyarrow-double"),
        pytest.param(lambda f: f.fillna(-1).astype("Int64").replace(-1, pd.NA), id="nullable-int"),
    ],
)
def test_numeric_dtypes_are_accepted(close_frame, convert):
    close = close_frame.round()
    assert Market.from_frames(convert(close)).equals(Market.from_frames(close))


# ---- Cells without a price, defaults ----


def test_cells_without_a_price_carry_the_last_bar(close_frame, market):
    assert market.valid.tolist() == close_frame.notna().to_numpy().tolist()
    expected_close = {
        "AAA": [100.0, 101.0, 102.0, 103.0, 104.0, 105.0],
        "BBB": [50.0, 50.0, 50.0, 51.0, 52.0, 53.0],  # back-filled before the listing
        "CCC": [20.0, 21.0, 22.0, 22.0, 24.0, 24.0],  # carried through the gap and the delisting
    }
    pd.testing.assert_frame_equal(
        market.close, pd.DataFrame(expected_close, index=market.index).rename_axis(columns="symbol")
    )
    for name in ("high", "low", "bid", "ask"):
        np.testing.assert_array_equal(market.matrix(name), market.matrix("close"))
    expected_volume = np.where(market.valid, UNMODELLED_VOLUME, 0.0)
    np.testing.assert_array_equal(market.matrix("volume"), expected_volume)


def test_other_fields_carry_with_the_close_and_default_to_it():
    index = pd.date_range("2024-01-01", periods=5)
    close = pd.DataFrame({"A": [np.nan, 10.0, np.nan, 12.0, np.nan], "B": 1.0}, index=index)
    high = pd.DataFrame({"A": [99.0, 11.0, 99.0, np.nan, 99.0]}, index=index)  # lacks B
    low = pd.DataFrame({"A": [9.0, 8.0], "B": [0.5, 0.5]}, index=index[[1, 3]])  # lacks rows
    volume = pd.DataFrame({"A": [np.nan, 5.0, 6.0, 7.0, np.nan], "B": 1.0}, index=index)
    market = Market.from_frames(close, high=high, low=low, volume=volume)
    assert market.high["A"].tolist() == [11.0, 11.0, 11.0, 12.0, 12.0]
    assert market.high["B"].tolist() == [1.0] * 5
    assert market.low["A"].tolist() == [9.0, 9.0, 9.0, 8.0, 8.0]
    assert market.low["B"].tolist() == [1.0, 0.5, 1.0, 0.5, 1.0]
    assert market.volume["A"].tolist() == [0.0, 5.0, 0.0, 7.0, 0.0]
    assert market.bid.equals(market.close) and market.ask.equals(market.close)


def test_no_trade_and_no_profit_or_loss_without_a_price():
    """One symbol listed on row 2, a gap on rows 4-5 and delisted after row 6: an order placed
    before the listing waits for the first price, one placed in the gap waits for the next, and
    the position's value does not move while there is no price. Orders of a million lots fill
    in one piece at the close (volume unmodelled)."""
    lots, cash = 1_000_000, 1e8
    close = pd.DataFrame({"A": [np.nan, np.nan, 10.0, 11.0, np.nan, np.nan, 12.0, np.nan]},
                         index=pd.date_range("2024-01-01", periods=8))
    market = Market.from_frames(close)
    result = run(market, [lots] * 4 + [0] * 4, max_position=lots, starting_cash=cash)
    rows = [market.timestamps.tolist().index(fill.timestamp) for fill in result.fills]
    assert rows == [2, 6]
    assert [(fill.quantity, fill.price) for fill in result.fills] == [(lots, 10.0), (-lots, 12.0)]
    steps = [0, 0, 0, 1, 1, 1, 2, 2]
    assert result.equity_curve == [cash + lots * step for step in steps]


def test_the_engine_fills_only_cells_with_a_price(market):
    result = run(market, 1)
    filled = {(market.timestamps.tolist().index(f.timestamp), f.asset) for f in result.fills}
    assert filled == {(0, 0), (2, 1), (0, 2)}
    assert all(market.valid[row, col] for row, col in filled)


# ---- Selection ----


@pytest.mark.parametrize(
    ("start", "end", "rows"),
    [
        pytest.param("2024-01-02", "2024-01-04", [1, 2, 3], id="inclusive"),
        pytest.param(None, "2024-01-02", [0, 1], id="open-start"),
        pytest.param("2024-01-05", None, [4, 5], id="open-end"),
        pytest.param("2023-06-01", "2030-01-01", [0, 1, 2, 3, 4, 5], id="beyond-both-ends"),
        pytest.param("2024-01-02 12:00", "2024-01-04 12:00", [2, 3], id="between-rows"),
        pytest.param(pd.Timestamp("2024-01-03", tz="UTC"), np.datetime64("2024-01-03"), [2],
                     id="one-row"),
        pytest.param("2024-01-04", "2024-01-02", [], id="reversed"),
    ],
)
def test_loc_slices_times_inclusively(market, start, end, rows):
    part = market.loc[start:end]
    assert part.timestamps.tolist() == market.timestamps[rows].tolist()
    for name in FIELDS:
        np.testing.assert_array_equal(part.matrix(name), market.matrix(name)[rows])
        assert part.matrix(name).flags.c_contiguous
    np.testing.assert_array_equal(part.valid, market.valid[rows])
    assert part.symbols.equals(market.symbols)


def test_loc_shares_the_arrays(market):
    part = market.loc["2024-01-02":"2024-01-03"]
    assert np.shares_memory(part.matrix("close"), market.matrix("close"))
    assert not part.matrix("close").flags.writeable


@pytest.mark.parametrize(
    ("symbols", "expected"),
    [
        pytest.param(["CCC", "AAA"], ["CCC", "AAA"], id="list-in-given-order"),
        pytest.param("BBB", ["BBB"], id="one-symbol"),
        pytest.param(pd.Index(["BBB", "CCC"]), ["BBB", "CCC"], id="index"),
    ],
)
def test_getitem_selects_symbols(market, close_frame, symbols, expected):
    part = market[symbols]
    assert list(part.symbols) == expected
    assert part.equals(Market.from_frames(close_frame[expected]))
    assert all(part.matrix(name).flags.c_contiguous for name in FIELDS)


@pytest.mark.parametrize(
    ("when", "side", "row"),
    [
        pytest.param("2024-01-03", "left", 2, id="exact"),
        pytest.param("2024-01-03", None, 2, id="exact-only"),
        pytest.param("2024-01-03 06:00", "left", 3, id="left-takes-the-next-row"),
        pytest.param("2024-01-03 06:00", "right", 2, id="right-takes-the-previous-row"),
        pytest.param(pd.Timestamp("2024-01-05 09:00", tz="Asia/Tokyo"), None, 4,
                     id="tz-aware-is-converted"),
    ],
)
def test_row(market, when, side, row):
    assert market.row(when, side=side) == row


# ---- Frames, arrays, pickling, display ----


def test_properties(market, close_frame):
    assert market.shape == (6, 3)
    assert market.symbols.tolist() == ["AAA", "BBB", "CCC"]
    assert market.index.equals(close_frame.index)  # naive in, naive out
    for name in FIELDS:
        frame = getattr(market, name)
        assert frame.index.equals(market.index) and frame.columns.equals(market.symbols)
        np.testing.assert_array_equal(frame.to_numpy(), market.matrix(name))
        matrix = market.matrix(name)
        assert matrix.dtype == np.float64 and matrix.flags.c_contiguous
        assert not matrix.flags.writeable
    assert not market.timestamps.flags.writeable and not market.valid.flags.writeable


def test_writing_to_a_frame_leaves_the_market_alone(market):
    close = market.close
    close.iloc[0, 0] = -1.0
    close[close > 50] = 0.0
    assert market.close.iloc[0, 0] == 100.0 and market.matrix("close")[5, 0] == 105.0


def test_pickle_holds_just_the_arrays(fields):
    market = Market.from_frames(**fields).loc["2024-01-02":]
    copy = pickle.loads(pickle.dumps(market))
    assert copy.equals(market) and copy.index.equals(market.index)
    assert not copy.matrix("close").flags.writeable
    ones = pd.DataFrame(np.ones((500, 40)), index=pd.date_range("2000", periods=500))
    big = Market.from_frames(ones)
    arrays = {id(big.matrix(name)): big.matrix(name).nbytes for name in FIELDS}
    payload = sum(arrays.values()) + big.timestamps.nbytes + big.valid.nbytes
    assert len(pickle.dumps(big)) < payload + 4000


def test_pickle_keeps_the_time_zone():
    index = NEW_YORK.tz_localize("America/New_York")
    market = Market.from_frames(pd.DataFrame({"A": [1.0] * 3}, index=index))
    market = pickle.loads(pickle.dumps(market))
    assert str(market.index.tz) == "America/New_York"


def test_repr_says_rows_symbols_and_span(market):
    text = repr(market)
    assert "6 rows x 3 symbols" in text and "AAA, BBB, CCC" in text
    assert "2024-01-01 00:00:00 to 2024-01-06 00:00:00" in text
    assert "no rows" in repr(market.loc["2025":])


# ---- Caller objects ----


def test_caller_frames_are_never_modified(fields):
    frames = {name: frame.copy() for name, frame in fields.items()}
    long = long_frame(fields)
    long_copy = long.copy()
    symbols = per_symbol(fields)
    symbols_copy = {symbol: frame.copy() for symbol, frame in symbols.items()}
    markets = [
        Market.from_frames(**fields, open=fields["close"]),
        Market.from_long(long),
        Market.from_symbols({s: frame.assign(Open=frame["Close"]) for s, frame in symbols.items()}),
    ]
    for name in FIELDS:
        pd.testing.assert_frame_equal(fields[name], frames[name])
    pd.testing.assert_frame_equal(long, long_copy)
    for symbol, frame in symbols.items():
        pd.testing.assert_frame_equal(frame, symbols_copy[symbol])
    # Nor does the market keep their memory: changing them later changes no market.
    for frame in (*fields.values(), long, *symbols.values()):
        frame.loc[frame.index[0], frame.select_dtypes("number").columns[-1]] = 7.0
    for built in markets:
        assert built.equals(markets[0])


def test_a_single_column_frame_is_copied():
    close = pd.DataFrame({"A": [1.0, 2.0, 3.0]}, index=DAYS)  # its memory is already C-ordered
    market = Market.from_frames(close)
    close.iloc[0, 0] = 9.0
    assert market.matrix("close")[0, 0] == 1.0


# ---- Errors ----

SYMBOL_FRAME = pd.DataFrame({"close": [1.0, 2.0, 3.0]}, index=DAYS)
LONG = pd.DataFrame(
    {"timestamp": DAYS[[0, 1, 1]], "symbol": ["A", "A", "B"], "close": [1.0, 2.0, 3.0]}
)


def prices(**columns) -> pd.DataFrame:
    """A wide frame on DAYS; one symbol A priced 1, 2, 3 unless columns are given."""
    return pd.DataFrame(columns or {"A": [1.0, 2.0, 3.0]}, index=DAYS)


def on_index(index) -> pd.DataFrame:
    return prices().set_axis(index)


def one_symbol() -> Market:
    return Market.from_frames(prices())


wide = Market.from_frames
ERRORS = [
    # from_frames: close
    (lambda: wide([10.0, 11.0]), TypeError, "close must be a DataFrame, not list"),
    (lambda: wide(on_index(["2024-01-01", "b", "c"])), TypeError,
     "close index must be a DatetimeIndex or int64 nanoseconds"),
    (lambda: wide(on_index([1.0, 2.0, 3.0])), TypeError, "not float64"),
    (lambda: wide(on_index(DAYS[[0, 1, 1]])), ValueError,
     "close index has duplicate times: 2024-01-02"),
    (lambda: wide(on_index(DAYS[[0, 2, 1]])), ValueError,
     "close index times are not sorted: 2024-01-02 00:00:00 comes after 2024-01-03 00:00:00"),
    (lambda: wide(on_index(pd.DatetimeIndex(["2024-01-01", None, "2024-01-03"]))), ValueError,
     "close index has a missing time (NaT) at position 1"),
    (lambda: wide(on_index(pd.DatetimeIndex(["2024", "2262-05-01", "2300"]).as_unit("s"))),
     ValueError, "close index has a time outside the nanosecond range "
     "(1677-09-21 to 2262-04-11): 2262-05-01"),
    (lambda: wide(on_index(pd.Index([1, 2, 2**63], dtype="uint64"))), ValueError,
     "close index has a time beyond int64 nanoseconds: 9223372036854775808"),
    (lambda: wide(prices(A=[1.0] * 3, B=[2.0] * 3).set_axis(["A", "A"], axis=1)), ValueError,
     "close columns has repeated symbols: A"),
    (lambda: wide(prices().set_axis(pd.MultiIndex.from_tuples([("A", "x")]), axis=1)), TypeError,
     "close columns must be one level of symbols"),
    (lambda: wide(prices(A=[1.0] * 3, B=["1", "2", "3"])), TypeError,
     "close must hold numbers; these columns do not: 'B' (str)"),
    (lambda: wide(prices(A=[True, False, True])), TypeError, "'A' (bool)"),
    (lambda: wide(prices(A=[1.0] * 3, B=[np.nan] * 3)), ValueError,
     "close has no price at all for symbols B"),
    (lambda: wide(prices(A=[1.0, -2.0, 3.0])), ValueError,
     "close has negative values at (time, symbol) (2024-01-02 00:00:00, 'A')"),
    (lambda: wide(prices(A=[1.0, 2.0, np.inf], B=[1.0, -np.inf, 1.0])), ValueError,
     "close has infinite values at (time, symbol) (2024-01-02 00:00:00, 'B'), "
     "(2024-01-03 00:00:00, 'A')"),
    (lambda: wide(prices().iloc[:0]), ValueError, "close is empty: 0 rows, 1 symbols"),
    # from_frames: the other frames
    (lambda: wide(prices(), high=prices(A=[1.0] * 3, Z=[1.0] * 3)), ValueError,
     "high has symbols that close lacks: Z"),
    (lambda: wide(prices(), bid=on_index(DAYS + pd.Timedelta("1D"))), ValueError,
     "bid has times that close lacks: 2024-01-04"),
    (lambda: wide(prices(), low=prices(A=["1", "2", "3"])), TypeError, "low must hold numbers"),
    (lambda: wide(prices(), ask=prices(A=[1.0, -1.0, 1.0])), ValueError, "ask has negative values"),
    (lambda: wide(prices(), high=prices().iloc[[1, 0, 2]]), ValueError,
     "high index times are not sorted"),
    (lambda: wide(prices(), volume=prices(A=[1.0, np.nan, 1.0])), ValueError,
     "volume is missing where close has a price, at (time, symbol) (2024-01-02 00:00:00, 'A')"),
    (lambda: wide(prices(), volume=prices(A=[1.0, -5.0, 1.0])), ValueError,
     "volume has negative values"),
    (lambda: wide(prices(), volume=prices(A=[1.0, np.inf, 1.0])), ValueError,
     "volume has infinite values"),
    # from_long
    (lambda: Market.from_long(LONG["close"]), TypeError, "frame must be a DataFrame, not Series"),
    (lambda: Market.from_long(LONG.rename(columns={"timestamp": "date"})), ValueError,
     "frame has no column 'timestamp' (set time= to the right one); columns: date, symbol, close"),
    (lambda: Market.from_long(LONG, symbol="ticker"), ValueError, "frame has no column 'ticker'"),
    (lambda: Market.from_long(LONG.drop(columns="close")), ValueError,
     "frame has no close column"),
    (lambda: Market.from_long(LONG.assign(Close=1.0)), ValueError,
     "frame has two close columns: 'close' and 'Close'"),
    (lambda: Market.from_long(LONG.assign(symbol=["A", None, "B"])), ValueError,
     "frame column 'symbol' has no symbol in rows 1"),
    (lambda: Market.from_long(LONG.assign(timestamp=["2024-01-01"] * 3)), TypeError,
     "frame column 'timestamp' must be a DatetimeIndex or int64 nanoseconds"),
    (lambda: Market.from_long(LONG.assign(symbol="A")), ValueError,
     "frame has more than one row for (time, symbol) (2024-01-02 00:00:00, 'A')"),
    (lambda: Market.from_long(LONG.assign(volume=["x"] * 3)), TypeError,
     "frame column 'volume' must hold numbers"),
    (lambda: Market.from_long(LONG.assign(close=[1.0, -1.0, 1.0])), ValueError,
     "frame column 'close' has negative values"),
    # from_symbols
    (lambda: Market.from_symbols([SYMBOL_FRAME]), TypeError,
     "mapping must be a dict {symbol: frame}, not list"),
    (lambda: Market.from_symbols({"A": SYMBOL_FRAME, "B": [1.0]}), TypeError,
     "mapping['B'] must be a DataFrame, not list"),
    (lambda: Market.from_symbols({"A": SYMBOL_FRAME.assign(Volume=1.0), "B": SYMBOL_FRAME}),
     ValueError, "mapping: some frames have a volume and these lack one: B"),
    (lambda: Market.from_symbols({"A": SYMBOL_FRAME, "B": SYMBOL_FRAME.iloc[::-1]}), ValueError,
     "mapping['B'] index times are not sorted"),
    (lambda: Market.from_symbols({"A": SYMBOL_FRAME.rename(columns={"close": "price"})}),
     ValueError, "mapping['A'] has no close column; columns: price"),
    (lambda: Market.from_symbols({}), ValueError, "mapping is empty"),
    # a market
    (lambda: Market(prices()), TypeError, "build a Market with Market.from_frames"),
    (lambda: one_symbol()[["A", "Z", "Y"]], ValueError, "symbols not in the market: Z, Y"),
    (lambda: one_symbol()[["A", "A"]], ValueError, "symbols repeated: A"),
    (lambda: one_symbol()[[]], ValueError, "select at least one symbol"),
    (lambda: one_symbol().matrix("open"), ValueError,
     "this market has no opens: build it with Market.from_frames(close, open=...)"),
    (lambda: one_symbol().loc["2024-01-01"], TypeError, "Market.loc takes a slice of times"),
    (lambda: one_symbol().loc["2024-01-01":"2024-01-03":2], TypeError, "loc[start:end]"),
    (lambda: one_symbol().loc["someday":], ValueError, "start is not a time: 'someday'"),
    (lambda: one_symbol().row("2023-12-31"), ValueError, "when '2023-12-31' is outside the market "
     "(2024-01-01 00:00:00 to 2024-01-03 00:00:00)"),
    (lambda: one_symbol().row("2024-01-04"), ValueError, "is outside the market"),
    (lambda: one_symbol().row("2024-01-01 12:00", side=None), ValueError,
     "when '2024-01-01 12:00' is not a time of the market"),
    (lambda: one_symbol().row("2024-01-01", side="nearest"), ValueError,
     "side must be 'left', 'right' or None"),
    # one time
    (lambda: to_ns(True), TypeError, "time must be a time, not a bool"),
    (lambda: to_ns(1.5e18), TypeError,
     "time must be a time (str, datetime, date, Timestamp, datetime64 or int"),
    (lambda: to_ns(pd.NaT), ValueError, "time is a missing time (NaT)"),
    (lambda: to_ns("2300-01-01"), ValueError, "time is outside the nanosecond range"),
    (lambda: to_ns(2**63), ValueError, "time is beyond int64 nanoseconds"),
]


@pytest.mark.parametrize(
    ("call", "error", "fragment"),
    ERRORS,
    ids=[f"{i}-{fragment[:40]}" for i, (_, _, fragment) in enumerate(ERRORS)],
)
def test_errors(call, error, fragment):
    with pytest.raises(error, match=re.escape(fragment)):
        call()


# (file contents, reader, message fragment); every message names the file.
FILE_ERRORS = [
    pytest.param(b"", tarvix.read_csv, "cannot read as CSV", id="empty-csv"),
    pytest.param(b"timestamp,A\n2024-01-01,1\n2024-01-02,x\n", tarvix.read_csv,
                 "close must hold numbers; these columns do not: 'A' (str)", id="wide-text-price"),
    pytest.param(b"timestamp,A\n2024-01-01,1\nsoon,2\n", tarvix.read_csv,
                 "column 'timestamp' does not hold times", id="wide-bad-time"),
    pytest.param(b"timestamp,symbol,close\n2024-01-01,A,1\n2024-01-01,A,2\n", tarvix.read_csv,
                 "frame has more than one row for (time, symbol)", id="long-duplicate-row"),
    pytest.param(b"timestamp,symbol,price\n2024-01-01,A,1\n", tarvix.read_csv,
                 "frame has no close column", id="long-without-close"),
    pytest.param(b"timestamp,A\n2024-01-02,1\n2024-01-01,2\n", tarvix.read_csv,
                 "close index times are not sorted", id="wide-unsorted"),
    pytest.param(b"PAR1 not really parquet", tarvix.read_parquet, "cannot read as Parquet",
                 id="corrupt-parquet"),
]


@pytest.mark.parametrize(("contents", "reader", "fragment"), FILE_ERRORS)
def test_bad_files(tmp_path, contents, reader, fragment):
    path = tmp_path / "bad"
    path.write_bytes(contents)
    with pytest.raises((ValueError, TypeError), match=re.escape(fragment)) as raised:
        reader(path)
    assert str(path) in str(raised.value)


def test_reader_options_reach_pandas(tmp_path, close_frame):
    path = tmp_path / "semicolons.csv"
    close_frame.to_csv(path, sep=";")
    assert tarvix.read_csv(path, sep=";").equals(Market.from_frames(close_frame))
    close_frame.to_parquet(tmp_path / "market.parquet")
    some = tarvix.read_parquet(tmp_path / "market.parquet", columns=["CCC", "AAA"])
    assert some.equals(Market.from_frames(close_frame[["CCC", "AAA"]]))
