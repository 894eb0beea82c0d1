"""Plots of a run (extra `plot`): equity, drawdown and gross exposure over time.

Figures are built with matplotlib's object API (`matplotlib.figure.Figure`), never pyplot, so
plotting neither opens windows nor touches global state; show one in a notebook by leaving it
as the cell's value, or write it with `figure.savefig(path)`.
"""

from typing import TYPE_CHECKING, Protocol

import numpy as np
import pandas as pd

from tarvix._optional import import_optional

if TYPE_CHECKING:
    from matplotlib.figure import Figure


class _Plottable(Protocol):
    equity: pd.Series
    drawdown: pd.Series
    gross_exposure: pd.Series


def downsample(series: pd.Series, points: int) -> pd.Series:
    """At most `points` rows of `series` that draw like all of it.

    The rows are split into points // 2 buckets of consecutive rows (one per pixel column when
    `points` is twice the plot's width in pixels) and each bucket keeps its lowest and its
    highest row, in time order, so every spike and dip stays visible. NaN rows are kept only
    where a bucket holds nothing else. A series of at most `points` rows is returned as it is.
    """
    if not isinstance(series, pd.Series):
        raise TypeError(f"series must be a pandas Series, got {type(series).__name__}")
    if isinstance(points, bool) or not isinstance(points, (int, np.integer)) or points < 2:
        raise ValueError(f"points must be an integer of at least 2, got {points!r}")
    rows = len(series)
    if rows <= points:
        return series
    size = -(-rows // (points // 2))
    values = series.to_numpy(np.float64)
    # Padding with the last value lets the rows reshape into whole buckets; a pick in the
    # padding means the last row itself, which holds the same value.
    grid = np.pad(values, (0, -rows % size), mode="edge").reshape(-1, size)
    missing = np.isnan(grid)
    lowest = np.where(missing, np.inf, grid).argmin(axis=1)
    highest = np.where(missing, -np.inf, grid).argmax(axis=1)
    starts = np.arange(grid.shape[0]) * size
    picks = np.minimum(np.concatenate((starts + lowest, starts + highest)), rows - 1)
    return series.iloc[np.unique(picks)]


def plot_result(result: _Plottable) -> "Figure":
    """A figure of three panels on one time axis: equity, drawdown (hanging down from 0) and
    gross exposure (as a share of equity), each downsampled to the figure's width. Times are
    shown in the index's own time zone."""
    import_optional("matplotlib", "plot")
    from matplotlib.figure import Figure
    from matplotlib.ticker import PercentFormatter

    figure = Figure(figsize=(10, 8), layout="constrained")
    figure.suptitle("Backtest")
    equity_axes, drawdown_axes, exposure_axes = figure.subplots(3, 1, sharex=True)
    # Two rows (the bucket's low and high) per pixel column of the figure.
    points = 2 * int(figure.get_figwidth() * figure.dpi)
    panels = (
        (equity_axes, "Equity", result.equity),
        (drawdown_axes, "Drawdown", result.drawdown),
        (exposure_axes, "Gross exposure", result.gross_exposure),
    )
    for axes, title, series in panels:
        shown = downsample(series, points)
        axes.plot(_wall_times(shown.index), shown.to_numpy(np.float64), linewidth=0.8)
        axes.set_title(title)
        axes.grid(alpha=0.3)
    drawdown_axes.invert_yaxis()
    drawdown_axes.yaxis.set_major_formatter(PercentFormatter(1.0))
    exposure_axes.yaxis.set_major_formatter(PercentFormatter(1.0))
    return figure


def _wall_times(index: pd.Index) -> np.ndarray:
    """The times as the index's own clock shows them (naive datetime64, which matplotlib draws
    without converting each one)."""
    if isinstance(index, pd.DatetimeIndex) and index.tz is not None:
        index = index.tz_localize(None)
    return index.to_numpy()
