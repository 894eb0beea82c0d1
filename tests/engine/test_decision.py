"""Targets into parent orders: limits, the leverage gate, cancel/replace and submission."""

import math

import numpy as np
import pytest

import _tarvix as tx
from market import config, events, run, snapshot_of

T = tx.AuditEventType
SUB, LIMIT, LEV, CANCEL = (
    T.ORDER_SUBMITTED,
    T.ORDER_REJECTED_LIMIT,
    T.ORDER_REJECTED_LEVERAGE,
    T.ORDER_CANCELLED_REPLACE,
)


def col(*values):
    """One asset's values by row."""
    return np.array(values)[:, None]


def ledger(result, *types):
    """(type, asset, parent_order_id, quantity, remaining_quantity, value) of ledger entries."""
    return [
        (e.type, e.asset, e.parent_order_id, e.quantity, e.remaining_quantity, e.value)
        for e in result.ledger
        if not types or e.type in types
    ]


@pytest.mark.parametrize(
    "allow_short, target, asset_max, expected",
    [
        # The requested target is refused, the clamped one still traded.
        (True, -8, (), [(LIMIT, 0, -8, 0, -8.0), (SUB, 0, -5, -5, -5.0)]),
        (True, 8, (), [(LIMIT, 0, 8, 0, 8.0), (SUB, 0, 5, 5, 5.0)]),
        (False, -3, (), [(LIMIT, 0, -3, 0, -3.0)]),
        (True, 8, (3,), [(LIMIT, 0, 8, 0, 8.0), (SUB, 0, 3, 3, 3.0)]),
        # A per-asset limit below 1 falls back to max_position.
        (True, 8, (0,), [(LIMIT, 0, 8, 0, 8.0), (SUB, 0, 5, 5, 5.0)]),
        (True, -5, (-2,), [(SUB, 0, -5, -5, -5.0)]),
    ],
)
def test_limit_breach_rejects_requested_target_and_trades_clamped(
    allow_short, target, asset_max, expected
):
    result = run(
        [100.0],
        targets=target,
        asset_max_positions=asset_max,
        config=config(max_position=5, allow_short=allow_short),
    )
    assert [(t, a, q, rem, v) for t, a, _, q, rem, v in ledger(result, SUB, LIMIT, LEV)] == expected
    assert [(t, a, v) for t, a, _, _, _, v in ledger(result, SUB, LIMIT, LEV)] == events(
        result, SUB, LIMIT, LEV
    )
    assert result.rejected_orders == sum(t == LIMIT for t, *_ in expected)
    assert result.submitted_orders == sum(t == SUB for t, *_ in expected)


def gate_run(max_leverage):
    """Row 0 submits 1 lot of column 0 (gross 100 of cash 1000); row 1 asks for 11 lots, one
    above the limit, so the clamped book's gross is 1000: leverage 1.0."""
    return run(
        [[100.0, 100.0], [100.0, 100.0]],
        targets=[[1, 0], [11, 0]],
        config=config(
            starting_cash=1000.0,
            max_position=10,
            max_gross_leverage=max_leverage,
            latency_steps=1,
            slippage_model=tx.SlippageModel.NONE,
        ),
    )


def test_row_gate_rejects_every_asset_with_the_rows_leverage():
    # 1.0 breaches 0.9: every asset is rejected with the row's leverage, also the one already
    # at its target, and no limit event is written; the order already pending still executes.
    result = gate_run(0.9)
    assert events(result) == [
        (SUB, 0, 1.0), (LEV, 0, 1.0), (LEV, 1, 1.0), (T.FILL_APPLIED, 0, 100.0)
    ]
    assert ledger(result, LEV) == [(LEV, 0, 0, 10, 10, 1.0), (LEV, 1, 0, 0, 0, 1.0)]
    assert result.rejected_orders == 2
    assert list(result.positions) == [0, 0, 1, 0]


def test_row_gate_passes_a_leverage_equal_to_the_ceiling():
    # The breach of the position limit is reported and the changed target replaces the order,
    # which then waits its latency again.
    result = gate_run(1.0)
    assert events(result) == [(SUB, 0, 1.0), (LIMIT, 0, 11.0), (CANCEL, 0, 0.0), (SUB, 0, 10.0)]


def leverage_run(cash):
    # Gross notional 200 against a ceiling of 150.
    return run(
        [100.0],
        targets=2,
        config=config(starting_cash=cash, max_position=2, max_gross_leverage=150.0),
    )


@pytest.mark.parametrize("cash", [1.0, 0.5, -50.0])
def test_leverage_is_gross_notional_when_cash_is_one_or_less(cash):
    assert events(leverage_run(cash))[0] == (LEV, 0, 200.0)


def test_leverage_is_gross_notional_over_cash_above_one():
    # 200 / 2 = 100 passes the ceiling of 150.
    assert events(leverage_run(2.0))[0] == (SUB, 0, 2.0)


def test_cancel_and_replace_sequence():
    # A long latency keeps every order pending while the targets move.
    result = run(
        [100.0] * 5,
        targets=col(3, 3, 0, 2, 4),
        config=config(max_position=5, latency_steps=10),
    )
    assert [(e.timestamp, e.type, e.parent_order_id, e.value) for e in result.audit_events] == [
        (0, SUB, 1, 3.0),
        (2, CANCEL, 1, 0.0),
        (3, SUB, 2, 2.0),
        (4, CANCEL, 2, 0.0),
        (4, SUB, 3, 4.0),
    ]
    assert ledger(result) == [
        (SUB, 0, 1, 3, 3, 3.0),
        (CANCEL, 0, 1, 0, 3, 0.0),
        (SUB, 0, 2, 2, 2, 2.0),
        (CANCEL, 0, 2, 0, 2, 0.0),
        (SUB, 0, 3, 4, 4, 4.0),
    ]
    assert [e.sequence for e in result.ledger] == [1, 2, 3, 4, 5]
    assert all(e.order_id == 0 and e.price == 0.0 for e in result.ledger)
    assert all(e.cash_after == 1e6 for e in result.ledger)
    assert result.submitted_orders == 3
    assert result.rejected_orders == 0
    snap = result.snapshot
    assert list(snap.pending_parent_order_ids) == [3]
    assert list(snap.pending_target_positions) == [4]
    assert list(snap.pending_ready_indices) == [14]
    assert snap.next_parent_order_id == 4


def test_prospective_leverage_uses_current_positions_of_other_assets():
    # The row's targets (0 and 5 lots) pass the gate at 0.5, but while asset 0 still holds
    # 5 lots, buying 5 of asset 1 would take the book to 1.0.
    close = [[100.0, 100.0]]
    result = run(
        close,
        targets=[[0, 5]],
        snapshot=snapshot_of([5, 0], cash=1000.0),
        config=config(
            max_position=10, max_gross_leverage=0.75, slippage_model=tx.SlippageModel.NONE
        ),
    )
    assert events(result, SUB, LEV, T.FILL_APPLIED) == [
        (SUB, 0, 0.0),
        (LEV, 1, 1.0),
        (T.FILL_APPLIED, 0, 100.0),
    ]
    assert ledger(result, SUB, LEV) == [(SUB, 0, 1, -5, -5, 0.0), (LEV, 1, 0, 5, 5, 1.0)]
    assert list(result.snapshot.positions) == [0, 0]


def notional_run(limit):
    # Row 0 asks for 2 lots (notional 200), row 1 for 3 (notional 300); the long latency
    # keeps the first order pending.
    return run(
        [100.0, 100.0],
        targets=col(2, 3),
        asset_notional_limits=[limit],
        config=config(max_position=5, latency_steps=5),
    )


def test_notional_limit_below_the_order_rejects_it():
    # Reported as a leverage rejection carrying the leverage; the older order keeps working
    # towards its old target.
    result = notional_run(250.0)
    assert events(result) == [(SUB, 0, 2.0), (LEV, 0, 300.0 / 1e6)]
    assert ledger(result, LEV) == [(LEV, 0, 0, 3, 3, 300.0 / 1e6)]
    assert list(result.snapshot.pending_parent_order_ids) == [1]
    assert list(result.snapshot.pending_target_positions) == [2]
    assert list(result.snapshot.pending_active) == [1]


@pytest.mark.parametrize("limit", [300.0, 0.0, -1.0, math.nan], ids=["equal", "0", "-1", "nan"])
def test_notional_limit_at_the_order_or_unset_passes(limit):
    assert events(notional_run(limit)) == [(SUB, 0, 2.0), (CANCEL, 0, 0.0), (SUB, 0, 3.0)]


@pytest.mark.parametrize("latency_steps, ready", [(-3, 2), (0, 2), (3, 5)])
def test_ready_index_of_submission(latency_steps, ready):
    # No volume, so the order stays pending and shows its ready row.
    result = run(
        [100.0] * 3,
        targets=col(0, 0, 1),
        volume=0.0,
        config=config(latency_steps=latency_steps),
    )
    assert list(result.snapshot.pending_ready_indices) == [ready]
    waits = events(result, T.ORDER_WAITING_QUEUE)
    assert waits == ([(T.ORDER_WAITING_QUEUE, 0, 0.0)] if ready == 2 else [])


def test_limit_then_prospective_rejection_counts_twice():
    # The clamped target of 5 lots (notional 500) still breaches the notional limit.
    result = run(
        [100.0],
        targets=9,
        asset_notional_limits=[400.0],
        config=config(max_position=5),
    )
    assert events(result) == [(LIMIT, 0, 9.0), (LEV, 0, 500.0 / 1e6)]
    assert result.rejected_orders == 2
    assert result.submitted_orders == 0


def test_order_fields_are_taken_as_given():
    # An unknown order-type code and a limit price travel unchanged into the slot.
    result = run(
        [100.0],
        targets=-2,
        order_types=7,
        limit_prices=123.5,
        config=config(max_position=3, latency_steps=1),
    )
    snap = result.snapshot
    assert list(snap.pending_order_types) == [7]
    assert list(snap.pending_limit_prices) == [123.5]
    assert list(snap.pending_remaining_quantities) == [-2]
    assert list(snap.pending_target_positions) == [-2]
