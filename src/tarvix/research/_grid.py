"""The grid of a sweep and one task of it: a strategy's run on one parameter set.

May import: `tarvix.configuration`, `tarvix.market`, `tarvix.result`, `tarvix.run`,
`tarvix.strategy`, `tarvix.research._backends`.

A strategy is a function of the market and the parameters that returns targets, or a
`tarvix.Strategy` class whose parameters (class attributes) the grid sets.
"""

from __future__ import annotations

import dataclasses
import inspect
import itertools
import math
import pickle
import warnings
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pandas as pd

from tarvix.configuration import Config
from tarvix.market import Market, rows_of
from tarvix.research import _backends
from tarvix.result import Result
from tarvix.run import RejectionWarning, backtest
from tarvix.strategy import Strategy

# Fields of the configuration: grid parameters of these names override the configuration
# instead of (or as well as) going to the strategy.
CONFIG_FIELDS = frozenset(f.name for f in dataclasses.fields(Config))


# The most points a dict of lists may expand to. Products grow fast (five parameters of twenty
# values are 3.2 million runs); a larger grid is run as a list of dicts.
MAX_PRODUCT = 100_000


def expand_grid(grid: Mapping[str, Iterable[Any]] | Sequence[Mapping[str, Any]]) -> list[dict]:
    """A dict of lists becomes their product (the last key varying fastest), of at most
    `MAX_PRODUCT` points; a list of dicts is taken as it is."""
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
        size = math.prod(len(options) for options in values)
        if size > MAX_PRODUCT:
            sizes = " x ".join(f"{name} {len(v)}" for name, v in zip(names, values, strict=True))
            raise ValueError(
                f"grid is a product of {size:,} points ({sizes}), more than {MAX_PRODUCT:,}: "
                "narrow it, or give the points as a list of dicts to run them all"
            )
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


def is_strategy_class(strategy: Any) -> bool:
    """Whether `strategy` is a `tarvix.Strategy` class (not an instance)."""
    return isinstance(strategy, type) and issubclass(strategy, Strategy)


def strategy_names(strategy: Callable) -> tuple[frozenset[str], bool]:
    """Keyword parameters the strategy takes after the market, and whether it takes **kwargs."""
    if is_strategy_class(strategy):
        return frozenset(strategy.parameters()), False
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


def check_names(strategy: Callable, points: list[dict]) -> None:
    """Refuses a strategy that is not callable, and grid parameters that are neither its
    parameters nor configuration fields."""
    if isinstance(strategy, Strategy):
        raise TypeError(
            f"give the class {type(strategy).__name__}, not an instance: the grid sets its "
            "parameters"
        )
    if not callable(strategy):
        raise TypeError(f"strategy must be callable, got {type(strategy).__name__}")
    names, rest = strategy_names(strategy)
    used = {k for point in points for k in point}
    unknown = sorted(used - names - CONFIG_FIELDS) if not rest else []
    if unknown:
        raise ValueError(
            f"grid parameters {unknown} are neither parameters of the strategy nor "
            "configuration fields"
        )


@dataclass(frozen=True)
class Task:
    """One parameter set to run, on the whole market or on a span of its rows."""

    params: dict[str, Any]
    # Rows [start, end) of the market to trade; the strategy sees every row before `end`.
    span: tuple[int, int] | None = None


@dataclass
class Outcome:
    """What a task sends back: its row of statistics (or the error), and what `keep` asks."""

    row: dict[str, Any]
    error: str | None = None
    equity: np.ndarray | None = None
    result: Any = None


@dataclass
class Work:
    """What every task of a sweep shares, shipped once per worker. The strategy travels as
    cloudpickle bytes, so functions of scripts, notebooks and test files load in any worker;
    where nothing is shipped (the serial backend) it is never pickled."""

    market: Market
    config: Config | Mapping[str, object] | None
    keep: str
    names: frozenset[str]
    takes_all: bool
    # What `Result.stats` compares each run with (None: no benchmark).
    benchmark: Any = None
    _strategy: Any = field(default=None, repr=False, compare=False)
    _strategy_bytes: bytes | None = field(default=None, repr=False, compare=False)

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        if self._strategy_bytes is None:
            state["_strategy_bytes"] = _backends.dumps_by_value(self._strategy)
        state["_strategy"] = None
        return state

    @property
    def strategy(self) -> Callable:
        if self._strategy is None:
            self._strategy = pickle.loads(self._strategy_bytes)
        return self._strategy

    def run(self, params: Mapping[str, Any], span: tuple[int, int] | None = None) -> Result:
        """The full `Result` of one parameter set."""
        return run_strategy(
            self.strategy,
            self.market,
            self.config,
            params,
            span,
            names=self.names,
            takes_all=self.takes_all,
        )

    def __call__(self, task: Task) -> Outcome:
        try:
            with warnings.catch_warnings():
                # The row's rejected_* statistics say what the warning would.
                warnings.simplefilter("ignore", RejectionWarning)
                result = self.run(task.params, task.span)
            stats = result.stats(benchmark=self.benchmark)
            row = {str(k): plain(v) for k, v in stats.items()}
        except (Exception, SystemExit) as error:  # sys.exit in a strategy fails its row alone
            return Outcome({}, _backends.error_text(error))
        return Outcome(
            row,
            equity=result.equity.to_numpy(dtype=np.float64, copy=True)
            if self.keep == "equity"
            else None,
            result=result if self.keep == "results" else None,
        )


def run_strategy(
    strategy: Callable,
    market: Market,
    config: Config | Mapping[str, object] | None,
    params: Mapping[str, Any],
    span: tuple[int, int] | None = None,
    *,
    names: frozenset[str] | None = None,
    takes_all: bool | None = None,
    snapshot: Any = None,
) -> Result:
    """Runs `strategy(market, **params)` and the backtest of its targets, or the backtest of
    a Strategy class built with the parameters it has.

    Parameters named like configuration fields override `config`; so does the dict of
    overrides a strategy may return beside its targets. With `span` = (start, end) the strategy
    sees the rows before `end` only (no look-ahead) and the account trades rows [start, end).
    """
    if names is None or takes_all is None:
        names, takes_all = strategy_names(strategy)
    kwargs = {k: v for k, v in params.items() if takes_all or k in names}
    overrides = {k: v for k, v in params.items() if k in CONFIG_FIELDS}
    options = {} if span is None else {"start": span[0], "end": span[1]}
    if snapshot is not None:
        options["snapshot"] = snapshot
    if is_strategy_class(strategy):
        return backtest(market, strategy(**kwargs), config, **options, **overrides)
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
    # The whole market goes to the engine, so configured events anywhere in it resolve; rows
    # from `end` on are not run.
    return backtest(market, _pad(out, seen, market), config, **options, **overrides)


def _pad(targets: Any, seen: Market, market: Market) -> Any:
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


def plain(value: Any) -> Any:
    """NumPy scalars as Python numbers, so rows pickle small and compare exactly."""
    if isinstance(value, np.generic):
        return value.item()
    return value
