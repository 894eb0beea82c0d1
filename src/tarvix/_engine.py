"""The one door into the native core: every call to `_tarvix` and `tarvix._columns` is here.

May import: `_tarvix`, `tarvix._columns`, `tarvix._exact`, `tarvix.market`. Every other module
of the package speaks `Market`, `Config` and `Result`, and reaches the engine through this one.

What crosses here, in both directions:

- native facts as plain values: the configuration's defaults (`CONFIG_DEFAULTS`,
  `VENUE_DEFAULTS`), enumeration names (`ENUMERATIONS`), the order types and audit event types;
- configurations: plain values (columns and time stamps already resolved) to the native record
  (`native_config`) and back (`config_values`), and the engine's own verdict on them
  (`config_refusal`);
- runs: the engine's arrays (`engine_array`, `Orders`), one engine call over a span of rows
  (`run_span`; an engine `Session` when extension options are given, fork points are
  taken or a strategy's loop drives it row by row) and the chunk loop of consecutive spans
  (`run_spans`), each giving a `Span`;
- records: the result's record lists as DataFrames and its curves as arrays, read through the
  private extension `tarvix._columns` as views into the native records (`record_frame`,
  `curves`), as plain arrays for code that reads them (`record_arrays`), and a session's exits
  on positions (`exit_frame`);
- trade kernels: the passes of `tarvix.trades` over every fill, flow and bar of a trade, done
  natively (`execution_runs`, `result_execution_runs`, `trade_runs`, `trade_prices`,
  `trade_excursions`), which take a second thread on large inputs (`two_threads_from`),
  except within `kernels_on_one_thread` (a task in a worker); and the rows that hold a
  position (`held_rows`);
- snapshots: their fields as plain values (`snapshot_values`, `snapshot_from_values`), copies,
  and their rebasing onto a span of rows (`rebase`, `unbase`).

Record frames: one row per record, in the engine's order, on a RangeIndex, one column per
field of the native record in the record's order, with three changes: `timestamp` is in the
market's time zone (naive for a naive market); `asset` becomes `symbol`, categorical over the
market's symbols in their
order (NaN where the record concerns the whole book, asset -1, or names no column); the
enumerations `type` and `order_type` are categorical over every member name in code order, so
that frames of different runs share one dtype and counts by type list the types that never
occurred. Every column is a read-only view into the native records whose base keeps the native
result alive; pandas copies a column before its first change (see `copy_on_write`), so a
change never reaches the native result or another frame of it.

The fills frame has one row per execution of a child order at one venue: `order_id` (the child),
`parent_order_id`, `price` (after latency), `quantity` (lots, positive buys, negative sells),
`remaining_quantity` (of the parent order, after this fill), `fee`, `venue_id`, `gross_price`
(after slippage, before latency), `maker_fee_bps`, `taker_fee_bps`, `net_price` (price plus fee
per unit) and `order_type`, and one column more, `booked`: False for the fills of an execution
that booking refused for cash (see `booked_mask`). The events frame is the audit trail: `order_id`,
`parent_order_id`, `type` and `value`, whose meaning depends on the type (for example the
ordered quantity of ORDER_SUBMITTED or the drawdown that tripped RISK_KILL_SWITCH). The ledger
frame is the cash ledger: `sequence`, `order_id`, `parent_order_id`, `type`, `quantity`,
`remaining_quantity`, `price`, `cash_after`, `equity_after` (the row's equity once the row is
closed) and `value`.
"""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import importlib
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from tarvix._exact import INT64, UINT64
from tarvix.market import FIELDS as MARKET_FIELDS
from tarvix.market import Market, rows_of

try:
    import _tarvix

    # By name: the import checker sees no Python file of a compiled module, and would read
    # `from tarvix import _columns` as an import of the whole package.
    _columns = importlib.import_module("tarvix._columns")
except ImportError as error:  # pragma: no cover - a broken installation
    raise ImportError(
        f"tarvix's native modules could not be loaded ({error}); build and install the "
        "package with `bash scripts/bootstrap.sh` (or `pip install .`) and import it from "
        "outside the source folder"
    ) from error

NativeConfig = _tarvix.BacktestConfig
NativeSnapshot = _tarvix.EngineSnapshot
NativeExtensionSnapshot = _tarvix.ExtensionSnapshot
NativeResult = _tarvix.BacktestResult
OrderTypeMember = _tarvix.OrderType
ExtensionOptions = _tarvix.ExtensionOptions

ENGINE_ROWS_PER_YEAR = 252.0
"""The rows a year the engine accrues financing over: every row is 1/252 of a year to it."""
NO_POSITION_CAP = int(np.iinfo(np.int64).max)
"""The engine's position limit that caps nothing (its limit is a whole number of lots)."""


# ---- native facts as plain values ----


def _names(enum: Any) -> tuple[str, ...]:
    """The lowercase member names of a native enumeration in code order. The codes are 0, 1,
    2, ..., so they index the names (an enumeration with gaps fails here, at import)."""
    names = {int(member): name.lower() for name, member in enum.__members__.items()}
    return tuple(names[code] for code in range(len(names)))


_ENUMS = {
    enum.__name__: enum
    for enum in (
        _tarvix.SlippageModel,
        _tarvix.DataMode,
        _tarvix.LatencyDriftModel,
        _tarvix.CorporateActionType,
        _tarvix.InstrumentType,
        _tarvix.OrderType,
        _tarvix.AuditEventType,
    )
}
ENUMERATIONS: dict[str, tuple[str, ...]] = {name: _names(enum) for name, enum in _ENUMS.items()}
"""Lowercase member names, in code order, of each native enumeration, by its class name."""

ORDER_TYPES: dict[str, int] = {name: code for code, name in enumerate(ENUMERATIONS["OrderType"])}
EVENT_TYPES: tuple[str, ...] = tuple(name.upper() for name in ENUMERATIONS["AuditEventType"])
"""The audit event type names in code order, as the frames' `type` categories spell them."""

# The record-list fields of the configuration and the native record type of each.
_LISTS = {
    "venues": _tarvix.Venue,
    "corporate_actions": _tarvix.CorporateAction,
    "future_rolls": _tarvix.FutureRoll,
    "instruments": _tarvix.Instrument,
}


def _fields(record: Any) -> tuple[str, ...]:
    """The field names of a native record (its public attributes)."""
    return tuple(name for name in dir(record) if not name.startswith("_"))


_RECORD_FIELDS = {name: _fields(kind()) for name, kind in _LISTS.items()}


def _plain(value: Any) -> Any:
    """A native field value as a plain one: enumeration members as lowercase names, lists as
    tuples."""
    if hasattr(type(value), "__members__"):
        return value.name.lower()
    if isinstance(value, list):
        return tuple(value)
    return value


_DEFAULT_CONFIG = _tarvix.BacktestConfig()
CONFIG_FIELDS: tuple[str, ...] = _fields(_DEFAULT_CONFIG)
CONFIG_DEFAULTS: dict[str, object] = {
    name: _plain(getattr(_DEFAULT_CONFIG, name)) for name in CONFIG_FIELDS if name not in _LISTS
}
"""The engine's default of every scalar configuration field (enumerations by lowercase name)."""
CONFIG_ENUMERATIONS: dict[str, str] = {
    name: type(getattr(_DEFAULT_CONFIG, name)).__name__
    for name in CONFIG_DEFAULTS
    if hasattr(type(getattr(_DEFAULT_CONFIG, name)), "__members__")
}
"""The native enumeration class name of each enumeration field of the configuration."""
VENUE_DEFAULTS: dict[str, object] = {
    name: _plain(getattr(_tarvix.Venue(), name)) for name in _RECORD_FIELDS["venues"]
}
INSTRUMENT_DEFAULTS: dict[str, object] = {
    name: _plain(getattr(_tarvix.Instrument(), name)) for name in _RECORD_FIELDS["instruments"]
}


_OPTIONS = ExtensionOptions()
EXTENSION_DEFAULTS: dict[str, object] = {
    name: getattr(_OPTIONS, name)
    for name in (
        "sells_first",
        "leverage_on_equity",
        "fee_per_unit",
        "fee_per_order",
        "min_fee_per_order",
        "max_fee_fraction",
    )
}
"""The engine's extension options that the package sets, at the engine's defaults (all off)."""


def extension_options(values: Mapping[str, Any]) -> ExtensionOptions | None:
    """The engine's extension options of plain values (names of `EXTENSION_DEFAULTS`), or None
    when every one is off: a run without extensions then goes through the engine exactly as
    the engine's own entry point runs it."""
    if all(values[name] == default for name, default in EXTENSION_DEFAULTS.items()):
        return None
    return ExtensionOptions(**{name: values[name] for name in EXTENSION_DEFAULTS})


def member_name(enumeration: str, value: object) -> str | None:
    """The lowercase name of `value` when it is a member of the native enumeration named
    `enumeration`, else None."""
    enum = _ENUMS[enumeration]
    return value.name.lower() if isinstance(value, enum) else None


def _native_value(value: Any, current: Any) -> Any:
    if hasattr(type(current), "__members__"):
        return type(current).__members__[value.upper()]
    return value


def _native_record(kind: type, values: Mapping[str, Any]) -> Any:
    record = kind()
    for name, value in values.items():
        setattr(record, name, _native_value(value, getattr(record, name)))
    return record


def native_config(values: Mapping[str, Any], base: NativeConfig | None = None) -> NativeConfig:
    """The native configuration of plain values.

    Scalar fields by name (enumerations by lowercase name); `venues`, `corporate_actions`,
    `future_rolls` and `instruments` as lists of dicts of the native record's fields, with
    columns and time stamps already resolved. Fields left out keep the engine's defaults, or
    the values of `base` (which is copied, never changed).
    """
    native = _tarvix.BacktestConfig() if base is None else copy_config(base)
    for name, value in values.items():
        if name in _LISTS:
            setattr(native, name, [_native_record(_LISTS[name], record) for record in value])
        else:
            setattr(native, name, _native_value(value, getattr(native, name)))
    return native


def record_values(field: str, value: object) -> dict[str, Any] | None:
    """The plain fields of `value` when it is a native record of the list field `field`
    ("venues", ...), else None."""
    if not isinstance(value, _LISTS[field]):
        return None
    return {name: _plain(getattr(value, name)) for name in _RECORD_FIELDS[field]}


def config_values(native: NativeConfig) -> dict[str, Any]:
    """The plain values of a native configuration, in the form `native_config` takes."""
    values: dict[str, Any] = {
        name: _plain(getattr(native, name)) for name in CONFIG_FIELDS if name not in _LISTS
    }
    for name in _LISTS:
        values[name] = [record_values(name, record) for record in getattr(native, name)]
    return values


def copy_config(native: NativeConfig) -> NativeConfig:
    """A native configuration of its own with every field of `native` (list fields copy their
    records when assigned, so this is a deep copy)."""
    copy = _tarvix.BacktestConfig()
    for name in CONFIG_FIELDS:
        setattr(copy, name, getattr(native, name))
    return copy


_CHECK_MARKET = np.ones((1, 1))


@functools.lru_cache(maxsize=256)
def _refusal(items: tuple[tuple[str, Any], ...]) -> str | None:
    try:
        _tarvix.run_backtest_matrix(
            np.zeros(1, np.int64),
            *[_CHECK_MARKET] * len(MARKET_FIELDS),
            np.zeros((1, 1), np.int64),
            np.zeros((1, 1), np.int8),
            _CHECK_MARKET,
            np.empty(0, np.uint8),
            np.empty(0, np.int64),
            np.empty(0),
            config=native_config(dict(items)),
            start_row=0,
            end_row=0,
        )
    except ValueError as error:
        return str(error)
    return None


@functools.lru_cache(maxsize=256)
def _options_refusal(items: tuple[tuple[str, Any], ...]) -> str | None:
    one = np.ones(1)
    try:
        _tarvix.EngineSession(
            np.zeros(1, np.int64),
            *[_CHECK_MARKET] * len(MARKET_FIELDS),
            np.empty(0, np.uint8),
            np.empty(0, np.int64),
            one[:0],
            options=ExtensionOptions(**dict(items)),
        )
    except ValueError as error:
        return str(error)
    return None


def options_refusal(values: Mapping[str, Any]) -> str | None:
    """The engine's message when it refuses the extension options `values` (names of
    `EXTENSION_DEFAULTS`), else None; asked of a session it opens on one row and never runs."""
    return _options_refusal(tuple(values.items()))


def config_refusal(values: Mapping[str, Any]) -> str | None:
    """The engine's message when it refuses the scalar configuration `values` at the start of
    a run, else None.

    The engine is asked, on one row it does not run, so that its rules stay written in one
    place: the engine's input checks.
    """
    return _refusal(tuple(values.items()))


# ---- the engine's arrays ----


def engine_array(values: Any, dtype: Any) -> np.ndarray:
    """`values` C-contiguous, aligned and of the engine's exact `dtype`, copied only when needed.

    The market may have travelled: a Dask worker hands over unaligned arrays, whose buffer
    format the engine refuses, so every array goes through here.
    """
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


@dataclasses.dataclass(frozen=True)
class Orders:
    """The order inputs of a run as the engine takes them (see `engine_array`).

    Per cell (rows, symbols): `target_positions` (int64 lots), `order_types` (int8 codes),
    `limit_prices` (float64, NaN for none). Per row: `tradable_mask` (uint8, or empty for every
    row). Per symbol: `asset_max_positions` (int64) and `asset_notional_limits` (float64), each
    empty for none.
    """

    target_positions: np.ndarray
    order_types: np.ndarray
    limit_prices: np.ndarray
    tradable_mask: np.ndarray
    asset_max_positions: np.ndarray
    asset_notional_limits: np.ndarray

    def rows(self, first: int, last: int) -> Orders:
        """The inputs of rows [first, last), views of these."""
        mask = self.tradable_mask
        return dataclasses.replace(
            self,
            target_positions=self.target_positions[first:last],
            order_types=self.order_types[first:last],
            limit_prices=self.limit_prices[first:last],
            tradable_mask=mask[first:last] if len(mask) else mask,
        )


# ---- runs ----

# The figures a run adds to the book; the native result holds them cumulative across resumed
# runs, a span holds its own.
_TOTALS = (
    "turnover",
    "total_fees",
    "total_borrow_cost",
    "total_cash_yield",
    "submitted_orders",
    "filled_orders",
    "rejected_orders",
)
RECORD_LISTS = ("fills", "ledger", "events")
# Every total a run reports (`Span.totals`).
TOTALS = (*_TOTALS, "halted_by_risk", "max_drawdown")


@dataclasses.dataclass
class Span:
    """What one engine call over rows of a market gives the package, as plain arrays.

    `timestamps`, `equity`, `cash` (rows), `positions`, `close`, `high`, `low` and
    `adjustment_factors` (rows, symbols) are the span's rows, views into the native result
    `raw` and the market while `raw` is held; `frames` holds the record frames already read
    (all of them once detached), and a strategy's orders and exits (functions that make the
    frames, until detached);
    `totals` are the span's own figures, `initial_equity` the equity it started from and
    `snapshot` the book after it.
    """

    timestamps: np.ndarray
    equity: np.ndarray
    cash: np.ndarray
    positions: np.ndarray
    close: np.ndarray
    high: np.ndarray
    low: np.ndarray
    adjustment_factors: np.ndarray
    totals: dict[str, Any]
    initial_equity: float
    snapshot: NativeSnapshot
    raw: NativeResult | None
    frames: dict[str, pd.DataFrame] = dataclasses.field(default_factory=dict)
    # The exits' state after the span, as `extension_values` (None when it ran without them).
    extension: dict[str, list] | None = None
    # The books a fork can start from, taken as the span ran (see `ForkPoint`).
    forks: list[ForkPoint] = dataclasses.field(default_factory=list)

    def detach(self, symbols: Iterable[Any], tz: Any) -> None:
        """Copies out everything that refers into the native result and lets it go, so that
        its memory (the record lists above all) is freed; the frames' times in `tz`."""
        if self.raw is None:
            return
        for name in RECORD_LISTS:
            if name not in self.frames:
                self.frames[name] = record_frame(self.raw, name, symbols, tz=tz)
        # A frame made on first use (a strategy's orders, exits) is made now, while raw lives.
        self.frames = {
            name: (frame() if callable(frame) else frame).copy()
            for name, frame in self.frames.items()
        }
        for name in ("equity", "cash", "positions", "close", "high", "low", "adjustment_factors"):
            setattr(self, name, np.array(getattr(self, name)))
        self.snapshot = copy_snapshot(self.snapshot)
        self.raw = None


@dataclasses.dataclass
class ForkPoint:
    """The book before one row of a run, taken as the run went by: what a fork of the run
    starts from (after running the few rows from here to the fork, see `book_at`).

    `row` and `snapshot` count on the whole market. `drawdown` is the largest end-of-row
    drawdown of the rows before `row` of the engine call that took the point (a fork's own
    call restarts the engine's count).
    """

    row: int
    book: NativeSnapshot
    extension: NativeExtensionSnapshot
    drawdown: float
    # (first, before) of `unbase`, applied when the book is first read: most points are
    # never read, and renumbering each costs a copy of the snapshot.
    renumber: tuple[int, NativeSnapshot | None] | None = None

    @property
    def snapshot(self) -> NativeSnapshot:
        """The book, numbered on the whole market."""
        if self.renumber is not None:
            first, before = self.renumber
            self.book, self.renumber = unbase(self.book, first, before), None
        return self.book


# A run keeps about this many fork points, so a fork reruns at most a thirty-second of it
# before its own rows; they are never fewer than this many rows apart, so that short runs pay
# next to nothing for them.
FORK_POINTS, FORK_MIN_ROWS = 32, 64


def fork_spacing(rows: int) -> int:
    """Rows between the fork points of a run of `rows` rows."""
    return max(FORK_MIN_ROWS, -(-rows // FORK_POINTS))


def run_span(
    market: Market,
    orders: Orders,
    config: NativeConfig,
    snapshot: NativeSnapshot | None,
    start_row: int,
    end_row: int,
    options: ExtensionOptions | None = None,
    *,
    at_open: bool = False,
    extension: Mapping[str, Any] | NativeExtensionSnapshot | None = None,
    drive: Callable[[Session], None] | None = None,
    fork_every: int | None = None,
    continuing: bool = False,
) -> Span:
    """One engine call over rows [start_row, end_row) of `market` and `orders`.

    With extension `options`, one engine `Session` runs them (executing at the market's open
    when `at_open`), whose exits on positions the span keeps as its frame "exits" (see
    `exit_frame`) and the exits' state after it as its `extension`. `extension` resumes the
    extensions' state and the latency generator (as `extension_values` gives it, or native).
    With `fork_every`, the session takes a `ForkPoint` every that many rows (the same result
    bit for bit). `continuing` resumes a run in the middle (a fork): the snapshot's ledger
    numbering is taken one lower, so that the session's own SNAPSHOT_LOADED entry, which the
    caller drops, leaves the run's entries their numbers.

    A session runs the rows of `orders` in advances of `fork_every` rows (all at once
    without), or `drive(session)` advances it row by row (a strategy's loop, which places its
    own orders: `orders` then gives only the tradable mask and the per-symbol limits)."""
    plain = not (at_open or continuing or drive or fork_every or extension is not None)
    if options is None and plain:
        inputs = (
            engine_array(market.timestamps, np.int64),
            *(engine_array(market.matrix(name), np.float64) for name in MARKET_FIELDS),
        )
        raw = _tarvix.run_backtest_matrix(
            *inputs,
            orders.target_positions,
            orders.order_types,
            orders.limit_prices,
            orders.tradable_mask,
            orders.asset_max_positions,
            orders.asset_notional_limits,
            config=config,
            snapshot=snapshot,
            start_row=start_row,
            end_row=end_row,
        )
        return _span_of(raw, market, config, snapshot, start_row, end_row)
    options = options if options is not None else ExtensionOptions()
    session = Session(
        market, orders, config, options, snapshot, extension, start_row, end_row, at_open,
        continuing,
    )  # fmt: skip
    forks = []
    if drive is None:
        end = max(start_row, min(end_row, market.shape[0]))
        step = fork_every or max(end - start_row, 1)
        for first in range(start_row, end, step):
            last = min(first + step, end)
            if fork_every is not None:
                forks.append(session.fork_point(first))
            session.advance_rows(
                orders.target_positions[first:last],
                orders.order_types[first:last],
                orders.limit_prices[first:last],
            )
    else:
        drive(session)
    exits = len(options.stop_loss) or len(options.take_profit) or len(options.trailing_stop)
    # The exits' state goes on to the next span when the run may hold exits or stop orders; a
    # driven run may attach exits to its orders.
    keep = drive is not None or exits or at_open or extension is not None
    span = session.finish(
        record_exits=bool(exits) or drive is not None, keep_extension=keep, later=drive is not None
    )
    span.forks = forks
    return span


def _continued(snapshot: NativeSnapshot) -> NativeSnapshot:
    """`snapshot` with its ledger numbering one lower: the SNAPSHOT_LOADED entry a session
    opened from it writes takes the number before the run's next one, and is dropped."""
    copy = copy_snapshot(snapshot)
    copy.next_ledger_sequence = snapshot.next_ledger_sequence - 1
    return copy


def book_at(
    market: Market,
    orders: Orders,
    config: NativeConfig,
    point: ForkPoint,
    row: int,
    options: ExtensionOptions | None = None,
) -> ForkPoint:
    """The book before `row`: the rows from `point` to `row` run again (handed those rows
    alone) with the orders and configuration they ran with."""
    if row == point.row:
        return point
    session = Session(
        rows_of(market, point.row, row),
        orders.rows(point.row, row),
        config,
        options if options is not None else ExtensionOptions(),
        rebase(point.snapshot, point.row),
        point.extension,
        0,
        row - point.row,
        at_open=False,
        continuing=True,
    )
    session.advance_rows(
        orders.target_positions[point.row : row],
        orders.order_types[point.row : row],
        orders.limit_prices[point.row : row],
    )
    end = session.fork_point(row)
    return ForkPoint(
        row,
        unbase(end.snapshot, point.row, point.snapshot),
        end.extension,
        max(point.drawdown, end.drawdown),
    )


def on_market(points: list[ForkPoint], first: int, before: NativeSnapshot | None) -> None:
    """Fork points a call handed rows from `first` on took, numbered on the whole market (see
    `unbase`; `before` is the book the call started from)."""
    if first == 0:
        return
    for point in points:
        book = point.snapshot  # any earlier renumbering first
        point.row += first
        point.book, point.renumber = book, (first, before)


def _span_of(
    raw: NativeResult,
    market: Market,
    config: NativeConfig,
    snapshot: NativeSnapshot | None,
    start_row: int,
    end_row: int,
) -> Span:
    """The Span of a native result over rows [start_row, end_row) of `market`."""
    rows, cols = market.shape
    span = slice(start_row, end_row)
    read = curves(raw)
    totals = {name: getattr(raw, name) for name in _TOTALS}
    if snapshot is not None:
        totals = {name: value - getattr(snapshot, name) for name, value in totals.items()}
    totals["halted_by_risk"] = bool(raw.halted_by_risk)
    totals["max_drawdown"] = float(raw.max_drawdown)
    close = market.matrix("close")
    return Span(
        timestamps=market.timestamps[span],
        equity=read["equity"][span],
        cash=read["cash"][span],
        positions=raw.positions.reshape(rows, cols)[span],
        close=close[span],
        high=market.matrix("high")[span],
        low=market.matrix("low")[span],
        adjustment_factors=read["adjustment_factors"][span],
        totals=totals,
        initial_equity=initial_equity(config, snapshot, close, start_row),
        snapshot=raw.snapshot,
        raw=raw,
    )


def run_spans(
    market: Market,
    orders: Orders,
    config: NativeConfig,
    snapshot: NativeSnapshot | None,
    start_row: int,
    end_row: int,
    chunk_rows: int | None = None,
    options: ExtensionOptions | None = None,
    fork_every: int | None = None,
    *,
    at_open: bool = False,
    extension: Mapping[str, Any] | None = None,
) -> list[Span]:
    """Rows [start_row, end_row) in consecutive spans of `chunk_rows` (None: one span), with
    extension `options` (see `run_span`; `at_open` and the exits' state `extension` to start
    from go to it when given).

    Each span is one engine call handed only its own rows, continuing from the previous
    span's snapshot, so the engine's memory follows the span, not the whole history; each is
    detached from its native result before the next runs. The engine numbers rows from the
    start of what it is handed, so a snapshot is rebased to each span and numbered on the
    whole market again afterwards: each span's `snapshot` is the book after it on the whole
    market's rows, and the first span's `initial_equity` the equity the whole run starts from.
    With `fork_every`, each span takes its fork points (numbered on the whole market).
    """
    # Only what a run of exits or of the open needs goes to run_span besides the options.
    session = (
        {} if not at_open and extension is None else {"at_open": at_open, "extension": extension}
    )
    if chunk_rows is None:
        return [run_span(market, orders, config, snapshot, start_row, end_row, options,
                         fork_every=fork_every, **session)]  # fmt: skip
    if isinstance(chunk_rows, bool) or not isinstance(chunk_rows, (int, np.integer)):
        raise TypeError(f"chunk_rows must be a whole number of rows, not {chunk_rows!r}")
    if chunk_rows < 1:
        raise ValueError(f"chunk_rows must be at least 1, not {chunk_rows}")
    starts = range(start_row, end_row, int(chunk_rows))
    if len(starts) <= 1:
        return [run_span(market, orders, config, snapshot, start_row, end_row, options,
                         fork_every=fork_every, **session)]  # fmt: skip
    jitter_warning(config, len(starts), "chunked run", stacklevel=3)  # via backtest
    spans = []
    current = snapshot
    for first in starts:
        last = min(first + int(chunk_rows), end_row)
        given = None if current is None else rebase(current, first)
        span = run_span(
            rows_of(market, first, last),
            orders.rows(first, last),
            config,
            given,
            0,
            last - first,
            options,
            fork_every=fork_every,
            **session,
        )
        if span.extension is not None:
            session = {"at_open": at_open, "extension": span.extension}
        # The span's native result (its record lists above all) is freed.
        span.detach(market.symbols, market.index.tz)
        on_market(span.forks, first, current)
        current = span.snapshot = unbase(span.snapshot, first, current)
        spans.append(span)
    spans[0].initial_equity = initial_equity(config, snapshot, market.matrix("close"), start_row)
    return spans


def cost_rate(config: NativeConfig) -> float:
    """The cost per unit of notional an order can be known to pay before it executes: the
    commission, the highest venue taker fee (less its maker rebate) and the fixed slippage."""
    venue = max((v.taker_fee_bps - v.maker_fee_bps for v in config.venues), default=0.0)
    slippage = 0.0 if config.slippage_model == _tarvix.SlippageModel.NONE else config.slippage_bps
    return (config.commission_bps + max(venue, 0.0) + slippage) * 1e-4


class Session:
    """An engine session over rows [start_row, end_row) of `market` (see `run_span`), with
    what a loop that drives it a row at a time reads between rows: the book (`cash`,
    `equity`, `positions`), the last row's fills and submitted orders.

    A loop that drives it moves `due` on instead of running rows with no new order: the rows
    before `due` not run yet run, every symbol keeping its working order, when they are next
    needed (before the book is read, before a row with orders and at `finish`). Most rows of
    most strategies order nothing, and one native call for a stretch of them costs far less
    than one per row; the book read after them is the same.

    The orders of a row are those of the symbols that place a new one (`advance`): each
    replaces the symbol's working order, every other symbol keeps its own; they execute in the
    order given, and may attach exits to the position they open. The market executes at its
    open when `at_open`; `options` are the configuration's extensions. `finish` gives the
    run's Span.
    """

    def __init__(
        self,
        market: Market,
        orders: Orders,
        config: NativeConfig,
        options: ExtensionOptions,
        snapshot: NativeSnapshot | None,
        extension_snapshot: Mapping[str, Any] | NativeExtensionSnapshot | None,
        start_row: int,
        end_row: int,
        at_open: bool,
        continuing: bool = False,
    ) -> None:
        self._market = market
        self._config = config
        self._snapshot = snapshot
        self._start_row = start_row
        self._end_row = end_row
        # The session reads these in place for its whole life.
        self._inputs = (
            engine_array(market.timestamps, np.int64),
            *(engine_array(market.matrix(name), np.float64) for name in MARKET_FIELDS),
            orders.tradable_mask,
            orders.asset_max_positions,
            orders.asset_notional_limits,
        )
        self._open = engine_array(market.matrix("open"), np.float64) if at_open else None
        self._native = _tarvix.EngineSession(
            *self._inputs,
            config=config,
            snapshot=_continued(snapshot) if continuing else snapshot,
            start_row=start_row,
            end_row=end_row,
            open=self._open,
            options=options,
            extension_snapshot=extension_from_values(extension_snapshot),
        )
        # Rows before `due` run with no new order when next needed; `_ran` rows have run.
        self.due = self._ran = start_row
        # The orders of the next row that places any, filled in place (see `advance`).
        self.row = _tarvix.OrderRow(len(market.symbols))
        self._submitted = self.row.submitted
        self.lot_size = int(config.lot_size)
        self.cost_rate = cost_rate(config)
        # The exits fired, once finished: one dict each (row, asset, parent_order_id, kind as
        # a lowercase name, trigger_price).
        self.exits: list[dict[str, Any]] = []

    def _run_quiet(self) -> None:
        """Runs the rows before `due` not run yet, with no new order."""
        rows = self.due - self._ran
        if rows > 0:
            self._ran = self.due
            self._native.advance_keeping(rows)

    def advance_rows(
        self, targets: np.ndarray, order_types: np.ndarray, limit_prices: np.ndarray
    ) -> None:
        """Runs the next rows of these targets, order types and limit prices, (rows, symbols)
        each."""
        self._run_quiet()
        self._native.advance(
            np.ascontiguousarray(targets),
            np.ascontiguousarray(order_types),
            np.ascontiguousarray(limit_prices),
        )

    def advance(self) -> np.ndarray:
        """Runs the next row with the orders filled into `row`, then clears them.

        `row` holds one value per symbol in each of its arrays: `new_orders` is 1 where the
        symbol places a new order, which replaces its working order (every other symbol keeps
        its own), with its `target_positions`, `order_types`, `limit_prices`, `stop_prices`
        and the exits it attaches to the position it opens (`stop_losses`, `take_profits`,
        `trailing_stops`); `execution_order` is the order in which the symbols execute, a
        permutation of their positions. Clearing leaves no new order, the targets and the
        execution order as they were.

        Returns the parent order id each symbol submitted (0: none; the orders that exits
        placed aside), a read-only view that the next call overwrites.
        """
        self._run_quiet()
        self._native.advance_row(self.row)
        self._ran += 1
        self.row.clear()
        return self._submitted

    def fork_point(self, row: int) -> ForkPoint:
        """The book before `row`, the next row to run."""
        self._run_quiet()
        native = self._native
        return ForkPoint(row, native.snapshot, native.extension_snapshot, native.max_drawdown)

    @property
    def cash(self) -> float:
        self._run_quiet()
        return self._native.cash

    @property
    def equity(self) -> float:
        """Equity at the close of the last row run (the starting cash before any)."""
        self._run_quiet()
        return self._native.equity

    @property
    def positions(self) -> np.ndarray:
        """Lots per symbol, a copy."""
        self._run_quiet()
        return self._native.positions

    def new_fills(self) -> pd.DataFrame:
        """The fills of the last row, as a small frame: symbol, quantity, price, fee,
        parent_order_id, order_id."""
        # The native session counts what a call added from the start of its last row, so after
        # a stretch of quiet rows these are still the last row's fills.
        self._run_quiet()
        fills = self._native.new_fills
        symbols = self._market.symbols
        return pd.DataFrame(
            {
                "symbol": [symbols[f.asset] for f in fills],
                "quantity": np.array([f.quantity for f in fills], dtype=np.int64),
                "price": np.array([f.price for f in fills], dtype=np.float64),
                "fee": np.array([f.fee for f in fills], dtype=np.float64),
                "parent_order_id": np.array([f.parent_order_id for f in fills], dtype=np.int64),
                "order_id": np.array([f.order_id for f in fills], dtype=np.int64),
            }
        )

    def finish(
        self, record_exits: bool = True, keep_extension: bool = True, later: bool = False
    ) -> Span:
        """The run's Span: with its frame "exits" (and `exits` filled in) when
        `record_exits` (a function that makes the frame when `later`: a strategy's, made on
        first use), with the exits' state after it as its `extension` (as `extension_values`
        gives it) when `keep_extension`."""
        self._run_quiet()
        native = self._native
        frames = {}
        if record_exits:
            events = native.exit_events
            self.exits = [
                {
                    "row": e.row,
                    "asset": e.asset,
                    "parent_order_id": e.parent_order_id,
                    "kind": e.kind.name.lower(),
                    "trigger_price": e.trigger_price,
                }
                for e in events
            ]
            made = functools.partial(
                exit_frame, events, self._market.symbols, self._market.index.tz
            )
            frames["exits"] = made if later else made()
        state = extension_values(native.extension_snapshot) if keep_extension else None
        raw = native.finish()
        span = _span_of(
            raw, self._market, self._config, self._snapshot, self._start_row, self._end_row
        )
        span.frames.update(frames)
        span.extension = state
        return span


def initial_equity(
    config: NativeConfig, snapshot: NativeSnapshot | None, close: np.ndarray, start_row: int
) -> float:
    """The equity a run starts from: the starting cash, or a snapshot's book valued at the
    last close before the run (the first row's close when the run starts at row 0)."""
    if snapshot is None:
        return float(config.starting_cash)
    cash = float(snapshot.cash)
    if not config.mark_to_market or close.shape[0] == 0:
        return cash
    positions = np.asarray(snapshot.positions, dtype=np.int64)
    if positions.shape != (close.shape[1],):
        return cash
    # The engine adds the columns' notionals to the cash one at a time, in column order; a
    # cumulative sum does the same, so a resumed run starts from the previous run's last
    # equity exactly.
    units = (positions * np.int64(config.lot_size)).astype(np.float64)
    terms = np.concatenate(([cash], units * close[max(start_row - 1, 0)]))
    return float(np.cumsum(terms)[-1])


def jitter_warning(config: Any, calls: int, what: str, stacklevel: int) -> bool:
    """Warns (and says so) when stochastic latency is on in `config` (a Config or a native
    configuration) and more than one engine call runs: its random draws restart with every
    call."""
    jittered = config.stochastic_latency and config.latency_jitter_sigma > 0
    if calls > 1 and jittered:
        warnings.warn(
            f"stochastic latency is on: its random draws restart with every engine call, so "
            f"this {what} ({calls} spans) draws different jitter than one run would",
            RuntimeWarning,
            stacklevel=stacklevel + 1,
        )
    return calls > 1 and jittered


# ---- records ----

ENUMERATION_DTYPES = {
    "type": pd.CategoricalDtype(EVENT_TYPES),
    "order_type": pd.CategoricalDtype([name.upper() for name in ENUMERATIONS["OrderType"]]),
}
"""The dtypes of the record frames' enumeration columns, `type` and `order_type`."""
# From pandas 3 on, copy-on-write is how every frame behaves.
_COPY_ON_WRITE = int(pd.__version__.split(".")[0]) >= 3
_READERS: dict[str, Callable[..., dict[str, np.ndarray]]] = {
    "fills": _columns.fills,
    "ledger": _columns.ledger,
    "events": _columns.audit_events,
}


def _native_result(raw: Any) -> NativeResult:
    if not isinstance(raw, _tarvix.BacktestResult):
        raise TypeError(f"raw must be a _tarvix.BacktestResult, got {type(raw).__name__}")
    return raw


def record_frame(
    raw: NativeResult,
    name: str,
    symbols: Iterable[Any],
    columns: Sequence[str] | None = None,
    tz: Any = "UTC",
) -> pd.DataFrame:
    """The record list `name` ("fills", "ledger" or "events") of the native result `raw` as a
    frame on the market's `symbols` (see the module docstring), its times in the time zone
    `tz` (None: naive): every column a view, or only `columns`, each a compact copy gathered
    in one pass over the list."""
    names = None if columns is None else list(columns)
    if names == []:
        raise ValueError("columns must name at least one column")
    booked = name == "fills" and (names is None or "booked" in names)
    if booked and names is not None:
        names.remove("booked")
        if not names:
            names = ["parent_order_id"]
    symbols = pd.Index(symbols)
    categories = dict(ENUMERATION_DTYPES)
    width = 1  # the symbol codes' width, which matters only when they are read
    if names is None or "symbol" in names:
        # The categories carry no index name, as they come back from a Parquet file.
        categories["symbol"] = pd.CategoricalDtype(symbols.rename(None))
        # The codes come in the width pandas keeps for this many categories, so it takes them
        # as they are.
        width = pd.Categorical([], dtype=categories["symbol"]).codes.itemsize
    data: dict[str, Any] = _READERS[name](_native_result(raw), len(symbols), width, names)
    if booked:
        data["booked"] = _booked(raw, len(symbols), data)
        if columns is not None and "booked" in columns and len(columns) == 1:
            data = {"booked": data["booked"]}
    for column, values in data.items():
        if column == "timestamp":
            data[column] = times_array(values, tz)
        elif column in categories:
            # Symbol codes come checked from _columns; an enumeration code can only be a member.
            data[column] = pd.Categorical.from_codes(
                values, dtype=categories[column], validate=False
            )
    frame = pd.DataFrame(data, copy=False)
    # Gathered columns are the frame's own.
    return copy_on_write(frame, raw) if columns is None else frame


_CASH_REFUSAL = EVENT_TYPES.index("ORDER_REJECTED_CASH")


def record_arrays(raw: NativeResult, name: str, cols: int, columns: Sequence[str]) -> dict:
    """Columns of the record list `name` of the native result `raw` as plain arrays, for code
    that reads them rather than shows them: times as int64 nanoseconds, symbols as column
    positions, enumerations as codes (positions in `EVENT_TYPES` for the events' `type`), and
    for fills `booked` as `record_frame` gives it."""
    names = [column for column in columns if column != "booked"] or ["parent_order_id"]
    data = _READERS[name](_native_result(raw), cols, 8, names)
    if "booked" in columns:
        data["booked"] = _booked(raw, cols, data)
    return {column: data[column] for column in columns}


def _booked(raw: NativeResult, cols: int, fills: dict[str, np.ndarray]) -> np.ndarray:
    """Which fills of the native result booking kept (see `booked_mask`); `fills` holds the
    columns already read, as integers."""
    count = len(next(iter(fills.values())))
    # The counter covers every rejection, carried-in ones too: zero means no cash refusal.
    if raw.rejected_orders == 0 or count == 0:
        return np.ones(count, dtype=bool)
    events = _columns.audit_events(raw, cols, 1, ["type", "timestamp", "parent_order_id"])
    refused = np.flatnonzero(events["type"] == _CASH_REFUSAL)
    if not refused.size:
        return np.ones(count, dtype=bool)
    needed = [name for name in ("timestamp", "parent_order_id") if name not in fills]
    if needed:
        fills = {**fills, **_columns.fills(raw, cols, 1, needed)}
    return booked_mask(
        fills["timestamp"],
        fills["parent_order_id"],
        events["timestamp"][refused],
        events["parent_order_id"][refused],
    )


def booked_mask(
    fill_times: np.ndarray,
    fill_parents: np.ndarray,
    refusal_times: np.ndarray,
    refusal_parents: np.ndarray,
) -> np.ndarray:
    """Which fills booking kept, given the time and parent order of each fill and of each
    ORDER_REJECTED_CASH event (int64 nanoseconds and ids).

    The engine writes an execution's fills (and their FILL_APPLIED events and ledger
    entries) while it visits the venues, and tests the execution against the cash only then,
    in booking. A refused execution keeps those records, moves no cash and no position, and
    ends its order with ORDER_REJECTED_CASH at the same time: its fills are the parent's fills
    of that row. An order ends when refused, so each parent is refused at most once.

    Examples
    --------
    >>> import numpy as np
    >>> from tarvix._engine import booked_mask
    >>> booked_mask(np.array([1, 2, 2]), np.array([7, 7, 8]), np.array([2]), np.array([7]))
    array([ True, False,  True])
    """
    booked = np.ones(len(fill_parents), dtype=bool)
    if not len(refusal_parents):
        return booked
    order = np.argsort(refusal_parents, kind="stable")
    parents, times = np.asarray(refusal_parents)[order], np.asarray(refusal_times)[order]
    at = np.minimum(np.searchsorted(parents, fill_parents), parents.size - 1)
    booked[(parents[at] == fill_parents) & (times[at] == fill_times)] = False
    return booked


def times_array(ns: np.ndarray, tz: Any) -> Any:
    """Int64 nanoseconds since the epoch, UTC, as times in the time zone `tz`, or naive (UTC
    wall times) when `tz` is None; a view, not a copy.

    Examples
    --------
    >>> import numpy as np
    >>> from tarvix._engine import times_array
    >>> str(times_array(np.array([0]), "Europe/Paris")[0]), str(times_array(np.array([0]), None)[0])
    ('1970-01-01 01:00:00+01:00', '1970-01-01T00:00:00.000000000')
    """
    if tz is None:
        return np.asarray(ns, dtype=np.int64).view("M8[ns]")
    return pd.array(ns, dtype=pd.DatetimeTZDtype("ns", tz), copy=False)


def copy_on_write[Data: (pd.DataFrame, pd.Series)](data: Data, owner: Any) -> Data:
    """`data`, a frame or Series whose columns view memory that `owner` holds, made to copy a
    column before its first change, as pandas does for a column two frames share.

    Copy-on-write copies a column before writing when another live object refers to its
    memory; pandas counts such objects per block, and `owner` is registered there as one. So
    that the count holds as long as the columns do, `owner` must be kept alive by them: the
    object at the base of their arrays (the native result, or the array owning the memory,
    taken from an array's base here). Where this pandas has no copy-on-write, `data` is copied.
    """
    if isinstance(owner, np.ndarray) and owner.base is not None:
        owner = owner.base
    if _COPY_ON_WRITE:
        try:
            counts = [block.refs for block in data._mgr.blocks]
        except AttributeError:  # a pandas that keeps its blocks otherwise: copy
            pass
        else:
            for count in counts:
                count.add_index_reference(owner)
            return data
    return data.copy()


EXIT_KINDS: tuple[str, ...] = _names(_tarvix.ExitKind)
"""The kinds of the engine's exits on positions, in code order."""
# Made once: a categorical dtype takes longer to build than a frame of a few exits.
_EXIT_KIND_DTYPE = pd.CategoricalDtype(list(EXIT_KINDS))


def exit_frame(events: Sequence[Any], symbols: Iterable[Any], tz: Any = "UTC") -> pd.DataFrame:
    """The exits an engine session fired on positions, one row each: `timestamp` (in `tz`),
    `symbol` (categorical over the market's symbols), `parent_order_id` (the exit's order,
    whose fills carry it), `kind` (categorical: stop_loss, take_profit, trailing_stop) and
    `trigger_price` (the level the bar reached)."""
    count = len(events)

    def column(name: str, dtype: Any) -> np.ndarray:
        return np.fromiter((getattr(event, name) for event in events), dtype, count)

    symbol = pd.CategoricalDtype(pd.Index(symbols).rename(None))
    return pd.DataFrame(
        {
            "timestamp": times_array(column("timestamp", np.int64), tz),
            "symbol": pd.Categorical.from_codes(column("asset", np.int64), dtype=symbol),
            "parent_order_id": column("parent_order_id", np.int64),
            "kind": pd.Categorical.from_codes(
                np.fromiter((int(e.kind) for e in events), np.int64, count),
                dtype=_EXIT_KIND_DTYPE,
            ),
            "trigger_price": column("trigger_price", np.float64),
        }
    )


def curves(raw: NativeResult) -> dict[str, np.ndarray]:
    """`equity`, `cash` (rows) and `adjustment_factors` (rows, cols) of the native result, as
    read-only float64 views into it (0.0 outside the rows run; factors cumulative per
    column)."""
    read = _columns.curves(_native_result(raw))
    return {
        "equity": read["equity_curve"],
        "cash": read["cash_curve"],
        "adjustment_factors": read["adjustment_factors"],
    }


def order_counts(raw: NativeResult) -> dict[str, Any] | None:
    """What the order statistics count, read straight from the records of the native result
    in one pass over each list: `fills`, `orders_submitted`, `orders_filled_full`,
    `orders_filled_partly` (ints) and `rejected`, the events of each ORDER_REJECTED_* type by
    name. None when an execution was refused for cash: its fills stay in the list but moved
    nothing, and which ones they are takes the fills' times (see `booked_mask`)."""
    counts = _columns.order_counts(_native_result(raw))
    types = counts.pop("types")
    if types[_CASH_REFUSAL]:
        return None
    counts["rejected"] = {
        name: int(types[code])
        for code, name in enumerate(EVENT_TYPES)
        if name.startswith("ORDER_REJECTED_")
    }
    return counts


# ---- trade kernels ----

execution_runs = _columns.executions
"""`executions(timestamp, symbol, quantity, price, fee, booked, parent, times, positions, cols,
lot, trades=False, running=False)`: the fills (int64 ns times, symbol codes of any integer
width, lots, prices, fees, None or a bool mask of booked fills, None or parent ids; strided
views are read where they lie) summed per run of one symbol, time and parent order, each at the
row of the `times` at or after it, ordered by symbol code (stably), runs of no symbol (-1) left
out: a tuple of asset, row, lots (int64), value (lots x `lot` x the run's first price), fee,
parent (its first fill's, or None), and the position before and after it (int64): the one the
row's marking found in `positions` (rows x cols lots), less what later executions of the cell
moved; last, with `trades`, the trades of these flows alone as `trade_runs` gives them (None
without `trades`, with `parent`, or where the first flow goes through zero, or the first of a
symbol where the work is split over two threads: a position held before the first row). With
`running` (a keyword, default False), for a caller that knows nothing but the executions moves
a position, the positions are the running sums of the executions' lots, symbol by symbol, and
`positions` is read only where those sums do not end at its last row (a position held before
the first row) or where the fills number a quarter of its cells or more (its reads then nearly
in order): the same positions, without reading the history scattered across it."""

result_execution_runs = _columns.result_executions
"""`result_executions(result, booked, parents, times, positions, cols, lot, trades=False,
running=False)`: as `execution_runs`, the fills read straight from the records of the native
result (a `_tarvix.BacktestResult`), parent orders telling runs apart when `parents` is true."""

trade_runs = _columns.trades
"""`trades(asset, row, quantity, value, fee, before, after, scale, factors, rows)`: the trades
of flows of lots ordered by symbol, then row (see `tarvix.trades`): a tuple of each trade's
first and last flow, whether it closed, its asset, entry row and last row (`rows` - 1 while
open), and its sums in flow order: fees, entry value, exit value and lots exited; with
`factors` (else None), each flow's lots exited are multiplied by its `scale` and divided by
the factor at its trade's last row."""

trade_prices = _columns.prices
"""`prices(after, first, last, closed, asset, last_close, lot, entry_value, exit_value, size,
fees, income, financing)`: each trade's figures from `trade_runs`' sums (`income` and
`financing` None where there is none) and the flows' positions after (`after`), a trade still
open sold at `last_close` (the last row's closes), as NumPy computes them: a tuple of direction
(the sign of its position), size (lots, signed), entry and exit price, gross and net P&L, and
return (net P&L over the entry value)."""

trade_excursions = _columns.excursions
"""`excursions(low, high, factors, asset, entry_row, last_row, entry_price, factor_last,
direction)`: each trade's lowest low and highest high over the rows after `entry_row` up to
`last_row` of its column, and its entry price, as `numpy.minimum` and `numpy.maximum` take them
(NaN wins); with `factors` (else None), each bar divided by its factor and the extreme
multiplied by the trade's `factor_last`. From them the excursions, as NumPy computes them: a
tuple of mae and mfe (lowest and highest less the entry price for a long, `direction` > 0; the
entry price less highest and lowest for a short) and each over the entry price."""

held_rows = _columns.held_rows
"""`held_rows(positions)`: how many rows of a (rows, symbols) matrix of lots hold any position
(each row read up to its first one)."""


two_threads_from = _columns.two_threads_from
"""`two_threads_from(size)`: the trade kernels, called from this thread, run their large passes
on two threads from `size` fills (or matrix cells) on; returns the size it replaces. The split
changes nothing in their outputs."""


@contextlib.contextmanager
def kernels_on_one_thread() -> Iterator[None]:
    """While inside, the trade kernels called from this thread stay on it: for a task in a
    worker, where the pool already runs one task per core."""
    previous = two_threads_from(2**62)
    try:
        yield
    finally:
        two_threads_from(previous)


# ---- snapshots ----

_FLOAT, _BOOL = "float", "bool"
_INT8, _UINT8 = (-(2**7), 2**7 - 1), (0, 2**8 - 1)

SNAPSHOT_FIELDS: dict[str, tuple[Any, bool]] = {
    "next_row": (UINT64, False),
    "cash": (_FLOAT, False),
    "peak_equity": (_FLOAT, False),
    "total_fees": (_FLOAT, False),
    "total_borrow_cost": (_FLOAT, False),
    "total_cash_yield": (_FLOAT, False),
    "turnover": (_FLOAT, False),
    "submitted_orders": (INT64, False),
    "filled_orders": (INT64, False),
    "rejected_orders": (INT64, False),
    "next_parent_order_id": (INT64, False),
    "next_child_order_id": (INT64, False),
    "next_ledger_sequence": (INT64, False),
    "halted_by_risk": (_BOOL, False),
    "positions": (INT64, True),
    "pending_parent_order_ids": (INT64, True),
    "pending_target_positions": (INT64, True),
    "pending_remaining_quantities": (INT64, True),
    "pending_limit_prices": (_FLOAT, True),
    "pending_order_types": (_INT8, True),
    "pending_ready_indices": (UINT64, True),
    "pending_active": (_UINT8, True),
}
"""Every field of the native snapshot: its kind ("float", "bool" or the bounds of an integer)
and whether it is a list with one element per column."""


def snapshot_values(snapshot: NativeSnapshot) -> dict[str, Any]:
    """Every field of a native snapshot as plain Python values (lists for the per-column
    fields)."""
    if not isinstance(snapshot, _tarvix.EngineSnapshot):
        raise TypeError(f"snapshot must be a _tarvix.EngineSnapshot, got {type(snapshot).__name__}")
    return {name: getattr(snapshot, name) for name in SNAPSHOT_FIELDS}


def snapshot_from_values(values: Mapping[str, Any]) -> NativeSnapshot:
    """The native snapshot of plain values, one per field of `SNAPSHOT_FIELDS` (checked by
    the caller)."""
    snapshot = _tarvix.EngineSnapshot()
    for name in SNAPSHOT_FIELDS:
        setattr(snapshot, name, values[name])
    return snapshot


_EXTENSION_FIELDS = tuple(
    name for name in dir(_tarvix.ExtensionSnapshot()) if not name.startswith("_")
)


def extension_values(snapshot: Any) -> dict[str, list] | None:
    """The fields of a native extension snapshot as plain lists (None for None)."""
    if snapshot is None:
        return None
    return {name: list(getattr(snapshot, name)) for name in _EXTENSION_FIELDS}


def extension_from_values(values: Mapping[str, Any] | NativeExtensionSnapshot | None) -> Any:
    """The native extension snapshot of `extension_values`' lists (None for None, a native one
    as it is)."""
    if values is None or isinstance(values, NativeExtensionSnapshot):
        return values
    snapshot = _tarvix.ExtensionSnapshot()
    for name in _EXTENSION_FIELDS:
        setattr(snapshot, name, values.get(name, []))
    return snapshot


def copy_snapshot(snapshot: NativeSnapshot) -> NativeSnapshot:
    """A snapshot of its own with every field of `snapshot`: one read from a result refers into
    that result and keeps it alive."""
    return snapshot_from_values(snapshot_values(snapshot))


def rebase(snapshot: NativeSnapshot, first_row: int) -> NativeSnapshot:
    """`snapshot` for a run handed rows from `first_row` on: live orders' ready rows counted
    from there. An order ready before `first_row` is ready at once (row 0). `next_row` keeps
    the whole market's numbering: the engine only reports it (in SNAPSHOT_LOADED's value)."""
    copy = copy_snapshot(snapshot)
    copy.pending_ready_indices = [
        max(ready - first_row, 0) if active else ready
        for ready, active in zip(
            snapshot.pending_ready_indices, snapshot.pending_active, strict=True
        )
    ]
    return copy


def unbase(
    snapshot: NativeSnapshot, first_row: int, before: NativeSnapshot | None
) -> NativeSnapshot:
    """The snapshot a span's run ended with, numbered on the whole market again. An order that
    waited through the whole span untouched (same parent id, still at ready row 0) gets back
    its original ready row from `before`, the snapshot the span started from."""
    copy = copy_snapshot(snapshot)
    copy.next_row = first_row + snapshot.next_row
    old_ids = before.pending_parent_order_ids if before is not None else None
    old_ready = before.pending_ready_indices if before is not None else None
    ready = []
    for c, (r, active, parent) in enumerate(
        zip(
            snapshot.pending_ready_indices,
            snapshot.pending_active,
            snapshot.pending_parent_order_ids,
            strict=True,
        )
    ):
        if not active:
            ready.append(r)
        elif r == 0 and old_ids is not None and old_ids[c] == parent and parent != 0:
            ready.append(old_ready[c])
        else:
            ready.append(r + first_row)
    copy.pending_ready_indices = ready
    return copy


class Snapshot(NativeSnapshot):
    """A native snapshot that records the market it was taken on, so that resuming on another
    market is refused (see `label_snapshot`).

    Attributes
    ----------
    symbols : tuple or None
        The market's symbols in column order (None: not recorded).
    time : int or None
        Int64 nanoseconds since the epoch, UTC, of the last row run, the row before `next_row`
        (None when no row ran or not recorded).
    """

    symbols: tuple[Any, ...] | None = None
    time: int | None = None

    def __reduce__(self) -> tuple[Any, ...]:
        return (_labelled, (snapshot_values(self), self.symbols, self.time))


def _labelled(
    values: Mapping[str, Any], symbols: Iterable[Any] | None, time: int | None
) -> Snapshot:
    snapshot = Snapshot()
    for name in SNAPSHOT_FIELDS:
        setattr(snapshot, name, values[name])
    # An index's own list: iterating one of text, element by element, is far slower.
    listed = symbols.tolist() if isinstance(symbols, pd.Index) else symbols
    snapshot.symbols = None if symbols is None else tuple(listed)
    snapshot.time = None if time is None else int(time)
    return snapshot


def label_snapshot(
    snapshot: NativeSnapshot, symbols: Iterable[Any] | None, time: int | None
) -> Snapshot:
    """A snapshot of its own with every field of `snapshot`, recording the `symbols` of the
    market it belongs to and the `time` (int64 nanoseconds, UTC) of the last row it ran."""
    return _labelled(snapshot_values(snapshot), symbols, time)


def snapshot_labels(snapshot: NativeSnapshot) -> tuple[tuple[Any, ...] | None, int | None]:
    """The symbols and last-row time a snapshot records; (None, None) for a plain native one."""
    return getattr(snapshot, "symbols", None), getattr(snapshot, "time", None)


# ---- forks ----


@dataclasses.dataclass
class Call:
    """One engine call of a run: rows [first, last) of the market, opened from `opened` (None:
    a fresh book; rows numbered on the whole market), its own `totals` and its fork points."""

    first: int
    last: int
    opened: NativeSnapshot | None
    totals: dict[str, Any]
    forks: list[ForkPoint]


@dataclasses.dataclass
class Origin:
    """What a run was made of, kept by its result so that a fork can rerun it from any row.

    `configs` lists (first row, native configuration, `Config`) in row order: the
    configuration of every row from its first row to the next one's (a fork adds one).
    `chunk_rows` is the run's, whose engine calls (`calls`) a fork keeps. The order arrays are
    the run's own, never the caller's (which could change afterwards).
    """

    market: Market
    orders: Orders
    calls: list[Call]
    configs: list[tuple[int, NativeConfig, Any]]
    chunk_rows: int | None
    fork_every: int
    # New targets, order types and limit prices as the engine's `Orders` (the run's own
    # checks and conversions): convert(targets, order_types=..., limit_prices=...).
    convert: Callable[..., Orders]
    options: ExtensionOptions | None = None

    @classmethod
    def of(
        cls,
        market: Market,
        orders: Orders,
        config: NativeConfig,
        kept: Any,
        snapshot: NativeSnapshot | None,
        start_row: int,
        spans: list[Span],
        chunk_rows: int | None,
        fork_every: int,
        convert: Callable[..., Orders],
        options: ExtensionOptions | None = None,
    ) -> Origin:
        calls, opened, first = [], snapshot, start_row
        for span in spans:
            last = first + len(span.timestamps)
            calls.append(Call(first, last, opened, span.totals, span.forks))
            opened, first = span.snapshot, last
        return cls(
            market,
            _own_orders(orders),
            calls,
            [(start_row, config, kept)],
            chunk_rows if len(calls) > 1 else None,
            fork_every,
            convert,
            options,
        )

    def config_at(self, row: int) -> tuple[NativeConfig, Any]:
        """The native configuration and the `Config` row `row` ran with."""
        for first, native, kept in reversed(self.configs):
            if first <= row:
                return native, kept
        return self.configs[0][1], self.configs[0][2]


def _own_orders(orders: Orders) -> Orders:
    """The order matrices as arrays of their own: a caller's array that could still change is
    copied (read-only ones, like the constant matrices of plain market orders, are kept)."""
    return dataclasses.replace(
        orders,
        **{
            name: array.copy() if array.flags.writeable else array
            for name in ("target_positions", "order_types", "limit_prices")
            for array in [getattr(orders, name)]
        },
    )
