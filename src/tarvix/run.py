"""Running a backtest from pandas objects.

Everything handed to the engine is converted once here: each array C-contiguous, aligned and of
the engine's exact dtype (`np.require`), so frames from pandas, Dask workers or memory maps all
work. Caller objects are never modified.
"""

from __future__ import annotations

import functools
from collections.abc import Mapping
from typing import Any

import numpy as np
import pandas as pd

import _tarvix
from tarvix import configuration
from tarvix._times import describe, index_to_ns, to_ns
from tarvix.data import Market
from tarvix.results import Result

_ORDER_TYPES = {name.lower(): int(member) for name, member in _tarvix.OrderType.__members__.items()}

TargetsLike = pd.DataFrame | np.ndarray
Row = int | str | pd.Timestamp | np.datetime64 | None


def backtest(
    market: Market,
    targets: TargetsLike,
    config: Any = None,
    *,
    order_types: Any = None,
    limit_prices: Any = None,
    tradable: Any = None,
    position_limits: Any = None,
    notional_limits: Any = None,
    snapshot: Any = None,
    start: Row = None,
    end: Row = None,
    chunk_rows: int | None = None,
    **config_fields: Any,
) -> Result:
    """Runs `targets` (whole lots per time and symbol) on `market` and returns the `Result`.

    Args:
        market: the prices, volumes and quotes.
        targets: a DataFrame of lots on the market's times and symbols (every label present, no
            NaN, whole numbers), or an integer array of the market's shape.
        config: a `Config` (`tarvix.config(...)`), its dict form, a native `BacktestConfig`
            or None for the defaults; `config_fields` override its fields.
        order_types: per cell "market"/"limit" (names, `OrderType` members or codes) as a
            scalar, frame or array. When omitted, cells with a finite `limit_prices` value are
            limit orders and the rest market orders.
        limit_prices: limit price per cell as a scalar, frame or array; NaN means none.
        tradable: per-row flags (a boolean Series on the market's times, or an array); rows
            that are False neither decide nor execute.
        position_limits: largest absolute position in lots, per symbol (a Series; symbols left
            out use `max_position`) or one scalar for all.
        notional_limits: largest absolute target notional per symbol (a Series; symbols left
            out have none) or one scalar.
        snapshot: a state to continue from (an `EngineSnapshot`, its dict form or a `Result`,
            whose snapshot is taken); `start` then defaults to the snapshot's next row.
        start, end: the rows to run, as row positions (`end` exclusive, like `iloc`) or times
            (both inclusive, like `loc`). Default: the whole market.
        chunk_rows: run in consecutive spans of this many rows, each continuing from the
            previous span's snapshot and given only its own rows, so memory follows the span.
    """
    if not isinstance(market, Market):
        raise TypeError(f"market must be a tarvix.Market, not {type(market).__name__}")
    snapshot = _snapshot(snapshot)
    native_config = configuration.resolve(config, market, config_fields)
    start_row = _row(market, start, "start", default=0 if snapshot is None else None)
    if start_row is None:
        start_row = min(int(snapshot.next_row), market.shape[0])
    end_row = _row(market, end, "end", default=market.shape[0], inclusive=True)
    if start_row > end_row:
        raise ValueError(f"start ({start!r}) comes after end ({end!r})")
    inputs = _inputs(
        market,
        targets,
        order_types=order_types,
        limit_prices=limit_prices,
        tradable=tradable,
        position_limits=position_limits,
        notional_limits=notional_limits,
    )
    if chunk_rows is not None:
        from tarvix import chunks

        return chunks.run_chunked(
            market,
            inputs,
            native_config,
            snapshot=snapshot,
            start_row=start_row,
            end_row=end_row,
            chunk_rows=chunk_rows,
        )
    return run_rows(market, inputs, native_config, snapshot, start_row, end_row)


def run_rows(
    market: Market,
    inputs: Mapping[str, np.ndarray],
    native_config: _tarvix.BacktestConfig,
    snapshot: _tarvix.EngineSnapshot | None,
    start_row: int,
    end_row: int,
) -> Result:
    """One engine call over rows [start_row, end_row) of prepared inputs (see `_inputs`)."""
    # The market may have travelled: a Dask worker hands over unaligned arrays, whose buffer
    # format the engine refuses, so the market's arrays go through the same normalisation.
    raw = _tarvix.run_backtest_matrix(
        _exact(market.timestamps, np.int64),
        *(
            _exact(market.matrix(name), np.float64)
            for name in ("close", "high", "low", "volume", "bid", "ask")
        ),
        inputs["target_positions"],
        inputs["order_types"],
        inputs["limit_prices"],
        inputs["tradable_mask"],
        inputs["asset_max_positions"],
        inputs["asset_notional_limits"],
        config=native_config,
        snapshot=snapshot,
        start_row=start_row,
        end_row=end_row,
    )
    return Result.from_run(raw, market, native_config, snapshot, start_row, end_row)


def _inputs(
    market: Market,
    targets: TargetsLike,
    *,
    order_types: Any,
    limit_prices: Any,
    tradable: Any,
    position_limits: Any,
    notional_limits: Any,
) -> dict[str, np.ndarray]:
    """The engine's order and limit arrays, each of its exact dtype and C layout."""
    target_positions = _lots(market, targets)
    if limit_prices is None:
        prices = _constant(market.shape, np.nan, np.float64)
        market_orders = order_types is None
    else:
        prices = _cells(market, limit_prices, "limit_prices", np.float64)
        market_orders = False
    if market_orders:
        types = _constant(market.shape, _ORDER_TYPES["market"], np.int8)
    elif order_types is None:
        types = np.where(np.isfinite(prices), _ORDER_TYPES["limit"], _ORDER_TYPES["market"])
    else:
        types = _order_types(market, order_types)
    return {
        "target_positions": target_positions,
        "order_types": _exact(types, np.int8),
        "limit_prices": _exact(prices, np.float64),
        "tradable_mask": _tradable(market, tradable),
        "asset_max_positions": _per_symbol(market, position_limits, "position_limits", np.int64),
        "asset_notional_limits": _per_symbol(
            market, notional_limits, "notional_limits", np.float64
        ),
    }


@functools.lru_cache(maxsize=2)
def _constant(shape: tuple[int, int], value: float, dtype: Any) -> np.ndarray:
    """A read-only array of one value, kept for the next run on a market of the same shape:
    most runs have neither limit prices nor order types, and filling them costs a pass."""
    array = np.full(shape, value, dtype=dtype)
    array.flags.writeable = False
    return array


def _exact(values: Any, dtype: Any) -> np.ndarray:
    """C-contiguous, aligned and of the engine's exact type, copying only when needed."""
    if (
        isinstance(values, np.ndarray)
        and values.ndim == 2
        and values.dtype == dtype
        and values.flags.f_contiguous
        and not values.flags.c_contiguous
    ):
        return _c_order(values)
    return np.require(values, dtype=dtype, requirements=["C", "A"])


def _c_order(matrix: np.ndarray) -> np.ndarray:
    """A C-ordered copy of a Fortran-ordered matrix (what a frame of one dtype gives), copied
    64 columns at a time: a plain copy walks the source against its layout, and blocks of
    columns keep both sides in the cache (about twice as fast)."""
    out = np.empty(matrix.shape, matrix.dtype)
    for start in range(0, matrix.shape[1], 64):
        out[:, start : start + 64] = matrix[:, start : start + 64]
    return out


def _aligned(market: Market, frame: pd.DataFrame, name: str) -> np.ndarray:
    """The frame's values in the market's row and column order; every label must match."""
    times = _index_ns(frame.index, name)
    if len(times) != len(market.timestamps) or not np.array_equal(times, market.timestamps):
        ours = pd.Index(market.timestamps)
        theirs = pd.Index(times)
        missing, extra = ours.difference(theirs), theirs.difference(ours)
        parts = []
        if len(missing):
            parts.append(f"missing times {describe(_stamps(missing))}")
        if len(extra):
            parts.append(f"times not in the market {describe(_stamps(extra))}")
        if not parts:
            parts.append("times in a different order or repeated")
        raise ValueError(f"{name} must be on the market's times: " + "; ".join(parts))
    columns = frame.columns
    if not columns.equals(market.symbols):
        missing = market.symbols.difference(columns, sort=False)
        extra = columns.difference(market.symbols, sort=False)
        if len(missing) or len(extra) or columns.has_duplicates:
            parts = []
            if len(missing):
                parts.append(f"missing symbols {describe(missing)}")
            if len(extra):
                parts.append(f"symbols not in the market {describe(extra)}")
            if columns.has_duplicates:
                parts.append(f"repeated symbols {describe(columns[columns.duplicated()].unique())}")
            raise ValueError(f"{name} must be on the market's symbols: " + "; ".join(parts))
        frame = frame.reindex(columns=market.symbols)
    return frame.to_numpy()


def _index_ns(index: pd.Index, name: str) -> np.ndarray:
    try:
        return index_to_ns(index)
    except (TypeError, ValueError) as error:
        raise type(error)(f"{name}: {error}") from None


def _stamps(ns: pd.Index) -> list[pd.Timestamp]:
    return list(pd.to_datetime(np.asarray(ns, dtype=np.int64), utc=True))


def _matrix(market: Market, values: Any, name: str) -> np.ndarray:
    """A frame aligned on the market, or an array of the market's shape."""
    if isinstance(values, pd.DataFrame):
        return _aligned(market, values, name)
    if isinstance(values, (pd.Series, pd.Index)):
        raise TypeError(f"{name} must be a DataFrame or an array of shape {market.shape}")
    array = np.asarray(values)
    if array.shape != market.shape:
        raise ValueError(f"{name} must have the market's shape {market.shape}, not {array.shape}")
    return array


def _cells(market: Market, values: Any, name: str, dtype: Any) -> np.ndarray:
    if np.isscalar(values):
        return np.full(market.shape, values, dtype=dtype)
    array = _matrix(market, values, name)
    try:
        return np.asarray(array, dtype=dtype)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must hold numbers, not {array.dtype}") from None


def _lots(market: Market, targets: TargetsLike) -> np.ndarray:
    """Targets as int64 lots; NaN or fractional cells are an error naming them."""
    if isinstance(targets, pd.DataFrame):
        dtypes = set(targets.dtypes)
        if not all(pd.api.types.is_numeric_dtype(dtype) for dtype in dtypes):
            raise TypeError("targets must hold whole numbers of lots, not text or objects")
        if dtypes == {np.dtype(np.int64)}:
            return _exact(_aligned(market, targets, "targets"), np.int64)
        targets = targets.astype(np.float64)
    array = _matrix(market, targets, "targets")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"targets must hold whole numbers of lots, not {array.dtype}")
    if array.dtype == np.int64:
        return _exact(array, np.int64)
    if array.dtype.kind in "iub":
        # Unsigned values above the int64 range would wrap; refuse them instead.
        if array.dtype.kind == "u" and array.size and array.max() > np.iinfo(np.int64).max:
            raise ValueError("targets hold values above the int64 range")
        return _exact(array.astype(np.int64), np.int64)
    bad = ~np.isfinite(array)
    if bad.any():
        raise ValueError(f"targets hold NaN or infinite values at {_cells_named(market, bad)}")
    whole = np.trunc(array)
    bad = whole != array
    if bad.any():
        raise ValueError(
            f"targets must be whole lots; fractional values at {_cells_named(market, bad)}"
        )
    limit = float(2**63)
    bad = (whole >= limit) | (whole < -limit)
    if bad.any():
        raise ValueError(f"targets outside the int64 range at {_cells_named(market, bad)}")
    return _exact(whole.astype(np.int64), np.int64)


def _cells_named(market: Market, bad: np.ndarray) -> str:
    rows, cols = np.nonzero(bad)
    shown = [
        f"({market.index[r]}, {market.symbols[c]})" for r, c in zip(rows[:5], cols[:5], strict=True)
    ]
    more = len(rows) - len(shown)
    return ", ".join(shown) + (f" and {more} more" if more > 0 else "")


def _order_types(market: Market, values: Any) -> np.ndarray:
    def code(value: Any) -> int:
        if isinstance(value, _tarvix.OrderType):
            return int(value)
        if isinstance(value, str) and value.lower() in _ORDER_TYPES:
            return _ORDER_TYPES[value.lower()]
        if isinstance(value, (int, np.integer)) and int(value) in _ORDER_TYPES.values():
            return int(value)
        raise ValueError(
            f"order_types: unknown order type {value!r}; use one of {sorted(_ORDER_TYPES)}"
        )

    if np.isscalar(values) or isinstance(values, _tarvix.OrderType):
        return np.full(market.shape, code(values), dtype=np.int8)
    array = _matrix(market, values, "order_types")
    uniques, inverse = np.unique(array.astype(object), return_inverse=True)
    codes = np.array([code(value) for value in uniques], dtype=np.int8)
    return codes[inverse].reshape(market.shape)


def _tradable(market: Market, tradable: Any) -> np.ndarray:
    if tradable is None:
        return np.empty(0, dtype=np.uint8)
    if isinstance(tradable, pd.Series):
        times = _index_ns(tradable.index, "tradable")
        if not np.array_equal(times, market.timestamps):
            raise ValueError("tradable must be on the market's times")
        tradable = tradable.to_numpy()
    array = np.asarray(tradable)
    if array.shape != (market.shape[0],):
        raise ValueError(
            f"tradable must have one flag per row ({market.shape[0]}), not {array.shape}"
        )
    if array.dtype != np.bool_:
        if array.dtype.kind not in "iu" or not np.isin(array, (0, 1)).all():
            raise TypeError(f"tradable must hold booleans, not {array.dtype}")
    return _exact(array.astype(np.uint8), np.uint8)


def _per_symbol(market: Market, values: Any, name: str, dtype: Any) -> np.ndarray:
    """One value per symbol; symbols a Series leaves out get 0, which means no own limit."""
    if values is None:
        return np.empty(0, dtype=dtype)
    if np.isscalar(values):
        array = np.full(market.shape[1], values)
    elif isinstance(values, pd.Series):
        extra = values.index.difference(market.symbols, sort=False)
        if len(extra):
            raise ValueError(f"{name} names symbols not in the market: {describe(extra)}")
        array = values.reindex(market.symbols, fill_value=0).to_numpy()
    else:
        array = np.asarray(values)
        if array.shape != (market.shape[1],):
            raise ValueError(
                f"{name} must have one value per symbol ({market.shape[1]}), not {array.shape}"
            )
    try:
        array = np.asarray(array, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must hold numbers") from None
    if np.isnan(array).any():
        raise ValueError(f"{name} holds NaN for {describe(market.symbols[np.isnan(array)])}")
    if dtype == np.int64:
        if (np.trunc(array) != array).any() or (np.abs(array) >= 2.0**63).any():
            raise ValueError(f"{name} must be whole lots within the int64 range")
    return _exact(array.astype(dtype), dtype)


def _row(
    market: Market, value: Row, name: str, *, default: int | None, inclusive: bool = False
) -> int | None:
    """A row position from a row number or a time (times: first row at or after; `end`
    inclusive)."""
    if value is None:
        return default
    rows = market.shape[0]
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        if not 0 <= value <= rows:
            raise ValueError(f"{name} row {value} is outside 0..{rows}")
        return int(value)
    try:
        ns = to_ns(value)
    except (TypeError, ValueError) as error:
        raise type(error)(f"{name}: {error}") from None
    side = "right" if inclusive else "left"
    return int(np.searchsorted(market.timestamps, ns, side=side))


def _snapshot(value: Any) -> _tarvix.EngineSnapshot | None:
    if value is None or isinstance(value, _tarvix.EngineSnapshot):
        return value
    if isinstance(value, Result):
        return value.snapshot
    if isinstance(value, Mapping):
        from tarvix.snapshots import snapshot_from_dict

        return snapshot_from_dict(value)
    raise TypeError(
        f"snapshot must be an EngineSnapshot, its dict form or a Result, not {type(value).__name__}"
    )


def targets_from_weights(
    weights: pd.DataFrame | np.ndarray,
    market: Market,
    capital: float | pd.Series,
    *,
    lot_size: int = 1,
    band: float = 0.0,
) -> pd.DataFrame:
    """Portfolio weights turned into whole lots of each symbol.

    Lots = weight x capital / (close x lot_size), rounded toward zero so that a target never
    spends more than its weight. NaN weights (a warm-up) mean no position. With `band` > 0 a
    symbol's target changes only when the trade it asks for is worth more than `band` x
    capital, which keeps small drifts from turning into orders.

    Args:
        weights: fractions of capital per time and symbol (a frame on the market's labels or
            an array of its shape); negative weights are shorts.
        market: gives the prices (`close`) and the labels of the result.
        capital: money to allocate, one number or a Series per time.
        lot_size: units per lot, as in the configuration.
        band: the no-trade band as a fraction of capital.
    """
    if not isinstance(market, Market):
        raise TypeError(f"market must be a tarvix.Market, not {type(market).__name__}")
    if lot_size < 1:
        raise ValueError(f"lot_size must be at least 1, not {lot_size}")
    if band < 0:
        raise ValueError(f"band must be >= 0, not {band}")
    w = _cells(market, weights, "weights", np.float64)
    if np.isinf(w).any():
        raise ValueError(f"weights hold infinite values at {_cells_named(market, np.isinf(w))}")
    w = np.nan_to_num(w, nan=0.0)
    if isinstance(capital, pd.Series):
        if not np.array_equal(_index_ns(capital.index, "capital"), market.timestamps):
            raise ValueError("capital must be on the market's times")
        cap = capital.to_numpy(dtype=np.float64)[:, None]
    else:
        cap = np.float64(capital)
    unit_value = market.matrix("close") * lot_size
    with np.errstate(divide="ignore", invalid="ignore"):
        lots = np.trunc(w * cap / unit_value)
    lots[~np.isfinite(lots)] = 0.0
    lots = lots.astype(np.int64)
    if band > 0:
        threshold = band * np.broadcast_to(cap, market.shape)
        held = lots[0].copy()
        for r in range(1, len(lots)):
            change = np.abs(lots[r] - held) * unit_value[r] > threshold[r]
            held = np.where(change, lots[r], held)
            lots[r] = held
    return pd.DataFrame(lots, index=market.index, columns=market.symbols)
