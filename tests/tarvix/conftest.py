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
