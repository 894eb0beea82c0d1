"""Mistakes in what a user passes, each refused up front with a message that names the argument
or field and says what to do, never a figure computed from it; and the inputs that look odd
but have one plain meaning, read with it."""

import math
import sys

import numpy as np
import pandas as pd
import pytest

import _tarvix as tx
import tarvix

INDEX = pd.date_range("2024-01-01", periods=4, freq="D")
CLOSE = pd.DataFrame({"AAA": [10.0, 11.0, 12.0, 11.0], "BBB": [1.0, 1.0, 2.0, 2.0]}, index=INDEX)
MARKET = tarvix.Market.from_frames(CLOSE)
TARGETS = pd.DataFrame(1, index=INDEX, columns=["AAA", "BBB"])
NAN, INF = math.nan, math.inf


def run(**options):
    return lambda: tarvix.backtest(MARKET, TARGETS, **{"max_position": 5, **options})


def weights(capital, weight=0.5):
    frame = pd.DataFrame(weight, index=INDEX, columns=["AAA", "BBB"])
    return lambda: tarvix.targets_from_weights(frame, MARKET, capital)


def csv(text, **options):
    def read(tmp_path):
        path = tmp_path / "bars.csv"
        path.write_text(text)
        return tarvix.read_csv(path, **options)

    return read


def hold(market, size):
    return pd.DataFrame(size, index=market.index, columns=market.symbols)


REFUSED = [
    # Settings that would carry NaN or infinity into every equity value.
    ("NaN commission", run(commission_bps=NAN), ValueError,
     "the configuration holds commission_bps=nan: every number of it must be finite"),
    ("infinite starting cash", run(starting_cash=INF), ValueError, "starting_cash=inf"),
    ("NaN venue fee", run(venues=[{"taker_fee_bps": NAN}]), ValueError,
     "venues[0].taker_fee_bps=nan"),
    ("infinite dividend", run(corporate_actions=[tarvix.dividend("AAA", INDEX[2], INF)]),
     ValueError, "corporate_actions[0].amount=inf"),
    ("NaN even in a limit", run(max_gross_leverage=NAN), ValueError,
     "max_gross_leverage=nan: every number of it must be finite (only max_gross_leverage"),
    ("NaN in a native configuration",
     lambda: tarvix.backtest(MARKET, TARGETS, tx.BacktestConfig(commission_bps=NAN)),
     ValueError, "commission_bps=nan"),
    ("a sweep with a NaN setting, refused once",
     lambda: tarvix.sweep(hold, {"size": [1, 2]}, MARKET, {"slippage_bps": NAN},
                          backend="serial", progress=False),
     ValueError, "slippage_bps=nan"),
    ("a negative split", lambda: tarvix.split("AAA", INDEX[1], -2.0), ValueError,
     "split of 'AAA': the ratio must be a positive number (new units per old unit, 2.0 for "
     "2-for-1), got -2.0"),
    ("a NaN split", lambda: tarvix.config(corporate_actions=[tarvix.split("AAA", INDEX[1], NAN)]),
     ValueError, "the ratio must be a positive number"),
    # Weights turned into lots.
    ("lots beyond int64", weights(1e30), ValueError,
     "weights x capital / (close x lot_size) is beyond the int64 range of lots at (time, "
     "symbol) (2024-01-01 00:00:00, 'AAA')"),
    ("NaN capital", weights(NAN), ValueError,
     "capital must be a finite amount of money, 0 or more, not nan"),
    ("infinite capital", weights(INF), ValueError, "capital must be a finite amount"),
    ("capital of a missing time", weights(pd.Series([1e3, NAN, 1e3, 1e3], index=INDEX)),
     ValueError, "capital must be a finite amount of money, 0 or more at 2024-01-02"),
    ("capital as text", weights("1000"), TypeError, "capital must be a number, got '1000'"),
    # Arguments of a run.
    ("limit prices as text", run(limit_prices="abc"), TypeError,
     "limit_prices must be a number, got 'abc' (str)"),
    ("a position limit as text", run(position_limits="5"), TypeError,
     "position_limits must be a number, got '5' (str)"),
    ("order types as a bool", run(order_types=True), TypeError,
     "order_types: True is no order type; use one of ['limit', 'market']"),
    ("NaN among order types", run(order_types=CLOSE.where(CLOSE > 11).map(
        lambda v: "limit" if v == v else v)), ValueError,
     "order_types: unknown order type nan; use one of ['limit', 'market']"),
    ("position limits with a symbol twice",
     run(position_limits=pd.Series([3, 4], index=["AAA", "AAA"])), ValueError,
     "position_limits gives more than one value for AAA"),
    # Markets.
    ("high below low", lambda: tarvix.Market.from_frames(CLOSE, high=CLOSE - 1, low=CLOSE + 1),
     ValueError, "high is below low at (time, symbol) (2024-01-01 00:00:00, 'AAA')"),
    ("a frame on row numbers", lambda: tarvix.Market.from_frames(CLOSE.reset_index(drop=True)),
     ValueError, "close index is a RangeIndex (row numbers, not times): set the times as the "
     "index"),
    ("a frame as a sweep's market",
     lambda: tarvix.sweep(hold, {"size": [1, 2]}, CLOSE, backend="serial", progress=False),
     TypeError, "market must be a tarvix.Market, not DataFrame: build one with "
     "tarvix.Market.from_frames"),
    ("a frame as a walk-forward's market",
     lambda: tarvix.walk_forward(hold, {"size": [1]}, CLOSE, train=2, test=1, backend="serial",
                                 progress=False),
     TypeError, "market must be a tarvix.Market, not DataFrame"),
    ("an unknown time unit", lambda: tarvix.read_csv("bars.csv", unit="days"), ValueError,
     "unit must be one of 's', 'ms', 'us', 'ns' or None, not 'days'"),
    ("a million-point grid",
     lambda: tarvix.sweep(hold, {"size": range(1000), "lot_size": range(1, 1001)}, MARKET,
                          backend="serial", progress=False),
     ValueError, "grid is a product of 1,000,000 points (size 1000 x lot_size 1000), more than "
     "100,000: narrow it, or give the points as a list of dicts"),
]


@pytest.mark.parametrize("call, error, message", [r[1:] for r in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_a_mistaken_input_is_refused_saying_what_to_do(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value)


CSV_REFUSED = [
    ("no time column: the first column is prices", csv("AAA,BBB\n10,5\n11,6\n"),
     "no time column 'timestamp' and the first column, 'AAA', holds numbers: set time= to the "
     "column of times"),
    ("epoch seconds without a unit", csv("timestamp,AAA\n1704067200,10\n1704153600,11\n"),
     "column 'timestamp' holds numbers, not times: pass unit= ('s', 'ms', 'us' or 'ns')"),
    ("a repeated header", csv("timestamp,AAA,AAA\n2024-01-01,10,5\n"),
     "the header names the columns AAA more than once: give each column a name of its own"),
]


@pytest.mark.parametrize("read, message", [c[1:] for c in CSV_REFUSED],
                         ids=[c[0] for c in CSV_REFUSED])
def test_a_csv_file_that_would_be_misread_is_refused(tmp_path, read, message):
    with pytest.raises(ValueError) as raised:
        read(tmp_path)
    assert message in str(raised.value) and "bars.csv" in str(raised.value)


def test_inputs_with_one_plain_meaning_are_read_with_it(tmp_path):
    # Epoch seconds with their unit, and symbols that look like numbers kept as text.
    market = csv("time,symbol,close\n1704067200,007,10\n1704067200,7,5\n1704153600,007,11\n"
                 "1704153600,7,6\n", time="time", unit="s")(tmp_path)
    assert list(market.symbols) == ["007", "7"]
    assert market.index.equals(pd.DatetimeIndex(INDEX[:2], name="timestamp"))  # naive stays
    assert market.close.to_numpy().tolist() == [[10.0, 5.0], [11.0, 6.0]]
    # pd.NA in nullable frames of limit prices and weights means what NaN means there.
    limits = CLOSE.astype("Float64").where(CLOSE > 11)  # NA where no limit
    plain = limits.astype(float)
    assert tarvix.backtest(MARKET, TARGETS, limit_prices=limits, max_position=5).equity.equals(
        tarvix.backtest(MARKET, TARGETS, limit_prices=plain, max_position=5).equity)
    nullable = pd.DataFrame(0.25, index=INDEX, columns=["AAA", "BBB"]).astype("Float64")
    nullable.iloc[0] = pd.NA
    lots = tarvix.targets_from_weights(nullable, MARKET, 1000.0)
    assert lots.to_numpy().tolist() == [[0, 0], [22, 250], [20, 125], [22, 125]]
    # An infinite limit is no limit.
    unlimited = tarvix.backtest(MARKET, TARGETS, max_position=5, max_gross_leverage=INF,
                                max_drawdown_pct=INF, margin_limit=INF)
    assert np.isfinite(unlimited.equity).all()


def exits(market, size):
    if size == 2:
        sys.exit(3)
    return hold(market, size)


@pytest.mark.parametrize("backend", ["serial", pytest.param("process", marks=pytest.mark.cluster)])
def test_a_strategy_that_calls_sys_exit_fails_its_row_alone(backend):
    found = tarvix.sweep(exits, {"size": [1, 2, 3]}, MARKET, {"max_position": 5},
                         backend=backend, workers=2, progress=False)
    assert found.frame["error"].tolist() == [None, "SystemExit: 3", None]
