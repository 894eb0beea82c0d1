"""tarvix: an event-driven trading backtester for Python research.

pandas in: a `Market` of prices on one time index, targets as a DataFrame of lots, a
configuration from plain values. Out: a `Result` of Series, frames, statistics and plots. The
native engine underneath is the module `_tarvix`; `Result.raw` is its result object.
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
from tarvix.data import Market, read_csv, read_parquet
from tarvix.results import Result, read_result
from tarvix.run import backtest, targets_from_weights
from tarvix.snapshots import load_snapshot, save_snapshot
from tarvix.sweeps import Sweep, WalkForward, sweep, walk_forward

__all__ = [
    "Config",
    "Market",
    "Result",
    "Sweep",
    "WalkForward",
    "backtest",
    "config",
    "config_from_dict",
    "config_to_dict",
    "delisting",
    "dividend",
    "future",
    "future_roll",
    "fx_forward",
    "load_snapshot",
    "option",
    "read_csv",
    "read_parquet",
    "read_result",
    "save_snapshot",
    "spinoff",
    "split",
    "sweep",
    "targets_from_weights",
    "walk_forward",
]
