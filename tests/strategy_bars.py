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
