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
from tarvix.snapshots import copy_snapshot


def rebase(snapshot: _tarvix.EngineSnapshot, first_row: int) -> _tarvix.EngineSnapshot:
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
        snapshot.pending_ready_indices, snapshot.pending_active, snapshot.pending_parent_order_ids,
        strict=True,
    )):
        if not active:
            ready.append(r)
        elif r == 0 and old_ids is not None and old_ids[c] == parent and parent != 0:
            ready.append(old_ready[c])
        else:
            ready.append(r + first_row)
    copy.pending_ready_indices = ready
    return copy


def jitter_warning(config: _tarvix.BacktestConfig, spans: int, what: str,
                   stacklevel: int) -> bool:
    """Warns (and says so) when stochastic latency is on and more than one engine call runs:
    its random draws restart with every call."""
    jittered = config.stochastic_latency and config.latency_jitter_sigma > 0
    if spans > 1 and jittered:
        warnings.warn(
            f"stochastic latency is on: its random draws restart with every engine call, so "
            f"this {what} ({spans} spans) draws different jitter than one run would",
            RuntimeWarning,
            stacklevel=stacklevel + 1,
        )
    return spans > 1 and jittered


def run_chunked(
    market: Any,
    inputs: dict[str, np.ndarray],
    native_config: _tarvix.BacktestConfig,
    *,
    snapshot: _tarvix.EngineSnapshot | None,
    start_row: int,
    end_row: int,
    chunk_rows: int,
) -> Any:
    """Rows [start_row, end_row) of prepared inputs (see `tarvix.run`) in spans of `chunk_rows`,
    each span one engine call on its own rows, stitched into one `Result`."""
    from tarvix.results import _initial_equity
    from tarvix.run import run_rows

    if isinstance(chunk_rows, bool) or not isinstance(chunk_rows, (int, np.integer)):
        raise TypeError(f"chunk_rows must be a whole number of rows, not {chunk_rows!r}")
    if chunk_rows < 1:
        raise ValueError(f"chunk_rows must be at least 1, not {chunk_rows}")
    starts = range(start_row, end_row, int(chunk_rows))
    if len(starts) <= 1:
        return run_rows(market, inputs, native_config, snapshot, start_row, end_row)
    jitter_warning(native_config, len(starts), "chunked run", stacklevel=3)  # via backtest
    results = []
    current = snapshot
    for first in starts:
        last = min(first + int(chunk_rows), end_row)
        given = None if current is None else rebase(current, first)
        result = run_rows(
            rows_of(market, first, last), _input_rows(inputs, first, last), native_config,
            given, 0, last - first,
        )
        current = unbase(result.snapshot, first, current)
        result.detach()  # the span's native result (its record lists) is freed
        results.append(result)
    initial = _initial_equity(native_config, snapshot, market.matrix("close"), start_row)
    return stitch(results, snapshot=current, initial_equity=initial)


def rows_of(market: Any, first: int, last: int) -> Any:
    """Rows [first, last) of a Market, as a Market (views of its arrays where it can)."""
    if first == 0 and last == market.shape[0]:
        return market
    stamps = market.timestamps
    return market.loc[pd.Timestamp(int(stamps[first]), tz="UTC"):
                      pd.Timestamp(int(stamps[last - 1]), tz="UTC")]


def _input_rows(inputs: dict[str, np.ndarray], first: int, last: int) -> dict[str, np.ndarray]:
    out = dict(inputs)
    for name in ("target_positions", "order_types", "limit_prices"):
        out[name] = inputs[name][first:last]
    if len(inputs["tradable_mask"]):
        out["tradable_mask"] = inputs["tradable_mask"][first:last]
    return out


def stitch(
    results: Sequence[Any],
    *,
    snapshot: _tarvix.EngineSnapshot | None = None,
    initial_equity: float | None = None,
) -> Any:
    """Consecutive results of one account (each resumed from the previous one's snapshot)
    as one `Result`.

    Curves, positions and record frames are joined; totals are added (`max_drawdown` is the
    largest of the spans', whose peaks the snapshot carries; `halted_by_risk` the last span's);
    adjustment factors multiply on across spans; the ledger's end-of-row equity stamps are put
    where one run puts them. `snapshot` (default: the last span's) and `initial_equity`
    (default: the first span's) can be given when the spans ran on re-numbered rows.
    """
    from tarvix.results import Result

    results = list(results)
    if not results:
        raise ValueError("stitch needs at least one result")
    first = results[0]
    for result in results[1:]:
        if not result.symbols.equals(first.symbols):
            raise ValueError("stitch: the results cover different symbols")
    factors = [np.asarray(r.adjustment_factors.to_numpy(dtype=np.float64)) for r in results]
    carry = np.ones(len(first.symbols))
    for i, f in enumerate(factors):
        factors[i] = f * carry  # the engine restarts factors at 1.0 with every call
        if len(f):
            carry = factors[i][-1]
    totals: dict[str, Any] = {}
    for name in first.totals:
        values = [r.totals[name] for r in results]
        if name == "max_drawdown":
            totals[name] = max(values)
        elif name == "halted_by_risk":
            totals[name] = bool(values[-1])
        else:
            totals[name] = sum(values[1:], start=values[0])
    return Result(
        timestamps=np.concatenate([r._timestamps for r in results]),
        tz=first._tz,
        symbols=first.symbols,
        equity=np.concatenate([r._equity for r in results]),
        cash=np.concatenate([r._cash for r in results]),
        positions=np.concatenate([r._positions for r in results]),
        close=np.concatenate([r._close for r in results]),
        adjustment_factors=np.concatenate(factors),
        frames={
            "fills": _join([r.fills for r in results]),
            "events": _join([r.events for r in results]),
            "ledger": _stamp_ledger([r.ledger for r in results]),
        },
        totals=totals,
        initial_equity=first.initial_equity if initial_equity is None else initial_equity,
        lot_size=first.lot_size,
        config=first.config,
        snapshot=results[-1].snapshot if snapshot is None else snapshot,
    )


def _join(frames: list[pd.DataFrame]) -> pd.DataFrame:
    # Empty frames left out: they must not change the columns' types.
    frames = [frame for frame in frames if len(frame)] or frames[:1]
    return pd.concat(frames, ignore_index=True) if len(frames) > 1 else frames[0].copy()


def _stamp_ledger(ledgers: list[pd.DataFrame]) -> pd.DataFrame:
    """The spans' ledgers joined, with the end-of-row equity stamps of one run.

    The engine writes each row's equity into the last ledger entry. In one run, rows that write
    no entry of their own stamp the entry before them; in a later span that entry is the span's
    SNAPSHOT_LOADED, so the previous span's last entry keeps an older stamp. Walking the
    boundaries from the last, an overwritten SNAPSHOT_LOADED hands its stamp back."""
    ledger = _join(ledgers)
    if len(ledgers) == 1 or ledger.empty:
        return ledger
    stamps = ledger["equity_after"].to_numpy(dtype=np.float64, copy=True)
    times = ledger["timestamp"].to_numpy()
    kinds = ledger["type"].astype(str).to_numpy()
    starts = np.cumsum([0] + [len(frame) for frame in ledgers[:-1]])
    ends = starts + np.array([len(frame) for frame in ledgers])
    for start, end in zip(starts[:0:-1], ends[:0:-1], strict=True):
        if start == 0 or start == end or kinds[start] != "SNAPSHOT_LOADED":
            continue
        # Overwritten unless the span's first row wrote entries of its own.
        wrote = start + 1 < end and times[start + 1] == times[start]
        if not wrote:
            stamps[start - 1] = stamps[start]
    ledger["equity_after"] = stamps
    return ledger
