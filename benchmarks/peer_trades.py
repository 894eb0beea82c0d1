"""Writes the peer's trade list that tests/tarvix/test_peer_trades.py checks tarvix's against.

    .venv/bin/python benchmarks/peer_trades.py

Runs backtesting.py (in benchmarks/.peer-backtesting-venv, made on first use) on the bars the
tests generate themselves (`crosscheck_bars` in tests/strategy_bars.py), for each strategy of
workload ST2 at commission 0 and 0.002, and writes its closed trades to
tests/tarvix/data/peer_trades.csv: case, commission, entry_bar, exit_bar, size, entry_price,
exit_price, pnl. The test suite reads that file and never needs the peer.
"""

import json
import sys
import tempfile
from pathlib import Path

import pandas as pd

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

from bench_strategy import peer_bt  # noqa: E402

from strategy_bars import PEER_CASES, crosscheck_bars  # noqa: E402

OUT = HERE.parent / "tests" / "tarvix" / "data" / "peer_trades.csv"


def main():
    parts = []
    with tempfile.TemporaryDirectory() as folder:
        bars = Path(folder) / "bars.csv"
        crosscheck_bars().to_csv(bars)
        for case in PEER_CASES:
            for commission in (0.0, 0.002):
                report = Path(folder) / "report.json"
                peer_bt("run", case, commission, report, bars)
                trades = pd.DataFrame(json.loads(report.read_text())["trades"])
                parts.append(trades.assign(case=case, commission=commission))
    frame = pd.concat(parts, ignore_index=True)
    columns = ["case", "commission", "entry_bar", "exit_bar", "size", "entry_price", "exit_price"]
    frame[[*columns, "pnl"]].to_csv(OUT, index=False, float_format="%.10g")
    print(f"wrote {len(frame)} trades to {OUT.relative_to(HERE.parent)}")


if __name__ == "__main__":
    main()
