"""Parameter sweeps serially, on local processes, Ray, Dask or any concurrent.futures.Executor.

May import: `tarvix._engine`, `tarvix.configuration`, `tarvix.market`, `tarvix.result`,
`tarvix.statistics`, `tarvix.research._grid`, `tarvix.research._backends`,
`tarvix.research._checkpoint`, `tarvix.research._overfitting`, `tarvix.research._sensitivity`.
`Sweep.heatmap` and `Sweep.report` reach up to `tarvix.plots` and `tarvix.reports`, one local
import each.

A sweep runs one strategy over a grid of parameters. Each task runs the strategy and the
backtest inside a worker and sends back only its row of statistics (and, when asked, its
equity curve or the full result). Rows are placed by their grid position, never by the order
in which they finish, so the frame is the same bit for bit whatever runs it.
"""

from __future__ import annotations

import concurrent.futures
import hashlib
import importlib.metadata
import json
import os
import pickle
from collections.abc import Callable, Iterable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import pandas as pd

from tarvix import _engine, statistics
from tarvix.configuration import (
    Config,
    as_config,
    config_from_native,
    config_to_dict,
    require_finite,
)
from tarvix.market import FIELDS as MARKET_FIELDS
from tarvix.market import Market
from tarvix.research import _backends, _overfitting, _sensitivity
from tarvix.research._checkpoint import Checkpoint, params_key, restore
from tarvix.research._grid import (
    Outcome,
    Task,
    Work,
    check_names,
    expand_grid,
    strategy_names,
)
from tarvix.result import Result

if TYPE_CHECKING:
    from matplotlib.figure import Figure

Backend = Literal["serial", "process", "ray", "dask"] | concurrent.futures.Executor
Keep = Literal["stats", "equity", "results"]
KEEPS = ("stats", "equity", "results")


class Sweep:
    """The outcome of `sweep`: one row of statistics per grid point.

    - `frame`: DataFrame indexed by the parameters (in grid order), one column per statistic
      and `error` (None, or the failure's type and message).
    - `params`: the grid points, in order; `frame.iloc[i]` belongs to `params[i]`.
    - `equity`: with keep="equity", a DataFrame of equity curves, one column per grid point
      (labelled by position), NaN for failed points.
    - `results`: with keep="results", the full `Result` of each grid point (None where it
      failed).
    - `timings`: seconds, `startup` (workers ready) and `total`.
    - `skipped`: how many grid points the constraint refused (they have no row).
    - `search`: for a search, its method, seed, trials and batch (a dict; None for a grid).

    Sweeps come from `tarvix.sweep`, `tarvix.search` (and `WalkForward.sweeps`).

    Parameters
    ----------
    frame, params, metric, equity, results, timings
        As above.
    work : object
        What the tasks shared (the market, the strategy, the configuration), for `rerun`.
    span : tuple of int, optional
        The rows a walk-forward's training sweep ran on.
    skipped : int, default 0
        Grid points the constraint refused.
    search : dict, optional
        The search that proposed the points.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0]},
    ...     index=pd.date_range("2024-01-01", periods=4)))
    >>> def hold(market, size):
    ...     return pd.DataFrame({"A": size}, index=market.index)
    >>> found = tarvix.sweep(hold, {"size": [0, 1, 2]}, market, tarvix.config(max_position=5),
    ...                      metric="total_return", backend="serial", progress=False)
    >>> found
    <Sweep of 3 parameter sets, 0 failed, metric 'total_return'>
    >>> found.frame["total_return"].round(6).tolist()
    [0.0, 2e-06, 4e-06]
    """

    def __init__(
        self,
        *,
        frame: pd.DataFrame,
        params: list[dict],
        metric: str,
        work: Work,
        equity: pd.DataFrame | None = None,
        results: list | None = None,
        timings: dict[str, float] | None = None,
        span: tuple[int, int] | None = None,
        skipped: int = 0,
        search: dict[str, Any] | None = None,
    ) -> None:
        self.frame = frame
        self.params = params
        self.metric = metric
        self.equity = equity
        self.results = results
        self.timings = timings or {}
        self.skipped = skipped
        self.search = search
        self._work = work
        self._span = span  # the rows a walk-forward training sweep ran on
        # What was run on the sweep afterwards, for its report.
        self._deflated: pd.Series | None = None
        self.sensitivities: list[pd.DataFrame] = []

    def __repr__(self) -> str:
        failed = int(self.frame["error"].notna().sum())
        what = "Sweep" if self.search is None else f"{self.search['method']} search"
        return (
            f"<{what} of {len(self.params)} parameter sets, {failed} failed, "
            f"metric {self.metric!r}>"
        )

    def position(self, metric: str | None = None) -> int:
        """Grid position of the best row by a statistic.

        Smaller is better for drawdowns, volatility and costs, larger for every other
        statistic (`tarvix.statistics.SMALLER_IS_BETTER`); ties go to the earlier grid point,
        failed rows and NaN never win.

        Parameters
        ----------
        metric : str, optional
            The statistic (default: the sweep's metric).

        Returns
        -------
        int
            The position in the grid (in `params` and `frame`).

        Raises
        ------
        ValueError
            When `metric` is not a statistic of the sweep, or no row has a value for it.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0]},
        ...     index=pd.date_range("2024-01-01", periods=4)))
        >>> def hold(market, size):
        ...     return pd.DataFrame({"A": size}, index=market.index)
        >>> found = tarvix.sweep(hold, {"size": [0, 1, 2]}, market, tarvix.config(max_position=5),
        ...                      metric="total_return", backend="serial", progress=False)
        >>> found.position(), found.position("max_drawdown")
        (2, 0)
        """
        metric = metric or self.metric
        if metric not in self.frame.columns or metric == "error":
            names = [c for c in self.frame.columns if c != "error"]
            raise ValueError(f"metric {metric!r} is not a statistic of this sweep; it has {names}")
        values = pd.to_numeric(self.frame[metric], errors="coerce").to_numpy(dtype=np.float64)
        values = statistics.score(metric, values)
        if np.isnan(values).all():
            raise ValueError(f"no row of the sweep has a value for {metric!r}")
        return int(np.nanargmax(values))

    def best(self, metric: str | None = None) -> dict[str, Any]:
        """The parameters of the best row (see `position`).

        Parameters
        ----------
        metric : str, optional
            The statistic (default: the sweep's metric).

        Returns
        -------
        dict
            A copy of the grid point.

        Raises
        ------
        ValueError
            As `position`.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0]},
        ...     index=pd.date_range("2024-01-01", periods=4)))
        >>> def hold(market, size):
        ...     return pd.DataFrame({"A": size}, index=market.index)
        >>> found = tarvix.sweep(hold, {"size": [0, 1, 2]}, market, tarvix.config(max_position=5),
        ...                      metric="total_return", backend="serial", progress=False)
        >>> found.best()
        {'size': 2}
        """
        return dict(self.params[self.position(metric)])

    def rerun(self, i: int | Mapping[str, Any]) -> Result:
        """The full result of one grid point, run again here.

        Parameters
        ----------
        i : int or dict
            A grid position, or a parameter dict such as `best()`.

        Returns
        -------
        Result
            The run, on the rows the sweep ran on.

        Raises
        ------
        TypeError
            When `i` is neither.
        IndexError
            When the position is outside the grid.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0]},
        ...     index=pd.date_range("2024-01-01", periods=4)))
        >>> def hold(market, size):
        ...     return pd.DataFrame({"A": size}, index=market.index)
        >>> found = tarvix.sweep(hold, {"size": [0, 1, 2]}, market, tarvix.config(max_position=5),
        ...                      metric="total_return", backend="serial", progress=False)
        >>> found.rerun(found.best()).positions["A"].tolist()
        [2, 2, 2, 2]
        """
        if isinstance(i, Mapping):
            params = dict(i)
        else:
            if isinstance(i, bool) or not isinstance(i, (int, np.integer)):
                raise TypeError(f"i must be a grid position or a parameter dict, got {i!r}")
            if not -len(self.params) <= i < len(self.params):
                raise IndexError(f"grid position {i} out of range for {len(self.params)} points")
            params = self.params[i]
        return self._work.run(params, self._span)

    def report(self, path: str | Path, title: str | None = None) -> Path:
        """Writes a self-contained HTML report of the sweep (extra `plot`).

        It holds the best rows, the heat map of the metric over the parameters, the points
        that failed and every point (see `tarvix.reports.write_sweep_report`).

        Parameters
        ----------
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
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0]},
        ...     index=pd.date_range("2024-01-01", periods=4)))
        >>> def hold(market, size):
        ...     return pd.DataFrame({"A": size}, index=market.index)
        >>> found = tarvix.sweep(hold, {"size": [0, 1, 2]}, market, tarvix.config(max_position=5),
        ...                      metric="total_return", backend="serial", progress=False)
        >>> import pathlib, tempfile
        >>> found.report(pathlib.Path(tempfile.mkdtemp()) / "sweep.html").suffix
        '.html'
        """
        # Reports build on sweeps, so the report module sits above this one.
        from tarvix.reports import write_sweep_report

        return write_sweep_report(self, path, title)

    def heatmap(self, x: str, y: str, metric: str | None = None) -> Figure:
        """A heatmap of a statistic over two parameters (extra `plot`).

        Where other parameters vary too, each cell shows the best value over them.

        Parameters
        ----------
        x, y : str
            The parameters along the horizontal and the vertical axis.
        metric : str, optional
            The statistic shown (default: the sweep's metric).

        Returns
        -------
        matplotlib.figure.Figure
            The heatmap, with a colour bar; better values are lighter.

        Raises
        ------
        ValueError
            When `x` or `y` is not a parameter, or `metric` not a statistic, of the sweep.
        ImportError
            When matplotlib is not installed.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0]},
        ...     index=pd.date_range("2024-01-01", periods=4)))
        >>> def hold(market, size, lot_size):
        ...     return pd.DataFrame({"A": size}, index=market.index)
        >>> found = tarvix.sweep(hold, {"size": [1, 2], "lot_size": [1, 10]}, market,
        ...                      tarvix.config(max_position=5), backend="serial", progress=False)
        >>> len(found.heatmap("size", "lot_size", "total_return").axes)
        2
        """
        metric = metric or self.metric
        self.position(metric)  # checks the metric
        # Plots build on sweeps, so the plotting module sits above this one.
        from tarvix.plots import sweep_heatmap

        return sweep_heatmap(self.frame, x, y, metric)

    def deflated_sharpe(self, periods_per_year: float | None = None) -> pd.Series:
        """The best point's Sharpe ratio deflated for the number of trials and the spread of
        their Sharpe ratios (Bailey and López de Prado, 2014).

        The best point (by the sweep's metric) is run again for the skewness and kurtosis of
        its returns. The trials are the distinct points that have a Sharpe ratio; the variance
        is that of their Sharpe ratios. The formulas are in `tarvix.research._overfitting`.

        Parameters
        ----------
        periods_per_year : float, optional
            Rows per year the Sharpe ratios were annualised with (default: the sweep's own,
            its `periods_per_year` column).

        Returns
        -------
        pandas.Series
            Named "deflated_sharpe": `sharpe` (the best point's, annualised),
            `expected_max_sharpe` (the annualised Sharpe ratio the best of this many trials
            reaches by luck alone), `deflated_sharpe` (the probability that the best point's
            true Sharpe ratio exceeds that), `trials`, `sharpe_variance` (annualised),
            `observations` (returns), `skewness` and `kurtosis` (3 for normal returns).

        Raises
        ------
        ValueError
            When the sweep has no Sharpe ratio or no row has a value for its metric.

        Examples
        --------
        >>> import numpy as np, pandas as pd, tarvix
        >>> close = pd.DataFrame({"A": 100 * np.exp(np.cumsum(
        ...     np.random.default_rng(1).normal(0, 0.01, 250)))},
        ...     index=pd.bdate_range("2024-01-01", periods=250))
        >>> market = tarvix.Market.from_frames(close)
        >>> def trend(market, lookback):
        ...     up = market.close > market.close.shift(lookback)
        ...     return up.astype(np.int64) * 10
        >>> found = tarvix.sweep(trend, {"lookback": [5, 10, 20, 40]}, market,
        ...                      tarvix.config(max_position=10), backend="serial",
        ...                      progress=False)
        >>> figures = found.deflated_sharpe()
        >>> figures[["sharpe", "expected_max_sharpe", "deflated_sharpe"]].round(3).tolist()
        [-1.846, 0.713, 0.003]
        """
        frame = self.frame
        if "sharpe" not in frame.columns:
            raise ValueError("the sweep has no Sharpe ratio to deflate")
        best = self.position()
        ok = frame["error"].isna().to_numpy() & np.isfinite(
            pd.to_numeric(frame["sharpe"], errors="coerce").to_numpy(np.float64)
        )
        sharpes = frame["sharpe"].to_numpy(np.float64)[ok]
        distinct = {params_key(self.params[i]) for i in np.flatnonzero(ok)}
        periods = (
            float(frame["periods_per_year"].iloc[best])
            if periods_per_year is None
            else float(periods_per_year)
        )
        result = self.rerun(best)
        returns = result.returns.to_numpy(np.float64)
        returns = returns[np.isfinite(returns)]
        skewness, kurtosis = _overfitting.moments(returns)
        root = np.sqrt(periods)
        sharpe = float(frame["sharpe"].iloc[best])
        variance = float(np.var(sharpes, ddof=1)) if sharpes.size > 1 else 0.0
        benchmark = _overfitting.expected_maximum_sharpe(len(distinct), variance / periods)
        figures = pd.Series(
            {
                "sharpe": sharpe,
                "expected_max_sharpe": benchmark * root,
                "deflated_sharpe": _overfitting.probabilistic_sharpe(
                    sharpe / root, benchmark, returns.size, skewness, kurtosis
                ),
                "trials": float(len(distinct)),
                "sharpe_variance": variance,
                "observations": float(returns.size),
                "skewness": skewness,
                "kurtosis": kurtosis,
            },
            name="deflated_sharpe",
        )
        self._deflated = figures
        return figures

    def sensitivity(
        self,
        point: Mapping[str, Any] | None = None,
        steps: Sequence[float] = (0.05, 0.1, 0.2),
        *,
        backend: Backend = "process",
        workers: int | None = None,
        progress: bool = True,
    ) -> pd.DataFrame:
        """How the metric moves when each numeric parameter of a point moves by +-steps.

        Each numeric parameter runs at value x (1 - step) and x (1 + step), one at a time, the
        others keeping their values; whole numbers are rounded to the nearest (halves away from
        the point), so a small move of a small number may run the point itself. The runs use
        the sweep's strategy, market, configuration and rows. The frame is also kept in
        `sensitivities` for the sweep's report. A point whose metric collapses a few per cent
        away sits on a spike of the backtest's surface, not on a plateau.

        Parameters
        ----------
        point : dict, optional
            The parameters to move around (default: `best()`).
        steps : sequence of float, default (0.05, 0.1, 0.2)
            Relative moves; each parameter runs at value x (1 - step) and x (1 + step).
        backend, workers, progress
            As for `tarvix.sweep`.

        Returns
        -------
        pandas.DataFrame
            Indexed by `parameter` and `step` (the signed relative move, 0.0 for the point
            itself), in the point's parameter order and by step: `value` (the parameter's
            value run), the metric, `change` (the metric less the point's) and `error`.

        Raises
        ------
        TypeError, ValueError
            When the point has no numeric parameter or a step is not a positive number.

        Examples
        --------
        >>> import numpy as np, pandas as pd, tarvix
        >>> close = pd.DataFrame({"A": 100 * np.exp(np.cumsum(
        ...     np.random.default_rng(1).normal(0, 0.01, 250)))},
        ...     index=pd.bdate_range("2024-01-01", periods=250))
        >>> market = tarvix.Market.from_frames(close)
        >>> def trend(market, lookback):
        ...     up = market.close > market.close.shift(lookback)
        ...     return up.astype(np.int64) * 10
        >>> found = tarvix.sweep(trend, {"lookback": [10, 20, 40]}, market,
        ...                      tarvix.config(max_position=10), backend="serial",
        ...                      progress=False)
        >>> moves = found.sensitivity({"lookback": 20}, steps=(0.1, 0.5), backend="serial",
        ...                           progress=False)
        >>> moves["value"].tolist()
        [10, 18, 20, 22, 30]
        """
        labels, points = _sensitivity.moves(self.best() if point is None else point, steps)
        check_names(self._work.strategy, points[:1])
        # Each distinct point runs once: a parameter's move of 0.0 and small rounded moves
        # repeat the point itself.
        keys = [repr(sorted(p.items())) for p in points]
        distinct = list(dict.fromkeys(keys))
        outcomes: dict[str, Outcome] = {}

        def finish(j: int, outcome: Outcome, lost: bool) -> None:
            outcomes[distinct[j]] = outcome

        with _backends.session(backend, self._work, workers) as runner:
            _run_tasks(
                runner,
                [Task(points[keys.index(key)], self._span) for key in distinct],
                progress,
                total=len(distinct),
                initial=0,
                finish=finish,
                description="sensitivity",
            )
        frame = _sensitivity.table(labels, points, [outcomes[key] for key in keys], self.metric)
        self.sensitivities.append(frame)
        return frame


def sweep(
    strategy: Callable,
    grid: Mapping[str, Iterable[Any]] | Sequence[Mapping[str, Any]],
    market: Market,
    config: Config | Mapping[str, object] | _engine.NativeConfig | None = None,
    *,
    metric: str = "sharpe",
    backend: Backend = "process",
    workers: int | None = None,
    progress: bool = True,
    keep: Keep = "stats",
    checkpoint: str | os.PathLike | None = None,
    constraint: Callable[[dict[str, Any]], bool] | None = None,
    benchmark: Any = None,
    timeout: float | None = None,
) -> Sweep:
    """Runs a strategy and its backtest for every parameter set of a grid.

    Each task reduces its run to a row of statistics inside the worker. A strategy that raises
    (or calls ``sys.exit``) fills its row's `error`; a worker process that dies has its task
    retried once on a new worker, then recorded as failed. Scripts that use "process" need the
    ``if __name__ == "__main__":`` guard, as every spawned process pool does. Ctrl-C or SIGTERM
    stops a "process" sweep and its workers, and workers end when the process that started
    them dies. "serial" runs the strategy itself in this process: it is never pickled.

    Parameters
    ----------
    strategy : callable or Strategy class
        ``strategy(market, **params)`` returns targets (a DataFrame or array), or targets and
        a dict of configuration overrides; or a `tarvix.Strategy` class, built with the grid's
        parameters for each run (its class attributes are the names the grid may use).
    grid : dict of lists or list of dicts
        A dict of lists is their product (the last key varying fastest); a list of dicts is
        taken as it is. Parameters named like configuration fields override `config` too.
    market : Market
        The market every run trades.
    config : Config, dict, _tarvix.BacktestConfig or None
        The configuration the grid's fields override.
    metric : str, default "sharpe"
        The statistic `Sweep.best` ranks by.
    backend : {"serial", "process", "ray", "dask"} or concurrent.futures.Executor
        This process; local worker processes (the market sent once to each); the connected
        Ray cluster, else a local one (the market put in the object store once); the current
        distributed.Client (the market scattered once); or any Executor.
    workers : int, optional
        Caps the worker processes (process pool, local Ray) or the tasks in flight (others).
    progress : bool, default True
        A progress bar in a terminal or notebook (extra `progress`).
    keep : {"stats", "equity", "results"}
        What each task sends back besides its statistics: nothing, its equity curve, or its
        whole result.
    checkpoint : str or os.PathLike, optional
        A file the finished rows are appended to as they come; a later call with the same
        path runs only the missing rows. It resumes only the same sweep: the same market
        (time zone included), configuration, `keep`, benchmark, strategy code and bound
        values, and version of tarvix. One sweep at a time may use it.
    constraint : callable, optional
        ``constraint(point)`` of each grid point (a dict); the points it refuses (falsy)
        are not run and have no row (`Sweep.skipped` counts them).
    benchmark : symbol or pandas.Series, optional
        Each run's statistics are taken against it, as `Result.stats` does.
    timeout : float, optional
        Seconds a task may run (backend "process"): one that runs longer is recorded as
        failed ("TimeoutError: ...") and its worker replaced.

    Returns
    -------
    Sweep
        One row per grid point, in grid order, the same bit for bit on every backend.

    Raises
    ------
    TypeError, ValueError
        When the strategy is not callable, the market no `Market`, the configuration holds a
        non-finite number, the grid is empty, too large or names neither a parameter of the
        strategy nor a configuration field, or an option is unknown; or the checkpoint is no
        checkpoint or belongs to another sweep (the message says what differs).
    RuntimeError
        When another sweep is using the checkpoint.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0]},
    ...     index=pd.date_range("2024-01-01", periods=4)))
    >>> def hold(market, size):
    ...     return pd.DataFrame({"A": size}, index=market.index)
    >>> found = tarvix.sweep(hold, {"size": [1, 2], "lot_size": [1, 10]}, market,
    ...                      tarvix.config(max_position=5), metric="total_return",
    ...                      backend="serial", progress=False)
    >>> found.frame.index.names, found.best()
    (FrozenList(['size', 'lot_size']), {'size': 2, 'lot_size': 10})
    >>> small = tarvix.sweep(hold, {"size": [1, 2, 3]}, market, tarvix.config(max_position=5),
    ...                      constraint=lambda point: point["size"] != 2, backend="serial",
    ...                      progress=False)
    >>> small.params, small.skipped
    ([{'size': 1}, {'size': 3}], 1)
    """
    if keep not in KEEPS:
        raise ValueError(f"keep must be one of {KEEPS}, got {keep!r}")
    if not isinstance(metric, str):
        raise TypeError(f"metric must be the name of a statistic, got {metric!r}")
    if checkpoint is not None and keep == "results":
        raise ValueError(
            "checkpoint keeps rows of statistics or equity: use keep='stats' or 'equity'"
        )
    _backends.check_options(backend, workers, timeout)
    points = expand_grid(grid)
    check_names(strategy, points)
    points, skipped = _allowed(points, constraint)
    work = _make_work(strategy, market, config, keep, benchmark)
    outcomes: list[Outcome | None] = [None] * len(points)
    store, keys = None, []
    if checkpoint is not None:
        keys = [_key(point) for point in points]
        store = Checkpoint(checkpoint, _fingerprint(work))
        for i, key in enumerate(keys):
            record = store.get(key)
            if record is not None:
                outcomes[i] = Outcome(*restore(record))
    todo = [i for i, outcome in enumerate(outcomes) if outcome is None]

    def finish(j: int, outcome: Outcome, lost: bool) -> None:
        outcomes[todo[j]] = outcome
        # A task lost with its worker may succeed another time: it is not written, so a rerun
        # with the same checkpoint runs it again.
        if store is not None and not lost:
            store.append(keys[todo[j]], outcome.row, outcome.error, outcome.equity)

    timings = {"startup": 0.0, "total": 0.0}
    try:
        if todo:
            with _backends.session(backend, work, workers, timeout) as runner:
                timings = _run_tasks(
                    runner,
                    [Task(points[i]) for i in todo],
                    progress,
                    total=len(points),
                    initial=len(points) - len(todo),
                    finish=finish,
                    description="sweep",
                )
    finally:
        if store is not None:
            store.close()
    found = _make_sweep(points, outcomes, metric, work, keep, market, timings)
    found.skipped = skipped
    return found


def _allowed(
    points: list[dict], constraint: Callable[[dict[str, Any]], bool] | None
) -> tuple[list[dict], int]:
    """The grid points `constraint` allows, and how many it refused."""
    if constraint is None:
        return points, 0
    if not callable(constraint):
        raise TypeError(f"constraint must be callable, got {type(constraint).__name__}")
    kept = [point for point in points if constraint(dict(point))]
    if not kept:
        raise ValueError(f"the constraint refuses every one of the {len(points)} grid points")
    return kept, len(points) - len(kept)


def _run_tasks(
    runner: Callable,
    tasks: list[Task],
    progress: bool,
    *,
    total: int,
    initial: int,
    finish: Callable[[int, Outcome, bool], None],
    description: str,
) -> dict[str, float]:
    """Runs `tasks` on a backend session with a progress bar; `finish(j, outcome, lost)` gets
    each outcome as it comes."""
    bar = _progress_bar(progress, total, initial, description)

    def done(j: int, outcome: Outcome) -> None:
        finish(j, outcome, False)
        if bar is not None:
            bar.update(1)

    def lost(j: int, message: str) -> None:
        finish(j, Outcome({}, message), True)
        if bar is not None:
            bar.update(1)

    try:
        return runner(tasks, done, lost)
    finally:
        if bar is not None:
            bar.close()


def _progress_bar(progress: bool, total: int, initial: int, description: str) -> Any:
    """A tqdm bar (extra `progress`) in a terminal or notebook, nothing in a log file, nothing
    without tqdm or with progress=False."""
    if not progress:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None
    return tqdm(total=total, initial=initial, desc=description, unit="run", disable=None)


def _make_work(
    strategy: Callable,
    market: Market,
    config: Config | Mapping[str, object] | _engine.NativeConfig | None,
    keep: str,
    benchmark: Any = None,
) -> Work:
    """What the tasks of a sweep share, checked once here rather than failing every task."""
    if not isinstance(market, Market):
        raise TypeError(
            f"market must be a tarvix.Market, not {type(market).__name__}: build one with "
            "tarvix.Market.from_frames (or from_long, from_symbols, read_csv, read_parquet)"
        )
    config = _portable_config(config, market)
    require_finite(as_config(config))
    names, takes_all = strategy_names(strategy)
    # The original runs in this process (serial backend, reruns); workers get its bytes.
    return Work(market, config, keep, names, takes_all, benchmark, _strategy=strategy)


def _portable_config(
    config: Config | Mapping[str, object] | _engine.NativeConfig | None, market: Market
) -> Config | Mapping[str, object] | None:
    """The configuration in a form that pickles: the engine's own record does not."""
    if isinstance(config, _engine.NativeConfig):
        return config_from_native(config, market)
    return config


def _key(params: dict[str, Any]) -> str:
    try:
        return params_key(params)
    except TypeError as error:
        raise ValueError(
            f"checkpoint needs grid values of plain types (numbers, strings, bools, None, "
            f"tuples): {error}"
        ) from None


def _fingerprint(work: Work) -> dict[str, str]:
    """Names the sweep a checkpoint belongs to: a digest of each part that can change a row
    (see `tarvix.research._checkpoint.PARTS`)."""
    market = work.market
    digest = hashlib.blake2b(digest_size=16)
    digest.update(np.ascontiguousarray(market.timestamps).tobytes())
    digest.update(repr((list(market.symbols), market.index.tz)).encode())
    digest.update(np.ascontiguousarray(market.valid).tobytes())
    for name in MARKET_FIELDS:
        digest.update(np.ascontiguousarray(market.matrix(name)).tobytes())
    configuration = json.dumps(config_to_dict(as_config(work.config)), sort_keys=True)
    try:
        strategy = _backends.fingerprint(work.strategy)
    except (pickle.PicklingError, TypeError, AttributeError) as error:
        raise ValueError(
            "checkpoint needs a strategy that pickles, so that a later sweep can tell it is "
            f"the same one: {_backends.error_text(error)}"
        ) from None
    benchmark = work.benchmark
    if isinstance(benchmark, pd.Series):
        benchmark = pd.util.hash_pandas_object(benchmark).to_numpy().tobytes()
    else:
        benchmark = repr(benchmark).encode()
    return {
        "market": digest.hexdigest(),
        "configuration": _digest(configuration.encode()),
        "strategy": strategy,
        "keep": work.keep,
        "benchmark": _digest(benchmark),
        "tarvix": _tarvix_version(),
    }


def _tarvix_version() -> str:
    """The installed package's version: another one may compute other figures."""
    try:
        return importlib.metadata.version("tarvix")
    except importlib.metadata.PackageNotFoundError:  # run from a source tree
        return "unknown"


def _digest(data: bytes) -> str:
    return hashlib.blake2b(data, digest_size=16).hexdigest()


def _make_sweep(
    points: list[dict],
    outcomes: list[Outcome],
    metric: str,
    work: Work,
    keep: str,
    market: Market,
    timings: dict[str, float],
    span: tuple[int, int] | None = None,
) -> Sweep:
    """The Sweep of the outcomes of `points`, in grid order."""
    columns: dict[str, None] = {}
    for outcome in outcomes:
        columns.update(dict.fromkeys(outcome.row))
    frame = pd.DataFrame.from_records([o.row for o in outcomes], columns=list(columns))
    frame["error"] = pd.Series([o.error for o in outcomes], dtype=object)
    frame.index = _params_index(points)
    equity = results = None
    if keep == "equity":
        equity = _equity_frame(outcomes, market.index)
    elif keep == "results":
        results = [o.result for o in outcomes]
    return Sweep(
        frame=frame,
        params=points,
        metric=metric,
        work=work,
        equity=equity,
        results=results,
        timings=timings,
        span=span,
    )


def _params_index(points: list[dict]) -> pd.Index:
    names = list(dict.fromkeys(k for point in points for k in point))
    values = pd.DataFrame(
        [[_hashable(point.get(k, np.nan)) for k in names] for point in points],
        columns=names,
    )
    if len(names) == 1:
        return pd.Index(values[names[0]], name=names[0])
    return pd.MultiIndex.from_frame(values)


def _hashable(value: Any) -> Any:
    """A grid value as an index label: containers as tuples of their items (a dict's as
    (key, value) pairs), anything else unhashable by its repr; hashable values as they are."""
    if isinstance(value, np.ndarray):
        return _hashable(value.tolist())
    if isinstance(value, (list, tuple)):
        return tuple(_hashable(v) for v in value)
    if isinstance(value, Mapping):
        return tuple((_hashable(k), _hashable(v)) for k, v in value.items())
    if isinstance(value, (set, frozenset)):
        return frozenset(_hashable(v) for v in value)
    try:
        hash(value)
    except TypeError:
        return repr(value)
    return value


def _equity_frame(outcomes: list[Outcome], index: pd.Index) -> pd.DataFrame:
    data = np.full((len(index), len(outcomes)), np.nan)
    for i, outcome in enumerate(outcomes):
        if outcome.equity is not None:
            data[len(index) - len(outcome.equity) :, i] = outcome.equity
    return pd.DataFrame(data, index=index, columns=pd.RangeIndex(len(outcomes), name="position"))
