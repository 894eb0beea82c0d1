"""The execution step: child sizing and waiting, limit test, pricing, venue split, fees and
the hand-over to booking."""

import math

import numpy as np
import pytest

import _tarvix as tx
from market import config, events, run, snapshot_of

T = tx.AuditEventType
SUB, FILL, WAIT = T.ORDER_SUBMITTED, T.FILL_APPLIED, T.ORDER_WAITING_QUEUE
NO_SLIPPAGE = tx.SlippageModel.NONE


def venue(venue_id, **fields):
    v = tx.Venue()
    v.venue_id = venue_id
    for name, value in fields.items():
        setattr(v, name, value)
    return v


def col(*values):
    """One asset's values by row."""
    return np.array(values)[:, None]


def volume_share_price(close, direction, share, slippage_bps=0.0, impact=0.05):
    return close * (1.0 + direction * (slippage_bps + 10000.0 * impact * (share * share)) * 1e-4)


def test_single_order_end_to_end():
    # One asset at 100, target 1 lot from row 0, volume 100 so the impact shows.
    result = run([100.0] * 3, targets=1, volume=100.0)
    price = volume_share_price(100.0, 1.0, 0.01)
    assert price > 100.0

    assert [
        (e.type, e.order_id, e.parent_order_id, e.asset, e.value) for e in result.audit_events
    ] == [
        (SUB, 0, 1, 0, 1.0),
        (FILL, 1000000, 1, 0, price),
    ]
    (fill,) = result.fills
    assert (
        fill.timestamp,
        fill.order_id,
        fill.parent_order_id,
        fill.asset,
        fill.price,
        fill.quantity,
        fill.remaining_quantity,
        fill.fee,
        fill.venue_id,
        fill.gross_price,
        fill.maker_fee_bps,
        fill.taker_fee_bps,
        fill.net_price,
        fill.order_type,
    ) == (0, 1000000, 1, 0, price, 1, 0, 0.0, 0, price, 0.0, 0.0, price, tx.OrderType.MARKET)

    sub, fl = result.ledger
    assert (sub.sequence, sub.type, sub.quantity, sub.remaining_quantity, sub.cash_after) == (
        1,
        SUB,
        1,
        1,
        1e6,
    )
    assert sub.equity_after == 0.0
    # The fill's entry carries the cash before booking, the price and the fee; it is the last
    # entry, so each row's close restamps it with the row equity.
    assert (fl.sequence, fl.type, fl.order_id, fl.quantity, fl.remaining_quantity) == (
        2,
        FILL,
        1000000,
        1,
        0,
    )
    assert (fl.price, fl.cash_after, fl.value) == (price, 1e6, 0.0)
    assert fl.equity_after == 1e6 - price + 100.0

    assert list(result.positions) == [1, 1, 1]
    assert result.ending_cash == 1e6 - price
    assert result.turnover == price
    assert (result.submitted_orders, result.filled_orders, result.rejected_orders) == (1, 1, 0)
    assert result.snapshot.next_child_order_id == 1000001
    assert list(result.snapshot.pending_active) == [0]


@pytest.mark.parametrize(
    "model, slippage_bps, target, expected, approx",
    [
        # 25 lots of a volume of 100: share 0.25, impact 10000 x 0.05 x 0.0625 = 31.25 bps.
        (tx.SlippageModel.VOLUME_SHARE, 0.0, 25, volume_share_price(100.0, 1.0, 0.25), 100.3125),
        (tx.SlippageModel.VOLUME_SHARE, 0.0, -25, volume_share_price(100.0, -1.0, 0.25), 99.6875),
        (
            tx.SlippageModel.VOLUME_SHARE,
            4.0,
            25,
            volume_share_price(100.0, 1.0, 0.25, slippage_bps=4.0),
            100.3525,
        ),
        (tx.SlippageModel.FIXED_BPS, 10.0, 25, 100.0 * (1.0 + 10.0 * 1e-4), 100.1),
        (tx.SlippageModel.FIXED_BPS, 10.0, -25, 100.0 * (1.0 - 10.0 * 1e-4), 99.9),
        (tx.SlippageModel.NONE, 10.0, 25, 100.0, 100.0),
    ],
)
def test_slippage_models(model, slippage_bps, target, expected, approx):
    result = run(
        [100.0],
        targets=target,
        volume=100.0,
        config=config(max_position=25, slippage_model=model, slippage_bps=slippage_bps),
    )
    (fill,) = result.fills
    assert fill.quantity == target
    assert fill.gross_price == expected == fill.price
    assert fill.gross_price == pytest.approx(approx, rel=1e-14)


LOW, HIGH, BID, ASK, CLOSE = 98.0, 101.0, 99.5, 100.5, 100.0


@pytest.mark.parametrize(
    "order_type, limit, bid_ask, target, price",
    [
        (0, math.nan, False, 1, CLOSE),
        (0, 99.0, False, 1, CLOSE),  # a market order ignores its limit price
        (0, math.nan, True, 1, ASK),
        (0, math.nan, True, -1, BID),
        (1, 99.0, False, 1, 99.0),
        (1, 101.0, False, 1, CLOSE),
        (1, 99.0, True, 1, 99.0),
        (1, 100.2, True, 1, 100.2),
        (1, 100.8, False, -1, 100.8),
        (1, 99.0, True, -1, BID),
        (1, LOW, False, 1, LOW),  # the low just reaches the limit
        (1, HIGH, False, -1, HIGH),
        # Other codes pass the limit test like market orders and are priced against a
        # usable limit price.
        (7, 99.0, False, 1, 99.0),
        (7, 97.0, False, 1, 97.0),
        (-3, 102.0, True, -1, 102.0),
        (7, math.nan, False, 1, CLOSE),
    ],
)
def test_base_price(order_type, limit, bid_ask, target, price):
    result = run(
        [CLOSE],
        targets=target,
        high=HIGH,
        low=LOW,
        bid=BID,
        ask=ASK,
        order_types=order_type,
        limit_prices=limit,
        config=config(slippage_model=NO_SLIPPAGE, use_bid_ask_execution=bid_ask),
    )
    (fill,) = result.fills
    assert (fill.quantity, fill.gross_price, fill.price) == (target, price, price)
    assert fill.order_type == tx.OrderType(order_type)


@pytest.mark.parametrize(
    "limit, target",
    [(97.9, 1), (101.1, -1), (math.nan, 1), (math.nan, -1)],
)
def test_unreached_limit_waits_silently(limit, target):
    result = run(
        [CLOSE] * 3,
        targets=target,
        high=HIGH,
        low=LOW,
        order_types=1,
        limit_prices=limit,
    )
    assert events(result) == [(SUB, 0, float(target))]
    assert result.fills == []
    snap = result.snapshot
    assert list(snap.pending_active) == [1]
    assert list(snap.pending_remaining_quantities) == [target]
    assert list(snap.pending_order_types) == [1]


def test_slippage_applies_after_the_limit():
    result = run(
        [CLOSE],
        targets=1,
        low=LOW,
        order_types=1,
        limit_prices=99.0,
        config=config(slippage_model=tx.SlippageModel.FIXED_BPS, slippage_bps=10.0),
    )
    assert result.fills[0].gross_price == 99.0 * (1.0 + 10.0 * 1e-4)


@pytest.mark.parametrize(
    "shares, curves, qaf, lots, fills",
    [
        ([0.5, 0.5], None, 0.0, 7, [(1, 3), (2, 4)]),
        ([0.9, 0.9], None, 0.0, 10, [(1, 9), (2, 1)]),
        ([0.0, 1.0], None, 0.0, 4, [(2, 4)]),  # an empty allocation is passed over
        ([-0.5, 0.3], None, 0.0, 5, [(2, 5)]),
        ([1.0, 0.5], None, 0.0, 6, [(1, 6)]),  # nothing left for the second venue
        ([0.5, 0.5, 0.5], None, 0.0, 4, [(1, 2), (2, 2)]),
        # The curve is read at the queue position: floor(2 x 0.6) = 1 gives 0.5 of 9 lots.
        ([1.0], [[1.0, 0.5, 0.0]], 0.6, 9, [(1, 4)]),
        ([1.0], [[1.0, 0.5, 0.0]], 0.0, 9, [(1, 9)]),
        ([1.0], [[1.0, 0.5, 0.0]], 0.99, 9, [(1, 4)]),  # the last point is out of reach
        ([1.0], [[]], 0.6, 9, [(1, 9)]),
        ([1.0], [[2.0]], 0.0, 9, [(1, 9)]),  # probabilities are cut to [0, 1]
        ([1.0], [[-1.0]], 0.0, 9, []),
        # A venue that fills nothing does not reduce what the last venue takes.
        ([0.5, 0.5], [[0.0], [1.0]], 0.0, 8, [(2, 8)]),
        ([0.5, 0.5], [[1.0], [0.5]], 0.0, 8, [(1, 4), (2, 2)]),
    ],
)
def test_venue_split(shares, curves, qaf, lots, fills):
    venues = [
        venue(
            i + 1,
            volume_share=share,
            **({} if curves is None else {"fill_probability_curve": curves[i]}),
        )
        for i, share in enumerate(shares)
    ]
    result = run(
        [100.0] * 2,
        targets=col(lots, lots),
        config=config(
            max_position=lots,
            queue_ahead_fraction=qaf,
            slippage_model=NO_SLIPPAGE,
            venues=venues,
            latency_steps=1,  # one attempt only, on row 1
        ),
    )
    assert [(f.venue_id, f.quantity) for f in result.fills] == fills
    # Each child's remaining quantity counts from the parent's remaining at the row's start.
    assert [f.remaining_quantity for f in result.fills] == [lots - q for _, q in fills]
    assert [f.order_id for f in result.fills] == list(range(1000000, 1000000 + len(fills)))
    filled = sum(q for _, q in fills)
    assert list(result.snapshot.positions) == [filled]
    assert result.filled_orders == (1 if fills else 0)
    assert result.turnover == 100.0 * filled
    if filled == 0:
        # Nothing was written after the submission and the order is untouched.
        assert events(result) == [(SUB, 0, float(lots))]
        assert list(result.snapshot.pending_remaining_quantities) == [lots]
        assert list(result.snapshot.pending_ready_indices) == [1]
    elif filled < lots:
        assert list(result.snapshot.pending_remaining_quantities) == [lots - filled]
        assert list(result.snapshot.pending_ready_indices) == [2]
    else:
        assert list(result.snapshot.pending_active) == [0]


def test_volume_shares_use_the_whole_child():
    # Every allocation but the last is a share of the whole child, not of what is left.
    result = run(
        [100.0],
        targets=10,
        config=config(
            max_position=10,
            venues=[venue(1, volume_share=0.3), venue(2, volume_share=0.3), venue(3)],
        ),
    )
    assert [(f.venue_id, f.quantity, f.remaining_quantity) for f in result.fills] == [
        (1, 3, 7),
        (2, 3, 7),
        (3, 4, 6),
    ]


def fee_of(notional, commission, taker, maker):
    return commission * 1e-4 * notional + notional * taker * 1e-4 - 1e-4 * notional * maker


@pytest.mark.parametrize(
    "commission, taker, maker, lots, lot_size, fee, net",
    [
        # Notional 10000: 1 bp commission + 2 bp taker - 0.5 bp maker = 2.5, spread per unit.
        (1.0, 2.0, 0.5, 100, 1, 2.5, 100.025),
        (1.0, 2.0, 0.5, 1, 100, 2.5, 100.025),
        # A single unit carries the whole fee in its net price.
        (1.0, 0.0, 0.0, 1, 1, 0.01, 100.01),
        # A maker rate above the rest makes the fee a rebate.
        (0.0, 0.0, 3.0, 10, 1, -0.3, 99.97),
    ],
)
def test_fees_and_net_price(commission, taker, maker, lots, lot_size, fee, net):
    result = run(
        [100.0],
        targets=lots,
        config=config(
            max_position=lots,
            lot_size=lot_size,
            commission_bps=commission,
            slippage_model=NO_SLIPPAGE,
            venues=[venue(4, taker_fee_bps=taker, maker_fee_bps=maker)],
        ),
    )
    (f,) = result.fills
    units = lots * lot_size
    exact = fee_of(100.0 * units, commission, taker, maker)
    assert f.fee == exact == pytest.approx(fee, rel=1e-12)
    assert f.net_price == (100.0 + exact / units if units > 1 else 100.0 + exact)
    assert f.net_price == pytest.approx(net, rel=1e-12)
    assert (f.venue_id, f.taker_fee_bps, f.maker_fee_bps) == (4, taker, maker)
    assert result.ledger[-1].value == exact
    assert result.total_fees == exact
    assert result.ending_cash == 1e6 - 100.0 * units - exact


def test_default_venue_charges_commission_only():
    result = run(
        [100.0],
        targets=4,
        config=config(max_position=4, commission_bps=2.0, slippage_model=NO_SLIPPAGE),
    )
    (f,) = result.fills
    assert (f.venue_id, f.quantity, f.maker_fee_bps, f.taker_fee_bps) == (0, 4, 0.0, 0.0)
    assert f.fee == fee_of(400.0, 2.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "volume, cap, qaf, participation, value",
    [
        (10.0, 1.0, 0.95, 0.25, 1.0 * 10.0 - 0.95 * 10.0),  # 0.5 available: below one lot
        (0.0, 1.0, 0.0, 0.25, 0.0),
        (-5.0, 1.0, 0.0, 0.25, 0.0),  # negative volume counts as none
        (100.0, 0.5, 0.5, 0.25, 0.0),  # the queue ahead takes all the venues give
        (3.0, 1.0, 0.0, 0.25, 3.0),  # floor(0.75) = 0: reports the available volume
        (8.0, 0.5, 0.25, 0.1, 2.0),
    ],
)
def test_waiting_for_volume(volume, cap, qaf, participation, value):
    result = run(
        [100.0] * 3,
        targets=2,
        volume=volume,
        config=config(
            max_position=2,
            venue_volume_share_cap=cap,
            queue_ahead_fraction=qaf,
            max_participation_rate=participation,
        ),
    )
    assert events(result) == [(SUB, 0, 2.0)] + [(WAIT, 0, value)] * 3
    waits = [e for e in result.ledger if e.type == WAIT]
    assert [
        (
            e.timestamp,
            e.order_id,
            e.parent_order_id,
            e.quantity,
            e.remaining_quantity,
            e.price,
            e.value,
        )
        for e in waits
    ] == [(row, 0, 1, 0, 2, 0.0, value) for row in range(3)]
    assert list(result.snapshot.pending_remaining_quantities) == [2]
    assert result.fills == []


@pytest.mark.parametrize(
    "volume, target_rows, fields, fill_rows",
    [
        # Two rows of latency: submitted on row 5, first executed on row 7.
        (1e9, (5, 1), dict(latency_steps=2), [(7, 1)]),
        # Slices of 2 lots on consecutive rows.
        (1e9, (0, 6), dict(child_order_size=2), [(0, 2), (1, 2), (2, 2)]),
        # Three rows between slices.
        (
            1e9,
            (0, 6),
            dict(child_order_size=2, child_slice_delay_steps=3),
            [(0, 2), (4, 2), (8, 2)],
        ),
        # The participation cap sizes the slices: floor(8 x 0.25) = 2.
        (8.0, (0, 5), {}, [(0, 2), (1, 2), (2, 1)]),
        # The child size limits below the cap.
        (8.0, (0, 3), dict(child_order_size=1, latency_steps=1), [(1, 1), (2, 1), (3, 1)]),
    ],
)
def test_slice_timelines(volume, target_rows, fields, fill_rows):
    first, target = target_rows
    targets = np.zeros((10, 1), dtype=np.int64)
    targets[first:] = target
    result = run(
        [100.0] * 10,
        targets=targets,
        volume=volume,
        config=config(max_position=10, slippage_model=NO_SLIPPAGE, **fields),
    )
    assert [(f.timestamp, f.quantity) for f in result.fills] == fill_rows
    assert events(result, SUB) == [(SUB, 0, float(target))]
    assert events(result, WAIT) == []
    assert result.filled_orders == len(fill_rows)
    assert list(result.snapshot.positions) == [target]
    assert list(result.snapshot.pending_active) == [0]


def test_cash_test_books_a_covered_buy():
    # 2 lots at 40 with a lot size of 10 over two venues, a fee of 0.75 each.
    result = run(
        [40.0],
        targets=2,
        config=config(
            starting_cash=1000.0,
            max_position=2,
            lot_size=10,
            slippage_model=NO_SLIPPAGE,
            venues=[venue(1, volume_share=0.5, taker_fee_bps=18.75), venue(2, taker_fee_bps=18.75)],
        ),
    )
    assert [(f.venue_id, f.quantity, f.fee) for f in result.fills] == [(1, 1, 0.75), (2, 1, 0.75)]
    assert [e.cash_after for e in result.ledger if e.type == FILL] == [1000.0, 1000.0]
    assert result.ending_cash == 198.5
    assert (result.turnover, result.total_fees, result.filled_orders) == (800.0, 1.5, 1)
    assert list(result.positions) == [2]


def cash_short_run(position):
    """A buy of one lot of 10 units at 40 against 399.99 of cash: 0.01 short."""
    return run(
        [40.0],
        targets=position + 1,
        snapshot=snapshot_of([position], cash=399.99),
        config=config(max_position=5, lot_size=10, slippage_model=NO_SLIPPAGE),
    )


@pytest.mark.parametrize("position", [0, 3])
def test_cash_test_rejects_a_buy_from_flat_or_long(position):
    result = cash_short_run(position)
    projected = 399.99 - 400.0
    assert len(result.fills) == 1
    assert events(result, SUB, FILL, T.ORDER_REJECTED_CASH) == [
        (SUB, 0, float(position + 1)),
        (FILL, 0, 40.0),
        (T.ORDER_REJECTED_CASH, 0, projected),
    ]
    rejection = result.ledger[-1]
    assert (rejection.parent_order_id, rejection.quantity, rejection.remaining_quantity) == (
        1,
        1,
        1,
    )
    assert (rejection.price, rejection.value) == (40.0, projected)
    assert result.ending_cash == 399.99
    assert list(result.positions) == [position]
    assert (result.rejected_orders, result.filled_orders) == (1, 0)
    assert list(result.snapshot.pending_active) == [0]


def test_cash_test_never_refuses_buying_back_a_short():
    result = cash_short_run(-1)
    assert len(result.fills) == 1
    assert result.ending_cash == 399.99 - 400.0
    assert list(result.positions) == [0]
    assert (result.rejected_orders, result.filled_orders) == (0, 1)


def test_kill_switch_in_booking_ends_the_row():
    # A 10% commission drops equity by 1e-5 on the first booking.
    result = run(
        [[100.0, 100.0]] * 2,
        targets=[[1, 1]] * 2,
        config=config(commission_bps=1000.0, max_drawdown_pct=1e-6, slippage_model=NO_SLIPPAGE),
    )
    assert [t for t, _, _ in events(result)] == [SUB, SUB, FILL, T.RISK_KILL_SWITCH]
    assert [(f.asset, f.quantity) for f in result.fills] == [(0, 1)]
    assert list(result.positions) == [1, 0, 1, 0]
    assert result.halted_by_risk
    assert list(result.snapshot.pending_active) == [0, 0]
