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


def _native(raw: Any) -> Any:
    if not isinstance(raw, _tarvix.BacktestResult):
        raise TypeError(f"raw must be a _tarvix.BacktestResult, got {type(raw).__name__}")
    return raw


def _frame(
    read: Callable[[Any, int], dict[str, np.ndarray]], raw: Any, symbols: Iterable[Any]
) -> pd.DataFrame:
    """The frame of one list, read by `read` from `_columns`."""
    # The categories carry no index name, as they come back from a Parquet file.
    categories = {"symbol": pd.CategoricalDtype(pd.Index(symbols).rename(None)), **_ENUMERATIONS}
    data: dict[str, Any] = read(_native(raw), len(categories["symbol"].categories))
    for name, values in data.items():
        if name == "timestamp":
            times = pd.Series(values.view("M8[ns]"), copy=False).dt.tz_localize("UTC")
            data[name] = times.array
        elif name in categories:
            # Symbol codes come checked from _columns; an enumeration code can only be a member.
            data[name] = pd.Categorical.from_codes(values, dtype=categories[name])
    # The columns are fresh (views of one buffer that only this frame holds): no copy, and no
    # consolidation into blocks.
    return pd.DataFrame(data, copy=False)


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
