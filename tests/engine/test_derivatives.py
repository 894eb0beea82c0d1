import pytest

import _tarvix as tx
from book import Order, config, pending, run_book
from market import record

T = tx.AuditEventType
Kind = tx.InstrumentType


def option(kind, strike, expiry=1, underlying=0):
    return record(
        tx.Instrument,
        type=kind,
        strike=strike,
        expiry_timestamp=expiry,
        underlying_asset=underlying,
    )


def roll(src, dst, ts=0, bps=0.0):
    return record(
        tx.FutureRoll, from_asset=src, to_asset=dst, roll_timestamp=ts, roll_slippage_bps=bps
    )


def lifecycle_events(result):
    return [
        (e.timestamp, e.type, e.order_id, e.parent_order_id, e.asset, e.value)
        for e in result.audit_events
        if e.type != T.SNAPSHOT_LOADED
    ]


# ---- Option expiry ----


@pytest.mark.parametrize(
    "kind, lots, underlying, spot, payoff",
    [
        (Kind.OPTION_CALL, 2, 0, 55.0, 1000.0),  # 2 x 100 x (55 - 50)
        (Kind.OPTION_PUT, 2, 0, 55.0, 0.0),  # out of the money: closed for nothing
        (Kind.OPTION_PUT, -1, 0, 40.0, -1000.0),  # a short put pays
        (Kind.OPTION_CALL, 2, -1, 3.0, 0.0),  # settled against its own close of 3
        (Kind.OPTION_PUT, 2, -1, 3.0, 9400.0),  # 2 x 100 x (50 - 3)
    ],
)
def test_option_settles_at_intrinsic_value_on_expiry(mode, kind, lots, underlying, spot, payoff):
    cfg = config(
        lot_size=100, instruments=[tx.Instrument(), option(kind, 50.0, underlying=underlying)]
    )
    close = [[55.0, 3.0], [spot if underlying == 0 else 55.0, 3.0], [55.0, 3.0]]
    result = run_book(
        close,
        [0, lots],
        mode=mode,
        cfg=cfg,
        cash=100_000.0,
        targets=[[0, lots], [0, 0], [0, 0]],
    )
    assert list(result.positions) == [0, lots, 0, 0, 0, 0]
    assert lifecycle_events(result) == [(1, T.OPTION_EXPIRY, 0, 0, 1, payoff)]
    assert list(result.cash_curve) == [100_000.0, 100_000.0 + payoff, 100_000.0 + payoff]
    assert result.turnover == 0.0 and result.total_fees == 0.0 and result.fills == []
    assert [e.type for e in result.ledger] == [T.SNAPSHOT_LOADED]


@pytest.mark.parametrize(
    "instrument, lots",
    [
        (option(Kind.OPTION_CALL, 50.0, underlying=2), 2),  # no such column: never settles
        (option(Kind.OPTION_CALL, 50.0, expiry=3), 2),  # between two row time stamps
        (option(Kind.FUTURE, 50.0), 2),  # only options expire
        (option(Kind.OPTION_CALL, 50.0), 0),  # nothing held, nothing written
    ],
    ids=["underlying outside", "between rows", "future", "flat"],
)
def test_option_not_settled(instrument, lots):
    cfg = config(instruments=[tx.Instrument(), instrument])
    result = run_book([[55.0, 3.0]] * 3, [0, lots], cfg=cfg, cash=100.0, timestamps=[0, 1, 4])
    assert list(result.positions) == [0, lots] * 3
    assert lifecycle_events(result) == []
    assert list(result.cash_curve) == [100.0] * 3


# ---- Futures rolls ----


@pytest.mark.parametrize("bps", [5.0, -5.0])
def test_roll_moves_the_position_and_charges_slippage_as_fees(mode, bps):
    # 10 lots into a column closing at 100 at 5 bps costs 0.5; a negative rate credits.
    cfg = config(future_rolls=[roll(0, 1, ts=1, bps=bps)])
    result = run_book(
        [[98.0, 100.0]] * 3,
        [10, 0],
        mode=mode,
        cfg=cfg,
        cash=1000.0,
        targets=[[10, 0], [0, 10], [0, 10]],
    )
    cost = abs(10 * 100.0) * bps * 1e-4
    assert cost == pytest.approx(0.5 if bps > 0 else -0.5)
    assert list(result.positions) == [10, 0, 0, 10, 0, 10]
    assert result.total_fees == cost
    assert list(result.cash_curve) == [1000.0, 1000.0 - cost, 1000.0 - cost]
    assert result.turnover == 0.0 and result.fills == []
    assert lifecycle_events(result) == [(1, T.FUTURE_ROLL, 0, 0, 1, cost)]
    assert [e.type for e in result.ledger] == [T.SNAPSHOT_LOADED]


@pytest.mark.parametrize(
    "rolls, positions, charged",
    [
        # Chained: column 0's 10 lots join column 1's 3 and all 13 move on to column 2.
        (
            [roll(0, 1, bps=10.0), roll(1, 2, bps=20.0)],
            [0, 0, 13],
            [(1, 10 * 50.0 * 10.0), (2, 13 * 20.0 * 20.0)],
        ),
        # The other list order moves column 1 first, then column 0 into the emptied column 1.
        (
            [roll(1, 2, bps=20.0), roll(0, 1, bps=10.0)],
            [0, 10, 3],
            [(2, 3 * 20.0 * 20.0), (1, 10 * 50.0 * 10.0)],
        ),
        # Onto its own column: the position stays and the cost is still charged.
        ([roll(1, 1, bps=10.0)], [10, 3, 0], [(1, 3 * 50.0 * 10.0)]),
    ],
    ids=["chained", "list order", "same column"],
)
def test_rolls_on_one_row_apply_in_list_order(rolls, positions, charged):
    cfg = config(future_rolls=rolls, cancel_orders_outside_session=False)
    orders = {0: Order(3, 12, 2), 1: Order(4, 5, 2, ready_index=8)}
    result = run_book([[70.0, 50.0, 20.0]], [10, 3, 0], cfg=cfg, cash=1000.0, orders=orders)
    costs = [(asset, raw * 1e-4) for asset, raw in charged]
    assert list(result.positions) == positions
    assert [(e.asset, e.value) for e in result.audit_events if e.type == T.FUTURE_ROLL] == costs
    total = 0.0
    cash = 1000.0
    for _, c in costs:
        total += c
        cash -= c
    assert result.total_fees == total
    assert list(result.cash_curve) == [cash]
    assert pending(result) == orders  # rolls leave orders alone


@pytest.mark.parametrize(
    "entry",
    [
        roll(0, 1, ts=3, bps=5.0),
        roll(-1, 1, bps=5.0),
        roll(0, 2, bps=5.0),
        roll(2, 0, bps=5.0),
        roll(1, 0, bps=5.0),
    ],
    ids=["between rows", "from outside", "to outside", "from outside above", "flat column"],
)
def test_roll_skipped(entry):
    cfg = config(future_rolls=[entry])
    result = run_book([[70.0, 50.0]] * 2, [10, 0], cfg=cfg, cash=1000.0, timestamps=[0, 4])
    assert list(result.positions) == [10, 0, 10, 0]
    assert result.total_fees == 0.0
    assert lifecycle_events(result) == []


# ---- Place in the row ----


def test_roll_comes_before_the_corporate_actions_of_its_row():
    cfg = config(
        future_rolls=[roll(0, 1)],
        corporate_actions=[
            record(
                tx.CorporateAction,
                asset=1,
                ex_date_timestamp=0,
                action_type=tx.CorporateActionType.SPLIT,
                ratio_or_amount=2.0,
            )
        ],
    )
    result = run_book([[10.0, 10.0]], [4, 0], cfg=cfg)
    assert list(result.positions) == [0, 8]
    assert list(result.adjustment_factors) == [1.0, 0.5]


def test_expiring_short_option_pays_borrow_on_its_last_row():
    # Financing runs before expiry: the short call is charged on the row it expires, for 0.
    call = option(Kind.OPTION_CALL, 20.0, expiry=0, underlying=-1)
    cfg = config(annual_borrow_bps=252.0, instruments=[call])
    result = run_book([10.0, 10.0], [-2], cfg=cfg, cash=1000.0)
    assert list(result.positions) == [0, 0]
    assert lifecycle_events(result) == [(0, T.OPTION_EXPIRY, 0, 0, 0, 0.0)]
    assert result.total_borrow_cost == ((1e-4 * 252.0) / 252) * 20.0
