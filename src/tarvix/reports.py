"""Self-contained HTML reports of a run, a sweep and a walk-forward (extra `plot`; a run's
chart, extra `interactive`).

May import: `tarvix.charts`, `tarvix.configuration`, `tarvix.forks`, `tarvix.plots`,
`tarvix.statistics`, and for type hints only `tarvix.result`, `tarvix.research.monte_carlo`,
`tarvix.research.sweep` and `tarvix.research.walk_forward`. The top of the package: results,
sweeps, Monte Carlo runs and walk-forwards come in as arguments (their `report` methods reach up
here), the figures come from `tarvix.plots` and the interactive chart from `tarvix.charts`;
this module writes HTML.

Each report is one HTML file that a colleague can open offline: styles are inline, every
picture is an inline PNG and the interactive chart of a run carries its library and data
inline, so the page makes no request of any kind. Curves are downsampled before drawing, so a
run of a million rows writes its report in seconds. Every piece of text (titles, symbols,
parameter values, configuration) is HTML-escaped.
"""

from __future__ import annotations

import base64
import functools
import html
import io
import json
import math
from collections.abc import Callable, Iterable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from tarvix import charts, forks, plots, statistics
from tarvix.configuration import config_to_dict

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from tarvix.research.monte_carlo import MonteCarlo
    from tarvix.research.sweep import Sweep
    from tarvix.research.walk_forward import WalkForward
    from tarvix.result import Result

_BEST_ROWS = 10
# Longest table drawn in full; longer ones show their head and say how many rows are left out.
_MAX_TABLE_ROWS = 500

# How statistics are grouped and shown; a statistic not named here is shown as a plain number
# in the performance group.
_PERCENT = frozenset(
    {
        "total_return", "cagr", "annual_volatility", "max_drawdown", "win_rate", "expectancy",
        "avg_trade", "best_trade", "worst_trade", "avg_win", "avg_loss", "exposure_time",
        "buy_hold_return", "benchmark_return", "excess_return", "alpha", "tracking_error",
    }
)  # fmt: skip
_RATIO = frozenset(
    {"sharpe", "sortino", "calmar", "profit_factor", "sqn", "beta", "correlation",
     "information_ratio"}
)  # fmt: skip
# The trades listed in a run's report: the largest losses and the largest gains.
_TRADES_LISTED = 10
_TRADE_COLUMNS = ("symbol", "entry_time", "exit_time", "size", "entry_price", "exit_price",
                  "net_pnl", "return", "mae_pct", "exit_reason")  # fmt: skip
_COSTS = ("turnover", "total_fees", "total_borrow_cost", "total_cash_yield")
_HEADLINE = ("total_return", "cagr", "sharpe", "max_drawdown")
# Out-of-sample statistics shown beside each walk-forward window's training metric.
_WINDOW_TESTS = ("total_return", "sharpe", "max_drawdown")
# Statistics shown beside a sweep's metric in its tables, when present.
_SWEEP_COLUMNS = (
    "total_return",
    "cagr",
    "sharpe",
    "sortino",
    "max_drawdown",
    "turnover",
    "total_fees",
)

_STYLE = """
body { font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
  color: #1d2330; background: #f5f6f8; margin: 0; }
main { max-width: 1180px; margin: 0 auto; padding: 24px 28px 48px; }
h1 { font-size: 26px; margin: 8px 0 2px; }
h2 { font-size: 18px; margin: 0 0 10px; }
h2.part { font-size: 21px; margin: 28px 0 12px; }
h3 { font-size: 14px; margin: 14px 0 6px; color: #4a5163; }
.subtitle { color: #5d6577; margin: 0 0 18px; }
section { background: #fff; border: 1px solid #e0e3e9; border-radius: 6px;
  padding: 16px 20px; margin: 0 0 18px; }
.cards { display: flex; flex-wrap: wrap; gap: 12px; margin: 0 0 18px; }
.card { background: #fff; border: 1px solid #e0e3e9; border-radius: 6px; padding: 10px 16px;
  min-width: 150px; }
.card .label { color: #5d6577; font-size: 12px; text-transform: uppercase; }
.card .value { font-size: 22px; font-weight: 600; }
.columns { display: flex; flex-wrap: wrap; gap: 28px; align-items: flex-start; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; }
th, td { padding: 3px 10px; border-bottom: 1px solid #eceef2; text-align: right;
  white-space: nowrap; }
th { background: #f0f2f5; font-weight: 600; }
th.row, td.text { text-align: left; }
td.text { white-space: pre-wrap; }
img { max-width: 100%; height: auto; display: block; }
.note { color: #5d6577; font-size: 12px; }
pre { background: #f6f7f9; padding: 8px; margin: 0; white-space: pre-wrap; }
"""


# ---- public ----


def write_result_report(
    result: Result,
    path: str | Path,
    title: str | None = None,
    *,
    interactive: bool = True,
    symbols: Sequence[Any] | None = None,
    **options: Any,
) -> Path:
    """Writes one self-contained HTML report of a run (extras `plot` and `interactive`);
    `Result.report` calls it.

    It holds the statistics (trades among them), the interactive chart of the prices, trades,
    equity and drawdown, equity and drawdown, monthly returns (year x month), the largest
    losing and winning trades, exposure, costs (fees per venue, borrow, cash yield), orders
    and rejections by reason, and the configuration.

    Parameters
    ----------
    result : Result
        The run.
    path : str or pathlib.Path
        The file to write; missing folders are made.
    title : str, optional
        The page's title (default "Backtest report").
    interactive : bool
        Whether the report holds the interactive chart (which needs Bokeh).
    symbols : sequence, optional
        The symbols the chart shows (default: the first `tarvix.charts.SYMBOLS`).
    **options
        More options of `tarvix.charts.interactive_chart` (max_symbols, max_trades).

    Returns
    -------
    pathlib.Path
        The path written.

    Raises
    ------
    ImportError
        When matplotlib, or Bokeh for the chart, is not installed.

    Examples
    --------
    >>> import pathlib, tempfile, pandas as pd, tarvix
    >>> from tarvix import reports
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0, 12.5]},
    ...     index=pd.date_range("2024-01-01", periods=5)))
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": 1}, index=market.index))
    >>> page = reports.write_result_report(result, folder / "run.html", title="Hold A")
    >>> "<title>Hold A</title>" in page.read_text()
    True
    """
    title = "Backtest report" if title is None else str(title)
    body = _result_body(result, result.stats())
    body += _fork_section(result)
    for runs in getattr(result, "_monte_carlo", []):
        body += _monte_carlo_body(runs)
    head = ""
    if interactive and len(result.index):
        chart = charts.interactive_chart(result, symbols, title=title, **options)
        head, part = chart.parts()
        shown = len(chart.figures) - 2
        note = (
            '<p class="note">The mouse wheel zooms the time axis and dragging pans it; hovering '
            "over a trade's triangle (its entry) or square (its exit) shows it. "
            + (f"{shown} of {len(result.symbols)} symbols shown. " if shown < len(result.symbols)
               else "")
            + "</p>"
        )  # fmt: skip
        body.insert(2, _section("Prices and trades", note, part))
    return _write(path, title, _run_summary(result), body, head)


def write_sweep_report(sweep: Sweep, path: str | Path, title: str | None = None) -> Path:
    """Writes one self-contained HTML report of a parameter sweep (extra `plot`); `Sweep.report`
    calls it.

    It holds the best rows by the sweep's metric with the best point's deflated Sharpe
    ratio, the heat map of the metric over the parameters, the sensitivity runs made on the
    sweep (`Sweep.sensitivity`), the points that failed and every point; a search's method,
    seed and trials head the page.

    Parameters
    ----------
    sweep : Sweep
        The sweep.
    path : str or pathlib.Path
        The file to write; missing folders are made.
    title : str, optional
        The page's title (default "Parameter sweep").

    Returns
    -------
    pathlib.Path
        The path written.

    Raises
    ------
    ImportError
        When matplotlib is not installed.

    Examples
    --------
    >>> import pathlib, tempfile, pandas as pd, tarvix
    >>> from tarvix import reports
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0, 12.5]},
    ...     index=pd.date_range("2024-01-01", periods=5)))
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> def hold(market, size):
    ...     return pd.DataFrame({"A": size}, index=market.index)
    >>> found = tarvix.sweep(hold, {"size": [0, 1]}, market, backend="serial", progress=False)
    >>> page = reports.write_sweep_report(found, folder / "sweep.html")
    >>> "2 parameter points, 0 failed" in page.read_text()
    True
    """
    title = "Parameter sweep" if title is None else str(title)
    frame = sweep.frame
    metric = sweep.metric
    failed = frame["error"].notna()
    subtitle = "; ".join(
        [
            *_search_summary(sweep),
            f"{len(frame):,} parameter points, {int(failed.sum()):,} failed",
            f"ranked by {metric}",
        ]
    )
    ranked = _ranked(frame[~failed], metric)
    ranked = ranked[~ranked.index.duplicated()]  # a search may run a point twice
    columns = _sweep_columns(frame, metric)
    formats = _stat_formats(columns)
    body = [
        _section(
            f"Best {min(_BEST_ROWS, len(ranked))} of {len(ranked):,} by {metric}",
            _table(ranked[columns].head(_BEST_ROWS), formats=formats),
            _deflated_sharpe(sweep),
        ),
        _section("The metric over the parameters", _sweep_figure(sweep, frame, metric)),
        *_sensitivity_sections(sweep),
    ]
    if failed.any():
        body.append(_section("Failed points", _table(frame.loc[failed, ["error"]])))
    body.append(
        _section(
            "Every point",
            f"<details><summary>{len(frame):,} rows in "
            f"{'grid' if sweep.search is None else 'proposal'} order</summary>"
            f"{_table(frame[[*columns, 'error']], formats=formats)}</details>",
        )
    )
    return _write(path, title, subtitle, body)


def write_walk_forward_report(wf: WalkForward, path: str | Path, title: str | None = None) -> Path:
    """Writes one self-contained HTML report of a walk-forward (extra `plot`);
    `WalkForward.report` calls it.

    It holds each window's spans, chosen parameters, in-sample metric and out-of-sample
    statistics, then the full report of the stitched out-of-sample run.

    Parameters
    ----------
    wf : WalkForward
        The walk-forward.
    path : str or pathlib.Path
        The file to write; missing folders are made.
    title : str, optional
        The page's title (default "Walk-forward analysis").

    Returns
    -------
    pathlib.Path
        The path written.

    Raises
    ------
    ImportError
        When matplotlib is not installed.

    Examples
    --------
    >>> import pathlib, tempfile, pandas as pd, tarvix
    >>> from tarvix import reports
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0, 12.5]},
    ...     index=pd.date_range("2024-01-01", periods=5)))
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> def hold(market, size):
    ...     return pd.DataFrame({"A": size}, index=market.index)
    >>> walk = tarvix.walk_forward(hold, {"size": [0, 1]}, market, train=2, test=1,
    ...                            metric="total_return", backend="serial", progress=False)
    >>> page = reports.write_walk_forward_report(walk, folder / "walk.html")
    >>> "3 windows" in page.read_text()
    True
    """
    title = "Walk-forward analysis" if title is None else str(title)
    windows = wf.windows
    starts = windows["test_start"] if "test_start" in windows.columns else None
    subtitle = f"{len(windows):,} windows; out of sample: {_run_summary(wf.result)}"
    columns = _window_columns(windows)
    stats = wf.result.stats()
    table = _table(windows[columns], formats=_stat_formats(columns))
    search = wf.sweeps[0].search if wf.sweeps else None
    how = "sweeps" if search is None else f"searches ({'; '.join(_search_summary(wf.sweeps[0]))})"
    body = [
        _section(
            "Windows",
            f'<p class="note">Each window {_esc(how)} its training span, keeps the best '
            "parameters by the training metric and trades its test span with them; the test "
            "spans form one account, reported below.</p>",
            f'<div class="scroll">{table}</div>',
            _in_and_out_of_sample(windows, stats),
            _window_selection(wf),
        ),
        '<h2 class="part">The stitched out-of-sample run</h2>',
    ]
    marks = None if starts is None else pd.DatetimeIndex(starts)
    body += _result_body(wf.result, stats, marks)
    return _write(path, title, subtitle, body)


def write_monte_carlo_report(runs: MonteCarlo, path: str | Path, title: str | None = None) -> Path:
    """Writes one self-contained HTML report of Monte Carlo runs (extra `plot`);
    `MonteCarlo.report` calls it.

    It holds the 5/50/95 % bands of CAGR, maximum drawdown and Sharpe ratio against the base
    run's, the fan chart of equity, and every run's draws and statistics.

    Parameters
    ----------
    runs : MonteCarlo
        The runs.
    path : str or pathlib.Path
        The file to write; missing folders are made.
    title : str, optional
        The page's title (default "Monte Carlo runs").

    Returns
    -------
    pathlib.Path
        The path written.

    Raises
    ------
    ImportError
        When matplotlib is not installed.

    Examples
    --------
    >>> import pathlib, tempfile, numpy as np, pandas as pd, tarvix
    >>> from tarvix import reports
    >>> close = pd.DataFrame({"A": 100 * np.exp(np.cumsum(
    ...     np.random.default_rng(1).normal(0, 0.01, 250)))},
    ...     index=pd.bdate_range("2024-01-01", periods=250))
    >>> market = tarvix.Market.from_frames(close)
    >>> run = tarvix.backtest(market, pd.DataFrame({"A": 10}, index=market.index),
    ...                       max_position=10)
    >>> runs = tarvix.monte_carlo(run, runs=50, seed=1, method="bootstrap",
    ...                           backend="serial", progress=False)
    >>> page = reports.write_monte_carlo_report(runs, pathlib.Path(tempfile.mkdtemp()) / "mc.html")
    >>> "50 bootstrap runs" in page.read_text()
    True
    """
    title = "Monte Carlo runs" if title is None else str(title)
    failed = int(runs.frame["error"].notna().sum()) if "error" in runs.frame.columns else 0
    subtitle = f"{runs.runs:,} {runs.method} runs, seed {runs.seed}, {failed:,} failed"
    body = _monte_carlo_body(runs)
    columns = [c for c in runs.frame.columns]
    body.append(
        _section(
            "Every run",
            f"<details><summary>{len(runs.frame):,} runs</summary>"
            f'<div class="scroll">{_table(runs.frame[columns], formats=_stat_formats(columns))}'
            "</div></details>",
        )
    )
    return _write(path, title, subtitle, body)


def _in_and_out_of_sample(windows: pd.DataFrame, stats: pd.Series) -> str:
    """The training metric, as each window's best scored it, against the same statistic of
    the stitched out-of-sample run (`stats`)."""
    rows = []
    for column in windows.columns:
        name = str(column)[len("train_") :]
        if str(column).startswith("train_") and name in stats.index:
            in_sample = pd.to_numeric(windows[column], errors="coerce").mean()
            rows.append((f"{name}, in sample (mean of the windows' best)", _stat(name, in_sample)))
            rows.append((f"{name}, out of sample (stitched)", _stat(name, stats[name])))
    return f"<h3>In sample against out of sample</h3>{_pairs(rows)}" if rows else ""


def _window_columns(windows: pd.DataFrame) -> list[str]:
    """Spans, parameters and the training metric, and of the test statistics the training
    metric and the headline ones."""
    trained = [str(c)[len("train_") :] for c in windows.columns if str(c).startswith("train_")]
    keep = {"test_start", "test_end"}
    keep |= {f"test_{name}" for name in (*trained, *_WINDOW_TESTS)}
    return [c for c in windows.columns if not str(c).startswith("test_") or c in keep]


# ---- the body of a run's report ----


def _result_body(
    result: Result, stats: pd.Series, marks: pd.DatetimeIndex | None = None
) -> list[str]:
    equity = result.equity
    return [
        _cards(stats, equity),
        _section("Statistics", _stats_tables(stats)),
        _section("Equity and drawdown", _curves_figure(result, marks)),
        _section("Monthly returns", _monthly_table(equity, result.initial_equity)),
        _section("Trades", _trades_tables(result.trades)),
        _section("Exposure", *_exposure(result)),
        _section("Costs", *_costs(result)),
        _section("Orders", *_orders(result, stats)),
        *_strategy_orders(result),
        _section("Configuration", _configuration(config_to_dict(result.config))),
    ]


def _run_summary(result: Result) -> str:
    index = result.index
    rows, cols = len(index), len(result.symbols)
    if not rows:
        return f"no rows, {cols} symbols"
    return f"{rows:,} rows x {cols:,} symbols, {_fmt(index[0])} to {_fmt(index[-1])}"


def _cards(stats: pd.Series, equity: pd.Series) -> str:
    cards = [("ending equity", _fmt(float(equity.iloc[-1])) if len(equity) else "-")]
    cards += [(name, _stat(name, stats[name])) for name in _HEADLINE if name in stats.index]
    items = "".join(
        f'<div class="card"><div class="label">{_esc(label.replace("_", " "))}</div>'
        f'<div class="value">{_esc(value)}</div></div>'
        for label, value in cards
    )
    return f'<div class="cards">{items}</div>'


def _stats_tables(stats: pd.Series) -> str:
    names = list(stats.index)
    orders = [n for n in names if n == "fills" or n.startswith(("orders_", "rejected_"))]
    costs = [n for n in names if n in _COSTS]
    trades = [n for n in names if n in statistics.TRADE_STATISTICS]
    benchmark = [n for n in names if n in statistics.BENCHMARK_STATISTICS or n == "buy_hold_return"]
    grouped = {*orders, *costs, *trades, *benchmark}
    performance = [n for n in names if n not in grouped]
    groups = (
        ("Performance", performance),
        ("Trades", trades),
        ("Benchmark", benchmark),
        ("Costs", costs),
        ("Orders", orders),
    )
    return _columns(
        f"<div><h3>{heading}</h3>"
        + _pairs([(n.replace("_", " "), _stat(n, stats[n])) for n in group])
        + "</div>"
        for heading, group in groups
        if group
    )


def _trades_tables(trades: pd.DataFrame) -> str:
    if not len(trades):
        return '<p class="note">The run made no trade.</p>'
    order = np.argsort(trades["net_pnl"].to_numpy(np.float64), kind="stable")
    shown = list(_TRADE_COLUMNS)
    formats = {
        "return": _signed_percent,
        "mae_pct": _signed_percent,
        "entry_time": _fmt,
        "exit_time": _fmt,
    }
    tables = [
        (heading, trades.iloc[picks][shown])
        for heading, picks in (
            ("Largest losses", order[:_TRADES_LISTED]),
            ("Largest gains", order[::-1][:_TRADES_LISTED]),
        )
    ]
    return "".join(
        f'<h3>{_esc(heading)}</h3><div class="scroll">{_table(table, formats=formats)}</div>'
        for heading, table in tables
    ) + (
        f'<p class="note">{len(trades):,} trades; the full list is Result.trades. A trade still '
        "open at the end is valued at the last close.</p>"
    )


def _curves_figure(result: Result, marks: pd.DatetimeIndex | None) -> str:
    if len(result.equity) == 0:
        return '<p class="note">The run has no rows.</p>'
    return _image(plots.report_curves(result, marks))


def _monthly_table(equity: pd.Series, initial_equity: float) -> str:
    if len(equity) == 0:
        return '<p class="note">The run has no rows.</p>'
    table = statistics.monthly_returns(equity, initial_equity)
    percent = {column: _signed_percent for column in table.columns}
    return (
        '<div class="scroll">'
        + _table(table, formats=percent, shades=_shades(table.to_numpy(np.float64)))
        + "</div>"
        + '<p class="note">Each month and year against the equity at the end of the one '
        "before (the first against the starting equity).</p>"
    )


def _exposure(result: Result) -> list[str]:
    gross = result.gross_exposure
    if len(gross) == 0:
        return ['<p class="note">The run has no rows.</p>']
    positions = result.positions
    longs = (positions > 0).sum(axis=1)
    shorts = (positions < 0).sum(axis=1)
    summary = [
        ("average gross exposure", f"{float(gross.mean()):.2f}x"),
        ("peak gross exposure", f"{float(gross.max()):.2f}x"),
        ("average names long", f"{float(longs.mean()):.1f}"),
        ("average names short", f"{float(shorts.mean()):.1f}"),
        ("rows with a position", f"{float(((longs + shorts) > 0).mean()):.1%}"),
    ]
    figure = plots.report_exposure(gross, longs, shorts)
    return [_columns([_pairs(summary)]), _image(figure)]


def _costs(result: Result) -> list[str]:
    totals = result.totals
    fills = result.fills
    fees = float(totals["total_fees"])
    borrow = float(totals["total_borrow_cost"])
    cash_yield = float(totals["total_cash_yield"])
    amounts = pd.Series(
        [fees, borrow, cash_yield, fees + borrow - cash_yield],
        index=pd.Index(["fees", "borrow cost", "cash yield (earned)", "net cost"], name=""),
    )
    summary = pd.DataFrame(
        {"amount": amounts, "of starting equity": amounts / result.initial_equity}
    )
    notional = (
        fills["quantity"].abs().to_numpy(np.float64)
        * fills["price"].to_numpy(np.float64)
        * float(result.lot_size)
    )
    venues = (
        pd.DataFrame({"venue": fills["venue_id"], "fee": fills["fee"], "notional": notional})
        .groupby("venue", sort=True)
        .agg(fills=("fee", "size"), notional=("notional", "sum"), fees=("fee", "sum"))
    )
    with np.errstate(divide="ignore", invalid="ignore"):
        venues["fees (bps of notional)"] = venues["fees"] / venues["notional"] * 1e4
    by_venue = (
        _table(venues, formats={"fees (bps of notional)": "{:.2f}".format})
        if len(venues)
        else '<p class="note">No fills, so no fees.</p>'
    )
    share = {"of starting equity": "{:.3%}".format}
    return [
        _columns(
            [
                f"<div><h3>Totals</h3>{_table(summary, formats=share)}</div>",
                f"<div><h3>Fees per venue</h3>{by_venue}</div>",
            ]
        )
    ]


def _orders(result: Result, stats: pd.Series) -> list[str]:
    totals = result.totals
    orders = [
        (name.replace("_", " "), _stat(name, stats[name]))
        for name in stats.index
        if name == "fills" or name.startswith("orders_")
    ]
    orders.append(("rejected orders", _fmt(totals["rejected_orders"])))
    orders.append(("halted by the risk limits", _fmt(bool(totals["halted_by_risk"]))))
    kinds = result.events["type"]
    counts = kinds.value_counts()
    counts.index = counts.index.astype(str)
    names = (
        [str(c) for c in kinds.cat.categories]
        if isinstance(kinds.dtype, pd.CategoricalDtype)
        else list(counts.index)
    )
    rejected = [n for n in names if n.startswith("ORDER_REJECTED_")]
    others = [n for n in names if counts.get(n, 0) and n not in rejected]
    return [
        _columns(
            [
                "<div><h3>Parent orders</h3>" + _pairs(orders) + "</div>",
                "<div><h3>Rejections by reason</h3>"
                + _pairs([(n, _fmt(int(counts.get(n, 0)))) for n in rejected])
                + "</div>",
                "<div><h3>Audit events by type</h3>"
                + _pairs([(n, _fmt(int(counts[n]))) for n in others])
                + "</div>",
            ]
        )
    ]


def _strategy_orders(result: Result) -> list[str]:
    """A strategy's orders by kind and status, and the exits that fired; nothing for a run
    without either."""
    orders, exits = result.orders, result.exits
    if orders.empty and exits.empty:
        return []
    parts = []
    if not orders.empty:
        counts = pd.crosstab(orders["kind"], orders["status"])
        counts = counts.loc[counts.sum(axis=1) > 0, counts.sum(axis=0) > 0]
        shown = orders[["time", "symbol", "side", "size", "kind", "status", "filled", "price"]]
        parts += [
            "<h3>Orders placed, by kind and status</h3>",
            _table(counts),
            f"<details><summary>{len(orders):,} orders in the order placed</summary>"
            f"{_table(shown)}</details>",
        ]
    if not exits.empty:
        fired = exits["kind"].value_counts()
        fired = fired[fired > 0]
        parts += [
            "<h3>Exits fired</h3>",
            _pairs([(str(kind), _fmt(int(n))) for kind, n in fired.items()]),
            f"<details><summary>{len(exits):,} exits</summary>"
            f"{_table(exits[['timestamp', 'symbol', 'kind', 'trigger_price']])}</details>",
        ]
    return [_section("Strategy orders and exits", *parts)]


def _configuration(fields: dict[str, Any]) -> str:
    """Plain fields in one table; lists of records (venues, events) as tables of their own."""
    fields = {n: v for n, v in fields.items() if n not in _DICT_HEADER}
    nested = {name: value for name, value in fields.items() if _nested(value)}
    parts = [_pairs([(n, _fmt(v)) for n, v in fields.items() if n not in nested])]
    for name, value in nested.items():
        if isinstance(value, list) and value and all(isinstance(v, dict) for v in value):
            records = pd.DataFrame(value)
            records.index.name = "#"
            parts.append(f'<h3>{_esc(name)}</h3><div class="scroll">{_table(records)}</div>')
        elif value:
            text = json.dumps(value, indent=1, default=str)
            parts.append(f"<h3>{_esc(name)}</h3><pre>{_esc(text)}</pre>")
    return "".join(parts)


# Keys that mark the dict form of a configuration rather than configure anything.
_DICT_HEADER = frozenset({"format", "version"})


def _nested(value: Any) -> bool:
    return isinstance(value, (list, tuple, dict))


# ---- the sweep's pieces ----


def _ranked(frame: pd.DataFrame, metric: str) -> pd.DataFrame:
    """Rows best first by `metric` (smaller first for drawdowns, volatility and costs), NaN
    last, ties in grid order."""
    if metric not in frame.columns:
        return frame
    values = pd.to_numeric(frame[metric], errors="coerce").to_numpy(np.float64)
    return frame.iloc[np.argsort(-statistics.score(metric, values), kind="stable")]


def _sweep_columns(frame: pd.DataFrame, metric: str) -> list[str]:
    wanted = [metric, *(c for c in _SWEEP_COLUMNS if c != metric)]
    return [c for c in wanted if c in frame.columns]


def _sweep_figure(sweep: Sweep, frame: pd.DataFrame, metric: str) -> str:
    """The heat map over the first two parameters that vary, or the metric against the one
    that does."""
    names = [n for n in frame.index.names if n is not None]
    varying = [n for n in names if frame.index.get_level_values(n).nunique() > 1]
    if metric not in frame.columns or pd.to_numeric(frame[metric], errors="coerce").isna().all():
        return f'<p class="note">No point has a value for {_esc(metric)}.</p>'
    if len(varying) >= 2:
        note = ""
        if len(varying) > 2:
            note = (
                '<p class="note">Each cell shows the best value over '
                + _esc(", ".join(varying[2:]))
                + ".</p>"
            )
        return _image(sweep.heatmap(varying[0], varying[1], metric)) + note
    if len(varying) == 1:
        name = varying[0]
        values = pd.to_numeric(frame[metric], errors="coerce")
        # The other parameters are constant: one row per value.
        line = values.groupby(level=name, sort=True).first()
        return _image(plots.metric_line(line, str(name), metric))
    return '<p class="note">No parameter varies, so there is nothing to map.</p>'


# ---- research run on a sweep ----


def _search_summary(sweep: Sweep) -> list[str]:
    """The search's method, seed and trials, and the points the constraint skipped."""
    parts = []
    if sweep.search is not None:
        search = sweep.search
        parts.append(
            f"{search['method']} search of {search['trials']:,} trials, seed {search['seed']}, "
            f"batches of {search['batch']}"
        )
    if sweep.skipped:
        parts.append(f"{sweep.skipped:,} points skipped by the constraint")
    return parts


def _deflated_sharpe(sweep: Sweep) -> str:
    """The best point's deflated Sharpe ratio, beside the best rows (its best point is run
    again for the moments of its returns, unless that was done already)."""
    frame = sweep.frame
    ok = frame["error"].isna()
    if (
        "sharpe" not in frame.columns
        or pd.to_numeric(frame.loc[ok, sweep.metric], errors="coerce").isna().all()
    ):
        return ""
    try:
        figures = sweep._deflated if sweep._deflated is not None else sweep.deflated_sharpe()
    except Exception as error:  # the rerun of a strategy can fail like any run
        return f'<p class="note">Deflated Sharpe ratio not computed: {_esc(error)}</p>'
    rows = [
        ("Sharpe ratio of the best point", _stat("sharpe", figures["sharpe"])),
        (
            f"expected best of {int(figures['trials']):,} trials by luck alone",
            _stat("sharpe", figures["expected_max_sharpe"]),
        ),
        ("deflated Sharpe ratio (probability of skill)", _probability(figures["deflated_sharpe"])),
    ]
    note = (
        '<p class="note">The deflated Sharpe ratio is the probability that the best point\'s '
        "true Sharpe ratio exceeds what the best of this many trials reaches by luck, given "
        "the spread of their Sharpe ratios and the skewness and kurtosis of its returns "
        "(Bailey and López de Prado, 2014).</p>"
    )
    return f"<h3>Deflated Sharpe ratio</h3>{_pairs(rows)}{note}"


def _window_selection(wf: WalkForward) -> str:
    """Per window: the points its training run tried and the deflated Sharpe ratio of the one
    it chose, which says how much of its training Sharpe ratio the selection alone explains."""
    rows = []
    for k, window in enumerate(wf.sweeps):
        frame = window.frame
        dsr = math.nan
        if "sharpe" in frame.columns and frame["sharpe"].notna().any():
            try:
                dsr = float(window.deflated_sharpe()["deflated_sharpe"])
            except Exception:  # the rerun of a strategy can fail like any run
                dsr = math.nan
        rows.append(
            {"window": k, "points run": len(frame), "skipped": window.skipped,
             "deflated Sharpe ratio of the choice": _probability(dsr)}
        )  # fmt: skip
    if not rows:
        return ""
    table = pd.DataFrame(rows).set_index("window")
    return f"<h3>Selection in each window</h3>{_table(table)}"


def _monte_carlo_body(runs: MonteCarlo) -> list[str]:
    """The bands against the base run, and the fan chart."""
    bands = runs.bands.copy()
    if runs.base is not None and runs.method != "trades":
        stats = runs.base.stats()
        bands["the run"] = [stats.get(name, math.nan) for name in bands.index]
    formats = {column: None for column in bands.columns}
    shown = pd.DataFrame(
        {column: [_stat(name, bands.loc[name, column]) for name in bands.index]
         for column in formats},
        index=bands.index,
    )  # fmt: skip
    note = {
        "execution": "each run draws its slippage, impact and fill probabilities, and its own "
        "latency jitter",
        "bootstrap": "each run resamples the period returns in blocks (stationary bootstrap)",
        "trades": "each run takes the trades in another order: the same end, another path",
    }[runs.method]
    return [
        _section(
            f"Monte Carlo: {runs.runs:,} {runs.method} runs (seed {runs.seed})",
            f'<p class="note">{_esc(note)}.</p>',
            _table(shown),
            _image(runs.fan_chart()),
        )
    ]


def _fork_section(result: Result) -> list[str]:
    """For a fork: where it left its run, what it changed, and the two side by side."""
    forked = getattr(result, "_forked_from", None)
    if forked is None:
        return []
    original, row, changes = forked
    table = forks.compare(result, original)
    when = _fmt(result.index[row]) if row < len(result.index) else "after the last row"
    changed = ", ".join(f"{k}={_fmt(v)}" for k, v in changes.items()) or "nothing"
    shown = table.copy()
    shown.index = [f"{part}: {name}" for part, name in shown.index]
    return [
        _section(
            "Fork",
            f'<p class="note">Forked from its run at row {row:,} ({_esc(when)}), changing '
            f"{_esc(changed)}; the rows before are the run's own. Column a is this fork, b the "
            "run; the attribution splits each one's change in equity into fees, slippage "
            "(gross prices against reference prices), financing and the rest.</p>",
            _table(shown),
        )
    ]


def _sensitivity_sections(sweep: Sweep) -> list[str]:
    """A section per sensitivity run: the metric against each parameter's move."""
    sections = []
    for frame in sweep.sensitivities:
        metric = next(c for c in frame.columns if c not in ("value", "change", "error"))
        point = {name: frame.loc[(name, 0.0), "value"] for name in
                 frame.index.get_level_values("parameter").unique()}  # fmt: skip
        shown = frame.copy()
        shown.index = shown.index.set_levels(
            [f"{step:+.0%}" if step else "0" for step in shown.index.levels[1]], level="step"
        )
        sections.append(
            _section(
                f"Sensitivity of {metric} around {_fmt(point)}",
                _image(plots.sensitivity_lines(frame, metric)),
                _table(
                    shown,
                    formats=dict.fromkeys((metric, "change"), functools.partial(_stat, metric)),
                ),
            )
        )
    return sections


# ---- HTML and figures ----


def _write(
    path: str | Path, title: str, subtitle: str, body: Sequence[str], head: str = ""
) -> Path:
    # Forbids every fetch, so a report can never reach out even if a value slipped through.
    # The chart's own inline scripts may run (its library compiles its callbacks at run time).
    scripts = " script-src 'unsafe-inline' 'unsafe-eval';" if head else ""
    document = (
        "<!DOCTYPE html>\n"
        '<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        '<meta http-equiv="Content-Security-Policy" content="default-src \'none\';'
        f"{scripts} img-src data:; style-src 'unsafe-inline'\">"
        f"<title>{_esc(title)}</title><style>{_STYLE}</style>{head}</head>\n<body><main>"
        f'<h1>{_esc(title)}</h1><p class="subtitle">{_esc(subtitle)}</p>\n'
        + "\n".join(body)
        + '\n<p class="note">Written by tarvix.</p></main></body></html>\n'
    )
    target = Path(path)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(document, encoding="utf-8")
    return target


def _section(heading: str, *parts: str) -> str:
    return f"<section><h2>{_esc(heading)}</h2>{''.join(parts)}</section>"


def _columns(blocks: Iterable[str]) -> str:
    return f'<div class="columns">{"".join(blocks)}</div>'


def _pairs(rows: Sequence[tuple[str, str]]) -> str:
    """A two-column table of labels and already formatted values."""
    body = "".join(
        f'<tr><th class="row">{_esc(label)}</th><td>{_esc(value)}</td></tr>'
        for label, value in rows
    )
    return f"<table>{body}</table>"


def _table(
    frame: pd.DataFrame,
    *,
    formats: Mapping[Any, Callable[[Any], str]] | None = None,
    shades: np.ndarray | None = None,
) -> str:
    """An HTML table of a small frame, every label and value escaped. `formats` maps a column
    to its formatter (default `_fmt`), `shades` gives each cell's background colour (or "");
    text cells align left, numbers right."""
    extra = len(frame) - _MAX_TABLE_ROWS
    frame = frame.head(_MAX_TABLE_ROWS)
    formats = formats or {}
    cell_formats = [formats.get(column, _fmt) for column in frame.columns]
    head = "".join(f'<th class="row">{_esc(_label(n))}</th>' for n in frame.index.names)
    head += "".join(f"<th>{_esc(_label(c))}</th>" for c in frame.columns)
    rows = []
    records = frame.itertuples(index=False, name=None)
    for i, (label, values) in enumerate(zip(frame.index, records, strict=True)):
        parts = label if isinstance(frame.index, pd.MultiIndex) else (label,)
        cells = "".join(f'<th class="row">{_esc(_label(p))}</th>' for p in parts)
        for j, value in enumerate(values):
            shade = "" if shades is None else shades[i, j]
            style = f' style="background:{shade}"' if shade else ""
            kind = ' class="text"' if isinstance(value, str) else ""
            cells += f"<td{kind}{style}>{_esc(cell_formats[j](value))}</td>"
        rows.append(f"<tr>{cells}</tr>")
    more = f'<p class="note">{extra:,} more rows not shown.</p>' if extra > 0 else ""
    return f"<table><thead><tr>{head}</tr></thead><tbody>{''.join(rows)}</tbody></table>{more}"


def _probability(value: Any) -> str:
    return "-" if math.isnan(value) else f"{float(value):.1%}"


def _signed_percent(value: Any) -> str:
    return "" if math.isnan(value) else f"{float(value):+.2%}"


def _shades(values: np.ndarray) -> np.ndarray:
    """Background colours: green for gains, red for losses, stronger with size relative to
    the largest; "" for NaN."""
    finite = np.isfinite(values)
    scale = float(np.abs(values[finite]).max()) if finite.any() else 0.0
    strength = np.abs(np.where(finite, values, 0.0)) / (scale if scale > 0 else 1.0)
    alpha = np.char.mod("%.2f", 0.08 + 0.5 * strength)
    colour = np.where(values >= 0, "rgba(22,163,74,", "rgba(220,38,38,")
    return np.where(finite, np.char.add(np.char.add(colour, alpha), ")"), "")


def _esc(text: Any) -> str:
    return html.escape(str(text), quote=True)


def _fmt(value: Any) -> str:
    """A value as text for a table: thousands separators, few decimals, dates without a
    midnight time."""
    if value is None:
        return ""
    if _nested(value):
        return json.dumps(value, default=str)
    if isinstance(value, (bool, np.bool_)):
        return "yes" if value else "no"
    if isinstance(value, (int, np.integer)):
        return f"{int(value):,}"
    if isinstance(value, (float, np.floating)):
        number = float(value)
        if math.isnan(number):
            return "-"
        if math.isinf(number) or abs(number) >= 1e15:
            return f"{number:g}"
        if abs(number) >= 10_000 or (number == round(number) and abs(number) >= 1):
            return f"{number:,.0f}"
        if abs(number) >= 100:
            return f"{number:,.2f}"
        return f"{number:.4g}"
    if isinstance(value, pd.Timestamp):
        if value == value.normalize():
            return value.strftime("%Y-%m-%d")
        return value.strftime("%Y-%m-%d %H:%M:%S")
    return str(value)


def _stat_formats(columns: Iterable[Any]) -> dict[Any, Callable[[Any], str]]:
    """Formatters for columns named after a statistic, bare or with a train_/test_ prefix."""
    formats = {}
    for column in columns:
        name = str(column).removeprefix("train_").removeprefix("test_")
        if name in _PERCENT or name in _RATIO:
            formats[column] = functools.partial(_stat, name)
    return formats


def _label(value: Any) -> str:
    """A row or column label: integers (years, ids, parameter values) without separators."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        return str(value)
    return _fmt(value)


def _stat(name: str, value: Any) -> str:
    """A statistic as text: fractions as percentages, ratios with two decimals."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        return _fmt(value)
    if math.isnan(number):
        return "-"
    if name in _PERCENT:
        return f"{number:.2%}"
    if name in _RATIO:
        return f"{number:.2f}"
    return _fmt(number)


def _image(figure: Figure) -> str:
    """The figure as an inline PNG."""
    _fix_date_ticks(figure)
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=plots.REPORT_DPI)
    data = base64.b64encode(buffer.getvalue()).decode("ascii")
    return f'<img alt="" src="data:image/png;base64,{data}">'


def _fix_date_ticks(figure: Figure) -> None:
    """Fixes each date axis's ticks and labels at what its locator gives for the final limits.

    The layout measures a figure several times before drawing it, and each time a date locator
    would work out the same ticks again through calendar rules; fixed once, they draw the same.
    """
    from matplotlib.dates import AutoDateLocator
    from matplotlib.ticker import FixedFormatter, FixedLocator

    for axes in figure.axes:
        axis = axes.xaxis  # axes sharing it share its locator: the first fixes them all
        locator = axis.get_major_locator()
        if isinstance(locator, AutoDateLocator):
            axes.get_xlim()  # settles the limits the locator reads
            ticks = locator()
            labels = axis.get_major_formatter().format_ticks(ticks)
            axis.set_major_locator(FixedLocator(ticks))
            axis.set_major_formatter(FixedFormatter(labels))
