"""Long histories in bounded memory: a run in consecutive spans of rows, stitched into one result.

Each span is handed only its own rows and continues from the previous span's snapshot, so the
engine's memory follows the span, not the whole history. The engine numbers rows from the
start of what it is handed, so a snapshot is rebased to each span (pending orders' ready rows
counted from the span's first row) and back to the whole market afterwards.

What stitching keeps from the spans, and why:
- positions, equity, cash, fills and audit events equal a single run's, apart from the
  SNAPSHOT_LOADED event each later span opens with;
- each SNAPSHOT_LOADED ledger entry takes a sequence number, so later entries are numbered one
  higher per span than in a single run; its `value` is the row the span starts at;
- per-call figures that the engine restarts with every call are carried across: adjustment
  factors multiply on from the previous span's last row, the ledger's end-of-row equity stamp
  lands where a single run puts it, and drawdowns use the running peak of the whole account.
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

import _tarvix

SNAPSHOT_FIELDS = (
    "next_row", "cash", "peak_equity", "total_fees", "total_borrow_cost", "total_cash_yield",
    "turnover", "submitted_orders", "filled_orders", "rejected_orders", "next_parent_order_id",
    "next_child_order_id", "next_ledger_sequence", "halted_by_risk", "positions",
    "pending_parent_order_ids", "pending_target_positions", "pending_remaining_quantities",
    "pending_limit_prices", "pending_order_types", "pending_ready_indices", "pending_active",
)


def copy_snapshot(snapshot: _tarvix.EngineSnapshot) -> _tarvix.EngineSnapshot:
    copy = _tarvix.EngineSnapshot()
    for name in SNAPSHOT_FIELDS:
        setattr(copy, name, getattr(snapshot, name))
    return copy


def rebase(snapshot: _tarvix.EngineSnapshot, first_row: int) -> _tarvix.EngineSnapshot:
    """`snapshot` for a run handed rows from `first_row` on: live orders' ready rows counted
    from there. An order ready before `first_row` is ready at once (row 0). `next_row` keeps
    the whole market's numbering: the engine only reports it (in SNAPSHOT_LOADED's value)."""
    copy = copy_snapshot(snapshot)
    copy.pending_ready_indices = [
        max(ready - first_row, 0) if active else ready
        for ready, active in zip(snapshot.pending_ready_indices, snapshot.pending_active)
    ]
    return copy


def unbase(snapshot: _tarvix.EngineSnapshot, first_row: int,
           before: _tarvix.EngineSnapshot | None) -> _tarvix.EngineSnapshot:
    """The snapshot a span's run ended with, numbered on the whole market again. An order that
    waited through the whole span untouched (same parent id, still at ready row 0) gets back
    its original ready row from `before`, the snapshot the span started from."""
    copy = copy_snapshot(snapshot)
    copy.next_row = first_row + snapshot.next_row
    old_ids = before.pending_parent_order_ids if before is not None else None
    old_ready = before.pending_ready_indices if before is not None else None
    ready = []
    for c, (r, active, parent) in enumerate(zip(
        snapshot.pending_ready_indices, snapshot.pending_active, snapshot.pending_parent_order_ids
    )):
        if not active:
            ready.append(r)
        elif r == 0 and old_ids is not None and old_ids[c] == parent and parent != 0:
            ready.append(old_ready[c])
        else:
            ready.append(r + first_row)
    copy.pending_ready_indices = ready
    return copy


def jitter_warning(config: Any, spans: int, what: str) -> None:
    """Warns that stochastic latency draws restart with every engine call."""
    if spans > 1 and config is not None and getattr(config, "stochastic_latency", False) and (
        getattr(config, "latency_jitter_sigma", 0.0) > 0
    ):
        warnings.warn(
            f"stochastic latency is on: its random draws restart with every engine call, so "
            f"this {what} ({spans} spans) draws different jitter than one run would",
            RuntimeWarning,
            stacklevel=3,
        )
