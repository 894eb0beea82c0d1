"""Workloads of strategies, run by bench.py:

ST2  SmaCross and its stop/take-profit variant on the peer's own GOOG bars, through tarvix
     and backtesting.py (in its own virtual environment): the same trades and equity, and
     the time of each, taken in turns and alike: each side's timed run comes straight after
     an untimed run of the same case (the peer's in its own process), so neither is timed
     on caches the other side's work has just emptied
ST4  an empty next() over many bars and symbols: the strategy loop's own cost per bar
ST6  exits on the fast path (stop-loss, take-profit, trailing stop on every asset of B5's
     targets) against vectorbt's from_signals with sl_stop, tp_stop and sl_trail
"""

import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd
from bench import HERE, interleaved, measure, peer_orders, peer_python, row

import tarvix

# The strategies and the bar reader are the tests' own (tests/strategy_bars.py), which check the
# same trades against a list the peer wrote.
sys.path.append(str(HERE.parent / "tests"))
from strategy_bars import PEER_CASES, market_of  # noqa: E402

PEER_BT_DIR = HERE / ".peer-backtesting-venv"
PEER_BT_REQUIREMENT = "backtesting==0.6.6"


# ---- ST2: against backtesting.py ----


def peer_bt_python():
    """The backtesting.py environment's interpreter, created with the same Python on first use."""
    python = PEER_BT_DIR / "bin" / "python"
    stamp = PEER_BT_DIR / ".requirement"
    if python.exists() and stamp.exists() and stamp.read_text() == PEER_BT_REQUIREMENT:
        return python
    print(f"setting up {PEER_BT_DIR.name} with {PEER_BT_REQUIREMENT} (first use only)", flush=True)
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", "--clear", str(PEER_BT_DIR)], check=True)
    subprocess.run(
        [
            str(python),
            "-m",
            "pip",
            "install",
            "--quiet",
            "--disable-pip-version-check",
            PEER_BT_REQUIREMENT,
        ],
        check=True,
    )
    stamp.write_text(PEER_BT_REQUIREMENT)
    return python


def peer_bt(*args):
    """Runs benchmarks/peer_backtesting.py in the peer environment."""
    command = [str(peer_bt_python()), str(HERE / "peer_backtesting.py"), *map(str, args)]
    subprocess.run(command, check=True, capture_output=True, text=True)


def goog_market(folder):
    """The peer's GOOG bars (read from its installed package) as a tarvix market."""
    path = Path(folder) / "goog.csv"
    peer_bt("bars", path)
    return market_of(pd.read_csv(path, index_col=0, parse_dates=True))


def round_trips(result):
    """The trades of a one-symbol run from its fills: (entry bar, exit bar or None, signed size,
    entry price, exit price, P&L net of both fees), a reversal closing one and opening the next."""
    index = result.index
    trades, held = [], None
    for fill in result.fills.itertuples():
        bar = index.get_loc(fill.timestamp)
        q, fee_per_lot = int(fill.quantity), fill.fee / abs(fill.quantity)
        if held is not None and np.sign(q) != np.sign(held["size"]):
            closing = min(abs(q), abs(held["size"]))
            size = held["size"]
            pnl = size * (fill.price - held["price"]) - held["fee"] - closing * fee_per_lot
            trades.append((held["bar"], bar, size, held["price"], fill.price, pnl))
            q += size
            held = None
        if q:
            held = dict(bar=bar, size=q, price=fill.price, fee=abs(q) * fee_per_lot)
    if held is not None:
        trades.append((held["bar"], None, held["size"], held["price"], np.nan, np.nan))
    return trades


def close_enough(a, b, tolerance=1e-9):
    return abs(a - b) <= tolerance * max(abs(a), abs(b), 1.0)


def compare(result, peer):
    """Whether tarvix's trades and equity are the peer's; the peer leaves a trade still open at
    the end out of its list, so an open last trade of ours is set aside."""
    ours = [t for t in round_trips(result) if t[1] is not None]
    theirs = list(
        zip(
            *(
                peer["trades"][k]
                for k in ("entry_bar", "exit_bar", "size", "entry_price", "exit_price", "pnl")
            ),
            strict=True,
        )
    )
    same_trades = len(ours) == len(theirs) and all(
        a[:3] == tuple(b[:3]) and all(close_enough(x, y) for x, y in zip(a[3:], b[3:], strict=True))
        for a, b in zip(ours, theirs, strict=True)
    )
    equity = result.equity.to_numpy()
    same_equity = len(equity) == len(peer["equity"]) and all(
        close_enough(a, b) for a, b in zip(equity, peer["equity"], strict=True)
    )
    return same_trades, same_equity, len(ours)


def st2(repeat):
    out = []
    with tempfile.TemporaryDirectory() as folder:
        market = goog_market(folder)
        for name, strategy in PEER_CASES.items():
            for commission in (0.0, 0.002):
                config = dict(
                    starting_cash=10_000.0,
                    commission_bps=commission * 1e4,
                    slippage_model="none",
                    max_position=10**12,
                )
                report = Path(folder) / f"{name}-{commission}.json"

                def ours():
                    return tarvix.backtest(market, strategy(), **config)

                def theirs():
                    peer_bt("run", name, commission, report)
                    return json.loads(report.read_text())

                # In turns, each side timed alike: the peer times the second of two runs in
                # its own process, so ours runs once untimed right before its timed run in
                # each turn. Timing ours straight after the peer's process would charge it the
                # caches that process emptied, which the peer's timed run does not pay.
                # The CPU time of each side too: on a shared machine it is what the other
                # jobs disturb least.
                times, peer_times, cpu, peer_cpu = [], [], [], []
                for _ in range(repeat):
                    ours()
                    start, started_cpu = time.perf_counter(), time.process_time()
                    result = ours()
                    times.append(time.perf_counter() - start)
                    cpu.append(time.process_time() - started_cpu)
                    peer = theirs()
                    peer_times.append(peer["seconds"])
                    peer_cpu.append(peer["cpu"])
                seconds, peer_seconds = float(np.median(times)), float(np.median(peer_times))
                cpu_ratio = float(np.median(peer_cpu)) / float(np.median(cpu))
                same_trades, same_equity, trades = compare(result, peer)
                ratio = peer_seconds / seconds
                note = (
                    f"backtesting.py / tarvix {ratio:.1f} (target >= 5), in CPU time "
                    f"{cpu_ratio:.1f}; backtesting.py {peer_seconds * 1e3:.0f} ms, tarvix CPU "
                    f"{np.median(cpu) * 1e3:.0f} ms; {trades} trades "
                    f"{'the same' if same_trades else 'DIFFER'}, equity per bar "
                    f"{'the same' if same_equity else 'DIFFERS'}"
                )
                out.append(
                    row(
                        f"ST2 peer: backtesting.py, {name}",
                        f"{len(market.index)} bars, commission {commission}",
                        seconds,
                        len(market.index) / seconds,
                        "bars/s",
                        0,
                        note,
                        ratio >= 5 and same_trades and same_equity,
                    )
                )
    return out


# ---- ST4: the loop's own cost ----


class Empty(tarvix.Strategy):
    def next(self):
        pass


def st4(size, repeat):
    rows, cols = size
    rng = np.random.default_rng(40)
    close = pd.DataFrame(
        100 * np.exp(np.cumsum(rng.normal(0, 0.01, (rows, cols)), axis=0)),
        index=pd.date_range("2020-01-01", periods=rows, freq="min"),
        columns=[f"S{i}" for i in range(cols)],
    )
    market = tarvix.Market.from_frames(close, open=close.shift().bfill())
    seconds, peak, _ = measure(lambda: tarvix.backtest(market, Empty()), repeat)
    per_bar = seconds / rows * 1e6
    # The CPU time of the same runs, which other jobs on the machine disturb least.
    cpu = []
    for _ in range(repeat):
        started = time.process_time()
        tarvix.backtest(market, Empty())
        cpu.append(time.process_time() - started)
    cpu_per_bar = float(np.median(cpu)) / rows * 1e6
    return [
        row(
            "ST4 empty next()",
            f"{rows} x {cols}",
            seconds,
            rows / seconds,
            "bars/s",
            peak,
            f"{per_bar:.2f} us a bar (target <= 10), {cpu_per_bar:.2f} in CPU time",
            per_bar <= 10,
        )
    ]


# ---- ST6: exits on the fast path against vectorbt ----


def st6(sizes, repeat):
    python = peer_python()
    out = []
    for assets, bars in sizes:
        close, targets, cash = peer_orders(assets, bars, seed=700 + assets)
        # Entries and exits: each stretch of a positive target holds the lots it starts with,
        # which the peer's signals can say (an entry of that size, an exit at its end).
        holding = targets > 0
        starts = holding & ~np.vstack([np.zeros((1, assets), bool), holding[:-1]])
        first = np.where(starts, np.arange(bars)[:, None], 0)
        np.maximum.accumulate(first, axis=0, out=first)
        targets = np.where(holding, np.take_along_axis(targets, first, axis=0), 0)
        rng = np.random.default_rng(6)
        opens = close * (1 + rng.normal(0, 0.003, close.shape))
        high = np.maximum(close, opens) * (1 + rng.uniform(0, 0.01, close.shape))
        low = np.minimum(close, opens) * (1 - rng.uniform(0, 0.01, close.shape))
        index = pd.date_range("2000-01-01", periods=bars, freq="h")
        columns = [f"A{i}" for i in range(assets)]

        def frame(values):
            return pd.DataFrame(values, index=index, columns=columns)

        market = tarvix.Market.from_frames(
            frame(close), open=frame(opens), high=frame(high), low=frame(low)
        )
        lots = frame(targets.astype(np.int64))
        config = dict(
            starting_cash=cash,
            commission_bps=10.0,
            slippage_model="none",
            max_participation_rate=1.0,
            max_position=10**12,
            max_gross_leverage=1e300,
            allow_short=False,
        )
        distances = dict(stop_loss=0.05, take_profit=0.10, trailing_stop=0.08)
        # vectorbt holds one stop per position, fixed or trailing: one case each.
        for trail in (False, True):
            exits = dict(take_profit=distances["take_profit"])
            exits["trailing_stop" if trail else "stop_loss"] = distances[
                "trailing_stop" if trail else "stop_loss"
            ]
            (seconds, peak, result), (plain, _, _) = interleaved(
                [
                    lambda: tarvix.backtest(market, lots, fill_at="next_open", **exits, **config),
                    lambda: tarvix.backtest(market, lots, fill_at="next_open", **config),
                ],
                repeat,
            )
            with tempfile.TemporaryDirectory() as folder:
                data = Path(folder) / "signals.npz"
                np.savez(
                    data,
                    open=opens,
                    high=high,
                    low=low,
                    close=close,
                    targets=targets.astype(np.float64),
                    cash=cash,
                    fees=0.001,
                    trail=trail,
                    **distances,
                )
                command = [
                    str(python),
                    str(HERE / "peer_vectorbt_exits.py"),
                    str(data),
                    str(repeat),
                ]
                done = subprocess.run(command, check=True, capture_output=True, text=True)
            peer = json.loads(done.stdout.strip().splitlines()[-1])
            ratio = peer["simulate"] / seconds
            ours_equity = float(result.equity.iloc[-1])
            agree = close_enough(ours_equity, peer["final_equity"], 1e-6)
            note = (
                f"vectorbt / tarvix {ratio:.2f}; vectorbt {peer['simulate'] * 1e3:.0f} ms; "
                f"with exits / without {seconds / plain:.2f}; final equity "
                f"{ours_equity:,.0f} vs {peer['final_equity']:,.0f} "
                f"({'agree' if agree else 'differ'}); {len(result.exits)} exits fired, "
                f"vectorbt {peer['trades']} trades"
            )
            kind = "trailing stop" if trail else "stop-loss"
            out.append(
                row(
                    f"ST6 exits vs vectorbt ({kind}, take-profit)",
                    f"{assets} x {bars:,}",
                    seconds,
                    assets * bars / seconds,
                    "cells/s",
                    peak,
                    note,
                    None,
                )
            )
    return out
