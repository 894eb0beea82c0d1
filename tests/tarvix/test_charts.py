"""The interactive chart's data: candles and curves per zoom level against NumPy, the trades
it keeps, its options and errors. (The report's browser test sees it drawn and zoomed.)"""

from itertools import pairwise

import numpy as np
import pandas as pd
import pytest

import tarvix
from tarvix import charts


@pytest.fixture(scope="module")
def result():
    rng = np.random.default_rng(3)
    index = pd.date_range("2024-01-01", periods=50, freq="D")
    close = pd.DataFrame(
        100 * np.exp(np.cumsum(rng.normal(0, 0.02, (50, 3)), axis=0)),
        index=index,
        columns=["A", "B", "C"],
    )
    market = tarvix.Market.from_frames(close, high=close * 1.01, low=close * 0.98)
    targets = pd.DataFrame(rng.integers(-3, 4, (50, 3)), index=index, columns=close.columns)
    return tarvix.backtest(market, targets, max_position=5)


def test_candles_of_buckets():
    x = np.arange(10) * 1000.0
    close = np.arange(10.0) + 100
    bars = pd.DataFrame({"close": close, "high": close + 1 + np.arange(10) % 3, "low": close - 2})
    candles = charts._candles(x, bars, 3, 1000.0)  # rows 0-2, 3-5, 6-8, 9
    assert candles["open"].tolist() == [100, 102, 105, 108]  # the close before the bucket
    assert candles["close"].tolist() == [102, 105, 108, 109]
    assert candles["high"].tolist() == [105, 108, 111, 110]
    assert candles["low"].tolist() == [98, 101, 104, 107]
    assert candles["x"].tolist() == [1000, 4000, 7000, 9000]


def test_envelope_keeps_each_buckets_lowest_and_highest_in_order():
    values = np.array([3.0, 1.0, 2.0, 5.0, 4.0, 0.5, 7.0])
    envelope = charts._envelope(np.arange(7.0), values, 3)
    assert envelope["x"].tolist() == [0, 1, 3, 5, 6, 6]
    assert envelope["y"].tolist() == [3, 1, 5, 0.5, 7, 7]


@pytest.mark.parametrize("rows", [50, 2_520, 1_000_000])
def test_levels_from_the_whole_run_to_single_rows_within_the_budget(rows):
    levels = charts._levels(rows)
    assert -(-rows // levels[0]) <= charts.VISIBLE
    assert all(coarse >= 4 * fine or fine == 1 for coarse, fine in pairwise(levels))
    assert sum(-(-rows // size) for size in levels) <= charts._POINTS
    assert (levels[-1] == 1) == (rows <= 20_000)


def test_chart_shows_the_symbols_asked_for(result):
    chart = result.plot(interactive=True, symbols=["C", "A"], title="Two")
    assert [figure.title.text for figure in chart.figures] == ["C", "A", "Equity", "Drawdown"]
    assert [f.title.text for f in result.plot(interactive=True, max_symbols=1).figures][0] == "A"
    frame = chart._repr_html_()
    assert frame.startswith("<iframe srcdoc=") and "&lt;!DOCTYPE html&gt;" in frame


def test_chart_keeps_the_largest_trades(result):
    chart = charts.interactive_chart(result, ["A"], max_trades=2)
    kept = chart.figures[0].renderers[2].data_source  # the marks: empty until drawn
    assert kept.data["net_pnl"] == []
    mine = result.trades[result.trades["symbol"] == "A"]["net_pnl"].abs()
    assert len(mine) > 2
    # The trades the chart's script marks as the view changes.
    (script,) = [m for m in chart.layout.references() if type(m).__name__ == "CustomJS"]
    (stored,) = [chart["trades"] for chart in script.args["charts"]]
    assert sorted(np.abs(stored["net_pnl"])) == sorted(mine.nlargest(2))


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"symbols": ["A", "Z"]}, r"symbols \['Z'\] are not in the market"),
        ({"symbols": ["A", "B", "C"], "max_symbols": 2}, "more than max_symbols=2: raise it"),
        ({"max_symbols": -1}, "max_symbols must be a whole number"),
    ],
    ids=["unknown symbol", "too many", "bad limit"],
)
def test_chart_errors(result, options, message):
    with pytest.raises(ValueError, match=message):
        result.plot(interactive=True, **options)


def test_static_plot_refuses_chart_options(result):
    with pytest.raises(TypeError, match="interactive=True only"):
        result.plot(symbols=["A"])
