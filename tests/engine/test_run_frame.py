"""The run frame: input checks, set-up, the empty-input shortcut, row ranges, snapshots,
marking, curves, the end-of-row kill switch and ledger stamping.

Every run here is quiet: targets equal the positions (or rows are masked out), so no order is
decided and the figures can be checked by hand from positions and closes alone.
"""

import math

import numpy as np
import pytest

import _tarvix as tx
import messages as msg
from market import NO_ROW_LIMIT, events, market, run
from market import snapshot_of as snapshot

NAN = float("nan")
T = tx.AuditEventType

PENDING = [
    "pending_parent_order_ids",
    "pending_target_positions",
    "pending_remaining_quantities",
    "pending_limit_prices",
    "pending_order_types",
    "pending_ready_indices",
    "pending_active",
]


def same(a, b):
    """Equality that treats NaN as equal to NaN, for lists of floats."""
    return len(a) == len(b) and all(
        x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b, strict=True)
    )


def snapshot_fields(s):
    names = [n for n in vars(tx.EngineSnapshot) if not n.startswith("_")]
    return {n: getattr(s, n) for n in names}


def ledger(result):
    return [
        (e.sequence, e.timestamp, e.order_id, e.parent_order_id, e.asset, e.type, e.quantity,
         e.remaining_quantity, e.price, e.cash_after, e.equity_after, e.value)
        for e in result.ledger
    ]


def audit(result):
    return [(e.timestamp, e.order_id, e.parent_order_id, e.asset, e.type, e.value)
            for e in result.audit_events]


# ---- Input checks ----

CLOSE = [[100.0, 50.0], [101.0, 51.0], [102.0, 52.0]]  # 3 rows, 2 columns
MATRICES = ["close", "high", "low", "volume", "bid", "ask", "target_positions", "order_types",
            "limit_prices"]
PRICES = ["close", "high", "low", "volume", "bid", "ask"]


def call(args, config=None, **options):
    return tx.run_backtest_matrix(**args, config=config or tx.BacktestConfig(), **options)


def resized(a, rows, cols):
    return np.ascontiguousarray(np.resize(a, (rows, cols)))


def with_config(**fields):
    def fault(args, config, options):
        for name, value in fields.items():
            setattr(config, name, value)
    return fault


def with_array(name, value):
    def fault(args, config, options):
        args[name] = value(args[name]) if callable(value) else value
    return fault


def with_options(**values):
    def fault(args, config, options):
        options.update(values)
    return fault


def poisoned(name, value):
    def poison(a):
        a = a.copy()
        a[2, 1] = value  # row 2 lies outside every run range used with it
        return a
    return with_array(name, poison)


CHECKS = (
    [("timestamps short", with_array("timestamps", np.arange(2, dtype=np.int64)), msg.TIMESTAMPS),
     ("timestamps long", with_array("timestamps", np.arange(4, dtype=np.int64)), msg.TIMESTAMPS)]
    + [(f"{m} size", with_array(m, lambda a: resized(a, 3, 3)), msg.MATRICES) for m in MATRICES]
    + [("order_types short", with_array("order_types", lambda a: resized(a, 1, 5)), msg.MATRICES),
       ("mask short", with_array("tradable_mask", np.ones(2, np.uint8)), msg.MASK),
       ("mask long", with_array("tradable_mask", np.ones(4, np.uint8)), msg.MASK),
       ("max positions", with_array("asset_max_positions", np.ones(3, np.int64)),
        msg.MAX_POSITIONS),
       ("notional limits", with_array("asset_notional_limits", np.ones(1)), msg.NOTIONAL_LIMITS),
       ("lot_size 0", with_config(lot_size=0), msg.PARAMETERS),
       ("max_position 0", with_config(max_position=0), msg.PARAMETERS),
       ("max_position negative", with_config(max_position=-2**63), msg.PARAMETERS),
       ("participation 0", with_config(max_participation_rate=0.0), msg.PARAMETERS),
       ("participation negative", with_config(max_participation_rate=-0.5), msg.PARAMETERS),
       ("participation NaN", with_config(max_participation_rate=NAN), msg.PARAMETERS),
       ("share cap 0", with_config(venue_volume_share_cap=0.0), msg.PARAMETERS),
       ("share cap above 1", with_config(venue_volume_share_cap=1.0000001), msg.PARAMETERS),
       ("share cap NaN", with_config(venue_volume_share_cap=NAN), msg.PARAMETERS),
       ("queue negative", with_config(queue_ahead_fraction=-1e-9), msg.PARAMETERS),
       ("queue 1", with_config(queue_ahead_fraction=1.0), msg.PARAMETERS),
       ("queue NaN", with_config(queue_ahead_fraction=NAN), msg.PARAMETERS),
       ("slice delay negative", with_config(child_slice_delay_steps=-1), msg.PARAMETERS),
       ("start after end", with_options(start_row=3, end_row=2), msg.ROW_RANGE),
       ("start after rows", with_options(start_row=4), msg.ROW_RANGE),
       ("start far after rows", with_options(start_row=2**64 - 1, end_row=2**64 - 1),
        msg.ROW_RANGE)]
    + [(f"{m} {v}", poisoned(m, v), msg.NON_FINITE) for m in PRICES for v in (NAN, math.inf)]
    + [("close -inf", poisoned("close", -math.inf), msg.NON_FINITE),
       ("snapshot positions", with_options(snapshot=snapshot([0, 0, 0])), msg.SNAPSHOT_POSITIONS),
       ("default snapshot", with_options(snapshot=tx.EngineSnapshot()), msg.SNAPSHOT_POSITIONS)]
    + [(f"{p} long", with_options(snapshot=snapshot([0, 0], **{p: getattr(three, p)})),
        msg.SNAPSHOT_PENDING) for three in [snapshot([0, 0, 0])] for p in PENDING]
    + [(f"{p} empty", with_options(snapshot=snapshot([0, 0], **{p: []})), msg.SNAPSHOT_PENDING)
       for p in PENDING]
)


@pytest.mark.parametrize("fault, message", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_each_check_and_its_message(fault, message):
    args, config, options = market(CLOSE), tx.BacktestConfig(), {"end_row": 2}
    fault(args, config, options)
    with pytest.raises(ValueError) as err:
        call(args, config, **options)
    assert err.value.args == (message,)


def test_boundary_values_pass_the_checks():
    args = market(CLOSE, limit_prices=np.nan)
    args["limit_prices"][1, 1] = math.inf
    config = tx.BacktestConfig(max_participation_rate=1e-300, venue_volume_share_cap=1.0,
                               queue_ahead_fraction=0.9999999, child_slice_delay_steps=0)
    config.venue_volume_share_cap = 5e-324
    for options in ({}, {"start_row": 3}, {"start_row": 2, "end_row": 2}, {"end_row": 2**64 - 1}):
        end = min(options.get("end_row", 3), 3)
        assert call(args, config, **options).snapshot.next_row == end


# One fault per check, in the order the checks run.
CHAIN = [
    (with_array("timestamps", np.arange(5, dtype=np.int64)), msg.TIMESTAMPS),
    (with_array("limit_prices", lambda a: resized(a, 3, 1)), msg.MATRICES),
    (with_array("tradable_mask", np.ones(1, np.uint8)), msg.MASK),
    (with_array("asset_max_positions", np.ones(5, np.int64)), msg.MAX_POSITIONS),
    (with_array("asset_notional_limits", np.ones(5)), msg.NOTIONAL_LIMITS),
    (with_config(child_slice_delay_steps=-3), msg.PARAMETERS),
    (with_options(start_row=2, end_row=1), msg.ROW_RANGE),
    (poisoned("ask", NAN), msg.NON_FINITE),
    (with_options(snapshot=snapshot([0], pending_active=[0, 0, 0])), msg.SNAPSHOT_POSITIONS),
]


@pytest.mark.parametrize("first", range(len(CHAIN)))
def test_checks_run_in_order(first):
    # Faults first..last are all present; only the first of them is reported.
    args, config, options = market(CLOSE), tx.BacktestConfig(), {}
    for fault, _ in CHAIN[first:]:
        fault(args, config, options)
    with pytest.raises(ValueError) as err:
        call(args, config, **options)
    assert err.value.args == (CHAIN[first][1],)


def test_snapshot_positions_are_checked_before_its_pending_vectors():
    bad = snapshot([0, 0], pending_active=[0, 0, 0])
    with pytest.raises(ValueError, match=f"^{msg.SNAPSHOT_PENDING}$"):
        call(market(CLOSE), snapshot=bad)
    bad.positions = [0]
    with pytest.raises(ValueError, match=f"^{msg.SNAPSHOT_POSITIONS}$"):
        call(market(CLOSE), snapshot=bad)


# ---- Empty input ----

@pytest.mark.parametrize("shape", [(0, 2), (3, 0), (0, 0)])
def test_empty_input_returns_the_initial_state_before_any_check(shape):
    args = market(np.zeros(shape))
    args["timestamps"] = np.arange(7, dtype=np.int64)
    args["high"] = np.zeros((5, 5))
    args["tradable_mask"] = np.ones(9, np.uint8)
    config = tx.BacktestConfig(starting_cash=250.0, lot_size=0, max_position=0)
    result = call(args, config, snapshot=snapshot([1, 2, 3], cash=-7.0), start_row=9, end_row=4)
    assert (result.ending_cash, result.ending_equity) == (250.0, 250.0)
    for name in ["pnl", "turnover", "total_fees", "total_borrow_cost", "total_cash_yield",
                 "peak_equity", "max_drawdown", "submitted_orders", "filled_orders",
                 "rejected_orders", "halted_by_risk"]:
        assert getattr(result, name) == 0, name
    for name in ["equity_curve", "cash_curve", "adjustment_factors", "fills", "audit_events",
                 "ledger"]:
        assert getattr(result, name) == [], name
    assert result.positions.shape == (0,)
    expected = snapshot_fields(tx.EngineSnapshot())
    expected.update(cash=250.0, peak_equity=250.0)
    assert snapshot_fields(result.snapshot) == expected


# ---- A fresh quiet run ----

def test_fresh_quiet_run():
    config = tx.BacktestConfig(starting_cash=5000.0)
    result = run(CLOSE, config=config, timestamps=[7, 8, 9])
    assert result.equity_curve == result.cash_curve == [5000.0] * 3
    assert result.positions.tolist() == [0] * 6 and result.adjustment_factors == [1.0] * 6
    assert (result.ending_cash, result.ending_equity, result.pnl) == (5000.0, 5000.0, 0.0)
    assert (result.peak_equity, result.max_drawdown, result.halted_by_risk) == (5000.0, 0.0, False)
    assert result.audit_events == [] and result.ledger == [] and result.fills == []
    expected = snapshot_fields(tx.EngineSnapshot())
    expected.update(next_row=3, cash=5000.0, peak_equity=5000.0, positions=[0, 0],
                    **{p: [0, 0] for p in PENDING})
    expected["pending_limit_prices"] = [NAN, NAN]
    got = snapshot_fields(result.snapshot)
    assert same(got.pop("pending_limit_prices"), expected.pop("pending_limit_prices"))
    assert got == expected


# ---- Marking, curves, peak and drawdown ----

# Two columns, lot_size 10, positions [3, -1], cash 1000. Row equity = 1000 + 30 c0 - 10 c1.
MARK_CLOSE = [[10.0, 50.0], [12.0, 40.0], [9.0, 45.0], [11.0, 30.0]]
MARK_EQUITY = [800.0, 960.0, 820.0, 1030.0]


def mark_run(**config_fields):
    config = tx.BacktestConfig(starting_cash=900.0, lot_size=10, max_position=10, **config_fields)
    return run(MARK_CLOSE, config=config, targets=[3, -1], timestamps=[5, 6, 7, 8],
               snapshot=snapshot([3, -1], cash=1000.0, next_ledger_sequence=41, next_row=17))


def test_marking_values_positions_at_the_close():
    result = mark_run()
    assert result.equity_curve == MARK_EQUITY
    assert result.cash_curve == [1000.0] * 4
    assert result.positions.tolist() == [3, -1] * 4
    assert result.adjustment_factors == [1.0] * 8
    # Peak starts at the restored 1000; the worst end-of-row drawdown is row 0's 200 / 1000.
    assert result.peak_equity == 1030.0 and result.max_drawdown == 0.2
    assert (result.ending_cash, result.ending_equity) == (1000.0, 1030.0)
    assert result.pnl == 1030.0 - 900.0  # measured from starting_cash, not the snapshot's cash
    assert result.snapshot.peak_equity == 1030.0 and result.snapshot.positions == [3, -1]
    assert not result.halted_by_risk


def test_without_mark_to_market_equity_is_cash():
    result = mark_run(mark_to_market=False)
    assert result.equity_curve == result.cash_curve == [1000.0] * 4
    assert (result.ending_equity, result.peak_equity, result.max_drawdown) == (1000.0, 1000.0, 0.0)


def test_snapshot_loaded_event_and_its_ledger_entry():
    result = mark_run()
    assert audit(result) == [(5, 0, 0, -1, T.SNAPSHOT_LOADED, 17.0)]
    # equity_after starts as the restored peak and is restamped at every row close.
    assert ledger(result) == [(41, 5, 0, 0, -1, T.SNAPSHOT_LOADED, 0, 0, 0.0, 1000.0, 1030.0, 17.0)]
    assert result.snapshot.next_ledger_sequence == 42


# ---- Row ranges ----

TEN = [100.0 + r for r in range(10)]


def ten_run(**options):
    config = tx.BacktestConfig(max_position=5)
    return run(TEN, config=config, targets=2, timestamps=np.arange(10) * 100,
               snapshot=snapshot([2], cash=1000.0), **options)


def test_sub_range_leaves_other_rows_at_initial_values():
    result = ten_run(start_row=5, end_row=9)
    assert result.equity_curve == [0.0] * 5 + [1210.0, 1212.0, 1214.0, 1216.0] + [0.0]
    assert result.cash_curve == [0.0] * 5 + [1000.0] * 4 + [0.0]
    assert result.positions.tolist() == [0] * 5 + [2] * 4 + [0]
    assert result.adjustment_factors == [1.0] * 10
    assert result.snapshot.next_row == 9 and result.ending_equity == 1216.0
    assert audit(result)[0][0] == 500  # the first row of the run stamps SNAPSHOT_LOADED


def test_end_row_beyond_the_rows_means_the_last_row():
    for end_row in (10, 11, NO_ROW_LIMIT):
        result = ten_run(start_row=8, end_row=end_row)
        assert result.snapshot.next_row == 10
        assert result.equity_curve[8:] == [1216.0, 1218.0]


@pytest.mark.parametrize("start", [0, 4, 10])
def test_run_of_no_row(start):
    result = ten_run(start_row=start, end_row=start)
    assert result.equity_curve == result.cash_curve == [0.0] * 10
    assert result.positions.tolist() == [0] * 10 and result.adjustment_factors == [1.0] * 10
    assert result.ending_equity == result.ending_cash == 1000.0
    assert result.pnl == 1000.0 - 1e6 and result.max_drawdown == 0.0
    assert result.snapshot.next_row == start and result.snapshot.positions == [2]
    # No row closes, so the entry keeps the restored peak; with no row of the run at all, the
    # last row's time stamp is used.
    assert ledger(result) == [(1, min(start, 9) * 100, 0, 0, -1, T.SNAPSHOT_LOADED, 0, 0, 0.0,
                               1000.0, 1000.0, 0.0)]
    fresh = run(TEN, start_row=start, end_row=start)
    assert fresh.audit_events == [] and fresh.ending_equity == 1e6 and fresh.pnl == 0.0


# ---- Kill switch at row close, and ledger stamping ----

# One column, 5 lots, cash 1000: row equities 1500, 1550, 1450, 1475; peak 1550 from row 1.
FALL_CLOSE = [100.0, 110.0, 90.0, 95.0]


def live_slot(**extra):
    fields = dict(pending_parent_order_ids=[3], pending_target_positions=[9],
                  pending_remaining_quantities=[4], pending_limit_prices=[101.5],
                  pending_order_types=[1], pending_ready_indices=[2], pending_active=[1])
    fields.update(extra)
    return fields


def masked(rows, **fields):
    """Config fields and arrays that keep every row masked out without cancelling orders."""
    config = tx.BacktestConfig(starting_cash=1000.0, cancel_orders_outside_session=False)
    for name, value in fields.items():
        setattr(config, name, value)
    return config, np.zeros(rows, np.uint8)


def test_kill_switch_fires_at_row_close():
    config, mask = masked(4, max_drawdown_pct=0.05)
    start = snapshot([5], next_ledger_sequence=7, next_row=4, **live_slot())
    result = run(FALL_CLOSE, config=config, tradable_mask=mask, snapshot=start,
                 timestamps=[10, 20, 30, 40])
    d = 100.0 / 1550.0
    assert result.equity_curve == [1500.0, 1550.0, 1450.0, 1475.0]
    assert audit(result) == [(10, 0, 0, -1, T.SNAPSHOT_LOADED, 4.0),
                             (30, 0, 0, -1, T.RISK_KILL_SWITCH, d)]
    # The earlier entry keeps the equity of the last row closed before the newer one; the
    # newest carries the tripping equity until later rows restamp it.
    assert ledger(result) == [
        (7, 10, 0, 0, -1, T.SNAPSHOT_LOADED, 0, 0, 0.0, 1000.0, 1550.0, 4.0),
        (8, 30, 0, 0, -1, T.RISK_KILL_SWITCH, 0, 0, 0.0, 1000.0, 1475.0, d),
    ]
    assert result.halted_by_risk and result.snapshot.halted_by_risk
    assert result.max_drawdown == d and result.peak_equity == 1550.0
    # Every order slot is cleared.
    s = result.snapshot
    assert [getattr(s, p) for p in PENDING if p != "pending_limit_prices"] == [[0]] * 6
    assert math.isnan(s.pending_limit_prices[0])


def test_kill_switch_entry_keeps_the_tripping_equity_on_the_last_row():
    config, mask = masked(3, max_drawdown_pct=0.05)
    result = run(FALL_CLOSE[:3], config=config, tradable_mask=mask, snapshot=snapshot([5]))
    assert ledger(result)[-1][9:] == (1000.0, 1450.0, 100.0 / 1550.0)


def test_halted_snapshot_stays_halted_and_fires_no_second_switch():
    config, mask = masked(4, max_drawdown_pct=0.05)
    first = run(FALL_CLOSE, config=config, tradable_mask=mask, snapshot=snapshot([5]))
    config.cancel_orders_outside_session = True
    second = run([80.0, 80.0], config=config, snapshot=first.snapshot)
    assert second.halted_by_risk and second.snapshot.halted_by_risk
    assert events(second) == [(T.SNAPSHOT_LOADED, -1, 4.0)]
    assert second.equity_curve == [1400.0, 1400.0]
    assert second.max_drawdown == 150.0 / 1550.0  # against the carried peak


def test_negative_limit_fires_at_the_first_row_close():
    config = tx.BacktestConfig(max_drawdown_pct=-0.5)
    result = run([100.0, 100.0, 100.0], config=config, timestamps=[3, 4, 5])
    assert audit(result) == [(3, 0, 0, -1, T.RISK_KILL_SWITCH, 0.0)]
    assert ledger(result) == [(1, 3, 0, 0, -1, T.RISK_KILL_SWITCH, 0, 0, 0.0, 1e6, 1e6, 0.0)]
    assert result.halted_by_risk and result.snapshot.next_ledger_sequence == 2


def test_default_limit_fires_only_when_equity_turns_negative():
    # Peak 500: equity 500, -250, 1000; the drawdown of row 1 is 750 / 500 = 1.5.
    config, mask = masked(3)
    result = run([300.0, 150.0, 400.0], config=config, tradable_mask=mask,
                 snapshot=snapshot([5], cash=-1000.0, peak_equity=500.0))
    assert result.equity_curve == [500.0, -250.0, 1000.0]
    assert events(result, T.RISK_KILL_SWITCH) == [(T.RISK_KILL_SWITCH, -1, 1.5)]
    assert result.max_drawdown == 1.5 and result.peak_equity == 1000.0


def test_no_drawdown_without_a_positive_peak():
    config, mask = masked(3, max_drawdown_pct=0.0)
    result = run([100.0, 50.0, 10.0], config=config, tradable_mask=mask,
                 snapshot=snapshot([1], cash=-500.0, peak_equity=0.0))
    assert result.equity_curve == [-400.0, -450.0, -490.0]
    assert result.max_drawdown == 0.0 and not result.halted_by_risk
    assert result.peak_equity == 0.0


# ---- Snapshot round trip ----

RESUME_CLOSE = [[10.0, 20.0], [12.0, 18.0], [13.0, 19.0], [9.0, 25.0], [11.0, 21.0], [8.0, 30.0]]
CARRIED = dict(total_fees=1.5, total_borrow_cost=0.25, total_cash_yield=0.5, turnover=777.0,
               submitted_orders=4, filled_orders=3, rejected_orders=2, next_parent_order_id=5,
               next_child_order_id=1000009, next_ledger_sequence=12)


def resume_run(snap, **options):
    config = tx.BacktestConfig(max_position=5)
    return run(RESUME_CLOSE, config=config, targets=[4, -2], snapshot=snap,
               timestamps=np.arange(6) + 1000, **options)


def test_resumed_run_continues_the_book():
    start = snapshot([4, -2], cash=5000.0, peak_equity=5050.0, **CARRIED)
    whole = resume_run(start)
    head = resume_run(start, end_row=3)
    tail = resume_run(head.snapshot, start_row=head.snapshot.next_row)
    # Equity = 5000 + 4 c0 - 2 c1.
    assert whole.equity_curve == [5000.0, 5012.0, 5014.0, 4986.0, 5002.0, 4972.0]
    assert head.equity_curve[:3] + tail.equity_curve[3:] == whole.equity_curve
    assert head.equity_curve[3:] == tail.equity_curve[:3] == [0.0] * 3
    assert head.positions.tolist()[:6] + tail.positions.tolist()[6:] == whole.positions.tolist()
    assert head.cash_curve[:3] + tail.cash_curve[3:] == whole.cash_curve
    for name in ["ending_cash", "ending_equity", "pnl", "peak_equity", "turnover", "total_fees",
                 "total_borrow_cost", "total_cash_yield", "submitted_orders", "filled_orders",
                 "rejected_orders", "halted_by_risk"]:
        assert getattr(tail, name) == getattr(whole, name), name
    # The peak of 5050 carries through both halves; max_drawdown restarts in each run.
    assert whole.max_drawdown == (5050.0 - 4972.0) / 5050.0
    assert tail.max_drawdown == whole.max_drawdown
    assert head.max_drawdown == (5050.0 - 5000.0) / 5050.0
    # Ids, counters and totals travel unchanged; the ledger numbering goes on.
    for name, value in CARRIED.items():
        if name != "next_ledger_sequence":
            assert getattr(tail.snapshot, name) == value, name
    assert [e.sequence for e in head.ledger + tail.ledger] == [12, 13]
    assert tail.snapshot.next_ledger_sequence == 14 and whole.snapshot.next_ledger_sequence == 13
    assert audit(tail) == [(1003, 0, 0, -1, T.SNAPSHOT_LOADED, 3.0)]
    assert tail.ledger[0].cash_after == 5000.0 and tail.ledger[0].equity_after == 4972.0
    tail_fields, whole_fields = snapshot_fields(tail.snapshot), snapshot_fields(whole.snapshot)
    for fields in (tail_fields, whole_fields):
        del fields["next_ledger_sequence"]
        assert all(math.isnan(x) for x in fields.pop("pending_limit_prices"))
    assert tail_fields == whole_fields


def test_snapshot_next_row_does_not_choose_the_start():
    start = snapshot([4, -2], cash=5000.0, next_row=5)
    result = resume_run(start, start_row=1, end_row=2)
    assert result.equity_curve == [0.0, 5012.0] + [0.0] * 4
    assert result.snapshot.next_row == 2 and events(result)[0][2] == 5.0


def test_order_slots_travel_through_masked_rows_unchanged():
    config, mask = masked(3)
    slots = {p: v * 2 for p, v in live_slot(pending_order_types=[7], pending_active=[5]).items()}
    slots["pending_active"] = [5, 0]
    slots["pending_parent_order_ids"] = [3, 0]
    slots["pending_limit_prices"] = [101.5, NAN]
    start = snapshot([1, 0], **slots)
    result = run([[100.0, 10.0]] * 3, config=config, tradable_mask=mask, snapshot=start)
    s = result.snapshot
    assert s.pending_parent_order_ids == [3, 0]
    assert s.pending_target_positions == [9, 9] and s.pending_remaining_quantities == [4, 4]
    assert s.pending_order_types == [7, 7]  # carried without being checked
    assert s.pending_ready_indices == [2, 2]
    assert s.pending_active == [1, 0]  # any non-zero value is a live order
    assert s.pending_limit_prices[0] == 101.5 and math.isnan(s.pending_limit_prices[1])
    assert result.snapshot.positions == [1, 0]


def test_runs_are_deterministic_and_leave_the_snapshot_untouched():
    start = snapshot([4, -2], cash=5000.0, **CARRIED)
    before = snapshot_fields(start)
    first, second = resume_run(start), resume_run(start)
    for name in ["equity_curve", "cash_curve", "adjustment_factors"]:
        assert getattr(first, name) == getattr(second, name)
    assert ledger(first) == ledger(second) and audit(first) == audit(second)
    assert first.positions.tolist() == second.positions.tolist()
    after = snapshot_fields(start)
    assert same(after.pop("pending_limit_prices"), before.pop("pending_limit_prices"))
    assert after == before
