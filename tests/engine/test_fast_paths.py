"""Bounded sums decide exactly what the column-order sums decide, on the knife edge too.

Books of 8 columns or more settle some leverage, peak and drawdown tests from a sum added in any
order plus a rounding-error bound, and add the columns in order only where the bound cannot
settle the test. Narrower books always add in column order. Padding a narrow book with flat
columns (no position, no target) adds only +0.0 terms to every sum, so the padded run has to
reproduce the narrow one bit for bit. These tests put each threshold within a few units in the
last place of the exact figure, or a tiny relative distance from it, and compare the two runs.
"""

import math

import numpy as np
import pytest

import _tarvix as tx
import result_fields as fields
from book import Order, config, pending, snapshot
from market import run

T = tx.AuditEventType
NARROW = 5  # always the column-order sums
WIDE = 40  # bounded sums wherever they can decide
CASES = 60

def widen(matrix, fill):
    """The narrow matrix with flat columns appended up to WIDE."""
    matrix = np.asarray(matrix)
    out = np.full((matrix.shape[0], WIDE), fill, dtype=matrix.dtype)
    out[:, : matrix.shape[1]] = matrix
    return out


def run_both(cfg, close, targets, positions, cash, peak, spread=0.0):
    """The same book run narrow and padded to WIDE columns."""
    runs = []
    for width in (NARROW, WIDE):
        c = np.asarray(close, dtype=np.float64)
        t = np.asarray(targets, dtype=np.int64)
        p = list(positions)
        if width == WIDE:
            c, t, p = widen(c, 100.0), widen(t, 0), p + [0] * (WIDE - NARROW)
        runs.append(
            run(
                c,
                config=cfg,
                snapshot=snapshot(p, cash=cash, peak_equity=peak),
                targets=t,
                bid=c - spread,
                ask=c + spread,
            )
        )
    return runs


def assert_same_run(narrow, wide):
    """Every reported value of the narrow run, and nothing more in the padded one."""
    assert fields.record(wide, fields.SCALARS) == fields.record(narrow, fields.SCALARS)
    assert fields.plain(wide.equity_curve) == fields.plain(narrow.equity_curve)
    assert fields.plain(wide.cash_curve) == fields.plain(narrow.cash_curve)
    rows = len(narrow.equity_curve)
    history = np.asarray(wide.positions).reshape(rows, WIDE)
    assert (history[:, :NARROW] == np.asarray(narrow.positions).reshape(rows, NARROW)).all()
    assert not history[:, NARROW:].any()
    assert fields.fills(wide) == fields.fills(narrow)
    assert fields.audit(wide) == fields.audit(narrow)
    assert fields.ledger(wide) == fields.ledger(narrow)
    assert fields.record(wide.snapshot, fields.SNAPSHOT_SCALARS) == fields.record(
        narrow.snapshot, fields.SNAPSHOT_SCALARS
    )
    for name in fields.SNAPSHOT_VECTORS:
        w, n = list(getattr(wide.snapshot, name)), list(getattr(narrow.snapshot, name))
        assert fields.plain(w[:NARROW]) == fields.plain(n)


def near(rng, edge):
    """A threshold within a few ulps of `edge`, or a tiny relative distance from it."""
    if rng.random() < 0.5:
        value = edge
        for _ in range(abs(int(rng.integers(-4, 5)))):
            value = math.nextafter(value, math.inf if rng.random() < 0.5 else -math.inf)
        return value
    return edge * (1.0 + float(rng.choice([-1, 1])) * 10.0 ** float(rng.uniform(-16, -11)))


def gross(lots, close, lot_size):
    """Gross notional added in column order, as the leverage tests define it."""
    total = 0.0
    for q, p in zip(lots, close, strict=True):
        total += abs(float(q * lot_size) * float(p))
    return total


def equity(cash, lots, close, lot_size):
    total = cash
    for q, p in zip(lots, close, strict=True):
        total += float(q * lot_size) * float(p)
    return total


def leverage(g, cash):
    return g / cash if cash > 1.0 else g


def random_book(rng):
    """Lot size, positions and one row of close prices; one row, so that no later row's
    equity can move the peak."""
    lot_size = int(rng.choice([1, 1, 10]))
    positions = [int(x) for x in rng.integers(-30, 31, NARROW)]
    close = rng.uniform(20.0, 200.0, (1, NARROW)).round(int(rng.integers(2, 9)))
    return lot_size, positions, close


def test_prospective_leverage_at_the_ceiling():
    rng = np.random.default_rng(20240611)
    flips = set()
    for _ in range(CASES):
        lot_size, positions, close = random_book(rng)
        cash = float(rng.uniform(5e3, 5e5))
        # One asset grows its position; the others shrink theirs or keep them, which keeps the
        # row gate clear of the ceiling set at the growing asset's prospective leverage.
        probe = int(rng.integers(NARROW))
        neighbour = (probe + 1) % NARROW
        positions[neighbour] = 25
        targets = [p - int(np.sign(p)) * int(rng.integers(0, 3)) for p in positions]
        targets[neighbour] = 0
        side = int(np.sign(positions[probe])) or 1
        targets[probe] = positions[probe] + side * int(rng.integers(31, 60))
        book = list(positions)
        book[probe] = targets[probe]
        edge = leverage(gross(book, close[0], lot_size), cash)
        ceiling = near(rng, edge)
        cfg = config(
            lot_size=lot_size, max_gross_leverage=ceiling, slippage_model=tx.SlippageModel.NONE
        )
        narrow, wide = run_both(cfg, close, [targets], positions, cash, cash)
        assert_same_run(narrow, wide)
        rejected = [e for e in narrow.audit_events if e.type == T.ORDER_REJECTED_LEVERAGE]
        expected = [(probe, edge)] if edge > ceiling else []
        assert [(e.asset, e.value) for e in rejected] == expected
        flips.add(edge > ceiling)
    assert flips == {True, False}


def test_peak_and_drawdown_after_each_booking():
    rng = np.random.default_rng(7781)
    outcomes = set()
    for case in range(CASES):
        lot_size, positions, close = random_book(rng)
        spread = float(rng.uniform(0.01, 0.5))
        cash = float(rng.uniform(1e6, 1e7))
        # Several assets trade at the quote away from the close, so each booking lowers the
        # equity a little: the first booking's equity is the row's highest.
        moved = sorted(rng.choice(NARROW, int(rng.integers(2, NARROW + 1)), replace=False))
        targets = list(positions)
        for c in moved:
            targets[c] += int(rng.choice([-1, 1])) * int(rng.integers(1, 20))
        booked_cash, book, after = cash, list(positions), []
        for c in moved:
            q = targets[c] - book[c]
            price = close[0][c] + spread if q > 0 else close[0][c] - spread
            booked_cash = booked_cash - float(q * lot_size) * price - 0.0
            book[c] = targets[c]
            after.append(equity(booked_cash, book, close[0], lot_size))
        assert after == sorted(after, reverse=True)
        if case % 2 == 0:
            # The peak sits at the first booking's equity, give or take an ulp: it is either
            # raised to that equity or kept.
            peak, limit = near(rng, after[0]), 1.0
        else:
            # The drawdown limit sits at the drawdown of one booking: the kill switch fires at
            # that booking or not at all in the row.
            peak = after[0] * 1.01
            k = int(rng.integers(len(after)))
            limit = near(rng, (peak - after[k]) / peak)
        cfg = config(
            lot_size=lot_size,
            max_drawdown_pct=limit,
            use_bid_ask_execution=True,
            slippage_model=tx.SlippageModel.NONE,
            max_gross_leverage=1e300,
        )
        narrow, wide = run_both(cfg, close, [targets], positions, cash, peak, spread)
        assert_same_run(narrow, wide)
        if case % 2 == 0:
            assert narrow.peak_equity == max(peak, after[0])
            outcomes.add(("peak raised", after[0] > peak))
        else:
            fired = [d > limit for d in ((peak - e) / peak for e in after)]
            first = fired.index(True) if True in fired else None
            kills = [e for e in narrow.audit_events if e.type == T.RISK_KILL_SWITCH]
            if first is not None:
                assert kills[0].value == (peak - after[first]) / peak
                assert narrow.filled_orders == first + 1
            outcomes.add(("kill in booking", first is not None))
    assert len(outcomes) == 4


def test_row_gate_at_the_ceiling():
    rng = np.random.default_rng(99)
    gated = set()
    for _ in range(CASES):
        lot_size, positions, close = random_book(rng)
        cash = float(rng.uniform(5e3, 5e5))
        targets = [int(x) for x in rng.integers(-40, 41, NARROW)]
        edge = leverage(gross(targets, close[0], lot_size), cash)
        cfg = config(lot_size=lot_size, max_gross_leverage=near(rng, edge))
        narrow, wide = run_both(cfg, close, [targets], positions, cash, cash)
        # A gated row rejects every column, the flat ones too; the rest must agree.
        is_gated = bool(edge > cfg.max_gross_leverage)
        padding = WIDE - NARROW if is_gated else 0
        assert wide.rejected_orders == narrow.rejected_orders + padding
        mine = [fields.record(e, fields.AUDIT) for e in wide.audit_events if e.asset < NARROW]
        assert mine == fields.audit(narrow)
        assert fields.fills(wide) == fields.fills(narrow)
        assert fields.plain(wide.equity_curve) == fields.plain(narrow.equity_curve)
        decisions = [(e.type, e.value) for e in narrow.audit_events if e.type != T.SNAPSHOT_LOADED]
        gate_events = [(T.ORDER_REJECTED_LEVERAGE, edge)] * NARROW
        assert (decisions == gate_events) is is_gated
        gated.add(is_gated)
    assert gated == {True, False}


def short_book_run(close, lot_size, rate):
    """A book short 5 lots of the first of 9 columns, financed at `rate` for one row."""
    return run(
        [[close] * 9],
        config=config(lot_size=lot_size, annual_borrow_bps=rate),
        snapshot=snapshot([-5] + [0] * 8, cash=1000.0),
        targets=[[-5] + [0] * 8],
    )


@pytest.mark.parametrize("rate", [0.0, -0.0])
def test_zero_borrow_rate_charges_a_signed_zero(rate):
    result = short_book_run(100.0, 1, rate)
    assert fields.plain(result.ending_cash) == fields.plain(1000.0)
    assert fields.plain(result.total_borrow_cost) == fields.plain(0.0 + rate)


@pytest.mark.parametrize("rate", [0.0, -0.0])
def test_zero_borrow_rate_on_an_overflowing_short_notional_gives_nan(rate):
    # Zero times the infinite short notional.
    result = short_book_run(1e300, 10**12, rate)
    assert math.isnan(result.ending_cash) and math.isnan(result.total_borrow_cost)


@pytest.mark.parametrize("width", [NARROW, WIDE])
def test_quiet_rows_clear_restored_leftovers_then_skip(width):
    # A slot restored inactive but not empty is cleared by the first quiet decision; the rows
    # after it find every slot empty and have nothing to decide or execute.
    positions = [3] * width
    leftovers = {1: Order(8, 5, 2, ready_index=4, active=False)}
    result = run(
        [[100.0] * width] * 3,
        config=config(),
        snapshot=snapshot(positions, orders=leftovers),
        targets=[positions] * 3,
    )
    assert pending(result) == {}
    assert [e.type for e in result.audit_events] == [T.SNAPSHOT_LOADED]
    assert list(result.positions) == positions * 3
