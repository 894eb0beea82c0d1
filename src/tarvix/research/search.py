"""Parameter search beyond the grid: points drawn at random, or proposed by a model of the
results so far (the tree-structured Parzen estimator of optuna, extra `search`).

May import: `tarvix._optional`, `tarvix.market`, `tarvix.configuration`, `tarvix.statistics`,
`tarvix.research._grid`, `tarvix.research._backends`, `tarvix.research._checkpoint`,
`tarvix.research.sweep`.

A search proposes a fixed batch of points, runs them (on any backend, like a sweep's grid
points), tells the proposer their results in proposal order, and proposes the next batch. The
proposals depend only on the seed and on the results told, which are the same bit for bit on
every backend, so the same seed gives the same points and the same frame whatever runs it and
with any number of workers. A point proposed twice runs once. With a checkpoint, a search that
was stopped proposes the same points again and reads the rows it had finished from the file.
"""

from __future__ import annotations

import contextlib
import dataclasses
import math
import os
import time
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Literal

import numpy as np

from tarvix import statistics
from tarvix._optional import import_optional
from tarvix.configuration import Config
from tarvix.market import Market
from tarvix.research import _backends
from tarvix.research._checkpoint import Checkpoint, restore
from tarvix.research._grid import Outcome, Task, Work, check_names
from tarvix.research.sweep import (
    Backend,
    Sweep,
    _fingerprint,
    _key,
    _make_sweep,
    _make_work,
    _progress_bar,
)

Method = Literal["random", "tpe"]
METHODS = ("random", "tpe")
# Proposals the constraint may refuse one after another before the search gives up.
_REFUSALS = 1000


@dataclasses.dataclass(frozen=True)
class Distribution:
    """A span of values a search draws one parameter from; made by `uniform`, `log_uniform`
    and `integers`.

    Parameters
    ----------
    kind : {"uniform", "log_uniform", "integers"}
        How values are drawn.
    low, high : float or int
        The bounds, both included.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.uniform(0.5, 2.0)
    tarvix.uniform(0.5, 2.0)
    >>> tarvix.integers(5, 200).high
    200
    """

    kind: Literal["uniform", "log_uniform", "integers"]
    low: float | int
    high: float | int

    def __repr__(self) -> str:
        return f"tarvix.{self.kind}({self.low!r}, {self.high!r})"


def uniform(low: float, high: float) -> Distribution:
    """Real values spread evenly between `low` and `high`.

    Parameters
    ----------
    low, high : float
        Finite bounds, `low` < `high`.

    Returns
    -------
    Distribution
        For a search's space.

    Raises
    ------
    TypeError, ValueError
        When a bound is not a finite number or `low` is not below `high`.

    Examples
    --------
    >>> import tarvix
    >>> space = {"threshold": tarvix.uniform(0.0, 0.05)}
    >>> space["threshold"].kind
    'uniform'
    """
    low, high = _bounds(low, high, "uniform")
    return Distribution("uniform", low, high)


def log_uniform(low: float, high: float) -> Distribution:
    """Real values whose logarithms spread evenly: as many between 1 and 10 as between 10 and
    100. For scales, rates and costs.

    Parameters
    ----------
    low, high : float
        Finite bounds, 0 < `low` < `high`.

    Returns
    -------
    Distribution
        For a search's space.

    Raises
    ------
    TypeError, ValueError
        When a bound is not a finite number, `low` is not positive or not below `high`.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.log_uniform(0.1, 10.0)
    tarvix.log_uniform(0.1, 10.0)
    """
    low, high = _bounds(low, high, "log_uniform")
    if low <= 0:
        raise ValueError(f"log_uniform needs a positive low bound, got {low!r}")
    return Distribution("log_uniform", low, high)


def integers(low: int, high: int) -> Distribution:
    """Whole numbers from `low` to `high`, both included, each as likely.

    Parameters
    ----------
    low, high : int
        The bounds, `low` <= `high`.

    Returns
    -------
    Distribution
        For a search's space.

    Raises
    ------
    TypeError, ValueError
        When a bound is not a whole number or `low` exceeds `high`.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.integers(5, 200)
    tarvix.integers(5, 200)
    """
    for name, value in (("low", low), ("high", high)):
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"integers: {name} must be a whole number, got {value!r}")
    if low > high:
        raise ValueError(f"integers: low ({low}) exceeds high ({high})")
    return Distribution("integers", int(low), int(high))


def _bounds(low: float, high: float, kind: str) -> tuple[float, float]:
    out = []
    for name, value in (("low", low), ("high", high)):
        if isinstance(value, (bool, np.bool_)) or not isinstance(
            value, (int, float, np.integer, np.floating)
        ):
            raise TypeError(f"{kind}: {name} must be a number, got {value!r}")
        if not math.isfinite(value):
            raise ValueError(f"{kind}: {name} must be finite, got {value!r}")
        out.append(float(value))
    if not out[0] < out[1]:
        raise ValueError(f"{kind}: low ({low!r}) must be below high ({high!r})")
    return out[0], out[1]


@dataclasses.dataclass(frozen=True)
class _Dimension:
    """One parameter of a space: a list of choices (`values`) or a `Distribution`."""

    name: str
    values: tuple[Any, ...] | None = None
    ordered: bool = False  # the values are a range: evenly spaced whole numbers, ascending
    distribution: Distribution | None = None

    def draw(self, rng: np.random.Generator) -> Any:
        if self.values is not None:
            return self.values[int(rng.integers(len(self.values)))]
        d = self.distribution
        if d.kind == "uniform":
            return float(rng.uniform(d.low, d.high))
        if d.kind == "log_uniform":
            return float(np.exp(rng.uniform(np.log(d.low), np.log(d.high))))
        return int(rng.integers(d.low, d.high, endpoint=True))

    def describe(self) -> str:
        if self.distribution is not None:
            return repr(self.distribution)
        return repr(list(self.values))


def _dimensions(space: Mapping[str, Any]) -> list[_Dimension]:
    if not isinstance(space, Mapping):
        raise TypeError(
            f"space must be a dict of parameter names to lists, ranges or distributions, got "
            f"{type(space).__name__}"
        )
    if not space:
        raise ValueError("space is empty: it must name at least one parameter")
    dims = []
    for name, options in space.items():
        if not isinstance(name, str) or not name.isidentifier():
            raise ValueError(f"space parameter names must be identifiers, got {name!r}")
        if isinstance(options, Distribution):
            dims.append(_Dimension(name, distribution=options))
        elif isinstance(options, range):
            values = list(options)[:: 1 if options.step > 0 else -1]
            if not values:
                raise ValueError(f"space[{name!r}] is an empty range")
            dims.append(_Dimension(name, tuple(values), ordered=len(values) > 1))
        elif isinstance(options, Iterable) and not isinstance(options, (str, bytes, Mapping)):
            values = tuple(options)
            if not values:
                raise ValueError(f"space[{name!r}] is an empty list")
            dims.append(_Dimension(name, values))
        else:
            raise TypeError(
                f"space[{name!r}] must be a list, a range or tarvix.uniform / log_uniform / "
                f"integers, got {options!r}"
            )
    return dims


# ---- proposers: ask for a point, refuse it, or tell how it did ----


class _Random:
    """Each value drawn independently, in trial order and then parameter order, from one
    generator seeded once."""

    def __init__(self, dims: list[_Dimension], seed: int) -> None:
        self.dims = dims
        self.rng = np.random.default_rng(seed)

    def ask(self) -> tuple[None, dict[str, Any]]:
        return None, {d.name: d.draw(self.rng) for d in self.dims}

    def refuse(self, handle: None) -> None:
        pass

    def tell(self, handle: None, score: float | None) -> None:
        pass


class _Tpe:
    """optuna's TPE sampler, seeded, over an in-memory study that maximises the score (a
    failed point is a failed trial, a refused one a pruned trial, so the model learns to
    avoid both)."""

    def __init__(self, dims: list[_Dimension], seed: int) -> None:
        optuna = import_optional("optuna", "search")
        self.optuna = optuna
        self.dims = dims
        self.distributions = {d.name: _optuna_distribution(optuna, d) for d in dims}
        with _quiet(optuna):
            self.study = optuna.create_study(
                direction="maximize", sampler=optuna.samplers.TPESampler(seed=seed)
            )

    def ask(self) -> tuple[Any, dict[str, Any]]:
        with _quiet(self.optuna):
            trial = self.study.ask(self.distributions)
        point = {}
        for d in self.dims:
            value = trial.params[d.name]
            # Lists are asked for by position, so their values may be of any kind.
            point[d.name] = d.values[value] if d.values is not None and not d.ordered else value
        return trial, point

    def refuse(self, trial: Any) -> None:
        with _quiet(self.optuna):
            self.study.tell(trial, state=self.optuna.trial.TrialState.PRUNED)

    def tell(self, trial: Any, score: float | None) -> None:
        with _quiet(self.optuna):
            if score is None:
                self.study.tell(trial, state=self.optuna.trial.TrialState.FAIL)
            else:
                self.study.tell(trial, score)


def _optuna_distribution(optuna: Any, d: _Dimension) -> Any:
    distributions = optuna.distributions
    if d.distribution is not None:
        kind, low, high = d.distribution.kind, d.distribution.low, d.distribution.high
        if kind == "integers":
            return distributions.IntDistribution(low, high)
        return distributions.FloatDistribution(low, high, log=kind == "log_uniform")
    if d.ordered:
        return distributions.IntDistribution(
            d.values[0], d.values[-1], step=d.values[1] - d.values[0]
        )
    return distributions.CategoricalDistribution(list(range(len(d.values))))


@contextlib.contextmanager
def _quiet(optuna: Any) -> Any:
    """optuna logs every study and trial at INFO; a search reports through its progress bar."""
    level = optuna.logging.get_verbosity()
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    try:
        yield
    finally:
        optuna.logging.set_verbosity(level)


# ---- the search ----


def search(
    strategy: Callable,
    space: Mapping[str, Any],
    market: Market,
    config: Config | Mapping[str, object] | None = None,
    *,
    method: Method = "random",
    trials: int,
    seed: int,
    metric: str = "sharpe",
    constraint: Callable[[dict[str, Any]], bool] | None = None,
    backend: Backend = "process",
    workers: int | None = None,
    checkpoint: str | os.PathLike | None = None,
    progress: bool = True,
    batch: int = 16,
) -> Sweep:
    """Searches a space of parameters for the best `metric`, `trials` points in all.

    "random" draws every point independently; "tpe" (extra `search`) proposes each batch from
    a model of the points run before it, which finds good regions in fewer trials. Either way
    `batch` points are proposed, run and told back in proposal order, so the same seed gives
    the same points and the same frame on every backend and with any number of workers.

    Parameters
    ----------
    strategy, market, config
        As for `tarvix.sweep`.
    space : dict
        Each parameter's values: a list (any of its values), a `range` (its whole numbers)
        or `tarvix.uniform(lo, hi)`, `tarvix.log_uniform(lo, hi)` or `tarvix.integers(lo, hi)`.
        Parameters named like configuration fields override `config`.
    method : {"random", "tpe"}, default "random"
        How points are proposed.
    trials : int
        Points to run (a point proposed twice runs once and fills two rows).
    seed : int
        Seeds the proposals; >= 0.
    metric : str, default "sharpe"
        The statistic searched for (smaller is better for drawdowns, volatility and costs).
    constraint : callable, optional
        ``constraint(point)`` of each proposed point (a dict); a point it refuses (falsy) is
        not run, has no row and is replaced by another proposal (`Sweep.skipped` counts them).
    backend, workers, progress
        As for `tarvix.sweep`.
    checkpoint : str or os.PathLike, optional
        As for `tarvix.sweep`: a search stopped and started again with the same path proposes
        the same points and runs only those the file lacks, ending with the same frame.
    batch : int, default 16
        Points proposed at once; the number of workers never changes it.

    Returns
    -------
    Sweep
        One row per trial, in proposal order, indexed by the parameters; `Sweep.search`
        records the method, seed, trials, batch and space.

    Raises
    ------
    TypeError, ValueError
        When an argument is not valid (the message names it), or the constraint refuses
        1,000 proposals in a row.
    ImportError
        When method="tpe" and optuna is not installed.

    Examples
    --------
    >>> import numpy as np, pandas as pd, tarvix
    >>> close = pd.DataFrame({"A": 100 * np.exp(np.cumsum(
    ...     np.random.default_rng(1).normal(0, 0.01, 250)))},
    ...     index=pd.bdate_range("2024-01-01", periods=250))
    >>> market = tarvix.Market.from_frames(close)
    >>> def trend(market, lookback, size):
    ...     up = market.close > market.close.shift(lookback)
    ...     return up.astype(np.int64) * size
    >>> found = tarvix.search(trend, {"lookback": tarvix.integers(2, 60), "size": [1, 5, 10]},
    ...                       market, tarvix.config(max_position=10), trials=12, seed=3,
    ...                       metric="total_return", backend="serial", progress=False)
    >>> found
    <random search of 12 parameter sets, 0 failed, metric 'total_return'>
    >>> found.search["seed"], len(found.frame)
    (3, 12)
    >>> again = tarvix.search(trend, {"lookback": tarvix.integers(2, 60), "size": [1, 5, 10]},
    ...                       market, tarvix.config(max_position=10), trials=12, seed=3,
    ...                       metric="total_return", backend="serial", progress=False)
    >>> again.frame.equals(found.frame)
    True
    """
    options = _search_options(method, trials, seed, batch, metric)
    dims = _dimensions(space)
    check_names(strategy, [{d.name: None for d in dims}])
    if constraint is not None and not callable(constraint):
        raise TypeError(f"constraint must be callable, got {type(constraint).__name__}")
    work = _make_work(strategy, market, config, "stats")
    store = None
    if checkpoint is not None:
        store = Checkpoint(checkpoint, _fingerprint(work))
    try:
        with contextlib.ExitStack() as stack:

            def start() -> Callable:
                return stack.enter_context(_backends.session(backend, work, workers))

            return _run_search(
                work, market, dims, options, constraint, start, progress, store=store
            )
    finally:
        if store is not None:
            store.close()


def _search_options(method: str, trials: int, seed: int, batch: int, metric: str) -> dict:
    """The search's settings, checked."""
    if method not in METHODS:
        raise ValueError(f"method must be one of {METHODS}, got {method!r}")
    for name, value, least in (("trials", trials, 1), ("seed", seed, 0), ("batch", batch, 1)):
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"{name} must be a whole number, got {value!r}")
        if value < least:
            raise ValueError(f"{name} must be at least {least}, got {value}")
    if not isinstance(metric, str):
        raise TypeError(f"metric must be the name of a statistic, got {metric!r}")
    return {
        "method": method,
        "seed": int(seed),
        "trials": int(trials),
        "batch": int(batch),
        "metric": metric,
    }


def _run_search(
    work: Work,
    market: Market,
    dims: list[_Dimension],
    options: dict,
    constraint: Callable[[dict[str, Any]], bool] | None,
    start: Callable[[], Callable],
    progress: bool,
    *,
    span: tuple[int, int] | None = None,
    store: Checkpoint | None = None,
    description: str = "search",
) -> Sweep:
    """The search loop over a backend session that `start()` opens when a point first needs
    running (walk-forward hands one open for every window)."""
    proposer = (_Random if options["method"] == "random" else _Tpe)(dims, options["seed"])
    metric, trials = options["metric"], options["trials"]
    done: dict[str, Outcome] = {}  # by parameters: a point proposed again runs once
    points: list[dict[str, Any]] = []
    outcomes: list[Outcome] = []
    timings = {"startup": 0.0, "total": 0.0}
    runner: Callable | None = None
    skipped = refused = 0
    bar = _progress_bar(progress, trials, 0, description)
    try:
        while len(points) < trials:
            handles, wanted = [], []
            while len(wanted) < min(options["batch"], trials - len(points)):
                handle, point = proposer.ask()
                if constraint is not None and not constraint(dict(point)):
                    proposer.refuse(handle)
                    skipped += 1
                    refused += 1
                    if refused >= _REFUSALS:
                        raise ValueError(
                            f"the constraint refused {_REFUSALS:,} proposals in a row: it "
                            "allows no point of the space, or almost none"
                        )
                    continue
                refused = 0
                handles.append(handle)
                wanted.append(point)
            keys = [_identity(point, store) for point in wanted]
            todo = []
            for key in keys:
                if key in done or key in todo:
                    continue
                record = store.get(key) if store is not None else None
                if record is not None:
                    done[key] = Outcome(*restore(record))
                else:
                    todo.append(key)
            if todo:
                if runner is None:
                    began = time.perf_counter()
                    runner = start()
                    timings["startup"] += time.perf_counter() - began
                batch_points = [wanted[keys.index(key)] for key in todo]
                ran = _run_batch(runner, batch_points, span, store, todo, done)
                timings["startup"] += ran["startup"]
                timings["total"] += ran["total"]
            for key, point, handle in zip(keys, wanted, handles, strict=True):
                outcome = done[key]
                proposer.tell(handle, _score(outcome, metric))
                points.append(point)
                outcomes.append(outcome)
            _check_metric(metric, outcomes)
            if bar is not None:
                bar.update(len(wanted))
    finally:
        if bar is not None:
            bar.close()
    found = _make_sweep(points, outcomes, metric, work, "stats", market, timings, span)
    found.skipped = skipped
    found.search = {
        "method": options["method"],
        "seed": options["seed"],
        "trials": trials,
        "batch": options["batch"],
        "space": {d.name: d.describe() for d in dims},
    }
    return found


def _run_batch(
    runner: Callable,
    points: list[dict[str, Any]],
    span: tuple[int, int] | None,
    store: Checkpoint | None,
    keys: list[str],
    done: dict[str, Outcome],
) -> dict[str, float]:
    def finish(j: int, outcome: Outcome) -> None:
        done[keys[j]] = outcome
        if store is not None:
            store.append(keys[j], outcome.row, outcome.error, outcome.equity)

    def lost(j: int, message: str) -> None:
        # Not written: a point lost with its worker may succeed another time.
        done[keys[j]] = Outcome({}, message)

    return runner([Task(point, span) for point in points], finish, lost)


def _identity(point: dict[str, Any], store: Checkpoint | None) -> str:
    """A key equal for equal points: the checkpoint's key where there is one (which needs
    plain values), else their exact text."""
    if store is not None:
        return _key(point)
    return repr(sorted(point.items()))


def _check_metric(metric: str, outcomes: list[Outcome]) -> None:
    """Refuses a metric that no point that ran has among its statistics: the search would
    be blind."""
    rows = [outcome.row for outcome in outcomes if outcome.error is None]
    if rows and all(metric not in row for row in rows):
        raise ValueError(f"metric {metric!r} is not a statistic of a run; it has {list(rows[0])}")


def _score(outcome: Outcome, metric: str) -> float | None:
    """What the proposer maximises: the metric, turned so that larger is better; None for a
    failed point or one without a value."""
    value = outcome.row.get(metric) if outcome.error is None else None
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    if not math.isfinite(number):
        return None
    return float(statistics.score(metric, np.array([number]))[0])
