"""Execution at the open: with an `open` matrix, an order executing on a row is priced against
that row's open instead of its close (or bid and ask), and a limit order is marketable when the
open or the bar's range reaches it, filling at the better of its limit and the open."""

import math

import numpy as np
import pytest

import _tarvix as tx
from market import run_session

MARKET, LIMIT = 0, 1
NO_COSTS = dict(max_position=100, slippage_model=tx.SlippageModel.NONE)


def column(*values):
    return np.array(values, dtype=np.float64)[:, None]


# Row 0 opens at 100 and closes at 102 within 95 to 105; row 1 opens at 103 and closes at 104.
OPEN = column(100.0, 103.0)
BAR = dict(close=column(102.0, 104.0), high=column(105.0, 106.0), low=column(95.0, 101.0))


@pytest.mark.parametrize(
    "target, order_type, limit, config, fill",
    [
        (1, MARKET, math.nan, {}, 100.0),
        (-1, MARKET, math.nan, {}, 100.0),
        (1, LIMIT, 101.0, {}, 100.0),  # above the open: at the open
        (1, LIMIT, 97.0, {}, 97.0),  # between the low and the open: at the limit
        (1, LIMIT, 94.0, {}, None),  # below the low: not reached
        (-1, LIMIT, 99.0, {}, 100.0),
        (-1, LIMIT, 103.0, {}, 103.0),
        (-1, LIMIT, 106.0, {}, None),
        (1, MARKET, math.nan, dict(use_bid_ask_execution=True), 100.0),  # not the ask
        (
            1,
            MARKET,
            math.nan,
            dict(slippage_model=tx.SlippageModel.FIXED_BPS, slippage_bps=10.0),
            100.1,
        ),
    ],
    ids=[
        "buy",
        "sell",
        "buy limit above the open",
        "buy limit in the range",
        "buy limit below",
        "sell limit below the open",
        "sell limit in the range",
        "sell limit above",
        "bid and ask replaced",
        "slippage on the open",
    ],
)
def test_an_order_executes_at_the_open_of_its_row(target, order_type, limit, config, fill):
    result, _ = run_session(
        BAR["close"],
        tx.BacktestConfig(**{**NO_COSTS, **config}),
        open=OPEN,
        high=BAR["high"],
        low=BAR["low"],
        bid=99.0,
        ask=106.0,
        targets=[[target], [0]],
        order_types=order_type,
        limit_prices=[[limit], [math.nan]],
    )
    row_0 = [f for f in result.fills if f.timestamp == 0]
    assert [f.price for f in row_0] == ([] if fill is None else [pytest.approx(fill, abs=1e-12)])
    if fill is not None:
        assert row_0[0].quantity == target


def test_latency_moves_the_execution_to_a_later_open():
    result, _ = run_session(
        BAR["close"],
        tx.BacktestConfig(**NO_COSTS, latency_steps=1),
        open=OPEN,
        targets=1,
        **{k: v for k, v in BAR.items() if k != "close"},
    )
    assert [(f.timestamp, f.price) for f in result.fills] == [(1, 103.0)]


def test_a_buy_limit_reached_only_by_an_open_below_the_bar_fills_at_that_open():
    # The open lies outside the bar's range: it alone reaches the limit.
    result, _ = run_session(
        column(100.0),
        tx.BacktestConfig(**NO_COSTS),
        open=column(93.0),
        high=column(101.0),
        low=column(95.0),
        targets=1,
        order_types=LIMIT,
        limit_prices=94.0,
    )
    assert [f.price for f in result.fills] == [93.0]


def test_marks_stay_at_the_close():
    result, _ = run_session(
        BAR["close"],
        tx.BacktestConfig(**NO_COSTS),
        open=OPEN,
        targets=1,
        **{k: v for k, v in BAR.items() if k != "close"},
    )
    # Bought at 100, marked at the closes 102 and 104.
    assert result.equity_curve == [1_000_002.0, 1_000_004.0]
