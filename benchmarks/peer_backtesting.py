"""The peer side of workload ST2: runs in the separate environment that holds backtesting.py.

    python peer_backtesting.py bars OUT.csv
    python peer_backtesting.py run CASE COMMISSION OUT.json [BARS.csv]

`bars` writes the peer's own GOOG bars (from its installed package) to OUT.csv. `run` times one
`Backtest.run` of CASE ("smacross": the peer's own test strategy, 10/30 crossover, close then
buy or sell; "sltp": long only, a stop 5 % below and a take-profit 10 % above the signal bar's
close, closed on the opposite cross) on those bars (or on BARS.csv, bars of the same columns),
after one warm-up run, and writes its seconds (wall and CPU), its equity per bar and its trades
(entry and exit bar, size, entry and exit price, P&L) to OUT.json.
"""

import json
import sys
import time
import warnings

import pandas as pd
from backtesting import Backtest, Strategy
from backtesting.lib import crossover
from backtesting.test import GOOG, SMA


class SmaCross(Strategy):
    # The peer's own test strategy.
    fast = 10
    slow = 30

    def init(self):
        self.sma1 = self.I(SMA, self.data.Close, self.fast)
        self.sma2 = self.I(SMA, self.data.Close, self.slow)

    def next(self):
        if crossover(self.sma1, self.sma2):
            self.position.close()
            self.buy()
        elif crossover(self.sma2, self.sma1):
            self.position.close()
            self.sell()


class SmaCrossStops(SmaCross):
    def next(self):
        price = self.data.Close[-1]
        if crossover(self.sma1, self.sma2):
            if not self.position:
                self.buy(sl=0.95 * price, tp=1.10 * price)
        elif crossover(self.sma2, self.sma1):
            self.position.close()


CASES = {"smacross": SmaCross, "sltp": SmaCrossStops}


def main():
    if sys.argv[1] == "bars":
        GOOG.to_csv(sys.argv[2])
        return
    case, commission, out = sys.argv[2], float(sys.argv[3]), sys.argv[4]
    bars = GOOG if len(sys.argv) < 6 else pd.read_csv(sys.argv[5], index_col=0, parse_dates=True)
    warnings.simplefilter("ignore")  # its notes on the data and on margin

    def run():
        return Backtest(bars, CASES[case], cash=10_000, commission=commission).run()

    run()  # warm-up
    start, cpu = time.perf_counter(), time.process_time()
    stats = run()
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
    trades = stats["_trades"]
    json.dump(
        {
            "seconds": seconds,
            "cpu": cpu,
            "equity": stats["_equity_curve"]["Equity"].tolist(),
            "trades": {
                "entry_bar": trades["EntryBar"].astype(int).tolist(),
                "exit_bar": trades["ExitBar"].astype(int).tolist(),
                "size": trades["Size"].astype(int).tolist(),
                "entry_price": trades["EntryPrice"].tolist(),
                "exit_price": trades["ExitPrice"].tolist(),
                "pnl": trades["PnL"].tolist(),
            },
        },
        open(out, "w"),
    )


if __name__ == "__main__":
    main()
