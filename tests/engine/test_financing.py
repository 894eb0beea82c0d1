import pytest

import _tarvix as tx
from book import config, run_book
from market import record


def daily(bps, base):
    # The engine forms the daily rate first, then applies it to the base.
    return ((1e-4 * bps) / 252) * base


def test_borrow_charge_on_short_notional_every_row(mode):
    # Short 10 lots of 100 at 50 is 50000 of short notional; the long column pays nothing.
    cfg = config(lot_size=100, annual_borrow_bps=252.0)
    result = run_book([[50.0, 80.0]] * 3, [-10, 4], mode=mode, cfg=cfg, cash=1_000_000.0)

    charge = daily(252.0, 50000.0)
    assert charge == pytest.approx(5.0)
    cash = 1_000_000.0
    expected_cash = []
    for _ in range(3):
        cash = (cash - charge) + 0.0
        expected_cash.append(cash)
    assert list(result.cash_curve) == expected_cash
    assert result.total_borrow_cost == charge + charge + charge
    assert result.total_cash_yield == 0.0
    assert list(result.equity_curve) == [c - 50000.0 + 32000.0 for c in expected_cash]
    assert [e for e in result.audit_events if e.type != tx.AuditEventType.SNAPSHOT_LOADED] == []


def test_yield_on_cash_before_the_borrow_charge():
    # 31 bps is a rate at which forming the factors in another order changes the last bit.
    cfg = config(lot_size=100, annual_borrow_bps=31.0, annual_cash_yield_bps=2520.0)
    result = run_book([50.0] * 3, [-10], cfg=cfg, cash=1000.0, peak_equity=-1.0)

    assert daily(31.0, 50000.0) != (1e-4 * 31.0) * 50000.0 / 252
    cash, borrowed, earned = 1000.0, 0.0, 0.0
    for r in range(3):
        b = daily(31.0, 50000.0)
        y = daily(2520.0, max(cash, 0.0))
        cash = (cash - b) + y
        borrowed += b
        earned += y
        assert result.cash_curve[r] == cash
    assert result.total_borrow_cost == borrowed
    assert result.total_cash_yield == earned
    assert result.snapshot.total_cash_yield == earned


@pytest.mark.parametrize(
    "positions, cash",
    [([4, 0], 1000.0), ([0, 0], 0.0), ([0, 0], -500.0)],
    ids=["long book", "zero cash", "negative cash"],
)
def test_nothing_accrues_without_shorts_or_positive_cash(positions, cash):
    cfg = config(annual_borrow_bps=500.0, annual_cash_yield_bps=0.0 if cash > 0 else 500.0)
    result = run_book([[10.0, 20.0]] * 2, positions, cfg=cfg, cash=cash, peak_equity=-1.0)
    assert result.total_borrow_cost == 0.0
    assert result.total_cash_yield == 0.0
    assert list(result.cash_curve) == [cash, cash]


def test_positions_removed_earlier_in_the_row_are_not_charged(mode):
    # Column 0 is delisted and column 1 rolled into column 2 before financing runs; only
    # the rolled position, at its new column's close of 20, pays borrow.
    cfg = config(
        lot_size=100,
        annual_borrow_bps=252.0,
        corporate_actions=[
            record(
                tx.CorporateAction,
                asset=0,
                ex_date_timestamp=0,
                action_type=tx.CorporateActionType.DELISTING,
            )
        ],
        future_rolls=[record(tx.FutureRoll, from_asset=1, to_asset=2, roll_timestamp=0)],
    )
    result = run_book(
        [[50.0, 50.0, 20.0]], [-10, -10, 0], mode=mode, cfg=cfg, targets=[0, 0, -10]
    )
    assert list(result.positions) == [0, 0, -10]
    assert result.total_borrow_cost == daily(252.0, 20000.0)
