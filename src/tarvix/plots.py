"""Figures of runs and sweeps (extra `plot`): equity, drawdown and exposure over time, a
sweep's heatmap, and the figures of the HTML reports.

May import: `tarvix._optional`, `tarvix.statistics`. Results and sweeps come in as arguments:
this module sits above them and never imports them.

Figures are built with matplotlib's object API (`matplotlib.figure.Figure`), never pyplot, so
plotting neither opens windows nor touches global state; show one in a notebook by leaving it
as the cell's value, or write it with `figure.savefig(path)`. Curves are downsampled to the
figure's width first, so a run of a million rows draws in a fraction of a second.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Protocol

import numpy as np
import pandas as pd

from tarvix import statistics
from tarvix._optional import import_optional

if TYPE_CHECKING:
    from matplotlib.figure import Figure

# The reports' figures are this many pixels wide; curves keep a low and a high per pixel column.
REPORT_WIDTH, REPORT_DPI = 1050, 100


class _Plottable(Protocol):
    """What the figures of a run read of a `tarvix.Result`."""

    equity: pd.Series
    drawdown: pd.Series
    gross_exposure: pd.Series
    positions: pd.DataFrame
    initial_equity: float


def downsample(series: pd.Series, points: int) -> pd.Series:
    """At most `points` rows of `series` that draw like all of it.

    The rows are split into points // 2 buckets of consecutive rows (one per pixel column when
    `points` is twice the plot's width in pixels) and each bucket keeps its lowest and its
    highest row, in time order, so every spike and dip stays visible. NaN rows are kept only
    where a bucket holds nothing else.

    Parameters
    ----------
    series : pandas.Series
        The values, in order.
    points : int
        At most this many rows are kept; at least 2.

    Returns
    -------
    pandas.Series
        Rows of `series` (the series itself when it has at most `points` rows).

    Raises
    ------
    TypeError, ValueError
        When `series` is not a Series or `points` not an integer of at least 2.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix import plots
    >>> plots.downsample(pd.Series([3.0, 1.0, 2.0, 9.0, 4.0, 5.0]), 4).tolist()
    [3.0, 1.0, 9.0, 4.0]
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


def plot_result(result: _Plottable) -> Figure:
    """Equity, drawdown and gross exposure of a run in one figure.

    Three panels on one time axis: equity, drawdown (hanging down from 0) and gross exposure
    (as a share of equity), each downsampled to the figure's width. Times are shown in the
    index's own time zone.

    Parameters
    ----------
    result : Result
        The run (what `Result.plot` passes).

    Returns
    -------
    matplotlib.figure.Figure
        The figure.

    Raises
    ------
    ImportError
        When matplotlib is not installed.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> from tarvix import plots
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
    ...     index=pd.date_range("2024-01-01", periods=3)))
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": [1, 1, 1]}, index=market.index))
    >>> [axes.get_title() for axes in plots.plot_result(result).axes]
    ['Equity', 'Drawdown', 'Gross exposure']
    """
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
        axes.plot(wall_times(shown.index), shown.to_numpy(np.float64), linewidth=0.8)
        axes.set_title(title)
        axes.grid(alpha=0.3)
    drawdown_axes.invert_yaxis()
    drawdown_axes.yaxis.set_major_formatter(PercentFormatter(1.0))
    exposure_axes.yaxis.set_major_formatter(PercentFormatter(1.0))
    return figure


def wall_times(index: pd.Index) -> np.ndarray:
    """The times as the index's own clock shows them.

    Parameters
    ----------
    index : pandas.Index
        Times, tz-aware or not.

    Returns
    -------
    numpy.ndarray
        Naive datetime64 of the wall-clock times, which matplotlib draws without converting
        each one.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix import plots
    >>> index = pd.DatetimeIndex(["2024-01-01 09:30"]).tz_localize("America/New_York")
    >>> str(plots.wall_times(index)[0])[:16]
    '2024-01-01T09:30'
    """
    if isinstance(index, pd.DatetimeIndex) and index.tz is not None:
        index = index.tz_localize(None)
    return index.to_numpy()


def sweep_heatmap(frame: pd.DataFrame, x: str, y: str, metric: str) -> Figure:
    """A heatmap of a statistic over two parameters of a sweep's frame.

    Where other parameters vary too, each cell shows the best value over them.

    Parameters
    ----------
    frame : pandas.DataFrame
        A sweep's frame (`Sweep.frame`), indexed by the parameters.
    x, y : str
        The parameters along the horizontal and the vertical axis.
    metric : str
        The statistic (a column of `frame`; `Sweep.heatmap` checks it).

    Returns
    -------
    matplotlib.figure.Figure
        The heatmap, with a colour bar; better values are lighter.

    Raises
    ------
    ValueError
        When `x` or `y` is not a parameter of the sweep.
    ImportError
        When matplotlib is not installed.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix import plots
    >>> frame = pd.DataFrame({"sharpe": [0.5, 1.0, 0.2, 0.9]},
    ...     index=pd.MultiIndex.from_product([[5, 10], [1, 2]], names=["fast", "slow"]))
    >>> plots.sweep_heatmap(frame, "fast", "slow", "sharpe").axes[0].get_xlabel()
    'fast'
    """
    import_optional("matplotlib", "plot")
    from matplotlib.figure import Figure

    names = list(frame.index.names)
    for name in (x, y):
        if name not in names:
            raise ValueError(f"{name!r} is not a parameter of this sweep; it has {names}")
    smaller = metric in statistics.SMALLER_IS_BETTER
    values = pd.to_numeric(frame[metric], errors="coerce")
    table = values.reset_index().pivot_table(
        index=y, columns=x, values=metric, aggfunc="min" if smaller else "max", dropna=False
    )
    figure = Figure(figsize=(6.4, 4.8))
    axes = figure.add_subplot()
    image = axes.imshow(
        table.to_numpy(dtype=np.float64),
        origin="lower",
        aspect="auto",
        cmap="viridis_r" if smaller else "viridis",
    )
    axes.set_xticks(range(table.shape[1]), [str(v) for v in table.columns])
    axes.set_yticks(range(table.shape[0]), [str(v) for v in table.index])
    axes.set_xlabel(x)
    axes.set_ylabel(y)
    figure.colorbar(image, ax=axes, label=metric)
    return figure


# ---- the figures of the reports ----


def _report_figure(height: float) -> Figure:
    figure_module = import_optional("matplotlib.figure", "plot")
    return figure_module.Figure(figsize=(REPORT_WIDTH / REPORT_DPI, height), layout="constrained")


def _thin(series: pd.Series) -> pd.Series:
    """The series thinned for a report's figure, on wall-clock times of its own time zone
    (what the reader expects on the axis)."""
    thin = downsample(series, 2 * REPORT_WIDTH)
    return pd.Series(thin.to_numpy(), index=wall_times(thin.index), name=series.name)


def _thousands() -> Any:
    ticker = import_optional("matplotlib.ticker", "plot")
    return ticker.FuncFormatter(lambda value, _: f"{value:,.0f}")


def report_curves(result: _Plottable, marks: pd.DatetimeIndex | None = None) -> Figure:
    """The equity and drawdown figure of a run's report.

    Parameters
    ----------
    result : Result
        The run.
    marks : pandas.DatetimeIndex, optional
        Times to mark with a dotted line (the test windows of a walk-forward).

    Returns
    -------
    matplotlib.figure.Figure
        Equity over the initial equity's line, and the drawdown below it.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> from tarvix import plots
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
    ...     index=pd.date_range("2024-01-01", periods=3)))
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": [1, 1, 1]}, index=market.index))
    >>> [axes.get_ylabel() for axes in plots.report_curves(result).axes]
    ['equity', 'drawdown (%)']
    """
    figure = _report_figure(height=5.4)
    top, bottom = figure.subplots(2, 1, sharex=True, height_ratios=[3, 1.3])
    curve = _thin(result.equity)
    top.plot(curve.index, curve.to_numpy(), color="#2563eb", linewidth=1.0)
    top.axhline(result.initial_equity, color="#8a93a6", linewidth=0.7, linestyle="--")
    top.set_ylabel("equity")
    top.ticklabel_format(axis="y", style="plain", useOffset=False)
    top.yaxis.set_major_formatter(_thousands())
    drawdown = _thin(result.drawdown * -100.0)
    bottom.fill_between(drawdown.index, drawdown.to_numpy(), 0.0, color="#dc2626", alpha=0.45)
    bottom.set_ylabel("drawdown (%)")
    if marks is not None:
        for axes in (top, bottom):
            for when in wall_times(marks):
                axes.axvline(when, color="#6b7280", linewidth=0.6, linestyle=":")
        top.set_title("dotted lines: start of each test window", fontsize=9, loc="left")
    return figure


def report_exposure(gross: pd.Series, longs: pd.Series, shorts: pd.Series) -> Figure:
    """The exposure figure of a run's report.

    Parameters
    ----------
    gross : pandas.Series
        Gross exposure over equity, per row.
    longs, shorts : pandas.Series
        The number of names held long and short, per row.

    Returns
    -------
    matplotlib.figure.Figure
        The exposure above, the names held below.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> from tarvix import plots
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
    ...     index=pd.date_range("2024-01-01", periods=3)))
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": [1, 1, 1]}, index=market.index))
    >>> held = result.positions
    >>> figure = plots.report_exposure(result.gross_exposure, (held > 0).sum(axis=1),
    ...                                (held < 0).sum(axis=1))
    >>> [axes.get_ylabel() for axes in figure.axes]
    ['gross / equity', 'names held']
    """
    figure = _report_figure(height=3.6)
    top, bottom = figure.subplots(2, 1, sharex=True)
    curve = _thin(gross)
    top.plot(curve.index, curve.to_numpy(), color="#7c3aed", linewidth=1.0)
    top.set_ylabel("gross / equity")
    for counts, colour, label in ((longs, "#16a34a", "long"), (shorts, "#dc2626", "short")):
        line = _thin(counts.astype(np.float64))
        bottom.step(
            line.index, line.to_numpy(), where="post", color=colour, linewidth=0.9, label=label
        )
    bottom.set_ylabel("names held")
    bottom.legend(loc="upper left", fontsize=8, frameon=False)
    return figure


def metric_line(values: pd.Series, parameter: str, metric: str) -> Figure:
    """A statistic against the values of the one parameter a sweep varies.

    Parameters
    ----------
    values : pandas.Series
        The statistic, indexed by the parameter's values.
    parameter, metric : str
        The names on the axes.

    Returns
    -------
    matplotlib.figure.Figure
        The line.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix import plots
    >>> line = pd.Series([0.5, 0.8, 0.6], index=[5, 10, 20])
    >>> plots.metric_line(line, "lookback", "sharpe").axes[0].get_xlabel()
    'lookback'
    """
    figure = _report_figure(height=3.2)
    axes = figure.subplots()
    labels = [str(v) for v in values.index]
    axes.plot(range(len(values)), values.to_numpy(np.float64), marker="o", color="#2563eb")
    axes.set_xticks(range(len(values)), labels)
    axes.set_xlabel(parameter)
    axes.set_ylabel(metric)
    return figure


def sensitivity_lines(frame: pd.DataFrame, metric: str) -> Figure:
    """The metric against each parameter's relative move, one line per parameter.

    Parameters
    ----------
    frame : pandas.DataFrame
        A frame of `Sweep.sensitivity`: indexed by `parameter` and `step`, with the metric.
    metric : str
        The column drawn.

    Returns
    -------
    matplotlib.figure.Figure
        The lines, the point itself at step 0 on each.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix import plots
    >>> frame = pd.DataFrame({"sharpe": [0.4, 0.9, 0.7]}, index=pd.MultiIndex.from_tuples(
    ...     [("lookback", -0.1), ("lookback", 0.0), ("lookback", 0.1)],
    ...     names=["parameter", "step"]))
    >>> plots.sensitivity_lines(frame, "sharpe").axes[0].get_ylabel()
    'sharpe'
    """
    figure = _report_figure(height=3.2)
    axes = figure.subplots()
    for parameter, block in frame.groupby(level="parameter", sort=False):
        steps = block.index.get_level_values("step").to_numpy(np.float64) * 100.0
        axes.plot(steps, block[metric].to_numpy(np.float64), marker="o", label=str(parameter))
    axes.axvline(0.0, color="#8a93a6", linewidth=0.7, linestyle="--")
    axes.set_xlabel("move of the parameter (%)")
    axes.set_ylabel(metric)
    axes.legend(loc="best", fontsize=8, frameon=False)
    return figure


def fan_chart(equity: pd.DataFrame, base: pd.Series | None, label: str) -> Figure:
    """Many runs' equity as a fan: the 5-95 % and 25-75 % bands and the median over the runs,
    row by row, with one run drawn over it.

    Parameters
    ----------
    equity : pandas.DataFrame
        One column per run, on a time index (or trade numbers).
    base : pandas.Series, optional
        The run the others vary, drawn as a line.
    label : str
        What the fan shows, for its legend.

    Returns
    -------
    matplotlib.figure.Figure
        The fan.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> from tarvix import plots
    >>> runs = pd.DataFrame(100 + np.random.default_rng(0).normal(0, 1, (20, 30)).cumsum(0),
    ...                     index=pd.date_range("2024-01-01", periods=20))
    >>> plots.fan_chart(runs, None, "30 runs").axes[0].get_ylabel()
    'equity'
    """
    figure = _report_figure(height=4.2)
    axes = figure.subplots()
    values = equity.to_numpy(np.float64)
    with np.errstate(all="ignore"):
        low, q25, median, q75, high = np.nanpercentile(values, [5, 25, 50, 75, 95], axis=1)
    x = wall_times(equity.index) if isinstance(equity.index, pd.DatetimeIndex) else equity.index
    axes.fill_between(x, low, high, color="#2563eb", alpha=0.15, linewidth=0, label="5-95 %")
    axes.fill_between(x, q25, q75, color="#2563eb", alpha=0.3, linewidth=0, label="25-75 %")
    axes.plot(x, median, color="#1e40af", linewidth=1.0, label=f"median of {label}")
    if base is not None:
        line = base.reindex(equity.index) if isinstance(equity.index, pd.DatetimeIndex) else base
        axes.plot(x, line.to_numpy(np.float64), color="#111827", linewidth=0.8, label="the run")
    axes.set_ylabel("equity")
    axes.ticklabel_format(axis="y", style="plain", useOffset=False)
    axes.yaxis.set_major_formatter(_thousands())
    if not isinstance(equity.index, pd.DatetimeIndex):
        axes.set_xlabel(str(equity.index.name or ""))
    axes.legend(loc="upper left", fontsize=8, frameon=False)
    return figure
