"""Stop and stop-limit orders: an order with a finite stop price is dormant until a bar reaches
the stop (a buy's high at or above it, a sell's low at or below), then trades on that bar at the
stop, or at the open when the bar opens beyond it; a LIMIT order with a stop becomes that limit
order once triggered, and may then stay unfilled."""

import math

import numpy as np
import pytest

import _tarvix as tx
from market import run_session

MARKET, LIMIT = 0, 1
T = tx.AuditEventType
CONFIG = dict(max_position=100, slippage_model=tx.SlippageModel.NONE)


def column(*values):
    return np.array(values, dtype=np.float64)[:, None]


def stop_run(bars, *, target, stop, limit=math.nan, order_type=MARKET, opens=True):
    """Bars of one asset, each (open, high, low, close); the order is placed on row 0
    with its stop and limit, and the target held after."""
    o, h, lo, c = (column(*values) for values in zip(*bars, strict=True))
    later = [[math.nan]] * (len(bars) - 1)
    return run_session(
        c,
        tx.BacktestConfig(**CONFIG),
        high=h,
        low=lo,
        targets=target,
        order_types=order_type,
        limit_prices=[[limit], *later],
        stop_prices=[[stop], *later],
        **({"open": o} if opens else {}),
    )


QUIET = (100.0, 104.0, 99.0, 101.0)  # reaches neither 105 nor 95


@pytest.mark.parametrize(
    "bars, target, stop, opens, fill",
    [
        ([QUIET, (103.0, 106.0, 102.0, 104.0), QUIET], 1, 105.0, True, (1, 105.0)),
        ([QUIET, (103.0, 106.0, 102.0, 104.0), QUIET], 1, 105.0, False, (1, 105.0)),
        ([QUIET, (107.0, 108.0, 106.0, 107.0), QUIET], 1, 105.0, True, (1, 107.0)),
        ([QUIET, (107.0, 108.0, 106.0, 107.0), QUIET], 1, 105.0, False, (1, 105.0)),
        ([QUIET, (97.0, 98.0, 94.0, 96.0), QUIET], -1, 95.0, True, (1, 95.0)),
        ([QUIET, (90.0, 91.0, 88.0, 89.0), QUIET], -1, 95.0, True, (1, 90.0)),
        ([QUIET, (90.0, 91.0, 88.0, 89.0), QUIET], -1, 95.0, False, (1, 95.0)),
        ([QUIET, QUIET, QUIET], 1, 105.0, True, None),
        ([(100.0, 106.0, 99.0, 101.0), QUIET, QUIET], 1, 105.0, True, (0, 105.0)),
    ],
    ids=[
        "buy stop",
        "buy stop, no open",
        "buy stop gapped through",
        "gap, no open: the stop",
        "sell stop",
        "sell stop gapped through",
        "sell gap, no open",
        "never reached",
        "reached on the row it is placed",
    ],
)
def test_a_stop_order_trades_on_the_bar_that_reaches_it(bars, target, stop, opens, fill):
    result, _ = stop_run(bars, target=target, stop=stop, opens=opens)
    assert [(f.timestamp, f.price, f.quantity) for f in result.fills] == (
        [] if fill is None else [(*fill, target)]
    )


def test_a_dormant_stop_writes_nothing_but_its_submission():
    result, s = stop_run([QUIET, QUIET, QUIET], target=1, stop=105.0)
    assert [e.type for e in result.audit_events] == [T.ORDER_SUBMITTED]
    pending = s.pending[0]
    assert (pending["active"], pending["stop_price"], pending["stop_triggered"]) == (
        True,
        105.0,
        False,
    )


def test_a_stop_limit_that_triggers_but_does_not_fill_waits_as_a_limit_order():
    # Row 1 gaps over the stop of 105 and stays above the limit of 105.5: triggered, not
    # filled. Row 2 trades down to 105: the limit order fills at its limit, the open being worse.
    bars = [QUIET, (108.0, 109.0, 107.0, 108.0), (106.0, 107.0, 105.0, 106.0)]
    result, s = stop_run(bars, target=1, stop=105.0, limit=105.5, order_type=LIMIT)
    assert [(f.timestamp, f.price) for f in result.fills] == [(2, 105.5)]
    assert [e.type for e in result.audit_events] == [T.ORDER_SUBMITTED, T.FILL_APPLIED]

    stopped, s = stop_run(bars[:2], target=1, stop=105.0, limit=105.5, order_type=LIMIT)
    assert stopped.fills == []
    pending = s.pending[0]
    assert (pending["active"], pending["stop_triggered"], pending["limit_price"]) == (
        True,
        True,
        105.5,
    )


def test_a_triggered_stop_left_unfilled_by_volume_trades_at_the_open_after():
    # Volume lets one lot a row through (participation 1.0): the stop buys one lot at the stop
    # on the row that reaches it, the rest at the next rows' opens as a market order.
    bars = [(103.0, 106.0, 102.0, 104.0), (110.0, 111.0, 109.0, 110.0), QUIET]
    o, h, lo, c = (column(*values) for values in zip(*bars, strict=True))
    result, _ = run_session(
        c,
        tx.BacktestConfig(**CONFIG, max_participation_rate=1.0),
        open=o,
        high=h,
        low=lo,
        volume=1.0,
        targets=3,
        stop_prices=[[105.0], [math.nan], [math.nan]],
    )
    assert [(f.timestamp, f.price) for f in result.fills] == [(0, 105.0), (1, 110.0), (2, 100.0)]


def test_a_new_order_without_a_stop_replaces_a_dormant_stop():
    # Row 1 changes the target: the new order has no stop and buys at once.
    o, h, lo, c = (column(*values) for values in zip(QUIET, QUIET, strict=True))
    result, _ = run_session(
        c,
        tx.BacktestConfig(**CONFIG),
        open=o,
        high=h,
        low=lo,
        targets=[[1], [2]],
        stop_prices=[[105.0], [math.nan]],
    )
    assert [(f.timestamp, f.quantity, f.price) for f in result.fills] == [(1, 2, 100.0)]
