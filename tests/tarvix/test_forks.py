"""Result.branch: a fork from any row with no changes is the original bit for bit (pending
orders, latency jitter, chunks and resumed books included); a fork with other costs changes
only the rows after it; changes that would rewrite the past are refused. tarvix.compare sets two
runs side by side and attributes the difference in their ending equity."""

import numpy as np
import pandas as pd
import pytest

import result_fields as fields
import tarvix

# Orders that stay pending across rows (latency, participation, slices, limits), costs of
# every kind, jittered latency on fills, two venues, financing and a 2-for-1 split.
BUSY = dict(latency_steps=2, max_participation_rate=0.1, child_slice_delay_steps=1,
            max_position=100, commission_bps=1.0, slippage_bps=2.0,
            order_to_fill_latency_us=50_000, latency_drift_model="gbm",
            stochastic_latency=True, latency_jitter_sigma=0.8, annual_borrow_bps=50.0,
            annual_cash_yield_bps=100.0)  # fmt: skip


@pytest.fixture(scope="module")
def market(random_market):
    return random_market(150, 3, seed=21)


@pytest.fixture(scope="module")
def config(market):
    return tarvix.config(
        **BUSY,
        venues=[{"venue_id": 1, "volume_share": 0.6, "taker_fee_bps": 0.3,
                 "fill_probability_curve": [0.8]}, {"venue_id": 2}],
        corporate_actions=[tarvix.split("S1", market.index[70], 2.0),
                           tarvix.dividend("S0", market.index[40], 0.3)],
    )  # fmt: skip


@pytest.fixture(scope="module")
def orders(market):
    rng = np.random.default_rng(22)
    targets = np.repeat(rng.integers(-60, 61, (15, 3)), 10, axis=0)
    limits = np.where(rng.random(market.shape) < 0.3, market.matrix("close") * 0.999, np.nan)
    return pd.DataFrame(targets, index=market.index, columns=market.symbols), limits


def assert_same(a, b):
    """Every series, frame, total and snapshot field equal, bit for bit."""
    for name in ("equity", "cash"):
        pd.testing.assert_series_equal(getattr(a, name), getattr(b, name), check_exact=True)
    for name in ("positions", "adjustment_factors", "fills", "events", "ledger"):
        pd.testing.assert_frame_equal(getattr(a, name), getattr(b, name), check_exact=True)
    assert fields.plain(list(a.totals.values())) == fields.plain(list(b.totals.values()))
    assert a.totals.keys() == b.totals.keys() and a.initial_equity == b.initial_equity
    for name in fields.SNAPSHOT:
        assert fields.plain(getattr(a.snapshot, name)) == fields.plain(
            getattr(b.snapshot, name)), name  # fmt: skip
    assert a.stats().equals(b.stats())


@pytest.mark.parametrize("chunk_rows", [None, 37], ids=["one-call", "chunks"])
@pytest.mark.parametrize("at", [0, 1, 3, 50, 64, 70, 111, 149, 150])
def test_a_fork_with_no_changes_is_the_original(market, config, orders, at, chunk_rows):
    targets, limits = orders
    with pytest.warns(RuntimeWarning) if chunk_rows else _nothing():  # jitter across chunks
        run = tarvix.backtest(market, targets, config, limit_prices=limits,
                              chunk_rows=chunk_rows)
    pending = np.asarray(run.snapshot.pending_active).any()
    assert pending or at != 150
    fork = run.branch(at)
    assert_same(fork, run)
    # A fork of the fork, further on, is the original too.
    if at < 150:
        assert_same(fork.branch(at + (150 - at) // 2), run)


def test_a_fork_resumes_a_resumed_book(market, config, orders):
    targets, limits = orders
    first = tarvix.backtest(market, targets, config, limit_prices=limits, end=59)
    resumed = tarvix.backtest(market, targets, config, limit_prices=limits, snapshot=first)
    assert resumed.events["type"].iloc[0] == "SNAPSHOT_LOADED"
    for at in (0, 5, 60):
        assert_same(resumed.branch(at), resumed)


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_a_fork_with_other_fees_changes_only_the_rows_after_it(market, config, orders):
    targets, limits = orders
    run = tarvix.backtest(market, targets, config, limit_prices=limits)
    at = 80
    fork = run.branch(at, commission_bps=25.0)
    time = market.index[at]
    # The rows before the fork are the original's.
    pd.testing.assert_series_equal(fork.equity.iloc[:at], run.equity.iloc[:at],
                                   check_exact=True)
    pd.testing.assert_frame_equal(fork.fills[fork.fills["timestamp"] < time],
                                  run.fills[run.fills["timestamp"] < time], check_exact=True)
    # After it, the same fills at the same prices, each paying 24 more basis points.
    after, before = fork.fills[fork.fills["timestamp"] >= time], run.fills[
        run.fills["timestamp"] >= time]  # fmt: skip
    assert len(after) > 0
    assert (after["price"].to_numpy() == before["price"].to_numpy()).all()
    notional = (after["price"] * after["quantity"].abs()).to_numpy()
    np.testing.assert_allclose(after["fee"].to_numpy() - before["fee"].to_numpy(),
                               notional * 24e-4, rtol=1e-9)
    assert fork.config.commission_bps == 25.0 and run.config.commission_bps == 1.0
    assert fork.equity.iloc[-1] < run.equity.iloc[-1]
    assert fork.totals["total_fees"] > run.totals["total_fees"]


def test_a_fork_with_new_targets_after_the_fork(market, config, orders):
    targets, limits = orders
    run = tarvix.backtest(market, targets, config, limit_prices=limits)
    flat = targets.copy()
    flat.iloc[100:] = 0
    fork = run.branch(100, targets=flat)
    # The same as a whole run with the new targets: the rows before the fork traded the same,
    # so even the latency jitter draws the same from there on.
    assert_same(fork, tarvix.backtest(market, flat, config, limit_prices=limits))
    assert not fork.positions.equals(run.positions)


@pytest.mark.parametrize(
    "changes, error, match",
    [
        ({"starting_cash": 5.0}, ValueError, "a fork cannot change starting_cash"),
        ({"lot_size": 10}, ValueError, "a fork cannot change lot_size"),
        ({"instruments": [tarvix.future("S0")]}, ValueError, "cannot change instruments"),
        ({"corporate_actions": []}, ValueError, "cannot change the corporate_actions up to"),
        ({"targets": "zeros"}, ValueError, "cannot change the targets before its first row"),
        ({"snapshot": None}, TypeError, r"a fork changes configuration fields and targets"),
        ({"speed": 3}, TypeError, r"not \['speed'\]"),
    ],
    ids=["starting_cash", "lot_size", "instruments", "past-split", "past-targets",
         "snapshot", "unknown"],
)  # fmt: skip
def test_changes_that_rewrite_the_past_are_refused(market, config, orders, changes, error,
                                                   match):
    targets, limits = orders
    run = tarvix.backtest(market, targets, config, limit_prices=limits)
    if changes.get("targets") == "zeros":
        changes = {"targets": targets * 0}
    with pytest.raises(error, match=match):
        run.branch(100, **changes)


def test_what_a_fork_may_change_and_from_where(market, config, orders):
    targets, limits = orders
    run = tarvix.backtest(market, targets, config, limit_prices=limits)
    # A split after the fork can go; one before it cannot.
    later = [a for a in config.corporate_actions if a.when > market.timestamps[60]]
    assert len(run.branch(30, corporate_actions=later).config.corporate_actions) == 1
    with pytest.raises(ValueError, match="at: row 151 is not a row"):
        run.branch(151)
    with pytest.raises(TypeError, match="at must be a row or a time"):
        run.branch(1.5)
    assert run.branch(market.index[40]).equity.equals(run.equity)
    with pytest.raises(ValueError, match="holds no inputs to fork from"):
        tarvix.Result.concat([run, run]).branch(3)
    import pickle

    with pytest.raises(ValueError, match="holds no inputs to fork from"):
        pickle.loads(pickle.dumps(run)).branch(3)


# ---- compare ----


def test_compare_attributes_the_difference_in_ending_equity(market, config, orders):
    targets, limits = orders
    run = tarvix.backtest(market, targets, config, limit_prices=limits)
    dearer = run.branch(60, commission_bps=20.0, slippage_bps=15.0, annual_borrow_bps=400.0)
    table = tarvix.compare(dearer, run)
    assert list(table.columns) == ["a", "b", "difference"]
    stats = table.loc["statistics"]
    assert stats.loc["sharpe", "a"] == dearer.stats()["sharpe"]
    assert stats.loc["ending_equity", "difference"] == (
        dearer.equity.iloc[-1] - run.equity.iloc[-1])  # fmt: skip
    parts = table.loc["attribution"]
    assert list(parts.index) == ["fees", "slippage", "financing", "other", "total"]
    # Each run's parts add up to its change in equity, the differences to the difference.
    for column, result in (("a", dearer), ("b", run)):
        assert parts.loc["total", column] == pytest.approx(
            result.equity.iloc[-1] - result.initial_equity)  # fmt: skip
        assert parts.loc[["fees", "slippage", "financing", "other"], column].sum() == (
            pytest.approx(parts.loc["total", column], rel=1e-12))  # fmt: skip
        assert parts.loc["fees", column] == -result.totals["total_fees"]
        assert parts.loc["financing", column] == -(
            result.totals["total_borrow_cost"] - result.totals["total_cash_yield"])
    assert parts.loc["fees", "difference"] < 0 and parts.loc["slippage", "difference"] < 0
    # Slippage: gross prices against the close, per fill, worked out here.
    fills = run.fills
    rows = market.index.get_indexer(fills["timestamp"].dt.tz_convert(market.index.tz))
    close = market.matrix("close")[rows, fills["symbol"].cat.codes.to_numpy()]
    cost = ((fills["gross_price"] - close) * fills["quantity"]).sum()
    assert parts.loc["slippage", "b"] == pytest.approx(-cost, rel=1e-12)
