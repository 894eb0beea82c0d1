"""Run configuration from plain values; events given by symbol and time.

A `Config` holds every setting of `_tarvix.BacktestConfig` as a plain, immutable value: numbers,
bools, enumerations as lowercase member names (``slippage_model="volume_share"``), venues as
`Venue` records, and the market structure (corporate actions, futures rolls, instruments) by
symbol and time. Times are kept as int64 nanoseconds since the epoch, UTC; a naive time is taken
as UTC. `resolve` turns a configuration into the native one for a market: each symbol becomes its
column and each time the time stamp of the first row at or after it.

`config_to_dict` gives JSON-safe values (``json.dumps(d, allow_nan=False)`` works): floats exact,
non-finite floats as the strings "nan", "inf" and "-inf" (tarvix._exact), times as ISO 8601 UTC
strings with nanoseconds where needed, plus a "format" and a "version" key. `config_from_dict`
reads them back into an equal `Config`, which gives a bit-identical run.
"""

import collections
import dataclasses
import datetime
import difflib
from collections.abc import Iterable, Mapping
from typing import Any, ClassVar, Literal, Self

import numpy as np
import pandas as pd

import _tarvix
from tarvix._exact import (
    INT64,
    decode_float,
    encode_float,
    float_bits,
    to_bool,
    to_float,
    to_int,
)
from tarvix._times import to_ns

Symbol = str | int
Time = str | int | datetime.date | np.datetime64 | pd.Timestamp

FORMAT = "tarvix.config"
VERSION = 1

_NATIVE = _tarvix.BacktestConfig()
_NATIVE_VENUE = _tarvix.Venue()


def _lower_name(member: Any) -> str:
    return member.name.lower()


# Value kinds of record fields. The native enumeration classes are kinds too: their fields hold
# the lowercase member name.
_FLOAT, _INT, _BOOL, _SYMBOL, _TIME = "float", "int", "bool", "symbol", "time"
_OPTIONAL_SYMBOL, _OPTIONAL_TIME, _FLOATS = "symbol or None", "time or None", "floats"


def _enum_name(enum: Any, value: object, name: str) -> str:
    names = [n.lower() for n in enum.__members__]
    if isinstance(value, enum):
        return _lower_name(value)
    if isinstance(value, str) and value.lower() in names:
        return value.lower()
    valid = ", ".join(repr(n) for n in names)
    if isinstance(value, str):
        raise ValueError(f"{name}: unknown name {value!r}; valid names: {valid}")
    raise TypeError(
        f"{name} must be one of {valid} or a _tarvix.{enum.__name__} member, got {value!r}"
    )


def _symbol(value: object, name: str) -> Symbol:
    if isinstance(value, str):
        return str(value)
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        return int(value)
    raise TypeError(f"{name} must be a symbol (str or int), got {value!r} ({type(value).__name__})")


def _time(value: object, name: str) -> int:
    """A time as int64 nanoseconds since the epoch, UTC."""
    ns = to_ns(value, name)
    if ns == INT64[0]:
        raise ValueError(f"{name} is a missing time (the lowest int64 stands for NaT)")
    return ns


def _iso(ns: int) -> str:
    return pd.Timestamp(ns, tz="UTC").isoformat()


def _normalise(kind: Any, value: object, name: str) -> object:
    if kind == _FLOAT:
        return to_float(value, name)
    if kind == _INT:
        return to_int(value, name)
    if kind == _BOOL:
        return to_bool(value, name)
    if kind == _SYMBOL:
        return _symbol(value, name)
    if kind == _TIME:
        return _time(value, name)
    if kind == _OPTIONAL_SYMBOL:
        return None if value is None else _symbol(value, name)
    if kind == _OPTIONAL_TIME:
        return None if value is None else _time(value, name)
    if kind == _FLOATS:
        return tuple(to_float(v, f"{name}[{i}]") for i, v in enumerate(_sequence(value, name)))
    if isinstance(kind, type) and issubclass(kind, _Record):
        return tuple(kind._coerce(v, f"{name}[{i}]") for i, v in enumerate(_sequence(value, name)))
    return _enum_name(kind, value, name)


def _sequence(value: object, name: str) -> list:
    if isinstance(value, (str, bytes, Mapping, _Record)) or not isinstance(value, Iterable):
        raise TypeError(f"{name} must be a list, got {value!r} ({type(value).__name__})")
    return list(value)


def _bits(value: object) -> object:
    """A value as something == compares bit for bit (NaN equals NaN, 0.0 differs from -0.0)."""
    if isinstance(value, float):
        return ("float", float_bits(value))
    if isinstance(value, tuple):
        return tuple(_bits(v) for v in value)
    if isinstance(value, _Record):
        return value._key()
    return value


def _unknown_names(cls: type, given: Iterable[str], where: str) -> None:
    unknown = [name for name in given if name not in cls._kinds]
    if not unknown:
        return
    hints = []
    for name in unknown:
        close = difflib.get_close_matches(name, cls._kinds, n=1)
        hints.append(f"{name!r}" + (f" (did you mean {close[0]!r}?)" if close else ""))
    message = f"unknown {where} field{'s' if len(unknown) > 1 else ''}: {', '.join(hints)}"
    if len(cls._kinds) <= 8:  # the records; a Config's 36 names are too many to list
        message += f"; valid fields: {', '.join(cls._kinds)}"
    raise TypeError(message)


class _Record:
    """Base of the frozen records: fields normalised by kind, equality bit for bit."""

    _kinds: ClassVar[dict[str, Any]]
    _what: ClassVar[str]

    def __post_init__(self) -> None:
        for name, kind in self._kinds.items():
            object.__setattr__(self, name, _normalise(kind, getattr(self, name), name))
        self._check()

    def _check(self) -> None:
        pass

    def _key(self) -> tuple:
        return (type(self).__name__, *(_bits(getattr(self, name)) for name in self._kinds))

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def _changed(self) -> dict[str, object]:
        """The fields that differ from their defaults, in field order."""
        out = {}
        for field in dataclasses.fields(self):  # type: ignore[arg-type]
            value = getattr(self, field.name)
            if field.default is dataclasses.MISSING or _bits(value) != _bits(field.default):
                out[field.name] = value
        return out

    @classmethod
    def _coerce(cls, value: object, name: str) -> Self:
        if isinstance(value, cls):
            return value
        if isinstance(value, Mapping):
            return cls._from_mapping(value, name, decode=False)
        raise TypeError(f"{name} must be {cls._what}, got {value!r} ({type(value).__name__})")

    @classmethod
    def _from_mapping(cls, values: Mapping, name: str, *, decode: bool) -> Self:
        """A record from a dict of its fields; `decode` reads the JSON forms of config_to_dict."""
        try:
            _unknown_names(cls, values, cls.__name__)
            if decode:
                values = {k: _decode(cls._kinds[k], v, k) for k, v in values.items()}
            return cls(**values)
        except (TypeError, ValueError) as error:
            raise type(error)(f"{name}: {error}") from None

    def _to_dict(self) -> dict[str, object]:
        return {name: _encode(kind, getattr(self, name)) for name, kind in self._kinds.items()}


def _encode(kind: Any, value: Any) -> object:
    if kind == _FLOAT:
        return encode_float(value)
    if kind == _FLOATS:
        return [encode_float(v) for v in value]
    if kind == _TIME or (kind == _OPTIONAL_TIME and value is not None):
        return _iso(value)
    if isinstance(kind, type) and issubclass(kind, _Record):
        return [record._to_dict() for record in value]
    return value


def _decode(kind: Any, value: Any, name: str) -> object:
    if kind == _FLOAT:
        return decode_float(value, name)
    if kind == _FLOATS:
        return [decode_float(v, f"{name}[{i}]") for i, v in enumerate(_sequence(value, name))]
    if isinstance(kind, type) and issubclass(kind, _Record):
        return [
            kind._from_mapping(_mapping(v, f"{name}[{i}]"), f"{name}[{i}]", decode=True)
            for i, v in enumerate(_sequence(value, name))
        ]
    return value


def _mapping(value: object, name: str) -> Mapping:
    if not isinstance(value, Mapping):
        raise TypeError(f"{name} must be a dict, got {value!r} ({type(value).__name__})")
    return value


def _keywords(fields: Mapping[str, object]) -> str:
    return "".join(f", {name}={value!r}" for name, value in fields.items())


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Venue(_Record):
    """An execution venue; the fields of `_tarvix.Venue`."""

    venue_id: int = _NATIVE_VENUE.venue_id
    maker_fee_bps: float = _NATIVE_VENUE.maker_fee_bps
    taker_fee_bps: float = _NATIVE_VENUE.taker_fee_bps
    one_way_latency_us: int = _NATIVE_VENUE.one_way_latency_us
    volume_share: float = _NATIVE_VENUE.volume_share
    fill_probability_curve: tuple[float, ...] = tuple(_NATIVE_VENUE.fill_probability_curve)

    _kinds = {
        "venue_id": _INT,
        "maker_fee_bps": _FLOAT,
        "taker_fee_bps": _FLOAT,
        "one_way_latency_us": _INT,
        "volume_share": _FLOAT,
        "fill_probability_curve": _FLOATS,
    }
    _what = "a dict of Venue fields"

    def __repr__(self) -> str:
        return f"Venue({_keywords(self._changed())[2:]})"

    @classmethod
    def _coerce(cls, value: object, name: str) -> Self:
        if isinstance(value, _tarvix.Venue):
            return cls(**{field: getattr(value, field) for field in cls._kinds})
        return super()._coerce(value, name)

    def _native(self) -> _tarvix.Venue:
        out = _tarvix.Venue()
        for name in self._kinds:
            setattr(out, name, getattr(self, name))
        return out


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class CorporateAction(_Record):
    """A split, dividend, spinoff or delisting of `symbol` at time `when`."""

    kind: str
    symbol: Symbol
    when: int
    amount: float = 0.0

    _kinds = {
        "kind": _tarvix.CorporateActionType,
        "symbol": _SYMBOL,
        "when": _TIME,
        "amount": _FLOAT,
    }
    _what = "made by tarvix.split, dividend, spinoff or delisting (by symbol and time)"

    def __repr__(self) -> str:
        amount = "" if self.kind == "delisting" else f", {self.amount!r}"
        return f"{self.kind}({self.symbol!r}, {_iso(self.when)!r}{amount})"

    def _native(self, at: "_Locator", what: str) -> _tarvix.CorporateAction | None:
        out = _tarvix.CorporateAction()
        out.asset = at.column(self.symbol, what)
        stamp = at.time(self.when, what)
        if stamp is None:
            return None
        out.ex_date_timestamp = stamp
        out.action_type = _tarvix.CorporateActionType.__members__[self.kind.upper()]
        out.ratio_or_amount = self.amount
        return out


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class FutureRoll(_Record):
    """A position moved from `from_symbol` to `to_symbol` at time `when`."""

    from_symbol: Symbol
    to_symbol: Symbol
    when: int
    slippage_bps: float = 0.0

    _kinds = {
        "from_symbol": _SYMBOL,
        "to_symbol": _SYMBOL,
        "when": _TIME,
        "slippage_bps": _FLOAT,
    }
    _what = "made by tarvix.future_roll (by symbol and time)"

    def __repr__(self) -> str:
        slippage = f", slippage_bps={self.slippage_bps!r}" if self.slippage_bps != 0.0 else ""
        return (
            f"future_roll({self.from_symbol!r}, {self.to_symbol!r}, {_iso(self.when)!r}"
            f"{slippage})"
        )

    def _native(self, at: "_Locator", what: str) -> _tarvix.FutureRoll | None:
        out = _tarvix.FutureRoll()
        out.from_asset = at.column(self.from_symbol, what)
        out.to_asset = at.column(self.to_symbol, what)
        stamp = at.time(self.when, what)
        if stamp is None:
            return None
        out.roll_timestamp = stamp
        out.roll_slippage_bps = self.slippage_bps
        return out


_OPTION_KINDS = ("option_call", "option_put")


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Instrument(_Record):
    """What the asset of `symbol` is; symbols without one are equities."""

    symbol: Symbol
    kind: str
    strike: float = 0.0
    expiry: int | None = None
    underlying: Symbol | None = None
    margin_ratio: float = 0.0

    _kinds = {
        "symbol": _SYMBOL,
        "kind": _tarvix.InstrumentType,
        "strike": _FLOAT,
        "expiry": _OPTIONAL_TIME,
        "underlying": _OPTIONAL_SYMBOL,
        "margin_ratio": _FLOAT,
    }
    _what = "made by tarvix.option, future or fx_forward (by symbol)"

    def _check(self) -> None:
        if self.kind in _OPTION_KINDS and self.expiry is None:
            raise ValueError(f"option {self.symbol!r} needs an expiry")

    def __repr__(self) -> str:
        rest = self._changed()
        symbol, kind = rest.pop("symbol"), rest.pop("kind")
        if kind in _OPTION_KINDS and self.expiry is not None:
            rest.pop("strike", None)
            rest.pop("expiry", None)
            head = f"{symbol!r}, {kind[7:]!r}, {self.strike!r}, {_iso(self.expiry)!r}"
            return f"option({head}{_keywords(rest)})"
        if kind in ("future", "fx_forward") and rest.keys() <= {"margin_ratio"}:
            return f"{kind}({symbol!r}{_keywords(rest)})"
        return f"Instrument(symbol={symbol!r}, kind={kind!r}{_keywords(rest)})"

    def _native(self, at: "_Locator", what: str) -> _tarvix.Instrument:
        out = _tarvix.Instrument()
        out.type = _tarvix.InstrumentType.__members__[self.kind.upper()]
        out.strike = self.strike
        if self.expiry is not None:
            # An expiry outside the market (allowed with outside="ignore") matches no row.
            stamp = at.time(self.expiry, what)
            out.expiry_timestamp = self.expiry if stamp is None else stamp
        if self.underlying is not None:
            out.underlying_asset = at.column(self.underlying, what)
        out.margin_ratio = self.margin_ratio
        return out


def _native_kind(name: str) -> Any:
    value = getattr(_NATIVE, name)
    if hasattr(type(value), "__members__"):
        return type(value)
    return {bool: _BOOL, int: _INT, float: _FLOAT}[type(value)]


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Config(_Record):
    """Settings of a run as plain values; build with `tarvix.config(**fields)`.

    Every field of `_tarvix.BacktestConfig`, with its defaults (docs/guide.md explains them).
    Enumerations are lowercase member names; `venues`, `corporate_actions`, `future_rolls` and
    `instruments` are tuples of records. Immutable: `replace` gives a changed copy.
    """

    starting_cash: float = _NATIVE.starting_cash
    commission_bps: float = _NATIVE.commission_bps
    slippage_bps: float = _NATIVE.slippage_bps
    volume_share_impact: float = _NATIVE.volume_share_impact
    max_participation_rate: float = _NATIVE.max_participation_rate
    default_volume: float = _NATIVE.default_volume
    lot_size: int = _NATIVE.lot_size
    max_position: int = _NATIVE.max_position
    latency_steps: int = _NATIVE.latency_steps
    child_order_size: int = _NATIVE.child_order_size
    child_slice_delay_steps: int = _NATIVE.child_slice_delay_steps
    annual_borrow_bps: float = _NATIVE.annual_borrow_bps
    annual_cash_yield_bps: float = _NATIVE.annual_cash_yield_bps
    max_gross_leverage: float = _NATIVE.max_gross_leverage
    max_drawdown_pct: float = _NATIVE.max_drawdown_pct
    queue_ahead_fraction: float = _NATIVE.queue_ahead_fraction
    venue_volume_share_cap: float = _NATIVE.venue_volume_share_cap
    slippage_model: str = _lower_name(_NATIVE.slippage_model)
    allow_short: bool = _NATIVE.allow_short
    mark_to_market: bool = _NATIVE.mark_to_market
    cancel_orders_outside_session: bool = _NATIVE.cancel_orders_outside_session
    use_bid_ask_execution: bool = _NATIVE.use_bid_ask_execution
    dividend_reinvestment: bool = _NATIVE.dividend_reinvestment
    data_mode: str = _lower_name(_NATIVE.data_mode)
    signal_to_order_latency_us: int = _NATIVE.signal_to_order_latency_us
    order_to_fill_latency_us: int = _NATIVE.order_to_fill_latency_us
    stochastic_latency: bool = _NATIVE.stochastic_latency
    latency_jitter_sigma: float = _NATIVE.latency_jitter_sigma
    latency_drift_model: str = _lower_name(_NATIVE.latency_drift_model)
    adverse_velocity_threshold: float = _NATIVE.adverse_velocity_threshold
    adverse_selection_penalty_bps: float = _NATIVE.adverse_selection_penalty_bps
    margin_limit: float = _NATIVE.margin_limit
    venues: tuple[Venue, ...] = ()
    corporate_actions: tuple[CorporateAction, ...] = ()
    future_rolls: tuple[FutureRoll, ...] = ()
    instruments: tuple[Instrument, ...] = ()

    _what = "a tarvix.Config"

    def _check(self) -> None:
        # The engine refuses these at the start of a run with one message for all of them;
        # checked here too so the error names the field. Written so that NaN fails.
        rules = (
            ("lot_size", self.lot_size >= 1, ">= 1"),
            ("max_position", self.max_position >= 1, ">= 1"),
            ("max_participation_rate", self.max_participation_rate > 0.0, "> 0"),
            ("venue_volume_share_cap", 0.0 < self.venue_volume_share_cap <= 1.0, "in (0, 1]"),
            ("queue_ahead_fraction", 0.0 <= self.queue_ahead_fraction < 1.0, "in [0, 1)"),
            ("child_slice_delay_steps", self.child_slice_delay_steps >= 0, ">= 0"),
        )
        for name, ok, rule in rules:
            if not ok:
                raise ValueError(f"{name} must be {rule}, got {getattr(self, name)!r}")
        counts = collections.Counter(instrument.symbol for instrument in self.instruments)
        twice = sorted((s for s, n in counts.items() if n > 1), key=repr)
        if twice:
            raise ValueError(f"instruments: more than one instrument for symbol(s) {twice}")

    def replace(self, **fields: Any) -> "Config":
        """A copy with `fields` changed (the same names and values as `config`)."""
        _unknown_names(Config, fields, "configuration")
        return dataclasses.replace(self, **fields)

    def __repr__(self) -> str:
        return f"Config({_keywords(self._changed())[2:]})"


_LISTS: dict[str, type[_Record]] = {
    "venues": Venue,
    "corporate_actions": CorporateAction,
    "future_rolls": FutureRoll,
    "instruments": Instrument,
}
Config._kinds = {
    field.name: _LISTS.get(field.name) or _native_kind(field.name)
    for field in dataclasses.fields(Config)
}


def config(**fields: Any) -> Config:
    """A run configuration from plain values.

    Every field of `_tarvix.BacktestConfig` by name (unset fields keep the native defaults);
    enumerations by lowercase name (``slippage_model="volume_share"``) or member; `venues` as
    dicts of `Venue` fields; `corporate_actions`, `future_rolls` and `instruments` as lists built
    by `split`, `dividend`, `spinoff`, `delisting`, `future_roll`, `option`, `future` and
    `fx_forward`. An unknown field is a TypeError naming it; a value of the wrong type or an
    unknown enumeration name an error naming the field.
    """
    return Config().replace(**fields)


def split(symbol: Symbol, when: Time, ratio: float) -> CorporateAction:
    """`ratio`-for-1 split of `symbol` (2.0 for 2-for-1): positions x ratio, rounded."""
    return CorporateAction("split", symbol, when, ratio)


def dividend(symbol: Symbol, when: Time, amount: float) -> CorporateAction:
    """Cash dividend of `amount` per unit held (shorts pay it)."""
    return CorporateAction("dividend", symbol, when, amount)


def spinoff(symbol: Symbol, when: Time, amount: float) -> CorporateAction:
    """Spinoff paid as cash worth `amount` per unit held."""
    return CorporateAction("spinoff", symbol, when, amount)


def delisting(symbol: Symbol, when: Time) -> CorporateAction:
    """`symbol` delisted: a held position is closed at the close and pending orders dropped."""
    return CorporateAction("delisting", symbol, when)


def future_roll(
    from_symbol: Symbol, to_symbol: Symbol, when: Time, slippage_bps: float = 0.0
) -> FutureRoll:
    """The position in `from_symbol` moved to `to_symbol`, paying `slippage_bps` of its notional."""
    return FutureRoll(from_symbol, to_symbol, when, slippage_bps)


def option(
    symbol: Symbol,
    kind: str,
    strike: float,
    expiry: Time,
    *,
    underlying: Symbol | None = None,
    margin_ratio: float = 0.0,
) -> Instrument:
    """`symbol` is a call or put (`kind` "call" or "put") on `underlying` (default: itself).

    Held positions settle in cash at their intrinsic value on the first row at or after `expiry`.
    """
    names = {"call": "option_call", "put": "option_put"}
    if isinstance(kind, str) and kind.lower() in names:
        kind = names[kind.lower()]
    elif kind not in (_tarvix.InstrumentType.OPTION_CALL, _tarvix.InstrumentType.OPTION_PUT):
        raise ValueError(f"option kind must be 'call' or 'put', got {kind!r}")
    return Instrument(symbol, kind, strike, expiry, underlying, margin_ratio)


def future(symbol: Symbol, *, margin_ratio: float = 0.0) -> Instrument:
    """`symbol` is a futures contract; `margin_ratio` weighs it in the margin (<= 0: fully)."""
    return Instrument(symbol, "future", margin_ratio=margin_ratio)


def fx_forward(symbol: Symbol, *, margin_ratio: float = 0.0) -> Instrument:
    """`symbol` is an FX forward; `margin_ratio` as for `future`."""
    return Instrument(symbol, "fx_forward", margin_ratio=margin_ratio)


def config_to_dict(cfg: Config) -> dict[str, object]:
    """`cfg` as JSON-safe values, exact, with a "format" and a "version" key."""
    if not isinstance(cfg, Config):
        raise TypeError(f"cfg must be a tarvix.Config, got {type(cfg).__name__}")
    return {"format": FORMAT, "version": VERSION, **cfg._to_dict()}


def config_from_dict(d: Mapping[str, object]) -> Config:
    """The `Config` of a dict from `config_to_dict`.

    Fields left out keep their defaults, so a plain dict of field values works too.
    """
    if not isinstance(d, Mapping):
        raise TypeError(f"d must be a dict from config_to_dict, got {type(d).__name__}")
    values = dict(d)
    form = values.pop("format", FORMAT)
    if form != FORMAT:
        raise ValueError(f"not a tarvix configuration: format is {form!r}, not {FORMAT!r}")
    version = values.pop("version", VERSION)
    if type(version) is not int or version != VERSION:
        raise ValueError(
            f"tarvix configuration version {version!r} is not supported; "
            f"this tarvix reads version {VERSION}"
        )
    return Config._from_mapping(values, "configuration", decode=True)


class _Locator:
    """Columns of symbols and row time stamps of times in one market, looked up when needed."""

    def __init__(self, market: Any, outside: str) -> None:
        self._market = market
        self._outside = outside
        self._columns: dict[object, int] | None = None

    @property
    def width(self) -> int:
        return len(self._market.symbols)

    def column(self, symbol: Symbol, what: str) -> int:
        if self._columns is None:
            self._columns = {s: i for i, s in enumerate(self._market.symbols)}
        try:
            return self._columns[symbol]
        except KeyError:
            raise ValueError(f"{what}: symbol {symbol!r} is not in the market") from None

    def time(self, when: int, what: str) -> int | None:
        """The time stamp of the first row at or after `when`.

        A time outside the market is an error, or None with outside="ignore".
        """
        stamps = self._market.timestamps
        # Checked here rather than left to market.row: a time before the first row must not
        # land on the first row, which would apply an action that happened before the data.
        if not (len(stamps) and int(stamps[0]) <= when <= int(stamps[-1])):
            if self._outside == "ignore":
                return None
            span = f"{_iso(stamps[0])} to {_iso(stamps[-1])}" if len(stamps) else "no rows"
            raise ValueError(f"{what}: time {_iso(when)} is outside the market ({span})")
        return int(stamps[self._market.row(when, side="left")])


def _write_native(
    native: _tarvix.BacktestConfig, cfg: Config, names: Iterable[str], at: _Locator
) -> None:
    for name in names:
        kind = Config._kinds[name]
        value = getattr(cfg, name)
        if name == "venues":
            native.venues = [venue._native() for venue in value]
        elif name == "instruments":
            native.instruments = _native_instruments(value, at)
        elif name in _LISTS:
            events = [e._native(at, f"{name}[{i}] {e!r}") for i, e in enumerate(value)]
            setattr(native, name, [event for event in events if event is not None])
        elif isinstance(kind, type):
            setattr(native, name, kind.__members__[value.upper()])
        else:
            setattr(native, name, value)


def _native_instruments(
    instruments: tuple[Instrument, ...], at: _Locator
) -> list[_tarvix.Instrument]:
    # Element i describes column i and columns past the end of the list are equities; with
    # any instrument named, the list covers every column so that reads as written.
    if not instruments:
        return []
    out = [_tarvix.Instrument() for _ in range(at.width)]
    for i, instrument in enumerate(instruments):
        what = f"instruments[{i}] {instrument!r}"
        out[at.column(instrument.symbol, what)] = instrument._native(at, what)
    return out


def _copy_native(config: _tarvix.BacktestConfig) -> _tarvix.BacktestConfig:
    # Assigning a list field copies its records, so this is a deep copy.
    out = _tarvix.BacktestConfig()
    for name in Config._kinds:
        setattr(out, name, getattr(config, name))
    return out


def resolve(
    config: "Config | Mapping[str, object] | _tarvix.BacktestConfig | None",
    market: Any,
    overrides: Mapping[str, Any] | None = None,
    *,
    outside: Literal["raise", "ignore"] = "raise",
) -> _tarvix.BacktestConfig:
    """The native configuration of a run on `market`.

    `config`: None (the defaults), a `Config`, a dict from `config_to_dict`, or a native
    `BacktestConfig` (used as it is; with overrides, a copy is changed, never the caller's).
    `overrides` are fields as `config` takes them. Symbols become the market's columns and
    times the time stamp of the first row at or after them; an unknown symbol or a time outside
    the market is a ValueError naming the event. With ``outside="ignore"`` corporate actions and
    rolls outside the market are left out and option expiries outside it never happen, for runs
    on a slice of the market the configuration was written for.
    """
    if outside not in ("raise", "ignore"):
        raise ValueError(f"outside must be 'raise' or 'ignore', got {outside!r}")
    overrides = dict(overrides or {})
    at = _Locator(market, outside)
    if isinstance(config, _tarvix.BacktestConfig):
        if not overrides:
            return config
        native = _copy_native(config)
        _write_native(native, Config().replace(**overrides), overrides, at)
        return native
    if config is None:
        cfg = Config()
    elif isinstance(config, Config):
        cfg = config
    elif isinstance(config, Mapping):
        cfg = config_from_dict(config)
    else:
        raise TypeError(
            "config must be None, a tarvix.Config, a dict from config_to_dict or a "
            f"_tarvix.BacktestConfig, got {type(config).__name__}"
        )
    native = _tarvix.BacktestConfig()
    _write_native(native, cfg.replace(**overrides) if overrides else cfg, Config._kinds, at)
    return native


def config_from_native(native: _tarvix.BacktestConfig, market: Any) -> Config:
    """The `Config` of a native configuration on `market`, which runs bit-identically.

    Columns become the market's symbols and time stamps times. What can never act on this
    market is left out: corporate actions and rolls on no row's time stamp or outside the
    columns, instruments past the last column, and an option's settlement when its expiry is on
    no row or its underlying outside the columns (it is then kept as an equity with its margin
    ratio, which is all of it the run reads).
    """
    if not isinstance(native, _tarvix.BacktestConfig):
        raise TypeError(f"native must be a _tarvix.BacktestConfig, got {type(native).__name__}")
    symbols = list(market.symbols)
    rows = set(np.asarray(market.timestamps).tolist())

    def symbol(column: int) -> Symbol | None:
        return symbols[column] if 0 <= column < len(symbols) else None

    values: dict[str, object] = {}
    for name, kind in Config._kinds.items():
        if isinstance(kind, type) and not issubclass(kind, _Record):
            values[name] = _lower_name(getattr(native, name))
        elif kind in (_FLOAT, _INT, _BOOL):
            values[name] = getattr(native, name)
    values["venues"] = [Venue._coerce(venue, "venues") for venue in native.venues]
    values["corporate_actions"] = [
        CorporateAction(
            _lower_name(action.action_type),
            symbol(action.asset),
            action.ex_date_timestamp,
            action.ratio_or_amount,
        )
        for action in native.corporate_actions
        if symbol(action.asset) is not None
        and action.ex_date_timestamp in rows
        and action.action_type.name != "???"  # the engine ignores unknown codes
    ]
    values["future_rolls"] = [
        FutureRoll(symbol(roll.from_asset), symbol(roll.to_asset), roll.roll_timestamp,
                   roll.roll_slippage_bps)
        for roll in native.future_rolls
        if symbol(roll.from_asset) is not None
        and symbol(roll.to_asset) is not None
        and roll.roll_timestamp in rows
    ]
    default = _tarvix.Instrument()
    instruments = []
    for column, instrument in enumerate(native.instruments[: len(symbols)]):
        kind_name = _lower_name(instrument.type)
        underlying = instrument.underlying_asset
        settles = (
            kind_name in _OPTION_KINDS
            and instrument.expiry_timestamp in rows
            and underlying < len(symbols)
        )
        if settles:
            instruments.append(
                Instrument(symbols[column], kind_name, instrument.strike,
                           instrument.expiry_timestamp, symbol(underlying),
                           instrument.margin_ratio)
            )
        elif kind_name in ("future", "fx_forward"):
            instruments.append(Instrument(symbols[column], kind_name,
                                          margin_ratio=instrument.margin_ratio))
        elif _bits(instrument.margin_ratio) != _bits(default.margin_ratio):
            instruments.append(Instrument(symbols[column], "equity",
                                          margin_ratio=instrument.margin_ratio))
    values["instruments"] = instruments
    return Config(**values)
