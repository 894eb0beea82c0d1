"""Forks of a run from any row, and two runs compared side by side.

May import: `tarvix._engine`, `tarvix._times`, `tarvix.configuration`, `tarvix.market`, and for
type hints only `tarvix.result`. Results come in as arguments (`Result.branch` calls down
here); the results a fork makes are of the class it was given, and new targets reach the
engine's arrays through the converter `tarvix.backtest` left with the run
(`tarvix._engine.Origin`).

A fork reruns a result's rows from one row on with other settings: costs, latency, fill
probabilities, venues, or targets after that row. It starts from the book the run had before
that row, pending orders and the latency generator included, which it reaches from the nearest
fork point the run took on its way (see `tarvix._engine.ForkPoint`), so it costs the rows after
the fork and a few before it. The rows before the fork are the original's, shared; the result
reads as one run, the seam invisible: on unchanged settings a fork is the original bit for bit.
"""

from __future__ import annotations

import dataclasses
import functools
import warnings
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from tarvix import _engine
from tarvix._times import to_ns
from tarvix.configuration import Config, engine_options, resolve, run_periods
from tarvix.market import rows_of

if TYPE_CHECKING:
    from tarvix.result import Result

CONFIG_FIELDS = frozenset(f.name for f in dataclasses.fields(Config))
ORDER_CHANGES = ("targets", "order_types", "limit_prices")
# Fields that describe the book before the fork, which a fork cannot change: the cash it
# started with, what a lot is, what each column holds.
PAST_FIELDS = {
    "starting_cash": "the cash the run started with",
    "lot_size": "the units of the lots already held",
    "instruments": "what the columns already held are",
}
# Scheduled events: those before the fork happened already.
SCHEDULES = ("corporate_actions", "future_rolls")
# The additive figures of a run's totals.
_ADDED = (
    "turnover",
    "total_fees",
    "total_borrow_cost",
    "total_cash_yield",
    "submitted_orders",
    "filled_orders",
    "rejected_orders",
)


def branch(result: Result, at: Any, **changes: Any) -> Result:
    """`result` rerun from row `at` on with `changes`; `Result.branch` calls it.

    Parameters
    ----------
    result : Result
        A result `tarvix.backtest` (or a fork) returned in this process.
    at : int or time
        The first row to rerun: a row of the result (0 is its first, as in ``iloc``; its
        length forks after the last row) or a time (the first row at or after it).
    **changes
        Configuration fields (``commission_bps=2.0``, ``latency_steps=1``,
        ``venues=[...]``, ...) and new `targets`, `order_types` or `limit_prices` (as
        `tarvix.backtest` takes them), which must equal the run's on the rows before `at`.

    Returns
    -------
    Result
        The rows before `at` as the run had them, the rest rerun from the book it had then;
        its `config` is the fork's. Unchanged settings give the original bit for bit.

    Raises
    ------
    ValueError
        When the result holds no inputs to fork from, `at` is not one of its rows, or a
        change would rewrite the rows before `at`.
    TypeError
        When a change is neither a configuration field nor an order matrix.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0, 11.0]},
    ...     index=pd.date_range("2024-01-01", periods=4)))
    >>> targets = pd.DataFrame({"A": [1, 2, 3, 0]}, index=market.index)
    >>> run = tarvix.backtest(market, targets, max_position=5, slippage_model="none")
    >>> dearer = run.branch(2, commission_bps=100.0)
    >>> dearer.fills["fee"].tolist()
    [0.0, 0.0, 0.12, 0.33]
    >>> run.branch(2).equity.equals(run.equity)
    True
    """
    origin = getattr(result, "_origin", None)
    if origin is None:
        raise ValueError(
            f"this result holds no inputs to fork from: {result._no_origin}. Forks rerun a "
            "result that tarvix.backtest (or a fork) returned in this process for targets "
            "traded at the close"
        )
    market = origin.market
    start, end = origin.calls[0].first, origin.calls[-1].last
    k = _fork_row(result, at, start, end)
    unknown = sorted(set(changes) - CONFIG_FIELDS - set(ORDER_CHANGES))
    if unknown:
        raise TypeError(
            f"a fork changes configuration fields and {', '.join(ORDER_CHANGES)}, not {unknown}"
        )
    fields = {name: value for name, value in changes.items() if name in CONFIG_FIELDS}
    _, before = origin.config_at(k)
    kept = before.replace(**fields) if fields else before
    _check_past(before, kept, market, k)
    native = resolve(kept, market)
    orders = _new_orders(origin, {n: v for n, v in changes.items() if n in ORDER_CHANGES}, k)
    if k == end:
        fork = _copy(result)
        fork.config = kept
        fork._origin = dataclasses.replace(
            origin, orders=orders, configs=[*origin.configs, (k, native, kept)]
        )
    else:
        fork = _run_fork(result, origin, k, native, kept, orders)
    fork._monte_carlo = []
    fork._forked_from = (result, k - start, dict(changes))  # for the fork's report
    # The same rows of the same market as the run: its book records them alike.
    symbols, time = _engine.snapshot_labels(result.snapshot)
    if symbols is not None:
        fork.snapshot = _engine.label_snapshot(fork.snapshot, symbols, time)
    return fork


def _fork_row(result: Result, at: Any, start: int, end: int) -> int:
    """The market row of `at`, a row of the result or a time."""
    rows = end - start
    if isinstance(at, (int, np.integer)) and not isinstance(at, (bool, np.bool_)):
        if not 0 <= at <= rows:
            raise ValueError(f"at: row {at} is not a row of the result's {rows} (0 to {rows})")
        return start + int(at)
    try:
        ns = to_ns(at, "at")
    except (TypeError, ValueError) as error:
        raise type(error)(f"at must be a row or a time: {error}") from None
    return start + int(np.searchsorted(result._timestamps, ns, side="left"))


def _check_past(before: Config, after: Config, market: Any, k: int) -> None:
    """Refuses changes that would rewrite what happened before row `k`."""
    for name, what in PAST_FIELDS.items():
        if getattr(after, name) != getattr(before, name):
            raise ValueError(
                f"a fork cannot change {name}: it sets {what}, which the rows before the fork "
                "already used; run the whole backtest again instead"
            )
    last = int(market.timestamps[k - 1]) if k > 0 else None
    for name in SCHEDULES:
        old = [e for e in getattr(before, name) if last is not None and e.when <= last]
        new = [e for e in getattr(after, name) if last is not None and e.when <= last]
        if old != new:
            raise ValueError(
                f"a fork cannot change the {name} up to its first row: they happened already; "
                "change only those at or after the fork's first row"
            )


def _new_orders(origin: _engine.Origin, changes: Mapping[str, Any], k: int) -> _engine.Orders:
    """The order matrices with `changes`, which must leave the rows before `k` as they were."""
    if not changes:
        return origin.orders
    old = origin.orders
    given = dict(changes)
    given.setdefault("targets", old.target_positions)
    if "limit_prices" in given and "order_types" not in given:
        pass  # typed from the limit prices, as `tarvix.backtest` types them
    elif "order_types" not in given:
        given["order_types"] = old.order_types
    given.setdefault("limit_prices", old.limit_prices)
    new = origin.convert(
        given["targets"], order_types=given.get("order_types"), limit_prices=given["limit_prices"]
    )
    new = dataclasses.replace(
        new,
        tradable_mask=old.tradable_mask,
        asset_max_positions=old.asset_max_positions,
        asset_notional_limits=old.asset_notional_limits,
    )
    for name, label in (
        ("target_positions", "targets"),
        ("order_types", "order_types"),
        ("limit_prices", "limit_prices"),
    ):
        if not np.array_equal(getattr(new, name)[:k], getattr(old, name)[:k], equal_nan=True):
            raise ValueError(
                f"a fork cannot change the {label} before its first row: they are what the "
                "run before the fork traded on; give the run's own values there"
            )
    return _engine._own_orders(new)


def _run_fork(
    result: Result,
    origin: _engine.Origin,
    k: int,
    native: _engine.NativeConfig,
    kept: Config,
    orders: _engine.Orders,
) -> Result:
    market = origin.market
    options = _options(origin, kept)
    m = next(i for i, call in enumerate(origin.calls) if call.first <= k < call.last)
    call = origin.calls[m]
    continuing = k > call.first
    if continuing:
        point = max((p for p in call.forks if p.row <= k), key=lambda p: p.row)
        ran_with, ran_kept = origin.config_at(point.row)
        book = _engine.book_at(
            market, origin.orders, ran_with, point, k, _options(origin, ran_kept)
        )
        before, extension, head_drawdown = book.snapshot, book.extension, book.drawdown
    else:
        before, extension, head_drawdown = call.opened, None, 0.0
    # The rest of the call's rows, handed alone, from the book before them.
    piece = _engine.run_span(
        rows_of(market, k, call.last),
        orders.rows(k, call.last),
        native,
        None if before is None else _engine.rebase(before, k),
        0,
        call.last - k,
        options,
        fork_every=origin.fork_every,
        extension=extension,
        continuing=continuing,
    )
    _engine.on_market(piece.forks, k, before)
    for point in piece.forks:
        point.drawdown = max(point.drawdown, head_drawdown)
    raw = piece.raw
    totals = {
        name: getattr(raw, name) - (getattr(call.opened, name) if call.opened is not None else 0)
        for name in _ADDED
    }
    totals["halted_by_risk"] = bool(raw.halted_by_risk)
    totals["max_drawdown"] = max(float(raw.max_drawdown), head_drawdown)
    if k > 0:
        piece.snapshot = _engine.unbase(piece.snapshot, k, before)
    rest = []
    if m + 1 < len(origin.calls):
        # The run's later calls, as it ran them; it warned about their jitter already.
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "stochastic latency is on", RuntimeWarning)
            rest = _engine.run_spans(
                market,
                orders,
                native,
                piece.snapshot,
                origin.calls[m + 1].first,
                origin.calls[-1].last,
                origin.chunk_rows,
                options,
                origin.fork_every,
            )
    periods = (
        result.periods_per_year
        if kept.periods_per_year == result.config.periods_per_year
        else run_periods(kept, market)
    )
    tz, symbols = result._tz, result.symbols
    parts = [type(result)._of_span(span, tz, symbols, kept, periods) for span in (piece, *rest)]
    fork = _assemble(result, k - origin.calls[0].first, parts, continuing, kept)
    parts_totals = [c.totals for c in origin.calls[:m]] + [totals] + [s.totals for s in rest]
    fork.totals = _summed(parts_totals)
    # Later calls were opened from the book the call before them ended with.
    books = [piece.snapshot, *(span.snapshot for span in rest)][: len(rest)]
    later = [
        _engine.Call(old.first, old.last, book, span.totals, span.forks)
        for old, book, span in zip(origin.calls[m + 1 :], books, rest, strict=True)
    ]
    own = [p for p in call.forks if p.row < k] + piece.forks
    fork._origin = dataclasses.replace(
        origin,
        orders=orders,
        calls=[
            *origin.calls[:m],
            _engine.Call(call.first, call.last, call.opened, totals, own),
            *later,
        ],
        configs=[*(c for c in origin.configs if c[0] < k), (k, native, kept)],
    )
    return fork


def _options(origin: _engine.Origin, config: Config) -> _engine.ExtensionOptions | None:
    """The engine's extension options of rows run with `config`, the run's latency seed
    kept."""
    options = engine_options(config)
    seed = None if origin.options is None else origin.options.latency_seed
    if seed is not None and seed != _engine.ExtensionOptions().latency_seed:
        options = options or _engine.ExtensionOptions()
        options.latency_seed = seed
    return options


def _summed(parts: list[dict[str, Any]]) -> dict[str, Any]:
    """The totals of consecutive engine calls, joined as `Result.concat` joins them."""
    totals = {}
    for name in parts[0]:
        values = [part[name] for part in parts]
        if name == "max_drawdown":
            totals[name] = max(values)
        elif name == "halted_by_risk":
            totals[name] = bool(values[-1])
        else:
            totals[name] = sum(values[1:], start=values[0])
    return totals


def _assemble(
    result: Result, head_rows: int, parts: list[Result], continuing: bool, config: Config
) -> Result:
    """The result's first `head_rows` rows followed by `parts`, as one run. The record frames
    are joined when first read (a fork costs its rows, not a copy of every record): when the
    first part continues the run mid-call, its SNAPSHOT_LOADED entry and event are dropped and
    the ledger's end-of-row stamp lands where one run puts it."""
    empty = dict.fromkeys(_engine.RECORD_LISTS, pd.DataFrame())
    stand_ins = [_with_frames(part, empty) for part in parts]
    if head_rows:
        stand_ins.insert(0, _head(result, head_rows, empty))
    # The prices are the result's own, whole: no need to join them from the parts. Positions
    # and adjustment factors, a cell each like the prices, are joined when first read.
    prices = {name: getattr(result, name) for name in ("_close", "_high", "_low")}
    positions = [part._positions for part in stand_ins]
    factors = [part._adjustment for part in stand_ins]
    for part in stand_ins:
        for name in (*prices, "_positions", "_adjustment"):
            setattr(part, name, np.empty((len(part._timestamps), 0)))
    joined = type(result).concat(stand_ins)
    joined.__dict__.update(prices)
    del joined._positions, joined._adjustment
    joined._deferred_curves = {
        "_positions": functools.partial(np.concatenate, positions),
        "_adjustment": functools.partial(_joined_factors, factors),
    }
    joined._frames = {}
    joined._deferred = functools.partial(_joined_frame, result, head_rows, parts, continuing)
    joined.config = config
    joined.initial_equity = result.initial_equity
    return joined


def _joined_frame(
    result: Result, head_rows: int, parts: list[Result], continuing: bool, name: str
) -> pd.DataFrame:
    """The record frame `name` of a fork (see `_assemble`)."""
    frames = [_head(result, head_rows).__getattribute__(name)] if head_rows else []
    frames += [getattr(part, name) for part in parts]
    if name == "ledger":
        joined = _stamp_ledger(frames)
    else:
        joined = _join(frames)
    if continuing and name != "fills":
        # The entry and event the continuing part opened with are the fork's seam.
        seam = len(frames[0])
        assert joined["type"].iloc[seam] == "SNAPSHOT_LOADED"
        joined = joined.drop(index=seam).reset_index(drop=True)
    return joined


def _with_frames(result: Result, frames: Mapping[str, pd.DataFrame]) -> Result:
    copy = _copy(result)
    copy._frames = dict(frames)
    return copy


def _head(result: Result, rows: int, frames: Mapping[str, pd.DataFrame] | None = None) -> Result:
    """The first `rows` rows of `result`: with `frames`, those frames; without, its records
    before its row `rows`, the ledger's last entry stamped with the equity of its last row
    (later rows restamped it in the run)."""
    if frames is None:
        frames = {}
        cut = result._timestamps[rows] if rows < len(result._timestamps) else None
        for name in _engine.RECORD_LISTS:
            frame = result._frame(name)
            if cut is not None:
                stamps = frame["timestamp"].array.asi8
                frame = frame.iloc[: int(np.searchsorted(stamps, cut))].reset_index(drop=True)
            frames[name] = frame
        ledger = frames["ledger"]
        if rows and len(ledger):
            ledger = ledger.copy()
            stamps = ledger["equity_after"].to_numpy(dtype=np.float64, copy=True)
            stamps[-1] = result._equity[rows - 1]
            ledger["equity_after"] = stamps
            frames["ledger"] = ledger
    return type(result)(
        timestamps=result._timestamps[:rows],
        tz=result._tz,
        symbols=result.symbols,
        equity=result._equity[:rows],
        cash=result._cash[:rows],
        positions=result._positions[:rows],
        close=result._close[:rows],
        high=result._high[:rows],
        low=result._low[:rows],
        adjustment_factors=result._adjustment[:rows],
        frames=frames,
        totals=result.totals,
        initial_equity=result.initial_equity,
        config=result.config,
        snapshot=result.snapshot,
        periods_per_year=result.periods_per_year,
    )


def _join(frames: list[pd.DataFrame]) -> pd.DataFrame:
    # Empty frames left out: they must not change the columns' types.
    frames = [frame for frame in frames if len(frame)] or frames[:1]
    return pd.concat(frames, ignore_index=True) if len(frames) > 1 else frames[0].copy()


def _joined_factors(parts: list[np.ndarray]) -> np.ndarray:
    """Consecutive parts' adjustment factors as one run's. The engine restarts them at 1.0
    with every call, so each part's are multiplied by the last of the parts before it."""
    factors = [np.asarray(f, dtype=np.float64) for f in parts]
    carry = np.ones(factors[0].shape[1:])
    for i, f in enumerate(factors):
        # A part after no split needs no product (most runs have none, and it costs a pass
        # over the cells).
        if (carry != 1.0).any():
            factors[i] = f * carry
        if len(f):
            carry = factors[i][-1]
    return np.concatenate(factors)


def _stamp_ledger(ledgers: list[pd.DataFrame]) -> pd.DataFrame:
    """The parts' ledgers joined, with the end-of-row equity stamps of one run.

    The engine writes each row's equity into the last ledger entry. In one run, rows that write
    no entry of their own stamp the entry before them; in a later part that entry is the part's
    SNAPSHOT_LOADED, so the previous part's last entry keeps an older stamp. Walking the
    boundaries from the last, an overwritten SNAPSHOT_LOADED hands its stamp back."""
    ledger = _join(ledgers)
    if len(ledgers) == 1 or ledger.empty:
        return ledger
    stamps = ledger["equity_after"].to_numpy(dtype=np.float64, copy=True)
    # Read at the boundaries only: a whole column of times as objects costs seconds.
    times, kinds = ledger["timestamp"], ledger["type"]
    starts = np.cumsum([0] + [len(frame) for frame in ledgers[:-1]])
    ends = starts + np.array([len(frame) for frame in ledgers])
    for start, end in zip(starts[:0:-1], ends[:0:-1], strict=True):
        if start == 0 or start == end or kinds.iloc[start] != "SNAPSHOT_LOADED":
            continue
        # Overwritten unless the part's first row wrote entries of its own.
        wrote = start + 1 < end and times.iloc[start + 1] == times.iloc[start]
        if not wrote:
            stamps[start - 1] = stamps[start]
    ledger["equity_after"] = stamps
    return ledger


def _copy(result: Result) -> Result:
    copy = type(result).__new__(type(result))
    copy.__dict__.update(result.__dict__)
    copy._frames = dict(result._frames)
    copy.totals = dict(result.totals)
    return copy


def compare(a: Result, b: Result) -> pd.DataFrame:
    """Two runs' statistics side by side, and where the difference in their ending equity
    comes from.

    The attribution splits each run's change in equity (ending less initial) into what it
    paid in fees, in slippage (each fill's gross price against its reference price: the close,
    or the ask for a buy and the bid for a sale under ``use_bid_ask_execution``, times its
    units), in financing (borrow cost less cash yield), and the rest (the trading itself,
    latency included); the parts add up to the change, and their differences to the
    difference.

    Parameters
    ----------
    a, b : Result
        The runs, e.g. a fork and its original.

    Returns
    -------
    pandas.DataFrame
        Columns `a`, `b` and `difference` (a - b); rows under "statistics": `ending_equity`
        and every statistic of `Result.stats`, and under "attribution": `fees`, `slippage`,
        `financing`, `other` and `total`, each as its effect on equity (a cost is negative).

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0, 11.0]},
    ...     index=pd.date_range("2024-01-01", periods=4)))
    >>> targets = pd.DataFrame({"A": [1, 2, 3, 0]}, index=market.index)
    >>> run = tarvix.backtest(market, targets, max_position=5, slippage_model="none")
    >>> table = tarvix.compare(run.branch(2, commission_bps=100.0), run)
    >>> table.loc["attribution", "difference"].round(2).tolist()
    [-0.45, 0.0, 0.0, 0.0, -0.45]
    """
    stats = pd.DataFrame({"a": a.stats(), "b": b.stats()})
    ending = pd.DataFrame({"a": [_ending(a)], "b": [_ending(b)]}, index=pd.Index(["ending_equity"]))
    parts = pd.DataFrame({"a": _attribution(a), "b": _attribution(b)})
    table = pd.concat(
        {"statistics": pd.concat([ending, stats]), "attribution": parts}, names=["", "name"]
    )
    table["difference"] = table["a"] - table["b"]
    return table


def _ending(result: Result) -> float:
    equity = result._equity
    return float(equity[-1]) if len(equity) else result.initial_equity


def _attribution(result: Result) -> pd.Series:
    totals = result.totals
    fees = float(totals["total_fees"])
    financing = float(totals["total_borrow_cost"]) - float(totals["total_cash_yield"])
    slippage = _slippage(result)
    change = _ending(result) - result.initial_equity
    return pd.Series(
        {
            "fees": -fees,
            "slippage": -slippage,
            "financing": -financing,
            "other": change + fees + slippage + financing,
            "total": change,
        }
    )


def _slippage(result: Result) -> float:
    """What the fills paid against their reference prices, in money."""
    fills = result._frame("fills", ("timestamp", "symbol", "quantity", "gross_price"))
    if fills.empty:
        return 0.0
    rows = np.searchsorted(result._timestamps, fills["timestamp"].array.asi8)
    columns = fills["symbol"].cat.codes.to_numpy()
    quantity = fills["quantity"].to_numpy(np.float64)
    reference = result._close[rows, columns]
    origin = getattr(result, "_origin", None)
    if result.config.use_bid_ask_execution and origin is not None:
        start = origin.calls[0].first
        market = origin.market
        bid = market.matrix("bid")[rows + start, columns]
        ask = market.matrix("ask")[rows + start, columns]
        reference = np.where(quantity > 0, ask, bid)
    units = quantity * float(result.config.lot_size)
    return float(np.sum((fills["gross_price"].to_numpy(np.float64) - reference) * units))
