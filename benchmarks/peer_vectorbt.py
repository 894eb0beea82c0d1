"""The peer side of workload B5: runs in the separate environment that holds vectorbt.

    python peer_vectorbt.py ORDERS.npz REPEAT

ORDERS.npz holds `close` and `targets` (bars x assets), `cash` and the proportional fee `fees`.
The orders are target amounts in lots, long only, filled at the bar's close with one shared
cash account; columns are processed left to right within a bar, as tarvix does. Prints one JSON
line: median seconds of `Portfolio.from_orders` after a warm-up call ("simulate"), median
seconds of that plus the three figures compared ("with_figures"), the figures themselves and
the peak resident memory a simulation needed.
"""

import json
import statistics
import sys
import time

import numpy as np
import vectorbt as vbt


def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def reset_peak():
    # Writing 5 resets the peak resident size to the current one.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def main():
    data = np.load(sys.argv[1])
    repeat = int(sys.argv[2])
    close, targets = data["close"], data["targets"]
    cash, fees = float(data["cash"]), float(data["fees"])

    def simulate():
        return vbt.Portfolio.from_orders(
            close,
            targets,
            size_type="targetamount",
            direction="longonly",
            fees=fees,
            slippage=0.0,
            init_cash=cash,
            cash_sharing=True,
            group_by=True,
            call_seq="default",
            freq="1D",
        )

    def figures(pf):
        return float(pf.final_value()), float(pf.orders.fees.sum()), pf.assets().values[-1].tolist()

    figures(simulate())  # warm-up: compiles the kernels
    simulate_times, full_times, peak = [], [], 0
    for _ in range(repeat):
        before = status_bytes("VmRSS")
        reset_peak()
        start = time.perf_counter()
        pf = simulate()
        simulated = time.perf_counter()
        result = figures(pf)
        done = time.perf_counter()
        peak = max(peak, status_bytes("VmHWM") - before)
        simulate_times.append(simulated - start)
        full_times.append(done - start)
        del pf
    equity, total_fees, positions = result
    print(json.dumps(dict(
        simulate=statistics.median(simulate_times),
        with_figures=statistics.median(full_times),
        final_equity=equity,
        total_fees=total_fees,
        positions=positions,
        peak=peak,
        vectorbt=vbt.__version__,
    )))


if __name__ == "__main__":
    main()
