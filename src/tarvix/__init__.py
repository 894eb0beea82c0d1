"""tarvix: an event-driven trading backtester for Python research.

pandas in: a `Market` of prices on one time index, targets as a DataFrame of lots, a
configuration from plain values. Out: a `Result` of Series, frames, statistics and plots. The
native engine underneath is the module `_tarvix`, reached only through `tarvix._engine`;
`Result.raw` is its result object.

The modules, from the bottom up (each may import only those below it, and says which in its
docstring): `market`; `_engine`, the one door into the native core; `io`, the one file
convention; `configuration`; `statistics`; `strategy` (`Strategy` and its loop); `result`;
`run` (`backtest`); `research` (grids, sweeps, searches, Monte Carlo runs, walk-forward,
backends, checkpoints); `plots`; `reports`.
"""

from tarvix.configuration import (
    Config,
    config,
    config_from_dict,
    config_to_dict,
    delisting,
    dividend,
    future,
    future_roll,
    fx_forward,
    option,
    spinoff,
    split,
)
from tarvix.forks import compare
from tarvix.io import load_snapshot, save_snapshot
from tarvix.market import Market, read_csv, read_parquet
from tarvix.research.monte_carlo import MonteCarlo, monte_carlo
from tarvix.research.search import integers, log_uniform, search, uniform
from tarvix.research.sweep import Sweep, sweep
from tarvix.research.walk_forward import WalkForward, walk_forward
from tarvix.result import Result, read_result
from tarvix.run import RejectionWarning, backtest, targets_from_weights
from tarvix.strategy import Strategy

__all__ = [
    "Config",
    "Market",
    "MonteCarlo",
    "RejectionWarning",
    "Result",
    "Strategy",
    "Sweep",
    "WalkForward",
    "backtest",
    "compare",
    "config",
    "config_from_dict",
    "config_to_dict",
    "delisting",
    "dividend",
    "future",
    "future_roll",
    "fx_forward",
    "integers",
    "load_snapshot",
    "log_uniform",
    "monte_carlo",
    "option",
    "read_csv",
    "read_parquet",
    "read_result",
    "save_snapshot",
    "search",
    "spinoff",
    "split",
    "sweep",
    "targets_from_weights",
    "uniform",
    "walk_forward",
]
