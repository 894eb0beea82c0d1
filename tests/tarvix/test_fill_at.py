"""Targets on the engine's extensions: filled at the next row's open, and exits on every
position, per symbol; the same orders as a strategy gives, bit for bit."""

import re

import numpy as np
import pandas as pd
import pytest

import tarvix
from strategy_bars import FREE, Follow, one_symbol, random_targets


def random_market(rows=40, seed=7):
    rng = np.random.default_rng(seed)
    close = pd.DataFrame(
        100.0 * np.exp(np.cumsum(rng.normal(0, 0.02, (rows, 3)), axis=0)),
        index=pd.date_range("2024-01-01", periods=rows),
        columns=["A", "B", "C"],
    )
    spread = close * rng.uniform(0.0, 0.02, close.shape)
    market = tarvix.Market.from_frames(
        close,
        open=close.shift().bfill() * (1 + rng.normal(0, 0.005, close.shape)),
        high=close + spread,
        low=close - spread,
        volume=close * 0 + 500.0,
    )
    targets = random_targets(close, seed)
    return market, targets


def test_next_open_is_the_strategy_of_the_same_targets():
    market, targets = random_market()
    # Executed in column order on both sides (a strategy executes in the order placed).
    config = dict(
        max_position=50, commission_bps=3.0, latency_steps=1, child_order_size=7, sells_first=False
    )
    ours = tarvix.backtest(market, targets, fill_at="next_open", **config)
    theirs = tarvix.backtest(market, Follow(targets=targets), **config)
    assert len(ours.fills) > 30
    assert ours.equity.equals(theirs.equity)
    assert ours.positions.equals(theirs.positions)
    # A row's target trades at the next row's open (here two rows on, by the latency),
    # with the volume-share slippage.
    first = ours.fills.iloc[0]
    row = market.index.get_loc(first["timestamp"])
    assert first["gross_price"] == pytest.approx(market.open[first["symbol"]].iloc[row], rel=1e-4)
    assert targets[first["symbol"]].iloc[row - 2] != 0


def test_exits_on_targets_worked_by_hand():
    # Held from the open of bar 1 (102): the stop 5 % below, at 96.9, is gapped through by
    # bar 3's open of 95; then the symbol stays flat although the target still says 10.
    market = one_symbol()
    targets = pd.DataFrame({"A": [10] * 6}, index=market.index)
    result = tarvix.backtest(market, targets, fill_at="next_open", stop_loss=0.05, **FREE)
    fills = result.fills
    assert list(zip(fills["quantity"], fills["price"], strict=True)) == [(10, 102.0), (-10, 95.0)]
    exits = result.exits
    assert exits["kind"].tolist() == ["stop_loss"]
    assert exits["trigger_price"].tolist() == [pytest.approx(96.9)]
    assert result.positions["A"].tolist() == [0, 10, 10, 0, 0, 0]


def test_exits_per_symbol_and_in_chunks():
    market, targets = random_market(60, seed=3)
    exits = dict(
        stop_loss=pd.Series({"A": 0.02, "C": 0.03}),
        take_profit=0.04,
        trailing_stop=pd.Series({"B": 0.03}),
    )
    config = dict(max_position=50, fill_at="next_open", **exits)
    whole = tarvix.backtest(market, targets, **config)
    assert set(whole.exits["kind"]) == {"stop_loss", "take_profit", "trailing_stop"}
    assert set(whole.exits.loc[whole.exits["kind"] == "trailing_stop", "symbol"]) == {"B"}
    chunked = tarvix.backtest(market, targets, chunk_rows=7, **config)
    assert chunked.equity.equals(whole.equity)
    assert chunked.exits.drop(columns="parent_order_id").equals(
        whole.exits.drop(columns="parent_order_id")
    )


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(fill_at="open"), ValueError, "fill_at must be 'close' or 'next_open'"),
        (dict(stop_loss=-0.1), ValueError, r"fractions of the entry price above 0 \(0.05"),
        (dict(take_profit=pd.Series({"Z": 0.1})), ValueError, "names symbols not in the market"),
    ],
    ids=["unknown", "negative", "unknown-symbol"],
)
def test_bad_extension_arguments(kwargs, error, message):
    market = one_symbol()
    targets = pd.DataFrame({"A": [1] * 6}, index=market.index)
    with pytest.raises(error, match=message):
        tarvix.backtest(market, targets, **kwargs)


def test_next_open_needs_opens():
    market = one_symbol(opens=False)
    targets = pd.DataFrame({"A": [1] * 6}, index=market.index)
    with pytest.raises(ValueError, match=r"needs the market's opens: build it with"):
        tarvix.backtest(market, targets, fill_at="next_open")


@pytest.mark.parametrize(
    ("run", "reason"),
    [
        (lambda m, t: tarvix.backtest(m, t, fill_at="next_open", **FREE), "fill_at='next_open'"),
        (lambda m, t: tarvix.backtest(m, t, stop_loss=0.05, **FREE), "stop_loss, take_profit"),
        (lambda m, t: tarvix.backtest(m, Follow(targets=t), **FREE), "it ran a Strategy"),
    ],
    ids=["next-open", "exits", "strategy"],
)
def test_forks_and_reruns_say_why_they_refuse(run, reason):
    # These runs keep no inputs for a rerun at the close; the refusal names the cause.
    market = one_symbol()
    result = run(market, pd.DataFrame({"A": [10] * 6}, index=market.index))
    with pytest.raises(ValueError, match=re.escape(reason)):
        result.branch(2)
    with pytest.raises(ValueError, match=re.escape(reason)):
        tarvix.monte_carlo(result, runs=2, seed=0, backend="serial", progress=False)
