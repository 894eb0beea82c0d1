"""A research workflow in miniature: files in, a strategy, a backtest, a parameter search, an
out-of-sample test, and pictures and reports out.

1. Data as a vendor delivers it: ten years of daily bars for 24 stocks (generated, with a
   2-for-1 split and a cash dividend in the raw prices) written to a long Parquet file, and
   the vendor's adjusted closes to a wide CSV file; both loaded back with tarvix.
2. The strategy: cross-sectional momentum (signal library) picks the winners and losers on
   adjusted closes, minimum-variance weights size each side, rebalanced every few days; the
   weights become whole shares with `tarvix.targets_from_weights`.
3. One backtest with realistic frictions: commission, volume-share slippage, a participation
   cap, two venues, a day of latency, borrow and cash rates, the split and the dividend, an
   exchange outage (a masked day) and risk limits. Its statistics and the book's events.
4. A sweep of 36 parameter points on the local process pool, then a walk-forward that picks
   the parameters on three years and trades the next one, as one account.
5. The equity plot, the result as Parquet and three HTML reports, in examples/output/.

Run from the repository root:  .venv/bin/python examples/research.py
"""

import functools
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
from synthetic_market import DailyPanel, daily_panel

import _tarvix as signals  # the native signal library
import tarvix

OUTPUT = Path(__file__).resolve().parent / "output"
CAPITAL = 50_000_000.0
NAME_CAP = 0.12  # no name above 12% of the capital (the engine refuses above 15%)
GRID = {"lookback": [63, 126, 189, 252], "winners": [3, 5, 7], "rebalance": [5, 10, 21]}


def write_vendor_files(panel: DailyPanel, folder: Path) -> tuple[Path, Path]:
    """The generated market as files: bars in a long Parquet file (one row per day and
    symbol), adjusted closes in a wide CSV file (one column per symbol)."""
    days = pd.to_datetime(panel.dates.astype(str), format="%Y%m%d")
    symbols = [f"S{i:02d}" for i in range(panel.cols)]
    fields = {n: getattr(panel, n) for n in ("close", "high", "low", "volume", "bid", "ask")}
    bars = pd.DataFrame(
        {"timestamp": np.repeat(days, panel.cols), "symbol": np.tile(symbols, panel.rows)}
        | {name: values.ravel() for name, values in fields.items()}
    )
    folder.mkdir(parents=True, exist_ok=True)
    bars_path, adjusted_path = folder / "bars.parquet", folder / "adjusted_close.csv"
    bars.to_parquet(bars_path, index=False)
    adjusted = pd.DataFrame(panel.adjusted_close, index=days, columns=symbols)
    adjusted.rename_axis("timestamp").to_csv(adjusted_path)
    return bars_path, adjusted_path


def momentum(market, adjusted, lookback=126, winners=5, rebalance=5, gross=1.5):
    """Long the `winners` best and short as many worst names by momentum over `lookback`
    days, each side weighted by inverse variance to half of `gross`, rebalanced every
    `rebalance` days. Signals use adjusted closes: a split halves the raw price, not the value."""
    prices = adjusted.reindex(market.index)
    side = pd.DataFrame(
        signals.cross_sectional_momentum_targets(
            prices, lookback=lookback, winners=winners, losers=winners, max_position=1
        ),
        index=prices.index,
        columns=prices.columns,
    )
    weight = pd.DataFrame(
        signals.minimum_variance_weights(prices, window=63),
        index=prices.index,
        columns=prices.columns,
    )
    longs = weight.where(side > 0, 0.0)
    shorts = weight.where(side < 0, 0.0)
    weights = gross / 2 * (
        longs.div(longs.sum(axis=1), axis=0) - shorts.div(shorts.sum(axis=1), axis=0)
    )
    weights = weights.clip(-NAME_CAP, NAME_CAP)
    # The weights of every rebalance day stand until the next one. The shares they buy follow
    # the raw price (they double with a 2-for-1 split) but change only when the trade is worth
    # more than 1% of the capital, so price drift alone rarely trades.
    weights = weights.iloc[::rebalance].reindex(weights.index).ffill()
    # Weights are computed from a day's close, so they trade the next day: on the close they
    # were computed from, the backtest would trade at a price known only once it was printed.
    weights = weights.shift(1)
    return tarvix.targets_from_weights(weights.fillna(0.0), market, CAPITAL, band=0.01)


def configuration(market, panel: DailyPanel) -> tarvix.Config:
    symbols, days = market.symbols, market.index
    return tarvix.config(
        starting_cash=CAPITAL,
        commission_bps=0.5,
        slippage_model="volume_share",
        slippage_bps=1.0,
        volume_share_impact=0.1,
        max_participation_rate=0.05,
        latency_steps=1,  # decide on today's close, trade tomorrow
        queue_ahead_fraction=0.1,
        use_bid_ask_execution=True,
        annual_borrow_bps=50.0,
        annual_cash_yield_bps=100.0,
        max_gross_leverage=3.0,
        max_drawdown_pct=0.35,  # kill switch
        venues=[
            {"venue_id": 1, "volume_share": 0.4, "taker_fee_bps": 0.1,
             "fill_probability_curve": [0.9, 0.6, 0.3]},
            {"venue_id": 2, "taker_fee_bps": 0.3, "maker_fee_bps": 0.2},
        ],
        corporate_actions=[
            tarvix.split(symbols[panel.split_asset], days[panel.split_row], panel.split_ratio),
            tarvix.dividend(
                symbols[panel.dividend_asset], days[panel.dividend_row], panel.dividend_per_share
            ),
        ],
    )


def outage_day(targets: pd.DataFrame) -> pd.Timestamp:
    """An exchange outage 40% into the history, on the day after the targets of three or more
    names change: the orders they give are waiting to execute when it hits."""
    changes = targets.diff().ne(0).sum(axis=1).iloc[len(targets) * 2 // 5 :]
    busy = targets.index.get_loc(changes.index[changes >= 3][0])
    return targets.index[busy + 1]


def frictions(market, outage) -> dict:
    """What the engine masks and limits beyond the configuration: the outage day, and per
    name at most half its median daily volume and 15% of the capital."""
    return {
        "tradable": pd.Series(market.index != outage, index=market.index),
        "position_limits": (market.volume.median() * 0.5).astype(np.int64),
        "notional_limits": 0.15 * CAPITAL,
    }


def book_events(result, panel: DailyPanel, outage) -> list[str]:
    """The outage, the split and the dividend as the book saw them."""
    events = result.events
    held = result.positions
    symbols, days = result.symbols, result.index
    s, d = symbols[panel.split_asset], symbols[panel.dividend_asset]
    split_day, dividend_day = days[panel.split_row], days[panel.dividend_row]
    cancelled = events[
        (events["type"] == "ORDER_CANCELLED_SESSION") & (events["timestamp"] == outage)
    ]
    before, after = held[s].iloc[panel.split_row - 1], held[s].iloc[panel.split_row]
    shares = held[d].iloc[panel.dividend_row]
    lines = [
        (outage, f"exchange outage (masked day): {len(cancelled)} pending orders cancelled"),
        (split_day, f"{panel.split_ratio:g}-for-1 split of {s}: {before:,} -> {after:,} shares"),
        (
            dividend_day,
            f"dividend of {panel.dividend_per_share} a share on {d}: {shares:,} shares held, "
            f"{shares * panel.dividend_per_share:,.2f} paid",
        ),
    ]
    return [f"  {when:%Y-%m-%d}  {text}" for when, text in sorted(lines)]


def strategy(market, lookback, winners, rebalance, *, adjusted, frictions):
    """The momentum strategy as a sweep calls it: its targets, and the outage and limits of
    the run as the backtest's keywords."""
    return momentum(market, adjusted, lookback, winners, rebalance), frictions


SHOWN = ["total_return", "cagr", "sharpe", "max_drawdown", "turnover", "total_fees"]


def number(value: float) -> str:
    return f"{value:,.0f}" if abs(value) >= 1000 else f"{value:.4g}"


def main() -> int:
    started = time.perf_counter()
    panel = daily_panel()
    bars_path, adjusted_path = write_vendor_files(panel, OUTPUT / "data")
    market = tarvix.read_parquet(bars_path)
    adjusted = tarvix.read_csv(adjusted_path).close
    rows, cols = market.shape
    print(f"Loaded {bars_path.name} ({rows:,} days x {cols} symbols) and {adjusted_path.name}\n")

    config = configuration(market, panel)
    targets = momentum(market, adjusted)
    outage = outage_day(targets)
    limits = frictions(market, outage)
    result = tarvix.backtest(market, targets, config, **limits)
    print("Momentum, 126-day lookback, 5 winners and 5 losers, weekly rebalance")
    print(result.stats().to_string(float_format=number))
    print("\nThe book's events")
    print("\n".join(book_events(result, panel, outage)))

    run = functools.partial(strategy, adjusted=adjusted, frictions=limits)
    print(f"\nSweep of {np.prod([len(v) for v in GRID.values()])} parameter points")
    sweep = tarvix.sweep(run, GRID, market, config)
    best = sweep.frame.sort_values(sweep.metric, ascending=False)[SHOWN].head(5)
    print(best.to_string(float_format=number))

    print("\nWalk-forward: choose on three years, trade the next one")
    with warnings.catch_warnings():
        # The volume limits bind on purpose; in a year of heavy trading a quarter of the
        # targets can meet them, which each test year's run would warn of.
        warnings.simplefilter("ignore", tarvix.RejectionWarning)
        wf = tarvix.walk_forward(run, GRID, market, config, train=756, test=252)
    windows = wf.windows[["test_start", "test_end", *GRID, "train_sharpe", "test_sharpe"]]
    print(windows.to_string(float_format=number, formatters={
        "test_start": "{:%Y-%m-%d}".format, "test_end": "{:%Y-%m-%d}".format}))
    in_sample = sweep.frame.loc[tuple(sweep.best().values()), SHOWN]
    out_of_sample = wf.result.stats()[SHOWN]
    both = {"in sample (best of the sweep)": in_sample, "out of sample (stitched)": out_of_sample}
    print(pd.DataFrame(both).to_string(float_format=number))

    result.plot().savefig(OUTPUT / "research.png", dpi=110)
    written = [
        OUTPUT / "research.png",
        result.to_parquet(OUTPUT / "result"),
        result.report(OUTPUT / "report.html", "Momentum on 24 stocks"),
        sweep.report(OUTPUT / "sweep.html"),
        wf.report(OUTPUT / "walk_forward.html"),
    ]
    print("\nWritten:")
    print("\n".join(f"  {path}" for path in written))
    print(f"\nDone in {time.perf_counter() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
