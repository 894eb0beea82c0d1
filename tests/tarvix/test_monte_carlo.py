"""tarvix.monte_carlo: per-run statistics and 5/50/95 % bands, reproducible with a seed and
different with another, the same on every backend; each method's draws checked against the
run they vary."""

import concurrent.futures

import numpy as np
import pandas as pd
import pytest

import tarvix


@pytest.fixture(scope="module")
def market(random_market):
    return random_market(200, 3, seed=31)


@pytest.fixture(scope="module")
def run(market, momentum):
    return tarvix.backtest(market, momentum(market, 10), commission_bps=2.0, slippage_bps=3.0,
                           max_participation_rate=0.05, order_to_fill_latency_us=60_000_000,
                           latency_drift_model="gbm", max_position=10)


@pytest.mark.parametrize("method", ["execution", "bootstrap", "trades"])
def test_bands_are_reproducible_with_a_seed_and_differ_with_another(run, method):
    first = tarvix.monte_carlo(run, runs=12, seed=7, method=method, backend="serial",
                               progress=False)
    again = tarvix.monte_carlo(run, runs=12, seed=7, method=method, backend="serial",
                               progress=False)
    other = tarvix.monte_carlo(run, runs=12, seed=8, method=method, backend="serial",
                               progress=False)
    pd.testing.assert_frame_equal(first.frame, again.frame, check_exact=True)
    pd.testing.assert_frame_equal(first.bands, again.bands, check_exact=True)
    pd.testing.assert_frame_equal(first.equity, again.equity, check_exact=True)
    assert not first.frame.equals(other.frame)
    assert list(first.bands.index) == ["cagr", "max_drawdown", "sharpe"]
    assert list(first.bands.columns) == ["5%", "50%", "95%"]
    for name in first.bands.index:
        values = first.frame[name].to_numpy()
        assert first.bands.loc[name].tolist() == np.percentile(values, [5, 50, 95]).tolist()
    assert first.frame["error"].isna().all() and first.equity.shape[1] == 12
    assert run._monte_carlo[-1] is other  # kept for the run's report


@pytest.mark.cluster
@pytest.mark.parametrize(
    "backend, workers",
    [("process", 2), (lambda: concurrent.futures.ThreadPoolExecutor(2), None)],
    ids=["process-2", "thread-executor"],
)
@pytest.mark.parametrize("method", ["execution", "bootstrap"])
def test_every_backend_gives_the_same_runs(run, method, backend, workers):
    serial = tarvix.monte_carlo(run, runs=60, seed=3, method=method, backend="serial",
                                progress=False)
    executor = backend() if callable(backend) else None
    try:
        other = tarvix.monte_carlo(run, runs=60, seed=3, method=method,
                                   backend=executor or backend, workers=workers,
                                   progress=False)
    finally:
        if executor is not None:
            executor.shutdown()
    pd.testing.assert_frame_equal(other.frame, serial.frame, check_exact=True)
    pd.testing.assert_frame_equal(other.equity, serial.equity, check_exact=True)


def test_execution_runs_rerun_the_run_with_their_draws(run, market, momentum):
    runs = tarvix.monte_carlo(run, runs=3, seed=11, backend="serial", progress=False)
    row = runs.frame.iloc[1]
    assert 0.5 <= row["slippage_scale"] <= 2.0 and 0.5 <= row["fill_scale"] <= 1.0
    # The run's statistics are those of the drawn configuration with the drawn latency seed,
    # run here through the engine directly.
    from tarvix.configuration import Venue, resolve
    from tarvix.run import _run_orders

    origin = run._origin
    config = run.config.replace(
        slippage_bps=3.0 * row["slippage_scale"],
        volume_share_impact=run.config.volume_share_impact * row["impact_scale"],
        venues=[Venue(fill_probability_curve=(row["fill_scale"],))],
        stochastic_latency=True, latency_jitter_sigma=0.5,
    )  # fmt: skip
    again = _run_orders(market, origin.orders, config, resolve(config, market), None, 0, 200,
                        None, int(row["latency_seed"]))
    assert again.stats()["sharpe"] == row["sharpe"]
    assert runs.equity[1].equals(again.equity.rename(1))
    # Each run draws its own jitter: the draws differ, so do the fills.
    assert runs.frame["total_fees"].nunique() == 3


def test_bootstrap_resamples_blocks_of_the_runs_returns(run):
    from tarvix.research.monte_carlo import _BootstrapWork

    # Returns of 1 to 400 hundredths of a basis point: each drawn return names its row.
    returns = np.arange(1, 401) * 1e-6
    index = pd.bdate_range("2024-01-01", periods=400)
    work = _BootstrapWork(returns, 1.0, index, 252.0, block=5.0)
    path = work(np.random.default_rng(9)).equity
    drawn = np.diff(np.concatenate(([1.0], path))) / np.concatenate(([1.0], path[:-1]))
    rows = np.rint(drawn / 1e-6).astype(int) - 1
    np.testing.assert_allclose(returns[rows], drawn, rtol=1e-6)
    # A new block starts at one row in five; within a block each row follows the one before.
    follows = (rows[1:] == (rows[:-1] + 1) % 400).mean()
    assert 0.7 < follows < 0.9
    runs = tarvix.monte_carlo(run, runs=40, seed=2, method="bootstrap", block=5,
                              backend="serial", progress=False)
    assert runs.equity.shape == (200, 40) and runs.frame["total_return"].nunique() > 1


def test_trade_reshuffles_keep_the_end_and_move_the_drawdown(run):
    runs = tarvix.monte_carlo(run, runs=50, seed=4, method="trades", backend="serial",
                              progress=False)
    profits = run.trades["net_pnl"].to_numpy()
    ends = runs.equity.iloc[-1].to_numpy()
    np.testing.assert_allclose(ends, run.initial_equity + profits.sum(), rtol=1e-12)
    assert runs.frame["max_drawdown"].nunique() > 1
    assert runs.equity.index.name == "trade" and len(runs.equity) == len(profits)


def test_a_strategy_runs_once_then_varies(market, momentum):
    runs = tarvix.monte_carlo(momentum, market, tarvix.config(max_position=10), runs=5, seed=1,
                              method="bootstrap", params={"lookback": 10}, backend="serial",
                              progress=False)
    base = tarvix.backtest(market, momentum(market, 10), max_position=10)
    assert runs.base.equity.equals(base.equity)


@pytest.mark.parametrize(
    "options, error, match",
    [
        ({"method": "paths"}, ValueError, "method must be one of"),
        ({"runs": 0}, ValueError, "runs must be at least 1"),
        ({"seed": -1}, ValueError, "seed must be at least 0"),
        ({"spread": 1.0}, ValueError, "spread must be a number above 1"),
        ({"method": "bootstrap", "block": 0}, ValueError, "block must be a whole number"),
    ],
    ids=["method", "runs", "seed", "spread", "block"],
)
def test_bad_arguments_are_named(run, options, error, match):
    with pytest.raises(error, match=match):
        tarvix.monte_carlo(run, **{"runs": 3, "seed": 0, "backend": "serial",
                                   "progress": False, **options})


def test_execution_needs_the_runs_inputs(run, tmp_path):
    import pickle

    with pytest.raises(ValueError, match="holds no inputs to rerun"):
        tarvix.monte_carlo(pickle.loads(pickle.dumps(run)), runs=2, seed=0, backend="serial",
                           progress=False)
    with pytest.raises(TypeError, match="a strategy needs its market"):
        tarvix.monte_carlo(lambda market: None, runs=2, seed=0, backend="serial")
