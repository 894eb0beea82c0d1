"""Monte Carlo runs of a strategy: how much of a backtest is the execution model's luck, the
order of its returns, or the order of its trades.

May import: `tarvix._engine`, `tarvix.configuration`, `tarvix.market`, `tarvix.result`,
`tarvix.run`, `tarvix.statistics`, `tarvix.research._grid`, `tarvix.research._backends`,
`tarvix.research.sweep`. `MonteCarlo.fan_chart` and `MonteCarlo.report` reach up to
`tarvix.plots` and `tarvix.reports`, one local import each.

Every run draws from its own generator, seeded by the seed and the run's number, so a run is
the same whatever ran it, on which worker and in which order: the same seed gives the same
frame on every backend.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import pandas as pd

from tarvix import _engine, statistics
from tarvix.configuration import Config, Venue, resolve
from tarvix.market import Market
from tarvix.research import _backends
from tarvix.research._grid import Outcome, plain, run_strategy
from tarvix.research.sweep import Backend, _run_tasks
from tarvix.result import Result
from tarvix.run import _run_orders

if TYPE_CHECKING:
    from matplotlib.figure import Figure

Method = Literal["execution", "bootstrap", "trades"]
METHODS = ("execution", "bootstrap", "trades")
BANDS = (5.0, 50.0, 95.0)
BANDED = ("cagr", "max_drawdown", "sharpe")
# Runs per task: small runs travel in batches, so a cluster is not sent thousands of tiny
# tasks; the batch never changes a run.
_BATCH = {"execution": 1, "bootstrap": 50, "trades": 200}


class MonteCarlo:
    """The outcome of `monte_carlo`.

    - `frame`: one row per run (index `run`): what the run drew (execution: the scales and
      the latency seed) and its statistics.
    - `bands`: the 5 %, 50 % and 95 % percentiles (columns) of CAGR, maximum drawdown and
      Sharpe ratio (rows) over the runs.
    - `equity`: every run's equity (columns: runs; index: the run's times, or the trade
      number for method "trades").
    - `base`: the result the runs vary (None when a strategy was given and nothing was run
      as it is).
    - `method`, `seed`, `runs`, `timings`.

    Parameters
    ----------
    frame, bands, equity, base, method, seed, runs, timings
        As above.

    Examples
    --------
    >>> import numpy as np, pandas as pd, tarvix
    >>> close = pd.DataFrame({"A": 100 * np.exp(np.cumsum(
    ...     np.random.default_rng(1).normal(0, 0.01, 250)))},
    ...     index=pd.bdate_range("2024-01-01", periods=250))
    >>> market = tarvix.Market.from_frames(close)
    >>> run = tarvix.backtest(market, pd.DataFrame({"A": 10}, index=market.index),
    ...                       max_position=10)
    >>> bands = tarvix.monte_carlo(run, runs=200, seed=1, method="bootstrap",
    ...                            backend="serial", progress=False)
    >>> bands
    <MonteCarlo: 200 bootstrap runs, seed 1>
    >>> list(bands.bands.columns), list(bands.bands.index)
    (['5%', '50%', '95%'], ['cagr', 'max_drawdown', 'sharpe'])
    """

    def __init__(
        self,
        *,
        frame: pd.DataFrame,
        bands: pd.DataFrame,
        equity: pd.DataFrame,
        base: Result | None,
        method: str,
        seed: int,
        runs: int,
        timings: dict[str, float] | None = None,
    ) -> None:
        self.frame = frame
        self.bands = bands
        self.equity = equity
        self.base = base
        self.method = method
        self.seed = seed
        self.runs = runs
        self.timings = timings or {}

    def __repr__(self) -> str:
        return f"<MonteCarlo: {self.runs} {self.method} runs, seed {self.seed}>"

    def fan_chart(self) -> Figure:
        """The runs' equity as a fan: the 5-95 % and 25-75 % bands and the median, with the
        base run's equity over it (extra `plot`).

        Returns
        -------
        matplotlib.figure.Figure
            The fan (see `tarvix.plots.fan_chart`).

        Raises
        ------
        ImportError
            When matplotlib is not installed.

        Examples
        --------
        >>> import numpy as np, pandas as pd, tarvix
        >>> close = pd.DataFrame({"A": 100 * np.exp(np.cumsum(
        ...     np.random.default_rng(1).normal(0, 0.01, 250)))},
        ...     index=pd.bdate_range("2024-01-01", periods=250))
        >>> market = tarvix.Market.from_frames(close)
        >>> run = tarvix.backtest(market, pd.DataFrame({"A": 10}, index=market.index),
        ...                       max_position=10)
        >>> fan = tarvix.monte_carlo(run, runs=50, seed=1, method="bootstrap",
        ...                          backend="serial", progress=False).fan_chart()
        >>> fan.axes[0].get_ylabel()
        'equity'
        """
        # Plots build on research, so the plotting module sits above this one.
        from tarvix.plots import fan_chart

        base = None
        if self.base is not None and self.method != "trades":
            base = self.base.equity
        return fan_chart(self.equity, base, f"{self.runs:,} {self.method} runs")

    def report(self, path: str | Path, title: str | None = None) -> Path:
        """Writes a self-contained HTML report of the runs (extra `plot`): the bands, the fan
        chart and the runs' statistics.

        Parameters
        ----------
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
        >>> close = pd.DataFrame({"A": 100 * np.exp(np.cumsum(
        ...     np.random.default_rng(1).normal(0, 0.01, 250)))},
        ...     index=pd.bdate_range("2024-01-01", periods=250))
        >>> market = tarvix.Market.from_frames(close)
        >>> run = tarvix.backtest(market, pd.DataFrame({"A": 10}, index=market.index),
        ...                       max_position=10)
        >>> runs = tarvix.monte_carlo(run, runs=50, seed=1, method="bootstrap",
        ...                           backend="serial", progress=False)
        >>> runs.report(pathlib.Path(tempfile.mkdtemp()) / "mc.html").suffix
        '.html'
        """
        # Reports build on research, so the report module sits above this one.
        from tarvix.reports import write_monte_carlo_report

        return write_monte_carlo_report(self, path, title)


def monte_carlo(
    result_or_strategy: Result | Callable,
    market: Market | None = None,
    config: Config | Mapping[str, object] | None = None,
    *,
    runs: int,
    seed: int,
    method: Method = "execution",
    backend: Backend = "process",
    workers: int | None = None,
    progress: bool = True,
    params: Mapping[str, Any] | None = None,
    spread: float = 2.0,
    block: int | None = None,
) -> MonteCarlo:
    """Runs a backtest many times, each with its own draw, for the spread of its outcomes.

    - "execution" reruns the run with the execution model drawn per run: slippage
      (`slippage_bps`) and impact (`volume_share_impact`) each scaled by a draw between
      1/`spread` and `spread` (even on a log scale), every venue's fill probability curve
      scaled by one between 1/`spread` and 1, and stochastic latency on (sigma 0.5 unless
      configured) with the run's own seed. Latency moves prices only where the configuration
      has a latency and a drift model.
    - "bootstrap" resamples the run's period returns by the stationary block bootstrap
      (Politis and Romano, 1994): blocks of geometric length with mean `block`, so runs keep
      the returns' short-range dependence.
    - "trades" reshuffles the order of the run's trades (`Result.trades`, an open one as
      marked at the last close): the same net profits in another order, so the same end,
      for the spread of the drawdown; each path runs over trade numbers, not times.

    Parameters
    ----------
    result_or_strategy : Result or callable
        A result `tarvix.backtest` returned (for "execution", in this process), or a strategy
        as `tarvix.sweep` takes it, run once with `params` first.
    market, config : Market, Config, optional
        With a strategy: what it runs on.
    runs : int
        Runs to make.
    seed : int
        Seeds every run's draws (run i draws from a generator seeded by (seed, i)); >= 0.
    method : {"execution", "bootstrap", "trades"}, default "execution"
        What each run varies.
    backend, workers, progress
        As for `tarvix.sweep`; the runs travel in batches for the cheap methods.
    params : dict, optional
        The strategy's parameters (e.g. ``sweep.best()``).
    spread : float, default 2.0
        How far the execution draws reach; > 1.
    block : int, optional
        The bootstrap's mean block length in rows (default: the cube root of the rows).

    Returns
    -------
    MonteCarlo
        Per-run statistics, their 5/50/95 % bands, every run's equity; bit for bit the same
        for a seed, whatever runs it. A result given is also kept for its report.

    Raises
    ------
    TypeError, ValueError
        When an argument is not valid, the result has no inputs to rerun ("execution"), no
        returns ("bootstrap") or no trades ("trades").

    Examples
    --------
    >>> import numpy as np, pandas as pd, tarvix
    >>> close = pd.DataFrame({"A": 100 * np.exp(np.cumsum(
    ...     np.random.default_rng(1).normal(0, 0.01, 250)))},
    ...     index=pd.bdate_range("2024-01-01", periods=250))
    >>> market = tarvix.Market.from_frames(close, volume=close * 0 + 1000)
    >>> run = tarvix.backtest(market, pd.DataFrame({"A": np.arange(250) % 20},
    ...                       index=market.index), max_position=20, slippage_bps=5.0)
    >>> runs = tarvix.monte_carlo(run, runs=8, seed=3, backend="serial", progress=False)
    >>> runs.frame[["slippage_scale", "impact_scale"]].round(2).iloc[0].tolist()
    [0.56, 0.69]
    >>> again = tarvix.monte_carlo(run, runs=8, seed=3, backend="serial", progress=False)
    >>> again.frame.equals(runs.frame)
    True
    """
    if method not in METHODS:
        raise ValueError(f"method must be one of {METHODS}, got {method!r}")
    for name, value, least in (("runs", runs, 1), ("seed", seed, 0)):
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"{name} must be a whole number, got {value!r}")
        if value < least:
            raise ValueError(f"{name} must be at least {least}, got {value}")
    if not (isinstance(spread, (int, float)) and math.isfinite(spread) and spread > 1.0):
        raise ValueError(f"spread must be a number above 1, got {spread!r}")
    base = _base(result_or_strategy, market, config, params)
    if method == "execution":
        work = _ExecutionWork.of(base, spread)
    elif method == "bootstrap":
        work = _BootstrapWork.of(base, block)
    else:
        work = _TradeWork.of(base)
    size = _BATCH[method]
    tasks = [range(i, min(i + size, runs)) for i in range(0, runs, size)]
    outcomes: list[list[Outcome] | None] = [None] * len(tasks)

    def finish(j: int, outcome: Any, lost: bool) -> None:
        if lost:  # the whole batch failed with its worker
            outcome = [Outcome({}, outcome.error) for _ in tasks[j]]
        outcomes[j] = outcome

    with _backends.session(backend, _Seeded(work, int(seed)), workers) as runner:
        timings = _run_tasks(
            runner, tasks, progress, total=len(tasks), initial=0, finish=finish,
            description=f"monte carlo ({method})",
        )  # fmt: skip
    ran = [outcome for batch in outcomes for outcome in batch]
    found = _make(ran, work, base, method, int(seed), runs, timings)
    if isinstance(result_or_strategy, Result):
        result_or_strategy._monte_carlo.append(found)  # for the result's report
    return found


def _base(
    given: Result | Callable,
    market: Market | None,
    config: Config | Mapping[str, object] | None,
    params: Mapping[str, Any] | None,
) -> Result:
    if isinstance(given, Result):
        return given
    if not callable(given):
        raise TypeError(f"monte_carlo takes a Result or a strategy, got {type(given).__name__}")
    if not isinstance(market, Market):
        raise TypeError("a strategy needs its market: monte_carlo(strategy, market, config, ...)")
    return run_strategy(given, market, config, dict(params or {}))


@dataclasses.dataclass
class _Seeded:
    """The work of every task: each task is a range of run numbers, each run seeded by the
    seed and its number."""

    work: Any
    seed: int

    def __call__(self, runs: range) -> list[Outcome]:
        return [self.work(np.random.default_rng([self.seed, i])) for i in runs]


@dataclasses.dataclass
class _ExecutionWork:
    """A run's orders and configuration, rerun with drawn execution costs."""

    market: Market
    orders: _engine.Orders
    config: Config
    snapshot: dict[str, Any] | None
    start: int
    end: int
    chunk_rows: int | None
    spread: float

    @classmethod
    def of(cls, base: Result, spread: float) -> _ExecutionWork:
        origin = base._origin
        if origin is None:
            raise ValueError(
                "method='execution' reruns the result, which holds no inputs to rerun: "
                f"{base._no_origin}. Give a result that tarvix.backtest returned in this "
                "process for targets traded at the close, or the strategy"
            )
        if len(origin.configs) > 1:
            raise ValueError(
                "method='execution' reruns a whole run with one configuration; this result is "
                "a fork, run with two: give the original run"
            )
        first = origin.calls[0]
        opened = None if first.opened is None else _engine.snapshot_values(first.opened)
        return cls(
            origin.market, origin.orders, origin.configs[0][2], opened, first.first,
            origin.calls[-1].last, origin.chunk_rows, spread,
        )  # fmt: skip

    def draws(self, rng: np.random.Generator) -> tuple[dict[str, Any], dict[str, Any], int]:
        """The run's configuration changes, what it drew (by name) and its latency seed."""
        log_spread = math.log(self.spread)
        slippage, impact = np.exp(rng.uniform(-log_spread, log_spread, 2))
        fill = math.exp(rng.uniform(-log_spread, 0.0))
        latency_seed = int(rng.integers(0, 2**63))
        config = self.config
        # A run without venues trades at one fee-free venue that fills everything.
        venues = config.venues or (Venue(),)
        changes = {
            "slippage_bps": config.slippage_bps * slippage,
            "volume_share_impact": config.volume_share_impact * impact,
            "venues": [
                dataclasses.replace(
                    venue,
                    fill_probability_curve=tuple(
                        min(p * fill, 1.0) for p in venue.fill_probability_curve
                    ),
                )
                for venue in venues
            ],
            "stochastic_latency": True,
            "latency_jitter_sigma": config.latency_jitter_sigma or 0.5,
        }
        drawn = {
            "slippage_scale": float(slippage),
            "impact_scale": float(impact),
            "fill_scale": fill,
            "latency_seed": latency_seed,
        }
        return changes, drawn, latency_seed

    def __call__(self, rng: np.random.Generator) -> Outcome:
        changes, drawn, latency_seed = self.draws(rng)
        try:
            config = self.config.replace(**changes)
            snapshot = (
                None if self.snapshot is None else _engine.snapshot_from_values(self.snapshot)
            )
            result = _run_orders(
                self.market, self.orders, config, resolve(config, self.market), snapshot,
                self.start, self.end, self.chunk_rows, latency_seed,
            )  # fmt: skip
            row = {str(k): plain(v) for k, v in result.stats().items()}
        except Exception as error:
            return Outcome(drawn, _backends.error_text(error))
        return Outcome({**drawn, **row}, equity=result.equity.to_numpy(np.float64, copy=True))


@dataclasses.dataclass
class _BootstrapWork:
    """A run's period returns, resampled in blocks."""

    returns: np.ndarray
    initial: float
    index: pd.DatetimeIndex
    periods: float
    block: float

    @classmethod
    def of(cls, base: Result, block: int | None) -> _BootstrapWork:
        returns = base.returns.to_numpy(np.float64)
        returns = returns[np.isfinite(returns)]
        if returns.size < 2:
            raise ValueError("method='bootstrap' needs a run of at least two returns")
        if block is None:
            block = max(1.0, round(returns.size ** (1.0 / 3.0)))
        elif isinstance(block, bool) or not isinstance(block, (int, np.integer)) or block < 1:
            raise ValueError(f"block must be a whole number of rows of at least 1, got {block!r}")
        index = base.index[: returns.size]
        periods = statistics.periods_per_year(index) if len(index) >= 2 else float("nan")
        return cls(returns, base.initial_equity, index, periods, float(block))

    def __call__(self, rng: np.random.Generator) -> Outcome:
        n = self.returns.size
        starts = rng.integers(0, n, n)
        fresh = rng.random(n) < 1.0 / self.block
        fresh[0] = True
        # Each row continues its block (the next return, wrapping round) unless a new block
        # starts there, at a random return.
        block_start = np.maximum.accumulate(np.where(fresh, np.arange(n), 0))
        offset = np.arange(n) - block_start
        picks = (starts[block_start] + offset) % n
        equity = self.initial * np.cumprod(1.0 + self.returns[picks])
        return _curve_outcome(equity, self.initial, self.index, self.periods)


@dataclasses.dataclass
class _TradeWork:
    """A run's closed trades' profits, reshuffled."""

    profits: np.ndarray
    initial: float
    periods: float

    @classmethod
    def of(cls, base: Result) -> _TradeWork:
        trades = base.trades
        if trades.empty:
            raise ValueError("method='trades' needs a run with trades (Result.trades)")
        # Open trades count as closed at the last close, as the trades frame marks them.
        profits = trades["net_pnl"].to_numpy(np.float64)
        index = base.index
        periods = statistics.periods_per_year(index) if len(index) >= 2 else float("nan")
        # Trades per year, for the annualised figures of a path of trades.
        years = len(index) / periods if periods == periods and periods > 0 else float("nan")
        return cls(profits, base.initial_equity, profits.size / years if years else math.nan)

    def __call__(self, rng: np.random.Generator) -> Outcome:
        equity = self.initial + np.cumsum(self.profits[rng.permutation(self.profits.size)])
        index = pd.RangeIndex(1, equity.size + 1)
        return _curve_outcome(equity, self.initial, index, self.periods)


def _curve_outcome(equity: np.ndarray, initial: float, index: pd.Index, periods: float) -> Outcome:
    """The performance statistics of an equity curve (the formulas of `tarvix.statistics`)."""
    times = index if isinstance(index, pd.DatetimeIndex) else pd.DatetimeIndex(
        np.asarray(index, dtype="datetime64[D]"))  # fmt: skip
    figures = statistics._performance(equity, initial, times, periods)
    return Outcome({k: float(v) for k, v in figures.items()}, equity=equity)


def _make(
    outcomes: list[Outcome],
    work: Any,
    base: Result,
    method: str,
    seed: int,
    runs: int,
    timings: dict[str, float],
) -> MonteCarlo:
    rows = [dict(o.row, error=o.error) for o in outcomes]
    frame = pd.DataFrame.from_records(rows)
    frame.index = pd.RangeIndex(runs, name="run")
    if isinstance(work, _TradeWork):
        index = pd.RangeIndex(1, work.profits.size + 1, name="trade")
    elif isinstance(work, _BootstrapWork):
        index = work.index
    else:
        index = base.index
    data = np.full((len(index), runs), np.nan)
    for i, outcome in enumerate(outcomes):
        if outcome.equity is not None:
            data[len(index) - len(outcome.equity) :, i] = outcome.equity
    equity = pd.DataFrame(data, index=index, columns=frame.index)
    values = {
        name: np.nanpercentile(frame[name].to_numpy(np.float64), BANDS)
        if name in frame.columns and frame[name].notna().any()
        else np.full(len(BANDS), np.nan)
        for name in BANDED
    }
    bands = pd.DataFrame(values, index=[f"{b:.0f}%" for b in BANDS]).T
    bands.index.name = "statistic"
    return MonteCarlo(
        frame=frame, bands=bands, equity=equity, base=base, method=method, seed=seed,
        runs=runs, timings=timings,
    )  # fmt: skip
