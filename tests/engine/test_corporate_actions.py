import math

import pytest

import _tarvix as tx
from book import Order, config, pending, run_book
from market import record

T = tx.AuditEventType
A = tx.CorporateActionType


def action(asset, ts, kind, amount=0.0):
    return record(
        tx.CorporateAction,
        asset=asset,
        ex_date_timestamp=ts,
        action_type=kind,
        ratio_or_amount=amount,
    )


def other_events(result):
    return [(e.type, e.asset, e.value) for e in result.audit_events if e.type != T.SNAPSHOT_LOADED]


def test_split_rounds_halves_away_from_zero_and_sets_the_factor(mode):
    cfg = config(
        corporate_actions=[action(0, 1, A.SPLIT, 1.5), action(1, 1, A.SPLIT, 1.5)],
        cancel_orders_outside_session=False,
    )
    # Orders keep their quantities through a split; only books that do not trade hold them.
    orders = {} if mode == "tradable" else {0: Order(9, 6, 3, ready_index=99)}
    result = run_book(
        [[10.0, 10.0]] * 3,
        [3, -3],
        mode=mode,
        cfg=cfg,
        cash=100.0,
        orders=orders,
        targets=[[3, -3], [5, -5], [5, -5]],
    )
    assert list(result.positions) == [3, -3, 5, -5, 5, -5]
    f = 1.0 / 1.5
    assert list(result.adjustment_factors) == [1.0, 1.0, f, f, f, f]
    assert list(result.cash_curve) == [100.0] * 3
    assert pending(result) == orders
    assert other_events(result) == []
    assert [e.type for e in result.ledger] == [T.SNAPSHOT_LOADED]


@pytest.mark.parametrize("ratio", [0.0, -2.0, math.nan])
def test_split_without_a_positive_ratio_changes_nothing(ratio):
    cfg = config(corporate_actions=[action(0, 0, A.SPLIT, 2.0), action(0, 1, A.SPLIT, ratio)])
    result = run_book([10.0] * 2, [3], cfg=cfg)
    assert list(result.positions) == [6, 6]
    assert list(result.adjustment_factors) == [0.5, 0.5]


def test_actions_match_exact_time_stamps_in_list_order():
    # Two rows carry time stamp 5: its split applies on both. Time stamp 7 falls between rows,
    # and assets outside the matrix are ignored.
    cfg = config(
        corporate_actions=[
            action(0, 5, A.SPLIT, 2.0),
            action(0, 7, A.DIVIDEND, 1.0),
            action(-1, 5, A.DIVIDEND, 1.0),
            action(1, 5, A.DIVIDEND, 1.0),
            action(0, 10, A.SPLIT, 2.0),
            action(0, 10, A.SPLIT, 3.0),
        ]
    )
    result = run_book([10.0] * 4, [2], cfg=cfg, cash=100.0, timestamps=[0, 5, 5, 10])
    assert list(result.positions) == [2, 4, 8, 48]
    assert list(result.adjustment_factors) == [1.0, 0.5, 0.25, 0.25 / 2.0 / 3.0]
    assert list(result.cash_curve) == [100.0] * 4


def test_dividend_reinvestment_buys_whole_lots_only(mode):
    # A = 100 x 0.55 = 55 buys floor(55 / 20) = 2 lots; the remaining 15 is not paid out.
    cfg = config(dividend_reinvestment=True, corporate_actions=[action(0, 0, A.DIVIDEND, 0.55)])
    result = run_book([20.0, 20.0], [100], mode=mode, cfg=cfg, cash=1000.0, targets=102)
    assert list(result.positions) == [102, 102]
    assert result.turnover == 40.0
    assert list(result.cash_curve) == [1000.0, 1000.0]
    assert other_events(result) == []


@pytest.mark.parametrize(
    "reinvest, position, lot_size, close, amount, credited",
    [
        (True, 100, 1, 60.0, 0.55, 100.0 * 0.55),  # k = 0: paid in cash
        (False, 100, 1, 20.0, 0.55, 100.0 * 0.55),
        (True, -100, 1, 20.0, 0.55, -100.0 * 0.55),  # a short position pays
        (True, 100, 1, 0.0, 0.55, 100.0 * 0.55),  # no price to reinvest at
        (True, 4, 10, 20.0, -1.0, -40.0),  # a negative amount debits a long book
        (False, 4, 10, 20.0, 2.5, 100.0),
    ],
)
def test_dividend_paid_in_cash(reinvest, position, lot_size, close, amount, credited):
    cfg = config(
        lot_size=lot_size,
        dividend_reinvestment=reinvest,
        corporate_actions=[action(0, 0, A.DIVIDEND, amount)],
    )
    result = run_book([close], [position], cfg=cfg, cash=1000.0, peak_equity=-1.0)
    assert list(result.cash_curve) == [1000.0 + credited]
    assert list(result.positions) == [position]
    assert result.turnover == 0.0


@pytest.mark.parametrize("position, credited", [(10, 250.0), (-10, -250.0), (0, 0.0)])
def test_spinoff_pays_cash_per_unit(position, credited):
    cfg = config(lot_size=100, corporate_actions=[action(0, 0, A.SPINOFF, 0.25)])
    result = run_book([40.0], [position], cfg=cfg, cash=1000.0, peak_equity=-1.0)
    assert list(result.cash_curve) == [1000.0 + credited]
    assert list(result.positions) == [position]


@pytest.mark.parametrize("mode", ["masked", "halted"])
@pytest.mark.parametrize("position, cash_change", [(5, 1500.0), (-5, -1500.0)])
def test_delisting_closes_at_the_close_and_clears_every_live_order(mode, position, cash_change):
    cfg = config(
        lot_size=10,
        cancel_orders_outside_session=False,
        corporate_actions=[action(2, 1, A.DELISTING, 123.0)],
    )
    orders = {
        0: Order(1, 2, 2),
        1: Order(2, -1, -1, ready_index=7),
        2: Order(3, 0, -5),
        3: Order(4, 1, 1, active=False),  # not live: kept
        4: Order(0, 1, 1),  # live but without an id: kept
    }
    result = run_book(
        [[10.0, 10.0, 30.0, 10.0, 10.0]] * 2,
        [0, 0, position, 0, 0],
        mode=mode,
        cfg=cfg,
        cash=10_000.0,
        orders=orders,
    )
    assert list(result.positions) == [0, 0, position, 0, 0, 0, 0, 0, 0, 0]
    assert list(result.cash_curve) == [10_000.0, 10_000.0 + cash_change]
    assert result.turnover == 1500.0
    assert pending(result) == {3: orders[3], 4: orders[4]}
    delisted = [e for e in result.audit_events if e.type == T.FILL_APPLIED]
    assert [(e.timestamp, e.order_id, e.parent_order_id, e.asset, e.value) for e in delisted] == [
        (1, 0, 0, 2, 30.0)
    ]
    assert result.fills == [] and result.filled_orders == 0 and result.total_fees == 0.0
    assert [e.type for e in result.ledger] == [T.SNAPSHOT_LOADED]


def test_delisting_without_a_position_does_nothing():
    cfg = config(cancel_orders_outside_session=False, corporate_actions=[action(1, 0, A.DELISTING)])
    orders = {0: Order(1, 2, 2)}
    result = run_book([[10.0, 30.0]], [3, 0], cfg=cfg, cash=100.0, orders=orders)
    assert pending(result) == orders
    assert other_events(result) == []
    assert list(result.cash_curve) == [100.0]


@pytest.mark.parametrize(
    "actions, credited",
    [
        ([action(0, 0, A.SPLIT, 2.0), action(0, 0, A.DIVIDEND, 1.0)], 20.0),
        ([action(0, 0, A.DIVIDEND, 1.0), action(0, 0, A.SPLIT, 2.0)], 10.0),
    ],
    ids=["split first", "dividend first"],
)
def test_actions_on_one_row_see_the_ones_before_them(actions, credited):
    cfg = config(corporate_actions=actions)
    result = run_book([5.0], [10], cfg=cfg, cash=0.0, peak_equity=-1.0)
    assert list(result.positions) == [20]
    assert list(result.cash_curve) == [credited]
