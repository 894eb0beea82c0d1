"""Every field of a result, event or snapshot as plain comparable values.

Floats are turned into their bit patterns, so NaN equals the same NaN and 0.0 differs from -0.0:
two results compare equal only when they are identical bit for bit.
"""

import struct

import numpy as np

SCALARS = (
    "ending_cash", "ending_equity", "pnl", "turnover", "total_fees", "total_borrow_cost",
    "total_cash_yield", "peak_equity", "max_drawdown", "submitted_orders", "filled_orders",
    "rejected_orders", "halted_by_risk",
)
SERIES = ("equity_curve", "cash_curve", "positions", "adjustment_factors")
FILL = (
    "timestamp", "order_id", "parent_order_id", "asset", "price", "quantity",
    "remaining_quantity", "fee", "venue_id", "gross_price", "maker_fee_bps", "taker_fee_bps",
    "net_price", "order_type",
)
AUDIT = ("timestamp", "order_id", "parent_order_id", "asset", "type", "value")
LEDGER = (
    "sequence", "timestamp", "order_id", "parent_order_id", "asset", "type", "quantity",
    "remaining_quantity", "price", "cash_after", "equity_after", "value",
)
SNAPSHOT_SCALARS = (
    "next_row", "cash", "peak_equity", "total_fees", "total_borrow_cost", "total_cash_yield",
    "turnover", "submitted_orders", "filled_orders", "rejected_orders", "next_parent_order_id",
    "next_child_order_id", "next_ledger_sequence", "halted_by_risk",
)
SNAPSHOT_VECTORS = (
    "positions", "pending_parent_order_ids", "pending_target_positions",
    "pending_remaining_quantities", "pending_limit_prices", "pending_order_types",
    "pending_ready_indices", "pending_active",
)
SNAPSHOT = SNAPSHOT_SCALARS + SNAPSHOT_VECTORS


def plain(value):
    """A value as something == compares bit for bit."""
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, (list, tuple)):
        return tuple(plain(v) for v in value)
    if hasattr(type(value), "__members__"):  # an enumeration object
        return (type(value).__name__, int(value))
    return value


def record(obj, names):
    return tuple((name, plain(getattr(obj, name))) for name in names)


def fills(result):
    return [record(f, FILL) for f in result.fills]


def audit(result):
    return [record(e, AUDIT) for e in result.audit_events]


def ledger(result, without=()):
    names = tuple(n for n in LEDGER if n not in without)
    return [record(e, names) for e in result.ledger]


def snapshot(snap, without=()):
    return record(snap, tuple(n for n in SNAPSHOT if n not in without))


def result(r):
    """Every field of a BacktestResult, its snapshot included."""
    return (
        record(r, SCALARS),
        record(r, SERIES),
        fills(r),
        audit(r),
        ledger(r),
        snapshot(r.snapshot),
    )
