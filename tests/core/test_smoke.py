import _tarvix as tx
from market import run


def test_quiet_run_keeps_cash():
    result = run([100.0, 100.0, 100.0])
    assert result.ending_equity == tx.BacktestConfig().starting_cash
    assert result.snapshot.next_row == 3
