"""The native result's record lists as DataFrames, and its curves as arrays.

The private extension `tarvix._columns` gives each field of a list of a
`_tarvix.BacktestResult` as a read-only NumPy view into the native records (strided by the
record size), whose base keeps the result alive; the frames are built on those views without
copying them and without a Python object per record. Only the symbol codes are computed.

Each frame has one row per record, in the engine's order, on a RangeIndex, and one column per
field of the native record, in the record's order, with three changes:

- `timestamp` is `datetime64[ns, UTC]` (the engine's int64 nanoseconds since the epoch);
- `asset` becomes `symbol`, categorical over the market's symbols in their order; NaN where the
  record concerns the whole book (asset -1) or names no column of the market;
- the enumerations `type` and `order_type` are categorical over every member name of
  `_tarvix.AuditEventType` and `_tarvix.OrderType` in code order, so that frames of different
  runs share one dtype and counts by type list the types that never occurred.

The frames can be modified like any frame: pandas copies a column before its first change
(see `copy_on_write`), so a change never reaches the native result or another frame of it. A
frame keeps the native result alive (all of it) for as long as it holds a column viewing it.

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

`series`: the curves as read-only float64 views into the native result: `equity` and `cash`
(one value per input row, 0.0 outside the run) and `adjustment_factors` (rows x columns: the
cumulative corporate-action adjustment of each column).
"""

from collections.abc import Callable, Iterable, Sequence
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
    read: Callable[..., dict[str, np.ndarray]],
    raw: Any,
    symbols: Iterable[Any],
    columns: Sequence[str] | None,
) -> pd.DataFrame:
    """The frame of one list, read by `read` from `_columns`: every column as a view, or only
    `columns`, each a compact copy gathered in one pass over the list."""
    # The categories carry no index name, as they come back from a Parquet file.
    symbol = pd.CategoricalDtype(pd.Index(symbols).rename(None))
    categories = {"symbol": symbol, **_ENUMERATIONS}
    # The codes come in the width pandas keeps for this many categories, so it takes them as
    # they are.
    width = pd.Categorical([], dtype=symbol).codes.itemsize
    names = None if columns is None else list(columns)
    if names == []:
        raise ValueError("columns must name at least one column")
    data: dict[str, Any] = read(_native(raw), len(symbol.categories), width, names)
    for name, values in data.items():
        if name == "timestamp":
            # Integers given a time zone are nanoseconds since the epoch in UTC: kept as they are.
            data[name] = pd.array(values, dtype=_UTC, copy=False)
        elif name in categories:
            # Symbol codes come checked from _columns; an enumeration code can only be a member.
            data[name] = pd.Categorical.from_codes(values, dtype=categories[name], validate=False)
    frame = pd.DataFrame(data, copy=False)
    # Gathered columns are the frame's own.
    return copy_on_write(frame, raw) if columns is None else frame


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


def fills_frame(
    raw: Any, symbols: Iterable[Any], columns: Sequence[str] | None = None
) -> pd.DataFrame:
    """The fills of the native result `raw`, on the market's `symbols` (with `columns`,
    only those, as compact copies)."""
    return _frame(_columns.fills, raw, symbols, columns)


def ledger_frame(
    raw: Any, symbols: Iterable[Any], columns: Sequence[str] | None = None
) -> pd.DataFrame:
    """The cash ledger of the native result `raw`, on the market's `symbols` (with `columns`,
    only those, as compact copies)."""
    return _frame(_columns.ledger, raw, symbols, columns)


def events_frame(
    raw: Any, symbols: Iterable[Any], columns: Sequence[str] | None = None
) -> pd.DataFrame:
    """The audit events of the native result `raw`, on the market's `symbols` (with `columns`,
    only those, as compact copies)."""
    return _frame(_columns.audit_events, raw, symbols, columns)


def series(raw: Any) -> dict[str, np.ndarray]:
    """`equity`, `cash` (rows) and `adjustment_factors` (rows, cols) of the native result."""
    curves = _columns.curves(_native(raw))
    return {
        "equity": curves["equity_curve"],
        "cash": curves["cash_curve"],
        "adjustment_factors": curves["adjustment_factors"],
    }
