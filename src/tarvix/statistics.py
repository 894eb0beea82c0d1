"""Performance statistics of a run, in NumPy and pandas, and the ranking direction of each.

May import: `tarvix._engine` (the audit event type names), `tarvix._times` (`periods_per_year`,
which the configuration uses too, to scale financing to the bar spacing).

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
"""

from collections.abc import Mapping, Sequence

import numpy as np
import pandas as pd

from tarvix import _engine
from tarvix._times import periods_per_year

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
# The columns `compute` reads from the fills and events frames.
FILL_COLUMNS = ("timestamp", "parent_order_id", "quantity", "remaining_quantity")
EVENT_COLUMNS = ("timestamp", "parent_order_id", "type")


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
    fills: pd.DataFrame,
    events: pd.DataFrame,
    totals: Mapping[str, float],
    periods_per_year: float | None = None,
) -> pd.Series:
    """The statistics of a run as a float Series (index named "statistic"); the module
    docstring gives the formulas and the degenerate cases.

    Besides the performance figures: turnover (traded notional), total_fees,
    total_borrow_cost and total_cash_yield from `totals`; fills, the fill records booked (the
    fills of an execution rejected for cash stay in the fills frame but moved nothing); for the
    parent orders submitted in this run (ORDER_SUBMITTED events), orders_submitted and how
    many of them were filled in full, partly and never within it (carried-in orders of a
    resumed run are not counted); the rejections by reason (rejected_limit, ...: one per
    ORDER_REJECTED_* event type); and the periods_per_year used.

    Parameters
    ----------
    equity : pandas.Series
        The equity curve, finite values on a DatetimeIndex.
    initial_equity : float
        The equity before the first row; > 0.
    fills, events : pandas.DataFrame
        The run's fills and audit events, with at least the columns `FILL_COLUMNS` and
        `EVENT_COLUMNS`.
    totals : dict
        The run's totals, with at least the keys `TOTALS`.
    periods_per_year : float, optional
        For annualising; inferred from the index when None (see `periods_per_year`).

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
    >>> stats.equals(result.stats(periods_per_year=252))
    True
    """
    values, initial = _curve(equity, initial_equity)
    periods = _periods(equity.index, periods_per_year)
    _require_columns(fills, "fills", FILL_COLUMNS)
    _require_columns(events, "events", EVENT_COLUMNS)
    missing = [key for key in TOTALS if key not in totals]
    if missing:
        raise ValueError(f"totals lacks the keys {missing}")

    figures = {"periods_per_year": periods}
    figures |= _performance(values, initial, equity.index, periods)
    figures |= {name: float(totals[name]) for name in TOTALS}
    figures |= _orders(fills, events)
    stats = pd.Series(figures, dtype=np.float64, name="value")
    stats.index.name = "statistic"
    return stats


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


def _orders(fills: pd.DataFrame, events: pd.DataFrame) -> dict[str, float]:
    # Work on the category codes: comparing and counting small integers beats strings.
    codes, names = _codes(events["type"])
    parents = events["parent_order_id"].to_numpy(np.int64)
    submitted = parents[codes == names.get("ORDER_SUBMITTED", -2)]
    if submitted.size > 1 and not (submitted[1:] > submitted[:-1]).all():
        submitted = np.unique(submitted)
    cash = codes == names.get("ORDER_REJECTED_CASH", -2)
    booked = _booked(fills, events.loc[cash] if cash.any() else None)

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
    partly = int(np.count_nonzero(filled)) - full

    return {
        "fills": float(len(fills) if booked is None else np.count_nonzero(booked)),
        "orders_submitted": float(submitted.size),
        "orders_filled_full": float(full),
        "orders_filled_partly": float(partly),
        "orders_filled_never": float(submitted.size - full - partly),
    } | {
        "rejected_" + name.removeprefix("ORDER_REJECTED_").lower(): float(
            np.count_nonzero(codes == names[name]) if name in names else 0
        )
        for name in _REJECTIONS
    }


def _codes(kinds: pd.Series) -> tuple[np.ndarray, dict[str, int]]:
    """Integer codes (contiguous) of the event types and the code of each name."""
    if not isinstance(kinds.dtype, pd.CategoricalDtype):
        kinds = kinds.astype("category")
    categories = kinds.cat.categories
    codes = np.ascontiguousarray(kinds.array.codes)
    return codes, {str(name): i for i, name in enumerate(categories)}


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


def _booked(fills: pd.DataFrame, cash_rejections: pd.DataFrame | None) -> np.ndarray | None:
    """Which fills were booked (None: all of them): a cash rejection refuses its whole
    execution (the parent's fills at the rejection's time) after the fills were written, and
    ends the order."""
    if cash_rejections is None or not len(cash_rejections):
        return None
    booked = np.ones(len(fills), dtype=bool)
    keys = ["parent_order_id", "timestamp"]
    suspects = np.flatnonzero(fills["parent_order_id"].isin(cash_rejections["parent_order_id"]))
    refused = pd.MultiIndex.from_frame(fills[keys].iloc[suspects]).isin(
        pd.MultiIndex.from_frame(cash_rejections[keys])
    )
    booked[suspects[refused]] = False
    return booked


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
