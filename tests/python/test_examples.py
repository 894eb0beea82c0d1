"""The examples run, on data that is what they say it is, and resumption reproduces the run."""

import sys
from pathlib import Path

import numpy as np
import pytest

import _tarvix as tx

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))

import daily_portfolio  # noqa: E402
import synthetic_market  # noqa: E402
import tick_replay  # noqa: E402


@pytest.fixture(scope="module")
def panel():
    return synthetic_market.daily_panel()


@pytest.fixture(scope="module")
def backtest(panel):
    arrays = daily_portfolio.market_arrays(panel, daily_portfolio.momentum_targets(panel))
    config = daily_portfolio.make_config(panel)
    return arrays, config, daily_portfolio.run(arrays, config)


def test_daily_panel_is_a_consistent_market(panel):
    assert panel.cols >= 20 and panel.rows >= 2000
    assert (panel.low <= panel.bid).all() and (panel.bid < panel.close).all()
    assert (panel.close < panel.ask).all() and (panel.ask <= panel.high).all()
    assert (panel.volume > 0).all() and (np.diff(panel.dates) > 0).all()
    # The raw close halves at the split; the adjusted close, which signals use, does not jump.
    s, r = panel.split_asset, panel.split_row
    raw_jump = panel.close[r, s] / panel.close[r - 1, s]
    adjusted_jump = panel.adjusted_close[r, s] / panel.adjusted_close[r - 1, s]
    assert raw_jump == pytest.approx(adjusted_jump / panel.split_ratio)
    # The raw close includes the dividend before the ex-date, the adjusted close does not.
    d, x = panel.dividend_asset, panel.dividend_row
    assert panel.close[x - 1, d] - panel.adjusted_close[x - 1, d] == pytest.approx(
        panel.dividend_per_share
    )
    again = synthetic_market.daily_panel()
    assert np.array_equal(again.close, panel.close) and np.array_equal(again.volume, panel.volume)


def test_targets_and_position_follow_the_split(panel, backtest):
    targets = daily_portfolio.momentum_targets(panel)
    s, r = panel.split_asset, panel.split_row
    assert (targets[: daily_portfolio.LOOKBACK] == 0).all()
    # The split falls between rebalances on a held name: the held shares double on its row, as
    # the engine doubles the position, so no order follows from the split.
    assert r % daily_portfolio.REBALANCE_EVERY != 0 and targets[r - 1, s] != 0
    assert targets[r, s] == 2 * targets[r - 1, s]
    positions = backtest[2].positions.reshape(panel.rows, panel.cols)[:, s]
    assert positions[r] == 2 * positions[r - 1] == targets[r, s]


def test_daily_portfolio_uses_what_it_configures(panel, backtest):
    _, _, result = backtest
    events = result.audit_events
    kinds = {e.type for e in events}
    assert tx.AuditEventType.ORDER_CANCELLED_SESSION in kinds  # the outage
    assert {f.venue_id for f in result.fills} == {1, 2}
    assert result.total_fees > 0 and result.total_borrow_cost > 0 and result.total_cash_yield > 0
    factors = np.asarray(result.adjustment_factors).reshape(panel.rows, panel.cols)
    assert factors[panel.split_row - 1, panel.split_asset] == 1.0
    assert factors[panel.split_row, panel.split_asset] == 0.5
    outcomes = daily_portfolio.order_outcomes(result)
    assert sum(outcomes.values()) == result.submitted_orders


def test_resumed_run_matches_the_single_run(panel, backtest):
    arrays, config, whole = backtest
    row = panel.rows // 2 + 3
    first, second = daily_portfolio.resume_in_two(arrays, config, row)
    assert second.ending_equity == whole.ending_equity
    assert second.snapshot.next_child_order_id == whole.snapshot.next_child_order_id
    assert second.snapshot.next_ledger_sequence == whole.snapshot.next_ledger_sequence + 1
    report = daily_portfolio.resumption_report(whole, first, second, row, panel.dates)
    assert "equity curves identical row for row: True" in report


def test_daily_portfolio_main_prints_the_summary(monkeypatch, capsys):
    def no_plot(*args):
        raise ImportError

    monkeypatch.setattr(daily_portfolio, "plot", no_plot)
    assert daily_portfolio.main() == 0
    out = capsys.readouterr().out
    for label in (
        "ending equity",
        "P&L",
        "turnover",
        "fees",
        "borrow cost",
        "max drawdown",
        "fills",
        "orders submitted",
        "ORDER_REJECTED_LIMIT",
        "no plot: matplotlib is not installed",
        "next ledger sequence",
    ):
        assert label in out


def test_daily_portfolio_plot(backtest, panel, tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "plot.png"
    daily_portfolio.plot(backtest[2], panel, png)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_tick_example_changes_targets_on_own_trades_only(capsys):
    ticks = synthetic_market.tick_stream()
    targets = tick_replay.trade_flow_targets(ticks).reshape(-1, ticks.cols)
    changed = np.argwhere(np.diff(targets, axis=0) != 0)
    rows, cols = changed[:, 0] + 1, changed[:, 1]
    assert len(rows) > 0
    assert (ticks.side[rows] == tx.TickSide.TRADE.value).all() and (ticks.asset[rows] == cols).all()
    assert tick_replay.main() == 0
    out = capsys.readouterr().out
    assert "30,000 ticks" in out and "first fills" in out
