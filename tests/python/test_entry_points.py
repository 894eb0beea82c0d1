"""The matrix entry points: Backtester.run_matrix and run_backtest_matrix."""

import numpy as np
import pytest

import _tarvix as tx
import messages as msg
from market import market, snapshot_of

PARAMETERS = [
    "timestamps", "close", "high", "low", "volume", "bid", "ask", "target_positions",
    "order_types", "limit_prices", "tradable_mask", "asset_max_positions",
    "asset_notional_limits", "config", "snapshot", "start_row", "end_row",
]


def arrays():
    return market([[100.0, 20.0], [101.0, 21.0], [99.0, 19.0]])


def summary(result):
    snapshot = result.snapshot
    return (
        result.ending_cash, result.ending_equity, result.pnl, result.peak_equity,
        result.max_drawdown, result.halted_by_risk, result.equity_curve, result.cash_curve,
        result.positions.tolist(), result.adjustment_factors,
        [(e.type, e.asset, e.value, e.timestamp) for e in result.audit_events],
        [(e.sequence, e.type, e.cash_after, e.equity_after) for e in result.ledger],
        snapshot.next_row, snapshot.cash, snapshot.positions, snapshot.next_ledger_sequence,
    )


def test_signatures():
    doc = tx.run_backtest_matrix.__doc__
    assert doc.startswith("run_backtest_matrix(timestamps: collections.abc.Buffer, close: ")
    assert "config: _tarvix.BacktestConfig = " in doc
    assert "snapshot: object = None" in doc
    assert "start_row: typing.SupportsInt | typing.SupportsIndex = 0" in doc
    assert "end_row: typing.SupportsInt | typing.SupportsIndex = 18446744073709551615" in doc
    assert doc.rstrip().endswith("-> _tarvix.BacktestResult")
    method = tx.Backtester.run_matrix.__doc__
    assert method.startswith("run_matrix(self: _tarvix.Backtester, timestamps")
    inside = doc[doc.index("(") + 1:doc.index(")")]
    names = [part.split(":")[0].strip() for part in inside.split(",")]
    assert names == PARAMETERS


def test_both_entry_points_agree_and_need_no_options():
    args = arrays()
    config = tx.BacktestConfig(max_position=5)
    expected = summary(tx.run_backtest_matrix(**args, config=config, snapshot=snapshot_of([0, 0])))
    for runner in (tx.Backtester().run_matrix, tx.Backtester().run_matrix, tx.run_backtest_matrix):
        assert summary(runner(**args, config=config, snapshot=snapshot_of([0, 0]))) == expected
        positional = runner(*args.values(), config, snapshot_of([0, 0]), 0, 2**64 - 1)
        assert summary(positional) == expected
    plain = tx.Backtester().run_matrix(*args.values())
    assert plain.snapshot.next_row == 3 and plain.equity_curve == [1e6] * 3
    assert plain.audit_events == [] and plain.ending_equity == tx.BacktestConfig().starting_cash


@pytest.mark.parametrize(
    "options",
    [{"start_row": -1}, {"end_row": -1}, {"start_row": 1.0}, {"end_row": 2**64},
     {"start_row": "0"}, {"config": tx.EngineSnapshot()}, {"config": {}}],
)
def test_argument_mismatches_are_type_errors(options):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tx.run_backtest_matrix(**arrays(), **options)


def test_config_none_fails_with_an_empty_runtime_error_before_intake():
    args = arrays()
    args["close"] = args["close"].ravel()  # intake would refuse this
    with pytest.raises(RuntimeError) as err:
        tx.run_backtest_matrix(**args, config=None)
    assert type(err.value) is RuntimeError and str(err.value) == ""


def test_snapshot_of_another_type_is_a_cast_error_after_intake():
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance"):
        tx.run_backtest_matrix(**arrays(), snapshot={"cash": 1.0})
    args = arrays()
    args["ask"] = args["ask"].ravel()
    with pytest.raises(ValueError, match="^ask must be a 2D buffer$"):
        tx.run_backtest_matrix(**args, snapshot={"cash": 1.0})


def test_value_errors_carry_the_check_message_only():
    args = arrays()
    args["timestamps"] = np.arange(4, dtype=np.int64)
    with pytest.raises(ValueError) as err:
        tx.Backtester().run_matrix(**args)
    assert err.value.args == (msg.TIMESTAMPS,)


def test_result_is_independent_of_the_arguments_afterwards():
    args = arrays()
    config = tx.BacktestConfig(max_position=5)
    snapshot = snapshot_of([3, 1])
    result = tx.run_backtest_matrix(**args, config=config, snapshot=snapshot)
    before = summary(result)
    for a in args.values():
        a[...] = 0
    config.starting_cash = 1.0
    snapshot.cash = -5.0
    snapshot.positions = [9, 9]
    assert summary(result) == before
    assert snapshot.next_row == 0  # the run never writes the caller's snapshot
