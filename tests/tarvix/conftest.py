"""Shared fixtures of the package's tests."""

import numpy as np
import pandas as pd
import pytest

from tarvix import Market


@pytest.fixture
def close_frame() -> pd.DataFrame:
    """Six daily closes (naive index, taken as UTC) of three symbols, with the gaps a market
    must handle: AAA priced throughout, BBB listed on the third day, CCC without a price on the
    fourth day and delisted after the fifth."""
    return pd.DataFrame(
        {
            "AAA": [100.0, 101.0, 102.0, 103.0, 104.0, 105.0],
            "BBB": [np.nan, np.nan, 50.0, 51.0, 52.0, 53.0],
            "CCC": [20.0, 21.0, 22.0, np.nan, 24.0, np.nan],
        },
        index=pd.date_range("2024-01-01", periods=6, freq="D", name="timestamp"),
    )


@pytest.fixture
def market(close_frame: pd.DataFrame) -> Market:
    """The market of `close_frame`: closes only, so high, low, bid and ask equal the close and
    volume is unmodelled (ample) on priced cells, 0 on the others."""
    return Market.from_frames(close_frame)

# ---- sweeps, walk-forward and chunked runs ----


def _random_market(rows, cols, seed, freq="D"):
    """Random-walk daily bars with volume, so participation caps can keep orders pending."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, (rows, cols)), axis=0))
    index = pd.date_range("2021-01-04", periods=rows, freq=freq, tz="UTC")
    symbols = [f"S{i}" for i in range(cols)]

    def frame(values):
        return pd.DataFrame(values, index=index, columns=symbols)

    return Market.from_frames(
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
