"""Run configuration from plain values; events given by symbol and time.

May import: `tarvix._engine`, `tarvix._exact`, `tarvix._times`, `tarvix.io`.

A `Config` holds every setting of a run as a plain, immutable value: numbers, bools,
enumerations as lowercase member names (``slippage_model="volume_share"``), venues as `Venue`
records, and the market structure (corporate actions, futures rolls, instruments) by symbol and
time. Times are kept as int64 nanoseconds since the epoch, UTC; a naive time is taken as UTC.

Each field is stated once: its kind and default in the class body (the engine's own defaults,
but for the few where the package does what a user means, listed in the class docstring), its
meaning and range in the class docstring. The engine checks the ranges of
the sizing, participation, queue and scheduling fields; a `Config` asks it when it is built, so
the rules are written only in the engine, and an error names the field and quotes its docs.

`resolve` turns a configuration into the engine's for a market: each symbol becomes its column
and each time the time stamp of the first row at or after it. `config_to_dict` gives JSON-safe
values (``json.dumps(d, allow_nan=False)`` works): floats exact, non-finite floats as the
strings "nan", "inf" and "-inf", times as ISO 8601 UTC strings with nanoseconds where needed,
in a document of format "tarvix.config" (`tarvix.io`). `config_from_dict` reads it back into an
equal `Config`, which gives a bit-identical run.
"""

from __future__ import annotations

import collections
import copy
import dataclasses
import datetime
import difflib
import functools
import inspect
import math
import re
from collections.abc import Iterable, Mapping
from typing import Any, ClassVar, Literal, Self

import numpy as np
import pandas as pd

from tarvix import _engine, io
from tarvix._exact import INT64, decode_float, encode_float, float_bits, to_bool, to_float, to_int
from tarvix._times import to_ns

Symbol = str | int
Time = str | int | datetime.date | np.datetime64 | pd.Timestamp

FORMAT = "tarvix.config"
VERSION = 2

ENGINE_BEHAVIOUR: dict[str, object] = {
    "sells_first": False,
    "leverage_on_equity": False,
    "periods_per_year": 252.0,
}
"""The package's own fields set to what the engine does: with these and ``max_position=1``
(the engine's default cap) a configuration runs as the engine runs its own."""
# Version 1 documents were written before the package had defaults of its own: they meant the
# engine's behaviour for the fields they could not hold.
_VERSION_1 = {"max_position": 1, **ENGINE_BEHAVIOUR}

_DEFAULTS = _engine.CONFIG_DEFAULTS
_EXTENSIONS = _engine.EXTENSION_DEFAULTS
_VENUE = _engine.VENUE_DEFAULTS


@dataclasses.dataclass(frozen=True)
class _Enumeration:
    """The kind of a field holding a member of the native enumeration `name`, by lowercase
    name."""

    name: str

    def coerce(self, value: object, field: str) -> str:
        names = _engine.ENUMERATIONS[self.name]
        member = _engine.member_name(self.name, value)
        if member is not None:
            return member
        if isinstance(value, str) and value.lower() in names:
            return value.lower()
        valid = ", ".join(repr(n) for n in names)
        if isinstance(value, str):
            raise ValueError(f"{field}: unknown name {value!r}; valid names: {valid}")
        raise TypeError(
            f"{field} must be one of {valid} or a _tarvix.{self.name} member, got {value!r}"
        )


# Value kinds of record fields; `_Enumeration` and the record classes are kinds too.
_FLOAT, _INT, _BOOL, _SYMBOL, _TIME = "float", "int", "bool", "symbol", "time"
_OPTIONAL_SYMBOL, _OPTIONAL_TIME, _FLOATS = "symbol or None", "time or None", "floats"
_OPTIONAL_INT, _OPTIONAL_FLOAT = "int or None", "float or None"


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
    if kind == _OPTIONAL_INT:
        return None if value is None else to_int(value, name)
    if kind == _OPTIONAL_FLOAT:
        return None if value is None else to_float(value, name)
    if kind == _FLOATS:
        return tuple(to_float(v, f"{name}[{i}]") for i, v in enumerate(_sequence(value, name)))
    if isinstance(kind, _Enumeration):
        return kind.coerce(value, name)
    return tuple(kind._coerce(v, f"{name}[{i}]") for i, v in enumerate(_sequence(value, name)))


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


def _unknown_names(cls: type[_Record], given: Iterable[str], where: str) -> None:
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


def _is_record_kind(kind: Any) -> bool:
    return isinstance(kind, type) and issubclass(kind, _Record)


def _encode(kind: Any, value: Any) -> object:
    if kind == _FLOAT or (kind == _OPTIONAL_FLOAT and value is not None):
        return encode_float(value)
    if kind == _FLOATS:
        return [encode_float(v) for v in value]
    if kind == _TIME or (kind == _OPTIONAL_TIME and value is not None):
        return _iso(value)
    if _is_record_kind(kind):
        return [record._to_dict() for record in value]
    return value


def _decode(kind: Any, value: Any, name: str) -> object:
    if kind == _FLOAT or (kind == _OPTIONAL_FLOAT and value is not None):
        return decode_float(value, name)
    if kind == _FLOATS:
        return [decode_float(v, f"{name}[{i}]") for i, v in enumerate(_sequence(value, name))]
    if _is_record_kind(kind):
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
    """An execution venue: where child orders go and what they pay there.

    Parameters
    ----------
    venue_id : int
        Copied into every fill made at the venue.
    maker_fee_bps : float
        Earned back on every fill's notional, in basis points.
    taker_fee_bps : float
        Paid on every fill's notional, in basis points.
    one_way_latency_us : int
        Carried only; no computation reads it.
    volume_share : float
        Share of each child order allocated to the venue (the last venue takes the rest).
    fill_probability_curve : tuple of float
        Share of the allocation filled, indexed by the queue position; default (1.0,).

    Examples
    --------
    >>> import tarvix
    >>> cfg = tarvix.config(venues=[{"venue_id": 1, "taker_fee_bps": 0.5}])
    >>> cfg.venues[0]
    Venue(venue_id=1, taker_fee_bps=0.5)
    """

    venue_id: int = _VENUE["venue_id"]
    maker_fee_bps: float = _VENUE["maker_fee_bps"]
    taker_fee_bps: float = _VENUE["taker_fee_bps"]
    one_way_latency_us: int = _VENUE["one_way_latency_us"]
    volume_share: float = _VENUE["volume_share"]
    fill_probability_curve: tuple[float, ...] = _VENUE["fill_probability_curve"]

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
        native = _engine.record_values("venues", value)
        if native is not None:
            return cls(**native)
        return super()._coerce(value, name)

    def _values(self) -> dict[str, object]:
        return {name: getattr(self, name) for name in self._kinds}


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class CorporateAction(_Record):
    """A split, dividend, spinoff or delisting of `symbol` at time `when`.

    Made by `split`, `dividend`, `spinoff` and `delisting`.

    Parameters
    ----------
    kind : str
        "split", "dividend", "spinoff" or "delisting".
    symbol : str or int
        The symbol it concerns.
    when : time
        Its time; it applies on the first row at or after it.
    amount : float
        The split ratio, or the cash per unit of a dividend or spinoff.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.split("AAA", "2024-03-01", 2.0)
    split('AAA', '2024-03-01T00:00:00+00:00', 2.0)
    """

    kind: str
    symbol: Symbol
    when: int
    amount: float = 0.0

    _kinds = {
        "kind": _Enumeration("CorporateActionType"),
        "symbol": _SYMBOL,
        "when": _TIME,
        "amount": _FLOAT,
    }
    _what = "made by tarvix.split, dividend, spinoff or delisting (by symbol and time)"

    def _check(self) -> None:
        # A ratio of 0, below 0 or NaN would wipe out, flip or blank every position held.
        if self.kind == "split" and not 0.0 < self.amount < math.inf:
            raise ValueError(
                f"split of {self.symbol!r}: the ratio must be a positive number (new units per "
                f"old unit, 2.0 for 2-for-1), got {self.amount!r}"
            )

    def __repr__(self) -> str:
        amount = "" if self.kind == "delisting" else f", {self.amount!r}"
        return f"{self.kind}({self.symbol!r}, {_iso(self.when)!r}{amount})"

    def _values(self, at: _Locator, what: str) -> dict[str, object] | None:
        asset = at.column(self.symbol, what)
        stamp = at.time(self.when, what)
        if stamp is None:
            return None
        return {
            "asset": asset,
            "ex_date_timestamp": stamp,
            "action_type": self.kind,
            "ratio_or_amount": self.amount,
        }


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class FutureRoll(_Record):
    """A position moved from `from_symbol` to `to_symbol` at time `when`.

    Made by `future_roll`.

    Parameters
    ----------
    from_symbol, to_symbol : str or int
        The contract rolled out of and the one rolled into.
    when : time
        Its time; it applies on the first row at or after it.
    slippage_bps : float
        Cost of the roll on the rolled notional, in basis points.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.future_roll("ESH4", "ESM4", "2024-03-15")
    future_roll('ESH4', 'ESM4', '2024-03-15T00:00:00+00:00')
    """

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
            f"future_roll({self.from_symbol!r}, {self.to_symbol!r}, {_iso(self.when)!r}{slippage})"
        )

    def _values(self, at: _Locator, what: str) -> dict[str, object] | None:
        from_asset = at.column(self.from_symbol, what)
        to_asset = at.column(self.to_symbol, what)
        stamp = at.time(self.when, what)
        if stamp is None:
            return None
        return {
            "from_asset": from_asset,
            "to_asset": to_asset,
            "roll_timestamp": stamp,
            "roll_slippage_bps": self.slippage_bps,
        }


_OPTION_KINDS = ("option_call", "option_put")


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Instrument(_Record):
    """What the asset of `symbol` is; symbols without one are equities.

    Made by `option`, `future` and `fx_forward`.

    Parameters
    ----------
    symbol : str or int
        The symbol it describes.
    kind : str
        "equity", "option_call", "option_put", "future" or "fx_forward".
    strike : float
        An option's strike.
    expiry : time or None
        An option's expiry; it settles on the first row at or after it.
    underlying : str, int or None
        An option's underlying (None: the option's own column).
    margin_ratio : float
        Weight of the notional in the margin requirement; <= 0 means 1.0.

    Raises
    ------
    ValueError
        When an option has no expiry.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.future("ESM4", margin_ratio=0.1)
    future('ESM4', margin_ratio=0.1)
    """

    symbol: Symbol
    kind: str
    strike: float = 0.0
    expiry: int | None = None
    underlying: Symbol | None = None
    margin_ratio: float = 0.0

    _kinds = {
        "symbol": _SYMBOL,
        "kind": _Enumeration("InstrumentType"),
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

    def _values(self, at: _Locator, what: str) -> dict[str, object]:
        values: dict[str, object] = {
            "type": self.kind,
            "strike": self.strike,
            "margin_ratio": self.margin_ratio,
        }
        if self.expiry is not None:
            # An expiry outside the market (allowed with outside="ignore") matches no row.
            stamp = at.time(self.expiry, what)
            values["expiry_timestamp"] = self.expiry if stamp is None else stamp
        if self.underlying is not None:
            values["underlying_asset"] = at.column(self.underlying, what)
        return values


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Config(_Record):
    """Settings of a run as plain values; build one with ``tarvix.config(**fields)``.

    Immutable: `replace` gives a changed copy. Money is in the market's price unit, quantities
    in lots, ``_bps`` fields in basis points (1 bp = 0.0001), ``_us`` fields in microseconds
    and steps in rows. Enumerations are lowercase member names.

    The defaults are the engine's, except where the package does what a user means: no
    position cap (`max_position` None), gross leverage measured against equity
    (`leverage_on_equity`), financing scaled to the bar spacing (`periods_per_year` None) and
    sells executed before buys within a row (`sells_first`). Setting `max_position=1`,
    ``leverage_on_equity=False``, ``periods_per_year=252`` and ``sells_first=False`` gives the
    engine's own run, bit for bit. The guide lists these differences in one place.

    Parameters
    ----------
    starting_cash : float
        Cash of a run started without a snapshot; profit and loss are measured from it.
    commission_bps : float
        Paid on every fill's notional.
    slippage_bps : float
        Base slippage of the "fixed_bps" and "volume_share" models, against the order.
    volume_share_impact : float
        "volume_share" model: adds 10000 x impact x (child lots / bar volume)**2 bps.
    max_participation_rate : float
        Largest share of a bar's volume one execution may take; > 0.
    default_volume : float
        Tick replay only: volume of rows whose tick names no valid column.
    lot_size : int
        Units per lot; >= 1. Positions and targets count lots.
    max_position : int or None
        Position limit in lots of every symbol without its own; >= 1. None (the default):
        no cap. Targets beyond it are clamped and counted as `rejected_limit`.
    latency_steps : int
        Rows between an order's submission and its first possible execution.
    child_order_size : int
        Largest child order in lots; 0 means no limit.
    child_slice_delay_steps : int
        Rows to wait after an execution before the next slice; >= 0.
    annual_borrow_bps : float
        Yearly rate on short notional, charged every row as the row's share of a year (see
        `periods_per_year`).
    annual_cash_yield_bps : float
        Yearly rate on positive cash, credited every row as the row's share of a year.
    max_gross_leverage : float
        Ceiling on gross target notional divided by equity (by cash with
        `leverage_on_equity` off); a row whose targets exceed it is held.
    max_drawdown_pct : float
        Drawdown fraction from the peak that fires the kill switch (0.2 means 20%).
    queue_ahead_fraction : float
        Share of a bar's volume queued ahead of the order; in [0, 1).
    venue_volume_share_cap : float
        Share of a bar's volume the venues give the orders; in (0, 1].
    slippage_model : str
        "none", "fixed_bps" or "volume_share".
    allow_short : bool
        When False, negative targets are clamped to 0.
    mark_to_market : bool
        Value positions at the close in the equity curve; when False equity is cash.
    cancel_orders_outside_session : bool
        Cancel pending orders on rows the tradable mask switches off.
    use_bid_ask_execution : bool
        Buy at the ask and sell at the bid instead of at the close.
    dividend_reinvestment : bool
        Reinvest cash dividends in whole lots at the close.
    data_mode : str
        "bar" or "tick"; carried only, no computation reads it.
    signal_to_order_latency_us : int
        Latency from signal to order; with `order_to_fill_latency_us` the span the price
        drifts over.
    order_to_fill_latency_us : int
        Latency from order to fill.
    stochastic_latency : bool
        With `latency_jitter_sigma` > 0, the latency becomes log-normal around its value
        (seeded alike at every engine call, so runs repeat exactly).
    latency_jitter_sigma : float
        Dispersion of the latency jitter.
    latency_drift_model : str
        "none", "gbm" or "empirical": how the price drifts over the latency.
    adverse_velocity_threshold : float
        Bar range relative to its high above which the adverse-selection penalty applies;
        0 disables it.
    adverse_selection_penalty_bps : float
        Penalty against the order on such bars.
    margin_limit : float
        Margin requirement above which the smallest positions are closed; <= 0 disables it.
    sells_first : bool
        Within a row, execute every sell before any buy, so a rotation's sales pay for its
        purchases whatever the column order. Default True; off, assets go in column order.
    leverage_on_equity : bool
        Measure `max_gross_leverage` against equity instead of cash. Default True; at equity
        of 1.0 or less every order is then held.
    periods_per_year : float or None
        Rows per year for financing: the annual rates accrue 1 / periods_per_year of a year
        each row. None (the default): inferred from the market's bar spacing as
        `Result.stats` infers it (252 when the market has one row); 252 is the engine's own
        accrual. `Result.stats` annualises with it too.
    fee_per_unit : float
        Money per unit traded (lots x `lot_size`), added to each fill's fee.
    fee_per_order : float
        Money per child fill, added to its fee.
    min_fee_per_order : float
        Least that `fee_per_unit` and `fee_per_order` together charge a child fill.
    max_fee_fraction : float
        Most they charge, as a fraction of the fill's notional; 0 means no maximum.
    venues : tuple of Venue
        Execution venues, visited in order; empty means one fee-free venue 0. Given as dicts
        of `Venue` fields, `Venue` records or native venues.
    corporate_actions : tuple of CorporateAction
        Splits, dividends, spinoffs and delistings, made by `split`, `dividend`, `spinoff`
        and `delisting`.
    future_rolls : tuple of FutureRoll
        Positions moved between contracts, made by `future_roll`.
    instruments : tuple of Instrument
        What the symbols are (options, futures, FX forwards; the rest equities), made by
        `option`, `future` and `fx_forward`, at most one per symbol.

    Raises
    ------
    TypeError
        When a field is unknown or holds a value of the wrong type.
    ValueError
        When a value is out of its range (the engine's message, naming the field) or an
        enumeration name is unknown.

    See Also
    --------
    config : builds a Config from keyword arguments.
    config_to_dict, config_from_dict : its JSON-safe dict form.

    Examples
    --------
    >>> import tarvix
    >>> cfg = tarvix.config(commission_bps=1.0, max_position=500)
    >>> cfg
    Config(commission_bps=1.0, max_position=500)
    >>> cfg.replace(slippage_model="none").slippage_model
    'none'
    >>> tarvix.config(lot_size=0)
    Traceback (most recent call last):
    ValueError: lot_size=0: invalid sizing, participation, queue, or scheduling parameters ...
    """

    starting_cash: float = _DEFAULTS["starting_cash"]
    commission_bps: float = _DEFAULTS["commission_bps"]
    slippage_bps: float = _DEFAULTS["slippage_bps"]
    volume_share_impact: float = _DEFAULTS["volume_share_impact"]
    max_participation_rate: float = _DEFAULTS["max_participation_rate"]
    default_volume: float = _DEFAULTS["default_volume"]
    lot_size: int = _DEFAULTS["lot_size"]
    max_position: int | None = None
    latency_steps: int = _DEFAULTS["latency_steps"]
    child_order_size: int = _DEFAULTS["child_order_size"]
    child_slice_delay_steps: int = _DEFAULTS["child_slice_delay_steps"]
    annual_borrow_bps: float = _DEFAULTS["annual_borrow_bps"]
    annual_cash_yield_bps: float = _DEFAULTS["annual_cash_yield_bps"]
    max_gross_leverage: float = _DEFAULTS["max_gross_leverage"]
    max_drawdown_pct: float = _DEFAULTS["max_drawdown_pct"]
    queue_ahead_fraction: float = _DEFAULTS["queue_ahead_fraction"]
    venue_volume_share_cap: float = _DEFAULTS["venue_volume_share_cap"]
    slippage_model: str = _DEFAULTS["slippage_model"]
    allow_short: bool = _DEFAULTS["allow_short"]
    mark_to_market: bool = _DEFAULTS["mark_to_market"]
    cancel_orders_outside_session: bool = _DEFAULTS["cancel_orders_outside_session"]
    use_bid_ask_execution: bool = _DEFAULTS["use_bid_ask_execution"]
    dividend_reinvestment: bool = _DEFAULTS["dividend_reinvestment"]
    data_mode: str = _DEFAULTS["data_mode"]
    signal_to_order_latency_us: int = _DEFAULTS["signal_to_order_latency_us"]
    order_to_fill_latency_us: int = _DEFAULTS["order_to_fill_latency_us"]
    stochastic_latency: bool = _DEFAULTS["stochastic_latency"]
    latency_jitter_sigma: float = _DEFAULTS["latency_jitter_sigma"]
    latency_drift_model: str = _DEFAULTS["latency_drift_model"]
    adverse_velocity_threshold: float = _DEFAULTS["adverse_velocity_threshold"]
    adverse_selection_penalty_bps: float = _DEFAULTS["adverse_selection_penalty_bps"]
    margin_limit: float = _DEFAULTS["margin_limit"]
    sells_first: bool = True
    leverage_on_equity: bool = True
    periods_per_year: float | None = None
    fee_per_unit: float = _EXTENSIONS["fee_per_unit"]
    fee_per_order: float = _EXTENSIONS["fee_per_order"]
    min_fee_per_order: float = _EXTENSIONS["min_fee_per_order"]
    max_fee_fraction: float = _EXTENSIONS["max_fee_fraction"]
    venues: tuple[Venue, ...] = ()
    corporate_actions: tuple[CorporateAction, ...] = ()
    future_rolls: tuple[FutureRoll, ...] = ()
    instruments: tuple[Instrument, ...] = ()

    _what = "a tarvix.Config"

    def _check(self) -> None:
        refusal = _engine.config_refusal(self._scalars())
        if refusal is not None:
            raise ValueError(_refused(self, refusal))
        refusal = _engine.options_refusal(self._extensions())
        if refusal is not None:
            raise ValueError(f"the configuration is refused: {refusal}")
        periods = self.periods_per_year
        if periods is not None and not (np.isfinite(periods) and periods > 0):
            raise ValueError(
                f"periods_per_year must be a positive number or None (inferred from the "
                f"market), got {periods!r}"
            )
        counts = collections.Counter(instrument.symbol for instrument in self.instruments)
        twice = sorted((s for s, n in counts.items() if n > 1), key=repr)
        if twice:
            raise ValueError(f"instruments: more than one instrument for symbol(s) {twice}")

    def _scalars(self) -> dict[str, object]:
        """The engine's scalar fields as the engine takes them."""
        values = {name: getattr(self, name) for name in _DEFAULTS}
        if values["max_position"] is None:
            values["max_position"] = _engine.NO_POSITION_CAP
        return values

    def _extensions(self) -> dict[str, object]:
        """The engine's extension options as the engine takes them."""
        return {name: getattr(self, name) for name in _EXTENSIONS}

    def replace(self, **fields: Any) -> Config:
        """A copy with some fields changed.

        Parameters
        ----------
        **fields
            Fields by name, with the values `config` takes.

        Returns
        -------
        Config
            The changed copy; this one is unchanged.

        Raises
        ------
        TypeError
            When a field is unknown or holds a value of the wrong type.
        ValueError
            When a value is out of its range.

        Examples
        --------
        >>> import tarvix
        >>> tarvix.config(max_position=5).replace(lot_size=100)
        Config(lot_size=100, max_position=5)
        """
        _unknown_names(Config, fields, "configuration")
        # As building one from every field, but the fields kept are normalised already: only
        # the given ones are normalised (in field order, so the first bad one is named), then
        # the whole is checked.
        changed = copy.copy(self)
        for name, kind in self._kinds.items():
            if name in fields:
                object.__setattr__(changed, name, _normalise(kind, fields[name], name))
        changed._check()
        return changed

    def __repr__(self) -> str:
        return f"Config({_keywords(self._changed())[2:]})"


_LISTS: dict[str, type[_Record]] = {
    "venues": Venue,
    "corporate_actions": CorporateAction,
    "future_rolls": FutureRoll,
    "instruments": Instrument,
}
_SCALAR_KINDS = {bool: _BOOL, int: _INT, float: _FLOAT}
# The fields the engine's configuration record holds; the others are the package's.
_ENGINE_FIELDS = (*_DEFAULTS, *_LISTS)
# The fields whose kind their default does not tell.
_OPTIONAL_KINDS = {"max_position": _OPTIONAL_INT, "periods_per_year": _OPTIONAL_FLOAT}
Config._kinds = {
    field.name: _LISTS.get(field.name)
    or _OPTIONAL_KINDS.get(field.name)
    or (
        _Enumeration(_engine.CONFIG_ENUMERATIONS[field.name])
        if field.name in _engine.CONFIG_ENUMERATIONS
        else _SCALAR_KINDS[type(field.default)]
    )
    for field in dataclasses.fields(Config)
}


def _parameters(doc: str) -> dict[str, str]:
    """The descriptions of a numpydoc Parameters section, by name, on one line each."""
    section = re.search(
        r"^Parameters\n-+\n(.*?)\n\n\w[\w ]*\n-+\n", inspect.cleandoc(doc), re.S | re.M
    )
    found: dict[str, str] = {}
    names: list[str] = []
    for line in section.group(1).splitlines() if section else []:
        entry = re.match(r"(\w+(?:, \w+)*) :", line)
        if entry:
            names = entry.group(1).split(", ")
            found.update(dict.fromkeys(names, ""))
        else:
            for name in names:
                found[name] = f"{found[name]} {line.strip()}".strip()
    return found


FIELD_DOCS: dict[str, str] = _parameters(Config.__doc__ or "")
"""The documentation of every field of `Config`, by name, as its docstring gives it."""


def _refused(cfg: Config, refusal: str) -> str:
    """The engine's `refusal` of `cfg`, naming the fields it refuses alone with their docs."""
    scalars = cfg._scalars()
    fields = [
        name
        for name, value in scalars.items()
        if _bits(value) != _bits(_DEFAULTS[name])
        and _engine.config_refusal({**_DEFAULTS, name: value}) is not None
    ]
    if not fields:
        return f"the configuration is refused: {refusal}"
    named = ", ".join(f"{name}={scalars[name]!r}" for name in fields)
    docs = "; ".join(f"{name}: {FIELD_DOCS[name]}" for name in fields)
    return f"{named}: {refusal} ({docs})"


# Limits that an infinity switches off; every other number of a configuration must be finite.
_UNBOUNDED = (
    "max_gross_leverage",
    "max_drawdown_pct",
    "margin_limit",
    "adverse_velocity_threshold",
)


def _non_finite(record: _Record, prefix: str) -> list[str]:
    """`name=value` of every float of `record` (and of its records) that is NaN or an
    infinity it does not allow."""
    bad = []
    for name, kind in record._kinds.items():
        value = getattr(record, name)
        if _is_record_kind(kind):
            for i, item in enumerate(value):
                bad += _non_finite(item, f"{prefix}{name}[{i}].")
            continue
        if kind == _FLOAT:
            values = [(f"{prefix}{name}", value)]
        elif kind == _FLOATS:
            values = [(f"{prefix}{name}[{i}]", v) for i, v in enumerate(value)]
        else:
            continue
        unbounded = isinstance(record, Config) and name in _UNBOUNDED
        bad += [
            f"{where}={v!r}"
            for where, v in values
            if math.isnan(v) or (math.isinf(v) and not unbounded)
        ]
    return bad


def require_finite(cfg: Config) -> None:
    """Refuses a configuration to run with a NaN or infinite number: the run would carry it
    into every equity value after the first row.

    Parameters
    ----------
    cfg : Config
        The configuration.

    Raises
    ------
    ValueError
        Naming each field that is NaN or infinite; `max_gross_leverage`, `max_drawdown_pct`,
        `margin_limit` and `adverse_velocity_threshold` may be infinite, meaning no limit.

    Examples
    --------
    >>> import tarvix
    >>> from tarvix.configuration import require_finite
    >>> require_finite(tarvix.config(max_gross_leverage=float("inf")))
    >>> require_finite(tarvix.config(commission_bps=float("nan")))
    Traceback (most recent call last):
    ValueError: the configuration holds commission_bps=nan: every number of it must be finite ...
    """
    bad = _non_finite(cfg, "")
    if bad:
        raise ValueError(
            f"the configuration holds {', '.join(bad)}: every number of it must be finite "
            f"(only {', '.join(_UNBOUNDED)} may be inf, for no limit); set a number"
        )


def config(**fields: Any) -> Config:
    """A run configuration from plain values.

    Parameters
    ----------
    **fields
        Every field of `Config` by name (unset fields keep the engine's defaults):
        enumerations by lowercase name (``slippage_model="volume_share"``) or native member;
        `venues` as dicts of `Venue` fields; `corporate_actions`, `future_rolls` and
        `instruments` as lists built by `split`, `dividend`, `spinoff`, `delisting`,
        `future_roll`, `option`, `future` and `fx_forward`.

    Returns
    -------
    Config
        The configuration.

    Raises
    ------
    TypeError
        When a field is unknown (the message suggests the closest name) or holds a value of
        the wrong type.
    ValueError
        When a value is out of its range or an enumeration name is unknown.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.config(max_position=100, slippage_model="none")
    Config(max_position=100, slippage_model='none')
    >>> tarvix.config(max_positon=100)
    Traceback (most recent call last):
    TypeError: unknown configuration field: 'max_positon' (did you mean 'max_position'?)
    """
    return _defaults().replace(**fields)


@functools.cache
def _defaults() -> Config:
    """The default configuration, built once: building one checks every field, and a Config
    never changes."""
    return Config()


def split(symbol: Symbol, when: Time, ratio: float) -> CorporateAction:
    """A `ratio`-for-1 split of `symbol` (2.0 for 2-for-1): positions x ratio, rounded.

    Parameters
    ----------
    symbol : str or int
        The symbol that splits.
    when : str, int, date, datetime, Timestamp or datetime64
        Its time (naive times are UTC); it applies on the first row at or after it.
    ratio : float
        New units per old unit.

    Returns
    -------
    CorporateAction
        For `config(corporate_actions=[...])`.

    Raises
    ------
    TypeError, ValueError
        When the symbol, time or ratio is not one.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.split("AAA", "2024-03-01", 2.0).amount
    2.0
    """
    return CorporateAction("split", symbol, when, ratio)


def dividend(symbol: Symbol, when: Time, amount: float) -> CorporateAction:
    """A cash dividend of `amount` per unit held (shorts pay it).

    Parameters
    ----------
    symbol : str or int
        The symbol that pays.
    when : str, int, date, datetime, Timestamp or datetime64
        The ex-date (naive times are UTC); it applies on the first row at or after it.
    amount : float
        Cash per unit.

    Returns
    -------
    CorporateAction
        For `config(corporate_actions=[...])`.

    Raises
    ------
    TypeError, ValueError
        When the symbol, time or amount is not one.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.dividend("AAA", "2024-03-01", 0.5)
    dividend('AAA', '2024-03-01T00:00:00+00:00', 0.5)
    """
    return CorporateAction("dividend", symbol, when, amount)


def spinoff(symbol: Symbol, when: Time, amount: float) -> CorporateAction:
    """A spinoff paid as cash worth `amount` per unit held.

    Parameters
    ----------
    symbol : str or int
        The symbol spun off from.
    when : str, int, date, datetime, Timestamp or datetime64
        Its time (naive times are UTC); it applies on the first row at or after it.
    amount : float
        Cash value per unit.

    Returns
    -------
    CorporateAction
        For `config(corporate_actions=[...])`.

    Raises
    ------
    TypeError, ValueError
        When the symbol, time or amount is not one.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.spinoff("AAA", "2024-03-01", 1.25).kind
    'spinoff'
    """
    return CorporateAction("spinoff", symbol, when, amount)


def delisting(symbol: Symbol, when: Time) -> CorporateAction:
    """`symbol` delisted: a held position is closed at the close and pending orders dropped.

    Parameters
    ----------
    symbol : str or int
        The symbol delisted.
    when : str, int, date, datetime, Timestamp or datetime64
        Its time (naive times are UTC); it applies on the first row at or after it.

    Returns
    -------
    CorporateAction
        For `config(corporate_actions=[...])`.

    Raises
    ------
    TypeError, ValueError
        When the symbol or time is not one.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.delisting("AAA", "2024-03-01")
    delisting('AAA', '2024-03-01T00:00:00+00:00')
    """
    return CorporateAction("delisting", symbol, when)


def future_roll(
    from_symbol: Symbol, to_symbol: Symbol, when: Time, slippage_bps: float = 0.0
) -> FutureRoll:
    """The position in `from_symbol` moved to `to_symbol`, paying `slippage_bps` of its notional.

    Parameters
    ----------
    from_symbol, to_symbol : str or int
        The contract rolled out of and the one rolled into.
    when : str, int, date, datetime, Timestamp or datetime64
        Its time (naive times are UTC); it applies on the first row at or after it.
    slippage_bps : float, default 0.0
        Cost of the roll on the rolled notional.

    Returns
    -------
    FutureRoll
        For `config(future_rolls=[...])`.

    Raises
    ------
    TypeError, ValueError
        When a symbol, the time or the slippage is not one.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.future_roll("ESH4", "ESM4", "2024-03-15", slippage_bps=1.0).slippage_bps
    1.0
    """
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
    """`symbol` is a call or a put on `underlying`.

    Held positions settle in cash at their intrinsic value on the first row at or after
    `expiry`.

    Parameters
    ----------
    symbol : str or int
        The option's symbol.
    kind : {"call", "put"}
        Or a native `InstrumentType` member.
    strike : float
        The strike price.
    expiry : str, int, date, datetime, Timestamp or datetime64
        The expiry (naive times are UTC).
    underlying : str or int, optional
        The underlying's symbol; default: the option's own column.
    margin_ratio : float, default 0.0
        Weight of the notional in the margin requirement; <= 0 means 1.0.

    Returns
    -------
    Instrument
        For `config(instruments=[...])`.

    Raises
    ------
    ValueError
        When `kind` is neither "call" nor "put", or `expiry` is missing.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.option("AAA-C100", "call", 100.0, "2024-06-21", underlying="AAA")
    option('AAA-C100', 'call', 100.0, '2024-06-21T00:00:00+00:00', underlying='AAA')
    """
    names = {"call": "option_call", "put": "option_put"}
    if isinstance(kind, str) and kind.lower() in names:
        kind = names[kind.lower()]
    elif _engine.member_name("InstrumentType", kind) not in _OPTION_KINDS:
        raise ValueError(f"option kind must be 'call' or 'put', got {kind!r}")
    return Instrument(symbol, kind, strike, expiry, underlying, margin_ratio)


def future(symbol: Symbol, *, margin_ratio: float = 0.0) -> Instrument:
    """`symbol` is a futures contract.

    Parameters
    ----------
    symbol : str or int
        The contract's symbol.
    margin_ratio : float, default 0.0
        Weight of the notional in the margin requirement; <= 0 means 1.0.

    Returns
    -------
    Instrument
        For `config(instruments=[...])`.

    Raises
    ------
    TypeError, ValueError
        When the symbol or margin ratio is not one.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.future("ESM4").kind
    'future'
    """
    return Instrument(symbol, "future", margin_ratio=margin_ratio)


def fx_forward(symbol: Symbol, *, margin_ratio: float = 0.0) -> Instrument:
    """`symbol` is an FX forward.

    Parameters
    ----------
    symbol : str or int
        The forward's symbol.
    margin_ratio : float, default 0.0
        Weight of the notional in the margin requirement; <= 0 means 1.0.

    Returns
    -------
    Instrument
        For `config(instruments=[...])`.

    Raises
    ------
    TypeError, ValueError
        When the symbol or margin ratio is not one.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.fx_forward("EURUSD-3M", margin_ratio=0.05)
    fx_forward('EURUSD-3M', margin_ratio=0.05)
    """
    return Instrument(symbol, "fx_forward", margin_ratio=margin_ratio)


def config_to_dict(cfg: Config) -> dict[str, object]:
    """A configuration as JSON-safe values, exact.

    Parameters
    ----------
    cfg : Config
        The configuration.

    Returns
    -------
    dict
        A document of format "tarvix.config": every field, floats exact (non-finite ones as
        "nan", "inf", "-inf"), times as ISO 8601 UTC strings; ``json.dumps(d,
        allow_nan=False)`` works on it.

    Raises
    ------
    TypeError
        When `cfg` is not a Config.

    Examples
    --------
    >>> import json, tarvix
    >>> d = tarvix.config_to_dict(tarvix.config(margin_limit=float("inf")))
    >>> d["format"], d["version"], d["margin_limit"]
    ('tarvix.config', 2, 'inf')
    >>> tarvix.config_from_dict(json.loads(json.dumps(d))) == tarvix.config(margin_limit=1e999)
    True
    """
    if not isinstance(cfg, Config):
        raise TypeError(f"cfg must be a tarvix.Config, got {type(cfg).__name__}")
    return io.document(FORMAT, VERSION, cfg._to_dict())


def config_from_dict(d: Mapping[str, object]) -> Config:
    """The `Config` of a dict from `config_to_dict`.

    Fields left out keep their defaults, and the format and version may be left out too, so a
    plain dict of field values works.

    Parameters
    ----------
    d : dict
        The dict form.

    Returns
    -------
    Config
        An equal configuration, which runs bit-identically.

    Raises
    ------
    TypeError
        When `d` is not a dict, or a field is unknown or of the wrong type.
    ValueError
        When `d` is of another format or version, or a value is out of its range. A version 1
    document (written before the package had defaults of its own) reads with the engine's
    behaviour for the fields it lacks: one lot of `max_position`, no sells first, leverage
    against cash and financing of 1/252 a row, so it runs as it ran when written.

    Examples
    --------
    >>> import tarvix
    >>> tarvix.config_from_dict({"max_position": 4, "margin_limit": "inf"})
    Config(max_position=4, margin_limit=inf)
    """
    if not isinstance(d, Mapping):
        raise TypeError(f"d must be a dict from config_to_dict, got {type(d).__name__}")
    if d.get("format", FORMAT) == FORMAT and d.get("version") == 1 and type(d["version"]) is int:
        d = {**_VERSION_1, **d, "version": VERSION}
    values = io.check_document(d, FORMAT, VERSION, "configuration", defaults=True)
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


def _values(cfg: Config, names: Iterable[str], at: _Locator) -> dict[str, object]:
    """The plain values (columns and time stamps) of the engine fields `names` of `cfg`, as
    `_engine.native_config` takes them."""
    out: dict[str, object] = {}
    for name in names:
        value = getattr(cfg, name)
        if name == "max_position" and value is None:
            out[name] = _engine.NO_POSITION_CAP
        elif name == "venues":
            out[name] = [venue._values() for venue in value]
        elif name == "instruments":
            out[name] = _instrument_values(value, at)
        elif name in _LISTS:
            events = [e._values(at, f"{name}[{i}] {e!r}") for i, e in enumerate(value)]
            out[name] = [event for event in events if event is not None]
        else:
            out[name] = value
    return out


def _instrument_values(
    instruments: tuple[Instrument, ...], at: _Locator
) -> list[dict[str, object]]:
    # Element i describes column i and columns past the end of the list are equities; with
    # any instrument named, the list covers every column so that reads as written.
    if not instruments:
        return []
    out: list[dict[str, object]] = [{} for _ in range(at.width)]
    for i, instrument in enumerate(instruments):
        what = f"instruments[{i}] {instrument!r}"
        out[at.column(instrument.symbol, what)] = instrument._values(at, what)
    return out


def as_config(config: Config | Mapping[str, object] | None) -> Config:
    """A configuration given as None (the defaults), a `Config` or its dict form, as a Config.

    Parameters
    ----------
    config : Config, dict or None
        The configuration.

    Returns
    -------
    Config
        `config` itself when it is one.

    Raises
    ------
    TypeError, ValueError
        When `config` is none of these, or a dict that is no configuration.

    Examples
    --------
    >>> from tarvix.configuration import as_config
    >>> as_config({"max_position": 3})
    Config(max_position=3)
    >>> as_config(None)
    Config()
    """
    if config is None:
        return _defaults()
    if isinstance(config, Config):
        return config
    if isinstance(config, Mapping):
        return config_from_dict(config)
    raise TypeError(
        "config must be None, a tarvix.Config, a dict from config_to_dict or a "
        f"_tarvix.BacktestConfig, got {type(config).__name__}"
    )


def resolve(
    config: Config | Mapping[str, object] | _engine.NativeConfig | None,
    market: Any,
    overrides: Mapping[str, Any] | None = None,
    *,
    outside: Literal["raise", "ignore"] = "raise",
) -> _engine.NativeConfig:
    """The engine's configuration of a run on `market`.

    Parameters
    ----------
    config : Config, dict, _tarvix.BacktestConfig or None
        None (the defaults), a `Config`, a dict from `config_to_dict`, or a native
        configuration (used as it is; with overrides, a copy is changed, never the caller's).
    market : Market
        Gives the columns of symbols and the row times.
    overrides : dict, optional
        Fields as `config` takes them.
    outside : {"raise", "ignore"}
        What a corporate action, roll or option expiry outside the market does: an error, or
        (for runs on a slice of the market the configuration was written for) actions and
        rolls left out and expiries that never happen.

    Returns
    -------
    _tarvix.BacktestConfig
        Symbols as the market's columns and times as the time stamp of the first row at or
        after them.

    Raises
    ------
    ValueError
        When an event names a symbol the market lacks or a time outside it.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> from tarvix.configuration import resolve
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [1.0, 2.0], "B": [3.0, 4.0]},
    ...     index=pd.date_range("2024-01-01", periods=2)))
    >>> native = resolve(tarvix.config(corporate_actions=[tarvix.split("B", "2024-01-02", 2.0)]),
    ...                  market)
    >>> native.corporate_actions[0].asset
    1
    """
    if outside not in ("raise", "ignore"):
        raise ValueError(f"outside must be 'raise' or 'ignore', got {outside!r}")
    overrides = dict(overrides or {})
    at = _Locator(market, outside)
    if isinstance(config, _engine.NativeConfig):
        if not overrides:
            return config
        engine = [name for name in overrides if name in _ENGINE_FIELDS]
        changed = _values(_defaults().replace(**overrides), engine, at)
        return _engine.native_config(changed, base=config)
    cfg = as_config(config)
    cfg = cfg.replace(**overrides) if overrides else cfg
    financing = engine_financing(cfg, run_periods(cfg, market))
    return _engine.native_config(_values(cfg, _ENGINE_FIELDS, at) | financing)


def run_periods(cfg: Config, market: Any) -> float:
    """The periods per year a run of `cfg` on `market` accrues financing with: the
    configuration's `periods_per_year`, else inferred from the market's bar spacing (as
    `Result.stats` infers it), else, on a market of one row, the engine's 252.

    Parameters
    ----------
    cfg : Config
        The configuration.
    market : Market
        Gives the bar spacing.

    Returns
    -------
    float
        Rows per year.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> from tarvix.configuration import run_periods
    >>> hours = tarvix.Market.from_frames(pd.DataFrame({"A": [1.0] * 192},
    ...     index=pd.date_range("2024-01-01", periods=192, freq="h")))
    >>> run_periods(tarvix.config(), hours)  # 24 a day, weekends too
    8760.0
    """
    if cfg.periods_per_year is not None:
        return cfg.periods_per_year
    if len(market.timestamps) < 2:
        return _engine.ENGINE_ROWS_PER_YEAR
    return market._periods_per_year()


def engine_financing(cfg: Config, periods: float) -> dict[str, float]:
    """The annual financing rates the engine is given so that a row accrues 1 / `periods` of
    a year instead of its own 1/252.

    Parameters
    ----------
    cfg : Config
        The configuration.
    periods : float
        Rows per year (see `run_periods`).

    Returns
    -------
    dict
        `annual_borrow_bps` and `annual_cash_yield_bps`, multiplied by 252 / periods;
        exactly the configuration's on daily bars.

    Examples
    --------
    >>> import tarvix
    >>> from tarvix.configuration import engine_financing
    >>> engine_financing(tarvix.config(annual_borrow_bps=100.0), 12.0)
    {'annual_borrow_bps': 2100.0, 'annual_cash_yield_bps': 0.0}
    """
    rates = {name: getattr(cfg, name) for name in ("annual_borrow_bps", "annual_cash_yield_bps")}
    # Daily bars keep the engine's rates as they are, not multiplied by a rounded 1.0.
    if periods == _engine.ENGINE_ROWS_PER_YEAR:
        return rates
    scale = _engine.ENGINE_ROWS_PER_YEAR / periods
    return {name: rate * scale for name, rate in rates.items()}


def engine_options(cfg: Config) -> _engine.ExtensionOptions | None:
    """The engine's extension options of a configuration, or None when they are all off.

    Parameters
    ----------
    cfg : Config
        The configuration.

    Returns
    -------
    _tarvix.ExtensionOptions or None
        Sells first, leverage against equity and the fees per unit and per order.

    Examples
    --------
    >>> import tarvix
    >>> from tarvix.configuration import engine_options
    >>> engine_options(tarvix.config()).sells_first
    True
    >>> engine_options(tarvix.config(sells_first=False, leverage_on_equity=False)) is None
    True
    """
    return _engine.extension_options(cfg._extensions())


def config_from_native(native: _engine.NativeConfig, market: Any) -> Config:
    """The `Config` of a native configuration on `market`, which runs bit-identically.

    A native configuration means the engine's behaviour, so the package's own fields take the
    engine's (`ENGINE_BEHAVIOUR`: no sells first, leverage against cash, financing of 1/252 a
    row) and `max_position` is the record's. Columns become the market's symbols and time
    stamps times. What can never act on this
    market is left out: corporate actions and rolls on no row's time stamp or outside the
    columns, instruments past the last column, and an option's settlement when its expiry is on
    no row or its underlying outside the columns (it is then kept as an equity with its margin
    ratio, which is all of it the run reads).

    Parameters
    ----------
    native : _tarvix.BacktestConfig
        The native configuration.
    market : Market
        Gives the symbols of the columns and the row times.

    Returns
    -------
    Config
        The configuration by symbol and time.

    Raises
    ------
    TypeError
        When `native` is not a native configuration.

    Examples
    --------
    >>> import pandas as pd, tarvix, _tarvix
    >>> from tarvix.configuration import config_from_native
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [1.0, 2.0]},
    ...     index=pd.date_range("2024-01-01", periods=2)))
    >>> config_from_native(_tarvix.BacktestConfig(max_position=7), market)
    Config(max_position=7, sells_first=False, leverage_on_equity=False, periods_per_year=252.0)
    """
    if not isinstance(native, _engine.NativeConfig):
        raise TypeError(f"native must be a _tarvix.BacktestConfig, got {type(native).__name__}")
    symbols = list(market.symbols)
    rows = set(np.asarray(market.timestamps).tolist())
    plain = _engine.config_values(native)

    def symbol(column: int) -> Symbol | None:
        return symbols[column] if 0 <= column < len(symbols) else None

    values: dict[str, object] = {name: plain[name] for name in _DEFAULTS} | ENGINE_BEHAVIOUR
    if values["max_position"] == _engine.NO_POSITION_CAP:
        values["max_position"] = None
    values["venues"] = [Venue(**venue) for venue in plain["venues"]]
    known = _engine.ENUMERATIONS["CorporateActionType"]  # the engine ignores unknown codes
    values["corporate_actions"] = [
        CorporateAction(
            action["action_type"],
            symbol(action["asset"]),
            action["ex_date_timestamp"],
            action["ratio_or_amount"],
        )
        for action in plain["corporate_actions"]
        if symbol(action["asset"]) is not None
        and action["ex_date_timestamp"] in rows
        and action["action_type"] in known
    ]
    values["future_rolls"] = [
        FutureRoll(
            symbol(roll["from_asset"]),
            symbol(roll["to_asset"]),
            roll["roll_timestamp"],
            roll["roll_slippage_bps"],
        )
        for roll in plain["future_rolls"]
        if symbol(roll["from_asset"]) is not None
        and symbol(roll["to_asset"]) is not None
        and roll["roll_timestamp"] in rows
    ]
    default_margin = _engine.INSTRUMENT_DEFAULTS["margin_ratio"]
    instruments = []
    for column, instrument in enumerate(plain["instruments"][: len(symbols)]):
        kind = instrument["type"]
        underlying = instrument["underlying_asset"]
        margin = instrument["margin_ratio"]
        settles = (
            kind in _OPTION_KINDS
            and instrument["expiry_timestamp"] in rows
            and underlying < len(symbols)
        )
        if settles:
            instruments.append(
                Instrument(
                    symbols[column],
                    kind,
                    instrument["strike"],
                    instrument["expiry_timestamp"],
                    symbol(underlying),
                    margin,
                )
            )
        elif kind in ("future", "fx_forward"):
            instruments.append(Instrument(symbols[column], kind, margin_ratio=margin))
        elif _bits(margin) != _bits(default_margin):
            instruments.append(Instrument(symbols[column], "equity", margin_ratio=margin))
    values["instruments"] = instruments
    return Config(**values)
