"""One row on which every row step of a tradable row leaves a mark, pinned as a whole: the order
of the audit events and ledger entries shows the order in which the steps run.

The book restored from the snapshot holds [5, 0, -3, 2] lots, 1000.0 cash and a live order in
column 2. On the row (time stamp 7, closes 10, 20, 30, 5):
- the futures roll moves column 0's 5 lots to column 1 for 0.1;
- the corporate actions split column 2 two for one (-6 lots) and pay column 1 a dividend of 5.0;
- financing charges 0.18 on the short 180.0 of column 2;
- the call in column 3 (strike 4) expires for 2.0: cash 1006.72;
- the decision refuses column 1's target of 50 (limit 10) and submits towards 10, then replaces
  column 2's live order by one towards 0;
- the execution buys 5 lots of column 1 and 6 of column 2, 0.1 and 0.18 in fees;
- the row is marked at its cash (no mark to market): 726.44;
- the margin step closes out column 1 (requirement 200 above 150), at the close;
- the row close finds a drawdown of 27 % from the peak of 1000 and fires the kill switch.
"""

import _tarvix as tx
from book import Order, config, snapshot
from market import record, run

T = tx.AuditEventType


def trail_run():
    cfg = config(
        starting_cash=1000.0,
        max_position=10,
        mark_to_market=False,
        slippage_model=tx.SlippageModel.NONE,
        commission_bps=10.0,
        annual_borrow_bps=2520.0,
        margin_limit=150.0,
        max_drawdown_pct=0.08,
        future_rolls=[
            record(tx.FutureRoll, from_asset=0, to_asset=1, roll_timestamp=7,
                   roll_slippage_bps=10.0)
        ],
        corporate_actions=[
            record(tx.CorporateAction, asset=2, ex_date_timestamp=7,
                   action_type=tx.CorporateActionType.SPLIT, ratio_or_amount=2.0),
            record(tx.CorporateAction, asset=1, ex_date_timestamp=7,
                   action_type=tx.CorporateActionType.DIVIDEND, ratio_or_amount=1.0),
        ],
        instruments=[tx.Instrument()] * 3
        + [record(tx.Instrument, type=tx.InstrumentType.OPTION_CALL, expiry_timestamp=7,
                  strike=4.0)],
    )
    snap = snapshot([5, 0, -3, 2], cash=1000.0, orders={2: Order(9, -2, 1)})
    return run([[10.0, 20.0, 30.0, 5.0]], config=cfg, snapshot=snap, timestamps=[7],
               targets=[[0, 50, 0, 0]])


def test_audit_trail_follows_the_step_order():
    result = trail_run()
    got = [(e.type, e.asset, e.order_id, e.parent_order_id, e.value) for e in result.audit_events]
    assert got == [
        (T.SNAPSHOT_LOADED, -1, 0, 0, 0.0),
        (T.FUTURE_ROLL, 1, 0, 0, 0.1),
        (T.OPTION_EXPIRY, 3, 0, 0, 2.0),
        (T.ORDER_REJECTED_LIMIT, 1, 0, 0, 50.0),
        (T.ORDER_SUBMITTED, 1, 0, 1, 10.0),
        (T.ORDER_CANCELLED_REPLACE, 2, 0, 9, 0.0),
        (T.ORDER_SUBMITTED, 2, 0, 2, 0.0),
        (T.FILL_APPLIED, 1, 1000000, 1, 20.0),
        (T.FILL_APPLIED, 2, 1000001, 2, 30.0),
        (T.MARGIN_LIQUIDATION, 1, 0, 0, 200.0),
        (T.RISK_KILL_SWITCH, -1, 0, 0, 0.27355999999999997),
    ]


def test_ledger_follows_the_step_order():
    # A fill's entry carries the cash before its booking; the last entry of the row is stamped
    # with the row equity.
    result = trail_run()
    got = [
        (e.sequence, e.type, e.asset, e.quantity, e.remaining_quantity, e.price, e.cash_after,
         e.equity_after, e.value)
        for e in result.ledger
    ]
    assert got == [
        (1, T.SNAPSHOT_LOADED, -1, 0, 0, 0.0, 1000.0, 1000.0, 0.0),
        (2, T.ORDER_REJECTED_LIMIT, 1, 50, 0, 0.0, 1006.72, 0.0, 50.0),
        (3, T.ORDER_SUBMITTED, 1, 5, 5, 0.0, 1006.72, 0.0, 10.0),
        (4, T.ORDER_CANCELLED_REPLACE, 2, 0, 1, 0.0, 1006.72, 0.0, 0.0),
        (5, T.ORDER_SUBMITTED, 2, 6, 6, 0.0, 1006.72, 0.0, 0.0),
        (6, T.FILL_APPLIED, 1, 5, 0, 20.0, 1006.72, 0.0, 0.1),
        (7, T.FILL_APPLIED, 2, 6, 0, 30.0, 906.62, 0.0, 0.18),
        (8, T.RISK_KILL_SWITCH, -1, 0, 0, 0.0, 926.44, 726.44, 0.27355999999999997),
    ]


def test_row_figures():
    result = trail_run()
    # The history is marked before the margin step closes column 1 out.
    assert result.positions.tolist() == [0, 10, 0, 0] and result.snapshot.positions == [0] * 4
    assert list(result.adjustment_factors) == [1.0, 1.0, 0.5, 1.0]
    assert (result.equity_curve, result.cash_curve) == ([726.44], [926.44])
    assert (result.total_fees, result.total_borrow_cost, result.ending_cash) == (0.38, 0.18, 926.44)
    assert result.halted_by_risk and result.max_drawdown == 0.27355999999999997
    assert result.snapshot.next_ledger_sequence == 9
