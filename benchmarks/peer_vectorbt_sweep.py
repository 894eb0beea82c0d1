"""The peer side of workload S2: runs in the separate environment that holds vectorbt.

    python peer_vectorbt_sweep.py SWEEP.npz REPEAT

SWEEP.npz holds `close` (bars x assets), the grid's `lookbacks` and `sizes`, `cash` and the
proportional fee `fees`. vectorbt sweeps by broadcasting: one wide matrix of target amounts,
one column block per parameter set, simulated in one `Portfolio.from_orders` call with one cash
account per block, long only, filled at the close, columns left to right within a bar. Prints
one JSON line: median seconds of building the targets and simulating ("sweep") and of the
simulation alone ("simulate") after a warm-up call, the final equity of each parameter set (in
the grid's order: lookbacks outer, sizes inner) and the peak resident memory of a sweep.
"""

import json
import statistics
import sys
import time

import numpy as np
import vectorbt as vbt

# The measuring helpers of the other peer script, which sits beside this one.
from peer_vectorbt import reset_peak, status_bytes


def main():
    data = np.load(sys.argv[1])
    repeat = int(sys.argv[2])
    close = data["close"]
    lookbacks, sizes = data["lookbacks"].tolist(), data["sizes"].tolist()
    cash, fees = float(data["cash"]), float(data["fees"])
    bars, assets = close.shape
    grid = [(lookback, size) for lookback in lookbacks for size in sizes]

    def targets():
        # The same formula as the tarvix strategy, for every parameter set side by side.
        wide = np.zeros((bars, len(grid) * assets))
        for k, (lookback, size) in enumerate(grid):
            block = wide[:, k * assets:(k + 1) * assets]
            block[lookback:] = (close[lookback:] > close[:-lookback]) * size
        return wide

    def simulate(wide):
        return vbt.Portfolio.from_orders(
            np.tile(close, len(grid)),
            wide,
            size_type="targetamount",
            direction="longonly",
            fees=fees,
            slippage=0.0,
            init_cash=cash,
            cash_sharing=True,
            group_by=np.repeat(np.arange(len(grid)), assets),
            call_seq="default",
            freq="1D",
        )

    simulate(targets()).final_value()  # warm-up: compiles the kernels
    sweep_times, simulate_times, peak = [], [], 0
    for _ in range(repeat):
        before = status_bytes("VmRSS")
        reset_peak()
        start = time.perf_counter()
        wide = targets()
        built = time.perf_counter()
        final = simulate(wide).final_value()
        done = time.perf_counter()
        peak = max(peak, status_bytes("VmHWM") - before)
        sweep_times.append(done - start)
        simulate_times.append(done - built)
    print(json.dumps(dict(
        sweep=statistics.median(sweep_times),
        simulate=statistics.median(simulate_times),
        final_equity=[float(v) for v in np.asarray(final)],
        peak=peak,
        vectorbt=vbt.__version__,
    )))


if __name__ == "__main__":
    main()
