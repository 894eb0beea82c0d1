"""Speed and memory of tarvix, measured against a limit and against peers in one run.

Run through `bash benchmarks/run.sh`, which builds the package in release mode first; the
arguments below go through unchanged. Every workload is generated from a fixed seed, run once
to warm up and then timed `--repeat` times (5 by default); the table shows the median. Ratios
compare figures taken in this same process and run, since absolute times on a shared machine
are noise. Peak memory is the resident memory a call needed above what the process held just
before it (Linux: /proc/self/status after resetting the high-water mark).

    B1  quiet matrix: the engine against one NumPy pass over its inputs
    B2  busy matrix at two widths: per-cell time must not grow with the width
    B3  tick replay
    B4  signal library against NumPy versions of the same formulas
    B5  the same order matrix through tarvix and vectorbt (in its own virtual environment)
    B6  peak memory of a large quiet run against its inputs plus outputs
    P1  the package from DataFrames (run, curves, positions, statistics) against the raw call
    E1  the record frames of B2's narrower run against the run itself
    E2  the trades of B2's narrower run against the run itself
    S1  a 64-point parameter sweep serially, on the process pool and on Ray
    S2  the same sweep through vectorbt's broadcasting (in its own virtual environment)
    R1  the HTML report of a million-row run
    R2  the same report with its interactive chart: time and file size
    SR1 a 200-trial TPE search of S1's strategy against a random search of as many points
    SR2 a fork at the middle of a 10,000-row run against the whole run
    SR3 1,000 execution Monte Carlo runs of the example's strategy on the process pool
    ST1 an engine session advanced one row at a time against one matrix call
    ST3 B1 with exits on every asset (an engine session) against B1 without
    ST5 B1 and B2 with this build against the engine as it was before its extensions
    ST2, ST4, ST6  strategies (see bench_strategy.py): against backtesting.py, the loop's own
        cost, exits on the fast path against vectorbt
"""

import argparse
import datetime
import gc
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import _tarvix as tx

HERE = Path(__file__).resolve().parent
PEER_DIR = HERE / ".peer-venv"
# ST5's reference: the engine before its session and extensions, built once from this revision.
ST5_REVISION = "15efea8c2b7efbd055b8c8dd7a06382818f38e83"
ST5_DIR = HERE / ".st5-reference"
PEER_REQUIREMENT = "vectorbt==1.2.2"
MB = 1 << 20

# Bytes per record as the engine stores them (core/results.hpp), for the size of the outputs.
FILL_BYTES, AUDIT_BYTES, LEDGER_BYTES = 112, 48, 96


# ---- measuring ----


def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


def reset_peak():
    # Writing 5 resets the peak resident size to the current one.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def measure(call, repeat):
    """Median seconds and largest extra peak memory of `repeat` calls after one warm-up.

    Each call's result is dropped before the next call starts, so results do not pile up.
    """
    call()
    gc.collect()
    times, peaks = [], []
    result = None
    for _ in range(repeat):
        result = None
        gc.collect()
        before = status_bytes("VmRSS")
        reset_peak()
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        peaks.append(status_bytes("VmHWM") - before)
    return statistics.median(times), max(peaks), result


def interleaved(calls, repeat):
    """measure() for several calls, taking their timed runs in turns so drift hits all alike."""
    for call in calls:
        call()
    gc.collect()
    times = [[] for _ in calls]
    peaks = [[] for _ in calls]
    results = [None] * len(calls)
    for _ in range(repeat):
        for i, call in enumerate(calls):
            results[i] = None
            gc.collect()
            before = status_bytes("VmRSS")
            reset_peak()
            start = time.perf_counter()
            results[i] = call()
            times[i].append(time.perf_counter() - start)
            peaks[i].append(status_bytes("VmHWM") - before)
    return [
        (statistics.median(t), max(p), r) for t, p, r in zip(times, peaks, results, strict=True)
    ]


# ---- workloads ----


def bar_market(rows, cols, seed, sigma=0.01):
    """Random-walk bars: close, high, low, volume, bid, ask, as C-contiguous float64."""
    rng = np.random.default_rng(seed)
    close = rng.normal(0.0, sigma, (rows, cols))
    np.cumsum(close, axis=0, out=close)
    close += np.log(rng.uniform(50.0, 150.0, cols))
    np.exp(close, out=close)
    spread = 0.0005 * close
    return dict(
        close=close,
        high=close + 2 * spread,
        low=close - 2 * spread,
        volume=np.floor(rng.uniform(1e4, 1e5, (rows, cols))),
        bid=close - spread,
        ask=close + spread,
    )


def matrix_args(market, targets):
    rows, cols = targets.shape
    return dict(
        timestamps=np.arange(rows, dtype=np.int64),
        **market,
        target_positions=targets,
        order_types=np.zeros((rows, cols), dtype=np.int8),
        limit_prices=np.full((rows, cols), np.nan),
        tradable_mask=np.empty(0, dtype=np.uint8),
        asset_max_positions=np.empty(0, dtype=np.int64),
        asset_notional_limits=np.empty(0, dtype=np.float64),
    )


def package_market(bars, index, symbols):
    """The bars of `bar_market` as a tarvix.Market on `index` and `symbols`."""
    import pandas as pd

    import tarvix

    frames = {k: pd.DataFrame(v, index=index, columns=symbols) for k, v in bars.items()}
    return tarvix.Market.from_frames(
        frames["close"], **{k: frames[k] for k in ("high", "low", "volume", "bid", "ask")}
    )


def quiet_targets(rows, cols, seed):
    """One lot long or short per asset from row 0 on, constant after."""
    side = np.random.default_rng(seed).choice(np.array([-1, 1], dtype=np.int64), cols)
    return np.ascontiguousarray(np.broadcast_to(side, (rows, cols)))


def input_bytes(args):
    return sum(a.nbytes for a in args.values() if isinstance(a, np.ndarray))


def output_bytes(result, rows, cols):
    fills = result.snapshot.next_child_order_id - 1000000
    events = result.snapshot.next_ledger_sequence - 1
    # Positions and adjustment factors, two curves, the lists. Every ledger entry has an audit
    # twin; the few audit events without one are left out.
    return 16 * rows * cols + 16 * rows + FILL_BYTES * fills + (AUDIT_BYTES + LEDGER_BYTES) * events


def fill_count(result):
    # Every fill takes one child order id; counting them this way builds no Python objects.
    return result.snapshot.next_child_order_id - 1000000


def b1(size, repeat):
    rows, cols = size
    args = matrix_args(bar_market(rows, cols, seed=101), quiet_targets(rows, cols, seed=102))
    config = tx.BacktestConfig()
    six = [args[k] for k in ("close", "high", "low", "volume", "bid", "ask")]
    targets = args["target_positions"]

    def engine():
        return tx.run_backtest_matrix(**args, config=config)

    def baseline():
        finite = True
        for m in six:
            finite &= bool(np.isfinite(m).all())
        return finite, int(targets.sum())

    (t_engine, p_engine, result), (t_base, p_base, _) = interleaved([engine, baseline], repeat)
    assert result.filled_orders == cols and result.rejected_orders == 0
    ratio = t_engine / t_base
    return [
        row("B1 quiet matrix", f"{rows} x {cols}", t_engine, rows * cols / t_engine, "cells/s",
            p_engine, f"engine / baseline {ratio:.2f} (target <= 2)", ratio <= 2.0),
        row("B1 baseline (NumPy pass)", f"{rows} x {cols}", t_base, rows * cols / t_base,
            "cells/s", p_base, "", None),
    ], {"b1_ns_per_cell": t_engine / (rows * cols) * 1e9}


def busy_config():
    config = tx.BacktestConfig(max_position=100, starting_cash=1e8)
    venues = []
    for venue_id, share, maker, taker in ((1, 0.6, 0.2, 0.3), (2, 0.4, 0.0, 0.5)):
        v = tx.Venue()
        v.venue_id, v.volume_share, v.maker_fee_bps, v.taker_fee_bps = venue_id, share, maker, taker
        venues.append(v)
    config.venues = venues
    return config  # volume-share slippage is the default model


def busy_targets(rows, cols, seed):
    """Targets in [-50, 50] lots that change on every row for every asset."""
    rng = np.random.default_rng(seed)
    targets = rng.integers(-50, 51, (rows, cols))
    same = np.zeros_like(targets, dtype=bool)
    same[1:] = targets[1:] == targets[:-1]
    targets[same] = np.where(targets[same] < 50, targets[same] + 1, -50)
    return targets


def b2(widths, rows, repeat):
    config = busy_config()
    calls, cells = [], []
    for cols in widths:
        market = bar_market(rows, cols, seed=200 + cols)
        args = matrix_args(market, busy_targets(rows, cols, 300 + cols))
        calls.append(lambda args=args: tx.run_backtest_matrix(**args, config=config))
        cells.append(rows * cols)
    measured = interleaved(calls, repeat)
    per_cell = [t / n for (t, _, _), n in zip(measured, cells, strict=True)]
    growth = per_cell[-1] / per_cell[0]
    out = []
    for i, (cols, (t, peak, result)) in enumerate(zip(widths, measured, strict=True)):
        assert result.rejected_orders == 0 and result.filled_orders > 0.99 * cells[i]
        fills = fill_count(result)
        note = ""
        ok = None
        if i == len(widths) - 1:
            note = f"per cell {widths[-1]} / {widths[0]} cols {growth:.2f} (target <= 2)"
            ok = growth <= 2.0
        out.append(row("B2 busy matrix", f"{rows} x {cols}", t, fills / t, "fills/s", peak,
                       f"{per_cell[i] * 1e9:.0f} ns/cell. {note}".strip(" ."), ok))
    return out


def tick_stream(n, cols, seed):
    rng = np.random.default_rng(seed)
    side = rng.integers(0, 3, n).astype(np.int8)
    mid = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 1e-4, n)))
    price = np.where(side == 0, mid - 0.01, np.where(side == 1, mid + 0.01, mid))
    asset = rng.integers(0, cols, n).astype(np.int64)
    # The replay prices an order at the trade that carries its limit, so each asset's target
    # moves only on some of its own trades (one in twenty), and holds in between.
    targets = np.zeros((n, cols), dtype=np.int64)
    moves = (side == 2) & (rng.random(n) < 0.05)
    for a in range(cols):
        at = np.flatnonzero(moves & (asset == a))
        values = rng.integers(-3, 4, at.size)
        held = np.zeros(n, dtype=np.int64)
        held[at] = np.arange(1, at.size + 1)
        np.maximum.accumulate(held, out=held)
        targets[:, a] = np.concatenate(([0], values))[held]
    return dict(
        timestamp_ns=np.cumsum(rng.integers(1, 1000, n)).astype(np.int64),
        asset=asset,
        price=price,
        size=np.floor(rng.uniform(1.0, 500.0, n)),
        side=side,
        target_positions=targets.ravel(),
    )


def b3(n, cols, repeat, b1_ns_per_cell):
    ticks = tick_stream(n, cols, seed=401)
    config = tx.BacktestConfig(max_position=5)
    t, peak, result = measure(
        lambda: tx.run_backtest_ticks(**ticks, cols=cols, config=config), repeat
    )
    assert result.filled_orders > 0
    ns_cell = t / (n * cols) * 1e9
    note = f"{ns_cell:.1f} ns per engine cell, {ns_cell / b1_ns_per_cell:.1f} x B1's"
    return [row("B3 tick replay", f"{n:,} ticks x {cols}", t, n / t, "ticks/s", peak, note, None)]


# NumPy versions of the signal library's formulas: vectorised the way NumPy is written.


def np_returns(close, lag):
    out = np.zeros_like(close)
    base = close[:-lag]
    with np.errstate(divide="ignore", invalid="ignore"):
        out[lag:] = np.where(base == 0.0, 0.0, close[lag:] / base - 1.0)
    return out


def np_rolling_volatility(close, window):
    out = np.zeros_like(close)
    if close.shape[0] > window:
        returns = np_returns(close, 1)
        # Windows r[t - window + 1] ... r[t] for t = window ... rows - 1.
        windows = np.lib.stride_tricks.sliding_window_view(returns[1:], window, axis=0)
        out[window:] = windows.std(axis=-1)
    return out


def np_cross_sectional_rank(values, descending=True):
    order = np.argsort(-values if descending else values, axis=1, kind="stable")
    ranks = np.empty(values.shape, dtype=np.int64)
    np.put_along_axis(ranks, order, np.arange(1, values.shape[1] + 1)[None, :], axis=1)
    return ranks


def np_sign_targets(score, max_position):
    return np.where(score > 0, max_position, np.where(score < 0, -max_position, 0)).astype(np.int64)


def np_momentum_targets(close, lookback, max_position):
    out = np.zeros(close.shape, dtype=np.int64)
    if close.shape[0] > lookback:
        out[lookback:] = np_sign_targets(close[lookback:] - close[:-lookback], max_position)
    return out


def np_mean_reversion_targets(close, lookback, max_position):
    out = np.zeros(close.shape, dtype=np.int64)
    if close.shape[0] > lookback:
        out[lookback:] = np_sign_targets(close[:-lookback] - close[lookback:], max_position)
    return out


def np_moving_average_crossover_targets(close, fast, slow, max_position):
    sums = np.cumsum(close, axis=0)
    fast_sum, slow_sum = sums.copy(), sums.copy()
    fast_sum[fast:] -= sums[:-fast]
    slow_sum[slow:] -= sums[:-slow]
    out = np.zeros(close.shape, dtype=np.int64)
    score = fast_sum[slow - 1 :] / fast - slow_sum[slow - 1 :] / slow
    out[slow - 1 :] = np_sign_targets(score, max_position)
    return out


def np_volatility_filtered_momentum_targets(close, lookback, vol_window, ceiling, max_position):
    targets = np_momentum_targets(close, lookback, max_position)
    targets[np_rolling_volatility(close, vol_window) > ceiling] = 0
    return targets


def np_cross_sectional_momentum_targets(close, lookback, winners, losers, max_position):
    returns = np_returns(close, lookback) if close.shape[0] > lookback else np.zeros_like(close)
    down = np_cross_sectional_rank(returns, True)
    up = np_cross_sectional_rank(returns, False)
    long = (winners > 0) & (down <= winners)
    short = (losers > 0) & (up <= losers)
    return np.where(long, max_position, np.where(short, -max_position, 0)).astype(np.int64)


def np_minimum_variance_weights(close, window, ridge=1e-6, leverage=1.0):
    variance = np_rolling_volatility(close, window) ** 2
    with np.errstate(divide="ignore"):
        weights = np.where(ridge > variance, 1.0 / ridge, 1.0 / variance)
    total = weights.sum(axis=1, keepdims=True)
    return np.where(total == 0.0, weights, (weights * leverage) / total)


def b4(size, wide_cols, repeat):
    rows, cols = size
    close = bar_market(rows, cols, seed=501)["close"]
    wide = bar_market(rows, wide_cols, seed=502)["close"]
    cases = [
        ("rolling_volatility", close, (20,), np_rolling_volatility),
        ("cross_sectional_rank", close, (), np_cross_sectional_rank),
        ("cross_sectional_rank", wide, (), np_cross_sectional_rank),
        ("momentum_targets", close, (20, 5), np_momentum_targets),
        ("mean_reversion_targets", close, (20, 5), np_mean_reversion_targets),
        ("moving_average_crossover_targets", close, (10, 50, 5),
         np_moving_average_crossover_targets),
        ("volatility_filtered_momentum_targets", close, (20, 20, 0.01, 5),
         np_volatility_filtered_momentum_targets),
        ("cross_sectional_momentum_targets", close, (20, cols // 10, cols // 10, 5),
         np_cross_sectional_momentum_targets),
        ("minimum_variance_weights", close, (20,), np_minimum_variance_weights),
    ]
    out = []
    for name, matrix, params, reference in cases:
        ours = getattr(tx, name)
        (t_ours, p_ours, r_ours), (t_np, _, r_np) = interleaved(
            [lambda: ours(matrix, *params), lambda: reference(matrix, *params)], repeat
        )
        if r_ours.dtype == np.int64:
            agree = np.array_equal(r_ours, r_np)
        else:
            # NumPy adds pairwise; the library adds in index order as its formulas say.
            agree = np.allclose(r_ours, r_np, rtol=1e-10, atol=1e-15)
        if not agree:
            raise AssertionError(f"{name}: NumPy and tarvix results differ")
        ratio = t_np / t_ours
        shape = f"{matrix.shape[0]} x {matrix.shape[1]}"
        out.append(row(f"B4 {name}", shape, t_ours, matrix.size / t_ours, "cells/s", p_ours,
                       f"NumPy / tarvix {ratio:.2f} (NumPy {t_np * 1e3:.1f} ms; target >= 1)",
                       ratio >= 1.0))
    return out


def peer_orders(assets, bars, seed):
    """Close prices and long-only target lots that change on about a tenth of the bars."""
    rng = np.random.default_rng(seed)
    sigma = 0.3 / np.sqrt(bars)  # about 30% price dispersion over the whole run
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, sigma, (bars, assets)), axis=0))
    change = rng.random((bars, assets)) < 0.1
    change[0] = True
    lots = rng.integers(0, 100, (bars, assets))
    last = np.where(change, np.arange(bars)[:, None], 0)
    np.maximum.accumulate(last, axis=0, out=last)
    targets = np.take_along_axis(lots, last, axis=0).astype(np.int64)
    # Ample cash: the largest possible book at three times the highest price, so no order is
    # ever short of cash in either tool (they treat a shortfall differently).
    cash = float(assets * 100 * 3 * close.max())
    return close, targets, cash


def peer_config(cash):
    # Every order fills completely at the bar's close: no slippage, no venue fees, unlimited
    # volume and participation, no limits that could reject a target.
    return tx.BacktestConfig(
        starting_cash=cash,
        commission_bps=10.0,
        slippage_model=tx.SlippageModel.NONE,
        max_participation_rate=1.0,
        lot_size=1,
        max_position=10**12,
        max_gross_leverage=1e300,
        allow_short=False,
    )


def peer_python():
    """The peer environment's interpreter, created with the same Python on first use."""
    python = PEER_DIR / "bin" / "python"
    stamp = PEER_DIR / ".requirement"
    if python.exists() and stamp.exists() and stamp.read_text() == PEER_REQUIREMENT:
        return python
    where = PEER_DIR.relative_to(HERE.parent)
    print(f"setting up {where} with {PEER_REQUIREMENT} (first use only)", flush=True)
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", "--clear", str(PEER_DIR)], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                    PEER_REQUIREMENT], check=True)
    stamp.write_text(PEER_REQUIREMENT)
    return python


def b5(sizes, repeat):
    python = peer_python()
    out = []
    for assets, bars in sizes:
        close, targets, cash = peer_orders(assets, bars, seed=600 + assets)
        args = matrix_args(
            dict(close=close, high=close, low=close, volume=np.full(close.shape, 1e15), bid=close,
                 ask=close),
            targets,
        )
        config = peer_config(cash)

        def run():
            r = tx.run_backtest_matrix(**args, config=config)
            return r.ending_equity, r.total_fees, list(r.snapshot.positions), r

        t_ours, p_ours, (equity, fees, positions, result) = measure(run, repeat)
        assert result.rejected_orders == 0

        with tempfile.TemporaryDirectory() as tmp:
            orders = Path(tmp) / "orders.npz"
            np.savez(orders, close=close, targets=targets.astype(np.float64), cash=cash, fees=0.001)
            command = [str(python), str(HERE / "peer_vectorbt.py"), str(orders), str(repeat)]
            done = subprocess.run(command, check=True, capture_output=True, text=True)
        peer = json.loads(done.stdout.strip().splitlines()[-1])

        def close_enough(a, b):
            return abs(a - b) <= 1e-9 * max(abs(a), abs(b))

        agree = (
            close_enough(equity, peer["final_equity"])
            and close_enough(fees, peer["total_fees"])
            and positions == [round(p) for p in peer["positions"]]
            and all(p == round(p) for p in peer["positions"])
        )
        if not agree:
            raise AssertionError(
                f"B5 {assets} x {bars}: results differ: tarvix equity {equity!r} fees {fees!r} "
                f"positions {positions}; vectorbt {peer}"
            )
        ratio = peer["simulate"] / t_ours
        note = (
            f"vectorbt / tarvix {ratio:.2f} (target >= 1); vectorbt "
            f"{peer['simulate'] * 1e3:.0f} ms, {peer['with_figures'] * 1e3:.0f} ms with its "
            f"figures, peak {peer['peak'] / MB:.0f} MB; equity, fees, positions agree"
        )
        out.append(row("B5 peer: vectorbt", f"{assets} x {bars:,}", t_ours, close.size / t_ours,
                       "cells/s", p_ours, note, ratio >= 1.0))
    return out


def b6(size, repeat):
    rows, cols = size
    args = matrix_args(bar_market(rows, cols, seed=701), quiet_targets(rows, cols, seed=702))
    gc.collect()
    config = tx.BacktestConfig()
    t, peak, result = measure(lambda: tx.run_backtest_matrix(**args, config=config), repeat)
    inputs = input_bytes(args)
    outputs = output_bytes(result, rows, cols)
    ratio = (inputs + peak) / (inputs + outputs)
    note = (f"(inputs + run peak) / (inputs + outputs) {ratio:.3f} (target <= 1.25); inputs "
            f"{inputs / MB:.0f} MB, outputs {outputs / MB:.0f} MB")
    return [row("B6 memory, quiet matrix", f"{rows} x {cols}", t, rows * cols / t, "cells/s", peak,
                note, ratio <= 1.25)]


def e1(rows, cols, repeat):
    from tarvix import _engine

    config = busy_config()
    args = matrix_args(
        bar_market(rows, cols, seed=200 + cols), busy_targets(rows, cols, 300 + cols)
    )
    symbols = [f"S{c}" for c in range(cols)]
    result = tx.run_backtest_matrix(**args, config=config)

    def frames():
        return tuple(_engine.record_frame(result, name, symbols)
                     for name in ("fills", "ledger", "events"))

    (t_run, _, _), (t, peak, built) = interleaved(
        [lambda: tx.run_backtest_matrix(**args, config=config), frames], repeat
    )
    fills, ledger, events = (len(frame) for frame in built)
    ratio = t / t_run
    note = (f"frames / run {ratio:.2f} (run {t_run * 1e3:.1f} ms; target <= 0.25); {fills:,} "
            f"fills, {ledger:,} ledger entries, {events:,} audit events")
    return [row("E1 record frames", f"{rows} x {cols}", t, (fills + ledger + events) / t,
                "records/s", peak, note, ratio <= 0.25)]


def r1(size, repeat):
    """The HTML report of a long run, without its interactive chart (R1) and with it (R2):
    curves are decimated, so a million rows must write in a few seconds, and the chart's file
    stay small. The frames, trades and statistics the report reads are built by the timed call
    too; the run's own time, taken in turns, is subtracted."""
    import pandas as pd

    import tarvix
    from tarvix import reports

    rows, cols = size
    bars = bar_market(rows, cols, seed=500, sigma=0.0005)
    index = pd.date_range("2020-01-01", periods=rows, freq="min", tz="UTC")
    symbols = [f"S{i}" for i in range(cols)]
    market = package_market(bars, index, symbols)
    targets = tx.momentum_targets(bars["close"], 60, 10)
    config = tarvix.config(commission_bps=1.0, max_position=10,
                           venues=[{"venue_id": 1, "taker_fee_bps": 0.2}])
    with tempfile.TemporaryDirectory() as folder:
        static, chart = Path(folder) / "report.html", Path(folder) / "chart.html"

        def run():
            return tarvix.backtest(market, targets, config)

        def report():
            return reports.write_result_report(run(), static, interactive=False)

        def interactive():
            return reports.write_result_report(run(), chart)

        (t_run, _, result), (t_static, p_static, _), (t_chart, p_chart, _) = interleaved(
            [run, report, interactive], repeat
        )
        sizes = [path.stat().st_size / MB for path in (static, chart)]
    trades = len(result.trades)
    t1, t2 = t_static - t_run, t_chart - t_run
    label = f"{rows:,} x {cols}"
    return [
        row("R1 result report", label, t1, rows / t1, "rows/s", p_static,
            f"report {t1:.2f} s (target: a few seconds, <= 5 s), run {t_run:.2f} s; "
            f"{len(result.fills):,} fills, a {sizes[0]:.1f} MB file", t1 <= 5.0),
        row("R2 report with its chart", label, t2, rows / t2, "rows/s", p_chart,
            f"report {t2:.2f} s (target <= 5 s), a {sizes[1]:.1f} MB file (target < 10 MB); "
            f"{trades:,} trades, {min(trades, 4 * 5_000):,} kept in the chart",
            t2 <= 5.0 and sizes[1] < 10.0),
    ]


def e2(rows, cols, repeat):
    """Result.trades of B2's narrower run against the raw engine call of that run: each timed
    call reads the record columns it needs afresh (the result's kept frames are dropped)."""
    import pandas as pd

    import tarvix

    bars = bar_market(rows, cols, seed=200 + cols)
    targets = busy_targets(rows, cols, 300 + cols)
    args = matrix_args(bars, targets)
    native = busy_config()
    index = pd.date_range("2000-01-03", periods=rows, freq="B")
    symbols = [f"S{c}" for c in range(cols)]
    market = package_market(bars, index, symbols)
    result = tarvix.backtest(market, pd.DataFrame(targets, index=index, columns=symbols),
                             tarvix.configuration.config_from_native(native, market))
    assert result.equity.iloc[-1] == tx.run_backtest_matrix(**args, config=native).ending_equity

    def trades():
        result._trades = None
        result._frames.clear()
        return result.trades

    (t_run, _, raw), (t, peak, found) = interleaved(
        [lambda: tx.run_backtest_matrix(**args, config=native), trades], repeat
    )
    # Every cash flow but the cash yield belongs to a trade.
    change = result.equity.iloc[-1] - result.initial_equity - result.totals["total_cash_yield"]
    assert abs(found["net_pnl"].sum() - change) <= 1e-6 * max(1.0, abs(change))
    ratio = t / t_run
    note = (f"trades / run {ratio:.2f} (run {t_run * 1e3:.1f} ms; target <= 0.25); "
            f"{fill_count(raw):,} fills, {len(found):,} trades")
    return [row("E2 trades", f"{rows} x {cols}", t, fill_count(raw) / t, "fills/s", peak, note,
                ratio <= 0.25)]


# ---- the table ----


def p1(size, repeat):
    """tarvix.backtest from DataFrames plus .equity, .positions and .stats(), against the raw
    call on prepared arrays with the same inputs and configuration: an engine session with the
    extension options the package's defaults switch on (sells first, leverage against
    equity), which is the engine run the package makes."""
    import pandas as pd

    import tarvix

    rows, cols = size
    bars = bar_market(rows, cols, seed=400)
    index = pd.date_range("2000-01-03", periods=rows, freq="B", unit="ns")
    symbols = [f"S{i:03d}" for i in range(cols)]
    market = package_market(bars, index, symbols)
    targets = pd.DataFrame(
        tx.momentum_targets(bars["close"], 20, 10), index=index, columns=symbols
    )
    config = tarvix.config(max_position=10, starting_cash=1e8, commission_bps=1.0)
    args = matrix_args(bars, np.ascontiguousarray(targets.to_numpy()))
    args["timestamps"] = market.timestamps
    native = tarvix.configuration.resolve(config, market)
    options = tarvix.configuration.engine_options(config)
    orders = ("target_positions", "order_types", "limit_prices")

    def package():
        result = tarvix.backtest(market, targets, config)
        return result, result.equity, result.positions, result.stats()

    def raw():
        session = tx.EngineSession(
            **{k: v for k, v in args.items() if k not in orders}, config=native, options=options
        )
        session.advance(*(args[k] for k in orders))
        return session.finish()

    (t_pkg, p_pkg, out), (t_raw, p_raw, result) = interleaved([package, raw], repeat)
    ours = out[0]
    assert ours.equity.iloc[-1] == result.ending_equity and result.filled_orders > 0
    ratio = t_pkg / t_raw
    return [
        row("P1 package from DataFrames", f"{rows} x {cols}", t_pkg, rows * cols / t_pkg,
            "cells/s", p_pkg, f"package / raw call {ratio:.2f} (target <= 1.25)", ratio <= 1.25),
        row("P1 raw call (prepared arrays)", f"{rows} x {cols}", t_raw, rows * cols / t_raw,
            "cells/s", p_raw, f"{fill_count(result):,} fills", None),
    ]


# ---- S1, S2: sweeps ----

S_LOOKBACKS = (5, 10, 20, 40, 60, 90, 120, 200)
S_SIZES = (1, 2, 3, 5, 8, 13, 21, 34)


def sweep_momentum(market, lookback, size):
    """Long `size` lots of each asset whose close is above its close `lookback` rows earlier."""
    close = market.matrix("close")
    targets = np.zeros(close.shape, dtype=np.int64)
    targets[lookback:] = (close[lookback:] > close[:-lookback]) * size
    return targets


def sweep_workload(rows, cols):
    """The B5 peer market and configuration (every order fills whole at the close), as a
    tarvix Market with daily times, and the 64-point grid."""
    import pandas as pd

    import tarvix

    close, _, _ = peer_orders(cols, rows, seed=700)
    cash = float(cols * max(S_SIZES) * 3 * close.max())
    index = pd.date_range("2000-01-03", periods=rows, freq="B")
    symbols = [f"S{i:03d}" for i in range(cols)]
    frame = pd.DataFrame(close, index=index, columns=symbols)
    market = tarvix.Market.from_frames(
        frame, volume=pd.DataFrame(np.full(close.shape, 1e15), index=index, columns=symbols)
    )
    config = tarvix.config(starting_cash=cash, commission_bps=10.0, slippage_model="none",
                           max_participation_rate=1.0, lot_size=1, max_position=10**12,
                           max_gross_leverage=1e300, allow_short=False)
    return market, config, close, cash, {"lookback": list(S_LOOKBACKS), "size": list(S_SIZES)}


def _spin(n):
    total = 0
    for i in range(n):
        total += i * i
    return total


def machine_speedup(repeat):
    """Two units of a pure compute loop in one process, then one each in two processes (a
    warm pool), timed: the speed-up two CPU-bound processes get on this machine now."""
    import concurrent.futures
    import multiprocessing

    n = 3_000_000
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        list(pool.map(_spin, [1000, 1000]))

        def one():
            return _spin(n), _spin(n)

        def two():
            return list(pool.map(_spin, [n, n]))

        (t_one, _, _), (t_two, _, _) = interleaved([one, two], repeat)
    return t_one / t_two


def s1(size, repeat):
    """A 64-point sweep serially, on the process pool (2 workers) and on a local Ray instance
    (2 CPUs). Pool and Ray are timed once started (start-up reported apart), each on a warm
    session running the whole grid; the machine's own two-process speed-up is timed alike."""
    import tarvix
    from tarvix.research import _backends
    from tarvix.research._grid import Task, expand_grid
    from tarvix.research.sweep import _make_work

    rows, cols = size
    market, config, _, _, grid = sweep_workload(rows, cols)
    points = expand_grid(grid)
    work = _make_work(sweep_momentum, market, config, "stats")
    tasks = [Task(p) for p in points]

    def serial():
        return tarvix.sweep(sweep_momentum, grid, market, config, backend="serial",
                            progress=False).frame

    startups, sessions = {}, {}
    for name in ("process", "ray"):
        started = time.perf_counter()
        context = _backends.session(name, work, 2)
        runner = context.__enter__()
        runner(tasks[:2], lambda i, o: None, lambda i, m: None)  # workers up and warm
        startups[name] = time.perf_counter() - started
        sessions[name] = (context, runner)

    def on(name):
        def call():
            rows_ = [None] * len(tasks)

            def done(i, outcome):
                rows_[i] = outcome

            sessions[name][1](tasks, done, lambda i, m: None)
            return rows_
        return call

    try:
        (t_serial, p_serial, frame), (t_pool, p_pool, pooled), (t_ray, p_ray, rayed) = (
            interleaved([serial, on("process"), on("ray")], repeat)
        )
    finally:
        for context, _ in sessions.values():
            context.__exit__(None, None, None)
    for outcomes in (pooled, rayed):
        assert [o.row for o in outcomes] == [
            {k: v for k, v in r.items() if k != "error"} for r in frame.to_dict("records")
        ], "a backend's rows differ from the serial rows"
    assert frame["error"].isna().all()
    started = time.perf_counter()
    whole = tarvix.sweep(sweep_momentum, grid, market, config, backend="process", workers=2,
                         progress=False)
    t_whole = time.perf_counter() - started
    assert whole.frame.equals(frame)
    machine = machine_speedup(repeat)
    n = len(points)
    pool_speedup = t_serial / t_pool
    ray_ratio = t_pool / t_ray
    label = f"{n} x {rows} x {cols}"
    return [
        row("S1 sweep: serial", label, t_serial, n / t_serial, "runs/s", p_serial,
            f"{t_serial / n * 1e3:.1f} ms per run with its statistics", None),
        row("S1 sweep: process pool, 2 workers", label, t_pool, n / t_pool, "runs/s", p_pool,
            f"speed-up {pool_speedup:.2f} / machine's {machine:.2f} = "
            f"{pool_speedup / machine:.2f} (target >= 0.9); start-up {startups['process']:.1f} s, "
            f"whole tarvix.sweep call {t_whole:.1f} s", pool_speedup / machine >= 0.9),
        row("S1 sweep: local Ray, 2 CPUs", label, t_ray, n / t_ray, "runs/s", p_ray,
            f"Ray / pool {ray_ratio:.2f} (target >= 0.9); start-up {startups['ray']:.1f} s",
            ray_ratio >= 0.9),
    ]


def s2(size, repeat):
    """The same 64 parameter sets through vectorbt in one broadcast call, in the peer
    environment; final equity per parameter set must agree."""
    import tarvix

    python = peer_python()
    rows, cols = size
    market, config, close, cash, grid = sweep_workload(rows, cols)

    def pooled():
        return tarvix.sweep(sweep_momentum, grid, market, config, backend="process", workers=2,
                            progress=False, keep="equity")

    t_ours, p_ours, result = measure(pooled, repeat)
    final = result.equity.iloc[-1].to_numpy()
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "sweep.npz"
        np.savez(data, close=close, lookbacks=np.array(S_LOOKBACKS), sizes=np.array(S_SIZES),
                 cash=cash, fees=0.001)
        command = [str(python), str(HERE / "peer_vectorbt_sweep.py"), str(data), str(repeat)]
        done = subprocess.run(command, check=True, capture_output=True, text=True)
    peer = json.loads(done.stdout.strip().splitlines()[-1])
    theirs = np.array(peer["final_equity"])
    if not np.allclose(final, theirs, rtol=1e-9, atol=0.0):
        worst = int(np.argmax(np.abs(final - theirs) / np.abs(theirs)))
        raise AssertionError(f"S2: final equity differs for {result.params[worst]}: tarvix "
                             f"{final[worst]!r}, vectorbt {theirs[worst]!r}")
    ratio = peer["sweep"] / t_ours
    note = (f"vectorbt / tarvix {ratio:.2f} (target >= 1); vectorbt {peer['sweep']:.2f} s "
            f"({peer['simulate']:.2f} s simulating), peak {peer['peak'] / MB:.0f} MB; "
            "final equity of all 64 agrees")
    return [row("S2 peer: vectorbt sweep", f"64 x {rows} x {cols}", t_ours, 64 / t_ours,
                "runs/s", p_ours, note, ratio >= 1.0)]


# ---- SR1, SR2, SR3: searches, forks and Monte Carlo runs ----


def sr1(size, repeat, trials):
    """A `trials`-trial TPE search of S1's strategy on S1's market against a random search of
    as many points, both on the process pool (2 workers); the wall-clock ratio and the best
    Sharpe ratio each found."""
    import tarvix

    rows, cols = size
    market, config, _, _, _ = sweep_workload(rows, cols)
    space = {"lookback": tarvix.integers(5, 200), "size": tarvix.integers(1, 34)}

    def run(method):
        def call():
            return tarvix.search(sweep_momentum, space, market, config, method=method,
                                 trials=trials, seed=1, backend="process", workers=2,
                                 progress=False)
        return call

    (t_tpe, p_tpe, tpe), (t_random, p_random, drawn) = interleaved(
        [run("tpe"), run("random")], repeat
    )
    ratio = t_tpe / t_random
    best_tpe, best_random = tpe.frame["sharpe"].max(), drawn.frame["sharpe"].max()
    label = f"{trials} trials x {rows} x {cols}"
    return [
        row("SR1 search: TPE, process pool", label, t_tpe, trials / t_tpe, "runs/s", p_tpe,
            f"TPE / random {ratio:.2f} (target <= 1.3); best Sharpe {best_tpe:.3f} against "
            f"random's {best_random:.3f}", ratio <= 1.3),
        row("SR1 search: random, process pool", label, t_random, trials / t_random, "runs/s",
            p_random, "the same seed, points drawn independently", None),
    ]


def sr2(size, repeat):
    """A fork at the middle of a run against the whole run (its fork points included): the
    fork reruns the second half from the book at the middle, with other costs."""
    import tarvix

    rows, cols = size
    market, config, close, _, _ = sweep_workload(rows, cols)
    targets = sweep_momentum(market, 20, 5)
    targets[::7] = 0  # orders every week, so the book changes often

    def whole():
        return tarvix.backtest(market, targets, config)

    run = whole()

    def fork():
        return run.branch(rows // 2, commission_bps=25.0)

    (t_whole, p_whole, _), (t_fork, p_fork, forked) = interleaved([whole, fork], repeat)
    assert run.branch(rows // 2).equity.equals(run.equity), "a fork with no change differs"
    assert forked.equity.iloc[: rows // 2].equals(run.equity.iloc[: rows // 2])
    ratio = t_fork / t_whole
    label = f"{rows} x {cols}, fork at row {rows // 2}"
    return [
        row("SR2 fork at the middle", label, t_fork, rows * cols / t_fork, "cells/s", p_fork,
            f"fork / whole run {ratio:.2f} (target <= 0.6)", ratio <= 0.6),
        row("SR2 the whole run", label, t_whole, rows * cols / t_whole, "cells/s", p_whole,
            f"{len(run._origin.calls[0].forks)} fork points kept", None),
    ]


def sr3(runs, repeat, s1_rate):
    """`runs` execution Monte Carlo runs of the example's momentum strategy (24 stocks, ten
    years, its frictions) on the process pool, 2 workers; runs per second against S1's sweep
    rate on the pool."""
    sys.path.insert(0, str(HERE.parent / "examples"))
    import research
    from synthetic_market import daily_panel

    import tarvix

    panel = daily_panel()
    with tempfile.TemporaryDirectory() as folder:
        bars, adjusted_path = research.write_vendor_files(panel, Path(folder))
        market = tarvix.read_parquet(bars)
        adjusted = tarvix.read_csv(adjusted_path).close
    config = research.configuration(market, panel)
    targets = research.momentum(market, adjusted)
    base = tarvix.backtest(market, targets, config,
                           **research.frictions(market, research.outage_day(targets)))

    def call():
        return tarvix.monte_carlo(base, runs=runs, seed=1, method="execution",
                                  backend="process", workers=2, progress=False)

    (t_mc, p_mc, varied), = interleaved([call], repeat)
    assert varied.frame["error"].isna().all()
    rate = runs / t_mc
    note = f"{rate:.1f} runs/s"
    if s1_rate:
        note += f" against S1's pool {s1_rate:.1f} runs/s ({rate / s1_rate:.2f})"
    sharpe = varied.bands.loc["sharpe"]
    note += f"; Sharpe 5/50/95 % {sharpe['5%']:.2f} / {sharpe['50%']:.2f} / {sharpe['95%']:.2f}"
    return [row("SR3 Monte Carlo, execution", f"{runs} runs x {market.shape[0]} x "
                f"{market.shape[1]}", t_mc, rate, "runs/s", p_mc, note, None)]


# ---- engine session ----


ORDER_ARGS = ("target_positions", "order_types", "limit_prices")


def session_of(args, config, **extensions):
    return tx.EngineSession(
        **{k: v for k, v in args.items() if k not in ORDER_ARGS}, config=config, **extensions
    )


def st1(size, repeat):
    """A strategy's loop: one advance() a row, against the matrix call over the same orders."""
    rows, cols = size
    config = busy_config()
    args = matrix_args(bar_market(rows, cols, seed=1101), busy_targets(rows, cols, 1102))
    targets, types, limits = (args[k] for k in ORDER_ARGS)

    def stepped():
        s = session_of(args, config)
        for r in range(rows):
            s.advance(targets[r : r + 1], types[r : r + 1], limits[r : r + 1])
        return s.finish()

    (t_session, p_session, stepped_result), (t_call, _, call_result) = interleaved(
        [stepped, lambda: tx.run_backtest_matrix(**args, config=config)], repeat
    )
    assert stepped_result.ending_equity == call_result.ending_equity
    assert fill_count(stepped_result) == fill_count(call_result) > 0.99 * rows * cols
    ratio = t_session / t_call
    note = (f"session / call {ratio:.2f} (target <= 1.3); call {t_call * 1e3:.1f} ms, "
            f"{(t_session - t_call) / rows * 1e6:.1f} us more a row")
    return [row("ST1 session, a row a call", f"{rows} x {cols}", t_session, rows / t_session,
                "rows/s", p_session, note, ratio <= 1.3)]


EXITS = dict(stop_loss=0.1, take_profit=0.2, trailing_stop=0.1)


def st3(size, repeat):
    """B1 with a stop-loss, a take-profit and a trailing stop on every asset."""
    rows, cols = size
    args = matrix_args(bar_market(rows, cols, seed=101), quiet_targets(rows, cols, seed=102))
    config = tx.BacktestConfig()
    options = tx.ExtensionOptions(**{name: [d] * cols for name, d in EXITS.items()})
    targets, types, limits = (args[k] for k in ORDER_ARGS)

    def with_exits():
        s = session_of(args, config, options=options)
        s.advance(targets, types, limits)
        return s.finish(), s

    (t_exits, p_exits, (result, s)), (t_plain, _, _) = interleaved(
        [with_exits, lambda: tx.run_backtest_matrix(**args, config=config)], repeat
    )
    fired = len(s.exit_events)
    ratio = t_exits / t_plain
    note = (f"with / without {ratio:.2f} (target <= 1.3); without {t_plain * 1e3:.1f} ms; "
            f"{fired} exits fired, {fill_count(result)} fills")
    return [row("ST3 exits on every asset", f"{rows} x {cols}", t_exits, rows * cols / t_exits,
                "cells/s", p_exits, note, ratio <= 1.3)]


def st5_reference():
    """The directory of the reference module, built on first use (a few minutes)."""
    module = next(ST5_DIR.glob("build/_tarvix*.so"), None)
    if module is not None:
        return module.parent
    print(f"building the ST5 reference engine ({ST5_REVISION[:10]}) in {ST5_DIR}", flush=True)
    source = ST5_DIR / "source"
    shutil.rmtree(ST5_DIR, ignore_errors=True)  # what a failed build left
    source.mkdir(parents=True)
    top = subprocess.run(["git", "-C", str(HERE), "rev-parse", "--show-toplevel"], check=True,
                         capture_output=True, text=True).stdout.strip()
    archive = subprocess.run(["git", "-C", top, "archive", ST5_REVISION], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
    import pybind11

    subprocess.run(["cmake", "-S", str(source), "-B", str(ST5_DIR / "build"),
                    "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}",
                    f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(ST5_DIR / "build"), "--target", "_tarvix",
                    "--parallel", str(os.cpu_count() or 1)], check=True, stdout=subprocess.DEVNULL)
    return next(ST5_DIR.glob("build/_tarvix*.so")).parent


def st5_args(workload, size):
    rows, cols = size
    if workload == "B1":
        targets = quiet_targets(rows, cols, seed=102)
        return matrix_args(bar_market(rows, cols, seed=101), targets), tx.BacktestConfig()
    targets = busy_targets(rows, cols, 300 + cols)
    return matrix_args(bar_market(rows, cols, seed=200 + cols), targets), busy_config()


def st5_worker(workload, rows, cols, repeat):
    """Runs in a child process whose _tarvix is the module under test: seconds of each run."""
    args, config = st5_args(workload, (rows, cols))
    tx.run_backtest_matrix(**args, config=config)
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = tx.run_backtest_matrix(**args, config=config)
        times.append(time.perf_counter() - start)
        del result
    print(json.dumps(times))


def st5_child(module_dir, workload, size, repeat, wrap=()):
    """Starts a child process that imports _tarvix from module_dir."""
    code = (f"import sys; sys.path.insert(0, {str(module_dir)!r}); "
            f"sys.path.insert(1, {str(HERE)!r}); import bench; "
            f"bench.st5_worker({workload!r}, {size[0]}, {size[1]}, {repeat})")
    return subprocess.run([*wrap, sys.executable, "-c", code], check=True, capture_output=True,
                          text=True)


def st5_instructions(module_dir, workload, size):
    """Instructions run inside the matrix call, counted by callgrind; None without valgrind."""
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "callgrind.out"
        wrap = ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                "--toggle-collect=tarvix::run_engine(tarvix::MarketInputs const&*")
        done = st5_child(module_dir, workload, size, 1, wrap)
        for line in done.stderr.splitlines():
            if "Collected :" in line:
                return int(line.split(":")[-1])
    return None


def st5(sizes, repeat, rounds=5):
    """This build's matrix call against the reference build's, each run in its own processes,
    taken in turns; and, with valgrind, the instructions both run on smaller sizes."""
    reference = st5_reference()
    current = Path(tx.__file__).resolve().parent
    out = []
    for workload, size, small in sizes:
        times = {current: [], reference: []}
        for _ in range(rounds):
            for module in (current, reference):
                done = st5_child(module, workload, size, repeat)
                times[module] += json.loads(done.stdout.splitlines()[-1])
        t_now, t_then = (statistics.median(times[m]) for m in (current, reference))
        ratio = t_now / t_then
        note = f"now / before {ratio:.3f} (target <= 1.02); before {t_then * 1e3:.1f} ms"
        counts = None
        if shutil.which("valgrind"):
            counts = [st5_instructions(m, workload, small) for m in (current, reference)]
            note += (f"; instructions at {small[0]} x {small[1]}: now / before "
                     f"{counts[0] / counts[1]:.4f}")
        ok = ratio <= 1.02 if counts is None else counts[0] / counts[1] <= 1.02
        out.append(row(f"ST5 {workload}, extensions off", f"{size[0]} x {size[1]}", t_now,
                       size[0] * size[1] / t_now, "cells/s", 0, note, ok))
    return out


def row(workload, size, seconds, throughput, unit, peak, note, ok):
    return dict(workload=workload, size=size, seconds=seconds, throughput=throughput, unit=unit,
                peak=peak, note=note, ok=ok)


def si(x):
    for factor, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(x) >= factor:
            return f"{x / factor:.2f} {suffix}"
    return f"{x:.2f} "


def print_table(rows):
    header = ("workload", "size", "median", "throughput", "peak memory", "ratio")
    lines = [header]
    for r in rows:
        mark = {True: "met: ", False: "NOT MET: ", None: ""}[r["ok"]]
        lines.append((
            r["workload"],
            r["size"],
            f"{r['seconds'] * 1e3:.1f} ms",
            f"{si(r['throughput'])}{r['unit']}",
            f"{r['peak'] / MB:.1f} MB",
            mark + r["note"],
        ))
    widths = [max(len(line[i]) for line in lines) for i in range(len(header) - 1)]
    out = []
    for i, line in enumerate(lines):
        cells = [cell.ljust(w) for cell, w in zip(line[:-1], widths, strict=True)] + [line[-1]]
        out.append("| " + " | ".join(cells) + " |")
        if i == 0:
            out.append("|" + "|".join("-" * (w + 2) for w in widths + [len(header[-1])]) + "|")
    print("\n".join(out))


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    return (f"{cpu}, {os.cpu_count()} cores, {memory:.0f} GiB; Linux {platform.release()}; "
            f"Python {platform.python_version()}, NumPy {np.__version__}")


SIZES = {
    "full": dict(
        b1=(10_000, 500),
        b2_rows=2_000,
        b2_widths=(200, 1_000),
        b3=(1_000_000, 4),
        b4=(5_000, 500),
        b4_wide=2_000,
        b5=((20, 10_000), (100, 100_000)),
        b6=(20_000, 2_000),
        p1=(2_520, 500),
        e1=(2_000, 200),
        e2=(2_000, 200),
        s=(2_520, 100),
        r1=(1_000_000, 4),
        sr1_trials=200,
        sr2=(10_000, 100),
        sr3_runs=1_000,
        st1=(2_520, 100),
        st3=(10_000, 500),
        st5=(("B1", (10_000, 500), (2_000, 500)), ("B2", (2_000, 200), (400, 200))),
        st4=(50_000, 10),
        st6=((100, 100_000),),
    ),
    # Seconds in all: checks that every workload still runs and agrees, measures nothing.
    "smoke": dict(b1=(200, 20), b2_rows=50, b2_widths=(10, 20), b3=(2_000, 4), b4=(100, 20),
                  b4_wide=40, b5=((5, 200),), b6=(200, 20),
                  p1=(60, 10), e1=(50, 10), e2=(50, 10), s=(300, 5), r1=(500, 2),
                  sr1_trials=12, sr2=(400, 5), sr3_runs=8, st1=(50, 10),
                  st3=(200, 20), st5=(("B1", (200, 20), (50, 10)), ("B2", (50, 10), (20, 10))),
                  st4=(500, 3), st6=((5, 200),)),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="timed runs after the warm-up (5)")
    parser.add_argument("--only", help="comma-separated workloads",
                        default="B1,B2,B3,B4,B5,B6,P1,E1,E2,S1,S2,R1,R2,SR1,SR2,SR3,"
                                "ST1,ST2,ST3,ST4,ST5,ST6")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks that it runs")
    args = parser.parse_args()
    only = {w.strip().upper() for w in args.only.split(",")}
    size = SIZES["smoke" if args.smoke else "full"]
    repeat = max(1, args.repeat)

    # Ray's workers put the driver's working directory first on their import path; from the
    # repository root that would be the source folder tarvix/, not the installed package.
    os.chdir(tempfile.mkdtemp(prefix="tarvix-bench-"))
    started = time.perf_counter()
    print(f"tarvix benchmarks, {datetime.date.today().isoformat()}: {machine()}", flush=True)
    rows = []
    b1_ns = None
    if "B1" in only or "B3" in only:
        b1_rows, extra = b1(size["b1"], repeat)
        b1_ns = extra["b1_ns_per_cell"]
        if "B1" in only:
            rows += b1_rows
    if "B2" in only:
        rows += b2(size["b2_widths"], size["b2_rows"], repeat)
    if "B3" in only:
        rows += b3(*size["b3"], repeat, b1_ns)
    if "B4" in only:
        rows += b4(size["b4"], size["b4_wide"], repeat)
    if "B5" in only:
        rows += b5(size["b5"], repeat)
    if "B6" in only:
        rows += b6(size["b6"], repeat)
    if "P1" in only:
        rows += p1(size["p1"], repeat)
    if "E1" in only:
        rows += e1(*size["e1"], repeat)
    if "E2" in only:
        rows += e2(*size["e2"], repeat)
    s1_rate = None
    if "S1" in only:
        s1_rows = s1(size["s"], repeat)
        s1_rate = s1_rows[1]["throughput"]
        rows += s1_rows
    if "S2" in only:
        rows += s2(size["s"], repeat)
    if "R1" in only or "R2" in only:
        rows += [r for r in r1(size["r1"], repeat) if r["workload"][:2] in only]
    if "SR1" in only:
        rows += sr1(size["s"], repeat, size["sr1_trials"])
    if "SR2" in only:
        rows += sr2(size["sr2"], repeat)
    if "SR3" in only:
        rows += sr3(size["sr3_runs"], repeat, s1_rate)
    if "ST1" in only:
        rows += st1(size["st1"], repeat)
    if "ST3" in only:
        rows += st3(size["st3"], repeat)
    if "ST5" in only:
        rows += st5(size["st5"], repeat, rounds=1 if args.smoke else 5)
    if only & {"ST2", "ST4", "ST6"}:
        import bench_strategy  # the strategies' workloads, in a module of their own

        if "ST2" in only:
            rows += bench_strategy.st2(repeat)
        if "ST4" in only:
            rows += bench_strategy.st4(size["st4"], repeat)
        if "ST6" in only:
            rows += bench_strategy.st6(size["st6"], repeat)
    if args.smoke:
        for r in rows:
            r["ok"] = None  # sizes this small say nothing about the targets
    print_table(rows)
    print(f"{len(rows)} rows in {time.perf_counter() - started:.0f} s; median of {repeat} runs "
          f"after one warm-up each")
    # An unmet target is a finding, not a failure of the command; a disagreement with NumPy or
    # with the peer raises before this.
    return 0


if __name__ == "__main__":
    sys.exit(main())
