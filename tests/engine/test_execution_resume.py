"""A run split at any row and resumed from its snapshot trades exactly like one run, also with
parent orders in flight at the split."""

import numpy as np
import pytest

import _tarvix as tx
from market import run

LOADED = tx.AuditEventType.SNAPSHOT_LOADED
ROWS = 12


def inputs():
    close = np.column_stack(
        [100.0 + np.arange(ROWS), 50.0 - 0.5 * np.arange(ROWS), np.full(ROWS, 20.0)]
    )
    targets = np.zeros((ROWS, 3), dtype=np.int64)
    targets[:, 0] = [3, 3, 3, 7, 7, 7, -2, -2, -2, -2, 0, 0]
    targets[:, 1] = [0, 4, 4, 4, 4, 4, 4, 4, 4, 1, 1, 1]
    targets[2:, 2] = 5
    # Asset 1's limit buy at 46 is out of reach until the low falls to it on row 6.
    order_types = np.zeros((ROWS, 3), dtype=np.int8)
    order_types[:, 1] = 1
    limit_prices = np.full((ROWS, 3), np.nan)
    limit_prices[:, 1] = 46.0
    # Asset 2 has no volume for a while and then only enough for one lot per row.
    volume = np.full((ROWS, 3), 50.0)
    volume[:6, 2] = 0.0
    volume[6:, 2] = 4.0
    return dict(
        close=close,
        high=close + 1.0,
        low=close - 1.0,
        targets=targets,
        order_types=order_types,
        limit_prices=limit_prices,
        volume=volume,
    )


def cfg():
    c = tx.BacktestConfig()
    c.max_position = 5
    c.latency_steps = 2
    c.child_order_size = 2
    c.child_slice_delay_steps = 1
    c.commission_bps = 1.5
    c.order_to_fill_latency_us = 2000
    c.latency_drift_model = tx.LatencyDriftModel.GBM
    return c


def fills(result):
    return [
        (
            f.timestamp,
            f.order_id,
            f.parent_order_id,
            f.asset,
            f.price,
            f.quantity,
            f.remaining_quantity,
            f.fee,
            f.gross_price,
            f.net_price,
            f.order_type,
        )
        for f in result.fills
    ]


def audit(result):
    return [
        (e.timestamp, e.order_id, e.parent_order_id, e.asset, e.type, e.value)
        for e in result.audit_events
        if e.type != LOADED
    ]


def ledger(result):
    # equity_after depends on which rows a run closed, so it is left out.
    return [
        (
            e.timestamp,
            e.order_id,
            e.parent_order_id,
            e.asset,
            e.type,
            e.quantity,
            e.remaining_quantity,
            e.price,
            e.cash_after,
            e.value,
        )
        for e in result.ledger
        if e.type != LOADED
    ]


def pending(snapshot):
    return (
        list(snapshot.positions),
        list(snapshot.pending_parent_order_ids),
        list(snapshot.pending_target_positions),
        list(snapshot.pending_remaining_quantities),
        list(snapshot.pending_order_types),
        list(snapshot.pending_ready_indices),
        list(snapshot.pending_active),
    )


@pytest.fixture(scope="module")
def whole():
    return run(**inputs(), config=cfg())


@pytest.mark.parametrize("split", [1, 2, 3, 5, 8, 11])
def test_resumed_run_matches_one_run(whole, split):
    first = run(**inputs(), config=cfg(), end_row=split)
    # Something is in flight at every split point.
    assert any(first.snapshot.pending_active)
    second = run(**inputs(), config=cfg(), snapshot=first.snapshot, start_row=split)

    assert fills(first) + fills(second) == fills(whole)
    assert audit(first) + audit(second) == audit(whole)
    assert ledger(first) + ledger(second) == ledger(whole)
    # Sequences go on across the runs, the resumed run's own load entry included.
    loaded = second.ledger[0]
    assert (loaded.type, loaded.sequence) == (LOADED, first.snapshot.next_ledger_sequence)
    assert [e.sequence for e in second.ledger] == list(
        range(loaded.sequence, loaded.sequence + len(second.ledger))
    )

    cols = 3
    assert list(second.positions)[split * cols :] == list(whole.positions)[split * cols :]
    assert list(second.cash_curve)[split:] == list(whole.cash_curve)[split:]
    assert list(second.equity_curve)[split:] == list(whole.equity_curve)[split:]
    assert pending(second.snapshot) == pending(whole.snapshot)
    for name in ("ending_cash", "turnover", "total_fees", "submitted_orders", "filled_orders"):
        assert getattr(second, name) == getattr(whole, name)


def test_scenario_exercises_the_order_flow(whole):
    kinds = {e.type for e in whole.audit_events}
    T = tx.AuditEventType
    assert {
        T.ORDER_SUBMITTED,
        T.ORDER_CANCELLED_REPLACE,
        T.ORDER_WAITING_QUEUE,
        T.FILL_APPLIED,
        T.ORDER_REJECTED_LIMIT,
    } <= kinds
    assert {f.asset for f in whole.fills} == {0, 1, 2}
