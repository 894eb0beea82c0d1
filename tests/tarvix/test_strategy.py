"""Strategies placing orders bar by bar: each order kind and exit on bars worked by hand,
sizing, rotations, the orders frame, bit-identity with targets, and the errors."""

import pickle

import numpy as np
import pandas as pd
import pytest

import tarvix
from headless_browser import open_page
from strategy_bars import FREE, INDEX, Follow, one_symbol, random_targets


class Scripted(tarvix.Strategy):
    """Places the orders of `script[i]` on bar i: (method name, args, kwargs) each."""

    script: dict = {}

    def next(self):
        for name, args, kwargs in self.script.get(self.i, []):
            getattr(self, name)(*args, **kwargs)


def at(bar, name, *args, **kwargs):
    return {bar: [(name, args, kwargs)]}


def run(script, market=None, **config):
    return tarvix.backtest(market or one_symbol(), Scripted(script=script), **{**FREE, **config})


def fills(result):
    f = result.fills
    return list(zip(f["timestamp"].dt.day - 1, f["quantity"], f["price"], strict=True))


@pytest.mark.parametrize(
    "script, expected",
    [
        # A market order placed on bar 0 fills at bar 1's open.
        (at(0, "buy", size=10), [(1, 10, 102.0)]),
        (at(0, "sell", size=5), [(1, -5, 102.0)]),
        # A buy limit at 98 waits for a low of 98 or less, and fills at the better of its
        # limit and the open.
        (at(0, "buy", size=10, limit=98.0), [(2, 10, 98.0)]),
        (at(2, "buy", size=10, limit=96.0), [(3, 10, 95.0)]),
        # A buy stop at 105 waits for a high of 105, then fills at the worse of its stop and
        # the open; a sell stop below the open gaps through to the open.
        (at(0, "buy", size=10, stop=105.0), [(2, 10, 105.0)]),
        (at(1, "sell", size=10, stop=96.0), [(3, -10, 95.0)]),
        # A stop-limit triggered at 105 becomes a limit at 104 on the same bar.
        (at(0, "buy", size=10, stop=105.0, limit=104.0), [(2, 10, 104.0)]),
    ],
    ids=["market", "sell", "limit", "limit-gap", "stop", "stop-gap", "stop-limit"],
)
def test_order_kinds_on_hand_worked_bars(script, expected):
    result = run(script)
    assert fills(result) == expected
    assert result.orders["status"].tolist() == ["filled"]


def test_market_orders_fill_at_the_close_without_opens():
    assert fills(run(at(0, "buy", size=10), one_symbol(opens=False))) == [(1, 10, 103.0)]


@pytest.mark.parametrize(
    "bar, exits, expected_fills, kinds",
    [
        # Entry at 102 on bar 1; bar 3 opens at 95, through the stop at 96: filled at the open.
        (0, dict(sl=96.0, tp=111.0), [(1, 10, 102.0), (3, -10, 95.0)], ["filled", "cancelled"]),
        # Entry at 95 on bar 3; bar 4 reaches 108 from an open of 98: filled at the level.
        (2, dict(sl=90.0, tp=108.0), [(3, 10, 95.0), (4, -10, 108.0)], ["cancelled", "filled"]),
        # Entry at 103 on bar 2, which reaches both 98 and 105: the stop fills, on the entry
        # bar itself, at the level.
        (1, dict(sl=98.0, tp=105.0), [(2, 10, 103.0), (2, -10, 98.0)], ["filled", "cancelled"]),
    ],
    ids=["stop-loss-gap", "take-profit", "both-touched"],
)
def test_stop_loss_and_take_profit(bar, exits, expected_fills, kinds):
    result = run(at(bar, "buy", size=10, **exits))
    assert fills(result) == expected_fills
    orders = result.orders
    assert orders["kind"].tolist() == ["market", "stop-loss", "take-profit"]
    assert orders["status"].tolist() == ["filled", *kinds]
    assert orders["entry"].tolist() == [-1, 0, 0]
    assert result.positions["A"].iloc[-1] == 0


def test_trailing_stop_moves_with_the_high_then_fires():
    # Entry at 102 on bar 1, whose high of 104 moves the stop to 98.8 for bar 2 (low 97).
    result = run(at(0, "buy", size=10, trail=0.05))
    assert fills(result) == [(1, 10, 102.0), (2, -10, pytest.approx(98.8))]
    assert result.orders["kind"].tolist() == ["market", "trailing"]
    assert result.orders["status"].tolist() == ["filled", "filled"]


def test_exits_without_opens_are_live_from_the_bar_after_the_entry():
    # Entry at the close of bar 1 (103); bar 2's low of 97 reaches the stop at 98.
    result = run(at(0, "buy", size=10, sl=98.0), one_symbol(opens=False))
    assert fills(result) == [(1, 10, 103.0), (2, -10, 98.0)]


def test_close_cancels_the_exits():
    script = {**at(0, "buy", size=10, sl=90.0, tp=200.0), **at(1, "close")}
    orders = run(script).orders
    assert orders["kind"].tolist() == ["market", "market", "stop-loss", "take-profit"]
    assert orders["status"].tolist() == ["filled", "filled", "cancelled", "cancelled"]


class Reads(Scripted):
    """Scripted, and notes the book it reads on the bars of `reads`, before ordering."""

    reads: tuple = ()

    def init(self):
        self.seen = {}

    def next(self):
        if self.i in self.reads:
            fills = self.fills[["quantity", "price"]].values.tolist()
            book = (self.cash, self.equity, self.positions.tolist(), self.position(), fills)
            self.seen[self.i] = book
        super().next()


@pytest.mark.parametrize("reads", [range(6), (0, 2, 3, 5), (5,)], ids=["every", "some", "last"])
def test_the_book_read_in_next_is_that_bar_s_close(reads):
    # Bought on bar 1 at 102, stopped out on bar 2 at 99, a bar without orders; bought again
    # on bar 4 at 98 (ordered on bar 3): the book read on a bar is the run's at its close,
    # whichever bars before it were read.
    script = {**at(0, "buy", size=10, sl=99.0), **at(3, "buy", size=5)}
    strategy = Reads(script=script, reads=tuple(reads))
    result = tarvix.backtest(one_symbol(), strategy, **FREE)
    f = result.fills
    for i in reads:
        today = f[f["timestamp"] == INDEX[i]][["quantity", "price"]].values.tolist()
        lots = int(result.positions["A"].iloc[i])
        expected = (result.cash.iloc[i], result.equity.iloc[i], [lots], lots, today)
        assert strategy.seen[i] == expected, i
    assert fills(result) == [(1, 10, 102.0), (2, -10, 99.0), (4, 5, 98.0)]


def test_sizing_with_commission():
    # 10,000 at 102 with 20 bps: 97 lots cost 97 x 102 x 1.002 = 9,913.8; 98 would not fit.
    result = run(at(0, "buy"), commission_bps=20.0)
    assert fills(result) == [(1, 97, 102.0)]
    assert result.fills["fee"].iloc[0] == pytest.approx(97 * 102 * 0.002)


def test_reversal_is_sized_after_its_close():
    # Bar 2 opens at 103: the close of 97 lots brings the cash to 10,057.23, which buys 97
    # lots short at 103 x 1.002; close and sale go out as one order for -194.
    script = {**at(0, "buy"), 1: [("close", (), {}), ("sell", (), {})]}
    result = run(script, commission_bps=20.0)
    assert fills(result) == [(1, 97, 102.0), (2, -194, 103.0)]
    orders = result.orders
    assert orders["size"].tolist() == [97, 97, 97]
    assert orders["side"].tolist() == ["buy", "sell", "sell"]
    assert orders["status"].tolist() == ["filled"] * 3
    assert orders["parent_order_id"].iloc[1] == orders["parent_order_id"].iloc[2]


def two_symbols() -> tarvix.Market:
    close = pd.DataFrame({"A": [10.0, 10.0, 10.0], "B": [20.0, 20.0, 20.0]}, index=INDEX[:3])
    return tarvix.Market.from_frames(close, open=close)


@pytest.mark.parametrize(
    "second, expected_a",
    [
        # Sold first, B's proceeds buy A: 1,000 / 10 = 100 lots, though A's column comes first.
        ([("close", ("B",), {}), ("buy", ("A",), {})], 100),
        # Bought first, A is sized while all the money is in B: nothing is left for it.
        ([("buy", ("A",), {}), ("close", ("B",), {})], 0),
    ],
    ids=["sell-then-buy", "buy-then-sell"],
)
def test_two_symbols_rotated_on_one_bar(second, expected_a):
    script = {0: [("buy", ("B",), {})], 1: second}
    result = run(script, two_symbols(), starting_cash=1_000.0)
    assert result.positions.iloc[-1].tolist() == [expected_a, 0]
    assert result.totals["rejected_orders"] == 0


def test_limit_order_replaced_by_a_later_order():
    script = {**at(0, "buy", size=10, limit=90.0), **at(2, "buy", size=3)}
    result = run(script)
    assert fills(result) == [(3, 3, 95.0)]
    assert result.orders["status"].tolist() == ["cancelled", "filled"]


def test_orders_frame_at_the_end_of_a_run():
    script = {**at(3, "buy", size=2, limit=50.0), **at(5, "buy", size=1)}
    orders = run(script).orders
    assert orders["status"].tolist() == ["pending", "cancelled"]  # the last never reached
    assert orders.dtypes["status"] == "category"
    assert list(orders.columns) == list(tarvix.strategy.ORDER_COLUMNS)


def test_a_strategy_of_targets_is_the_run_of_those_targets_a_row_later():
    rng = np.random.default_rng(7)
    close = pd.DataFrame(
        100.0 * np.exp(np.cumsum(rng.normal(0, 0.02, (40, 3)), axis=0)),
        index=pd.date_range("2024-01-01", periods=40),
        columns=["A", "B", "C"],
    )
    market = tarvix.Market.from_frames(close, volume=close * 0 + 500.0)
    targets = random_targets(close, 7)
    # Executed in column order on both sides (a strategy executes in the order placed).
    config = dict(
        max_position=50, commission_bps=3.0, latency_steps=1, child_order_size=7, sells_first=False
    )
    ours = tarvix.backtest(market, Follow(targets=targets), **config)
    theirs = tarvix.backtest(market, targets.shift(1).fillna(0).astype(int), **config)
    assert len(theirs.fills) > 30
    assert ours.equity.equals(theirs.equity)
    assert ours.fills.drop(columns=["order_id", "parent_order_id"]).equals(
        theirs.fills.drop(columns=["order_id", "parent_order_id"])
    )


class Raises(tarvix.Strategy):
    def next(self):
        if self.i == 2:
            raise ZeroDivisionError("oops")


class ReadsAhead(tarvix.Strategy):
    def next(self):
        self.data.close.iloc[self.i + 1]


class OrdersInInit(tarvix.Strategy):
    def init(self):
        self.buy()


@pytest.mark.parametrize(
    "strategy, market, error, message",
    [
        (Raises(), one_symbol(), ZeroDivisionError, "oops"),
        (ReadsAhead(), one_symbol(), IndexError, None),
        (Scripted(script=at(0, "buy", "ZZZ")), two_symbols(), ValueError, "unknown symbol 'ZZZ'"),
        (
            Scripted(script=at(0, "buy")),
            two_symbols(),
            ValueError,
            "give the symbol: the market has 2 symbols",
        ),
        (Scripted(script=at(0, "buy", size=2.5)), one_symbol(), ValueError, "value="),
        (
            Scripted(script=at(0, "buy", size=1, fraction=0.5)),
            one_symbol(),
            TypeError,
            "at most one of size, fraction and value",
        ),
        (
            Scripted(script=at(0, "buy", size=1, sl=120.0)),
            one_symbol(),
            ValueError,
            "a buy's sl below 100.0",
        ),
        (
            Scripted(script={0: [("buy", (), {}), ("sell", (), {"size": 1, "limit": 99.0})]}),
            one_symbol(),
            ValueError,
            r"first call cancel\('A'\)",
        ),
        (OrdersInInit(), one_symbol(), RuntimeError, "place orders in next()"),
    ],
    ids=[
        "raises",
        "future-bar",
        "unknown-symbol",
        "no-symbol",
        "fractional-size",
        "two-sizes",
        "sl-above",
        "limit-beside-market",
        "order-in-init",
    ],
)
def test_errors_name_the_bar_and_say_what_to_do(strategy, market, error, message):
    with pytest.raises(error, match=message) as caught:
        tarvix.backtest(market, strategy, **FREE)
    notes = getattr(caught.value, "__notes__", [])
    assert notes and f"{type(strategy).__name__}." in notes[0]


def test_a_raising_strategy_names_the_bar():
    with pytest.raises(ZeroDivisionError) as caught:
        tarvix.backtest(one_symbol(), Raises())
    assert caught.value.__notes__ == ["raised in Raises.next() at bar 2 (2024-01-03 00:00:00)"]


def test_a_market_in_quantity_steps_is_refused():
    # A strategy's sizes, prices and exits are in whole lots, never in steps of a unit.
    with pytest.raises(ValueError, match="a strategy trades whole lots"):
        tarvix.backtest(one_symbol().with_quantity_step(0.5), tarvix.Strategy())


def test_parameters_are_class_attributes():
    class Cross(tarvix.Strategy):
        fast = 10
        slow = 30

    assert Cross(fast=5).fast == 5 and Cross().slow == 30
    assert repr(Cross(fast=5)) == "Cross(fast=5, slow=30)"
    with pytest.raises(TypeError, match="has no parameter 'fastest'; its parameters"):
        Cross(fastest=5)
    with pytest.raises(TypeError, match="give a strategy instance"):
        tarvix.backtest(one_symbol(), Cross)


def test_the_report_shows_the_orders_and_the_exits(tmp_path):
    result = run(at(0, "buy", size=10, sl=96.0, tp=111.0))
    page = open_page(result.report(tmp_path / "run.html"))
    assert "Strategy orders and exits" in page.text
    assert "Exits fired" in page.text and "stop_loss" in page.text
    assert "take-profit" in page.text  # the cancelled exit is listed among the orders
    assert page.failed == []


def test_the_orders_travel_with_the_result(tmp_path):
    result = run(at(0, "buy", size=10, sl=96.0, tp=111.0))
    again = tarvix.read_result(result.to_parquet(tmp_path / "run"))
    pd.testing.assert_frame_equal(again.exits, result.exits)
    copied = pickle.loads(pickle.dumps(result))
    pd.testing.assert_frame_equal(copied.orders, result.orders)
    assert copied.extension.keys() == result.extension.keys()
    for name, values in result.extension.items():
        np.testing.assert_array_equal(copied.extension[name], values)  # NaN equal to NaN
