"""Parameter sweeps and walk-forward analysis, serially, on local processes, Ray, Dask or any
concurrent.futures.Executor.

A sweep runs one strategy over a grid of parameters. Each task runs the strategy and the
backtest inside a worker and sends back only its row of statistics (and, when asked, its
equity curve or the full result). Rows are placed by their grid position, never by the order
in which they finish, so the frame is the same bit for bit whatever runs it.
"""

from __future__ import annotations

import concurrent.futures
import hashlib
import inspect
import itertools
import os
import pickle
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal

import numpy as np
import pandas as pd

import _tarvix
from tarvix import _backends, _checkpoint
from tarvix._optional import import_optional
from tarvix.chunks import jitter_warning, rows_of, stitch

Backend = Literal["serial", "process", "ray", "dask"] | concurrent.futures.Executor
Keep = Literal["stats", "equity", "results"]
KEEPS = ("stats", "equity", "results")

# Fields of the engine's configuration: grid parameters of these names override the
# configuration instead of (or as well as) going to the strategy.
CONFIG_FIELDS = frozenset(n for n in dir(_tarvix.BacktestConfig) if not n.startswith("_"))

# Statistics where smaller is better; every other metric is maximised.
SMALLER_IS_BETTER = frozenset({
    "max_drawdown",
    "max_drawdown_periods",
    "max_drawdown_days",
    "annual_volatility",
    "fees",
    "borrow_cost",
})


# ---- the grid ----


def expand_grid(grid: Mapping[str, Iterable[Any]] | Sequence[Mapping[str, Any]]) -> list[dict]:
    """A dict of lists becomes their product (the last key varying fastest); a list of dicts
    is taken as it is."""
    if isinstance(grid, Mapping):
        names = list(grid)
        values = []
        for name in names:
            options = grid[name]
            if isinstance(options, (str, bytes)) or not isinstance(options, Iterable):
                raise ValueError(
                    f"grid[{name!r}] must be a list of values, got {type(options).__name__} "
                    f"{options!r}"
                )
            values.append(list(options))
        points = [dict(zip(names, combo, strict=True)) for combo in itertools.product(*values)]
    elif isinstance(grid, Sequence) and not isinstance(grid, (str, bytes)):
        points = []
        for i, point in enumerate(grid):
            if not isinstance(point, Mapping):
                raise ValueError(f"grid[{i}] must be a dict of parameters, got {point!r}")
            points.append(dict(point))
    else:
        raise TypeError(
            f"grid must be a dict of lists or a list of dicts, got {type(grid).__name__}"
        )
    if not points or points == [{}]:
        raise ValueError("grid is empty: it must hold at least one parameter set")
    for point in points:
        bad = [k for k in point if not isinstance(k, str) or not k.isidentifier()]
        if bad:
            raise ValueError(f"grid parameter names must be identifiers, got {bad}")
    return points


def _strategy_names(strategy: Callable) -> tuple[frozenset[str], bool]:
    """Keyword parameters the strategy takes after the market, and whether it takes **kwargs."""
    try:
        signature = inspect.signature(strategy)
    except (TypeError, ValueError):
        return frozenset(), True
    names, rest = set(), False
    for i, p in enumerate(signature.parameters.values()):
        if p.kind is p.VAR_KEYWORD:
            rest = True
        elif i > 0 and p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY):
            names.add(p.name)
    return frozenset(names), rest


def _check_names(strategy: Callable, points: list[dict]) -> None:
    if not callable(strategy):
        raise TypeError(f"strategy must be callable, got {type(strategy).__name__}")
    names, rest = _strategy_names(strategy)
    used = {k for point in points for k in point}
    unknown = sorted(used - names - CONFIG_FIELDS) if not rest else []
    if unknown:
        raise ValueError(
            f"grid parameters {unknown} are neither parameters of the strategy nor "
            "configuration fields"
        )


# ---- one task ----


@dataclass(frozen=True)
class Task:
    params: dict[str, Any]
    # Rows [start, end) of the market to trade; the strategy sees every row before `end`.
    span: tuple[int, int] | None = None


@dataclass
class Outcome:
    row: dict[str, Any]
    error: str | None = None
    equity: np.ndarray | None = None
    result: Any = None


@dataclass
class Work:
    """What every task of a sweep shares, shipped once per worker. The strategy travels as
    cloudpickle bytes, so functions of scripts, notebooks and test files load in any worker."""

    market: Any
    strategy_bytes: bytes
    config: Any
    keep: str
    names: frozenset[str]
    takes_all: bool
    _strategy: Any = field(default=None, repr=False, compare=False)

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["_strategy"] = None
        return state

    @property
    def strategy(self) -> Callable:
        if self._strategy is None:
            self._strategy = pickle.loads(self.strategy_bytes)
        return self._strategy

    def run(self, params: Mapping[str, Any], span: tuple[int, int] | None = None) -> Any:
        """The full `Result` of one parameter set."""
        return run_strategy(
            self.strategy, self.market, self.config, params, span,
            names=self.names, takes_all=self.takes_all,
        )

    def __call__(self, task: Task) -> Outcome:
        try:
            result = self.run(task.params, task.span)
            row = {str(k): _plain(v) for k, v in result.stats().items()}
        except Exception as error:
            return Outcome({}, _backends.describe(error))
        return Outcome(
            row,
            equity=result.equity.to_numpy(dtype=np.float64, copy=True)
            if self.keep == "equity" else None,
            result=result if self.keep == "results" else None,
        )


def run_strategy(
    strategy: Callable,
    market: Any,
    config: Any,
    params: Mapping[str, Any],
    span: tuple[int, int] | None = None,
    *,
    names: frozenset[str] | None = None,
    takes_all: bool | None = None,
    snapshot: Any = None,
) -> Any:
    """Runs `strategy(market, **params)` and the backtest of its targets.

    Parameters named like configuration fields override `config`; so does the dict of
    overrides a strategy may return beside its targets. With `span` = (start, end) the strategy
    sees the rows before `end` only (no look-ahead) and the account trades rows [start, end).
    """
    from tarvix.run import backtest

    if names is None or takes_all is None:
        names, takes_all = _strategy_names(strategy)
    kwargs = {k: v for k, v in params.items() if takes_all or k in names}
    overrides = {k: v for k, v in params.items() if k in CONFIG_FIELDS}
    seen = market if span is None else rows_of(market, 0, span[1])
    out = strategy(seen, **kwargs)
    if isinstance(out, tuple):
        if len(out) != 2 or not isinstance(out[1], Mapping):
            raise TypeError(
                "strategy must return targets, or targets and a dict of configuration "
                f"overrides; got a tuple of {len(out)}"
            )
        out, extra = out
        overrides.update(extra)
    options = {} if span is None else {"start": span[0], "end": span[1]}
    if snapshot is not None:
        options["snapshot"] = snapshot
    # The whole market goes to the engine, so configured events anywhere in it resolve; rows
    # from `end` on are not run.
    return backtest(market, _pad(out, seen, market), config, **options, **overrides)


def _pad(targets: Any, seen: Any, market: Any) -> Any:
    """Targets computed on the first rows of the market, extended with zeros to all of it.
    Targets of another shape go through unchanged, for the backtest to name what is wrong."""
    if seen is market:
        return targets
    if isinstance(targets, pd.DataFrame):
        if targets.index.equals(seen.index):
            return targets.reindex(index=market.index, fill_value=0)
        return targets
    array = np.asarray(targets)
    if array.shape != seen.shape:
        return targets
    padded = np.zeros(market.shape, dtype=array.dtype)
    padded[: seen.shape[0]] = array
    return padded


def _plain(value: Any) -> Any:
    """NumPy scalars as Python numbers, so rows pickle small and compare exactly."""
    if isinstance(value, np.generic):
        return value.item()
    return value


# ---- the sweep ----


class Sweep:
    """The outcome of `sweep`: one row of statistics per grid point.

    - `frame`: DataFrame indexed by the parameters (in grid order), one column per statistic
      and `error` (None, or the failure's type and message).
    - `params`: the grid points, in order; `frame.iloc[i]` belongs to `params[i]`.
    - `equity`: with keep="equity", a DataFrame of equity curves, one column per grid point
      (labelled by position), NaN for failed points.
    - `results`: with keep="results", the full `Result` of each grid point (None where it failed).
    - `timings`: seconds, `startup` (workers ready) and `total`.
    """

    def __init__(self, *, frame: pd.DataFrame, params: list[dict], metric: str, work: Work,
                 equity: pd.DataFrame | None = None, results: list | None = None,
                 timings: dict[str, float] | None = None,
                 span: tuple[int, int] | None = None) -> None:
        self.frame = frame
        self.params = params
        self.metric = metric
        self.equity = equity
        self.results = results
        self.timings = timings or {}
        self._work = work
        self._span = span  # the rows a walk-forward training sweep ran on

    def __repr__(self) -> str:
        failed = int(self.frame["error"].notna().sum())
        return (f"<Sweep of {len(self.params)} parameter sets, {failed} failed, "
                f"metric {self.metric!r}>")

    def position(self, metric: str | None = None) -> int:
        """Grid position of the best row by `metric` (default: the sweep's metric). Smaller is
        better for drawdowns, volatility and costs, larger for every other statistic; ties go
        to the earlier grid point, failed rows and NaN never win."""
        metric = metric or self.metric
        if metric not in self.frame.columns or metric == "error":
            statistics = [c for c in self.frame.columns if c != "error"]
            raise ValueError(
                f"metric {metric!r} is not a statistic of this sweep; it has {statistics}"
            )
        values = pd.to_numeric(self.frame[metric], errors="coerce").to_numpy(dtype=np.float64)
        if metric in SMALLER_IS_BETTER:
            values = -values
        if np.isnan(values).all():
            raise ValueError(f"no row of the sweep has a value for {metric!r}")
        return int(np.nanargmax(values))

    def best(self, metric: str | None = None) -> dict[str, Any]:
        """The parameters of the best row (see `position`)."""
        return dict(self.params[self.position(metric)])

    def rerun(self, i: int | Mapping[str, Any]) -> Any:
        """The full `Result` of grid position `i` (or of a parameter dict such as `best()`),
        run again here."""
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
        """Writes a self-contained HTML report of the sweep (best rows, heat map) to `path`
        (extra `plot`) and returns its path."""
        from tarvix.reports import write_sweep_report

        return write_sweep_report(self, path, title)

    def heatmap(self, x: str, y: str, metric: str | None = None) -> Any:
        """A heatmap of `metric` over parameters `x` and `y` (extra `plot`); where other
        parameters vary too, each cell shows the best value over them. Returns the Figure."""
        import_optional("matplotlib", "plot")
        from matplotlib.figure import Figure

        metric = metric or self.metric
        self.position(metric)  # checks the metric
        names = list(self.frame.index.names)
        for name in (x, y):
            if name not in names:
                raise ValueError(f"{name!r} is not a parameter of this sweep; it has {names}")
        values = pd.to_numeric(self.frame[metric], errors="coerce")
        table = values.reset_index().pivot_table(
            index=y, columns=x, values=metric,
            aggfunc="min" if metric in SMALLER_IS_BETTER else "max", dropna=False,
        )
        figure = Figure(figsize=(6.4, 4.8))
        axes = figure.add_subplot()
        image = axes.imshow(table.to_numpy(dtype=np.float64), origin="lower", aspect="auto",
                            cmap="viridis_r" if metric in SMALLER_IS_BETTER else "viridis")
        axes.set_xticks(range(table.shape[1]), [str(v) for v in table.columns])
        axes.set_yticks(range(table.shape[0]), [str(v) for v in table.index])
        axes.set_xlabel(x)
        axes.set_ylabel(y)
        figure.colorbar(image, ax=axes, label=metric)
        return figure


def sweep(
    strategy: Callable,
    grid: Mapping[str, Iterable[Any]] | Sequence[Mapping[str, Any]],
    market: Any,
    config: Any = None,
    *,
    metric: str = "sharpe",
    backend: Backend = "process",
    workers: int | None = None,
    progress: bool = True,
    keep: Keep = "stats",
    checkpoint: str | os.PathLike | None = None,
) -> Sweep:
    """Runs `strategy(market, **params)` and its backtest for every parameter set of `grid`.

    `strategy` returns targets (a DataFrame or array), or targets and a dict of configuration
    overrides; grid parameters named like configuration fields override `config` too. `grid`
    is a dict of lists (their product) or a list of dicts.

    `backend`: "serial" (this process), "process" (local worker processes, the market sent
    once to each), "ray" (the connected Ray cluster, else a local one; the market put in the
    object store once), "dask" (the current distributed.Client; the market scattered once) or
    any concurrent.futures.Executor. `workers` caps the worker processes (process pool, local
    Ray) or the tasks in flight (others). Scripts that use "process" need the
    `if __name__ == "__main__":` guard, as every spawned process pool does.

    Each task reduces its run to a row of statistics inside the worker; `keep="equity"` also
    brings back each equity curve, `keep="results"` the full results. A strategy that raises
    fills its row's `error`; a worker process that dies has its task retried once on a new
    worker, then recorded as failed. With `checkpoint=path`, finished rows are appended to that
    file as they come, and a later call with the same path runs only the missing rows.
    """
    if keep not in KEEPS:
        raise ValueError(f"keep must be one of {KEEPS}, got {keep!r}")
    if not isinstance(metric, str):
        raise TypeError(f"metric must be the name of a statistic, got {metric!r}")
    if checkpoint is not None and keep == "results":
        raise ValueError(
            "checkpoint keeps rows of statistics or equity: use keep='stats' or 'equity'"
        )
    points = expand_grid(grid)
    _check_names(strategy, points)
    work = _make_work(strategy, market, config, keep)
    outcomes: list[Outcome | None] = [None] * len(points)
    store, keys = None, []
    if checkpoint is not None:
        keys = [_key(point) for point in points]
        store = _checkpoint.Checkpoint(checkpoint, _fingerprint(work))
        for i, key in enumerate(keys):
            record = store.get(key)
            if record is not None:
                outcomes[i] = Outcome(*_checkpoint.restore(record))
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
            with _backends.session(backend, work, workers) as runner:
                timings = _run_tasks(runner, [Task(points[i]) for i in todo], progress,
                                     total=len(points), initial=len(points) - len(todo),
                                     finish=finish, description="sweep")
    finally:
        if store is not None:
            store.close()
    return _make_sweep(points, outcomes, metric, work, keep, market, timings)


def _run_tasks(runner: Callable, tasks: list[Task], progress: bool, *, total: int, initial: int,
               finish: Callable[[int, Outcome, bool], None], description: str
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


def _make_work(strategy: Callable, market: Any, config: Any, keep: str) -> Work:
    names, takes_all = _strategy_names(strategy)
    # The original stays for runs in this process (serial backend, reruns); workers get bytes.
    return Work(market, _backends.dumps_by_value(strategy), _portable_config(config, market),
                keep, names, takes_all, _strategy=strategy)


def _portable_config(config: Any, market: Any) -> Any:
    """The configuration in a form that pickles: the engine's own record does not."""
    if isinstance(config, _tarvix.BacktestConfig):
        from tarvix.configuration import config_from_native

        return config_from_native(config, market)
    return config


def _key(params: dict[str, Any]) -> str:
    try:
        return _checkpoint.key(params)
    except TypeError as error:
        raise ValueError(
            f"checkpoint needs grid values of plain types (numbers, strings, bools, None, "
            f"tuples): {error}"
        ) from None


def _fingerprint(work: Work) -> str:
    """Names the sweep a checkpoint belongs to: market data, configuration, strategy, keep."""
    digest = hashlib.blake2b(digest_size=16)
    market = work.market
    digest.update(np.ascontiguousarray(market.timestamps).tobytes())
    digest.update(repr(list(market.symbols)).encode())
    for name in ("close", "high", "low", "volume", "bid", "ask"):
        digest.update(np.ascontiguousarray(market.matrix(name)).tobytes())
    digest.update(repr(_config_repr(work.config)).encode())
    strategy = work.strategy
    digest.update(f"{getattr(strategy, '__module__', '')}.{getattr(strategy, '__qualname__', '')}"
                  .encode())
    digest.update(work.keep.encode())
    return digest.hexdigest()


def _config_repr(config: Any) -> Any:
    if config is None or isinstance(config, Mapping):
        return config
    from tarvix.configuration import config_to_dict

    return config_to_dict(config)


def _make_sweep(points: list[dict], outcomes: list[Outcome], metric: str, work: Work,
                keep: str, market: Any, timings: dict[str, float],
                span: tuple[int, int] | None = None) -> Sweep:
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
    return Sweep(frame=frame, params=points, metric=metric, work=work, equity=equity,
                 results=results, timings=timings, span=span)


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
    if isinstance(value, list):
        return tuple(_hashable(v) for v in value)
    return value


def _equity_frame(outcomes: list[Outcome], index: pd.Index) -> pd.DataFrame:
    data = np.full((len(index), len(outcomes)), np.nan)
    for i, outcome in enumerate(outcomes):
        if outcome.equity is not None:
            data[len(index) - len(outcome.equity):, i] = outcome.equity
    return pd.DataFrame(data, index=index, columns=pd.RangeIndex(len(outcomes), name="position"))


# ---- walk-forward ----


class WalkForward:
    """The outcome of `walk_forward`.

    - `windows`: DataFrame, one row per window: first and last time of its training and test
      spans, the parameters chosen on the training span, their training `metric`, and the
      statistics of the test span.
    - `params`: the chosen parameter dicts, one per window.
    - `sweeps`: the training sweep of each window (a `Sweep`).
    - `result`: the test spans stitched into one `Result`: one account that carries cash,
      positions, pending orders, ids and counters from each test span into the next.
    """

    def __init__(self, windows: pd.DataFrame, params: list[dict], sweeps: list[Sweep],
                 result: Any) -> None:
        self.windows = windows
        self.params = params
        self.sweeps = sweeps
        self.result = result

    def report(self, path: str | Path, title: str | None = None) -> Path:
        """Writes a self-contained HTML report (the windows and the stitched out-of-sample
        run) to `path` (extra `plot`) and returns its path."""
        from tarvix.reports import write_walk_forward_report

        return write_walk_forward_report(self, path, title)

    def __repr__(self) -> str:
        return f"<WalkForward of {len(self.params)} windows>"


Span = int | str | pd.Timedelta | pd.DateOffset


def walk_forward(
    strategy: Callable,
    grid: Mapping[str, Iterable[Any]] | Sequence[Mapping[str, Any]],
    market: Any,
    config: Any = None,
    *,
    train: Span,
    test: Span,
    step: Span | None = None,
    metric: str = "sharpe",
    backend: Backend = "process",
    workers: int | None = None,
    progress: bool = True,
) -> WalkForward:
    """Sweeps `grid` on each training span, then trades the next test span with the best
    parameters by `metric`.

    `train`, `test` and `step` (default: `test`) are row counts or pandas time offsets
    ("730D", `pd.DateOffset(months=3)`). Window k trains on the `train` rows (or time) starting
    k steps after the market's start and tests on the span that follows. The strategy always
    sees every row before the end of the span it trades (history for its indicators, nothing
    after). The test spans form one account: each starts from the snapshot the previous one
    ended with. With `step` larger than `test` the account holds its book through the rows
    between test spans without trading; a `step` smaller than `test` would make test spans
    overlap and is refused.
    """
    points = expand_grid(grid)
    _check_names(strategy, points)
    if not isinstance(metric, str):
        raise TypeError(f"metric must be the name of a statistic, got {metric!r}")
    windows = _windows(market.index, train, test, test if step is None else step)
    work = _make_work(strategy, market, config, "stats")
    from tarvix.configuration import resolve

    for point in points:  # parameters may switch the jitter on
        fields = {k: v for k, v in point.items() if k in CONFIG_FIELDS}
        if jitter_warning(resolve(work.config, market, fields), len(windows), "walk-forward", 2):
            break
    sweeps, chosen, results, rows = [], [], [], []
    snapshot = None
    with _backends.session(backend, work, workers) as runner:
        for k, (a, b, c, d) in enumerate(windows):
            outcomes: list[Outcome | None] = [None] * len(points)

            def finish(j: int, outcome: Outcome, lost: bool, outcomes=outcomes) -> None:
                outcomes[j] = outcome

            timings = _run_tasks(runner, [Task(p, (a, b)) for p in points], progress,
                                 total=len(points), initial=0, finish=finish,
                                 description=f"window {k + 1}/{len(windows)}")
            window_sweep = _make_sweep(points, outcomes, metric, work, "stats", market, timings,
                                       (a, b))
            best = _choose(window_sweep, metric, k)
            try:
                result = run_strategy(work.strategy, market, work.config, points[best], (c, d),
                                      snapshot=snapshot)
            except Exception as error:
                raise RuntimeError(
                    f"walk-forward window {k}: the test run with {points[best]} failed: "
                    f"{_backends.describe(error)}"
                ) from error
            snapshot = result.snapshot
            sweeps.append(window_sweep)
            chosen.append(dict(points[best]))
            results.append(result)
            rows.append(_window_row(market.index, (a, b, c, d), points[best], metric,
                                    window_sweep.frame[metric].iloc[best], result))
    table = pd.DataFrame(rows)
    table.index = pd.RangeIndex(len(rows), name="window")
    return WalkForward(table, chosen, sweeps, stitch(results))


def _choose(window_sweep: Sweep, metric: str, k: int) -> int:
    """The best grid position of a training sweep: by `metric`, else (no row has a value,
    e.g. a strategy that never trades there) the first row that ran."""
    frame = window_sweep.frame
    ok = frame["error"].isna().to_numpy()
    if not ok.any():
        raise RuntimeError(
            f"walk-forward window {k}: every parameter set failed on the training span; "
            f"first error: {frame['error'].iloc[0]}"
        )
    if metric in frame.columns and frame.loc[ok, metric].isna().all():
        return int(np.flatnonzero(ok)[0])
    return window_sweep.position(metric)


def _window_row(index: pd.Index, rows: tuple[int, int, int, int], params: dict, metric: str,
                train_value: Any, result: Any) -> dict[str, Any]:
    a, b, c, d = rows
    row = {
        "train_start": index[a], "train_end": index[b - 1],
        "test_start": index[c], "test_end": index[d - 1],
    }
    row.update(params)
    row[f"train_{metric}"] = train_value
    row.update({f"test_{k}": _plain(v) for k, v in result.stats().items()})
    return row


def _windows(
    index: pd.Index, train: Span, test: Span, step: Span
) -> list[tuple[int, int, int, int]]:
    """Row bounds (train start, train end, test start, test end) of each window."""
    n = len(index)
    kinds = {name: isinstance(value, (int, np.integer)) and not isinstance(value, bool)
             for name, value in (("train", train), ("test", test), ("step", step))}
    if all(kinds.values()):
        for name, value in (("train", train), ("test", test), ("step", step)):
            if value < 1:
                raise ValueError(f"{name} must be at least 1 row, got {value}")
        if step < test:
            raise ValueError(
                f"step ({step}) is shorter than test ({test}): test spans would overlap, and "
                "they must form one account"
            )
        bounds = []
        for start in range(0, n, int(step)):
            b = start + int(train)
            if b >= n:
                break
            bounds.append((start, b, b, min(b + int(test), n)))
    elif not any(kinds.values()):
        offsets = {}
        for name, value in (("train", train), ("test", test), ("step", step)):
            try:
                offsets[name] = pd.tseries.frequencies.to_offset(value)
            except (TypeError, ValueError):
                raise ValueError(
                    f"{name} must be a row count or a pandas time offset, got {value!r}"
                ) from None
        t0 = index[0]
        if t0 + offsets["step"] < t0 + offsets["test"]:
            raise ValueError(
                f"step ({step}) is shorter than test ({test}): test spans would overlap, and "
                "they must form one account"
            )
        tile = t0 + offsets["step"] == t0 + offsets["test"]
        starts = []
        k = 0
        while True:
            anchor = t0 + offsets["step"] * k if k else t0
            b = int(index.searchsorted(anchor + offsets["train"], side="left"))
            if b >= n:
                break
            starts.append((int(index.searchsorted(anchor, side="left")), b, anchor))
            k += 1
        bounds = []
        for j, (a, b, anchor) in enumerate(starts):
            d = int(index.searchsorted(anchor + offsets["train"] + offsets["test"], side="left"))
            if tile and j + 1 < len(starts):
                d = starts[j + 1][1]  # month arithmetic is not associative: tile exactly
            d = min(d, n)
            if a < b and b < d:
                bounds.append((a, b, b, d))
    else:
        raise ValueError("train, test and step must all be row counts or all be time offsets")
    if not bounds:
        raise ValueError(
            f"the market's {n} rows hold no window of train {train!r} followed by test {test!r}"
        )
    return bounds
