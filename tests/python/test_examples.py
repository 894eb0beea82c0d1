"""The examples run, on data that is what they say it is, and use what they configure."""

import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import _tarvix as tx
import tarvix

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))

import research  # noqa: E402
import synthetic_market  # noqa: E402
import tick_replay  # noqa: E402


@pytest.fixture(scope="module")
def panel():
    return synthetic_market.daily_panel()


@pytest.fixture(scope="module")
def files(panel, tmp_path_factory):
    return research.write_vendor_files(panel, tmp_path_factory.mktemp("data"))


@pytest.fixture(scope="module")
def market(files):
    return tarvix.read_parquet(files[0])


@pytest.fixture(scope="module")
def adjusted(files):
    return tarvix.read_csv(files[1]).close


@pytest.fixture(scope="module")
def run(panel, market, adjusted):
    targets = research.momentum(market, adjusted)
    outage = research.outage_day(targets)
    result = tarvix.backtest(
        market,
        targets,
        research.configuration(market, panel),
        **research.frictions(market, outage),
    )
    return result, outage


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


def test_files_load_back_as_the_generated_market(panel, market, adjusted):
    assert market.shape == (panel.rows, panel.cols)
    assert market.index[0] == pd.Timestamp("2015-01-02")  # dates without a zone stay naive
    for name in ("close", "high", "low", "volume", "bid", "ask"):
        assert np.array_equal(market.matrix(name), getattr(panel, name)), name
    assert adjusted.index.equals(market.index) and list(adjusted.columns) == list(market.symbols)
    assert np.array_equal(adjusted.to_numpy(), panel.adjusted_close)


def test_targets_are_weekly_and_follow_the_split(panel, market, adjusted):
    targets = research.momentum(market, adjusted)
    assert (targets.iloc[:126] == 0).all().all()  # the lookback's warm-up
    held = targets.iloc[200:400]
    changed = held.diff().ne(0).any(axis=1).to_numpy()[1:]
    assert changed.any() and changed.mean() < 0.5  # rebalanced, not traded every day
    # Weights stand through the split, so the raw-price shares double with it.
    s, r = panel.split_asset, panel.split_row
    before, after = targets.iloc[r - 1, s], targets.iloc[r, s]
    assert before != 0 and after == pytest.approx(2 * before, rel=0.02)


def test_the_run_uses_what_it_configures(panel, run):
    result, outage = run
    events = result.events
    cancelled = events[events["type"] == "ORDER_CANCELLED_SESSION"]
    assert len(cancelled) > 0 and (cancelled["timestamp"] == outage).all()
    assert set(result.fills["venue_id"]) == {1, 2}
    totals = result.totals
    assert totals["total_fees"] > 0 and totals["total_borrow_cost"] > 0
    assert totals["total_cash_yield"] > 0
    factors = result.adjustment_factors.iloc[:, panel.split_asset]
    assert factors.iloc[panel.split_row - 1] == 1.0 and factors.iloc[panel.split_row] == 0.5
    text = "\n".join(research.book_events(result, panel, outage))
    for fragment in ("outage", "split", "dividend"):
        assert fragment in text


@pytest.mark.cluster  # the sweep and the walk-forward run on local worker processes
def test_research_main_runs_the_workflow(monkeypatch, capsys, tmp_path):
    # Two points keep the sweep and the walk-forward short; the flow is the same.
    grid = {"lookback": [63, 126], "winners": [5], "rebalance": [5]}
    monkeypatch.setattr(research, "GRID", grid)
    monkeypatch.setattr(research, "OUTPUT", tmp_path)
    assert research.main() == 0
    out = capsys.readouterr().out
    for label in ("sharpe", "outage", "split", "dividend", "Sweep", "Walk-forward",
                  "out of sample", "Written"):
        assert label in out
    assert (tmp_path / "research.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert tarvix.read_result(tmp_path / "result").equity.iloc[-1] > 0
    for name in ("report.html", "sweep.html", "walk_forward.html"):
        assert (tmp_path / name).read_text().startswith("<!DOCTYPE html>")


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
