"""Peak memory of a large quiet matrix run against the size of its inputs and outputs.

Every asset targets one lot from the first row on, so each asset gets one order and the run is
otherwise quiet. A run should need little beyond its outputs (the position and adjustment
histories, rows x cols each): the inputs are read in place and the event lists grow with what
the run writes, not with rows x cols.

    .venv/bin/python benchmarks/quiet_memory.py                 # small default
    .venv/bin/python benchmarks/quiet_memory.py 40000 2000      # about 6.5 GB of inputs+outputs

Linux only: peak resident memory is read from /proc/self/status after resetting it.
"""

import argparse
import time

import numpy as np

import _tarvix as tx

MB = 1024 * 1024


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


def reset_peak():
    # Writing 5 to clear_refs resets the peak resident size to the current one.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def inputs(rows, cols):
    # np.full writes every page, so the inputs are resident before the run starts.
    shape = (rows, cols)
    return dict(
        timestamps=np.arange(rows, dtype=np.int64),
        close=np.full(shape, 100.0),
        high=np.full(shape, 100.5),
        low=np.full(shape, 99.5),
        volume=np.full(shape, 1e9),
        bid=np.full(shape, 99.99),
        ask=np.full(shape, 100.01),
        target_positions=np.full(shape, 1, dtype=np.int64),
        order_types=np.full(shape, 0, dtype=np.int8),
        limit_prices=np.full(shape, np.nan),
        tradable_mask=np.empty(0, dtype=np.uint8),
        asset_max_positions=np.empty(0, dtype=np.int64),
        asset_notional_limits=np.empty(0, dtype=np.float64),
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", type=int, nargs="?", default=2000)
    parser.add_argument("cols", type=int, nargs="?", default=500)
    args = parser.parse_args()

    baseline = status_kb("VmRSS")
    arrays = inputs(args.rows, args.cols)
    input_bytes = sum(a.nbytes for a in arrays.values())
    config = tx.BacktestConfig(starting_cash=1000.0 * args.cols, max_position=1)

    before_run = status_kb("VmRSS")
    reset_peak()
    start = time.perf_counter()
    result = tx.run_backtest_matrix(**arrays, config=config)
    seconds = time.perf_counter() - start
    peak = status_kb("VmHWM")

    cells = args.rows * args.cols
    output_bytes = (
        result.positions.nbytes
        + 8 * cells  # adjustment_factors, left unread: a list of every cell would dwarf it
        + 16 * args.rows  # equity and cash curves
        + 112 * len(result.fills)
        + 48 * len(result.audit_events)
        + 96 * len(result.ledger)
    )
    run_bytes = peak - before_run
    print(f"matrix             {args.rows} x {args.cols} ({cells:,} cells), {seconds:.2f} s")
    print(f"events             {len(result.fills)} fills, {len(result.audit_events)} audit "
          f"events, {len(result.ledger)} ledger entries")
    print(f"inputs             {input_bytes / MB:10.1f} MB")
    print(f"outputs            {output_bytes / MB:10.1f} MB")
    print(f"run peak           {run_bytes / MB:10.1f} MB above the memory before the call "
          f"({run_bytes / output_bytes:.2f} x outputs)")
    print(f"process peak       {(peak - baseline) / MB:10.1f} MB above start "
          f"({(peak - baseline) / (input_bytes + output_bytes):.2f} x inputs + outputs)")


if __name__ == "__main__":
    main()
