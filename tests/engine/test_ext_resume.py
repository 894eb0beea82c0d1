"""Extended runs are as exact as specified ones: advanced in spans of any length they give the
result of one call, and resumed from an EngineSnapshot and an ExtensionSnapshot they continue
the same book, trailing stops, pending stops and the latency jitter's generator included."""

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _tarvix as tx
import result_fields as fields
from market import advance, market, run_session, session
from reliability.backtest_strategies import backtests, budget, extensions, shape

T = tx.AuditEventType
EXTENSION_SNAPSHOT = (
    "stop_parent_order_ids", "stop_prices", "stops_triggered", "entry_prices", "best_prices",
    "tracked_positions", "exits_latched", "latched_targets", "latency_generator",
)  # fmt: skip


def exits(s):
    return [fields.record(e, ("timestamp", "row", "asset", "parent_order_id", "kind",
                              "trigger_price")) for e in s.exit_events]  # fmt: skip


def extension_state(s):
    return fields.record(s.extension_snapshot, EXTENSION_SNAPSHOT)


def run_in_spans(arrays, config, extra, stop_prices, lengths, **where):
    s = session(arrays, config, **where, **extra)
    for length in lengths:
        advance(s, arrays, length, stop_prices=stop_prices)
    return s.finish(), s


@budget(150)
@given(backtests(), st.data())
def test_an_extended_run_in_spans_equals_one_call(backtest, data):
    arrays, config = backtest
    rows, _ = shape(arrays)
    extra, stop_prices = data.draw(extensions(arrays))
    whole, s_whole = run_in_spans(arrays, config, extra, stop_prices, [rows])
    lengths = [1] * rows
    if data.draw(st.booleans()):
        lengths, left = [], rows
        while left:
            lengths.append(data.draw(st.integers(1, left)))
            left -= lengths[-1]
    parts, s_parts = run_in_spans(arrays, config, extra, stop_prices, lengths)
    assert fields.result(parts) == fields.result(whole)
    assert exits(s_parts) == exits(s_whole)
    assert extension_state(s_parts) == extension_state(s_whole)


@budget(150)
@given(backtests(splits=False), st.data())
def test_an_extended_run_resumed_from_both_snapshots_continues_exactly(backtest, data):
    # The split factors restart with every run, so no split is listed; the latency jitter's
    # draws continue from the extension snapshot. The rows after the resume must come out
    # exactly as in one run.
    arrays, config = backtest
    rows, _ = shape(arrays)
    extra, stop_prices = data.draw(extensions(arrays))
    extra["options"].latency_seed = data.draw(st.sampled_from([42, 7, 2**64 - 1]))
    k = data.draw(st.integers(0, rows))
    whole, s_whole = run_in_spans(arrays, config, extra, stop_prices, [rows])
    first, s_first = run_in_spans(arrays, config, extra, stop_prices, [k])
    rest, s_rest = run_in_spans(
        arrays,
        config,
        {**extra, "extension_snapshot": s_first.extension_snapshot},
        stop_prices,
        [rows - k],
        snapshot=first.snapshot,
        start_row=k,
    )
    assert fields.fills(first) + fields.fills(rest) == fields.fills(whole)
    assert rest.audit_events[0].type == T.SNAPSHOT_LOADED
    assert fields.audit(first) + fields.audit(rest)[1:] == fields.audit(whole)
    assert exits(s_first) + exits(s_rest) == exits(s_whole)
    # The ledger moved on by the SNAPSHOT_LOADED entry.
    assert fields.snapshot(rest.snapshot, without=["next_ledger_sequence"]) == fields.snapshot(
        whole.snapshot, without=["next_ledger_sequence"]
    )
    assert extension_state(s_rest) == extension_state(s_whole)


def test_resuming_mid_trail_is_bit_identical():
    # One asset rises and falls back, the other falls and rises back; a long in the first and a
    # short in the second ride the move with 10 % trailing stops. The run is split at the turn,
    # with the best prices far from the entries.
    up = np.linspace(100.0, 130.0, 7)
    close = np.column_stack([np.concatenate([up, up[::-1]]), np.concatenate([up[::-1], up])])
    config = tx.BacktestConfig(max_position=10, commission_bps=1.0)
    arrays = dict(high=close * 1.01, low=close * 0.99, targets=[[3, -2]] * 14)
    options = tx.ExtensionOptions(trailing_stop=[0.1, 0.1], stop_loss=[0.3, 0.3])

    whole, s_whole = run_session(close, config, options=options, **arrays)
    first, s_first = run_session(
        close[:7],
        config,
        options=options,
        **{"high": arrays["high"][:7], "low": arrays["low"][:7], "targets": [[3, -2]] * 7},
    )
    mid = s_first.extension_snapshot
    assert mid.best_prices[0] > mid.entry_prices[0] and not any(mid.exits_latched)
    rest, s_rest = run_session(
        close, config, options=options, snapshot=first.snapshot, extension_snapshot=mid,
        start_row=7, **arrays)  # fmt: skip
    # The short's best low of 99 puts its stop at 108.9, reached by row 9's high of 111.1; the
    # long's best high of 131.3 puts its stop at 118.17, reached by row 10's low of 113.85.
    assert [(e.row, e.asset, e.kind, e.trigger_price) for e in s_whole.exit_events] == [
        (9, 1, tx.ExitKind.TRAILING_STOP, 99.0 * (1.0 + 0.1)),
        (10, 0, tx.ExitKind.TRAILING_STOP, 131.3 * (1.0 - 0.1)),
    ]
    assert exits(s_rest) == exits(s_whole)
    assert fields.fills(first) + fields.fills(rest) == fields.fills(whole)
    assert fields.audit(first) + fields.audit(rest)[1:] == fields.audit(whole)
    assert extension_state(s_rest) == extension_state(s_whole)
    assert rest.ending_equity == whole.ending_equity


def test_an_extension_snapshot_must_fit_the_columns():
    snap = tx.ExtensionSnapshot()
    snap.entry_prices = [100.0]
    try:
        run_session(np.full((1, 2), 10.0), extension_snapshot=snap)
    except ValueError as error:
        assert str(error) == "extension snapshot vectors must match column count"
    else:
        raise AssertionError("accepted")


def test_the_latency_seed_draws_the_jitter():
    # Ten market orders, each priced after a log-normal latency draw: seed 42 draws what a run
    # without options draws; another seed draws other prices; the same seed the same ones.
    close = np.full((10, 1), 100.0)
    config = tx.BacktestConfig(max_position=100, slippage_model=tx.SlippageModel.NONE)
    config.order_to_fill_latency_us = 60_000_000
    config.latency_drift_model = tx.LatencyDriftModel.GBM
    config.stochastic_latency, config.latency_jitter_sigma = True, 1.0
    arrays = dict(high=close * 1.02, low=close * 0.98, targets=np.arange(1, 11)[:, None])

    def prices(**extensions):
        result, _ = run_session(close, config, **arrays, **extensions)
        return [fill.price for fill in result.fills]

    specified = [fill.price for fill in tx.run_backtest_matrix(**market(close, **arrays),
                                                               config=config).fills]
    assert len(set(specified)) == 10
    assert prices() == prices(options=tx.ExtensionOptions(latency_seed=42)) == specified
    assert prices(options=tx.ExtensionOptions(latency_seed=7)) == prices(
        options=tx.ExtensionOptions(latency_seed=7)) != specified  # fmt: skip


@pytest.mark.parametrize(
    "words",
    [[1, 2, 3], list(range(400))],
    ids=["too few", "too many"],
)
def test_a_generator_state_must_be_whole(words):
    snap = tx.ExtensionSnapshot()
    snap.latency_generator = words
    with pytest.raises(ValueError, match="latency_generator must hold the generator state"):
        run_session(np.full((1, 1), 10.0), extension_snapshot=snap)


QUIET = (104.0, 99.0, 101.0)  # high, low, close: reaches neither the stop nor below it
REACHES = (106.0, 102.0, 104.0)  # a high through the buy stop at 105


@pytest.mark.parametrize(
    "bars, targets, split, fill, live",
    [
        ([QUIET, QUIET, QUIET, REACHES, QUIET], [1] * 5, 2, (3, 1, 105.0), True),
        ([QUIET, REACHES, QUIET, QUIET, QUIET], [1] * 5, 3, (1, 1, 105.0), False),
        ([QUIET, QUIET, QUIET, REACHES, QUIET], [1, 2, 2, 2, 2], 2, (1, 2, 101.0), False),
    ],
    ids=["stop still dormant", "stop filled before", "stop of a replaced order"],
)
def test_a_resume_whose_spans_place_no_stops(bars, targets, split, fill, live):
    # A buy stop at 105 is placed on row 0 and nowhere after; the run is resumed at `split`
    # from both snapshots and advanced without stop prices. A stop still dormant fires on the
    # bar that reaches it, as in the run that was not interrupted; with none left, the rows
    # after the resume are those of a run with no extension at all.
    high, low, close = (np.array(v, dtype=np.float64)[:, None] for v in zip(*bars, strict=True))
    config = tx.BacktestConfig(max_position=10, slippage_model=tx.SlippageModel.NONE)
    arrays = market(close, high=high, low=low, targets=np.array(targets)[:, None])
    stops = np.full_like(close, np.nan)
    stops[0] = 105.0
    whole, _ = run_in_spans(arrays, config, {}, stops, [len(bars)])
    first, s_first = run_in_spans(arrays, config, {}, stops, [split])
    rest, _ = run_in_spans(
        arrays,
        config,
        {"extension_snapshot": s_first.extension_snapshot},
        None,
        [len(bars) - split],
        snapshot=first.snapshot,
        start_row=split,
    )
    assert [(int(f.timestamp), f.quantity, f.price) for f in whole.fills] == [fill]
    assert fields.fills(first) + fields.fills(rest) == fields.fills(whole)
    assert fields.audit(first) + fields.audit(rest)[1:] == fields.audit(whole)
    assert fields.snapshot(rest.snapshot, without=["next_ledger_sequence"]) == fields.snapshot(
        whole.snapshot, without=["next_ledger_sequence"]
    )
    assert rest.ending_equity == whole.ending_equity
    if not live:
        plain = tx.run_backtest_matrix(
            **arrays, config=config, snapshot=first.snapshot, start_row=split,
            end_row=len(bars))  # fmt: skip
        assert fields.result(rest) == fields.result(plain)
