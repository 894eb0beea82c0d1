"""Runs that start from a hand-made book: positions and live orders restored from a snapshot."""

from typing import NamedTuple

import numpy as np

import market
from market import run, snapshot_of

# The ways a row can skip or pass through the order flow; lifecycle steps must run in all three.
MODES = ("tradable", "masked", "halted")


class Order(NamedTuple):
    """A live parent order to restore into one column's slot."""

    parent_order_id: int
    target_position: int
    remaining_quantity: int
    ready_index: int = 0
    active: bool = True


def config(**fields):
    """A BacktestConfig with max_position high enough for any target a test uses."""
    return market.config(**{"max_position": 1_000_000, **fields})


def snapshot(positions, *, cash=1_000_000.0, peak_equity=None, halted=False, orders=None):
    """An EngineSnapshot holding `positions` (lots per column) and `orders` ({column: Order})."""
    snap = snapshot_of(list(positions), cash=cash, peak_equity=peak_equity, halted_by_risk=halted)
    slots = [Order(0, 0, 0, active=False)] * len(positions)
    for col, order in (orders or {}).items():
        slots[col] = order
    snap.pending_parent_order_ids = [o.parent_order_id for o in slots]
    snap.pending_target_positions = [o.target_position for o in slots]
    snap.pending_remaining_quantities = [o.remaining_quantity for o in slots]
    snap.pending_ready_indices = [o.ready_index for o in slots]
    snap.pending_active = [int(o.active) for o in slots]
    return snap


def run_book(
    close,
    positions,
    *,
    mode="masked",
    cfg=None,
    targets=None,
    cash=1_000_000.0,
    peak_equity=None,
    orders=None,
    **arrays,
):
    """Runs from a book holding `positions` and `orders` without the order flow touching it.

    `mode` "masked" masks out every row, "halted" restores a halted book on tradable rows, and
    "tradable" trades normally with `targets` (default: `positions`), which a test sets to the
    positions the book is expected to hold after each row's lifecycle events, so that no order
    is ever needed. Other keyword arguments go to `market`.
    """
    rows = np.asarray(close, dtype=np.float64).shape[0]
    snap = snapshot(
        positions, cash=cash, peak_equity=peak_equity, halted=mode == "halted", orders=orders
    )
    if mode == "masked":
        arrays["tradable_mask"] = [0] * rows
    return run(
        close,
        config=config() if cfg is None else cfg,
        snapshot=snap,
        targets=positions if targets is None else targets,
        **arrays,
    )


def pending(result):
    """The result snapshot's slots that are not empty, as {column: Order}."""
    s = result.snapshot
    out = {}
    for col in range(len(s.positions)):
        order = Order(
            s.pending_parent_order_ids[col],
            s.pending_target_positions[col],
            s.pending_remaining_quantities[col],
            s.pending_ready_indices[col],
            bool(s.pending_active[col]),
        )
        if order != Order(0, 0, 0, active=False):
            out[col] = order
    return out

