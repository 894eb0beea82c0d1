"""Times as the engine takes them: int64 nanoseconds since the epoch, UTC.

May import: nothing of the package.

pandas indexes come in several units (pandas 3 defaults to microseconds) and with or without a
time zone; everything is converted here, once, so no other module guesses a unit.
"""

import datetime as _dt
import re
from collections.abc import Iterable
from typing import Any

import numpy as np
import pandas as pd

_INT64 = np.iinfo(np.int64)

_DAY_NS = 86_400 * 10**9
# Median spacings (in days) read as the usual calendar frequencies, and their periods per year.
_CALENDAR = ((6.0, 8.0, 52.0), (27.0, 32.0, 12.0), (85.0, 95.0, 4.0), (360.0, 370.0, 1.0))

# How many offending labels an error message lists before it says "and N more".
SHOWN = 5


def listed(labels: Iterable[Any], total: int | None = None) -> str:
    """A short list of offending labels for an error message; `total` counts them all when
    `labels` holds only the first few."""
    labels = list(labels)
    text = ", ".join(str(label) for label in labels[:SHOWN])
    more = (len(labels) if total is None else total) - min(len(labels), SHOWN)
    if more > 0:
        text += f" and {more} more"
    return text


def _outside_ns_range(index: pd.DatetimeIndex) -> Any:
    """The first label of `index` that nanoseconds since 1970 cannot hold."""
    lowest, highest = pd.Timestamp.min, pd.Timestamp.max
    if index.tz is not None:
        lowest, highest = lowest.tz_localize("UTC"), highest.tz_localize("UTC")
    outside = (index < lowest) | (index > highest)
    return index[np.flatnonzero(outside)[0]]


def index_to_ns(index: Any, argument: str = "index") -> np.ndarray:
    """Int64 nanoseconds since the epoch, UTC, of a DatetimeIndex or of int64 nanoseconds.

    A naive DatetimeIndex is taken as UTC, a tz-aware one is converted; any unit is accepted.
    Integers are taken as nanoseconds; Python datetimes or dates (object dtype) as times. A
    RangeIndex, pandas's default, is refused: it numbers rows. The result is a new array, never
    a view of `index`.
    """
    if isinstance(index, pd.RangeIndex):
        # pandas's default index: row numbers, which would read as nanoseconds after 1970.
        raise ValueError(
            f"{argument} is a RangeIndex (row numbers, not times): set the times as the index, "
            "for example with frame.set_index('timestamp')"
        )
    if isinstance(index, pd.Series):
        index = pd.Index(index)
    if isinstance(index, np.ndarray) and index.dtype.kind == "M":
        index = pd.DatetimeIndex(index)
    if (
        not isinstance(index, pd.DatetimeIndex)
        and np.asarray(index).dtype == object
        and pd.api.types.infer_dtype(index, skipna=False) in ("datetime", "date", "datetime64")
    ):
        index = pd.DatetimeIndex(pd.to_datetime(np.asarray(index), utc=True))
    if isinstance(index, pd.DatetimeIndex):
        if index.hasnans:
            position = int(np.flatnonzero(index.isna())[0])
            raise ValueError(f"{argument} has a missing time (NaT) at position {position}")
        try:
            return np.array(index.as_unit("ns").asi8, dtype=np.int64)
        except pd.errors.OutOfBoundsDatetime:
            raise ValueError(
                f"{argument} has a time outside the nanosecond range "
                f"(1677-09-21 to 2262-04-11): {_outside_ns_range(index)}"
            ) from None
    values = np.asarray(index)
    if values.dtype.kind not in "iu":
        raise TypeError(
            f"{argument} must be a DatetimeIndex or int64 nanoseconds since the epoch, "
            f"not {values.dtype}; convert text with pd.to_datetime"
        )
    if values.dtype.kind == "u" and values.size and values.max() > _INT64.max:
        raise ValueError(f"{argument} has a time beyond int64 nanoseconds: {values.max()}")
    return np.array(values, dtype=np.int64)


def ns_to_index(
    ns: np.ndarray, tz: Any = "UTC", name: str | None = "timestamp"
) -> pd.DatetimeIndex:
    """A DatetimeIndex (nanoseconds) of int64 nanoseconds since the epoch, UTC, in the time
    zone `tz`, or naive (the UTC wall times) when `tz` is None."""
    index = pd.DatetimeIndex(np.asarray(ns, dtype=np.int64).view("M8[ns]"), name=name)
    return index if tz is None else index.tz_localize("UTC").tz_convert(tz)


def to_ns(value: Any, argument: str = "time") -> int:
    """Int64 nanoseconds since the epoch, UTC, of one time.

    Takes a str, datetime, date, pd.Timestamp, np.datetime64 or an int (nanoseconds); naive
    times are taken as UTC.
    """
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{argument} must be a time, not a bool: {value!r}")
    if isinstance(value, (int, np.integer)):
        if not _INT64.min <= int(value) <= _INT64.max:
            raise ValueError(f"{argument} is beyond int64 nanoseconds: {value}")
        return int(value)
    if not isinstance(value, (str, _dt.date, np.datetime64)):
        raise TypeError(
            f"{argument} must be a time (str, datetime, date, Timestamp, datetime64 or int "
            f"nanoseconds), not {type(value).__name__}: {value!r}"
        )
    try:
        stamp = pd.Timestamp(value)
    except (ValueError, TypeError) as error:
        raise ValueError(f"{argument} is not a time: {value!r} ({error})") from None
    if stamp is pd.NaT:
        raise ValueError(f"{argument} is a missing time (NaT)")
    if stamp.tz is None:
        stamp = stamp.tz_localize("UTC")
    try:
        return int(stamp.as_unit("ns").value)
    except pd.errors.OutOfBoundsDatetime:
        raise ValueError(
            f"{argument} is outside the nanosecond range (1677-09-21 to 2262-04-11): {value!r}"
        ) from None


def require_increasing(ns: np.ndarray, labels: Any, argument: str) -> None:
    """Raises a ValueError naming the first duplicate or out-of-order time.

    `labels` are the caller's own labels of `ns` (same length), used in the message.
    """
    steps = np.diff(ns)
    bad = np.flatnonzero(steps <= 0)
    if not bad.size:
        return
    at = int(bad[0])
    if steps[at] == 0:
        duplicates = pd.Index(labels)[np.flatnonzero(steps == 0) + 1].unique()
        raise ValueError(f"{argument} has duplicate times: {listed(duplicates)}")
    raise ValueError(f"{argument} times are not sorted: {labels[at + 1]} comes after {labels[at]}")


def periods_per_year(index: pd.DatetimeIndex) -> float:
    """Periods per year of a time index, inferred from its spacing and trading hours.

    The trading week has 7 days when at least one row in seven falls on a Saturday or Sunday
    (markets that never close), else 5; that gives 365 or 252 trading days a year. With s the
    median spacing: s below 0.8 days (intraday) gives the median number of rows per calendar day
    (in the index's time zone; naive means UTC) x trading days; s up to 1.5 days gives the
    trading days (daily bars); 6 to 8 days 52 (weekly), 27 to 32 days 12 (monthly), 85 to 95
    days 4 (quarterly), 360 to 370 days 1 (yearly); any other spacing 365.25 / s.

    Parameters
    ----------
    index : pandas.DatetimeIndex
        At least two rows, strictly increasing.

    Returns
    -------
    float
        Periods per year.

    Raises
    ------
    TypeError
        When `index` is not a DatetimeIndex.
    ValueError
        When it has fewer than two rows or does not increase strictly.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix import statistics
    >>> statistics.periods_per_year(pd.bdate_range("2024-01-01", periods=10))
    252.0
    >>> statistics.periods_per_year(pd.date_range("2024-01-01", periods=10, freq="h"))  # 10 x 252
    2520.0
    """
    if not isinstance(index, pd.DatetimeIndex):
        raise TypeError(f"index must be a DatetimeIndex, got {type(index).__name__}")
    if len(index) < 2:
        raise ValueError(
            f"index has {len(index)} row(s): at least two are needed to infer the periods per "
            "year; pass periods_per_year explicitly"
        )
    steps = np.diff(index.as_unit("ns").asi8)
    backwards = np.flatnonzero(steps <= 0)
    if backwards.size:
        i = backwards[0]
        raise ValueError(f"index must increase strictly: {index[i]} is followed by {index[i + 1]}")
    days = float(np.median(steps)) / _DAY_NS
    trading_days = 365.0 if np.mean(index.day_of_week >= 5) >= 1 / 7 else 252.0
    if days < 0.8:
        return float(index.normalize().value_counts().median()) * trading_days
    if days <= 1.5:
        return trading_days
    for low, high, periods in _CALENDAR:
        if low <= days <= high:
            return periods
    return 365.25 / days


# Spellings pandas no longer parses, read as what they said: months and years of the calendar.
_OLD_SPANS = re.compile(r"\s*(\d*)\s*(M|Y|A)\s*")


def time_offset(value: Any) -> pd.DateOffset:
    """A span of time as a pandas offset: an offset, a Timedelta, an alias ("730D", "3ME"),
    or "3M" and "2Y", which pandas once read and which mean calendar months and years.

    Raises
    ------
    TypeError, ValueError
        When `value` is none of these (pandas's message).

    Examples
    --------
    >>> from tarvix._times import time_offset
    >>> time_offset("3M"), time_offset("2Y"), time_offset("10D")
    (<DateOffset: months=3>, <DateOffset: years=2>, <10 * Days>)
    """
    if isinstance(value, str) and (old := _OLD_SPANS.fullmatch(value)):
        count = int(old.group(1) or 1)
        return pd.DateOffset(months=count) if old.group(2) == "M" else pd.DateOffset(years=count)
    return pd.tseries.frequencies.to_offset(value)
