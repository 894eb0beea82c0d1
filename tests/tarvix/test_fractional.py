"""Fractional quantities: a market with a quantity step takes targets and limits in units and
gives positions, fills, the ledger and trades in units at its own prices."""

import pickle
import warnings

import pandas as pd
import pytest

import tarvix

INDEX = pd.date_range("2024-01-01", periods=3)
BTC = pd.DataFrame({"BTC": [40_000.0, 42_000.0, 41_000.0]}, index=INDEX)
COSTS = {"slippage_model": "none", "commission_bps": 10.0}
TWO = tarvix.Market.from_frames(BTC.assign(ETH=2_000.0),
                                quantity_step=pd.Series({"BTC": 1e-8, "ETH": 1e-6}))


@pytest.fixture
def btc():
    return tarvix.Market.from_frames(BTC, quantity_step=1e-8)


def test_a_quarter_bitcoin_by_hand(btc):
    targets = pd.DataFrame({"BTC": [0.25, 0.25, 0.1]}, index=INDEX)
    result = tarvix.backtest(btc, targets, **COSTS)
    assert result.positions["BTC"].tolist() == [0.25, 0.25, 0.1]
    fills = result.fills
    assert fills["quantity"].tolist() == pytest.approx([0.25, -0.15])
    assert fills["price"].tolist() == pytest.approx([40_000.0, 41_000.0])
    # 10 bps of 10,000 and of 6,150; then 0.25 x 2,000 gained, 0.25 x 1,000 lost.
    assert fills["fee"].tolist() == pytest.approx([10.0, 6.15])
    assert result.equity.tolist() == pytest.approx([999_990.0, 1_000_490.0, 1_000_233.85])
    assert result.bars("BTC")["close"].tolist() == pytest.approx(BTC["BTC"].tolist())
    trade = result.trades.iloc[0]
    assert trade["size"] == pytest.approx(0.25) and trade["entry_price"] == pytest.approx(40_000)
    ledger = result.ledger
    traded = ledger[ledger["type"] == "FILL_APPLIED"]
    assert traded["price"].tolist() == pytest.approx([40_000.0, 41_000.0])
    assert traded["quantity"].tolist() == pytest.approx([0.25, -0.15])


def test_a_step_of_whole_units_runs_as_lots_of_that_size():
    """A step of 100 units and a lot_size of 100 are two spellings of one run."""
    close = pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0], "B": [5.0, 4.0, 4.5, 5.0]},
                         index=pd.date_range("2024-01-01", periods=4))
    lots = pd.DataFrame({"A": [0, 3, 5, -2], "B": [1, 1, 0, 2]}, index=close.index)
    config = dict(commission_bps=5.0, fee_per_unit=0.01)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvix.RejectionWarning)  # the cap binds on purpose
        plain = tarvix.backtest(tarvix.Market.from_frames(close), lots, lot_size=100,
                                max_position=4, **config)
        stepped = tarvix.Market.from_frames(close, quantity_step=100.0)
        units = tarvix.backtest(stepped, lots * 100, max_position=400, **config)
    assert units.equity.to_numpy() == pytest.approx(plain.equity.to_numpy(), rel=1e-12)
    assert (units.positions == plain.positions * 100).all().all()
    assert units.fills["quantity"].tolist() == (plain.fills["quantity"] * 100).tolist()
    assert units.fills["price"].to_numpy() == pytest.approx(plain.fills["price"].to_numpy())
    assert units.totals["rejected_orders"] == plain.totals["rejected_orders"] > 0


def test_limit_prices_are_per_unit():
    """The limit of row 1 sits between the bar's low and its close: it fills at the limit."""
    market = tarvix.Market.from_frames(BTC, low=BTC - 500.0, quantity_step=1e-8)
    limits = pd.DataFrame({"BTC": [39_000.0, 41_600.0, 41_600.0]}, index=INDEX)
    targets = pd.DataFrame({"BTC": [0.5, 1.0, 1.0]}, index=INDEX)
    fills = tarvix.backtest(market, targets, limit_prices=limits, slippage_model="none").fills
    assert fills["quantity"].tolist() == [1.0] and fills["price"].tolist() == [41_600.0]
    assert fills["timestamp"].tolist() == [INDEX[1]]


def test_a_step_of_one_is_the_plain_run():
    close = pd.DataFrame({"A": [10.0, 11.0, 10.5]}, index=INDEX)
    targets = pd.DataFrame({"A": [0, 3, 1]}, index=INDEX)
    plain = tarvix.backtest(tarvix.Market.from_frames(close), targets, **COSTS)
    one = tarvix.backtest(tarvix.Market.from_frames(close, quantity_step=1), targets, **COSTS)
    assert one.equity.equals(plain.equity)
    assert one.fills["price"].equals(plain.fills["price"])


def test_steps_per_symbol_and_the_limits_in_units():
    close = pd.DataFrame({"BTC": [40_000.0, 41_000.0], "EUR": [1.1, 1.2]}, index=INDEX[:2])
    market = tarvix.Market.from_frames(
        close, quantity_step=pd.Series({"EUR": 1_000.0, "BTC": 0.001})
    )
    assert market.quantity_step.tolist() == [0.001, 1_000.0]
    targets = pd.DataFrame({"BTC": [0.5, 0.5], "EUR": [20_000.0, 20_000.0]}, index=INDEX[:2])
    with pytest.warns(tarvix.RejectionWarning, match="rejected_limit"):
        result = tarvix.backtest(market, targets, position_limits=pd.Series({"BTC": 0.2}),
                                 max_position=10_000, slippage_model="none")
    assert result.positions.iloc[-1].tolist() == [0.2, 10_000.0]


def test_the_result_travels_in_units(btc, tmp_path):
    targets = pd.DataFrame({"BTC": [0.5, 0.5, 0.0]}, index=INDEX)
    whole = tarvix.backtest(btc, targets, **COSTS)
    chunked = tarvix.backtest(btc, targets, chunk_rows=1, **COSTS)
    first = tarvix.backtest(btc, targets, end=INDEX[0], **COSTS)
    resumed = tarvix.Result.concat([first, tarvix.backtest(btc, targets, snapshot=first, **COSTS)])
    again = tarvix.read_result(whole.to_parquet(tmp_path / "run"))
    for other in (chunked, resumed, again, pickle.loads(pickle.dumps(whole))):
        assert other.equity.equals(whole.equity)
        assert other.positions.equals(whole.positions)
        assert other.fills["quantity"].equals(whole.fills["quantity"])
        assert other.trades["size"].equals(whole.trades["size"])


def test_weights_become_units_of_the_step(btc):
    weights = pd.DataFrame({"BTC": [0.5, 0.5, 0.5]}, index=INDEX)
    targets = tarvix.targets_from_weights(weights, btc, 100_000.0)
    assert targets["BTC"].tolist() == pytest.approx([1.25, 1.19047619, 1.2195122])
    tarvix.backtest(btc, targets, slippage_model="none")  # whole steps: accepted as they are


def test_a_market_keeps_its_step_through_slices_and_pickles(btc):
    assert TWO["ETH"].quantity_step.tolist() == [1e-6]
    assert btc.iloc[1:].quantity_step.tolist() == [1e-8]
    assert pickle.loads(pickle.dumps(btc)).equals(btc)
    assert not btc.equals(tarvix.Market.from_frames(BTC))
    assert tarvix.Market.from_frames(BTC).quantity_step is None


WRONG = [
    ("both lot_size and a step", lambda m: tarvix.backtest(m, m.close * 0, lot_size=10),
     "lot_size (10) and quantity_step cannot both be set"),
    ("a target between steps", lambda m: tarvix.backtest(
        tarvix.Market.from_frames(BTC, quantity_step=0.01), BTC * 0 + 0.125),
     "targets must be whole multiples of the market's quantity_step; not so at"),
    ("a cap below one step", lambda m: tarvix.backtest(
        tarvix.Market.from_frames(BTC, quantity_step=2.0), BTC * 0, max_position=1),
     "position limits below one quantity step for BTC"),
    ("dividends", lambda m: tarvix.backtest(m, m.close * 0, corporate_actions=[
        tarvix.dividend("BTC", "2024-01-02", 1.0)]),
     "a market with quantity_step runs without dividends"),
    ("one child size for two steps", lambda m: tarvix.backtest(
        TWO, TWO.close * 0, child_order_size=1),
     "child_order_size is one number for every symbol, and the market's quantity_step "
     "differs"),
    ("a step of zero", lambda m: m.with_quantity_step(0.0),
     "quantity_step must be positive and finite; not so for BTC"),
    ("a step Series missing a symbol", lambda m: TWO.with_quantity_step(pd.Series({"BTC": 1.0})),
     "a Series needs one step for each symbol of the market; missing ETH"),
    ("weights with lot_size", lambda m: tarvix.targets_from_weights(m.close * 0, m, 1.0,
                                                                    lot_size=2),
     "lot_size (2) and the market's quantity_step cannot both be set"),
]


@pytest.mark.parametrize("make, message", [w[1:] for w in WRONG], ids=[w[0] for w in WRONG])
def test_what_cannot_run_in_units_says_so(btc, make, message):
    with pytest.raises(ValueError) as raised:
        make(btc)
    assert message in str(raised.value)
