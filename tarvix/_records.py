"""The native result's record lists as DataFrames, and its curves as arrays.

The private extension `tarvix._columns` reads each list of a `_tarvix.BacktestResult` in one
pass into one NumPy array per field; the frames are built on those arrays without a Python
object per record.

Each frame has one row per record, in the engine's order, on a RangeIndex, and one column per
field of the native record, in the record's order, with three changes:

- `timestamp` is `datetime64[ns, UTC]` (the engine's int64 nanoseconds since the epoch);
- `asset` becomes `symbol`, categorical over the market's symbols in their order; NaN where the
  record concerns the whole book (asset -1) or names no column of the market;
- the enumerations `type` and `order_type` are categorical over every member name of
  `_tarvix.AuditEventType` and `_tarvix.OrderType` in code order, so that frames of different
  runs share one dtype and counts by type list the types that never occurred.

The frames own their data: they can be modified like any frame, and they share no memory with
the native result or with each other.

`fills_frame`: one row per execution of a child order at one venue. `order_id` (the child),
`parent_order_id`, `price` (after latency), `quantity` (lots, positive buys, negative sells),
`remaining_quantity` (of the parent order, after this fill), `fee`, `venue_id`, `gross_price`
(after slippage, before latency), `maker_fee_bps`, `taker_fee_bps`, `net_price` (price plus fee
per unit) and `order_type`.

`events_frame`: the audit trail. `order_id`, `parent_order_id`, `type` and `value`, whose
meaning depends on the type (for example the ordered quantity of ORDER_SUBMITTED or the
drawdown that tripped RISK_KILL_SWITCH).

`ledger_frame`: the cash ledger. `sequence`, `order_id`, `parent_order_id`, `type`,
`quantity`, `remaining_quantity`, `price`, `cash_after`, `equity_after` (the row's equity once
the row is closed) and `value`.

`series`: the curves as float64 arrays: `equity` and `cash` (one value per input row, 0.0
outside the run) and `adjustment_factors` (rows x columns: the cumulative corporate-action
adjustment of each column).
"""

from collections.abc import Callable, Iterable
from typing import Any

import numpy as np
import pandas as pd

import _tarvix
from tarvix import _columns


def _enumeration(enum: Any) -> pd.CategoricalDtype:
    """The member names of a native enumeration in code order. The codes are 0, 1, 2, ..., so
    they index the names (an enumeration with gaps fails here, at import)."""
    names = {int(member): name for name, member in enum.__members__.items()}
    return pd.CategoricalDtype([names[code] for code in range(len(names))])


_ENUMERATIONS = {
    "type": _enumeration(_tarvix.AuditEventType),
    "order_type": _enumeration(_tarvix.OrderType),
}
_UTC = pd.DatetimeTZDtype("ns", "UTC")
# From pandas 3 on, copy-on-write is how every frame behaves.
_COPY_ON_WRITE = int(pd.__version__.split(".")[0]) >= 3


def _native(raw: Any) -> Any:
    if not isinstance(raw, _tarvix.BacktestResult):
        raise TypeError(f"raw must be a _tarvix.BacktestResult, got {type(raw).__name__}")
    return raw


def _frame(
    read: Callable[[Any, int, int], dict[str, np.ndarray]], raw: Any, symbols: Iterable[Any]
) -> pd.DataFrame:
    """The frame of one list, read by `read` from `_columns`."""
    # The categories carry no index name, as they come back from a Parquet file.
    symbol = pd.CategoricalDtype(pd.Index(symbols).rename(None))
    categories = {"symbol": symbol, **_ENUMERATIONS}
    # The codes come in the width pandas keeps for this many categories, so it takes them as
    # they are.
    width = pd.Categorical([], dtype=symbol).codes.itemsize
    data: dict[str, Any] = read(_native(raw), len(symbol.categories), width)
    for name, values in data.items():
        if name == "timestamp":
            # Integers given a time zone are nanoseconds since the epoch in UTC: kept as they are.
            data[name] = pd.array(values, dtype=_UTC, copy=False)
        elif name in categories:
            # Symbol codes come checked from _columns; an enumeration code can only be a member.
            data[name] = pd.Categorical.from_codes(values, dtype=categories[name], validate=False)
    return _shared_with(pd.DataFrame(data, copy=False), raw)


def _shared_with(frame: pd.DataFrame, raw: Any) -> pd.DataFrame:
    """The frame, its columns being read-only views into the native result `raw`: from now on
    pandas copies a column before its first change, as it does for a column two frames share.

    Copy-on-write copies a column before writing when another live object refers to its
    memory; pandas counts such objects per block, and `raw`, which the views keep alive, is
    registered there as one. Where this pandas has no copy-on-write, the frame is copied.
    """
    try:
        blocks = frame._mgr.blocks
        register = [block.refs.add_index_reference for block in blocks]
    except AttributeError:
        return frame.copy()
    if not _COPY_ON_WRITE:
        return frame.copy()
    for add in register:
        add(raw)
    return frame


def fills_frame(raw: Any, symbols: Iterable[Any]) -> pd.DataFrame:
    """The fills of the native result `raw`, on the market's `symbols`."""
    return _frame(_columns.fills, raw, symbols)


def ledger_frame(raw: Any, symbols: Iterable[Any]) -> pd.DataFrame:
    """The cash ledger of the native result `raw`, on the market's `symbols`."""
    return _frame(_columns.ledger, raw, symbols)


def events_frame(raw: Any, symbols: Iterable[Any]) -> pd.DataFrame:
    """The audit events of the native result `raw`, on the market's `symbols`."""
    return _frame(_columns.audit_events, raw, symbols)


def series(raw: Any) -> dict[str, np.ndarray]:
    """`equity`, `cash` (rows) and `adjustment_factors` (rows, cols) of the native result."""
    curves = _columns.curves(_native(raw))
    return {
        "equity": curves["equity_curve"],
        "cash": curves["cash_curve"],
        "adjustment_factors": curves["adjustment_factors"],
    }
