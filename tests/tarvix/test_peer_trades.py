"""tarvix's trades against a peer's: the strategies of benchmark ST2 on bars the tests
generate, their round trips (entry and exit bars, sizes, prices, P&L after fees), win rate and
trade count equal to backtesting.py's trade list for the same runs. The list was written by
benchmarks/peer_trades.py in the peer's own environment; rerun it after changing the bars."""

from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import tarvix
from strategy_bars import PEER_CASES, crosscheck_bars, market_of

PEER = pd.read_csv(Path(__file__).parent / "data" / "peer_trades.csv")


@pytest.mark.parametrize("commission", [0.0, 0.002])
@pytest.mark.parametrize("case", list(PEER_CASES))
def test_trades_are_the_peer_s(case, commission):
    result = tarvix.backtest(
        market_of(crosscheck_bars()),
        PEER_CASES[case](),
        starting_cash=10_000.0,
        commission_bps=commission * 1e4,
        slippage_model="none",
        max_position=10**12,
    )
    # The peer lists closed trades only.
    ours = result.trades[result.trades["exit_reason"] != "open"]
    theirs = PEER[(PEER["case"] == case) & (PEER["commission"] == commission)]
    assert len(ours) == len(theirs) > 10
    columns = {"entry_row": "entry_bar", "exit_row": "exit_bar", "size": "size"}
    for mine, peer in columns.items():
        assert ours[mine].tolist() == theirs[peer].tolist()
    for mine, peer in {"entry_price": "entry_price", "exit_price": "exit_price"}.items():
        np.testing.assert_allclose(ours[mine], theirs[peer], rtol=1e-12)
    np.testing.assert_allclose(ours["net_pnl"], theirs["pnl"], rtol=1e-8, atol=1e-6)
    assert (ours["net_pnl"] > 0).mean() == (theirs["pnl"] > 0).mean()
    if case == "sltp":
        assert {"stop-loss", "take-profit", "signal"} <= set(ours["exit_reason"])
