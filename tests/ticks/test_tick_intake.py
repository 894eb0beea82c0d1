"""run_backtest_ticks: argument intake, its checks and their order, the empty result, sizes that
cannot be built."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _tarvix as tx
import messages as msg

TRADE = 2


def args(n=3, cols=2, targets=None):
    """Six well-formed tick arrays of n ticks and a matching flat target vector, as keywords."""
    return dict(
        timestamp_ns=np.arange(n, dtype=np.int64),
        asset=np.zeros(n, dtype=np.int64),
        price=np.full(n, 100.0),
        size=np.full(n, 10.0),
        side=np.full(n, TRADE, dtype=np.int8),
        target_positions=np.zeros(n * cols if targets is None else targets, dtype=np.int64),
        cols=cols,
    )


def assert_default_result(r):
    for name in (
        "ending_cash", "ending_equity", "pnl", "turnover", "total_fees", "total_borrow_cost",
        "total_cash_yield", "peak_equity", "max_drawdown", "submitted_orders", "filled_orders",
        "rejected_orders", "halted_by_risk",
    ):
        assert getattr(r, name) == 0, name
    for name in ("equity_curve", "cash_curve", "positions", "adjustment_factors", "fills",
                 "audit_events", "ledger"):
        assert len(getattr(r, name)) == 0, name
    s = r.snapshot
    assert (s.next_parent_order_id, s.next_child_order_id, s.next_ledger_sequence) == (
        1, 1000000, 1)
    assert (s.next_row, s.cash, s.peak_equity, s.turnover, s.halted_by_risk) == (0, 0, 0, 0, False)
    assert len(s.positions) == 0 and len(s.pending_active) == 0


@pytest.mark.parametrize(
    "n, cols, targets",
    [
        (0, 2, 5),  # no ticks: the target length is not tested
        (3, 0, 7),  # no columns: neither
        (0, 2**64 - 1, 0),  # no ticks with a column count whose product would be huge
    ],
)
def test_no_ticks_or_no_columns_give_the_default_result(n, cols, targets):
    # The configured starting cash does not show: the engine is not run at all.
    config = tx.BacktestConfig()
    config.starting_cash = 5000.0
    assert_default_result(tx.run_backtest_ticks(**args(n, cols, targets), config=config))


@pytest.mark.parametrize(
    "name", ["timestamp_ns", "asset", "price", "size", "side", "target_positions"]
)
def test_each_array_must_be_one_dimensional(name):
    a = args()
    a[name] = a[name].reshape(1, -1)
    with pytest.raises(ValueError) as e:
        tx.run_backtest_ticks(**a)
    assert str(e.value) == name + msg.NOT_1D_ARRAY


def test_a_scalar_is_not_a_vector():
    a = args()
    a["price"] = 100.0
    with pytest.raises(ValueError, match=r"^price must be a 1D contiguous array$"):
        tx.run_backtest_ticks(**a)


@pytest.mark.parametrize("name", ["asset", "price", "size", "side"])
@pytest.mark.parametrize("delta", [-1, 1])
def test_tick_arrays_must_have_equal_length(name, delta):
    a = args(n=3)
    a[name] = np.resize(a[name], 3 + delta)
    with pytest.raises(ValueError) as e:
        tx.run_backtest_ticks(**a)
    assert str(e.value) == msg.TICK_LENGTHS


@pytest.mark.parametrize("targets", [5, 7, 0, 3])
def test_targets_must_cover_every_tick_and_column(targets):
    with pytest.raises(ValueError) as e:
        tx.run_backtest_ticks(**args(n=3, cols=2, targets=targets))
    assert str(e.value) == msg.TICK_TARGETS


@pytest.mark.parametrize(
    "change, message",
    [
        # The first faulty array in argument order is the one reported.
        (dict(timestamp_ns=np.zeros((1, 3), np.int64), side=np.zeros((3, 1), np.int8)),
         "timestamp_ns" + msg.NOT_1D_ARRAY),
        (dict(size=np.ones((3, 1)), target_positions=np.zeros((3, 2), np.int64)),
         "size" + msg.NOT_1D_ARRAY),
        # A two-dimensional target of the right size comes before unequal tick lengths.
        (dict(asset=np.zeros(2, np.int64), target_positions=np.zeros((3, 2), np.int64)),
         "target_positions" + msg.NOT_1D_ARRAY),
        # Unequal tick lengths come before the target length.
        (dict(price=np.ones(4), target_positions=np.zeros(1, np.int64)),
         msg.TICK_LENGTHS),
        # Unequal tick lengths are reported even when the replay would have nothing to run.
        (dict(asset=np.zeros(2, np.int64), cols=0), msg.TICK_LENGTHS),
    ],
)
def test_checks_run_in_order(change, message):
    a = args(n=3, cols=2)
    a.update(change)
    with pytest.raises(ValueError) as e:
        tx.run_backtest_ticks(**a)
    assert str(e.value) == message


def test_arrays_are_converted_and_config_defaults():
    # Lists and other element types are converted; config may be left out.
    r = tx.run_backtest_ticks([5, 6], [0.0, 1.0], [100, 101], [1, 2], [0, 2], [0, 0, 0, 0], 2)
    assert r.equity_curve == [1000000.0, 1000000.0]
    assert r.snapshot.next_row == 2


@pytest.mark.parametrize(
    "change",
    [
        dict(cols=-1),
        dict(cols=1.0),
        dict(cols=2**64),
        dict(config="default"),
        dict(price=["a", "b", "c"]),
        dict(asset=object()),
    ],
)
def test_argument_mismatches_are_type_errors(change):
    a = args()
    a.update(change)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tx.run_backtest_ticks(**a)


def test_config_none_is_a_runtime_error_with_an_empty_message():
    with pytest.raises(RuntimeError) as e:
        tx.run_backtest_ticks(**args(), config=None)
    assert type(e.value) is RuntimeError and str(e.value) == ""


@pytest.mark.parametrize(
    "n, cols, targets",
    [
        (2, 2**63, 0),  # 2 * 2^63 wraps to 0
        (4, 2**62, 0),
        (2, 2**63 + 1, 2),  # wraps to 2
        (3, 2**64 // 3 + 1, 2),  # 3 * 6148914691236517206 wraps to 2
        (5, 2**64 // 5 + 1, 4),  # 5 * 3689348814741910324 wraps to 4
        (1, 2**64 - 1, 3),  # no wrap, simply too large
    ],
)
def test_a_column_count_whose_cell_count_wraps_is_a_length_mismatch(n, cols, targets):
    # The wrapped product equals the short target's length, so only the overflow test stands
    # between these calls and writes far outside the replay's buffers.
    assert (n * cols) % 2**64 == targets or n * cols < 2**64
    with pytest.raises(ValueError) as e:
        tx.run_backtest_ticks(**args(n=n, cols=cols, targets=targets))
    assert str(e.value) == msg.TICK_TARGETS


_OUT_OF_MEMORY = textwrap.dedent(
    """
    import resource
    import numpy as np
    import _tarvix as tx

    # 4M cells: the targets take 32 MB, the replay's own buffers about ten times that.
    n, cols = 1 << 20, 4
    targets = np.zeros(n * cols, dtype=np.int64)
    ticks = np.zeros(n, dtype=np.int64)
    with open("/proc/self/status") as f:
        used = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (used + (64 << 20), resource.RLIM_INFINITY))
    try:
        tx.run_backtest_ticks(ticks, ticks, np.ones(n), np.ones(n), np.full(n, 2, np.int8),
                              targets, cols)
    except MemoryError:
        print("MemoryError")
    else:
        print("ran")
    """
)


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="an address-space limit does not work with the address sanitizer",
)
def test_buffers_that_cannot_be_allocated_raise_memory_error():
    out = subprocess.run(
        [sys.executable, "-c", _OUT_OF_MEMORY], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "MemoryError"
