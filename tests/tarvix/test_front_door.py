"""Inputs as people have them: polars and pyarrow frames, Series for one symbol, vendor files
of one symbol, the usual spellings of time and symbol columns, a market indexed by rows and by
times, and messages that point to what was meant."""

import io

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import tarvix

INDEX = pd.date_range("2024-01-01", periods=4, name="timestamp")
WIDE = pd.DataFrame({"A": [10.0, 11.0, 12.0, 13.0], "B": [5.0, 6.0, 7.0, 8.0]}, index=INDEX)
LONG = WIDE.stack().rename("close").rename_axis(["timestamp", "symbol"]).reset_index()


@pytest.fixture
def market():
    return tarvix.Market.from_frames(WIDE)


# ---- frames of other libraries ----

OTHER_FRAMES = [
    pytest.param(lambda f: pl.from_pandas(f.reset_index()), id="polars"),
    pytest.param(lambda f: pa.Table.from_pandas(f.reset_index(), preserve_index=False),
                 id="pyarrow"),
]


@pytest.mark.parametrize("convert", OTHER_FRAMES)
def test_polars_and_pyarrow_frames_are_read_as_pandas_ones(market, convert):
    assert tarvix.Market.from_frames(convert(WIDE)).equals(market)
    long = convert(LONG.set_index("timestamp"))
    assert tarvix.Market.from_long(long).equals(market)
    targets = pd.DataFrame({"A": [0, 2, 2, 0], "B": [0, -1, -1, 0]}, index=INDEX)
    expected = tarvix.backtest(market, targets)
    given = tarvix.backtest(market, convert(targets))
    assert given.equity.equals(expected.equity)
    weights = convert(pd.DataFrame({"A": [0.5] * 4, "B": [0.0] * 4}, index=INDEX))
    assert tarvix.targets_from_weights(weights, market, 100.0)["A"].tolist() == [5, 4, 4, 3]


# ---- a Series for one symbol ----


def test_a_series_is_a_market_of_one_symbol_and_its_targets():
    close = WIDE["A"]
    market = tarvix.Market.from_frames(close, volume=close * 0 + 1_000.0)
    assert list(market.symbols) == ["A"] and market.volume["A"].iloc[0] == 1_000.0
    result = tarvix.backtest(market, pd.Series([0, 3, 3, 0], index=INDEX, name="target"))
    assert result.positions["A"].tolist() == [0, 3, 3, 0]
    with pytest.raises(TypeError, match="a Series is for a market of one symbol; this one has 2"):
        tarvix.backtest(tarvix.Market.from_frames(WIDE), pd.Series(0, index=INDEX))


# ---- files as people have them ----

VENDOR = "Date,Open,High,Low,Close,Adj Close,Volume\n2024-01-02,10,11,9,10,5,100\n" \
         "2024-01-03,10,12,10,11,5.5,200\n"

FILES = [
    ("one symbol, named by the file", "GOOG.csv", VENDOR, {}, ["GOOG"], [[10.0], [11.0]]),
    ("one symbol, named by symbol=", "bars.csv", VENDOR, {"symbol": "GOOGL"}, ["GOOGL"],
     [[10.0], [11.0]]),
    ("adjusted", "GOOG.csv", VENDOR, {"adjust": True}, ["GOOG"], [[5.0], [5.5]]),
    ("date and ticker", "long.csv", "date,ticker,close\n2024-01-02,A,10\n2024-01-02,B,5\n"
     "2024-01-03,A,11\n2024-01-03,B,6\n", {}, ["A", "B"], [[10.0, 5.0], [11.0, 6.0]]),
    ("Datetime and Symbol", "long.csv", "Datetime,Symbol,Close\n2024-01-02,A,10\n"
     "2024-01-02,B,5\n", {}, ["A", "B"], [[10.0, 5.0]]),
]


@pytest.mark.parametrize("name, text, options, symbols, close", [f[1:] for f in FILES],
                         ids=[f[0] for f in FILES])
def test_files_are_read_as_people_have_them(tmp_path, name, text, options, symbols, close):
    path = tmp_path / name
    path.write_text(text)
    market = tarvix.read_csv(path, **options)
    assert list(market.symbols) == symbols and market.close.to_numpy().tolist() == close
    assert market.index.tz is None  # dates without a zone stay naive


FILE_ERRORS = [
    ("no symbol column", "date,close\n2024-01-02,10\n2024-01-02,5\n", {},
     "no symbol column (looked for symbol, ticker), and times repeat"),
    ("adjust without Adj Close", "date,close\n2024-01-02,10\n", {"adjust": True},
     "adjust=True needs an adjusted close column (Adj Close)"),
    ("adjust on a wide file", "date,A,B\n2024-01-02,10,5\n", {"adjust": True},
     "adjust=True needs a file of one symbol"),
]


def test_a_stream_of_one_symbol_is_named_by_symbol():
    assert list(tarvix.read_csv(io.StringIO(VENDOR), symbol="GOOG").symbols) == ["GOOG"]
    with pytest.raises(ValueError, match="a stream of one symbol has no file name"):
        tarvix.read_csv(io.StringIO(VENDOR))


@pytest.mark.parametrize("text, options, message", [f[1:] for f in FILE_ERRORS],
                         ids=[f[0] for f in FILE_ERRORS])
def test_files_that_cannot_mean_one_market_say_why(tmp_path, text, options, message):
    path = tmp_path / "bars.csv"
    path.write_text(text)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        tarvix.read_csv(path, **options)


# ---- a market by rows and by times ----


def test_a_market_has_a_length_rows_by_position_and_rows_by_time(market):
    assert len(market) == 4
    assert market.iloc[1:3].index.equals(INDEX[1:3])
    assert market.iloc[[0, 3]].close["A"].tolist() == [10.0, 13.0]
    assert market.loc["2024-01-02":"2024-01-03"].index.equals(INDEX[1:3])
    with pytest.raises(TypeError, match=r"use market.iloc\[0:10\] for rows by position"):
        market.loc[0:10]
    with pytest.raises(TypeError, match="Market.iloc takes a slice or a list"):
        market.iloc[1]


def test_loc_reads_naive_text_in_the_markets_zone():
    new_york = tarvix.Market.from_frames(WIDE.tz_localize("America/New_York"))
    assert new_york.loc["2024-01-02":"2024-01-02"].index[0].hour == 0  # midnight there


# ---- messages that point to what was meant ----

MEANT = [
    ("weights as targets", pd.DataFrame({"A": [0.5] * 4, "B": [0.25] * 4}, index=INDEX),
     "these look like weights (fractions of capital): turn them into lots with "
     "tarvix.targets_from_weights"),
    ("NaN in targets", pd.DataFrame({"A": [np.nan, 1, 1, 1], "B": [0] * 4}, index=INDEX),
     "give 0 for no position (NaN means no position only in the weights of "
     "targets_from_weights)"),
]


@pytest.mark.parametrize("targets, message", [m[1:] for m in MEANT], ids=[m[0] for m in MEANT])
def test_targets_that_mean_something_else_say_what_to_do(market, targets, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        tarvix.backtest(market, targets)


# ---- rebalancing on a calendar ----

DAYS = pd.date_range("2024-01-29", periods=6, freq="B")  # Mon 29 Jan to Mon 5 Feb
REBALANCE = [
    ("every row", None, [5, 4, 4, 3, 3, 3]),
    ("monthly", "MS", [5, 5, 5, 3, 3, 3]),
    ("weekly", "W", [5, 5, 5, 5, 5, 3]),
    ("on listed dates", ["2024-01-31", "2024-02-03"], [0, 0, 4, 4, 4, 3]),
]


@pytest.mark.parametrize("rebalance, expected", [r[1:] for r in REBALANCE],
                         ids=[r[0] for r in REBALANCE])
def test_weights_trade_only_on_rebalance_rows(rebalance, expected):
    close = pd.DataFrame({"A": [10.0, 11.0, 12.0, 13.0, 14.0, 15.0]}, index=DAYS)
    market = tarvix.Market.from_frames(close)
    weights = pd.DataFrame({"A": [0.5] * 6}, index=DAYS)
    targets = tarvix.targets_from_weights(weights, market, 100.0, rebalance=rebalance)
    assert targets["A"].tolist() == expected


def test_rebalance_that_names_no_calendar_says_so(market):
    weights = pd.DataFrame({"A": [0.5] * 4, "B": [0.0] * 4}, index=INDEX)
    with pytest.raises(ValueError, match="rebalance: 'fortnightly' is no pandas offset alias"):
        tarvix.targets_from_weights(weights, market, 100.0, rebalance="fortnightly")
    with pytest.raises(TypeError, match="rebalance must be an offset alias"):
        tarvix.targets_from_weights(weights, market, 100.0, rebalance=5)


# ---- smaller things ----


def test_stats_print_in_plain_notation(market):
    targets = pd.DataFrame({"A": [0, 1, 1, 1], "B": [0, 0, 0, 0]}, index=INDEX)
    stats = tarvix.backtest(market, targets, commission_bps=1.0).stats()
    shown = repr(stats)
    assert "e-0" not in shown and "e+0" not in shown
    assert f"{stats['total_fees']:.4f}".rstrip("0") in shown  # 0.0011 as it is
    assert type(stats * 2) is pd.Series  # figures computed from it are plain Series


@pytest.mark.parametrize("train, test, same", [
    ("2Y", "3M", (pd.DateOffset(years=2), pd.DateOffset(months=3))),
    ("1Y", "6M", (pd.DateOffset(years=1), pd.DateOffset(months=6))),
], ids=["2Y and 3M", "1Y and 6M"])
def test_walk_forward_takes_months_and_years_as_people_write_them(train, test, same):
    days = pd.date_range("2020-01-01", periods=800, freq="B")
    market = tarvix.Market.from_frames(pd.DataFrame({"A": 100.0 + np.sin(np.arange(800.0))},
                                                    index=days))

    def hold(market, size):
        return (market.close * 0 + size).astype("int64")

    def run(train, test):
        return tarvix.walk_forward(hold, {"size": [1, 2]}, market, train=train, test=test,
                                   backend="serial", progress=False).windows

    written = run(train, test)
    assert len(written) > 1 and written.equals(run(*same))
