"""Invariants of matrix backtests that hold for any input, checked on random markets and
configurations: determinism, ledger numbering, resumption from a snapshot, and the only ways a
position can change."""

import math

from hypothesis import given
from hypothesis import strategies as st

import _tarvix as tx
import result_fields as fields
from reliability.backtest_strategies import backtests, budget, run, shape

A = tx.AuditEventType


@budget(150)
@given(backtests(), st.data())
def test_identical_inputs_give_identical_results(backtest, data):
    arrays, config = backtest
    rows, _ = shape(arrays)
    start = data.draw(st.integers(0, rows))
    options = dict(start_row=start, end_row=data.draw(st.integers(start, rows + 1)))
    first = run(arrays, config, **options)
    again = run(arrays, config, **options)
    method = tx.Backtester().run_matrix(**arrays, config=config, **options)
    assert fields.result(again) == fields.result(first)
    assert fields.result(method) == fields.result(first)
    # Also from a snapshot, with the random latency generator seeded afresh.
    resumed = [run(arrays, config, snapshot=first.snapshot, start_row=start) for _ in range(2)]
    assert fields.result(resumed[0]) == fields.result(resumed[1])


@budget(100)
@given(backtests(), st.data())
def test_ledger_sequences_rise_by_one_and_continue_across_a_snapshot(backtest, data):
    arrays, config = backtest
    rows, _ = shape(arrays)
    split = data.draw(st.integers(0, rows))
    first = run(arrays, config, end_row=split)
    second = run(arrays, config, snapshot=first.snapshot, start_row=split)
    expected = 1
    for result in (first, second):
        for entry in result.ledger:
            assert entry.sequence == expected
            expected += 1
        assert result.snapshot.next_ledger_sequence == expected
    assert second.ledger[0].type == A.SNAPSHOT_LOADED


@budget(200)
@given(backtests(jitter=False, splits=False), st.data())
def test_a_split_run_resumed_from_its_snapshot_equals_the_single_run(backtest, data):
    # Nothing that restarts on resume is in play: no random latency draw (the generator is
    # seeded again) and no split (the adjustment factors start again from 1.0). The kill switch
    # may fire: peak equity and the halt travel in the snapshot.
    arrays, config = backtest
    rows, _ = shape(arrays)
    k = data.draw(st.integers(0, rows - 1))
    single = run(arrays, config)
    first = run(arrays, config, end_row=k)
    second = run(arrays, config, snapshot=first.snapshot, start_row=k)

    for name in ("ending_cash", "ending_equity", "pnl", "turnover", "total_fees",
                 "total_borrow_cost", "total_cash_yield", "peak_equity", "submitted_orders",
                 "filled_orders", "rejected_orders", "halted_by_risk"):
        assert fields.plain(getattr(second, name)) == fields.plain(getattr(single, name)), name
    # max_drawdown starts again at 0 in each part; the larger of the two is the single run's.
    assert max(first.max_drawdown, second.max_drawdown) == single.max_drawdown
    # Only the ledger moved on by the SNAPSHOT_LOADED entry.
    assert fields.snapshot(second.snapshot, without=["next_ledger_sequence"]) == fields.snapshot(
        single.snapshot, without=["next_ledger_sequence"])
    assert second.snapshot.next_ledger_sequence == single.snapshot.next_ledger_sequence + 1

    # Series: the rows of each part come from the run that covered them.
    cols = shape(arrays)[1]
    for name in ("equity_curve", "cash_curve"):
        joined = list(getattr(first, name))[:k] + list(getattr(second, name))[k:]
        assert fields.plain(joined) == fields.plain(list(getattr(single, name))), name
    joined = list(first.positions[: k * cols]) + list(second.positions[k * cols:])
    assert joined == list(single.positions)
    assert list(second.adjustment_factors) == list(single.adjustment_factors)

    # Events: the parts joined, without the SNAPSHOT_LOADED of the second.
    assert second.audit_events[0].type == A.SNAPSHOT_LOADED
    assert fields.fills(first) + fields.fills(second) == fields.fills(single)
    assert fields.audit(first) + fields.audit(second)[1:] == fields.audit(single)
    # Ledger entries match but for two things: in the second part the sequence is one
    # higher (after SNAPSHOT_LOADED), and the first part's last entry keeps the equity stamp
    # of the first part's last row.
    n = len(first.ledger)
    assert len(single.ledger) == n + len(second.ledger) - 1
    unstamped = [name for name in fields.LEDGER if name != "equity_after"]
    for i, (entry, expected) in enumerate(zip(first.ledger, single.ledger[:n], strict=True)):
        names = fields.LEDGER if i < n - 1 else unstamped
        assert fields.record(entry, names) == fields.record(expected, names)
    for entry, expected in zip(second.ledger[1:], single.ledger[n:], strict=True):
        assert entry.sequence == expected.sequence + 1
        assert fields.record(entry, fields.LEDGER[1:]) == fields.record(expected, fields.LEDGER[1:])


# ---- Positions change only through their causes ----

def wrap(x):
    """x as a two's-complement int64."""
    x %= 2**64
    return x - 2**64 if x >= 2**63 else x


def saturate(x):
    """A double as int64, saturating at the range, NaN giving 0."""
    if math.isnan(x):
        return 0
    if x >= 2.0**63:
        return 2**63 - 1
    if x < -(2.0**63):
        return -(2**63)
    return int(x)


def floor(x):
    return float(math.floor(x)) if math.isfinite(x) else x


def round_half_away(x):
    if not math.isfinite(x):
        return x
    a = abs(x)
    f = math.floor(a)
    if a - f >= 0.5:
        f += 1
    return float(f) if x >= 0 else -float(f)


def lifecycle(q, r, arrays, config):
    """Positions after row r's futures rolls, corporate actions and option expiries: the only
    steps before trading that move positions."""
    cols = len(q)
    close = arrays["close"][r]
    lot = config.lot_size
    for f in config.future_rolls:
        if (f.roll_timestamp == r and 0 <= f.from_asset < cols and 0 <= f.to_asset < cols
                and q[f.from_asset] != 0):
            moved, q[f.from_asset] = q[f.from_asset], 0
            q[f.to_asset] = wrap(q[f.to_asset] + moved)
    for a in config.corporate_actions:
        if a.ex_date_timestamp != r or not 0 <= a.asset < cols:
            continue
        c, x = a.asset, a.ratio_or_amount
        if a.action_type == tx.CorporateActionType.SPLIT and x > 0:
            q[c] = saturate(round_half_away(x * float(q[c])))
        elif a.action_type == tx.CorporateActionType.DIVIDEND:
            paid = float(wrap(q[c] * lot)) * x
            if config.dividend_reinvestment and paid > 0 and close[c] > 0:
                k = saturate(floor(paid / (float(lot) * close[c])))
                if k > 0:
                    q[c] = wrap(q[c] + k)
        elif a.action_type == tx.CorporateActionType.DELISTING:
            q[c] = 0
    for col, inst in enumerate(config.instruments[:cols]):
        if (inst.type in (tx.InstrumentType.OPTION_CALL, tx.InstrumentType.OPTION_PUT)
                and inst.expiry_timestamp == r and q[col] != 0):
            if (col if inst.underlying_asset < 0 else inst.underlying_asset) < cols:
                q[col] = 0


@budget(200)
@given(backtests(), st.data())
def test_positions_change_only_through_their_causes(backtest, data):
    # Booked fills, margin liquidation, rolls, expiry, splits, dividend reinvestment and
    # delistings: a model of exactly these reproduces every row of the position history.
    arrays, config = backtest
    rows, cols = shape(arrays)
    start = data.draw(st.integers(0, rows - 1))
    result = run(arrays, config, start_row=start)
    history = result.positions.reshape(rows, cols)

    booked = {}
    for f in result.fills:
        booked[f.timestamp, f.asset] = booked.get((f.timestamp, f.asset), 0) + f.quantity
    for e in result.audit_events:
        if e.type == A.ORDER_REJECTED_CASH:
            booked.pop((e.timestamp, e.asset), None)
    liquidated = [(e.timestamp, e.asset) for e in result.audit_events
                  if e.type == A.MARGIN_LIQUIDATION]

    q = [0] * cols
    assert list(history[:start].ravel()) == [0] * (start * cols)
    for r in range(start, rows):
        lifecycle(q, r, arrays, config)
        q = [wrap(q[c] + booked.get((r, c), 0)) for c in range(cols)]
        assert list(history[r]) == q, f"row {r}"
        for t, c in liquidated:  # after marking, so it shows from the next row on
            if t == r:
                q[c] = 0
    assert list(result.snapshot.positions) == q
