"""Extensions that change how a row's orders meet the book: sells before buys, gross leverage
measured against equity, and fees per unit and per order."""

import math

import numpy as np
import pytest

import _tarvix as tx
from book import snapshot
from market import run_session

T = tx.AuditEventType
NO_COSTS = dict(max_position=1000, slippage_model=tx.SlippageModel.NONE)


# ---- Sells first ----


@pytest.mark.parametrize(
    "sells_first, positions, rejected",
    [(False, [0, 0], 1), (True, [9, 0], 0)],
    ids=["buys in column order", "sells first"],
)
def test_sells_first_frees_the_cash_of_a_rotation(sells_first, positions, rejected):
    # 1,000 in cash buys 9 lots of B at 100 on row 0; row 1 rotates B into A (column 0, before
    # B). In column order A's buy finds 100 in cash and is refused; sells first, B's sale comes
    # first and pays for it. (The leverage ceiling is out of the way: against cash, the book
    # holding both for a moment measures 18.)
    result, _ = run_session(
        np.full((2, 2), 100.0),
        tx.BacktestConfig(**NO_COSTS, starting_cash=1000.0, max_gross_leverage=100.0),
        targets=[[0, 9], [9, 0]],
        options=tx.ExtensionOptions(sells_first=sells_first),
    )
    assert result.snapshot.positions == positions
    assert result.rejected_orders == rejected
    assert [(f.timestamp, f.asset, f.quantity) for f in result.fills][-2:] == (
        [(1, 0, 9), (1, 1, -9)] if not sells_first else [(1, 1, -9), (1, 0, 9)]
    )


# ---- Leverage against equity ----


@pytest.mark.parametrize(
    "on_equity, position, value",
    [(False, 95, 960.0 / 50.0), (True, 96, None)],
    ids=["against cash", "against equity"],
)
def test_an_equity_gate_lets_a_fully_invested_book_trade(on_equity, position, value):
    # 95 lots at 10 leave 50 in cash: 950 / 50 = 19 times cash, but 0.95 times equity. Adding a
    # lot measures 960 / 50 = 19.2 against cash, above the ceiling of 10.
    result, _ = run_session(
        np.full((2, 1), 10.0),
        tx.BacktestConfig(**NO_COSTS, starting_cash=1000.0),
        targets=[[95], [96]],
        options=tx.ExtensionOptions(leverage_on_equity=on_equity),
    )
    assert result.snapshot.positions == [position]
    rejections = [e.value for e in result.audit_events if e.type == T.ORDER_REJECTED_LEVERAGE]
    assert rejections == ([] if value is None else [pytest.approx(value)])


def test_at_an_equity_of_one_or_less_the_gate_holds_every_order():
    # A book worth 0.5 (short 1 lot at 2, 2.5 in cash): even the buy that closes it is held.
    book = snapshot([-1, 0], cash=2.5, peak_equity=2.5)
    result, _ = run_session(
        np.full((1, 2), 2.0),
        tx.BacktestConfig(**NO_COSTS, starting_cash=2.5),
        targets=[[0, 0]],
        snapshot=book,
        options=tx.ExtensionOptions(leverage_on_equity=True),
    )
    gated = [(e.asset, e.value) for e in result.audit_events if e.type != T.SNAPSHOT_LOADED]
    assert gated == [(0, math.inf), (1, math.inf)]
    assert result.snapshot.positions == [-1, 0]


# ---- Fees per unit and per order ----


@pytest.mark.parametrize(
    "lots, price, options, commission_bps, fee",
    [
        (100, 10.0, dict(fee_per_unit=0.005, min_fee_per_order=1.0), 0.0, 1.0),
        (1000, 10.0, dict(fee_per_unit=0.005, min_fee_per_order=1.0), 0.0, 5.0),
        (10, 1.0, dict(fee_per_unit=0.005, min_fee_per_order=1.0, max_fee_fraction=0.01), 0.0, 0.1),
        (10, 100.0, dict(fee_per_order=2.0), 0.0, 2.0),
        (10, 100.0, dict(fee_per_unit=0.01, fee_per_order=0.5), 10.0, 1.0 + 0.6),
    ],
    ids=["minimum", "per unit", "cut to the maximum", "per order", "added to the commission"],
)
def test_fees_per_unit_and_per_order(lots, price, options, commission_bps, fee):
    result, _ = run_session(
        np.full((1, 1), price),
        tx.BacktestConfig(**NO_COSTS, commission_bps=commission_bps),
        targets=lots,
        options=tx.ExtensionOptions(**options),
    )
    (fill,) = result.fills
    assert fill.fee == pytest.approx(fee, rel=1e-12)
    assert fill.net_price == pytest.approx(price + fee / lots, rel=1e-12)
    assert result.total_fees == fill.fee
    assert result.ending_cash == 1e6 - lots * price - fill.fee


def test_the_per_order_charge_is_paid_by_each_venue_s_fill():
    venues = []
    for venue_id in (1, 2):
        v = tx.Venue()
        v.venue_id, v.volume_share = venue_id, 0.5
        venues.append(v)
    config = tx.BacktestConfig(**NO_COSTS)
    config.venues = venues
    result, _ = run_session(
        np.full((1, 1), 10.0),
        config,
        targets=10,
        options=tx.ExtensionOptions(fee_per_unit=0.01, min_fee_per_order=1.0),
    )
    assert [(f.venue_id, f.quantity, f.fee) for f in result.fills] == [(1, 5, 1.0), (2, 5, 1.0)]
