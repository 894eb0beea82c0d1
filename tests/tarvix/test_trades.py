"""Round trips of runs worked out by hand: flips, partial entries and exits, a split while
open, the book's own exits (delisting, liquidation, roll, expiry, kill switch), financing,
dividends, refused fills and excursions; then the trades of random runs against the run's own
totals."""

import pickle

import numpy as np
import pandas as pd
import pytest

import tarvix
from tarvix import _engine
from tarvix.trades import COLUMNS, EXIT_REASONS

DAYS = pd.date_range("2024-01-01", periods=8, freq="D")
# The trade columns a hand-worked case states; the excursions are checked where they matter.
SHOWN = ["symbol", "entry_row", "exit_row", "size", "entry_price", "exit_price", "gross_pnl",
         "fees", "financing", "net_pnl", "exit_reason"]  # fmt: skip


def market_of(close, high=None, low=None, open=None):
    """A market of `close` ({symbol: closes}), one row a day."""
    index = DAYS[: len(next(iter(close.values())))]

    def frame(values):
        return None if values is None else pd.DataFrame(values, index=index, dtype=float)

    return tarvix.Market.from_frames(
        frame(close), open=frame(open), high=frame(high), low=frame(low)
    )


def run(close, targets, high=None, low=None, open=None, **fields):
    """The result of `targets` ({symbol: lots per row}) on `close`, filled at the close (or
    at the next open, with `fill_at`)."""
    market = market_of(close, high, low, open)
    fields = {"slippage_model": "none", "max_position": 100, **fields}
    return tarvix.backtest(market, pd.DataFrame(targets, index=market.index), **fields)


def trade(symbol, entry_row, exit_row, size, entry, exit, gross, fees=0.0, financing=0.0,
          reason="signal"):  # fmt: skip
    return dict(
        symbol=symbol, entry_row=entry_row, exit_row=exit_row, size=size, entry_price=entry,
        exit_price=exit, gross_pnl=gross, fees=fees, financing=financing,
        net_pnl=gross - fees - financing, exit_reason=reason,
    )  # fmt: skip


def check(result, expected):
    got = result.trades[SHOWN]
    want = pd.DataFrame(expected, columns=SHOWN)
    assert got["symbol"].astype(str).tolist() == want["symbol"].tolist()
    assert got["exit_reason"].astype(str).tolist() == want["exit_reason"].tolist()
    for column in ("entry_row", "exit_row", "size"):
        assert got[column].tolist() == want[column].tolist(), column
    numbers = SHOWN[4:-1]
    np.testing.assert_allclose(
        got[numbers].to_numpy(float), want[numbers].to_numpy(float), rtol=1e-12, atol=1e-12
    )


# Targets filled at the next open, with a stop 5 % below the entry.
OPEN_STOP = {"fill_at": "next_open", "stop_loss": 0.05}

# Each case: closes, targets, configuration fields, the trades worked out by hand.
CASES = {
    # 5 lots bought at 11; 8 sold at 12 close them (5 lots, 5/8 of the fee) and open a short of
    # 3 (3/8 of the fee), bought back at 14. Fees are 10 bps of each fill's notional.
    "flip": (
        {"A": [10, 11, 12, 13, 14]},
        {"A": [0, 5, -3, -3, 0]},
        {"commission_bps": 10.0},
        [
            trade("A", 1, 2, 5, 11.0, 12.0, 5.0, fees=0.055 + 0.096 * 5 / 8),
            trade("A", 2, 4, -3, 12.0, 14.0, -6.0, fees=0.096 * 3 / 8 + 0.042),
        ],
    ),
    # In at 10 (2 lots) and 12 (3), out at 13 (2) and 15 (3): 56 paid, 71 received.
    "partial entries and exits": (
        {"A": [10, 12, 11, 13, 15]},
        {"A": [2, 5, 5, 3, 0]},
        {},
        [trade("A", 0, 4, 5, 56 / 5, 71 / 5, 15.0)],
    ),
    # 10 lots at 100, a 2-for-1 split makes them 20, sold at 55: the entry price in the units
    # held at the exit is 50.
    "split while open": (
        {"A": [100, 100, 50, 55]},
        {"A": [0, 10, 20, 0]},
        {"corporate_actions": [tarvix.split("A", DAYS[2], 2.0)]},
        [trade("A", 1, 3, 20, 50.0, 55.0, 100.0)],
    ),
    # Still held at the end: valued at the last close.
    "open at the end": (
        {"A": [10, 11, 12]},
        {"A": [0, 4, 4]},
        {},
        [trade("A", 1, 2, 4, 11.0, 12.0, 4.0, reason="open")],
    ),
    # 60 of cash buys 5 lots at 10; buying 4 more is refused for cash twice. The refused fills
    # stay in the record but belong to no trade.
    "refused for cash": (
        {"A": [10, 10, 10]},
        {"A": [5, 9, 9]},
        {"starting_cash": 60.0},
        [trade("A", 0, 2, 5, 10.0, 10.0, 0.0, reason="open")],
    ),
    # Delisted on the third row at its close: the position is sold there.
    "delisting": (
        {"A": [10, 11, 12, 13]},
        {"A": [3, 3, 0, 0]},
        {"corporate_actions": [tarvix.delisting("A", DAYS[2])]},
        [trade("A", 0, 2, 3, 10.0, 12.0, 6.0, reason="delisting")],
    ),
    # 10 lots at 10 need 100 of margin against a limit of 50: closed at the close of the row.
    "margin liquidation": (
        {"A": [10, 11, 12]},
        {"A": [10, 0, 0]},
        {"margin_limit": 50.0},
        [trade("A", 0, 0, 10, 10.0, 10.0, 0.0, reason="margin liquidation")],
    ),
    # 2 contracts of F1 roll into F2 on the third row at F2's close (107), paying 10 bps of it.
    "roll": (
        {"F1": [100, 101, 102, 103], "F2": [105, 106, 107, 108]},
        {"F1": [2, 2, 0, 0], "F2": [0, 0, 2, 2]},
        {"future_rolls": [tarvix.future_roll("F1", "F2", DAYS[2], slippage_bps=10.0)]},
        [
            trade("F1", 0, 2, 2, 100.0, 107.0, 14.0, reason="roll"),
            trade("F2", 2, 3, 2, 107.0, 108.0, 2.0, fees=2 * 107 * 1e-3, reason="open"),
        ],
    ),
    # A call struck at 50 on A, bought at 3, expires with A at 55: settled at 5.
    "expiry": (
        {"A": [50, 52, 55, 55], "C": [3, 4, 5, 5]},
        {"A": [0, 0, 0, 0], "C": [2, 2, 0, 0]},
        {"instruments": [tarvix.option("C", "call", 50.0, DAYS[2], underlying="A")]},
        [trade("C", 0, 2, 2, 3.0, 5.0, 4.0, reason="expiry")],
    ),
    # Halved price: a drawdown of 25 % trips the kill switch (10 %); the position stays.
    "kill switch": (
        {"A": [10, 10, 5, 5]},
        {"A": [50, 50, 50, 50]},
        {"starting_cash": 1000.0, "max_drawdown_pct": 0.1},
        [trade("A", 0, 3, 50, 10.0, 5.0, -250.0, reason="kill switch")],
    ),
    # Bought at the open of row 1 (10) with a 5 % stop, which the same row's low (9) reaches:
    # the stop sells at 9.5 on the row of the entry, the next target (3) buys again on row 3.
    # Two executions of one symbol in one row, their fills adjacent.
    "exit on its entry row": (
        {"A": [10, 10, 10, 10, 10]},
        {"A": [10, 10, 3, 3, 3]},
        {"open": {"A": [10] * 5}, "low": {"A": [10, 9, 10, 10, 10]}, **OPEN_STOP},
        [
            trade("A", 1, 1, 10, 10.0, 9.5, -5.0, reason="stop-loss"),
            trade("A", 3, 4, 3, 10.0, 10.0, 0.0, reason="open"),
        ],
    ),
    # The same beside a second symbol, whose entry at the open comes between A's entry and
    # A's stop.
    "exit on its entry row, two symbols": (
        {"A": [10, 10, 10, 10, 10], "B": [20] * 5},
        {"A": [10, 10, 3, 3, 3], "B": [5] * 5},
        {"open": {"A": [10] * 5, "B": [20] * 5}, "low": {"A": [10, 9, 10, 10, 10]}, **OPEN_STOP},
        [
            trade("A", 1, 1, 10, 10.0, 9.5, -5.0, reason="stop-loss"),
            trade("A", 3, 4, 3, 10.0, 10.0, 0.0, reason="open"),
            trade("B", 1, 4, 5, 20.0, 20.0, 0.0, reason="open"),
        ],
    ),
    # Short 10 at 10, borrow at 25200 bps (252 %) a year: 1 % of 100 a row, charged on the
    # three rows whose financing step finds it open (its first row financed before its fill).
    "borrow while short": (
        {"A": [10, 10, 10, 10]},
        {"A": [-10, -10, -10, 0]},
        {"annual_borrow_bps": 25200.0},
        [trade("A", 0, 3, -10, 10.0, 10.0, 0.0, financing=3.0)],
    ),
    # 10 lots held through a dividend of 0.5 and the price's fall by as much: the dividend is
    # in the P&L and lowers the entry price.
    "dividend": (
        {"A": [10, 10, 9.5, 9.5]},
        {"A": [10, 10, 10, 0]},
        {"corporate_actions": [tarvix.dividend("A", DAYS[2], 0.5)]},
        [trade("A", 0, 3, 10, 9.5, 9.5, 0.0)],
    ),
}


# The refusals for cash are the point of one case; the warning they give has tests of its own.
@pytest.mark.filterwarnings("ignore::tarvix.RejectionWarning")
@pytest.mark.parametrize(("close", "targets", "fields", "expected"), CASES.values(), ids=CASES)
def test_trades_worked_by_hand(close, targets, fields, expected):
    check(run(close, targets, **fields), expected)


def test_refused_fills_are_listed_but_not_booked():
    with pytest.warns(tarvix.RejectionWarning, match="rejected_cash 2 "):
        result = run({"A": [10, 10, 10]}, {"A": [5, 9, 9]}, starting_cash=60.0)
    assert result.fills["booked"].tolist() == [True, False, False]
    assert result.stats()["fills"] == 1


def test_excursions_of_a_short():
    """Short 2 at 10; the bars after its entry rise to 12 and fall to 8."""
    result = run(
        {"A": [10, 10, 10, 10]},
        {"A": [-2, -2, -2, 0]},
        high={"A": [10, 12, 11, 10]},
        low={"A": [10, 8, 9, 10]},
    )
    row = result.trades.iloc[0]
    assert (row["mae"], row["mfe"], row["mae_pct"], row["mfe_pct"]) == (-2.0, 2.0, -0.2, 0.2)


def test_excursions_span_a_split_in_the_units_held_at_the_exit():
    # Bought at 100 (a low of 90 the row after), split 2-for-1 (lows 45 and 52 after it).
    result = run(
        {"A": [100, 100, 50, 55]},
        {"A": [10, 10, 20, 0]},
        low={"A": [100, 90, 45, 52]},
        corporate_actions=[tarvix.split("A", DAYS[2], 2.0)],
    )
    row = result.trades.iloc[0]
    assert row["entry_price"] == 50.0 and row["mae"] == pytest.approx(-5.0)


def test_frame_columns_and_types():
    result = run({"A": [10, 11, 12], "B": [5, 5, 6]}, {"A": [1, 0, 0], "B": [0, -2, -2]})
    trades = result.trades
    assert tuple(trades.columns) == COLUMNS and trades.index.name == "trade"
    assert list(trades["exit_reason"].cat.categories) == list(EXIT_REASONS)
    assert list(trades["symbol"].cat.categories) == ["A", "B"]
    assert trades["entry_time"].tolist() == result.index[:2].tolist()  # the market's time zone
    assert trades["duration"].tolist() == [pd.Timedelta(days=1), pd.Timedelta(days=1)]
    assert trades["bars"].tolist() == [1, 1]
    empty = run({"A": [10, 11], "B": [5, 5]}, {"A": [0, 0], "B": [0, 0]}).trades
    assert tuple(empty.columns) == COLUMNS and len(empty) == 0
    assert empty.dtypes.equals(trades.dtypes)


# ---- the trades of random runs against the run's own totals ----


def busy_scenario(seed):
    """Five symbols over 60 days with every book step: splits, a dividend, a spinoff, a
    delisting, a futures roll, margin liquidation, borrow, cash refusals and perhaps the kill
    switch."""
    rng = np.random.default_rng(seed)
    n, symbols = 60, ["A", "B", "C", "F1", "F2"]
    index = pd.date_range("2024-01-01", periods=n, freq="D")
    close = pd.DataFrame(
        50 * np.exp(np.cumsum(rng.normal(0, 0.03, (n, 5)), axis=0)), index=index, columns=symbols
    )
    close["F2"] = close["F1"] * 1.01
    market = tarvix.Market.from_frames(close, high=close * 1.02, low=close * 0.98)
    targets = pd.DataFrame(rng.integers(-6, 7, (n, 5)), index=index, columns=symbols)
    targets.iloc[::3] = targets.shift(1).iloc[::3].fillna(0)
    targets["F2"] = 0
    targets.loc[index[30] :, "F1"] = 0
    config = tarvix.config(
        lot_size=int(rng.choice([1, 10])),
        starting_cash=float(rng.choice([2_000.0, 1e6])),
        commission_bps=5.0,
        max_position=10,
        annual_borrow_bps=float(rng.choice([0.0, 300.0])),
        annual_cash_yield_bps=100.0,
        margin_limit=float(rng.choice([0.0, 3000.0])),
        dividend_reinvestment=bool(rng.integers(2)),
        max_drawdown_pct=float(rng.choice([1.0, 0.2])),
        corporate_actions=[
            tarvix.split("A", index[20], 2.0),
            tarvix.split("B", index[25], 0.5),
            tarvix.dividend("A", index[35], 1.5),
            tarvix.spinoff("B", index[40], 2.0),
            tarvix.delisting("C", index[45]),
        ],
        future_rolls=[tarvix.future_roll("F1", "F2", index[30], slippage_bps=10.0)],
    )
    return market, targets, config


@pytest.mark.parametrize("seed", range(12))
def test_trades_account_for_the_whole_run(seed):
    """Every cash flow but the cash yield belongs to a trade: the trades' net P&L is the
    equity's change less the yield, their fees the run's, their financing its borrow; and a run
    in chunks has the same trades."""
    market, targets, config = busy_scenario(seed)
    result = tarvix.backtest(market, targets, config)
    trades = result.trades
    totals = result.totals
    change = result.equity.iloc[-1] - result.initial_equity - totals["total_cash_yield"]
    assert trades["net_pnl"].sum() == pytest.approx(change, rel=1e-9, abs=1e-6)
    assert trades["fees"].sum() == pytest.approx(totals["total_fees"], rel=1e-9, abs=1e-9)
    assert trades["financing"].sum() == pytest.approx(totals["total_borrow_cost"], abs=1e-9)
    pd.testing.assert_frame_equal(tarvix.backtest(market, targets, config, chunk_rows=7).trades,
                                  trades)  # fmt: skip


def test_a_resumed_run_enters_carried_positions_at_its_first_close():
    market = market_of({"A": [10, 11, 12, 13, 14]})
    targets = pd.DataFrame({"A": [3, 3, 3, 3, 0]}, index=market.index)
    first = tarvix.backtest(market, targets, end=2, slippage_model="none", max_position=5)
    second = tarvix.backtest(market, targets, snapshot=first, slippage_model="none",
                             max_position=5)  # fmt: skip
    check(second, [trade("A", 0, 2, 3, 12.0, 14.0, 6.0)])  # its rows are the last three
    # Joined to the run it resumes, the trade is whole again.
    check(tarvix.Result.concat([first, second]), [trade("A", 0, 4, 3, 10.0, 14.0, 12.0)])


def with_stops_at_the_open(seed):
    """A busy scenario traded at the next open with a stop: some rows execute a symbol twice,
    its order and then its stop."""
    market, targets, config = busy_scenario(seed)
    opens = market.close * 1.001
    market = tarvix.Market.from_frames(
        market.close, open=opens, high=np.maximum(market.high, opens),
        low=np.minimum(market.low, opens),
    )  # fmt: skip
    result = tarvix.backtest(market, targets, config, stop_loss=0.02, fill_at="next_open")
    fills = result.fills[result.fills["booked"]]
    assert (
        fills.groupby(["timestamp", "symbol"], observed=True)["parent_order_id"].nunique() > 1
    ).any()
    return result


@pytest.mark.parametrize(
    "make",
    [lambda: tarvix.backtest(*busy_scenario(1)), lambda: with_stops_at_the_open(3)],
    ids=["busy", "stops at the open"],
)
def test_trades_survive_pickling_and_files(tmp_path, make):
    """A result read back has record frames but no native result: its trades, summed from the
    frames' columns rather than from the native records, are the same to the bit."""
    result = make()
    again = pickle.loads(pickle.dumps(result))
    assert again.raw is None and result.raw is not None
    pd.testing.assert_frame_equal(again.trades, result.trades)
    read = tarvix.read_result(result.to_parquet(tmp_path / "run"))
    pd.testing.assert_frame_equal(read.trades, result.trades)


def test_a_stop_loss_exit_of_the_engine_session():
    """Long 10 at 100 with a 5 % stop: the third bar's low (94) reaches 95, where the exit
    fills; the asset then stays flat, its target unchanged. (Through the engine adapter: the
    package's own keywords for exits come with the strategy API.)"""
    from tarvix import _engine
    from tarvix.configuration import resolve
    from tarvix.result import Result

    market = market_of({"A": [100, 100, 96, 97]}, low={"A": [100, 99, 94, 96]})
    config = tarvix.config(slippage_model="none", max_position=100)
    rows, cols = market.shape
    orders = _engine.Orders(
        target_positions=np.full((rows, cols), 10, np.int64),
        order_types=np.zeros((rows, cols), np.int8),
        limit_prices=np.full((rows, cols), np.nan),
        tradable_mask=np.empty(0, np.uint8),
        asset_max_positions=np.empty(0, np.int64),
        asset_notional_limits=np.empty(0),
    )
    options = _engine.ExtensionOptions(stop_loss=[0.05])
    span = _engine.run_span(market, orders, resolve(config, market), None, 0, rows, options)
    result = Result._of_span(span, market.index.tz, market.symbols, config, 252.0)
    check(result, [trade("A", 0, 2, 10, 100.0, 95.0, -50.0, reason="stop-loss")])
    assert result._frames["exits"]["trigger_price"].tolist() == [95.0]


# ---- the trade kernels on two threads: the same bits as on one ----

ONE_THREAD = 2**62  # more fills and cells than any run has


def on_one_and_two_threads(split_from, compute):
    """`compute()` with the trade kernels on one thread, then split wherever they can."""
    got = []
    for size in (ONE_THREAD, 2):
        split_from(size)
        got.append(compute())
    return got


def resumed(seed):
    """The second half of a busy scenario, resumed from the first: positions held at its
    start."""
    market, targets, config = busy_scenario(seed)
    first = tarvix.backtest(market, targets, config, end=30)
    assert first.positions.iloc[-1].any()
    return tarvix.backtest(market, targets, config, snapshot=first)


RUNS = {
    "plain": lambda: tarvix.backtest(*busy_scenario(1)),
    "stop-loss": lambda: tarvix.backtest(*busy_scenario(2), stop_loss=0.02),
    "trailing stop": lambda: tarvix.backtest(*busy_scenario(4), trailing_stop=0.03),
    "stops at the open": lambda: with_stops_at_the_open(3),
    "read back": lambda: pickle.loads(pickle.dumps(tarvix.backtest(*busy_scenario(5)))),
    "resumed": lambda: resumed(6),
}


@pytest.mark.parametrize("make", RUNS.values(), ids=RUNS)
def test_trades_and_statistics_on_two_threads_are_those_on_one(split_from, make):
    def figures():
        result = make()
        return result.trades, result.stats()

    (trades, stats), (split_trades, split_stats) = on_one_and_two_threads(split_from, figures)
    pd.testing.assert_frame_equal(split_trades, trades)
    pd.testing.assert_series_equal(split_stats, stats)
    # Every column's bits and dtype (NaN payloads and signed zeros included).
    assert pickle.dumps((split_trades, split_stats)) == pickle.dumps((trades, stats))


def executions(stamps, symbols, lots, booked=None, held=(0, 0, 0), times=None):
    """The kernel's executions (with the trades' sums) of fills of three symbols, the
    positions those fills make on top of `held`; one row per time stamp, unless `times`."""
    stamps, symbols, lots = (np.asarray(v, np.int64) for v in (stamps, symbols, lots))
    times = np.unique(stamps) if times is None else np.asarray(times, np.int64)
    moved, row = np.zeros((times.size, 3), np.int64), np.searchsorted(times, stamps)
    mine = (symbols >= 0) & (symbols < 3) & (row < times.size)
    mine &= True if booked is None else booked
    np.add.at(moved, (row[mine], symbols[mine]), lots[mine])
    positions = np.cumsum(moved, axis=0) + np.asarray(held, np.int64)
    prices, fees = 100.0 + np.arange(lots.size), np.linspace(0.1, 0.9, lots.size)
    return _engine.execution_runs(
        stamps, symbols, lots, prices, fees, booked, None, times, positions, 3, 1, True
    )


def trades_of(runs, rows):
    """The trades' sums of the executions `runs`, taken in a pass of their own."""
    return _engine.trade_runs(*runs[:5], *runs[6:8], None, None, rows)


STAMPS = np.repeat(np.arange(12), 2)
SYMBOLS = np.tile([0, 1], 12)
LOTS = np.array([2, -1, 1, -2, -3, 1, 1, 1, 2, -4, -2, 2] * 2)
EXECUTIONS = {
    "one time stamp: no split": dict(stamps=np.zeros(24), symbols=np.sort(SYMBOLS), lots=LOTS),
    "refused fills at the middle": dict(
        stamps=STAMPS, symbols=SYMBOLS, lots=LOTS, booked=~np.isin(np.arange(24), [10, 11, 12])
    ),
    "fills of no symbol in both halves": dict(
        stamps=STAMPS, symbols=np.where(np.isin(np.arange(24), [3, 20]), -1, SYMBOLS), lots=LOTS
    ),
    # Symbol 1, where the executions split, is held short before the first row and bought
    # long at once: the second half starts with a flow through zero, which voids the sums.
    "the second half's first flow through zero": dict(
        stamps=STAMPS, symbols=SYMBOLS, lots=2 * np.abs(LOTS), held=(0, -1, 0)
    ),
}


@pytest.mark.parametrize("fills", EXECUTIONS.values(), ids=EXECUTIONS)
def test_executions_on_two_threads_are_those_on_one(split_from, fills):
    one, two = on_one_and_two_threads(split_from, lambda: executions(**fills))
    for a, b in zip(one[:-1], two[:-1], strict=True):
        assert (a is None and b is None) or (a.dtype == b.dtype and a.tobytes() == b.tobytes())
    # Where the sums are void the caller takes the trades apart: the same ones.
    assert (two[-1] is None) == ("held" in fills)
    sums = two[-1] if two[-1] is not None else trades_of(two, one[1].max() + 1)
    for a, b in zip(one[-1], sums, strict=True):
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes()


@pytest.mark.parametrize(
    ("fills", "message"),
    [
        (dict(symbols=np.r_[3, SYMBOLS[1:]]), "symbol codes must lie between -1 and 2"),
        (dict(symbols=np.r_[SYMBOLS[:-1], 3]), "symbol codes must lie between -1 and 2"),
        (dict(times=np.arange(11)), "a fill lies after the last row"),
        (dict(times=[-1]), "a fill lies after the last row"),
    ],
    ids=["code outside, first half", "code outside, second half",
         "late fill, second half", "late fills, both halves"],
)  # fmt: skip
def test_kernel_errors_are_the_same_from_either_half(split_from, fills, message):
    fills = dict(stamps=STAMPS, symbols=SYMBOLS, lots=LOTS) | fills
    for size in (ONE_THREAD, 2):
        split_from(size)
        with pytest.raises(ValueError, match=message):
            executions(**fills)


def bars_and_trades(cols, dense, factors, seed=7):
    """Lows and highs (a few NaN) of 40 rows x `cols`, and trades one after another down each
    column: most cells held (`dense`), or a few short trades."""
    rng = np.random.default_rng(seed)
    rows = 40
    low = rng.uniform(50.0, 100.0, (rows, cols))
    high = low + rng.uniform(0.0, 5.0, (rows, cols))
    low[rng.random((rows, cols)) < 0.03] = np.nan
    factor = rng.choice([0.5, 1.0, 2.0], (rows, cols)) if factors else None
    asset, entry, last = [], [], []
    for c in range(cols):
        r = int(rng.integers(0, 3))
        while r < rows - 1:
            length = int(rng.integers(1, 8) if dense else rng.integers(0, 3))
            asset.append(c), entry.append(r), last.append(min(r + length, rows - 1))
            r = last[-1] + (int(rng.integers(0, 2)) if dense else 12)
    asset, entry, last = (np.array(v, np.int64) for v in (asset, entry, last))
    price = high[entry, asset] - 1.0
    return (low, high, factor, asset, entry, last, price,
            None if factor is None else factor[last, asset],
            rng.choice(np.array([-1, 1], np.int64), asset.size))  # fmt: skip


@pytest.mark.parametrize("factors", [False, True], ids=["unsplit", "splits"])
@pytest.mark.parametrize(
    ("cols", "dense"), [(7, True), (7, False), (1, True)], ids=["odd", "few cells", "one column"]
)
def test_excursions_on_two_threads_are_those_on_one(split_from, cols, dense, factors):
    arguments = bars_and_trades(cols, dense, factors)
    one, two = on_one_and_two_threads(split_from, lambda: _engine.trade_excursions(*arguments))
    for a, b in zip(one, two, strict=True):
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes()


# ---- positions summed from the executions, where nothing else moves them ----


def only_executions(seed, **fields):
    """Random targets on four symbols, with no book step that moves a position."""
    rng = np.random.default_rng(seed)
    n, symbols = 40, ["A", "B", "C", "D"]
    index = pd.date_range("2024-01-01", periods=n, freq="D")
    close = pd.DataFrame(
        50 * np.exp(np.cumsum(rng.normal(0, 0.03, (n, 4)), axis=0)), index=index, columns=symbols
    )
    targets = pd.DataFrame(rng.integers(-6, 7, (n, 4)), index=index, columns=symbols)
    config = tarvix.config(max_position=10, commission_bps=5.0, **fields)
    return tarvix.Market.from_frames(close), targets, config


def sparse(seed, **fields):
    """As `only_executions`, each target held for eight bars: fewer fills than a quarter of
    the position history's cells, where the executions' kernel sums the positions."""
    market, targets, config = only_executions(seed, **fields)
    return market, targets.iloc[::8].reindex(targets.index, method="ffill"), config


def held_from_a_first_run(seed):
    market, targets, config = sparse(seed)
    first = tarvix.backtest(market, targets, config, end=20)
    return tarvix.backtest(market, targets, config, snapshot=first)


@pytest.mark.parametrize(
    ("make", "held", "summed"),
    [
        pytest.param(lambda: tarvix.backtest(*sparse(5)), False, True, id="plain"),
        pytest.param(lambda: tarvix.backtest(*only_executions(5)), False, False, id="dense"),
        pytest.param(
            lambda: tarvix.backtest(*sparse(6, lot_size=10, starting_cash=2_000.0)),
            False,
            True,
            id="refused for cash",
            marks=pytest.mark.filterwarnings("ignore::tarvix.run.RejectionWarning"),
        ),
        pytest.param(
            lambda: held_from_a_first_run(7), True, False, id="resumed with positions held"
        ),
    ],
)
def test_positions_summed_from_the_executions_are_those_of_the_history(
    split_from, make, held, summed
):
    """The executions' kernel sums the positions from the lots instead of reading the position
    history: the same flows and trades to the bit, on one thread or two, without reading it at
    all (a history of only its last row gives them too); where a position was `held` before
    the first row, the sums miss the last row and the history is read, as it is where the
    fills are many against its cells (`summed` says where the sums are taken). Then the statistics,
    from the figures' arrays, from the trades frame and from the frames of a pickled result,
    agree."""
    from tarvix import _engine

    result = make()
    positions = result._positions
    booked = result.fills["booked"].to_numpy(bool)

    def flows(history, running):
        return _engine.result_execution_runs(
            result.raw, booked, False, result.index.asi8, history, positions.shape[1],
            result.config.lot_size, True, running=running,
        )  # fmt: skip

    def same(a, b):
        if isinstance(a, tuple):
            return len(a) == len(b) and all(map(same, a, b))
        return a is b if a is None or b is None else a.dtype == b.dtype and np.array_equal(a, b)

    last_only = np.zeros_like(positions)
    last_only[-1] = positions[-1]
    one, two = on_one_and_two_threads(
        split_from, lambda: [flows(history, running) for history, running in
                             [(positions, False), (positions, True), (last_only, True)]]
    )  # fmt: skip
    read = one[0]
    assert (read[-1] is None) == held  # (the first flow of a held position goes through zero)
    assert all(same(got, read) for got in (one[1], *two[:2]))
    assert same(one[2], read) == same(two[2], read) == summed
    stats = result.stats()
    assert result.trades is not None
    for again in (result.stats(), pickle.loads(pickle.dumps(result)).stats()):
        assert again.to_numpy().tobytes() == stats.to_numpy().tobytes()
