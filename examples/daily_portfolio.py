"""A day-one research backtest: a dollar-neutral momentum book on 24 stocks over ten years.

Steps, each a function below:
  1. make the data (synthetic_market.daily_panel: raw bars with a split and a dividend);
  2. targets from the signal library: cross-sectional momentum picks the names, inverse-variance
     (minimum-variance) weights size them, rebalanced weekly and carried through the split;
  3. a realistic configuration: commission, volume-share slippage, a 5% participation cap, two
     venues with maker and taker fees, borrow and cash rates, the split and the dividend, and an
     exchange outage (a masked-out session);
  4. run, then print a summary built from the result and its audit events;
  5. plot the equity curve and drawdown to examples/output/ (when matplotlib is installed);
  6. run the same backtest again in two halves through the snapshot and compare.

Run from the repository root:  .venv/bin/python examples/daily_portfolio.py
"""

import sys
import time
from collections import Counter
from pathlib import Path

import numpy as np
from synthetic_market import DailyPanel, daily_panel

import _tarvix as tx

OUTPUT_DIR = Path(__file__).resolve().parent / "output"

STARTING_CASH = 50_000_000.0
GROSS_EXPOSURE = 1.5  # long side + short side, as a multiple of starting cash
LOOKBACK = 126  # momentum over six months of trading days
WINNERS = LOSERS = 5  # long the 5 best, short the 5 worst
VOL_WINDOW = 63  # three months of daily returns for the inverse-variance weights
REBALANCE_EVERY = 5  # weekly
NO_TRADE_BAND = 0.2  # keep a name's shares unless its new target differs by more than 20%
NAME_CAP = 0.12  # the strategy sizes no name above 12% of starting cash ...
NAME_NOTIONAL_LIMIT = 0.15  # ... and the engine refuses any target above 15% (price drift)
MAX_SHARE_OF_VOLUME = 0.5  # position limit: half of the name's median daily volume


def momentum_targets(panel: DailyPanel) -> np.ndarray:
    """Target positions in shares (int64, rows × cols), decided on each rebalance day's close."""
    # Signals on adjusted prices: raw prices halve at a split, which is not a loss.
    px = panel.adjusted_close
    side = tx.cross_sectional_momentum_targets(
        px, lookback=LOOKBACK, winners=WINNERS, losers=LOSERS, max_position=1
    )
    weight = tx.minimum_variance_weights(px, window=VOL_WINDOW)

    targets = np.zeros((panel.rows, panel.cols), dtype=np.int64)
    held = np.zeros(panel.cols)
    held_row = 0
    for t in range(panel.rows):
        if t >= LOOKBACK and t % REBALANCE_EVERY == 0:
            # Each side gets half of the gross, split in proportion to the inverse variances.
            notional = np.zeros(panel.cols)
            for sign in (1, -1):
                picked = side[t] == sign
                notional[picked] = (
                    sign * weight[t, picked] / weight[t, picked].sum() * GROSS_EXPOSURE / 2
                )
            notional = np.clip(notional, -NAME_CAP, NAME_CAP)
            # Shares at today's raw price; held shares carried from the last rebalance.
            fresh = np.round(notional * STARTING_CASH / panel.close[t])
            old = held * panel.split_factor[t] / panel.split_factor[held_row]
            keep = (np.sign(fresh) == np.sign(old)) & (
                np.abs(fresh - old) <= NO_TRADE_BAND * np.abs(old)
            )
            held = np.where(keep, old, fresh)
            held_row = t
        # Between rebalances the share count stands, scaled through splits (a 2-for-1 split
        # doubles the shares the book should hold, just as it doubles the position).
        targets[t] = np.round(held * panel.split_factor[t] / panel.split_factor[held_row])
    return targets


def outage_row(panel: DailyPanel) -> int:
    """An exchange outage on the day after a rebalance, so orders are waiting when it hits."""
    return (panel.rows * 2 // 5) // REBALANCE_EVERY * REBALANCE_EVERY + 1


def make_config(panel: DailyPanel) -> tx.BacktestConfig:
    config = tx.BacktestConfig(
        starting_cash=STARTING_CASH,
        commission_bps=0.5,  # broker commission on every fill's notional
        slippage_model=tx.SlippageModel.VOLUME_SHARE,
        slippage_bps=1.0,  # plus 10000 * impact * (share of the bar)^2 bps
        volume_share_impact=0.1,
        max_participation_rate=0.05,  # never more than 5% of a day's volume
        max_position=10_000_000,  # shares; per-name limits below
        latency_steps=1,  # decide on today's close, trade tomorrow
        queue_ahead_fraction=0.1,  # 10% of the volume is queued ahead of us
        annual_borrow_bps=50.0,  # 0.5% a year on short notional
        annual_cash_yield_bps=100.0,  # 1% a year on positive cash
        max_gross_leverage=3.0,  # gross notional / cash
        max_drawdown_pct=0.35,  # kill switch
        use_bid_ask_execution=True,  # buy at the ask, sell at the bid
    )

    # Venues are visited in list order. The alternative venue gets 40% of each child order
    # and fills 90% of what it gets; the exchange, last, takes the rest and fills it all (a
    # venue that fills less than 100% can never fill a last single lot).
    alternative = tx.Venue()
    alternative.venue_id = 1
    alternative.volume_share = 0.4
    alternative.taker_fee_bps = 0.10
    alternative.fill_probability_curve = [0.9, 0.6, 0.3]  # indexed by the queue position
    exchange = tx.Venue()
    exchange.venue_id = 2
    exchange.taker_fee_bps = 0.30
    exchange.maker_fee_bps = 0.20  # rebate earned back on every fill
    config.venues = [alternative, exchange]

    split = tx.CorporateAction()
    split.asset = panel.split_asset
    split.ex_date_timestamp = int(panel.dates[panel.split_row])
    split.action_type = tx.CorporateActionType.SPLIT
    split.ratio_or_amount = panel.split_ratio
    dividend = tx.CorporateAction()
    dividend.asset = panel.dividend_asset
    dividend.ex_date_timestamp = int(panel.dates[panel.dividend_row])
    dividend.action_type = tx.CorporateActionType.DIVIDEND
    dividend.ratio_or_amount = panel.dividend_per_share  # cash per share
    config.corporate_actions = [split, dividend]
    return config


def market_arrays(panel: DailyPanel, targets: np.ndarray) -> dict:
    """The thirteen array arguments of run_backtest_matrix."""
    tradable = np.ones(panel.rows, dtype=np.uint8)
    tradable[outage_row(panel)] = 0
    median_volume = np.median(panel.volume, axis=0)
    return dict(
        timestamps=panel.dates,
        close=panel.close,
        high=panel.high,
        low=panel.low,
        volume=panel.volume,
        bid=panel.bid,
        ask=panel.ask,
        target_positions=targets,
        order_types=np.zeros(targets.shape, dtype=np.int8),  # all MARKET
        limit_prices=np.full(targets.shape, np.nan),
        tradable_mask=tradable,
        asset_max_positions=(MAX_SHARE_OF_VOLUME * median_volume).astype(np.int64),
        asset_notional_limits=np.full(panel.cols, NAME_NOTIONAL_LIMIT * STARTING_CASH),
    )


def drawdown(equity: np.ndarray) -> np.ndarray:
    peak = np.maximum.accumulate(equity)
    return 1.0 - equity / peak


def order_outcomes(result: tx.BacktestResult) -> Counter[str]:
    """How each parent order ended: filled in full, partly filled, or never filled."""
    wanted = {}  # parent id -> signed quantity at submission
    for entry in result.ledger:
        if entry.type == tx.AuditEventType.ORDER_SUBMITTED:
            wanted[entry.parent_order_id] = entry.quantity
    done: Counter[int] = Counter()
    for fill in result.fills:
        done[fill.parent_order_id] += fill.quantity
    outcome: Counter[str] = Counter()
    for parent, quantity in wanted.items():
        if done[parent] == quantity:
            outcome["filled in full"] += 1
        elif done[parent] != 0:
            outcome["partly filled"] += 1
        else:
            outcome["never filled"] += 1
    return outcome


def summary(result: tx.BacktestResult, panel: DailyPanel, seconds: float) -> str:
    """A readable report of one run, from the result's totals and its event streams."""
    events = result.audit_events  # each read builds a new list: read once
    fills = result.fills
    by_type = Counter(e.type.name for e in events)
    fees_by_venue: dict[int, float] = {}
    for f in fills:
        fees_by_venue[f.venue_id] = fees_by_venue.get(f.venue_id, 0.0) + f.fee
    outcome = order_outcomes(result)
    equity = np.asarray(result.equity_curve)
    daily = np.diff(equity) / equity[:-1]
    years = len(equity) / 252
    cagr = (equity[-1] / STARTING_CASH) ** (1 / years) - 1
    sharpe = daily.mean() / daily.std() * np.sqrt(252)

    def line(label, value, note=""):
        return f"  {label:<30}{value:>16}   {note}".rstrip()

    lines = [
        f"{panel.cols} assets x {panel.rows} days ({panel.dates[0]} to {panel.dates[-1]}), "
        f"run in {seconds * 1000:.1f} ms",
        "",
        line("ending equity", f"{result.ending_equity:,.0f}"),
        line(
            "P&L",
            f"{result.pnl:,.0f}",
            f"{result.pnl / STARTING_CASH:+.1%}, {cagr:+.2%} a year, Sharpe {sharpe:.2f}",
        ),
        line(
            "turnover",
            f"{result.turnover:,.0f}",
            f"{result.turnover / STARTING_CASH / years:.1f}x capital a year",
        ),
        line(
            "fees",
            f"{result.total_fees:,.0f}",
            ", ".join(f"venue {v}: {fees_by_venue[v]:,.0f}" for v in sorted(fees_by_venue)),
        ),
        line("borrow cost", f"{result.total_borrow_cost:,.0f}"),
        line("cash yield", f"{result.total_cash_yield:,.0f}"),
        line("max drawdown", f"{result.max_drawdown:.2%}"),
        line("kill switch fired", str(result.halted_by_risk)),
        "",
        line("fills", f"{len(fills):,}", "child orders, one per venue, asset and day"),
        line("executions booked", f"{result.filled_orders:,}", "one per asset and day that traded"),
        line("orders submitted", f"{result.submitted_orders:,}"),
    ]
    for name in ("filled in full", "partly filled", "never filled"):
        lines.append(line(f"  {name}", f"{outcome[name]:,}"))
    lines.append(line("rejections", f"{result.rejected_orders:,}", "by reason:"))
    for reason in ("ORDER_REJECTED_LIMIT", "ORDER_REJECTED_LEVERAGE", "ORDER_REJECTED_CASH"):
        lines.append(line(f"  {reason}", f"{by_type[reason]:,}"))
    lines.append("  other audit events")
    for name in (
        "ORDER_CANCELLED_REPLACE",
        "ORDER_CANCELLED_SESSION",
        "ORDER_WAITING_QUEUE",
        "RISK_KILL_SWITCH",
    ):
        lines.append(line(f"  {name}", f"{by_type[name]:,}"))

    # The scheduled events, as the book saw them.
    held = result.positions.reshape(panel.rows, panel.cols)
    s, r = panel.split_asset, panel.split_row
    d, x = panel.dividend_asset, panel.dividend_row
    outage = outage_row(panel)
    cancelled = sum(1 for e in events if e.type == tx.AuditEventType.ORDER_CANCELLED_SESSION)
    split = f"{panel.split_ratio:g}-for-1 split of asset {s}: position {held[r - 1, s]:,}"
    split += f" -> {held[r, s]:,} shares"
    paid = held[x, d] * panel.dividend_per_share
    dividend = f"dividend of {panel.dividend_per_share} a share on asset {d}: {held[x, d]:,}"
    dividend += f" shares held, {paid:,.2f} paid"
    outage_text = f"exchange outage (masked row): {cancelled} pending orders cancelled"
    lines.append("")
    for row, text in sorted([(outage, outage_text), (r, split), (x, dividend)]):
        lines.append(f"  {panel.dates[row]}  {text}")
    return "\n".join(lines)


def plot(result: tx.BacktestResult, panel: DailyPanel, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")  # files only, no window
    import matplotlib.pyplot as plt

    days = np.array(
        [np.datetime64(f"{d // 10000:04d}-{d // 100 % 100:02d}-{d % 100:02d}") for d in panel.dates]
    )
    equity = np.asarray(result.equity_curve)
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 6), sharex=True, height_ratios=[3, 1])
    top.plot(days, equity / 1e6, color="tab:blue", linewidth=1.0)
    top.axhline(STARTING_CASH / 1e6, color="grey", linewidth=0.6, linestyle="--")
    top.set_ylabel("equity (millions)")
    top.set_title("Dollar-neutral momentum, 24 synthetic stocks")
    bottom.fill_between(days, -100 * drawdown(equity), 0.0, color="tab:red", alpha=0.5)
    bottom.set_ylabel("drawdown (%)")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def run(arrays: dict, config: tx.BacktestConfig, **kwargs) -> tx.BacktestResult:
    return tx.run_backtest_matrix(**arrays, config=config, **kwargs)


def resume_in_two(arrays: dict, config: tx.BacktestConfig, resume_row: int):
    """The same backtest as two calls: rows [0, resume_row), then the rest from the snapshot."""
    first = run(arrays, config, end_row=resume_row)
    second = run(arrays, config, snapshot=first.snapshot, start_row=first.snapshot.next_row)
    return first, second


def resumption_report(whole: tx.BacktestResult, first, second, resume_row: int, dates) -> str:
    """One run and its two-part twin side by side."""
    s = first.snapshot
    rows = [
        ("ending equity", f"{whole.ending_equity:,.2f}", f"{second.ending_equity:,.2f}"),
        ("turnover", f"{whole.turnover:,.2f}", f"{second.turnover:,.2f}"),
        ("fills", f"{len(whole.fills):,}", f"{len(first.fills):,} + {len(second.fills):,}"),
        ("orders submitted", f"{whole.submitted_orders:,}", f"{second.submitted_orders:,}"),
        (
            "next parent order id",
            f"{whole.snapshot.next_parent_order_id:,}",
            f"{second.snapshot.next_parent_order_id:,}",
        ),
        (
            "next child order id",
            f"{whole.snapshot.next_child_order_id:,}",
            f"{second.snapshot.next_child_order_id:,}",
        ),
        (
            "next ledger sequence",
            f"{whole.snapshot.next_ledger_sequence:,}",
            f"{second.snapshot.next_ledger_sequence:,}",
        ),
    ]
    out = [
        f"Resumption: rows 0 to {resume_row - 1} in one call, then rows {resume_row} "
        f"({dates[resume_row]}) to the end",
        "  in a second call, from the first call's snapshot:",
        f"  next parent id {s.next_parent_order_id}, next child id {s.next_child_order_id}, "
        f"next ledger sequence {s.next_ledger_sequence}",
        "",
        f"  {'':<24}{'one call':>20}{'two calls':>24}",
    ]
    out += [f"  {name:<24}{a:>20}{b:>24}" for name, a, b in rows]

    # The first ledger entries of the continuation next to the same events in the single run:
    # the same ids, and sequences one further on because the continuation first records
    # SNAPSHOT_LOADED.
    day = dates[resume_row]
    mine = [e for e in whole.ledger if e.timestamp == day][:5]
    theirs = list(second.ledger)[:6]
    out += ["", f"  ledger on {day}: one call | two calls (seq, type, parent, child)"]

    def fmt(e):
        return f"{e.sequence:>6} {e.type.name:<24}{e.parent_order_id:>6}{e.order_id:>9}"

    out.append(f"  {'':<47}| {fmt(theirs[0])}")
    for a, b in zip(mine, theirs[1:], strict=False):
        out.append(f"  {fmt(a)} | {fmt(b)}")
    curve = np.concatenate([first.equity_curve[:resume_row], second.equity_curve[resume_row:]])
    same = np.array_equal(curve, whole.equity_curve)
    out += [
        "",
        "  The continuation takes its ids from the snapshot; its ledger runs one sequence ahead",
        "  because it first records SNAPSHOT_LOADED.",
        f"  equity curves identical row for row: {same}",
    ]
    return "\n".join(out)


def main() -> int:
    panel = daily_panel()
    targets = momentum_targets(panel)
    config = make_config(panel)
    arrays = market_arrays(panel, targets)

    started = time.perf_counter()
    result = run(arrays, config)
    print(summary(result, panel, time.perf_counter() - started))

    png = OUTPUT_DIR / "daily_portfolio.png"
    try:
        plot(result, panel, png)
        print(f"\n  equity curve and drawdown written to {png}")
    except ImportError:
        print(
            "\n  (no plot: matplotlib is not installed; "
            "`.venv/bin/python -m pip install matplotlib` adds it)"
        )

    resume_row = panel.rows // 2 + 3
    first, second = resume_in_two(arrays, config, resume_row)
    print()
    print(resumption_report(result, first, second, resume_row, panel.dates))
    return 0


if __name__ == "__main__":
    sys.exit(main())
