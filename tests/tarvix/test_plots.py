"""The plot of a run: three panels with the data, downsampled without losing extremes."""

import io
import sys
from dataclasses import dataclass

import numpy as np
import pandas as pd
import pytest

from tarvix import plots


@dataclass
class StandIn:
    """What the plot reads from a result."""

    equity: pd.Series
    drawdown: pd.Series
    gross_exposure: pd.Series


def stand_in(rows, tz="America/New_York"):
    index = pd.date_range("2024-01-02 09:30", periods=rows, freq="min", tz=tz)
    walk = np.random.default_rng(7).normal(0.0, 1e-3, rows).cumsum()
    equity = pd.Series(1e6 * np.exp(walk), index, name="equity")
    drawdown = 1.0 - equity / equity.cummax().clip(lower=1e6)
    exposure = pd.Series(np.linspace(0.0, 1.5, rows), index, name="gross_exposure")
    return StandIn(equity, drawdown.rename("drawdown"), exposure)


def test_three_panels_on_one_time_axis_with_the_data():
    result = stand_in(50)

    figure = plots.plot_result(result)

    panels = figure.axes
    assert [axes.get_title() for axes in panels] == ["Equity", "Drawdown", "Gross exposure"]
    assert figure.get_suptitle() == "Backtest"
    curves = [result.equity, result.drawdown, result.gross_exposure]
    for axes, series in zip(panels, curves, strict=True):
        (line,) = axes.lines
        # Times as the market's own clock shows them.
        np.testing.assert_array_equal(line.get_xdata(), series.index.tz_localize(None).to_numpy())
        np.testing.assert_array_equal(line.get_ydata(), series.to_numpy())
    assert panels[0].get_shared_x_axes().joined(panels[0], panels[2])
    assert panels[1].yaxis_inverted()
    figure.savefig(io.BytesIO(), format="png")


def test_long_curves_are_drawn_downsampled_with_their_extremes():
    result = stand_in(200_000, tz="UTC")
    result.equity.iloc[123_457] = 3e6
    result.equity.iloc[199_999] = 1e3

    figure = plots.plot_result(result)

    width = int(figure.get_figwidth() * figure.dpi)
    curves = [result.equity, result.drawdown, result.gross_exposure]
    for axes, series in zip(figure.axes, curves, strict=True):
        drawn = axes.lines[0].get_ydata()
        assert len(drawn) <= 2 * width
        assert drawn.max() == series.max()
        assert drawn.min() == series.min()


@pytest.mark.parametrize("rows", [1_000_000, 1_000_003], ids=["whole buckets", "short last bucket"])
def test_a_million_rows_keep_each_buckets_low_and_high(rows):
    index = pd.date_range("2020-01-01", periods=rows, freq="s", tz="UTC")
    values = np.random.default_rng(3).normal(size=rows).cumsum()
    spikes = [0, 4_999, 500_000, rows - 1]
    values[spikes] = [1e6, -1e6, 2e6, -2e6]
    series = pd.Series(values.copy(), index, name="equity")

    shown = plots.downsample(series, 2000)

    assert len(shown) <= 2000
    assert shown.index.is_monotonic_increasing
    pd.testing.assert_series_equal(shown, series.loc[shown.index])
    assert set(index[spikes]) <= set(shown.index)
    # Buckets of ceil(rows / 1000) consecutive rows: each one's low and high are drawn.
    size = -(-rows // 1000)
    buckets = pd.Series(values).groupby(np.arange(rows) // size)
    drawn = pd.Series(shown.to_numpy()).groupby(index.get_indexer(shown.index) // size)
    pd.testing.assert_series_equal(drawn.min(), buckets.min())
    pd.testing.assert_series_equal(drawn.max(), buckets.max())
    np.testing.assert_array_equal(series.to_numpy(), values)


def test_downsample_short_series_and_gaps():
    short = pd.Series([1.0, 2.0, 3.0])
    # Four buckets of three rows: the second has a gap beside its values, the third only gaps.
    gappy = pd.Series([5.0, 1.0, 9.0, np.nan, 4.0, 6.0, np.nan, np.nan, np.nan, 2.0, 8.0, 3.0])

    assert plots.downsample(short, 3) is short
    shown = plots.downsample(gappy, 8)

    assert shown.index.tolist() == [1, 2, 4, 5, 6, 9, 10]
    assert np.isnan(shown[6])


@pytest.mark.parametrize("points", [1, 0, 2.5, True], ids=["one", "zero", "fraction", "bool"])
def test_downsample_needs_at_least_two_points(points):
    with pytest.raises(ValueError, match="points must be an integer of at least 2"):
        plots.downsample(pd.Series([1.0, 2.0, 3.0]), points)


def test_missing_matplotlib_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)

    with pytest.raises(ImportError, match=r"pip install 'tarvix\[plot\]'"):
        plots.plot_result(stand_in(10))
