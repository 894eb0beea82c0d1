"""Bars worked by hand and small strategies shared by the strategy tests."""

import numpy as np
import pandas as pd

import tarvix

#            open   high   low    close
BARS = [
    (100.0, 101.0, 99.0, 100.0),
    (102.0, 104.0, 101.0, 103.0),
    (103.0, 106.0, 97.0, 98.0),
    (95.0, 99.0, 94.0, 97.0),  # opens below the low of every bar before it
    (98.0, 112.0, 97.0, 110.0),
    (111.0, 113.0, 108.0, 109.0),
]
INDEX = pd.date_range("2024-01-01", periods=len(BARS), name="timestamp")
FREE = dict(starting_cash=10_000.0, max_position=10**9, slippage_model="none")


def one_symbol(opens: bool = True) -> tarvix.Market:
    o, h, lo, c = (pd.DataFrame({"A": column}, index=INDEX) for column in zip(*BARS, strict=True))
    return tarvix.Market.from_frames(c, open=o if opens else None, high=h, low=lo)


class Follow(tarvix.Strategy):
    """Orders, after each bar, the positions that row of `targets` asks for, when they
    changed: what a run of the targets does a row later."""

    targets: pd.DataFrame = None

    def init(self):
        self.asked = self.targets.iloc[0] * 0

    def next(self):
        row = self.targets.iloc[self.i]
        for symbol in row.index[row != self.asked]:
            self.order_target(symbol, size=int(row[symbol]))
        self.asked = row


def random_targets(close: pd.DataFrame, seed: int) -> pd.DataFrame:
    """Lots from -20 to 19 per cell, each held for a few rows."""
    rng = np.random.default_rng(seed)
    lots = pd.DataFrame(
        rng.integers(-20, 20, close.shape), index=close.index, columns=close.columns
    )
    return lots.where(rng.random(close.shape) < 0.4).ffill().fillna(0).astype(np.int64)


class SmaCross(tarvix.Strategy):
    """The peer's test strategy (backtesting.py's SmaCross): on a cross of the 10- and 30-bar
    averages of the close, close the position and buy (up) or sell (down) with all the money."""

    fast = 10
    slow = 30

    def init(self):
        close = self.data.close
        f, s = close.rolling(self.fast).mean(), close.rolling(self.slow).mean()
        self.up = ((f > s) & (f.shift() < s.shift())).to_numpy()[:, 0]
        self.down = ((f < s) & (f.shift() > s.shift())).to_numpy()[:, 0]
        self.last = close.to_numpy()[:, 0]

    def next(self):
        if self.up[self.i]:
            self.close()
            self.buy()
        elif self.down[self.i]:
            self.close()
            self.sell()


class SmaCrossStops(SmaCross):
    """Long only: buy on an up cross while flat, with a stop 5 % below and a take-profit 10 %
    above the signal bar's close; close on a down cross."""

    def next(self):
        if self.up[self.i]:
            if not self.position():
                price = self.last[self.i]
                self.buy(sl=0.95 * price, tp=1.10 * price)
        elif self.down[self.i]:
            self.close()


PEER_CASES = {"smacross": SmaCross, "sltp": SmaCrossStops}


def crosscheck_bars(rows: int = 600, seed: int = 22) -> pd.DataFrame:
    """Daily bars (Open, High, Low, Close, in cents) of one random walk, the columns the peer
    reads."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, rows)))
    opens = np.concatenate([[100.0], close[:-1]]) * (1 + rng.normal(0.0, 0.006, rows))
    high = np.maximum(opens, close) * (1 + rng.uniform(0.0, 0.012, rows))
    low = np.minimum(opens, close) * (1 - rng.uniform(0.0, 0.012, rows))
    bars = pd.DataFrame({"Open": opens, "High": high, "Low": low, "Close": close})
    return bars.round(2).set_axis(pd.date_range("2020-01-01", periods=rows, name="Date"))


def market_of(bars: pd.DataFrame, symbol: str = "GOOG") -> tarvix.Market:
    """A one-symbol market of bars with Open, High, Low and Close columns."""
    frame = {
        name: bars[[name.title()]].set_axis([symbol], axis=1)
        for name in ("open", "high", "low", "close")
    }
    return tarvix.Market.from_frames(
        frame["close"], open=frame["open"], high=frame["high"], low=frame["low"]
    )
