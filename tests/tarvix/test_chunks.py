"""backtest(..., chunk_rows=n): spans of n rows, each handed only its own rows, stitched into the
single run's result; what stays different (SNAPSHOT_LOADED, ledger numbers) is exactly that."""

import numpy as np
import pandas as pd
import pytest

import result_fields as fields
import tarvix
from tarvix import _engine

# Orders that outlive a span: two rows of latency, a tenth of the bar's volume per row, a
# slice delay, limit prices that some bars do not reach.
BUSY = dict(latency_steps=2, max_participation_rate=0.1, child_slice_delay_steps=1,
            max_position=100, commission_bps=1.0)


@pytest.fixture(scope="module")
def market(random_market):
    return random_market(120, 3, seed=11)


@pytest.fixture(scope="module")
def orders(market):
    rng = np.random.default_rng(12)
    targets = np.repeat(rng.integers(-60, 61, (12, 3)), 10, axis=0)
    limits = np.where(rng.random(market.shape) < 0.3, market.matrix("close") * 0.999, np.nan)
    return pd.DataFrame(targets, index=market.index, columns=market.symbols), limits


def without_loads(frame):
    return frame[frame["type"] != "SNAPSHOT_LOADED"].reset_index(drop=True)


def assert_same_run(chunked, single, spans):
    """Everything equal, apart from one SNAPSHOT_LOADED per later span and the ledger numbers
    those take."""
    for name in ("equity", "cash", "returns", "drawdown"):
        pd.testing.assert_series_equal(getattr(chunked, name), getattr(single, name),
                                       check_exact=True)
    for name in ("positions", "adjustment_factors", "fills"):
        pd.testing.assert_frame_equal(getattr(chunked, name), getattr(single, name),
                                      check_exact=True)
    # A run resumed from a caller's snapshot opens with its own SNAPSHOT_LOADED, chunked or not.
    own = int((single.events["type"] == "SNAPSHOT_LOADED").sum())
    assert (chunked.events["type"] == "SNAPSHOT_LOADED").sum() == own + spans - 1
    pd.testing.assert_frame_equal(without_loads(chunked.events), without_loads(single.events),
                                  check_exact=True)
    ledger, single_ledger = without_loads(chunked.ledger), without_loads(single.ledger)
    pd.testing.assert_frame_equal(ledger.drop(columns="sequence"),
                                  single_ledger.drop(columns="sequence"), check_exact=True)
    # Each entry is numbered one higher per SNAPSHOT_LOADED written before it.
    loads = (chunked.ledger["type"] == "SNAPSHOT_LOADED").to_numpy()
    shift = (np.cumsum(loads) - own)[~loads]
    assert (ledger["sequence"] - single_ledger["sequence"] == shift).all()
    assert chunked.totals == single.totals
    assert chunked.initial_equity == single.initial_equity
    assert chunked.stats().equals(single.stats())
    for name in fields.SNAPSHOT:
        if name != "next_ledger_sequence":
            np.testing.assert_equal(getattr(chunked.snapshot, name),
                                    getattr(single.snapshot, name), err_msg=name)
    assert chunked.snapshot.next_ledger_sequence == single.snapshot.next_ledger_sequence + spans - 1


@pytest.mark.parametrize("chunk_rows", [1, 7, 40, 119, 120, 500])
def test_chunked_run_equals_the_single_run(market, orders, chunk_rows):
    targets, limits = orders
    config = tarvix.config(**BUSY)
    single = tarvix.backtest(market, targets, config, limit_prices=limits)
    chunked = tarvix.backtest(market, targets, config, limit_prices=limits, chunk_rows=chunk_rows)
    assert single.fills["remaining_quantity"].gt(0).any()  # orders did stay pending
    assert_same_run(chunked, single, spans=-(-120 // chunk_rows))


def test_each_span_is_handed_only_its_rows_and_a_rebased_snapshot(market, orders, monkeypatch):
    targets, _ = orders
    seen = []
    run_span = _engine.run_span

    def spy(span_market, orders, config, snapshot, start_row, end_row, *more, **options):
        ready = None if snapshot is None else list(snapshot.pending_ready_indices)
        seen.append((span_market.shape, orders.target_positions.shape, start_row, end_row,
                     ready, None if snapshot is None else snapshot.next_row))
        return run_span(span_market, orders, config, snapshot, start_row, end_row, *more,
                        **options)

    monkeypatch.setattr(_engine, "run_span", spy)
    chunked = tarvix.backtest(market, targets, tarvix.config(**BUSY), chunk_rows=50)
    assert [s[:4] for s in seen] == [((50, 3), (50, 3), 0, 50), ((50, 3), (50, 3), 0, 50),
                                     ((20, 3), (20, 3), 0, 20)]
    # Ready rows counted from the span's first row; the row a span starts at is its value in
    # the SNAPSHOT_LOADED entry.
    for ready, _ in (s[4:] for s in seen[1:]):
        assert all(r < 50 for r in ready)
    loaded = chunked.events[chunked.events["type"] == "SNAPSHOT_LOADED"]
    assert loaded["value"].tolist() == [50.0, 100.0]
    assert loaded["timestamp"].tolist() == [market.index[50], market.index[100]]


def test_chunked_resume_from_a_snapshot_with_start_and_end(market, orders):
    targets, limits = orders
    config = tarvix.config(**BUSY)
    first = tarvix.backtest(market, targets, config, limit_prices=limits, end=33)
    single = tarvix.backtest(market, targets, config, limit_prices=limits, snapshot=first,
                             end=101)
    chunked = tarvix.backtest(market, targets, config, limit_prices=limits, snapshot=first,
                              end=101, chunk_rows=16)
    assert single.index[0] == market.index[33] and single.index[-1] == market.index[100]
    assert_same_run(chunked, single, spans=5)


def test_tradable_mask_and_limits_follow_the_spans(market, orders):
    targets, _ = orders
    tradable = np.arange(120) % 9 != 4
    config = tarvix.config(**BUSY, cancel_orders_outside_session=False)
    options = dict(tradable=tradable, position_limits=40)
    with pytest.warns(tarvix.RejectionWarning, match="rejected_limit 107 "):
        single = tarvix.backtest(market, targets, config, **options)
    with pytest.warns(tarvix.RejectionWarning, match="rejected_limit 107 "):
        chunked = tarvix.backtest(market, targets, config, **options, chunk_rows=13)
    assert_same_run(chunked, single, spans=10)


def test_splits_carry_their_adjustment_factors_across_spans(market, orders):
    targets, _ = orders
    config = tarvix.config(**BUSY, corporate_actions=[
        tarvix.split("S1", market.index[30], 2.0),
        tarvix.split("S1", market.index[80], 3.0),
        tarvix.split("S2", market.index[60], 0.5),
    ])
    single = tarvix.backtest(market, targets, config)
    chunked = tarvix.backtest(market, targets, config, chunk_rows=25)
    assert single.adjustment_factors["S1"].iloc[-1] == 1 / 6
    assert_same_run(chunked, single, spans=5)


def test_stochastic_latency_warns_that_jitter_differs(market, orders):
    targets, _ = orders
    config = tarvix.config(stochastic_latency=True, latency_jitter_sigma=0.5,
                           order_to_fill_latency_us=2000, latency_drift_model="gbm")
    with pytest.warns(RuntimeWarning, match="draws different jitter than one run"):
        tarvix.backtest(market, targets, config, chunk_rows=60)
    # One span is one engine call: no warning.
    tarvix.backtest(market, targets, config, chunk_rows=120)


@pytest.mark.parametrize(
    "chunk_rows, error, match",
    [(0, ValueError, "chunk_rows must be at least 1"), (-5, ValueError, "at least 1"),
     (2.5, TypeError, "chunk_rows must be a whole number"), (True, TypeError, "whole number")],
    ids=["zero", "negative", "float", "bool"],
)
def test_bad_chunk_rows(market, orders, chunk_rows, error, match):
    with pytest.raises(error, match=match):
        tarvix.backtest(market, orders[0], chunk_rows=chunk_rows)


def test_concat_of_nothing_is_refused():
    with pytest.raises(ValueError, match="at least one result"):
        tarvix.Result.concat([])
