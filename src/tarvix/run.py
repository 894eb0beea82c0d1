"""Running a backtest from pandas objects.

May import: `tarvix._engine`, `tarvix._exact`, `tarvix._times`, `tarvix.configuration`,
`tarvix.io`, `tarvix.market`, `tarvix.result`, `tarvix.strategy`.

The caller's targets, order types, limits and flags are checked against the market's labels
here and handed to the engine adapter as its arrays (`tarvix._engine.Orders`), once; caller
objects are never modified.
"""

from __future__ import annotations

import dataclasses
import functools
import warnings
from collections.abc import Mapping
from typing import Any

import numpy as np
import pandas as pd

from tarvix import _engine, io
from tarvix._exact import to_float
from tarvix._times import index_to_ns, listed, to_ns
from tarvix.configuration import (
    Config,
    as_config,
    config_from_native,
    engine_options,
    require_finite,
    resolve,
    run_periods,
)
from tarvix.market import Market, cell_labels, in_lots, is_number_dtype, pandas_of, wide_frame
from tarvix.result import Result
from tarvix.strategy import Strategy, run_strategy

_ORDER_TYPES = _engine.ORDER_TYPES

TargetsLike = pd.DataFrame | np.ndarray
Row = int | str | pd.Timestamp | np.datetime64 | None


def backtest(
    market: Market,
    targets: TargetsLike | Strategy,
    config: Config | Mapping[str, object] | _engine.NativeConfig | None = None,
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
    fill_at: str = "close",
    stop_loss: Any = None,
    take_profit: Any = None,
    trailing_stop: Any = None,
    **config_fields: Any,
) -> Result:
    """Runs targets (whole lots per time and symbol), or a strategy, on a market.

    Parameters
    ----------
    market : Market
        The prices, volumes and quotes.
    targets : DataFrame, numpy.ndarray or Strategy
        Lots to hold per time and symbol: a DataFrame on the market's times and symbols (every
        label present, no NaN, whole numbers), or an integer array of the market's shape. On a
        market with a quantity step (`Market.with_quantity_step`): units, multiples of the
        step, as are `max_position` and `position_limits`. Or a `tarvix.Strategy`, which
        places orders bar by bar in whole lots (`order_types` and `limit_prices` are then its
        own, and `chunk_rows` does not apply).
    config : Config, dict, _tarvix.BacktestConfig or None
        A `Config` (``tarvix.config(...)``), its dict form, a native configuration or None
        for the defaults; `config_fields` override its fields. A native configuration runs
        as the engine runs it (see `tarvix.configuration.config_from_native`).
    order_types : scalar, DataFrame or array, optional
        Per cell "market" or "limit" (names, `OrderType` members or codes). When omitted,
        cells with a finite `limit_prices` value are limit orders and the rest market orders.
    limit_prices : scalar, DataFrame or array, optional
        Limit price per cell; NaN means none.
    tradable : Series or array, optional
        Per-row flags on the market's times; rows that are False neither decide nor execute.
    position_limits : Series or scalar, optional
        Largest absolute position in lots, per symbol (symbols a Series leaves out use
        `max_position`) or one for all.
    notional_limits : Series or scalar, optional
        Largest absolute target notional per symbol (symbols left out have none) or one for
        all.
    snapshot : _tarvix.EngineSnapshot, dict or Result, optional
        A book to continue from (its dict form, or a result whose snapshot is taken); `start`
        then defaults to the snapshot's next row.
    start, end : int or time, optional
        The rows to run, as row positions (`end` exclusive, like ``iloc``) or times (both
        inclusive, like ``loc``). Default: the whole market.
    chunk_rows : int, optional
        Run in consecutive spans of this many rows, each continuing from the previous span's
        snapshot and given only its own rows, so memory follows the span.
    fill_at : {"close", "next_open"}
        For targets: "close" trades a row's target on that row, at its close, the very close
        the target may have been computed from; "next_open" trades it on the next row, at the
        open (the market must have opens), the same as targets shifted one row down. A
        strategy always trades on the next bar, at its open when the market has opens.
    stop_loss, take_profit, trailing_stop : float or Series, optional
        For targets: exits on every position, as fractions of its entry price (a trailing
        stop: of the best price since entry), one for all symbols or a Series per symbol
        (symbols left out have none). An exit sells (or buys back) the whole position on the
        bar that reaches it, at its level, or at the open when the bar opens beyond it (with
        fill_at="next_open"); a bar reaching both fills the stop. The symbol then stays flat
        until its target changes. `Result.exits` lists each exit.
    **config_fields
        Fields of the configuration, as `tarvix.config` takes them.

    Returns
    -------
    Result
        The run's curves, positions, record frames, statistics and snapshot; `Result.config`
        is the configuration it ran with, `Result.periods_per_year` the rows per year
        financing accrued with (the configuration's, or inferred from the market).

    Raises
    ------
    TypeError
        When an argument is of the wrong type (targets of text, an unknown field, ...).
    ValueError
        When labels do not match the market, values are out of range, or the engine refuses
        its inputs (the engine's message).

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> close = pd.DataFrame({"AAA": [100.0, 101.0, 102.0], "BBB": [50.0, 51.0, 52.0]},
    ...                      index=pd.date_range("2024-01-01", periods=3))
    >>> market = tarvix.Market.from_frames(close)
    >>> targets = pd.DataFrame({"AAA": [0, 10, 10], "BBB": [0, -5, 0]}, index=close.index)
    >>> result = tarvix.backtest(market, targets, max_position=100, slippage_model="none")
    >>> result.positions.iloc[-1].tolist()
    [10, 0]
    >>> result.equity.iloc[-1]
    np.float64(1000005.0)
    """
    if not isinstance(market, Market):
        raise TypeError(f"market must be a tarvix.Market, not {type(market).__name__}")
    snapshot_given, snapshot = snapshot, _snapshot(snapshot)
    if isinstance(config, _engine.NativeConfig):
        kept = config_from_native(config, market)
    else:
        kept = as_config(config)
    kept = kept.replace(**config_fields) if config_fields else kept
    step = None if market.quantity_step is None else market.quantity_step.to_numpy()
    run = kept
    if step is not None:
        run, position_limits = _config_in_lots(kept, market, step, position_limits)
        market = in_lots(market)
    native = resolve(run, market)
    require_finite(kept)
    if snapshot is not None:
        _check_snapshot(snapshot, market)
    start_row = _row(market, start, "start", default=0 if snapshot is None else None)
    if start_row is None:
        start_row = int(snapshot.next_row)
    end_row = _row(market, end, "end", default=market.shape[0], inclusive=True)
    if start_row > end_row:
        raise ValueError(f"start ({start!r}) comes after end ({end!r})")
    if isinstance(targets, type) and issubclass(targets, Strategy):
        raise TypeError(
            f"give a strategy instance, {targets.__name__}() (with its parameters), not the class"
        )
    exit_distances = {
        "stop_loss": stop_loss,
        "take_profit": take_profit,
        "trailing_stop": trailing_stop,
    }
    if fill_at not in ("close", "next_open"):
        raise ValueError(f"fill_at must be 'close' or 'next_open', not {fill_at!r}")
    if isinstance(targets, Strategy):
        given = [name for name, value in exit_distances.items() if value is not None]
        if order_types is not None or limit_prices is not None or chunk_rows is not None:
            given += ["order_types, limit_prices or chunk_rows"]
        if given or fill_at != "close":
            raise TypeError(
                f"{', '.join(given) or 'fill_at'}: these are for targets; a strategy places its "
                "own orders (buy(limit=..., sl=..., tp=..., trail=...)), trades on the next bar "
                "and runs in one span"
            )
        if step is not None:
            raise ValueError(
                "a strategy trades whole lots: build its market without quantity_step (or "
                "with lot_size for lots of several units)"
            )
        orders = _orders(
            market,
            np.zeros(market.shape, np.int64),
            order_types=None,
            limit_prices=None,
            tradable=tradable,
            position_limits=position_limits,
            notional_limits=notional_limits,
        )
        # Orders execute in the order placed, so the configuration's sells first does not apply.
        options = engine_options(kept) or _engine.ExtensionOptions()
        options.sells_first = False
        extension = None if not isinstance(snapshot_given, Result) else snapshot_given.extension
        spans = [
            run_strategy(
                targets, market, orders, native, options, snapshot, extension, start_row, end_row
            )
        ]
        result = _result(spans, market, kept, run_periods(kept, market))
        result._no_origin = (
            "it ran a Strategy, whose orders depend on its own book: run the strategy again "
            "with the changed configuration"
        )
        return result
    orders = _orders(
        market,
        targets if step is None else _targets_in_lots(market, targets, step),
        order_types=order_types,
        limit_prices=limit_prices,
        tradable=tradable,
        position_limits=position_limits,
        notional_limits=notional_limits,
    )
    if step is not None and limit_prices is not None:
        orders = dataclasses.replace(
            orders, limit_prices=_engine.engine_array(orders.limit_prices * step, np.float64)
        )
    exits, at_open = _exits_and_open(market, exit_distances, fill_at)
    if at_open:
        orders = _next_open(orders, snapshot)
    return _run_orders(
        market, orders, kept, native, snapshot, start_row, end_row, chunk_rows, run=run,
        step=step, exits=exits, at_open=at_open,
        extension=snapshot_given.extension if isinstance(snapshot_given, Result) else None,
    )  # fmt: skip


def _run_orders(
    market: Market,
    orders: _engine.Orders,
    kept: Config,
    native: _engine.NativeConfig,
    snapshot: _engine.NativeSnapshot | None,
    start_row: int,
    end_row: int,
    chunk_rows: int | None,
    latency_seed: int | None = None,
    *,
    run: Config | None = None,
    step: np.ndarray | None = None,
    exits: Mapping[str, np.ndarray] | None = None,
    at_open: bool = False,
    extension: Mapping[str, Any] | None = None,
) -> Result:
    """The run of checked orders (see `backtest`); `latency_seed` seeds the latency jitter.
    On a market with quantity steps, `market` and `orders` are in lots, `run` is the
    configuration in lots and `step` the units per lot (see `_config_in_lots`). `exits` are
    the per-symbol exit distances by option name, `at_open` says the orders trade at the
    open (already moved on a row, see `_next_open`), `extension` is the exits' state the
    book holds (`Result.extension`)."""
    options = engine_options(kept if run is None else run)
    if latency_seed is not None or exits:
        options = options or _engine.ExtensionOptions()
    if latency_seed is not None:
        options.latency_seed = latency_seed
    for name, values in (exits or {}).items():
        setattr(options, name, values.tolist())
    periods = run_periods(kept, market)
    # Fork points are taken as the run goes, so that `Result.branch` reruns only the rows
    # after its fork (and a few before it).
    every = _engine.fork_spacing(end_row - start_row)
    spans = _engine.run_spans(
        market, orders, native, snapshot, start_row, end_row, chunk_rows, options, every,
        at_open=at_open, extension=extension,
    )  # fmt: skip
    result = _result(spans, market, kept, periods, step)
    # Forks and reruns convert targets as lots and run them at the close, with the
    # configuration's exits from a fresh book: a run in quantity steps, at the open, with exits
    # given by keyword or resumed with exits keeps no inputs for them, and they refuse it as
    # they refuse a result read from a file.
    if step is None and not at_open and not exits and extension is None:
        convert = functools.partial(
            _orders, market, tradable=None, position_limits=None, notional_limits=None
        )
        result._origin = _engine.Origin.of(
            market, orders, native, kept, snapshot, start_row, spans, chunk_rows, every, convert,
            options,
        )  # fmt: skip
    elif step is not None:
        result._no_origin = "it ran on a market in quantity steps"
    elif at_open:
        result._no_origin = "it ran with fill_at='next_open'"
    elif exits:
        result._no_origin = "it ran with stop_loss, take_profit or trailing_stop"
    else:
        result._no_origin = "it resumed from a book holding attached exits"
    return result


def _result(
    spans: list[_engine.Span],
    market: Market,
    kept: Config,
    periods: float,
    step: np.ndarray | None = None,
) -> Result:
    """The result of a run's spans, its snapshot labelled with its market; `step` is the
    market's units per lot, if any."""
    tz = market.index.tz
    result = Result.concat(
        [Result._of_span(span, tz, market.symbols, kept, periods) for span in spans]
    )
    result.quantity_step = step
    # The book records its market, so that resuming it on another one is refused.
    last = int(result.snapshot.next_row) - 1
    time = int(market.timestamps[last]) if last >= 0 else None
    result.snapshot = _engine.label_snapshot(result.snapshot, market.symbols, time)
    _warn_rejections(result)
    return result


def _exits_and_open(
    market: Market, distances: Mapping[str, Any], fill_at: str
) -> tuple[dict[str, np.ndarray], bool]:
    """The exit distances per symbol of a run of targets, by option name (those given), and
    whether it trades at the open."""
    at_open = fill_at == "next_open"
    if at_open and not market.has_open:
        raise ValueError(
            "fill_at='next_open' needs the market's opens: build it with "
            "Market.from_frames(close, open=...) or read a file with an open column"
        )
    exits = {
        name: _exit_distance(market, value, name)
        for name, value in distances.items()
        if value is not None
    }
    return exits, at_open


def _exit_distance(market: Market, value: Any, name: str) -> np.ndarray:
    """A distance per symbol (NaN: none), from a scalar or a Series on the symbols."""
    if isinstance(value, pd.Series):
        extra = value.index.difference(market.symbols, sort=False)
        if len(extra):
            raise ValueError(f"{name} names symbols not in the market: {listed(extra)}")
        value = value.reindex(market.symbols)
    try:
        array = np.broadcast_to(np.asarray(value, dtype=np.float64), (market.shape[1],))
    except (TypeError, ValueError):
        raise TypeError(
            f"{name} must be a fraction of the entry price, or a Series of them per symbol"
        ) from None
    bad = ~np.isnan(array) & ~((array > 0) & np.isfinite(array))
    if bad.any():
        raise ValueError(
            f"{name} must be fractions of the entry price above 0 (0.05 for 5 %), not "
            f"{listed(np.unique(array[bad]))}"
        )
    return np.array(array)


def _next_open(orders: _engine.Orders, snapshot: _engine.NativeSnapshot | None) -> _engine.Orders:
    """The orders of each row moved to the next row, which trades them at its open; the first
    row holds the book it starts from."""
    first = np.zeros(orders.target_positions.shape[1], np.int64)
    if snapshot is not None and len(snapshot.positions) == len(first):
        first = np.asarray(snapshot.positions, dtype=np.int64)

    def shifted(values: np.ndarray, head: Any) -> np.ndarray:
        out = np.empty_like(values)
        out[1:] = values[:-1]
        out[:1] = head
        return out

    return dataclasses.replace(
        orders,
        target_positions=shifted(orders.target_positions, first),
        order_types=shifted(orders.order_types, _ORDER_TYPES["market"]),
        limit_prices=shifted(orders.limit_prices, np.nan),
    )


class RejectionWarning(UserWarning):
    """Warned by `backtest` when a quarter or more of a run's order decisions were rejected.

    A rejected target is not an error: the engine clamps it to the position cap, or holds the
    row or the order, counts it (``rejected_limit``, ``rejected_leverage``, ``rejected_cash``
    in `Result.stats`) and runs on, so the run trades something other than the targets given.
    The warning names each counter and the setting behind it. Silence it with
    ``warnings.simplefilter("ignore", tarvix.RejectionWarning)``; sweeps silence it in their
    tasks, whose rows carry the counters.

    Examples
    --------
    >>> import warnings, pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
    ...     index=pd.date_range("2024-01-01", periods=3)))
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     _ = tarvix.backtest(market, pd.DataFrame({"A": [99, 99, 99]}, index=market.index),
    ...                         max_position=1)
    >>> print(caught[0].message)
    3 of 4 order decisions were rejected: rejected_limit 3 (targets beyond the position cap,
    max_position=1 or position_limits, clamped to it)
    """


# The share of order decisions (submissions and rejections) rejected from which a run warns.
_REJECTED_SHARE = 0.25


def _warn_rejections(result: Result) -> None:
    """Warns once when a quarter or more of the run's order decisions were rejected."""
    rejected = int(result.totals["rejected_orders"])
    decisions = int(result.totals["submitted_orders"]) + rejected
    if rejected == 0 or rejected < _REJECTED_SHARE * decisions:
        return
    cfg = result.config
    base = "equity" if cfg.leverage_on_equity else "cash"
    reasons = {
        "ORDER_REJECTED_LIMIT": (
            "rejected_limit",
            f"targets beyond the position cap, max_position={cfg.max_position!r} or "
            "position_limits, clamped to it",
        ),
        "ORDER_REJECTED_LEVERAGE": (
            "rejected_leverage",
            f"rows or orders beyond max_gross_leverage={cfg.max_gross_leverage!r} times the "
            f"{base}, or notional_limits, held",
        ),
        "ORDER_REJECTED_CASH": (
            "rejected_cash",
            f"buys the cash could not pay for, starting_cash={cfg.starting_cash!r}",
        ),
    }
    counts = result.events["type"].value_counts()
    named = [
        f"{counter} {int(counts[kind]):,} ({why})"
        for kind, (counter, why) in reasons.items()
        if counts.get(kind, 0) > 0
    ]
    warnings.warn(
        f"{rejected:,} of {decisions:,} order decisions were rejected: " + "; ".join(named),
        RejectionWarning,
        stacklevel=3,
    )


# ---- fractional quantities: units in, lots to the engine ----

# Corporate actions whose amounts are money per unit, which lots of a fraction would misstate.
_PER_UNIT_ACTIONS = ("dividend", "spinoff")


def _config_in_lots(
    cfg: Config, market: Market, step: np.ndarray, position_limits: Any
) -> tuple[Config, Any]:
    """The configuration and position limits of a run on a market with quantity steps, in
    the engine's lots: `max_position` and `position_limits` (units) become per-symbol limits
    in lots, `child_order_size` lots and `fee_per_unit` money per lot."""
    if cfg.lot_size != 1:
        raise ValueError(
            f"lot_size ({cfg.lot_size}) and quantity_step cannot both be set: the market's "
            "quantity_step is the size of a lot; leave lot_size at 1"
        )
    unsupported = [f"{action.kind} of {action.symbol!r}" for action in cfg.corporate_actions
                   if action.kind in _PER_UNIT_ACTIONS]  # fmt: skip
    unsupported += [f"{i.kind} {i.symbol!r}" for i in cfg.instruments if i.kind != "equity"]
    unsupported += [f"roll of {roll.from_symbol!r}" for roll in cfg.future_rolls]
    if unsupported:
        raise ValueError(
            "a market with quantity_step runs without dividends, spin-offs, options, futures "
            f"and rolls; this configuration has {listed(unsupported)}"
        )
    uniform = bool((step == step[0]).all())
    scaled: dict[str, Any] = {}
    for name in ("child_order_size", "fee_per_unit"):
        if getattr(cfg, name) and not uniform:
            raise ValueError(
                f"{name} is one number for every symbol, and the market's quantity_step "
                "differs between symbols: give the symbols one step, or leave it at 0"
            )
    if cfg.child_order_size:
        lots = cfg.child_order_size / step[0]
        if lots != np.rint(lots) or lots < 1:
            raise ValueError(
                f"child_order_size ({cfg.child_order_size} units) must be a whole number of "
                f"quantity steps ({step[0]})"
            )
        scaled["child_order_size"] = int(lots)
    if cfg.fee_per_unit:
        scaled["fee_per_unit"] = cfg.fee_per_unit * float(step[0])
    # The cap in units, per symbol, as the engine's limits in lots (0 for none).
    caps = np.zeros(len(step))
    if cfg.max_position is not None:
        caps[:] = cfg.max_position
    if position_limits is not None:
        own = _per_symbol(market, position_limits, "position_limits", np.float64)
        caps = np.where(own != 0, np.abs(own), caps)
    lots = np.floor(caps / step * (1 + 1e-12))
    small = (caps > 0) & (lots < 1)
    if small.any():
        raise ValueError(
            "position limits below one quantity step for "
            f"{listed(market.symbols[small])}: a position changes by whole steps"
        )
    if (lots >= 2.0**63).any():
        raise ValueError("position limits beyond the int64 range of quantity steps")
    limits = lots.astype(np.int64) if caps.any() else None
    return cfg.replace(max_position=None, **scaled), limits


def _targets_in_lots(market: Market, targets: Any, step: np.ndarray) -> np.ndarray:
    """Targets in units as float lots of one quantity step each; a cell that is no whole
    number of steps (beyond rounding) is an error naming it."""
    targets = _grid_frame(market, targets, "targets")
    if isinstance(targets, pd.DataFrame):
        if not all(is_number_dtype(dtype) for dtype in set(targets.dtypes)):
            raise TypeError("targets must hold numbers of units, not text or objects")
        targets = targets.astype(np.float64)
    array = _matrix(market, targets, "targets")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"targets must hold numbers of units, not {array.dtype}")
    lots = np.asarray(array, dtype=np.float64) / step
    whole = np.rint(lots)
    with np.errstate(invalid="ignore"):
        bad = np.abs(lots - whole) > 1e-6 * np.maximum(1.0, np.abs(whole))
    if bad.any():
        raise ValueError(
            "targets must be whole multiples of the market's quantity_step; not so at "
            f"{_cells_text(market, bad)}"
        )
    return np.where(np.isfinite(lots), whole, lots)  # NaN and infinities are named later


def _orders(
    market: Market,
    targets: TargetsLike,
    *,
    order_types: Any,
    limit_prices: Any,
    tradable: Any,
    position_limits: Any,
    notional_limits: Any,
) -> _engine.Orders:
    """The engine's order and limit arrays, each of its exact dtype and C layout."""
    target_positions = _lots(market, targets)
    if target_positions is not targets and target_positions.flags.owndata:
        # Made here, so no caller holds it: read-only, a result keeps it for its forks
        # without a copy (see `_engine.Origin`).
        target_positions.flags.writeable = False
    if limit_prices is None:
        prices = _constant(market.shape, np.nan, np.float64)
        market_orders = order_types is None
    else:
        prices = _cell_values(market, limit_prices, "limit_prices", np.float64)
        market_orders = False
    if market_orders:
        types = _constant(market.shape, _ORDER_TYPES["market"], np.int8)
    elif order_types is None:
        types = np.where(np.isfinite(prices), _ORDER_TYPES["limit"], _ORDER_TYPES["market"])
    else:
        types = _order_types(market, order_types)
    return _engine.Orders(
        target_positions=target_positions,
        order_types=_engine.engine_array(types, np.int8),
        limit_prices=_engine.engine_array(prices, np.float64),
        tradable_mask=_tradable(market, tradable),
        asset_max_positions=_per_symbol(market, position_limits, "position_limits", np.int64),
        asset_notional_limits=_per_symbol(market, notional_limits, "notional_limits", np.float64),
    )


@functools.lru_cache(maxsize=2)
def _constant(shape: tuple[int, int], value: float, dtype: Any) -> np.ndarray:
    """A read-only array of one value, kept for the next run on a market of the same shape:
    most runs have neither limit prices nor order types, and filling them costs a pass."""
    array = np.full(shape, value, dtype=dtype)
    array.flags.writeable = False
    return array


def _on_market_grid(market: Market, frame: pd.DataFrame, name: str) -> np.ndarray:
    """The frame's values in the market's row and column order; every label must match."""
    times = _index_ns(frame.index, name)
    if len(times) != len(market.timestamps) or not np.array_equal(times, market.timestamps):
        ours = pd.Index(market.timestamps)
        theirs = pd.Index(times)
        missing, extra = ours.difference(theirs), theirs.difference(ours)
        parts = []
        if len(missing):
            parts.append(f"missing times {listed(_stamps(missing))}")
        if len(extra):
            parts.append(f"times not in the market {listed(_stamps(extra))}")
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
                parts.append(f"missing symbols {listed(missing)}")
            if len(extra):
                parts.append(f"symbols not in the market {listed(extra)}")
            if columns.has_duplicates:
                parts.append(f"repeated symbols {listed(columns[columns.duplicated()].unique())}")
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


def _grid_frame(market: Market, values: Any, name: str) -> Any:
    """`values` as a pandas frame when it is a frame of any library, or a Series on a market
    of one symbol; anything else as it is."""
    converted = pandas_of(values)
    if isinstance(converted, pd.Series):
        if market.shape[1] != 1:
            raise TypeError(
                f"{name}: a Series is for a market of one symbol; this one has "
                f"{market.shape[1]}: give a DataFrame of times x symbols"
            )
        return wide_frame(converted, name, market.symbols[0])
    if isinstance(converted, pd.DataFrame):
        return wide_frame(values, name)
    return values


def _matrix(market: Market, values: Any, name: str) -> np.ndarray:
    """A frame aligned on the market, or an array of the market's shape."""
    values = _grid_frame(market, values, name)
    if isinstance(values, pd.DataFrame):
        return _on_market_grid(market, values, name)
    if isinstance(values, pd.Index):
        raise TypeError(f"{name} must be a DataFrame or an array of shape {market.shape}")
    array = np.asarray(values)
    if array.shape != market.shape:
        raise ValueError(f"{name} must have the market's shape {market.shape}, not {array.shape}")
    return array


def _cell_values(market: Market, values: Any, name: str, dtype: Any) -> np.ndarray:
    """`values` (a number, a frame on the market or an array of its shape) per cell; pandas's
    missing values (NaN, pd.NA) become NaN."""
    if np.isscalar(values):
        return np.full(market.shape, to_float(values, name), dtype=dtype)
    if isinstance(values, pd.DataFrame):
        wrong = [f"{c!r} ({d})" for c, d in values.dtypes.items() if not is_number_dtype(d)]
        if wrong:
            raise TypeError(f"{name} must hold numbers; these columns do not: {listed(wrong)}")
        values = values.astype(np.float64)  # pd.NA of nullable columns becomes NaN
    array = _matrix(market, values, name)
    try:
        return np.asarray(array, dtype=dtype)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must hold numbers, not {array.dtype}") from None


def _lots(market: Market, targets: TargetsLike) -> np.ndarray:
    """Targets as int64 lots; NaN or fractional cells are an error naming them."""
    targets = _grid_frame(market, targets, "targets")
    if isinstance(targets, pd.DataFrame):
        dtypes = set(targets.dtypes)
        if not all(pd.api.types.is_numeric_dtype(dtype) for dtype in dtypes):
            raise TypeError("targets must hold whole numbers of lots, not text or objects")
        if dtypes == {np.dtype(np.int64)}:
            return _engine.engine_array(_on_market_grid(market, targets, "targets"), np.int64)
        targets = targets.astype(np.float64)
    array = _matrix(market, targets, "targets")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"targets must hold whole numbers of lots, not {array.dtype}")
    if array.dtype == np.int64:
        return _engine.engine_array(array, np.int64)
    if array.dtype.kind in "iub":
        # Unsigned values above the int64 range would wrap; refuse them instead.
        if array.dtype.kind == "u" and array.size and array.max() > np.iinfo(np.int64).max:
            raise ValueError("targets hold values above the int64 range")
        return _engine.engine_array(array.astype(np.int64), np.int64)
    bad = ~np.isfinite(array)
    if bad.any():
        raise ValueError(
            f"targets hold NaN or infinite values at {_cells_text(market, bad)}; a target is "
            "a number of lots, so give 0 for no position (NaN means no position only in the "
            "weights of targets_from_weights)"
        )
    whole = np.trunc(array)
    bad = whole != array
    if bad.any():
        hint = ""
        if (np.abs(array) <= 1.0).all():
            hint = (
                "; these look like weights (fractions of capital): turn them into lots with "
                "tarvix.targets_from_weights(weights, market, capital)"
            )
        raise ValueError(
            f"targets must be whole lots; fractional values at {_cells_text(market, bad)}{hint}"
        )
    limit = float(2**63)
    bad = (whole >= limit) | (whole < -limit)
    if bad.any():
        raise ValueError(f"targets outside the int64 range at {_cells_text(market, bad)}")
    return _engine.engine_array(whole.astype(np.int64), np.int64)


def _cells_text(market: Market, mask: np.ndarray) -> str:
    """The labels of the True cells of `mask` for a message (see `market.cell_labels`)."""
    return cell_labels(mask, market.index, market.symbols)


def _order_types(market: Market, values: Any) -> np.ndarray:
    def code(value: Any) -> int:
        if isinstance(value, _engine.OrderTypeMember):
            return int(value)
        if isinstance(value, (bool, np.bool_)):  # True would read as code 1, a limit order
            raise TypeError(
                f"order_types: {value!r} is no order type; use one of {sorted(_ORDER_TYPES)}"
            )
        if isinstance(value, str) and value.lower() in _ORDER_TYPES:
            return _ORDER_TYPES[value.lower()]
        if isinstance(value, (int, np.integer)) and int(value) in _ORDER_TYPES.values():
            return int(value)
        raise ValueError(
            f"order_types: unknown order type {value!r}; use one of {sorted(_ORDER_TYPES)}"
        )

    if np.isscalar(values) or isinstance(values, _engine.OrderTypeMember):
        return np.full(market.shape, code(values), dtype=np.int8)
    array = _matrix(market, values, "order_types")
    # Factorised unsorted, so names, codes and NaN may mix: each is named if it is no type.
    inverse, uniques = pd.factorize(array.ravel(), use_na_sentinel=False)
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
    return _engine.engine_array(array.astype(np.uint8), np.uint8)


def _per_symbol(market: Market, values: Any, name: str, dtype: Any) -> np.ndarray:
    """One value per symbol; symbols a Series leaves out get 0, which means no own limit."""
    if values is None:
        return np.empty(0, dtype=dtype)
    if np.isscalar(values):
        array = np.full(market.shape[1], to_float(values, name))
    elif isinstance(values, pd.Series):
        extra = values.index.difference(market.symbols, sort=False)
        if len(extra):
            raise ValueError(f"{name} names symbols not in the market: {listed(extra)}")
        if values.index.has_duplicates:
            twice = values.index[values.index.duplicated()].unique()
            raise ValueError(f"{name} gives more than one value for {listed(twice)}")
        if not is_number_dtype(values.dtype):
            raise TypeError(f"{name} must hold numbers, not {values.dtype}")
        array = values.reindex(market.symbols, fill_value=0).to_numpy(np.float64, na_value=np.nan)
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
        raise ValueError(f"{name} holds NaN for {listed(market.symbols[np.isnan(array)])}")
    if dtype == np.int64:
        if (np.trunc(array) != array).any() or (np.abs(array) >= 2.0**63).any():
            raise ValueError(f"{name} must be whole lots within the int64 range")
    return _engine.engine_array(array.astype(dtype), dtype)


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


def _check_snapshot(snapshot: _engine.NativeSnapshot, market: Market) -> None:
    """Refuses a book that does not belong to `market`: one whose next row lies beyond it, or
    one taken on other symbols or whose last row was at another time (see `io`)."""
    rows, next_row = market.shape[0], int(snapshot.next_row)
    again = "resume it on the market it was taken on"
    if next_row > rows:
        raise ValueError(
            f"snapshot: its next row ({next_row}) is beyond the market's {rows} rows; {again}"
        )
    symbols, time = _engine.snapshot_labels(snapshot)
    if symbols is not None and tuple(symbols) != tuple(market.symbols):
        raise ValueError(
            f"snapshot was taken on a market of the symbols {listed(symbols)}, not "
            f"{listed(market.symbols)}; {again}, its symbols in the same order"
        )
    if time is not None and next_row > 0 and int(market.timestamps[next_row - 1]) != time:
        when = _stamps(pd.Index([time, market.timestamps[next_row - 1]]))
        raise ValueError(
            f"snapshot ran to {when[0]}, but the market's row {next_row - 1} is at {when[1]}; "
            f"{again} (rows count from its first row)"
        )


def _snapshot(value: Any) -> _engine.NativeSnapshot | None:
    if value is None or isinstance(value, _engine.NativeSnapshot):
        return value
    if isinstance(value, Result):
        return value.snapshot
    if isinstance(value, Mapping):
        return io.snapshot_from_dict(value)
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
    rebalance: str | pd.DateOffset | Any = None,
) -> pd.DataFrame:
    """Portfolio weights turned into whole lots of each symbol.

    Lots = weight x capital / (close x lot_size), rounded toward zero so that a target never
    spends more than its weight. NaN weights (a warm-up) mean no position. With `band` > 0 a
    symbol's target changes only when the trade it asks for is worth more than `band` x
    capital, which keeps small drifts from turning into orders. With `rebalance`, targets
    change only on the rebalance rows and stand in between, so constant weights do not trade
    every day as prices move. On a market with a quantity step (see
    `Market.with_quantity_step`) the lots are of one step and the targets are in units.

    Parameters
    ----------
    weights : DataFrame or numpy.ndarray
        Fractions of capital per time and symbol (a frame on the market's labels or an array
        of its shape); negative weights are shorts.
    market : Market
        Gives the prices (`close`) and the labels of the result.
    capital : float or pandas.Series
        Money to allocate, one number or a Series per time.
    lot_size : int, default 1
        Units per lot, as in the configuration.
    band : float, default 0.0
        The no-trade band as a fraction of capital.
    rebalance : str, pandas.DateOffset or list of times, optional
        The rows on which targets change: a pandas offset alias ("W", "ME", "QS", ...) for
        the first row of each such period of the market's local calendar, or times, for the
        first row at or after each. Before the first rebalance row, no position. Default:
        every row.

    Returns
    -------
    pandas.DataFrame
        Int64 lots on the market's times and symbols, for `backtest` (float units on a
        market with a quantity step).

    Raises
    ------
    TypeError, ValueError
        When an argument is of the wrong type, shape or range, or weights are infinite.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> close = pd.DataFrame({"A": [10.0, 20.0], "B": [3.0, 3.0]},
    ...                      index=pd.date_range("2024-01-01", periods=2))
    >>> market = tarvix.Market.from_frames(close)
    >>> weights = pd.DataFrame({"A": [0.5, 0.5], "B": [-0.25, -0.25]}, index=close.index)
    >>> tarvix.targets_from_weights(weights, market, 100.0).to_numpy().tolist()
    [[5, -8], [2, -8]]
    >>> tarvix.targets_from_weights(weights, market, 100.0, rebalance="ME").to_numpy().tolist()
    [[5, -8], [5, -8]]
    """
    if not isinstance(market, Market):
        raise TypeError(f"market must be a tarvix.Market, not {type(market).__name__}")
    if lot_size < 1:
        raise ValueError(f"lot_size must be at least 1, not {lot_size}")
    if band < 0:
        raise ValueError(f"band must be >= 0, not {band}")
    step = market.quantity_step
    if step is not None and lot_size != 1:
        raise ValueError(
            f"lot_size ({lot_size}) and the market's quantity_step cannot both be set: the "
            "step is the size of a lot"
        )
    w = _cell_values(market, weights, "weights", np.float64)
    if np.isinf(w).any():
        raise ValueError(f"weights hold infinite values at {_cells_text(market, np.isinf(w))}")
    w = np.nan_to_num(w, nan=0.0)
    if isinstance(capital, pd.Series):
        if not np.array_equal(_index_ns(capital.index, "capital"), market.timestamps):
            raise ValueError("capital must be on the market's times")
        cap = capital.to_numpy(dtype=np.float64, na_value=np.nan)[:, None]
    else:
        cap = np.float64(to_float(capital, "capital"))
    wrong = ~(np.isfinite(cap) & (cap >= 0))
    if wrong.any():
        where = f" at {listed(market.index[wrong[:, 0]])}" if np.ndim(cap) else f", not {cap}"
        raise ValueError(f"capital must be a finite amount of money, 0 or more{where}")
    unit_value = market.matrix("close") * (lot_size if step is None else step.to_numpy())
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        lots = np.trunc(w * cap / unit_value)
    # A weight on a price of 0 buys no whole lot; a number of lots beyond int64 is an error.
    lots[(w == 0) | (unit_value == 0)] = 0.0
    too_many = ~(np.abs(lots) < 2.0**63)
    if too_many.any():
        raise ValueError(
            "weights x capital / (close x lot_size) is beyond the int64 range of lots at "
            f"{_cells_text(market, too_many)}; check the capital and the prices"
        )
    lots = lots.astype(np.int64)
    if rebalance is not None:
        rows = _rebalance_rows(market, rebalance)
        # Each row holds the targets of the last rebalance row at or before it.
        last = np.maximum.accumulate(np.where(rows, np.arange(len(rows)), -1))
        lots = np.where((last >= 0)[:, None], lots[np.maximum(last, 0)], 0)
    if band > 0:
        threshold = band * np.broadcast_to(cap, market.shape)
        held = lots[0].copy()
        for r in range(1, len(lots)):
            change = np.abs(lots[r] - held) * unit_value[r] > threshold[r]
            held = np.where(change, lots[r], held)
            lots[r] = held
    if step is not None:
        return pd.DataFrame(lots * step.to_numpy(), index=market.index, columns=market.symbols)
    return pd.DataFrame(lots, index=market.index, columns=market.symbols)


def _rebalance_rows(market: Market, rebalance: Any) -> np.ndarray:
    """Bool per row: True on the rows where targets may change."""
    rows = np.zeros(market.shape[0], dtype=bool)
    if not len(rows):
        return rows
    if isinstance(rebalance, (str, pd.DateOffset)):
        # Periods of the local calendar: a week or a month begins on the market's clock.
        index = market.index
        local = index.tz_localize(None) if index.tz is not None else index
        try:
            bins = pd.Series(np.arange(len(rows)), index=local).resample(rebalance).first()
        except (TypeError, ValueError) as error:
            raise ValueError(
                f"rebalance: {rebalance!r} is no pandas offset alias ('W', 'ME', 'QS', ...): "
                f"{error}"
            ) from None
        rows[bins.dropna().to_numpy(np.int64)] = True
        return rows
    if np.isscalar(rebalance):
        raise TypeError(
            f"rebalance must be an offset alias, a DateOffset or a list of times, not {rebalance!r}"
        )
    try:
        when = pd.DatetimeIndex(list(rebalance))
        if when.tz is None and market.index.tz is not None:
            when = when.tz_localize(market.index.tz)  # naive times on the market's clock
        times = index_to_ns(when)
    except (TypeError, ValueError) as error:
        raise type(error)(f"rebalance: {error}") from None
    found = np.searchsorted(market.timestamps, times)
    rows[found[found < len(rows)]] = True
    return rows
