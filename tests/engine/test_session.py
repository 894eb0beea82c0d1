"""The engine session: a run advanced a span of rows at a time gives, bit for bit, the result of
one run_backtest_matrix call over the same rows; after each call its book is that of a call
ending there, and what it reports as added is what that stretch of the call wrote."""

import re
import threading

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _tarvix as tx
import result_fields as fields
from market import ORDERS, advance, market, session
from reliability.backtest_strategies import backtests, budget, run, shape

T = tx.AuditEventType


def span_lengths(data, rows, how):
    if how == "one":
        return [1] * rows
    if how == "whole":
        return [rows] if rows else []
    lengths = []
    while rows > 0:
        lengths.append(data.draw(st.integers(1, rows)))
        rows -= lengths[-1]
    return lengths


@budget(150)
@given(backtests(), st.data())
def test_a_session_in_spans_ends_with_the_result_of_one_call(backtest, data):
    # Random markets and configurations bring latency and its jitter, venues, corporate actions,
    # futures and options, masked rows, financing, the kill switch and margin liquidation.
    arrays, config = backtest
    rows, cols = shape(arrays)
    start = data.draw(st.integers(0, rows))
    end = data.draw(st.integers(start, rows + 1))
    snapshot = None
    if data.draw(st.booleans()):
        snapshot = run(arrays, config, end_row=start).snapshot
    how = data.draw(st.sampled_from(["one", "random", "whole"]))
    # All-NaN stop prices place no stop order, but take the rows through the extended loop.
    stops = np.full((rows, cols), np.nan) if data.draw(st.booleans()) else None

    s = session(arrays, config, snapshot=snapshot, start_row=start, end_row=end)
    added = ([], [], [])
    for length in span_lengths(data, min(end, rows) - start, how):
        advance(s, arrays, length, stop_prices=stops)
        so_far = run(arrays, config, snapshot=snapshot, start_row=start, end_row=s.next_row)
        assert fields.snapshot(s.snapshot) == fields.snapshot(so_far.snapshot)
        assert (s.cash, s.equity, s.halted_by_risk) == (
            so_far.ending_cash,
            so_far.ending_equity,
            so_far.halted_by_risk,
        )
        assert s.positions.tolist() == so_far.snapshot.positions
        added[0].extend(s.new_fills)
        added[1].extend(s.new_audit_events)
        added[2].extend(s.new_ledger_entries)
    assert s.next_row == min(end, rows)

    whole = run(arrays, config, snapshot=snapshot, start_row=start, end_row=end)
    result = s.finish()
    assert fields.result(result) == fields.result(whole)
    # SNAPSHOT_LOADED is written when the session opens, before any call.
    loaded = 1 if snapshot is not None else 0
    assert [fields.record(f, fields.FILL) for f in added[0]] == fields.fills(whole)
    assert [fields.record(e, fields.AUDIT) for e in added[1]] == fields.audit(whole)[loaded:]
    # A ledger entry's equity stamp moves on until a later entry follows it.
    unstamped = [name for name in fields.LEDGER if name != "equity_after"]
    assert [fields.record(e, unstamped) for e in added[2]] == fields.ledger(
        whole, without=["equity_after"]
    )[loaded:]


def test_tick_replay_rows_in_a_session_give_the_replay_result():
    # Quotes and trades on two assets; each tick row's targets follow a pattern.
    ticks = dict(
        timestamp_ns=np.arange(8, dtype=np.int64) * 10,
        asset=np.array([0, 1, 0, 1, 0, 0, 1, 1], dtype=np.int64),
        price=np.array([99.0, 50.0, 101.0, 51.0, 100.0, 100.5, 50.5, 50.2]),
        size=np.array([10.0, 5.0, 10.0, 5.0, 3.0, 4.0, 2.0, 6.0]),
        side=np.array([0, 0, 1, 1, 2, 2, 2, 2], dtype=np.int8),
    )
    targets = np.array([[0, 0], [1, 0], [1, -1], [2, -1], [2, 0], [0, 0], [0, 2], [1, 2]])
    config = tx.BacktestConfig(max_position=5)
    replay = tx.run_backtest_ticks(**ticks, target_positions=targets.ravel(), cols=2, config=config)
    assert replay.fills  # the pattern trades

    arrays = tx.tick_replay_rows(**ticks, cols=2, config=config)
    arrays["target_positions"] = targets
    s = session(arrays, config)
    for _ in range(8):
        advance(s, arrays, 1)
    assert fields.result(s.finish()) == fields.result(replay)
    assert fields.result(tx.run_backtest_matrix(**arrays, config=config)) == fields.result(replay)


def test_tick_replay_rows_refuse_what_the_replay_refuses():
    one = np.zeros(1, dtype=np.int64)
    with pytest.raises(ValueError, match="^tick arrays must have equal length$"):
        tx.tick_replay_rows(one, one, [1.0, 2.0], [1.0], [2], cols=1)
    with pytest.raises(ValueError, match="^price must be a 1D contiguous array$"):
        tx.tick_replay_rows(one, one, [[1.0]], [1.0], [2], cols=1)


# ---- The book and what a call added ----


def book_arrays():
    # Two assets; asset 1's buy waits a row for volume.
    return market(
        [[10.0, 20.0], [11.0, 21.0], [12.0, 22.0]],
        targets=[[2, 3], [2, 3], [0, 3]],
        volume=[[1e6, 0.0], [1e6, 1e6], [1e6, 1e6]],
        limit_prices=[[np.nan, 19.0], [np.nan, 19.0], [np.nan, 19.0]],
    )


def test_after_each_call_the_book_and_the_call_s_records_are_readable():
    arrays = book_arrays()
    s = session(arrays, tx.BacktestConfig(max_position=5, slippage_model=tx.SlippageModel.NONE))
    assert (s.rows, s.cols, s.next_row, s.end_row) == (3, 2, 0, 3)
    assert (s.cash, s.equity, s.positions.tolist()) == (1e6, 1e6, [0, 0])

    advance(s, arrays, 1)
    assert [(f.asset, f.quantity, f.price) for f in s.new_fills] == [(0, 2, 10.0)]
    assert [e.type for e in s.new_audit_events] == [
        T.ORDER_SUBMITTED,
        T.ORDER_SUBMITTED,
        T.FILL_APPLIED,
        T.ORDER_WAITING_QUEUE,
    ]
    assert len(s.new_ledger_entries) == 4 and s.new_exit_events == []
    assert s.positions.tolist() == [2, 0] and s.cash == 1e6 - 20.0 and s.equity == 1e6
    pending = s.pending
    assert pending.dtype.names == (
        "parent_order_id",
        "target_position",
        "remaining_quantity",
        "limit_price",
        "stop_price",
        "order_type",
        "stop_triggered",
        "active",
        "ready_index",
    )
    assert pending["active"].tolist() == [False, True]
    assert (pending["parent_order_id"][1], pending["remaining_quantity"][1]) == (2, 3)
    assert pending["limit_price"][1] == 19.0 and np.isnan(pending["stop_price"][1])

    advance(s, arrays, 2)
    assert [(f.asset, f.quantity) for f in s.new_fills] == [(1, 3), (0, -2)]
    assert s.next_row == 3 and s.positions.tolist() == [0, 3]
    result = s.finish()
    assert s.finished and result.positions.tolist() == [2, 0, 2, 3, 0, 3]
    # The book stays readable; the calls' records went to the result.
    assert s.positions.tolist() == [0, 3] and s.snapshot.next_row == 3
    with pytest.raises(RuntimeError, match="^the session is finished; open a new one"):
        _ = s.new_fills


def test_an_empty_span_runs_nothing_and_reports_nothing_added():
    arrays = book_arrays()
    s = session(arrays, tx.BacktestConfig(max_position=5))
    advance(s, arrays, 1)
    advance(s, arrays, 0)
    assert s.next_row == 1 and s.new_fills == [] and s.new_audit_events == []


def test_positions_and_pending_are_copies():
    arrays = book_arrays()
    s = session(arrays, tx.BacktestConfig(max_position=5))
    advance(s, arrays, 1)
    positions, pending = s.positions, s.pending
    positions[0] = 99
    pending["remaining_quantity"] = 0
    assert s.positions.tolist() == [2, 0] and s.pending["remaining_quantity"][1] == 3


def test_a_market_without_rows_or_columns_has_nothing_to_run():
    empty = market(np.zeros((0, 3)))
    s = session(empty, tx.BacktestConfig(starting_cash=50.0))
    assert (s.next_row, s.end_row, s.cash, s.equity) == (0, 0, 50.0, 50.0)
    advance(s, empty, 0)
    assert fields.result(s.finish()) == fields.result(
        tx.run_backtest_matrix(**empty, config=tx.BacktestConfig(starting_cash=50.0))
    )


# ---- Refusals ----


def test_the_market_is_checked_once_when_the_session_opens():
    arrays = book_arrays()
    arrays["close"] = arrays["close"].copy()
    arrays["close"][2, 1] = np.inf
    with pytest.raises(ValueError, match="^market data contains non-finite values$"):
        session(arrays)
    arrays = book_arrays()
    with pytest.raises(ValueError, match="^start_row must be <= end_row$"):
        session(arrays, start_row=3, end_row=2)
    with pytest.raises(ValueError, match="^snapshot positions size must match column count$"):
        session(arrays, snapshot=tx.EngineSnapshot())
    with pytest.raises(ValueError, match="^open has unexpected dtype$"):
        session(arrays, open=np.zeros((3, 2), dtype=np.int64))
    with pytest.raises(ValueError, match="^market and target matrices must all match rows"):
        session(arrays, open=np.zeros((2, 2)))


def span(rows, cols):
    return (
        np.zeros((rows, cols), dtype=np.int64),
        np.zeros((rows, cols), dtype=np.int8),
        np.full((rows, cols), np.nan),
    )


@pytest.mark.parametrize(
    "orders, message",
    [
        (span(1, 3), "span matrices must all match span rows * cols"),
        ((*span(2, 2)[:2], np.full((1, 2), np.nan)), "span matrices must all match span rows"),
        ((*span(1, 2), np.zeros((2, 2))), "span matrices must all match span rows * cols"),
        (span(4, 2), "span runs past the session's end_row"),
        ((np.zeros((1, 2)), *span(1, 2)[1:]), "target_positions has unexpected dtype"),
        ((*span(1, 2)[:2], np.full(2, np.nan)), "limit_prices must be a 2D buffer"),
    ],
    ids=["columns", "rows", "stop prices", "past the end", "dtype", "dimensions"],
)
def test_a_span_that_does_not_fit_is_refused_and_changes_nothing(orders, message):
    s = session(book_arrays(), tx.BacktestConfig(max_position=5))
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        s.advance(*orders)
    assert s.next_row == 0
    s.advance(*span(3, 2))
    assert s.next_row == 3


def test_a_finished_session_refuses_to_run_or_finish_again():
    s = session(book_arrays())
    s.finish()
    with pytest.raises(RuntimeError, match="^the session is finished; open a new one"):
        s.advance(*span(1, 2))
    with pytest.raises(RuntimeError, match="^the session is finished"):
        s.finish()


def test_rows_run_without_the_interpreter_lock_and_the_session_refuses_other_threads():
    rows, cols = 3000, 200
    rng = np.random.default_rng(7)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, (rows, cols)), axis=0))
    arrays = market(close, targets=rng.integers(-5, 6, (rows, cols)))
    s = session(arrays, tx.BacktestConfig(max_position=5))
    orders = [arrays[name] for name in ORDERS]
    thread = threading.Thread(target=s.advance, args=orders)
    refused = 0
    thread.start()
    while thread.is_alive():
        try:
            _ = s.cash
        except RuntimeError as error:
            assert str(error) == "the session is running rows in another thread"
            refused += 1
    thread.join()
    # This thread ran Python the whole time and found the session busy.
    assert refused > 0
    assert s.next_row == rows
