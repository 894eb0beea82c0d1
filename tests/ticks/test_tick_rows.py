"""run_backtest_ticks: the engine rows built from ticks, seen through what the engine does with
them: fill prices and quantities, the limit test, marks in the equity curve and the finiteness
check."""

import math

import numpy as np
import pytest

import _tarvix as tx
import market
import messages as msg

BID, ASK, TRADE = 0, 1, 2
C = 1000000.0  # default starting cash



def config(**fields):
    """No slippage, whole-bar participation and room for a few lots, so fill prices and
    quantities show the built cells directly."""
    defaults = dict(
        slippage_model=tx.SlippageModel.NONE, max_participation_rate=1.0, max_position=1000
    )
    return market.config(**{**defaults, **fields})


def replay(ticks, targets, cols, cfg=None):
    """ticks: (timestamp_ns, asset, price, size, side) per tick; targets: one row per tick, or
    one row for every tick."""
    ts, asset, price, size, side = zip(*ticks, strict=True)
    n = len(ticks)
    targets = np.broadcast_to(np.asarray(targets, dtype=np.int64), (n, cols))
    return tx.run_backtest_ticks(
        np.array(ts, dtype=np.int64),
        np.array(asset, dtype=np.int64),
        np.array(price, dtype=np.float64),
        np.array(size, dtype=np.float64),
        np.array(side, dtype=np.int8),
        np.ascontiguousarray(targets).ravel(),
        cols,
        config() if cfg is None else cfg,
    )


def fills(result):
    return [(f.timestamp, f.asset, f.quantity, f.price) for f in result.fills]


@pytest.mark.parametrize(
    "tick, default_volume",
    [
        # A tick for an unknown column leaves its row at the initial values.
        ((0, -1, 100.0, 10.0, TRADE), math.inf),
        ((0, 2, 100.0, 10.0, BID), math.nan),
        # A written row carries the tick's price into the engine's check.
        ((0, 1, math.nan, 10.0, 5), 1e6),
        ((0, 1, -math.inf, 10.0, BID), 1e6),
        # Only a size above 1.0 passes into volume.
        ((0, 1, 100.0, math.inf, TRADE), 1e6),
    ],
)
def test_non_finite_values_of_written_cells_reach_the_engine(tick, default_volume):
    ticks = [(0, 0, 100.0, 10.0, TRADE), tick]
    with pytest.raises(ValueError) as e:
        replay(ticks, [0, 0], 2, config(default_volume=default_volume))
    assert str(e.value) == msg.NON_FINITE


@pytest.mark.parametrize(
    "tick, default_volume",
    [
        # Every column of a valid tick's row is written, so default_volume no longer shows.
        ((0, 0, 100.0, 10.0, TRADE), math.inf),
        # A price or size that is never written into a cell.
        ((0, 2, math.nan, 10.0, TRADE), 1e6),
        ((0, -1, math.inf, math.inf, ASK), 1e6),
        ((0, 1, 100.0, math.nan, TRADE), 1e6),
        ((0, 1, 100.0, -math.inf, TRADE), 1e6),
    ],
)
def test_non_finite_values_that_no_cell_takes_pass(tick, default_volume):
    ticks = [(0, 0, 100.0, 10.0, TRADE), tick]
    assert replay(ticks, [0, 0], 2, config(default_volume=default_volume)).snapshot.next_row == 2


@pytest.mark.parametrize("odd_side", [3, -1, 127, -128])
def test_closes_follow_the_quote_book(odd_side):
    # One lot of column 0 and two of column 1 are bought on the first two rows; from then on
    # equity minus cash is close0 + 2 * close1 of each row.
    ticks = [
        (10, 0, 100.0, 10.0, TRADE),  # no quotes: close 100 in both columns
        (11, 1, 50.0, 10.0, TRADE),  # still none: 50 in both
        (12, 0, 102.0, 5.0, ASK),  # ask alone: the tick's price stands in for the bid
        (13, 1, 98.0, 5.0, TRADE),  # ask 102 alone, tick at 98: close0 (98 + 102) / 2
        (14, 0, 100.0, 5.0, BID),  # bid 100, ask 102: close0 101; close1 the tick's 100
        (15, 1, 50.0, 5.0, TRADE),  # close0 101, close1 50
        (16, 2, 7.0, 5.0, BID),  # unknown column: every close 0.0
        (17, -1, 7.0, 5.0, ASK),
        (18, 0, 60.0, 5.0, odd_side),  # updates no quote: close0 stays 101, close1 60
        (19, 1, 70.0, 5.0, ASK),  # ask alone on column 1: close1 70
        (20, 0, 40.0, 5.0, TRADE),  # close0 101, close1 (40 + 70) / 2
        (21, 0, 101.0, 5.0, BID),  # a new bid shows in its own row: close0 (101 + 102) / 2
        (22, 0, 0.0, 5.0, BID),  # a bid of 0 removes the bid; a price of 0 is no mid: close 0
        (23, 0, 103.0, 5.0, TRADE),  # no bid, ask 102: close0 (103 + 102) / 2
    ]
    targets = [[1, 0]] + [[1, 2]] * (len(ticks) - 1)
    r = replay(ticks, targets, 2)
    assert fills(r) == [(10, 0, 1, 100.0), (11, 1, 2, 50.0)]
    assert [f.order_type for f in r.fills] == [tx.OrderType.LIMIT] * 2
    assert r.cash_curve == [C - 100.0] + [C - 200.0] * (len(ticks) - 1)
    held = [e - c for e, c in zip(r.equity_curve, r.cash_curve, strict=True)]
    assert held == [
        100.0,
        50.0 + 2 * 50.0,
        102.0 + 2 * 102.0,
        100.0 + 2 * 98.0,
        101.0 + 2 * 100.0,
        101.0 + 2 * 50.0,
        0.0,
        0.0,
        101.0 + 2 * 60.0,
        101.0 + 2 * 70.0,
        101.0 + 2 * 55.0,
        101.5 + 2 * 85.5,
        0.0,
        102.5 + 2 * 86.5,
    ]


# Column 0's order is submitted on its own trade on row 0 with the trade's price as its limit and
# first executes on row 3 (latency_steps 3), whose tick belongs to column 1.
QUOTES = {
    # bid 100 and ask 102 on column 0, then a trade at 50 on column 1
    "bid and ask": [(1, 0, 100.0, 10.0, BID), (2, 0, 102.0, 10.0, ASK), (3, 1, 50.0, 10.0, TRADE)],
    # an ask of 102 alone, then a tick at 98 on column 1
    "ask alone": [(1, 0, 102.0, 10.0, ASK), (2, 1, 60.0, 10.0, TRADE), (3, 1, 98.0, 10.0, BID)],
    # no quote for column 0: the tick's price is its close, bid and ask
    "no quotes": [(1, 1, 70.0, 10.0, TRADE), (2, 1, 70.0, 10.0, BID), (3, 1, 70.0, 10.0, ASK)],
}


@pytest.mark.parametrize(
    "quotes, target, limit, bid_ask, price",
    [
        ("bid and ask", 1, 200.0, True, 102.0),  # a buy pays the ask
        ("bid and ask", 1, 200.0, False, 101.0),  # or the mid as close
        ("bid and ask", -1, 40.0, True, 100.0),  # a sell gets the bid
        ("bid and ask", -1, 40.0, False, 101.0),
        ("ask alone", 1, 200.0, True, 102.0),
        ("ask alone", 1, 200.0, False, 100.0),
        ("ask alone", -1, 40.0, True, 98.0),  # the tick's price stands in for the bid
        ("ask alone", -1, 40.0, False, 100.0),
        ("no quotes", 1, 200.0, True, 70.0),
        ("no quotes", -1, 40.0, False, 70.0),
        # The limit is tested against the row's high and low, the tick's price in every column.
        ("bid and ask", 1, 50.0, True, 50.0),
        ("bid and ask", 1, 49.0, True, None),
        ("bid and ask", -1, 50.0, True, 100.0),
        ("bid and ask", -1, 51.0, True, None),
    ],
)
def test_quotes_of_other_columns_price_a_pending_order(quotes, target, limit, bid_ask, price):
    ticks = [(0, 0, limit, 10.0, TRADE)] + QUOTES[quotes]
    cfg = config(latency_steps=3, use_bid_ask_execution=bid_ask)
    r = replay(ticks, [target, 0], 2, cfg)
    assert fills(r) == ([] if price is None else [(3, 0, target, price)])


@pytest.mark.parametrize("target, bid_ask", [(4, True), (-4, True), (4, False), (-4, False)])
def test_a_trade_fills_as_a_limit_order_at_the_tick_price(target, bid_ask):
    # Orders submitted on quote rows, on another column's trade or on an unknown side code carry
    # no limit and never execute; the one submitted on the column's own trade takes the trade's
    # price as its limit, which beats the ask 102 for a buy and the bid 100 for a sell.
    ticks = [
        (0, 0, 100.0, 10.0, BID),
        (1, 0, 102.0, 10.0, ASK),
        (2, 1, 101.0, 10.0, TRADE),
        (3, 0, 101.0, 10.0, 7),
        (4, 0, 101.0, 10.0, TRADE),
        (5, 0, 101.0, 10.0, BID),
    ]
    targets = [[1, 0], [1, 0], [2, 0], [3, 0], [target, 0], [target, 0]]
    r = replay(ticks, targets, 2, config(use_bid_ask_execution=bid_ask))
    assert fills(r) == [(4, 0, target, 101.0)]
    assert r.fills[0].order_type == tx.OrderType.LIMIT
    assert r.submitted_orders == 4
    assert r.snapshot.positions == [target, 0]


@pytest.mark.parametrize("size, lots", [(0.5, 1), (0.0, 1), (math.nan, 1), (2.5, 2), (250.0, 250)])
def test_volume_is_the_tick_size_floored_at_one_in_every_column(size, lots):
    # Column 1's order executes on row 1, whose tick belongs to column 0: whole-bar
    # participation lets it take floor(volume) lots.
    ticks = [(0, 1, 100.0, 10.0, TRADE), (1, 0, 100.0, size, TRADE)]
    r = replay(ticks, [0, 300], 2, config(latency_steps=1))
    assert fills(r) == [(1, 1, lots, 100.0)]


@pytest.mark.parametrize("asset", [-1, 2, 2**63 - 1, -(2**63)])
@pytest.mark.parametrize("side", [BID, ASK, TRADE])
def test_a_tick_for_an_unknown_column_leaves_its_row_at_the_initial_values(asset, side):
    # Row 1 keeps prices 0.0 and default_volume 7, but gets its time stamp: the pending buy of
    # column 0 takes 7 lots at 0.0. The book is untouched, so row 2's close is its trade's 90.
    ticks = [(0, 0, 100.0, 10.0, TRADE), (5, asset, 95.0, 500.0, side), (6, 0, 90.0, 10.0, TRADE)]
    r = replay(ticks, [20, 0], 2, config(latency_steps=1, default_volume=7.0))
    assert fills(r) == [(5, 0, 7, 0.0), (6, 0, 10, 90.0)]
    assert r.equity_curve[2] - r.cash_curve[2] == 17 * 90.0


def test_position_limits_come_from_max_position():
    # Each column's order is submitted on its own trade, so that it carries a limit price.
    ticks = [(0, 0, 100.0, 10.0, TRADE), (1, 1, 100.0, 10.0, TRADE)]
    r = replay(ticks, [[5, 0], [5, -5]], 2, config(max_position=3))
    limits = [(e.asset, e.value) for e in r.audit_events
              if e.type == tx.AuditEventType.ORDER_REJECTED_LIMIT]
    assert limits == [(0, 5.0), (0, 5.0), (1, -5.0)]
    assert r.snapshot.positions == [3, -3]
