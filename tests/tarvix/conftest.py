"""Shared fixtures of the package's tests."""

import numpy as np
import pandas as pd
import pytest

import tarvix

# ---- sweeps, walk-forward and chunked runs ----


def _random_market(rows, cols, seed, freq="D"):
    """Random-walk daily bars with volume, so participation caps can keep orders pending."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, (rows, cols)), axis=0))
    index = pd.date_range("2021-01-04", periods=rows, freq=freq, tz="UTC")
    symbols = [f"S{i}" for i in range(cols)]

    def frame(values):
        return pd.DataFrame(values, index=index, columns=symbols)

    return tarvix.Market.from_frames(
        frame(close),
        high=frame(close * 1.005),
        low=frame(close * 0.995),
        volume=frame(np.floor(rng.uniform(20.0, 200.0, (rows, cols)))),
    )


def _momentum(market, lookback, size=10):
    """Long `size` lots where the close is above its value `lookback` rows ago, short below."""
    close = market.close
    signal = np.sign(close / close.shift(lookback) - 1.0).fillna(0.0)
    return (signal * size).astype(np.int64)


@pytest.fixture(scope="session")
def random_market():
    """random_market(rows, cols, seed, freq="D") -> Market."""
    return _random_market


@pytest.fixture(scope="session")
def momentum():
    """The strategy momentum(market, lookback, size=10) -> targets."""
    return _momentum


@pytest.fixture(scope="session")
def sweep_market():
    return _random_market(160, 3, seed=7)
