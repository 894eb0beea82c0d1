"""Deterministic synthetic market data: a daily multi-asset panel and an intraday tick stream.

Everything is generated from a fixed seed, so every run of the examples sees the same numbers and
nothing is downloaded. The panel behaves like listed equities: a common market factor, slowly
drifting per-asset trends, bars whose high, low, bid and ask bracket the close, volume that rises
on large moves, one 2-for-1 split and one cash dividend that show in the raw prices exactly as a
data vendor would deliver them.
"""

from dataclasses import dataclass

import numpy as np


@dataclass
class DailyPanel:
    """Raw daily bars, rows = trading days (oldest first), columns = assets, all C-contiguous."""

    dates: np.ndarray  # int64 YYYYMMDD, one per row; the engine treats time stamps as opaque
    close: np.ndarray  # float64 raw close, as traded (drops at the split and on the ex-date)
    high: np.ndarray
    low: np.ndarray
    volume: np.ndarray  # float64 shares traded in the bar
    bid: np.ndarray
    ask: np.ndarray
    adjusted_close: np.ndarray  # split- and dividend-adjusted close, for signals only
    split_factor: np.ndarray  # shares per original share: 1.0 before the split, 2.0 from it on
    split_asset: int
    split_row: int
    split_ratio: float
    dividend_asset: int
    dividend_row: int
    dividend_per_share: float

    @property
    def rows(self) -> int:
        return self.close.shape[0]

    @property
    def cols(self) -> int:
        return self.close.shape[1]


def business_dates(start: str, rows: int) -> np.ndarray:
    """`rows` weekdays from `start` as int64 YYYYMMDD numbers (readable in printed events)."""
    days = np.busday_offset(np.datetime64(start, "D"), np.arange(rows), roll="forward")
    text = np.datetime_as_string(days, unit="D")
    return np.array([int(d.replace("-", "")) for d in text], dtype=np.int64)


def daily_panel(assets: int = 24, rows: int = 2520, seed: int = 7) -> DailyPanel:
    """Ten years of daily bars for `assets` stocks (defaults: 24 × 2,520)."""
    rng = np.random.default_rng(seed)

    # Returns: beta to a common market factor, idiosyncratic noise and a slowly wandering trend
    # (the thing momentum strategies try to catch).
    beta = rng.uniform(0.6, 1.4, assets)
    idio_vol = rng.uniform(0.008, 0.022, assets)
    market = rng.normal(0.0003, 0.009, rows)
    trend = np.zeros((rows, assets))
    shocks = rng.normal(0.0, 0.00004, (rows, assets))
    for t in range(1, rows):
        trend[t] = 0.995 * trend[t - 1] + shocks[t]
    log_ret = market[:, None] * beta + rng.normal(0.0, 1.0, (rows, assets)) * idio_vol + trend
    log_ret[0] = 0.0
    start_price = rng.uniform(20.0, 150.0, assets)
    adjusted = start_price * np.exp(np.cumsum(log_ret, axis=0))

    # Corporate actions, as they appear in raw vendor prices: before a 2-for-1 split every price
    # is twice the adjusted one; before a dividend's ex-date prices include the dividend.
    split_asset, split_row, split_ratio = 3, rows // 2 + 2, 2.0
    dividend_asset, dividend_row = 14, (3 * rows) // 4
    dividend = round(0.02 * float(adjusted[dividend_row - 1, dividend_asset]), 2)
    split_factor = np.ones((rows, assets))
    split_factor[split_row:, split_asset] = split_ratio
    shares_scale = split_factor / split_factor[-1]  # 0.5 before the split, else 1.0
    close = adjusted / shares_scale
    close[:dividend_row, dividend_asset] *= (
        1.0 + dividend / adjusted[dividend_row - 1, dividend_asset]
    )

    # Bars around the close: an open near the previous close, a range that grows with the
    # asset's volatility, a spread that is wider for less liquid names.
    prev = np.vstack([close[:1], close[:-1]])
    open_ = prev * np.exp(rng.normal(0.0, 0.3, (rows, assets)) * idio_vol)
    wiggle = np.abs(rng.normal(0.0, 0.5, (rows, assets))) * idio_vol
    adv_shares = np.exp(rng.uniform(np.log(3e5), np.log(4e6), assets))
    spread_bps = 2.0 + 10.0 * (np.log(4e6) - np.log(adv_shares)) / np.log(4e6 / 3e5)
    half_spread = close * spread_bps * 0.5e-4
    bid = close - half_spread
    ask = close + half_spread
    high = np.maximum(np.maximum(open_, close) * (1.0 + wiggle), ask)
    low = np.minimum(np.minimum(open_, close) * (1.0 - wiggle), bid)
    surprise = np.abs(log_ret) / idio_vol
    volume = np.round(
        adv_shares
        * shares_scale
        * np.exp(rng.normal(0.0, 0.25, (rows, assets)))
        * (0.7 + 0.3 * surprise)
    )

    c = np.ascontiguousarray
    return DailyPanel(
        dates=business_dates("2015-01-02", rows),
        close=c(close),
        high=c(high),
        low=c(low),
        volume=c(volume),
        bid=c(bid),
        ask=c(ask),
        adjusted_close=c(adjusted),
        split_factor=c(split_factor),
        split_asset=split_asset,
        split_row=split_row,
        split_ratio=split_ratio,
        dividend_asset=dividend_asset,
        dividend_row=dividend_row,
        dividend_per_share=dividend,
    )


@dataclass
class TickStream:
    """A flat stream of quotes and trades in arrival order, as run_backtest_ticks takes it."""

    timestamp_ns: np.ndarray  # int64
    asset: np.ndarray  # int64 column of the tick's instrument
    price: np.ndarray  # float64
    size: np.ndarray  # float64
    side: np.ndarray  # int8 TickSide code: 0 bid quote, 1 ask quote, 2 trade
    cols: int


def tick_stream(assets: int = 3, ticks: int = 30_000, seed: int = 11) -> TickStream:
    """A morning of quotes and trades for `assets` instruments, interleaved in time."""
    rng = np.random.default_rng(seed)
    start_ns = np.datetime64("2024-03-04T14:30:00", "ns").astype(np.int64)  # the open, in UTC
    gaps = rng.exponential(300e6, ticks).astype(np.int64) + 1  # 0.3 s apart on average
    timestamp_ns = start_ns + np.cumsum(gaps)
    asset = rng.integers(0, assets, ticks)

    # Each instrument's mid follows its own random walk on a 1-cent grid, moving only on its
    # own ticks; the half spread is one or two cents.
    mid0 = rng.uniform(40.0, 120.0, assets)
    steps = rng.choice([-0.01, 0.0, 0.01], ticks, p=[0.25, 0.5, 0.25])
    mid = np.empty(ticks)
    walk = mid0.copy()
    for i in range(ticks):
        walk[asset[i]] += steps[i]
        mid[i] = walk[asset[i]]
    half = rng.choice([0.01, 0.02], ticks, p=[0.7, 0.3])

    # 40% bid quotes, 40% ask quotes, 20% trades; trades print at the bid or the ask.
    side = rng.choice(np.array([0, 1, 2], dtype=np.int8), ticks, p=[0.4, 0.4, 0.2])
    at_ask = rng.random(ticks) < 0.5
    price = np.where(side == 0, mid - half, np.where(side == 1, mid + half, 0.0))
    trade_price = np.where(at_ask, mid + half, mid - half)
    price = np.round(np.where(side == 2, trade_price, price), 2)
    size = np.where(
        side == 2, rng.integers(1, 20, ticks) * 100.0, rng.integers(1, 50, ticks) * 100.0
    )
    return TickStream(
        timestamp_ns=timestamp_ns.astype(np.int64),
        asset=asset.astype(np.int64),
        price=price.astype(np.float64),
        size=size.astype(np.float64),
        side=side.astype(np.int8),
        cols=assets,
    )
