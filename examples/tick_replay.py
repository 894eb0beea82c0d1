"""Tick replay: a trade-flow strategy on a generated stream of quotes and trades.

run_backtest_ticks turns every tick into one engine row. In that row every column shows the mid
of its own last bid and ask quotes, and an order submitted on a trade tick of its asset becomes a
limit order at that trade's price. So the strategy below changes an asset's target only on the
asset's own trade ticks: a target changed on a quote tick would give an order without a limit
price, which never executes.

Run from the repository root:  .venv/bin/python examples/tick_replay.py
"""

import sys

import numpy as np
from synthetic_market import TickStream, tick_stream

import _tarvix as tx

FLOW_TRADES = 20  # trades per asset in the rolling order-flow window
ORDER_SIZE = 500  # shares long or short when the flow is one-sided
THRESHOLD = 2_000  # net aggressive shares over the window that count as one-sided


def trade_flow_targets(ticks: TickStream) -> np.ndarray:
    """Flat int64 targets, n × cols row-major: follow the net aggressive volume of each asset."""
    n, cols = len(ticks.price), ticks.cols
    best_bid = np.zeros(cols)
    best_ask = np.zeros(cols)
    flow: list[list[float]] = [[] for _ in range(cols)]
    target = np.zeros(cols, dtype=np.int64)
    targets = np.zeros((n, cols), dtype=np.int64)
    for i in range(n):
        a, side, price = ticks.asset[i], ticks.side[i], ticks.price[i]
        if side == tx.TickSide.BID.value:
            best_bid[a] = price
        elif side == tx.TickSide.ASK.value:
            best_ask[a] = price
        else:
            # A trade at or above the mid was bought by the aggressor, below it sold.
            mid = 0.5 * (best_bid[a] + best_ask[a])
            flow[a].append(ticks.size[i] if price >= mid else -ticks.size[i])
            net = sum(flow[a][-FLOW_TRADES:])
            target[a] = ORDER_SIZE if net > THRESHOLD else -ORDER_SIZE if net < -THRESHOLD else 0
        targets[i] = target
    return targets.reshape(-1)


def make_config() -> tx.BacktestConfig:
    return tx.BacktestConfig(
        starting_cash=1_000_000.0,
        commission_bps=0.2,
        slippage_model=tx.SlippageModel.FIXED_BPS,
        slippage_bps=0.5,
        max_participation_rate=0.5,  # of each tick's size, which is every column's volume
        max_position=ORDER_SIZE,
        use_bid_ask_execution=True,  # buy at the ask, sell at the bid (capped by the limit)
    )


def clock(ns: int) -> str:
    """Time of day (UTC) of a nanosecond time stamp, to the microsecond."""
    return str(np.datetime64(int(ns), "ns").astype("datetime64[us]")).split("T")[1]


def main() -> int:
    ticks = tick_stream()
    targets = trade_flow_targets(ticks)
    result = tx.run_backtest_ticks(
        ticks.timestamp_ns,
        ticks.asset,
        ticks.price,
        ticks.size,
        ticks.side,
        targets,
        cols=ticks.cols,
        config=make_config(),
    )

    n = len(ticks.price)
    trades = int(np.count_nonzero(ticks.side == tx.TickSide.TRADE.value))
    fills = result.fills
    final = result.positions.reshape(n, ticks.cols)[-1]
    print(
        f"{n:,} ticks ({trades:,} trades, {n - trades:,} quotes) on {ticks.cols} instruments, "
        f"{clock(ticks.timestamp_ns[0])} to {clock(ticks.timestamp_ns[-1])}"
    )
    print(f"  engine rows           {len(result.equity_curve):>12,}   one per tick")
    print(f"  orders submitted      {result.submitted_orders:>12,}")
    print(f"  fills                 {len(fills):>12,}")
    print(f"  ending equity         {result.ending_equity:>12,.2f}")
    print(f"  P&L                   {result.pnl:>12,.2f}")
    print(f"  fees                  {result.total_fees:>12,.2f}")
    print(f"  turnover              {result.turnover:>12,.2f}")
    print(f"  final positions       {final.tolist()}")
    print("\n  first fills: time, asset, quantity, price, limit (the trade that set it)")
    parents = {
        e.parent_order_id: e for e in result.ledger if e.type == tx.AuditEventType.ORDER_SUBMITTED
    }
    for f in fills[:6]:
        submitted = parents[f.parent_order_id]
        row = int(np.searchsorted(ticks.timestamp_ns, submitted.timestamp))
        print(
            f"    {clock(f.timestamp)}  {f.asset}  {f.quantity:>+5}  {f.price:>9.4f}"
            f"  {ticks.price[row]:>7.2f}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
