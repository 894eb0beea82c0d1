"""Performance statistics of a run, in NumPy and pandas, and the ranking direction of each.

May import: `tarvix._engine` (the audit event type names), `tarvix._times` (`periods_per_year`,
which the configuration uses too, to scale financing to the bar spacing), `tarvix.trades` (the
event types' codes).

The formulas, with r the simple returns of the equity curve (the first row against the initial
equity), n the number of rows and P the periods per year:

- total_return: final equity / initial equity - 1.
- cagr: (final / initial) ** (P / n) - 1, the run lasting n / P years; -1 when the final equity
  is 0 or below.
- annual_volatility: the sample standard deviation of r (n - 1 in the denominator) x sqrt(P).
- sharpe: mean(r) / std(r) x sqrt(P), with no risk-free rate (the cash yield is in the equity).
- sortino: mean(r) / downside deviation x sqrt(P), the downside deviation being
  sqrt(mean(min(r, 0) ** 2)) over all the returns (target 0).
- max_drawdown: the largest of 1 - equity / running peak, the peak starting at the initial
  equity (see `drawdown`).
- max_drawdown_periods, max_drawdown_days: the longest drawdown in rows and in calendar days. A
  drawdown runs from its peak (the last row at the peak; before the first row when the run opens
  below its initial equity, counted from the first row's time in days) to the first row back at
  the peak, or to the last row while it lasts. Each figure is the longest in its own unit.
- calmar: cagr / max_drawdown.

Trade statistics (`trade_statistics`), over every trade of `Result.trades`, those still open
valued at the last close, with R the trades' returns (net P&L over entry notional):

- trades: their number; win_rate: the share with a net P&L above 0.
- profit_factor: the winners' net P&L over the losers' (as a positive number).
- expectancy: mean(R); avg_trade: the geometric mean of R, (prod(1 + R)) ** (1 / trades) - 1
  (-1 once a trade lost its whole entry notional); best_trade, worst_trade: max(R), min(R);
  avg_win, avg_loss: mean(R) of the winners and of the losers.
- avg_duration, max_duration: of the trades' durations, in days.
- sqn: sqrt(trades) x mean(net P&L) / std(net P&L).
- exposure_time: the share of rows holding any position.

Benchmark statistics (`benchmark_statistics`), with b the benchmark's simple returns on the
run's rows (its price at or before each row's time) and r as above, both from the second row
on: benchmark_return (its last price over its first, less 1), excess_return (total_return
less benchmark_return), beta and alpha from the least-squares line r = alpha' + beta x b
(alpha = alpha' x P), correlation of r and b, tracking_error = std(r - b) x sqrt(P) and
information_ratio = mean(r - b) / std(r - b) x sqrt(P). For a market of one symbol,
buy_hold_return is its split-adjusted last close over its first, less 1.

Degenerate cases, chosen so that a ratio never becomes infinite or a rounding artefact:
- Returns whose standard deviation is below 1e-12 per period (a flat curve, or one growing by
  the same rate every row, computed in floating point) do not vary: annual_volatility is 0 and
  sharpe is NaN. sortino is NaN when no period loses, calmar when there is no drawdown.
- Fewer than two returns: annual_volatility and sharpe are NaN. An empty curve: total_return 0,
  max_drawdown and its durations 0, the other performance figures NaN. With fewer than two rows
  the periods per year cannot be inferred; pass them, or the annualised figures are NaN.
- Equity at or below 0 ruins the account: the return into that row counts as -1 (everything
  lost) and the rows after it enter no return-based figure (a return on nothing means nothing).
  total_return, cagr and the drawdown still use the equity as it is, so the drawdown can exceed 1.
- No trades: trades and exposure_time as counted, the other trade statistics NaN; a ratio whose
  denominator is 0 (no losing trade, no variation) is NaN. Fewer than two returns paired with
  the benchmark's: the regression figures are NaN.
"""

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from tarvix import _engine
from tarvix._times import periods_per_year
from tarvix.trades import type_codes

_DAY_NS = 86_400 * 10**9
# Below this per-period standard deviation, returns differ only by rounding.
_STEADY = 1e-12
# The run's totals that are statistics too, under the same names.
TOTALS = ("turnover", "total_fees", "total_borrow_cost", "total_cash_yield")
_REJECTIONS = [name for name in _engine.EVENT_TYPES if name.startswith("ORDER_REJECTED_")]
# Statistics where smaller is better; every other one is maximised.
SMALLER_IS_BETTER = frozenset(
    {
        "max_drawdown",
        "max_drawdown_periods",
        "max_drawdown_days",
        "annual_volatility",
        "total_fees",
        "total_borrow_cost",
    }
)
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
TRADE_STATISTICS = (
    "trades",
    "win_rate",
    "profit_factor",
    "expectancy",
    "avg_trade",
    "best_trade",
    "worst_trade",
    "avg_win",
    "avg_loss",
    "avg_duration",
    "max_duration",
    "sqn",
    "exposure_time",
)
"""The trade statistics, in the order `compute` gives them."""
BENCHMARK_STATISTICS = (
    "benchmark_return",
    "excess_return",
    "alpha",
    "beta",
    "correlation",
    "tracking_error",
    "information_ratio",
)
"""The benchmark statistics, in the order `compute` gives them."""
# The columns `compute` reads from the fills and events frames; the fills need "booked" too
# when the events hold a cash rejection (see `needs_booked`), which refuses the fills of its
# execution.
FILL_COLUMNS = ("parent_order_id", "quantity", "remaining_quantity")
EVENT_COLUMNS = ("parent_order_id", "type")
BOOKED_COLUMN = "booked"


def drawdown(equity: pd.Series, initial_equity: float) -> pd.Series:
    """1 - equity / running peak, the peak starting at the initial equity.

    Parameters
    ----------
    equity : pandas.Series
        Finite values on a DatetimeIndex.
    initial_equity : float
        The equity before the first row; > 0.

    Returns
    -------
    pandas.Series
        A fraction >= 0 on the equity's index (0 at a peak, above 1 once equity falls below
        0), named "drawdown".

    Raises
    ------
    TypeError, ValueError
        When `equity` is not such a Series or `initial_equity` not positive.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix import statistics
    >>> equity = pd.Series([110.0, 99.0, 121.0], index=pd.date_range("2024-01-01", periods=3))
    >>> statistics.drawdown(equity, 100.0).round(4).tolist()
    [0.0, 0.1, 0.0]
    """
    values, initial = _curve(equity, initial_equity)
    return pd.Series(_drawdown(values, initial), index=equity.index, name="drawdown")


def returns(equity: pd.Series, initial_equity: float) -> pd.Series:
    """Simple returns, the first row against the initial equity.

    Parameters
    ----------
    equity : pandas.Series
        Finite values on a DatetimeIndex.
    initial_equity : float
        The equity before the first row; > 0.

    Returns
    -------
    pandas.Series
        On the equity's index, named "returns"; NaN after a row whose equity is 0 or below (a
        return on nothing is undefined).

    Raises
    ------
    TypeError, ValueError
        When `equity` is not such a Series or `initial_equity` not positive.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix import statistics
    >>> equity = pd.Series([110.0, 99.0], index=pd.date_range("2024-01-01", periods=2))
    >>> statistics.returns(equity, 100.0).round(4).tolist()
    [0.1, -0.1]
    """
    values, initial = _curve(equity, initial_equity)
    return pd.Series(_returns(values, initial), index=equity.index, name="returns")


def compute(
    equity: pd.Series,
    *,
    initial_equity: float,
    fills: pd.DataFrame | None = None,
    events: pd.DataFrame | None = None,
    totals: Mapping[str, float],
    periods_per_year: float | None = None,
    trades: pd.DataFrame | dict[str, np.ndarray] | None = None,
    exposure_time: float | None = None,
    benchmark: pd.Series | None = None,
    buy_hold: pd.Series | None = None,
    order_counts: Mapping[str, Any] | None = None,
) -> pd.Series:
    """The statistics of a run as a float Series (index named "statistic"); the module
    docstring gives the formulas and the degenerate cases.

    Besides the performance figures: turnover (traded notional), total_fees,
    total_borrow_cost and total_cash_yield from `totals`; fills, the fill records booked (the
    fills of an execution rejected for cash stay in the fills frame but moved nothing); for the
    parent orders submitted in this run (ORDER_SUBMITTED events), orders_submitted and how
    many of them were filled in full, partly and never within it (carried-in orders of a
    resumed run are not counted); the rejections by reason (rejected_limit, ...: one per
    ORDER_REJECTED_* event type); and the periods_per_year used. Then, when given, the trade
    statistics, buy_hold_return and the benchmark statistics.

    Parameters
    ----------
    equity : pandas.Series
        The equity curve, finite values on a DatetimeIndex.
    initial_equity : float
        The equity before the first row; > 0.
    fills, events : pandas.DataFrame
        The run's fills and audit events, with at least the columns `FILL_COLUMNS` and
        `EVENT_COLUMNS`, and the fills with `BOOKED_COLUMN` when `needs_booked(events)`;
        not read when `order_counts` is given.
    totals : dict
        The run's totals, with at least the keys `TOTALS`.
    periods_per_year : float, optional
        For annualising; inferred from the index when None (see `periods_per_year`).
    trades : pandas.DataFrame or dict, optional
        The run's trades (`Result.trades`), or the columns `trade_statistics` reads as
        arrays, for `trade_statistics`.
    exposure_time : float, optional
        The share of rows holding a position, given with `trades`.
    benchmark : pandas.Series, optional
        Prices or returns of a benchmark, for `benchmark_statistics`.
    buy_hold : pandas.Series, optional
        The split-adjusted closes of a one-symbol market on the run's rows.
    order_counts : dict, optional
        The order figures' counts when already made (`Result.stats` reads them from the
        native records): fills, orders_submitted, orders_filled_full and
        orders_filled_partly (ints), and rejected (the events of each ORDER_REJECTED_* type
        by name); `fills` and `events` are then not read.

    Returns
    -------
    pandas.Series
        Float figures, indexed by name.

    Raises
    ------
    TypeError, ValueError
        When an argument is not what it must be (the message names it).

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> from tarvix import statistics
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
    ...     index=pd.date_range("2024-01-01", periods=3)))
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": [1, 1, 1]}, index=market.index))
    >>> stats = statistics.compute(result.equity, initial_equity=result.initial_equity,
    ...     fills=result.fills, events=result.events, totals=result.totals,
    ...     periods_per_year=252)
    >>> stats.equals(result.stats(periods_per_year=252).loc[stats.index])
    True
    """
    values, initial = _curve(equity, initial_equity)
    periods = _periods(equity.index, periods_per_year)
    if order_counts is None:
        _require_columns(events, "events", EVENT_COLUMNS)
        _require_columns(fills, "fills", FILL_COLUMNS)
        order_counts = _order_counts(fills, events)
    missing = [key for key in TOTALS if key not in totals]
    if missing:
        raise ValueError(f"totals lacks the keys {missing}")

    figures = {"periods_per_year": periods}
    figures |= _performance(values, initial, equity.index, periods)
    figures |= {name: float(totals[name]) for name in TOTALS}
    figures |= _order_figures(order_counts)
    if trades is not None:
        figures |= trade_statistics(trades, exposure_time)
    if buy_hold is not None:
        prices = buy_hold.to_numpy(np.float64)
        figures["buy_hold_return"] = prices[-1] / prices[0] - 1.0 if prices.size else np.nan
    if benchmark is not None:
        figures |= benchmark_statistics(equity, initial, benchmark, periods)
    stats = Stats(figures, dtype=np.float64, name="value")
    stats.index.name = "statistic"
    return stats


class Stats(pd.Series):
    """The statistics of a run: a pandas Series that prints its numbers in plain notation,
    six significant digits (0.00000556633, not 5.566330e-06). Anything computed from it is a
    plain Series.

    Parameters
    ----------
    data, index, dtype, name, copy
        As for `pandas.Series`.

    Examples
    --------
    >>> from tarvix.statistics import Stats
    >>> Stats({"annual_volatility": 5.56633e-06, "sharpe": 326.5172, "fills": 3.0})
    annual_volatility   0.00000556633
    sharpe                    326.517
    fills                           3
    dtype: float64
    """

    @property
    def _constructor(self) -> type[pd.Series]:
        return pd.Series

    @property
    def _constructor_expanddim(self) -> type[pd.DataFrame]:
        return pd.DataFrame

    def __repr__(self) -> str:
        return self.to_string(float_format=_plain, name=True, dtype=True)


def _plain(value: float) -> str:
    return np.format_float_positional(value, precision=6, fractional=False, trim="-")


def needs_booked(events: pd.DataFrame) -> bool:
    """Whether `compute` needs to know which fills were booked: when a cash rejection is among
    the events.

    Parameters
    ----------
    events : pandas.DataFrame
        The audit events, with at least the column "type".

    Returns
    -------
    bool
        True when an ORDER_REJECTED_CASH event is among them.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix import statistics
    >>> statistics.needs_booked(pd.DataFrame({"type": ["ORDER_SUBMITTED", "FILL_APPLIED"]}))
    False
    """
    codes, names = type_codes(events["type"])
    return "ORDER_REJECTED_CASH" in names and bool((codes == names["ORDER_REJECTED_CASH"]).any())


def _performance(
    values: np.ndarray, initial: float, index: pd.DatetimeIndex, periods: float
) -> dict[str, float]:
    nan = float("nan")
    if values.size == 0:
        return {
            "total_return": 0.0,
            "cagr": nan,
            "annual_volatility": nan,
            "sharpe": nan,
            "sortino": nan,
            "max_drawdown": 0.0,
            "max_drawdown_periods": 0.0,
            "max_drawdown_days": 0.0,
            "calmar": nan,
        }
    growth = values[-1] / initial
    cagr = growth ** (periods / values.size) - 1.0 if growth > 0 else -1.0

    ruined = np.flatnonzero(values <= 0)
    live = _returns(values, initial)[: ruined[0] + 1 if ruined.size else values.size]
    live = np.maximum(live, -1.0)
    root = np.sqrt(periods)
    mean = live.mean()
    std = live.std(ddof=1) if live.size >= 2 else nan
    std = 0.0 if std < _STEADY else std
    downside = np.sqrt(np.mean(np.minimum(live, 0.0) ** 2))

    drawdowns = _drawdown(values, initial)
    worst = float(drawdowns.max())
    rows, days = _longest_drawdown(drawdowns, index.as_unit("ns").asi8)
    return {
        "total_return": growth - 1.0,
        "cagr": cagr,
        "annual_volatility": std * root,
        "sharpe": mean / std * root if std > 0 else nan,
        "sortino": mean / downside * root if downside >= _STEADY else nan,
        "max_drawdown": worst,
        "max_drawdown_periods": rows,
        "max_drawdown_days": days,
        "calmar": cagr / worst if worst > 0 else nan,
    }


def _longest_drawdown(drawdowns: np.ndarray, times: np.ndarray) -> tuple[float, float]:
    under = drawdowns > 0
    if not under.any():
        return 0.0, 0.0
    edges = np.diff(np.concatenate(([False], under, [False])).astype(np.int8))
    peak = np.flatnonzero(edges == 1) - 1  # -1: the initial equity, before the first row
    end = np.minimum(np.flatnonzero(edges == -1), under.size - 1)
    days = (times[end] - times[np.maximum(peak, 0)]) / _DAY_NS
    return float((end - peak).max()), float(days.max())


def _order_counts(fills: pd.DataFrame, events: pd.DataFrame) -> dict[str, Any]:
    """The fills booked, the parent orders submitted in the run and how many of them were
    filled in full and partly (ints), and the events of each ORDER_REJECTED_* type by name
    (`rejected`): what `_engine.order_counts` reads from the native records."""
    # Work on the category codes: comparing and counting small integers beats strings.
    codes, names = type_codes(events["type"])
    parents = events["parent_order_id"].to_numpy(np.int64)
    submitted = parents[codes == names.get("ORDER_SUBMITTED", -2)]
    if submitted.size > 1 and not (submitted[1:] > submitted[:-1]).all():
        submitted = np.unique(submitted)
    cash = codes == names.get("ORDER_REJECTED_CASH", -2)
    booked = _booked(fills, cash)

    # A fill's remaining_quantity is the parent's remaining at the start of its execution less
    # this fill alone (the fills of one execution at several venues are not cumulative), so
    # what is left of a parent is its largest starting remainder less everything booked for it.
    parent, quantity, remaining = (
        fills[column].to_numpy(np.int64)
        for column in ("parent_order_id", "quantity", "remaining_quantity")
    )
    slot = _slots(submitted, parent)
    # Usually every fill is booked and belongs to an order of this run: nothing to select.
    ours = slot >= 0 if booked is None else booked & (slot >= 0)
    if not ours.all():
        slot, quantity, remaining = slot[ours], quantity[ours], remaining[ours]
    # Few passes and few fresh arrays: on large runs, fresh memory costs more than arithmetic.
    start = np.add(remaining, quantity)
    np.abs(start, out=start)
    # -1 marks the orders without a fill: a starting remainder is never negative.
    largest = np.full(submitted.size, -1, np.int64)
    np.maximum.at(largest, slot, start)
    total = np.zeros(submitted.size, np.int64)
    np.add.at(total, slot, quantity)
    np.abs(total, out=total)
    filled = largest >= 0
    full = int(np.count_nonzero(filled & (largest == total)))
    return {
        "fills": len(fills) if booked is None else int(np.count_nonzero(booked)),
        "orders_submitted": submitted.size,
        "orders_filled_full": full,
        "orders_filled_partly": int(np.count_nonzero(filled)) - full,
        "rejected": {
            name: int(np.count_nonzero(codes == names[name])) if name in names else 0
            for name in _REJECTIONS
        },
    }


def _order_figures(counts: Mapping[str, Any]) -> dict[str, float]:
    """The order statistics from their counts (see `_order_counts`)."""
    submitted, full, partly = (
        counts[name] for name in ("orders_submitted", "orders_filled_full", "orders_filled_partly")
    )
    return {
        "fills": float(counts["fills"]),
        "orders_submitted": float(submitted),
        "orders_filled_full": float(full),
        "orders_filled_partly": float(partly),
        "orders_filled_never": float(submitted - full - partly),
    } | {
        "rejected_" + name.removeprefix("ORDER_REJECTED_").lower(): float(counts["rejected"][name])
        for name in _REJECTIONS
    }


def _slots(ids: np.ndarray, parent: np.ndarray) -> np.ndarray:
    """A slot per parent order id: 0 to len(ids) - 1 for the `ids` (sorted, distinct), -1 for
    others."""
    if ids.size and ids[-1] - ids[0] + 1 == ids.size:
        # One unbroken run of ids, as the engine hands them out: plain arithmetic.
        slot = parent - ids[0]
        # Seen as unsigned, a negative slot is huge: one comparison finds both ends.
        outside = slot.view(np.uint64) >= ids.size
        if outside.any():
            slot[outside] = -1
        return slot
    return pd.Index(ids).get_indexer(parent)


def _booked(fills: pd.DataFrame, cash: np.ndarray) -> np.ndarray | None:
    """Which fills were booked (None: all of them, no event being a cash rejection)."""
    if not cash.any():
        return None
    _require_columns(fills, "fills", (BOOKED_COLUMN,))
    return fills[BOOKED_COLUMN].to_numpy(dtype=bool)


def _returns(values: np.ndarray, initial: float) -> np.ndarray:
    previous = np.concatenate(([initial], values[:-1]))
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(previous > 0, values / previous - 1.0, np.nan)


def _drawdown(values: np.ndarray, initial: float) -> np.ndarray:
    peak = np.maximum(np.maximum.accumulate(values), initial) if values.size else values
    return 1.0 - values / peak


def _periods(index: pd.DatetimeIndex, given: float | None) -> float:
    if given is None:
        return periods_per_year(index) if len(index) >= 2 else float("nan")
    return _positive(given, "periods_per_year")


def _curve(equity: pd.Series, initial_equity: float) -> tuple[np.ndarray, float]:
    """The checked equity values and initial equity."""
    if not isinstance(equity, pd.Series):
        raise TypeError(f"equity must be a pandas Series, got {type(equity).__name__}")
    if not isinstance(equity.index, pd.DatetimeIndex):
        raise TypeError(f"equity must have a DatetimeIndex, got {type(equity.index).__name__}")
    try:
        values = equity.to_numpy(np.float64)
    except (TypeError, ValueError) as error:
        raise TypeError(f"equity must hold numbers, got dtype {equity.dtype}") from error
    bad = ~np.isfinite(values)
    if bad.any():
        raise ValueError(f"equity has non-finite values at {list(equity.index[bad][:5])}")
    return values, _positive(initial_equity, "initial_equity")


def _positive(value: float, name: str) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be a number, got {value!r}") from error
    if not np.isfinite(number) or number <= 0:
        raise ValueError(f"{name} must be a positive number, got {value!r}")
    return number


def _require_columns(frame: pd.DataFrame, name: str, columns: Sequence[str]) -> None:
    if not isinstance(frame, pd.DataFrame):
        raise TypeError(f"{name} must be a DataFrame, got {type(frame).__name__}")
    missing = [column for column in columns if column not in frame.columns]
    if missing:
        raise ValueError(f"{name} lacks the columns {missing}")


def score(metric: str, values: np.ndarray) -> np.ndarray:
    """`values` of the statistic `metric` turned so that larger is better (negated where
    smaller is better).

    Parameters
    ----------
    metric : str
        The statistic's name, as `compute` gives it.
    values : numpy.ndarray
        Its values, float.

    Returns
    -------
    numpy.ndarray
        The values to maximise.

    Examples
    --------
    >>> import numpy as np
    >>> from tarvix import statistics
    >>> statistics.score("max_drawdown", np.array([0.1, 0.3])).tolist()
    [-0.1, -0.3]
    >>> statistics.score("sharpe", np.array([0.5, 1.5])).tolist()
    [0.5, 1.5]
    """
    return -values if metric in SMALLER_IS_BETTER else values


def monthly_returns(equity: pd.Series, initial_equity: float) -> pd.DataFrame:
    """Returns by year (rows) and month (columns "Jan" to "Dec"), and the year's in "Year".

    Each month is the equity at its last row against the equity at the last row of the month
    before that has rows (the first against `initial_equity`), in the index's time zone;
    months without rows are NaN. Years likewise.

    Parameters
    ----------
    equity : pandas.Series
        The equity curve on a DatetimeIndex.
    initial_equity : float
        The equity before the first row.

    Returns
    -------
    pandas.DataFrame
        Years (index "year") x the twelve months and "Year".

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix import statistics
    >>> equity = pd.Series([110.0, 121.0],
    ...                    index=pd.to_datetime(["2024-01-31", "2024-02-29"], utc=True))
    >>> table = statistics.monthly_returns(equity, 100.0)
    >>> table.loc[2024, ["Jan", "Feb", "Year"]].round(4).tolist()
    [0.1, 0.1, 0.21]
    """
    periods = {}
    for rule in ("ME", "YE"):
        last = equity.resample(rule).last()
        base = last.ffill().shift(1).fillna(initial_equity)
        periods[rule] = last / base - 1.0
    months = periods["ME"]
    table = (
        pd.Series(months.to_numpy(), index=[months.index.year, months.index.month])
        .unstack()
        .reindex(columns=range(1, 13))
    )
    table.columns = list(MONTHS)
    table["Year"] = periods["YE"].to_numpy()
    table.index.name = "year"
    return table


def trade_statistics(
    trades: pd.DataFrame | dict[str, np.ndarray], exposure_time: float | None = None
) -> dict[str, float]:
    """Statistics of a run's trades (the module docstring gives the formulas).

    Parameters
    ----------
    trades : pandas.DataFrame or dict
        The trades, with at least the columns "net_pnl", "return" and "duration"
        (`Result.trades`), or those columns as arrays by name (durations as timedelta64).
    exposure_time : float, optional
        The share of rows holding any position, passed through (NaN when None).

    Returns
    -------
    dict of str to float
        The figures named in `TRADE_STATISTICS`.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix import statistics
    >>> trades = pd.DataFrame({"net_pnl": [30.0, -10.0, 20.0], "return": [0.3, -0.1, 0.2],
    ...                        "duration": pd.to_timedelta([1, 2, 6], unit="D")})
    >>> figures = statistics.trade_statistics(trades, exposure_time=0.5)
    >>> figures["win_rate"], figures["profit_factor"], figures["max_duration"]
    (0.6666666666666666, 5.0, 6.0)
    """
    names = ("net_pnl", "return", "duration")
    if not isinstance(trades, dict):
        _require_columns(trades, "trades", names)
    elif missing := [name for name in names if name not in trades]:
        raise ValueError(f"trades lacks the columns {missing}")

    def column(name: str, dtype: Any) -> np.ndarray:
        values = trades[name]
        if isinstance(values, pd.Series):
            return values.to_numpy(dtype)
        return np.asarray(values, dtype)

    pnl, returns = column("net_pnl", np.float64), column("return", np.float64)
    days = column("duration", "m8[ns]").view(np.int64) / _DAY_NS
    nan = float("nan")
    count = pnl.size
    # Winners and losers by position: a gather by index costs a tenth of a boolean mask's.
    won, lost = np.flatnonzero(pnl > 0), np.flatnonzero(pnl < 0)
    losses = -pnl.take(lost).sum()
    spread = pnl.std(ddof=1) if count >= 2 else nan
    growth = np.log1p(returns) if (returns > -1).all() else None

    def mean(values: np.ndarray) -> float:
        return float(values.mean()) if values.size else nan

    return {
        "trades": float(count),
        "win_rate": won.size / count if count else nan,
        "profit_factor": float(pnl.take(won).sum() / losses) if losses > 0 else nan,
        "expectancy": mean(returns),
        "avg_trade": (float(np.expm1(growth.mean())) if growth is not None else -1.0)
        if count
        else nan,
        "best_trade": float(returns.max()) if count else nan,
        "worst_trade": float(returns.min()) if count else nan,
        "avg_win": mean(returns.take(won)),
        "avg_loss": mean(returns.take(lost)),
        "avg_duration": mean(days),
        "max_duration": float(days.max()) if count else nan,
        "sqn": float(np.sqrt(count) * pnl.mean() / spread) if spread > _STEADY else nan,
        "exposure_time": nan if exposure_time is None else float(exposure_time),
    }


def benchmark_statistics(
    equity: pd.Series,
    initial_equity: float,
    benchmark: pd.Series,
    periods_per_year: float,
) -> dict[str, float]:
    """A run against a benchmark (the module docstring gives the formulas).

    Parameters
    ----------
    equity : pandas.Series
        The run's equity curve on a DatetimeIndex.
    initial_equity : float
        The equity before the first row.
    benchmark : pandas.Series
        On a DatetimeIndex (naive means UTC): prices, every one above 0, or simple returns,
        read so when a value is 0 or below (a return series has losses; pass one without as
        prices, ``(1 + returns).cumprod()``). Each row takes the last price at or before its
        time.
    periods_per_year : float
        For annualising alpha, the tracking error and the information ratio.

    Returns
    -------
    dict of str to float
        The figures named in `BENCHMARK_STATISTICS`.

    Raises
    ------
    TypeError
        When `benchmark` is not a Series of numbers on a DatetimeIndex.
    ValueError
        When every value lies between 0 and 1 (prices or returns?), or none is at or before
        the run's last row.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix import statistics
    >>> times = pd.date_range("2024-01-01", periods=4, tz="UTC")
    >>> equity = pd.Series([100.0, 102.0, 101.0, 104.0], index=times)
    >>> index = pd.Series([10.0, 10.1, 10.0, 10.2], index=times)
    >>> figures = statistics.benchmark_statistics(equity, 100.0, index, 252.0)
    >>> round(figures["benchmark_return"], 4), round(figures["excess_return"], 4)
    (0.02, 0.02)
    """
    values, initial = _curve(equity, initial_equity)
    prices = _benchmark_prices(benchmark, equity.index)
    nan = float("nan")
    known = np.flatnonzero(np.isfinite(prices))
    if not known.size:
        raise ValueError("benchmark has no value at or before the run's last row")
    total = values[-1] / initial - 1.0
    move = prices[known[-1]] / prices[known[0]] - 1.0
    ours = _returns(values, initial)[1:]
    with np.errstate(divide="ignore", invalid="ignore"):
        theirs = prices[1:] / prices[:-1] - 1.0
    both = np.isfinite(ours) & np.isfinite(theirs)
    ours, theirs = ours[both], theirs[both]
    figures = {"benchmark_return": move, "excess_return": total - move}
    figures |= dict.fromkeys(BENCHMARK_STATISTICS[2:], nan)
    if ours.size < 2:
        return figures
    root = np.sqrt(periods_per_year)
    active = ours - theirs
    spread = active.std(ddof=1)
    figures["tracking_error"] = spread * root
    figures["information_ratio"] = active.mean() / spread * root if spread > _STEADY else nan
    variance = theirs.var(ddof=1)
    if variance > _STEADY**2:
        beta = np.cov(ours, theirs, ddof=1)[0, 1] / variance
        figures["beta"] = beta
        figures["alpha"] = (ours.mean() - beta * theirs.mean()) * periods_per_year
        if ours.std(ddof=1) > _STEADY:
            figures["correlation"] = np.corrcoef(ours, theirs)[0, 1]
    return {name: float(value) for name, value in figures.items()}


def _benchmark_prices(benchmark: pd.Series, index: pd.DatetimeIndex) -> np.ndarray:
    """The benchmark's price at or before each time of `index` (NaN before its first)."""
    if not isinstance(benchmark, pd.Series) or not isinstance(benchmark.index, pd.DatetimeIndex):
        raise TypeError(
            "benchmark must be a symbol of the market or a Series on a DatetimeIndex, got "
            f"{type(benchmark).__name__}"
        )
    try:
        values = benchmark.to_numpy(np.float64)
    except (TypeError, ValueError) as error:
        raise TypeError(f"benchmark must hold numbers, got dtype {benchmark.dtype}") from error
    times = benchmark.index
    times = times.tz_localize("UTC") if times.tz is None else times
    order = np.argsort(times.as_unit("ns").asi8, kind="stable")
    stamps, values = times.as_unit("ns").asi8[order], values[order]
    finite = values[np.isfinite(values)]
    if (finite <= 0).any():
        # Returns: compounded into prices, from 1 before the first.
        values = np.cumprod(1.0 + np.nan_to_num(values, nan=0.0))
        stamps = np.concatenate(([np.iinfo(np.int64).min], stamps))
        values = np.concatenate(([1.0], values))
    elif finite.size and (finite < 1).all():
        raise ValueError(
            "benchmark: every value is between 0 and 1, so it may be prices or returns; pass "
            "prices scaled up (their returns are the same) or returns as (1 + returns).cumprod()"
        )
    else:
        keep = np.isfinite(values)
        stamps, values = stamps[keep], values[keep]
    rows = index.tz_localize("UTC") if index.tz is None else index
    at = np.searchsorted(stamps, rows.as_unit("ns").asi8, side="right") - 1
    return np.where(at >= 0, values[np.maximum(at, 0)], np.nan)
