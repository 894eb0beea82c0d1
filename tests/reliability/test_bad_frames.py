"""Bad inputs in the other forms the package takes: polars and pyarrow frames and pandas
Series. Each gives one of the documented errors, naming what is wrong, and nothing else."""

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import tarvix

INDEX = pd.date_range("2024-01-01", periods=3, name="timestamp")
WIDE = pd.DataFrame({"A": [10.0, 11.0, 12.0], "B": [5.0, 6.0, 7.0]}, index=INDEX)
MARKET = tarvix.Market.from_frames(WIDE)
STEPPED = MARKET.with_quantity_step(0.001)


def polars(frame):
    return pl.from_pandas(frame.reset_index())


def arrow(frame):
    return pa.Table.from_pandas(frame.reset_index(), preserve_index=False)


BAD = [
    ("polars without times", lambda: tarvix.Market.from_frames(pl.DataFrame({"A": [1.0, 2.0]})),
     ValueError, "close has no column of times (looked for timestamp, datetime, date, time"),
    ("pyarrow without times", lambda: tarvix.Market.from_frames(pa.table({"A": [1.0]})),
     ValueError, "close has no column of times"),
    ("polars text prices",
     lambda: tarvix.Market.from_frames(polars(WIDE.astype(str).assign(A="x"))),
     TypeError, "close must hold numbers"),
    ("polars repeated times",
     lambda: tarvix.Market.from_frames(polars(WIDE.iloc[[0, 0, 1]])),
     ValueError, "close index has duplicate times"),
    ("pyarrow long without symbols",
     lambda: tarvix.Market.from_long(pa.table({"timestamp": INDEX, "close": [1.0, 2.0, 3.0]})),
     ValueError, "frame has no column 'symbol'"),
    ("Series targets on two symbols",
     lambda: tarvix.backtest(MARKET, pd.Series(0, index=INDEX)),
     TypeError, "a Series is for a market of one symbol; this one has 2"),
    ("polars targets off the market's times",
     lambda: tarvix.backtest(MARKET, polars(pd.DataFrame({"A": [1, 1], "B": [0, 0]},
                                                        index=INDEX[:2]))),
     ValueError, "targets must be on the market's times: missing times"),
    ("pyarrow targets of NaN",
     lambda: tarvix.backtest(MARKET, arrow(WIDE * np.nan)),
     ValueError, "targets hold NaN or infinite values"),
    ("Series weights on two symbols",
     lambda: tarvix.targets_from_weights(pd.Series(0.5, index=INDEX), MARKET, 100.0),
     TypeError, "weights: a Series is for a market of one symbol"),
    ("a list as targets", lambda: tarvix.backtest(MARKET, [[1, 2]]), ValueError,
     "targets must have the market's shape (3, 2), not (1, 2)"),
    # Fractional quantities
    ("a step of NaN", lambda: MARKET.with_quantity_step(np.nan), ValueError,
     "quantity_step must be positive and finite; not so for A, B"),
    ("a step as text", lambda: MARKET.with_quantity_step("0.01"), TypeError,
     "quantity_step must be a number or a Series per symbol, not str"),
    ("steps as text", lambda: MARKET.with_quantity_step(pd.Series({"A": "x", "B": "y"})),
     TypeError, "quantity_step must hold numbers"),
    ("a step for a symbol not in the market",
     lambda: MARKET.with_quantity_step(pd.Series({"A": 1.0, "B": 1.0, "C": 1.0})),
     ValueError, "not in the market C"),
    ("stepped targets of text", lambda: tarvix.backtest(STEPPED, WIDE.astype(str)), TypeError,
     "targets must hold numbers of units"),
    ("stepped targets of NaN", lambda: tarvix.backtest(STEPPED, WIDE * np.nan), ValueError,
     "targets hold NaN or infinite values"),
    ("stepped polars targets off the step",
     lambda: tarvix.backtest(STEPPED, polars(WIDE * 0 + 0.0015)), ValueError,
     "targets must be whole multiples of the market's quantity_step"),
]


@pytest.mark.parametrize("make, error, message", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_a_bad_frame_of_any_library_is_refused_saying_what_is_wrong(make, error, message):
    with pytest.raises(error) as raised:
        make()
    assert message in str(raised.value)
