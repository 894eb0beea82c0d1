"""The peer side of workload ST6: runs in the separate environment that holds vectorbt.

    python peer_vectorbt_exits.py SIGNALS.npz REPEAT

SIGNALS.npz holds `open`, `high`, `low`, `close` and `targets` (bars x assets; each stretch of
a positive target holds one size), `cash`, the proportional fee `fees`, the exit distances
`stop_loss`, `take_profit` and `trailing_stop` (fractions) and `trail`: whether the stop is
the trailing one (vectorbt holds one stop per position, fixed or trailing). A row's change of
target trades at the next bar's open, as tarvix's fill_at="next_open": the signals are moved
one bar down and priced at the open. Stops are checked against the bars' open, high and low.
Prints one JSON line: median seconds of `Portfolio.from_signals` after a warm-up call, the
final equity and the number of trades.
"""

import json
import statistics
import sys
import time

import numpy as np
import vectorbt as vbt


def main():
    data = np.load(sys.argv[1])
    repeat = int(sys.argv[2])
    targets = data["targets"]
    trail = bool(data["trail"])
    held = targets > 0
    before = np.vstack([np.zeros((1, held.shape[1]), bool), held[:-1]])
    # A row's signal trades on the next row.
    entries = np.vstack([np.zeros((1, held.shape[1]), bool), (held & ~before)[:-1]])
    exits = np.vstack([np.zeros((1, held.shape[1]), bool), (~held & before)[:-1]])
    size = np.vstack([np.zeros((1, held.shape[1])), targets[:-1]])

    def simulate():
        return vbt.Portfolio.from_signals(
            data["close"],
            entries,
            exits,
            size=size,
            size_type="amount",
            direction="longonly",
            price=data["open"],
            open=data["open"],
            high=data["high"],
            low=data["low"],
            # vectorbt has one stop per position: fixed, or trailing.
            sl_stop=float(data["trailing_stop"] if trail else data["stop_loss"]),
            tp_stop=float(data["take_profit"]),
            sl_trail=trail,
            # Stops measured from the entry's fill price, as tarvix does (vectorbt's default is
            # the entry bar's close).
            stop_entry_price="fillprice",
            fees=float(data["fees"]),
            init_cash=float(data["cash"]),
            cash_sharing=True,
            group_by=True,
            freq="1D",
        )

    simulate()  # warm-up: compiles the kernels
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        pf = simulate()
        times.append(time.perf_counter() - start)
    print(
        json.dumps(
            dict(
                simulate=statistics.median(times),
                final_equity=float(pf.final_value()),
                trades=int(len(pf.trades.records)),
                vectorbt=vbt.__version__,
            )
        )
    )


if __name__ == "__main__":
    main()
