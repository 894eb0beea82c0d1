"""Shared fixtures of the package's tests."""

import numpy as np
import pandas as pd
import pytest

import _tarvix as tx
from book import Order, config, snapshot
from market import record, run
from tarvix import Market, _engine


@pytest.fixture
def split_from():
    """`split_from(size)`: the trade kernels called from this thread take a second thread from
    `size` fills or cells on (2: wherever they can split); as it was again afterwards."""
    before = _engine.two_threads_from(0)
    _engine.two_threads_from(before)
    yield _engine.two_threads_from
    _engine.two_threads_from(before)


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


DAY = 86_400 * 10**9
BUSY_START = pd.Timestamp("2024-01-02", tz="UTC")
BUSY_SYMBOLS = ["STK", "ILLIQ", "CAPPED", "FUT1", "FUT2", "CALL", "NOTIONAL", "CRASH", "DEAR"]


@pytest.fixture(scope="session")
def busy_run():
    """(raw result, symbols) of a daily run of 8 rows x 9 columns in which every audit event
    type occurs, with fills at market and at a limit, a split and a dividend.

    From a book restored on a masked first row (snapshot loaded, its live order cancelled),
    STK trades every row (once at a limit) and splits; ILLIQ has no volume, so its order waits
    and is replaced when its target moves; CAPPED is held to 1 lot by its position limit and
    pays a dividend; FUT1 rolls into FUT2; CALL, an option on STK, expires; NOTIONAL is refused
    by its notional limit; DEAR costs more than the cash; the margin limit is crossed by 11 on
    row 2 and liquidates CAPPED; CRASH loses nine tenths on the last row, tripping the kill
    switch.
    """
    rows = 8
    times = BUSY_START.value + DAY * np.arange(rows, dtype=np.int64)
    close = np.array([[100.0, 50.0, 20.0, 200.0, 210.0, 5.0, 30.0, 10.0, 1e5]] * rows)
    close[:, 0] = 100.0 + np.arange(rows)
    close[-1, 7] = 1.0
    volume = np.full(close.shape, 1e9)
    volume[:, 1] = 0.0
    targets = np.zeros(close.shape, dtype=np.int64)
    targets[:, 0] = [0, 5, 8, 3, 3, -2, -2, 0]
    targets[:, 1] = [4, 4, 4, 6, 6, 6, 6, 6]
    targets[1:, 2] = 3
    targets[:, 3] = 2
    targets[:, 5] = 30
    targets[2:, 6] = 10
    targets[:, 7] = 1000
    targets[4:, 8] = 1
    order_types = np.zeros(close.shape, dtype=np.int8)
    order_types[2, 0] = 1
    instrument = tx.Instrument
    cfg = config(
        starting_cash=0.0,
        max_drawdown_pct=0.1,
        margin_limit=11_375.0,
        instruments=[instrument(), instrument(), instrument()]
        + [record(instrument, type=tx.InstrumentType.FUTURE)] * 2
        + [
            record(
                instrument,
                type=tx.InstrumentType.OPTION_CALL,
                expiry_timestamp=int(times[3]),
                strike=90.0,
                underlying_asset=0,
            )
        ],
        future_rolls=[
            record(
                tx.FutureRoll,
                from_asset=3,
                to_asset=4,
                roll_timestamp=int(times[2]),
                roll_slippage_bps=5.0,
            )
        ],
        corporate_actions=[
            record(
                tx.CorporateAction,
                asset=0,
                ex_date_timestamp=int(times[4]),
                action_type=tx.CorporateActionType.SPLIT,
                ratio_or_amount=2.0,
            ),
            record(
                tx.CorporateAction,
                asset=2,
                ex_date_timestamp=int(times[3]),
                action_type=tx.CorporateActionType.DIVIDEND,
                ratio_or_amount=0.5,
            ),
        ],
    )
    book = snapshot([0, 0, 0, 2, 0, 30, 0, 1000, 0], cash=50_000.0, orders={0: Order(7, 4, 4)})
    raw = run(
        close,
        config=cfg,
        snapshot=book,
        timestamps=times,
        volume=volume,
        targets=targets,
        order_types=order_types,
        limit_prices=close * 1.01,
        tradable_mask=[0] + [1] * (rows - 1),
        asset_max_positions=[100, 100, 1, 100, 100, 100, 100, 1000, 100],
        asset_notional_limits=[1e9] * 6 + [100.0] + [1e9] * 2,
    )
    return raw, BUSY_SYMBOLS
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


def _on_one_thread(market, size):
    """Holds `size` lots of each symbol where the trade kernels of this task keep to its own
    thread, none where they may take a second one."""
    threads_from = _engine.two_threads_from(0)
    _engine.two_threads_from(threads_from)
    return np.full(market.shape, size if threads_from == 2**62 else 0, np.int64)


@pytest.fixture(scope="session")
def on_one_thread():
    """The strategy on_one_thread(market, size): it trades only in a task whose trade kernels
    keep to one thread (a task in a worker)."""
    return _on_one_thread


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
