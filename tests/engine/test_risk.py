import pytest

import _tarvix as tx
from book import Order, config, pending, run_book, snapshot
from market import events, record, run

T = tx.AuditEventType
KILL = T.RISK_KILL_SWITCH


def ledger_rows(result, *types):
    return [
        (
            e.sequence,
            e.type,
            e.order_id,
            e.parent_order_id,
            e.asset,
            e.quantity,
            e.remaining_quantity,
            e.price,
            e.cash_after,
            e.equity_after,
            e.value,
        )
        for e in result.ledger
        if e.type in types
    ]


# ---- Drawdown kill switch ----


def kill_switch_run(limit, peak, equity):
    """A flat book of `equity` cash against `peak` closes one row."""
    return run_book([10.0], [0], cfg=config(max_drawdown_pct=limit), cash=equity,
                    peak_equity=peak)


@pytest.mark.parametrize(
    "limit, peak, equity",
    [
        (0.3, 100.0, 69.0),
        (1.0, 100.0, -1.0),  # the default fires only on negative equity
        (0.0, 100.0, 99.0),
        (-0.1, 100.0, 100.0),  # a negative limit fires at the first test
    ],
)
def test_kill_switch_fires_at_row_close(limit, peak, equity):
    result = kill_switch_run(limit, peak, equity)
    d = (peak - equity) / peak
    assert result.halted_by_risk and result.snapshot.halted_by_risk
    assert result.max_drawdown == d
    assert events(result, KILL) == [(KILL, -1, d)]
    # Written after SNAPSHOT_LOADED (sequence 1) with the equity that tripped it.
    assert ledger_rows(result, KILL) == [(2, KILL, 0, 0, -1, 0, 0, 0.0, equity, equity, d)]


@pytest.mark.parametrize(
    "limit, peak, equity, drawdown",
    [
        (0.3, 100.0, 70.0, 0.3),  # a drawdown equal to the limit does not fire
        (1.0, 100.0, 0.0, 1.0),
        (0.0, 0.0, -50.0, 0.0),  # no positive peak, no drawdown
    ],
)
def test_kill_switch_holds_at_row_close(limit, peak, equity, drawdown):
    result = kill_switch_run(limit, peak, equity)
    assert not result.halted_by_risk and not result.snapshot.halted_by_risk
    assert result.max_drawdown == drawdown
    assert events(result, KILL) == []


def test_kill_switch_clears_every_slot_and_fires_once():
    # Equity 60, 50, 40 against a peak of 100: the switch fires on row 0 only, but every row's
    # drawdown still enters max_drawdown.
    cfg = config(max_drawdown_pct=0.3, cancel_orders_outside_session=False)
    orders = {
        0: Order(7, 5, 4, ready_index=9),
        1: Order(8, 3, 3, ready_index=2, active=False),  # leftovers of an inactive slot
    }
    result = run_book(
        [[60.0, 10.0], [50.0, 10.0], [40.0, 10.0]],
        [1, 0],
        cfg=cfg,
        cash=0.0,
        peak_equity=100.0,
        orders=orders,
    )
    assert events(result, KILL) == [(KILL, -1, 0.4)]
    assert result.audit_events[-1].timestamp == 0
    assert pending(result) == {}
    assert result.halted_by_risk
    assert result.max_drawdown == 0.6
    assert list(result.positions) == [1, 0] * 3  # a halt closes nothing
    # No individual cancellation events, and the entry keeps the equity of the last row.
    assert [e.type for e in result.ledger] == [T.SNAPSHOT_LOADED, KILL]
    assert result.ledger[-1].equity_after == 40.0


def test_kill_switch_in_the_middle_of_a_rows_executions():
    # Fees equal to the notional: buying 1 lot of column 0 leaves equity 90, buying 3 lots of
    # column 1 leaves 60, a drawdown of 0.4 from the peak of 100. Column 2 is never executed.
    cfg = config(
        starting_cash=100.0,
        max_position=10,
        commission_bps=10000.0,
        slippage_model=tx.SlippageModel.NONE,
        max_drawdown_pct=0.3,
    )
    result = run([[10.0, 10.0, 10.0]] * 2, config=cfg, targets=[1, 3, 1])

    kinds = (T.ORDER_SUBMITTED, T.FILL_APPLIED, KILL)
    equity = result.equity_curve[0]
    assert equity == pytest.approx(60.0)
    d = (100.0 - equity) / 100.0
    assert events(result, *kinds) == [
        (T.ORDER_SUBMITTED, 0, 1.0),
        (T.ORDER_SUBMITTED, 1, 3.0),
        (T.ORDER_SUBMITTED, 2, 1.0),
        (T.FILL_APPLIED, 0, 10.0),
        (T.FILL_APPLIED, 1, 10.0),
        (KILL, -1, d),
    ]
    assert [f.asset for f in result.fills] == [0, 1]
    assert list(result.positions) == [1, 3, 0, 1, 3, 0]  # booked, and the row still marked
    assert result.filled_orders == 2
    assert result.halted_by_risk
    assert pending(result) == {}
    kill = [e for e in result.ledger if e.type == KILL]
    assert len(kill) == 1 and kill[0].cash_after == result.cash_curve[0]
    assert result.max_drawdown == d
    assert list(result.equity_curve) == [equity, equity]


# ---- Margin liquidation ----


def test_margin_liquidation_closes_smallest_positions_first(mode):
    # Notionals 500, 200, 200 against a limit of 600: the two 200s go, lowest column first.
    cfg = config(margin_limit=600.0)
    result = run_book(
        [[100.0] * 3] * 2,
        [5, 2, 2],
        mode=mode,
        cfg=cfg,
        cash=1000.0,
        targets=[[5, 2, 2], [5, 0, 0]],
    )
    liquidations = [
        (e.timestamp, e.order_id, e.parent_order_id, e.asset, e.value)
        for e in result.audit_events
        if e.type == T.MARGIN_LIQUIDATION
    ]
    assert liquidations == [(0, 0, 0, 1, 200.0), (0, 0, 0, 2, 200.0)]
    # Marking came first: row 0 still shows the positions and equity before liquidation.
    assert list(result.positions) == [5, 2, 2, 5, 0, 0]
    assert list(result.cash_curve) == [1400.0, 1400.0]
    assert list(result.equity_curve) == [1900.0, 1900.0]
    assert result.turnover == 0.0 and result.total_fees == 0.0 and result.fills == []
    assert T.MARGIN_LIQUIDATION not in [e.type for e in result.ledger]


def test_margin_liquidation_buys_back_shorts_and_leaves_orders():
    cfg = config(margin_limit=100.0, mark_to_market=False, cancel_orders_outside_session=False)
    result = run_book([100.0, 100.0], [-3], cfg=cfg, cash=1000.0, orders={0: Order(4, -5, -2)})
    assert events(result, T.MARGIN_LIQUIDATION) == [(T.MARGIN_LIQUIDATION, 0, 300.0)]
    assert list(result.cash_curve) == [700.0, 700.0]
    # Without marking to market the row's equity is its cash before liquidation.
    assert list(result.equity_curve) == [1000.0, 700.0]
    assert pending(result) == {0: Order(4, -5, -2)}


@pytest.mark.parametrize(
    "limit, closed",
    [(550.0, [(1, 500.0)]), (50.0, [(1, 500.0), (0, 1000.0)])],
)
def test_margin_ratio_weights_the_requirement_but_not_the_choice(limit, closed):
    # Column 0: notional 1000 at ratio 0.1 requires 100 but competes with its full 1000.
    # Column 1: notional 500; a ratio of 0 (any instrument type) means full weight.
    cfg = config(
        margin_limit=limit,
        instruments=[
            record(tx.Instrument, margin_ratio=0.1),
            record(tx.Instrument, type=tx.InstrumentType.FUTURE, margin_ratio=0.0),
        ],
    )
    result = run_book([[100.0, 100.0, 7.0]], [10, 5, 0], cfg=cfg)
    assert events(result, T.MARGIN_LIQUIDATION) == [(T.MARGIN_LIQUIDATION, a, v) for a, v in closed]


@pytest.mark.parametrize("limit", [0.0, -1.0])
def test_margin_limit_not_above_zero_disables_liquidation(limit):
    result = run_book([100.0], [1000], cfg=config(margin_limit=limit))
    assert events(result, T.MARGIN_LIQUIDATION) == []
    assert list(result.positions) == [1000]


# ---- Session cancellation ----


@pytest.mark.parametrize("halted", [False, True])
def test_masked_row_cancels_every_live_order(halted):
    orders = {
        0: Order(11, 4, 3, ready_index=5),
        1: Order(12, 1, 1, active=False),  # not live: left alone
        2: Order(13, -2, -2),
    }
    snap = snapshot([1, 0, 0], cash=500.0, halted=halted, orders=orders)
    result = run([[10.0] * 3], config=config(), snapshot=snap, tradable_mask=[0])

    cancelled = [e for e in result.audit_events if e.type == T.ORDER_CANCELLED_SESSION]
    assert [(e.timestamp, e.order_id, e.parent_order_id, e.asset, e.value) for e in cancelled] == [
        (0, 0, 11, -1, 0.0),
        (0, 0, 13, -1, 0.0),
    ]
    assert ledger_rows(result, T.ORDER_CANCELLED_SESSION) == [
        (2, T.ORDER_CANCELLED_SESSION, 0, 11, -1, 0, 3, 0.0, 500.0, 0.0, 0.0),
        (3, T.ORDER_CANCELLED_SESSION, 0, 13, -1, 0, -2, 0.0, 500.0, 510.0, 0.0),
    ]
    assert pending(result) == {1: orders[1]}
    assert result.submitted_orders == 0 and result.rejected_orders == 0


def test_masked_row_without_cancellation_keeps_orders_waiting():
    cfg = config(cancel_orders_outside_session=False)
    orders = {0: Order(5, 2, 2, ready_index=1)}
    result = run_book([10.0] * 2, [0], cfg=cfg, orders=orders)
    assert pending(result) == orders
    assert [e.type for e in result.audit_events] == [T.SNAPSHOT_LOADED]


def test_order_kept_through_a_masked_row_executes_on_the_next_tradable_row():
    cfg = config(cancel_orders_outside_session=False, slippage_model=tx.SlippageModel.NONE)
    snap = snapshot([0], orders={0: Order(5, 2, 2, ready_index=1)})
    result = run([10.0] * 3, config=cfg, snapshot=snap, tradable_mask=[0, 1, 1], targets=2)
    assert [(f.timestamp, f.parent_order_id, f.quantity) for f in result.fills] == [(1, 5, 2)]
    assert list(result.positions) == [0, 2, 2]
    assert pending(result) == {}


def test_halted_book_on_tradable_rows_neither_trades_nor_cancels():
    orders = {0: Order(5, 2, 2)}
    snap = snapshot([0], halted=True, orders=orders)
    result = run([10.0] * 2, config=config(), snapshot=snap, targets=3)
    assert result.fills == []
    assert [e.type for e in result.audit_events] == [T.SNAPSHOT_LOADED]
    assert pending(result) == orders
    assert result.halted_by_risk


# ---- Lifecycle of a halted book ----


def test_halted_book_keeps_financing_corporate_actions_and_expiries():
    # Column 0 short stock paying borrow, column 1 long stock with a dividend on row 1, column
    # 2 a call on column 1 expiring on row 2, column 3 a future rolled into column 4 on row 1.
    cfg = config(
        annual_borrow_bps=252.0,
        corporate_actions=[
            record(
                tx.CorporateAction,
                asset=1,
                ex_date_timestamp=1,
                action_type=tx.CorporateActionType.DIVIDEND,
                ratio_or_amount=0.5,
            )
        ],
        instruments=[
            tx.Instrument(),
            tx.Instrument(),
            record(
                tx.Instrument,
                type=tx.InstrumentType.OPTION_CALL,
                expiry_timestamp=2,
                strike=40.0,
                underlying_asset=1,
            ),
        ],
        future_rolls=[
            record(
                tx.FutureRoll, from_asset=3, to_asset=4, roll_timestamp=1, roll_slippage_bps=10.0
            )
        ],
    )
    close = [[100.0, 50.0, 12.0, 200.0, 210.0]] * 3
    result = run_book(close, [-10, 20, 3, 1, 0], mode="halted", cfg=cfg, cash=10_000.0)

    borrow = ((1e-4 * 252.0) / 252) * 1000.0
    roll_cost = abs(1 * 210.0) * 10.0 * 1e-4
    dividend = 20 * 0.5
    payoff = 3 * (50.0 - 40.0)
    assert result.total_borrow_cost == borrow + borrow + borrow
    assert result.total_fees == roll_cost
    assert list(result.positions) == [-10, 20, 3, 1, 0, -10, 20, 3, 0, 1, -10, 20, 0, 0, 1]
    assert events(result, T.FUTURE_ROLL, T.OPTION_EXPIRY) == [
        (T.FUTURE_ROLL, 4, roll_cost),
        (T.OPTION_EXPIRY, 2, payoff),
    ]
    cash = 10_000.0 - borrow
    expected = [cash]
    cash = ((cash - roll_cost) + dividend - borrow) + 0.0
    expected.append(cash)
    cash = ((cash - borrow) + 0.0) + payoff
    expected.append(cash)
    assert list(result.cash_curve) == expected
    assert result.halted_by_risk
