"""Interactive charts of a run (extra `interactive`): each symbol's price with its trades, then
the equity and the drawdown, on one linked time axis that zooms and pans with the mouse.

May import: `tarvix._optional`. Results come in as arguments (`Result.plot` and the report
reach up here), so this module sits above them and never imports them.

The chart is built with Bokeh and carries its data and the BokehJS library inline: it opens
offline and requests nothing. Long runs are decimated per zoom level: each series is kept at
a few bucket sizes, each level four times finer than the one before, up to the rows
themselves or a budget of points; a bucket is drawn as a candle (the close before it, the
highest high, the lowest low, its last close) or, for the equity, by its lowest and highest
value. As the visible span changes, a script shows the finest level that keeps at most
`VISIBLE` buckets in view, and the trades in view once they are few enough to mark. Times are
shown on the market's clock (the wall time of its time zone).
"""

from __future__ import annotations

import html
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any, Protocol

import numpy as np
import pandas as pd

from tarvix._optional import import_optional

VISIBLE = 600
"""The most buckets (candles, curve points) drawn in view."""
MARKED = 400
"""The most trades marked in view; with more, the chart says to zoom in."""
SYMBOLS = 8
"""The symbols charted by default (the first ones); `max_symbols` raises it."""
TRADES = 5_000
"""The trades of a symbol kept in the chart by default: those with the largest net P&L, won
or lost; `max_trades` raises it."""
_POINTS = 40_000  # points per series kept over all levels
_WIN, _LOSS = "#16a34a", "#dc2626"


class _Chartable(Protocol):
    """What the chart reads of a `tarvix.Result`."""

    index: pd.DatetimeIndex
    symbols: pd.Index
    equity: pd.Series
    drawdown: pd.Series
    trades: pd.DataFrame

    def bars(self, symbol: Any) -> pd.DataFrame: ...


class InteractiveChart:
    """An interactive chart of a run: a Bokeh layout that shows itself in a notebook.

    Made by `interactive_chart` (and `Result.plot(interactive=True)`).

    Parameters
    ----------
    layout : bokeh.models.LayoutDOM
        The figures, one column.
    title : str
        The chart's title.

    Attributes
    ----------
    layout, title
        As given.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
    ...     index=pd.date_range("2024-01-01", periods=3)))
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": [0, 2, 0]}, index=market.index))
    >>> chart = result.plot(interactive=True)
    >>> chart.html().startswith("<!DOCTYPE html>")
    True
    """

    def __init__(self, layout: Any, title: str) -> None:
        self.layout = layout
        self.title = title

    @property
    def figures(self) -> list[Any]:
        """The figures, top to bottom: one per symbol, then the equity and the drawdown."""
        return [child[0] for child in self.layout.children]

    def parts(self) -> tuple[str, str]:
        """The chart as HTML to place in a page.

        Returns
        -------
        (str, str)
            What goes in the page's head (BokehJS, inline) and what goes in its body (the
            chart's element and the script that draws it).

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0]},
        ...     index=pd.date_range("2024-01-01", periods=2)))
        >>> head, body = tarvix.backtest(market, pd.DataFrame({"A": [1, 0]},
        ...     index=market.index)).plot(interactive=True).parts()
        >>> "<script" in head and "<div" in body
        True
        """
        from bokeh.embed import components
        from bokeh.resources import Resources

        script, div = components(self.layout)
        # The core library draws every model used here; the others (widgets, tables, WebGL,
        # MathJax) would triple the file.
        library = Resources(mode="inline", components=["bokeh"]).render_js()
        return library, f"{div}{script}"

    def html(self) -> str:
        """The chart as a standalone HTML document.

        Returns
        -------
        str
            A page that needs nothing but itself.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0]},
        ...     index=pd.date_range("2024-01-01", periods=2)))
        >>> page = tarvix.backtest(market, pd.DataFrame({"A": [1, 0]},
        ...     index=market.index)).plot(interactive=True).html()
        >>> "<script src=" in page  # the library is inline, not fetched
        False
        """
        head, body = self.parts()
        title = html.escape(self.title)
        return (
            '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
            f"<title>{title}</title>{head}</head><body>{body}</body></html>\n"
        )

    def save(self, path: str | Path) -> Path:
        """Writes the chart as a standalone HTML file.

        Parameters
        ----------
        path : str or pathlib.Path
            The file; missing folders are made.

        Returns
        -------
        pathlib.Path
            The path written.

        Examples
        --------
        >>> import pathlib, tempfile, pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0]},
        ...     index=pd.date_range("2024-01-01", periods=2)))
        >>> chart = tarvix.backtest(market, pd.DataFrame({"A": [1, 0]},
        ...     index=market.index)).plot(interactive=True)
        >>> chart.save(pathlib.Path(tempfile.mkdtemp()) / "chart.html").suffix
        '.html'
        """
        target = Path(path)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(self.html(), encoding="utf-8")
        return target

    def _repr_html_(self) -> str:
        # A frame of its own, so that the page's scripts run in any notebook front end.
        page = html.escape(self.html(), quote=True)
        height = sum(int(figure.height or 0) for figure in self.figures) + 60
        return (
            f'<iframe srcdoc="{page}" style="width: 100%; height: {height}px; border: 0" '
            'sandbox="allow-scripts"></iframe>'
        )

    def __repr__(self) -> str:
        return f"<InteractiveChart {self.title!r}>"


def interactive_chart(
    result: _Chartable,
    symbols: Sequence[Any] | None = None,
    *,
    max_symbols: int = SYMBOLS,
    max_trades: int = TRADES,
    title: str = "Backtest",
) -> InteractiveChart:
    """The interactive chart of a run: each chosen symbol's price (candles) with its trades'
    entries and exits, then the equity and the drawdown, on one linked time axis.

    Entries are triangles (up: long, down: short) joined to their exits by a dashed line,
    green for a trade that won, red for one that lost; hovering over one shows the trade.
    The mouse wheel zooms the time axis, dragging pans it.

    Parameters
    ----------
    result : Result
        The run.
    symbols : sequence, optional
        The symbols to chart (default: the first `max_symbols`).
    max_symbols : int
        The most symbols charted.
    max_trades : int
        The most trades of a symbol kept, those with the largest net P&L, won or lost.
    title : str
        The chart's title.

    Returns
    -------
    InteractiveChart
        The chart; in a notebook it shows itself.

    Raises
    ------
    ImportError
        When Bokeh is not installed.
    ValueError
        When a symbol is not in the market, or more than `max_symbols` are asked for.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> from tarvix.charts import interactive_chart
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0],
    ...     "B": [5.0, 4.0, 6.0]}, index=pd.date_range("2024-01-01", periods=3)))
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": [0, 2, 0], "B": [1, 1, 1]},
    ...     index=market.index))
    >>> [figure.title.text for figure in interactive_chart(result, ["B"]).figures]
    ['B', 'Equity', 'Drawdown']
    """
    import_optional("bokeh", "interactive")
    from bokeh.document import Document
    from bokeh.layouts import gridplot
    from bokeh.models import DatetimeTicker, DatetimeTickFormatter, Range1d

    chosen = _chosen(result.symbols, symbols, max_symbols)
    x = _wall_ms(result.index)
    levels = _levels(len(x))
    step = _span(x)
    lo, hi = (x[0] - step, x[-1] + step) if x.size else (0.0, 1.0)
    time_range = Range1d(lo, hi, bounds=(lo, hi), name="time")
    formatter = DatetimeTickFormatter(
        days="%Y-%m-%d", months="%Y-%m", hours="%m-%d %H:%M", minutes="%H:%M"
    )
    time_axis = (DatetimeTicker(), formatter)
    trades = result.trades
    reasons = [str(name) for name in trades["exit_reason"].cat.categories]
    figures, charts = [], []
    for symbol in chosen:
        mine = trades.loc[(trades["symbol"] == symbol).to_numpy(), _TRADE_FIELDS]
        figure, chart = _price_figure(
            str(symbol), x, step, result.bars(symbol), mine, levels, max_trades, time_range,
            time_axis,
        )  # fmt: skip
        figures.append(figure)
        charts.append(chart)
    curve_figures, curve = _curve_figures(
        x, result.equity, result.drawdown, levels, time_range, time_axis
    )
    figures += curve_figures
    # One toolbar for all: the figures share their time axis, and so their tools.
    layout = gridplot(
        [[figure] for figure in figures], merge_tools=True, toolbar_location="right",
        sizing_mode="stretch_width",
    )  # fmt: skip
    callback = _on_zoom(time_range, charts, curve, [step * size for size in levels], reasons)
    # The document last: each change to a model in a document walks all its models again.
    document = Document()
    document.add_root(layout)
    document.js_on_event("document_ready", callback)
    return InteractiveChart(layout, str(title))


# ---- data ----


def _chosen(all_symbols: pd.Index, symbols: Sequence[Any] | None, limit: int) -> list[Any]:
    if isinstance(limit, bool) or not isinstance(limit, (int, np.integer)) or limit < 0:
        raise ValueError(f"max_symbols must be a whole number of at least 0, got {limit!r}")
    if symbols is None:
        return list(all_symbols[:limit])
    chosen = list(symbols)
    missing = [s for s in chosen if s not in all_symbols]
    if missing:
        raise ValueError(f"symbols {missing} are not in the market")
    if len(chosen) > limit:
        raise ValueError(
            f"{len(chosen)} symbols asked for, more than max_symbols={limit}: raise it to chart "
            "them all"
        )
    return chosen


def _wall_ms(index: pd.DatetimeIndex) -> np.ndarray:
    """Milliseconds since the epoch of the times on the market's clock, as Bokeh's time axis
    reads them."""
    wall = index.tz_localize(None) if index.tz is not None else index
    return wall.as_unit("ns").asi8 / 1e6


def _levels(rows: int) -> list[int]:
    """Bucket sizes (rows per bucket), coarsest first: the first keeps `VISIBLE` buckets over
    all rows, each next one four times finer, down to single rows or the budget of points."""
    sizes = [max(1, -(-rows // VISIBLE))]
    total = -(-rows // sizes[0])
    while sizes[-1] > 1:
        size = max(1, sizes[-1] // 4)
        total += -(-rows // size)
        if total > _POINTS:
            break
        sizes.append(size)
    return sizes


def _span(x: np.ndarray) -> float:
    """The time one row spans, in milliseconds: the median gap (a day when there is only one
    row)."""
    return float(np.median(np.diff(x))) if x.size > 1 else 86_400_000.0


def _candles(
    x: np.ndarray, bars: Mapping[str, Any], size: int, step: float
) -> dict[str, np.ndarray]:
    """One candle per bucket of `size` rows: from the close before it to its last close, its
    highest high and lowest low; `x` at the middle of its rows, `width` their span (`step`
    is one row's)."""
    close = np.asarray(bars["close"], np.float64)
    starts = np.arange(0, close.size, size)
    ends = np.minimum(starts + size, close.size) - 1
    shut = close[ends]
    opened = close[np.maximum(starts - 1, 0)]
    return {
        "x": (x[starts] + x[ends]) / 2,
        "width": (x[ends] - x[starts] + step) * 0.8,
        "open": opened,
        "high": np.maximum.reduceat(np.asarray(bars["high"], np.float64), starts),
        "low": np.minimum.reduceat(np.asarray(bars["low"], np.float64), starts),
        "close": shut,
        "up": (shut >= opened).astype(np.uint8),  # coloured by a mapper: a byte, not a name
    }


def _envelope(x: np.ndarray, values: np.ndarray, size: int) -> dict[str, np.ndarray]:
    """Each bucket of `size` rows by its lowest and its highest value, in time order."""
    if size == 1:
        return {"x": x, "y": values}
    starts = np.arange(0, values.size, size)
    grid = np.pad(values, (0, -values.size % size), mode="edge").reshape(-1, size)
    picks = np.minimum(
        np.stack((grid.argmin(axis=1), grid.argmax(axis=1)), axis=1) + starts[:, None],
        values.size - 1,
    )
    picks.sort(axis=1)
    picks = picks.ravel()
    return {"x": x[picks], "y": values[picks]}


# ---- figures ----


def _figure(title: str, height: int, x_range: Any, time_axis: tuple[Any, Any]) -> Any:
    """A figure on the shared time axis; `time_axis` is the ticker and the formatter every
    figure shares (Bokeh's own per figure would be a dozen models each, each slow to make)."""
    from bokeh.models import DatetimeAxis, Grid
    from bokeh.plotting import figure

    ticker, formatter = time_axis
    plot = figure(
        title=title,
        height=height,
        x_axis_type=None,
        tools="xpan,xwheel_zoom,xbox_zoom,reset",
        active_drag="xpan",
        active_scroll="xwheel_zoom",
        sizing_mode="stretch_width",
        output_backend="canvas",
        x_range=x_range,
    )
    plot.add_layout(DatetimeAxis(ticker=ticker, formatter=formatter), "below")
    plot.add_layout(Grid(dimension=0, ticker=ticker))
    plot.toolbar.logo = None
    return plot


def _stored(levels: list[dict[str, np.ndarray]]) -> tuple[dict[str, np.ndarray], list[int]]:
    """The levels' columns one after the other, and where each level starts (and the last
    ends)."""
    offsets = np.cumsum([0] + [len(level["x"]) for level in levels]).tolist()
    joined = {name: np.concatenate([level[name] for level in levels]) for name in levels[0]}
    return joined, offsets


def _price_figure(
    symbol: str,
    x: np.ndarray,
    step: float,
    bars: pd.DataFrame,
    trades: pd.DataFrame,
    levels: list[int],
    max_trades: int,
    x_range: Any,
    time_axis: tuple[Any, Any],
) -> tuple[Any, dict[str, Any]]:
    from bokeh.models import ColumnDataSource, HoverTool, Label, Scatter, Segment, VBar
    from bokeh.transform import linear_cmap

    plot = _figure(symbol, 260, x_range, time_axis)
    columns = {name: bars[name].to_numpy(np.float64) for name in ("close", "high", "low")}
    candles = [_candles(x, columns, size, step) for size in levels]
    stored, offsets = _stored(candles)
    view = ColumnDataSource(candles[0])
    colour = linear_cmap("up", [_LOSS, _WIN], 0, 1)
    plot.add_glyph(view, Segment(x0="x", y0="high", x1="x", y1="low", line_color=colour))
    plot.add_glyph(
        view,
        VBar(x="x", width="width", top="open", bottom="close", fill_color=colour,
             line_color=colour),
    )  # fmt: skip

    net = trades["net_pnl"].to_numpy(np.float64)
    kept = np.arange(net.size)
    if net.size > max_trades:  # the largest, won or lost, in the trades' order
        kept = np.sort(np.argsort(-np.abs(net), kind="stable")[:max_trades])
    every = {
        "entry_x": _wall_ms(pd.DatetimeIndex(trades["entry_time"]).take(kept)),
        "exit_x": _wall_ms(pd.DatetimeIndex(trades["exit_time"]).take(kept)),
        "entry_price": trades["entry_price"].to_numpy(np.float64)[kept],
        "exit_price": trades["exit_price"].to_numpy(np.float64)[kept],
        "size": trades["size"].to_numpy(np.int64)[kept],
        "net_pnl": net[kept],
        "return": trades["return"].to_numpy(np.float64)[kept],
        "reason": trades["exit_reason"].cat.codes.to_numpy(np.int8)[kept],
    }
    marks = ColumnDataSource({name: [] for name in _MARK_FIELDS})
    outline = "#1d2330"
    plot.add_glyph(
        marks,
        Segment(x0="entry_x", y0="entry_price", x1="exit_x", y1="exit_price",
                line_color="colour", line_dash="dashed", line_width=1.5),
    )  # fmt: skip
    entries = plot.add_glyph(
        marks,
        Scatter(x="entry_x", y="entry_price", marker="marker", size=11, fill_color="colour",
                line_color=outline),
    )  # fmt: skip
    exits = plot.add_glyph(
        marks,
        Scatter(x="exit_x", y="exit_price", marker="square", size=7, fill_color="colour",
                line_color=outline),
    )  # fmt: skip
    plot.add_tools(
        HoverTool(
            renderers=[entries, exits],
            tooltips=[
                ("trade", "@side @size{0,0} lots, @reason"),
                ("entry", "@entry_x{%F %T} at @entry_price{0,0.0000}"),
                ("exit", "@exit_x{%F %T} at @exit_price{0,0.0000}"),
                ("net P&L", "@net_pnl{0,0.00} (@return{+0.00%})"),
            ],
            formatters={"@entry_x": "datetime", "@exit_x": "datetime"},
        )
    )
    note = Label(x=8, y=8, x_units="screen", y_units="screen", text="", text_font_size="11px",
                 text_color="#5d6577")  # fmt: skip
    plot.add_layout(note)
    dropped = kept.size < net.size
    chart = {
        "view": view,
        # Data the script reads but nothing draws: plain columns, not sources (each source
        # is three models more to build and write).
        "stored": stored,
        "offsets": offsets,
        "trades": every,
        "marks": marks,
        "note": note,
        "kept": f" ({kept.size:,} of {net.size:,} trades kept: the largest)" if dropped else "",
    }
    return plot, chart


# The columns of the trades the chart reads.
_TRADE_FIELDS = [
    "entry_time", "exit_time", "entry_price", "exit_price", "size", "net_pnl", "return",
    "exit_reason",
]  # fmt: skip
_MARK_FIELDS = (
    "entry_x", "exit_x", "entry_price", "exit_price", "size", "net_pnl", "return", "reason",
    "side", "marker", "colour",
)  # fmt: skip


def _curve_figures(
    x: np.ndarray,
    equity: pd.Series,
    drawdown: pd.Series,
    levels: list[int],
    x_range: Any,
    time_axis: tuple[Any, Any],
) -> tuple[list[Any], dict[str, Any]]:
    from bokeh.models import ColumnDataSource, Line, NumeralTickFormatter, VArea

    equity_plot = _figure("Equity", 220, x_range, time_axis)
    drawdown_plot = _figure("Drawdown", 140, x_range, time_axis)
    curves = {"equity": equity.to_numpy(np.float64), "drawdown": -drawdown.to_numpy(np.float64)}
    views, stored, offsets = {}, {}, {}
    for name, values in curves.items():
        envelopes = [_envelope(x, values, size) for size in levels]
        stored[name], offsets[name] = _stored(envelopes)
        views[name] = ColumnDataSource(envelopes[0])
    equity_plot.add_glyph(views["equity"], Line(x="x", y="y", line_color="#2563eb", line_width=1.4))
    equity_plot.yaxis.formatter = NumeralTickFormatter(format="0,0.[00]")
    drawdown_plot.add_glyph(
        views["drawdown"], VArea(x="x", y1=0, y2="y", fill_color=_LOSS, fill_alpha=0.35)
    )
    drawdown_plot.yaxis.formatter = NumeralTickFormatter(format="0.[000]%")
    return [equity_plot, drawdown_plot], {"views": views, "stored": stored, "offsets": offsets}


_ON_ZOOM = """
const start = range.start, end = range.end, pad = (end - start) * 0.25;
let level = 0;
for (let j = spans.length - 1; j >= 0; j--) {
  if ((end - start) / spans[j] <= visible) { level = j; break; }
}
function first(xs, value, lo, hi) {
  // The first of rows lo to hi (in time order) at or after value.
  while (lo < hi) { const mid = (lo + hi) >> 1; if (xs[mid] < value) lo = mid + 1; else hi = mid; }
  return lo;
}
function cut(data, offsets) {
  // The rows of this level in view, and one beyond on each side. The search keeps to the
  // level's rows of the stored column: the arrays BokehJS decodes return all of themselves
  // from subarray, and the levels one after the other are not in time order.
  const lo = offsets[level], hi = offsets[level + 1];
  const a = Math.max(first(data.x, start - pad, lo, hi) - 1, lo);
  const b = Math.min(first(data.x, end + pad, lo, hi) + 1, hi);
  const out = {};
  for (const name of Object.keys(data)) out[name] = data[name].slice(a, b);
  return out;
}
const copied = ["entry_x", "exit_x", "entry_price", "exit_price", "size", "net_pnl", "return"];
for (const chart of charts) {
  chart.view.data = cut(chart.stored, chart.offsets);
  const t = chart.trades, n = t.entry_x.length, seen = [];
  for (let i = 0; i < n; i++) if (t.exit_x[i] >= start && t.entry_x[i] <= end) seen.push(i);
  const marks = {};
  for (const name of fields) marks[name] = [];
  if (seen.length <= marked) {
    for (const i of seen) {
      for (const name of copied) marks[name].push(t[name][i]);
      marks.reason.push(reasons[t.reason[i]] ?? "");
      marks.side.push(t.size[i] > 0 ? "long" : "short");
      marks.marker.push(t.size[i] > 0 ? "triangle" : "inverted_triangle");
      marks.colour.push(t.net_pnl[i] > 0 ? win : loss);
    }
    chart.note.text = seen.length ? "" + chart.kept : "";
  } else {
    chart.note.text = seen.length.toLocaleString() + " trades in view: zoom in to mark them"
      + chart.kept;
  }
  chart.marks.data = marks;
}
for (const name of Object.keys(curve.views))
  curve.views[name].data = cut(curve.stored[name], curve.offsets[name]);
"""


def _on_zoom(
    x_range: Any,
    charts: list[dict],
    curve: dict,
    spans: list[float],
    reasons: list[str],
) -> Any:
    """The script that redraws every figure for the visible span, run on every change of it;
    the document runs it once at load too."""
    from bokeh.models import CustomJS

    callback = CustomJS(
        args={
            "range": x_range,
            "charts": charts,
            "curve": curve,
            "spans": spans,
            "visible": VISIBLE,
            "marked": MARKED,
            "fields": list(_MARK_FIELDS),
            "reasons": reasons,
            "win": _WIN,
            "loss": _LOSS,
        },
        code=_ON_ZOOM,
    )
    x_range.js_on_change("start", callback)
    x_range.js_on_change("end", callback)
    return callback
