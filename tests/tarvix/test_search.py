"""tarvix.search: seeded proposals in fixed batches, one frame bit for bit whatever runs it, a
killed search resumed from its checkpoint ends as an uninterrupted one; constraints skip
points; the deflated Sharpe ratio against the paper's worked example; sensitivity."""

import concurrent.futures
import math
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pytest

import tarvix
from tarvix.research import _overfitting

SPACE = {
    "lookback": tarvix.integers(2, 40),
    "size": [2, 5, 10],
    "commission_bps": tarvix.log_uniform(0.1, 10.0),
}


@pytest.fixture(scope="module", params=["random", "tpe"])
def method(request):
    return request.param


@pytest.fixture(scope="module")
def expected(sweep_market, momentum, method):
    return tarvix.search(momentum, SPACE, sweep_market, method=method, trials=20, seed=5,
                         batch=6, backend="serial", progress=False)


@pytest.mark.cluster
@pytest.mark.parametrize(
    "backend, workers",
    [("process", 1), ("process", 2), (lambda: concurrent.futures.ThreadPoolExecutor(3), None)],
    ids=["process-1", "process-2", "thread-executor"],
)
def test_the_same_seed_gives_the_same_frame_on_every_backend(
    sweep_market, momentum, method, expected, backend, workers
):
    executor = backend() if callable(backend) else None
    try:
        found = tarvix.search(momentum, SPACE, sweep_market, method=method, trials=20, seed=5,
                              batch=6, backend=executor or backend, workers=workers,
                              progress=False)
    finally:
        if executor is not None:
            executor.shutdown()
    pd.testing.assert_frame_equal(found.frame, expected.frame, check_exact=True)
    assert found.params == expected.params


def test_proposals_follow_the_seed_and_the_space(sweep_market, momentum, method, expected):
    frame = expected.frame
    assert len(frame) == 20 and frame["error"].isna().all()
    assert expected.search == {
        "method": method, "seed": 5, "trials": 20, "batch": 6,
        "space": {"lookback": "tarvix.integers(2, 40)", "size": "[2, 5, 10]",
                  "commission_bps": "tarvix.log_uniform(0.1, 10.0)"},
    }  # fmt: skip
    for point in expected.params:
        assert isinstance(point["lookback"], int) and 2 <= point["lookback"] <= 40
        assert point["size"] in (2, 5, 10)
        assert 0.1 <= point["commission_bps"] <= 10.0
    # A row is the run of its point, whatever proposed it.
    point = expected.params[7]
    run = tarvix.backtest(sweep_market, momentum(sweep_market, point["lookback"], point["size"]),
                          commission_bps=point["commission_bps"])
    assert frame["sharpe"].iloc[7] == run.stats()["sharpe"]
    other = tarvix.search(momentum, SPACE, sweep_market, method=method, trials=20, seed=6,
                          batch=6, backend="serial", progress=False)
    assert other.params != expected.params


def test_random_proposals_do_not_depend_on_the_batch(sweep_market, momentum):
    # Random draws never look at results: any batch proposes the same points.
    small = tarvix.search(momentum, SPACE, sweep_market, trials=9, seed=1, batch=2,
                          backend="serial", progress=False)
    large = tarvix.search(momentum, SPACE, sweep_market, trials=9, seed=1, batch=16,
                          backend="serial", progress=False)
    assert small.params == large.params


def test_the_model_searches_where_the_metric_is_better(sweep_market):
    # One parameter, one peak: after its first, random batch, TPE proposes near the peak.
    def peaked(market, x):
        return pd.DataFrame(0, index=market.index, columns=market.symbols), {
            "commission_bps": abs(x - 3.0)}  # fmt: skip

    found = tarvix.search(peaked, {"x": tarvix.uniform(0.0, 10.0)}, sweep_market,
                          method="tpe", trials=40, seed=2, batch=8, metric="sharpe",
                          backend="serial", progress=False)
    # Nothing trades: every Sharpe ratio is NaN, so every trial is told as failed and the
    # search still ends, with all its rows.
    assert len(found.frame) == 40 and found.frame["sharpe"].isna().all()

    def trading(market, x):
        # The same trades for every x, paying commissions that grow with the distance to 3.
        targets = pd.DataFrame(0, index=market.index, columns=market.symbols)
        targets.iloc[::2] = 5
        return targets, {"commission_bps": 10.0 * abs(x - 3.0)}

    def distances(method):
        found = tarvix.search(trading, {"x": tarvix.uniform(0.0, 10.0)}, sweep_market,
                              method=method, trials=40, seed=2, batch=8, metric="total_fees",
                              backend="serial", progress=False)
        return np.abs(np.array([p["x"] for p in found.params]) - 3.0), found.best()["x"]

    tpe, best = distances("tpe")
    drawn, _ = distances("random")
    # The last two batches, proposed from 24 results, lie far closer to 3 than random draws.
    assert tpe[24:].mean() < 0.5 * drawn[24:].mean() and abs(best - 3.0) < 0.5


KILLED = """
import sys, time
import numpy as np
import tarvix
sys.path.insert(0, {folder!r})
from strategies import slow_momentum, market
tarvix.search(slow_momentum, {space}, market(), method="tpe", trials=24, seed=11, batch=4,
              backend="serial", progress=False, checkpoint={path!r})
"""

STRATEGIES = """
import time
import numpy as np
import pandas as pd
import tarvix

def market():
    rng = np.random.default_rng(3)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, (120, 2)), axis=0))
    index = pd.date_range("2022-01-03", periods=120, freq="D", tz="UTC")
    return tarvix.Market.from_frames(pd.DataFrame(close, index=index, columns=["A", "B"]))

def slow_momentum(market, lookback, size):
    time.sleep(0.05)
    close = market.close
    return (np.sign(close / close.shift(lookback) - 1.0).fillna(0.0) * size).astype(np.int64)
"""


@pytest.mark.cluster
def test_a_killed_search_resumed_from_its_checkpoint_ends_with_the_same_frame(tmp_path):
    (tmp_path / "strategies.py").write_text(STRATEGIES)
    space = '{"lookback": tarvix.integers(2, 30), "size": tarvix.integers(1, 20)}'
    path = tmp_path / "search.jsonl"
    script = tmp_path / "search.py"
    script.write_text(KILLED.format(folder=str(tmp_path), space=space, path=str(path)))
    process = subprocess.Popen([sys.executable, str(script)], cwd=tmp_path)
    try:
        # Killed in the middle: some rows written (more than a batch), not all of them.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            if path.exists() and len(path.read_bytes().splitlines()) >= 1 + 10:
                break
            time.sleep(0.01)
        os.kill(process.pid, signal.SIGKILL)
    finally:
        process.wait()
    written = len(path.read_bytes().splitlines()) - 1
    assert process.returncode == -signal.SIGKILL and 10 <= written < 24

    sys.path.insert(0, str(tmp_path))
    try:
        import strategies

        options = dict(method="tpe", trials=24, seed=11, batch=4, backend="serial",
                       progress=False)
        space = {"lookback": tarvix.integers(2, 30), "size": tarvix.integers(1, 20)}
        resumed = tarvix.search(strategies.slow_momentum, space, strategies.market(),
                                checkpoint=path, **options)
        whole = tarvix.search(strategies.slow_momentum, space, strategies.market(), **options)
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("strategies", None)
    pd.testing.assert_frame_equal(resumed.frame, whole.frame, check_exact=True)
    # The resumed search ran only the points the killed one had not finished: each distinct
    # point is in the file once.
    distinct = {tuple(p.values()) for p in whole.params}
    assert written < len(distinct) == len(path.read_bytes().splitlines()) - 1


def test_the_constraint_skips_points_without_running_them(sweep_market, method):
    ran = []

    def ordered(market, fast, slow):
        ran.append((fast, slow))
        close = market.close
        up = close.rolling(fast).mean() > close.rolling(slow).mean()
        return up.astype(np.int64) * 10

    def fast_below_slow(point):
        return point["fast"] < point["slow"]

    found = tarvix.search(ordered, {"fast": range(2, 20), "slow": range(2, 20)}, sweep_market,
                          method=method, trials=12, seed=4, batch=4,
                          constraint=fast_below_slow, backend="serial", progress=False)
    assert len(found.params) == 12 and found.skipped > 0
    assert all(fast < slow for fast, slow in ran)
    assert all(p["fast"] < p["slow"] for p in found.params)

    ran.clear()
    grid = tarvix.sweep(ordered, {"fast": [2, 5, 10], "slow": [5, 10, 20]}, sweep_market,
                        constraint=fast_below_slow, backend="serial", progress=False)
    assert ran == [(2, 5), (2, 10), (2, 20), (5, 10), (5, 20), (10, 20)]
    assert grid.params == [{"fast": f, "slow": s} for f, s in ran] and grid.skipped == 3
    with pytest.raises(ValueError, match="the constraint refuses every one of the 9 grid"):
        tarvix.sweep(ordered, {"fast": [2, 5, 10], "slow": [5, 10, 20]}, sweep_market,
                     constraint=lambda point: False, backend="serial", progress=False)
    with pytest.raises(ValueError, match="the constraint refused 1,000 proposals in a row"):
        tarvix.search(ordered, {"fast": range(2, 20), "slow": range(2, 20)}, sweep_market,
                      method=method, trials=3, seed=4, constraint=lambda point: False,
                      backend="serial", progress=False)


def test_a_point_proposed_twice_runs_once(sweep_market):
    ran = []

    def counted(market, size):
        ran.append(size)
        return pd.DataFrame(size, index=market.index, columns=market.symbols)

    found = tarvix.search(counted, {"size": [1, 2]}, sweep_market, trials=10, seed=0,
                          metric="total_return", backend="serial", progress=False)
    assert len(found.frame) == 10 and sorted(ran) == [1, 2]
    assert found.frame.loc[2, "total_return"].nunique() == 1


@pytest.mark.parametrize(
    "space, options, error, match",
    [
        ({"lookback": [3]}, {"method": "grid"}, ValueError, "method must be one of"),
        ({"lookback": [3]}, {"trials": 0}, ValueError, "trials must be at least 1"),
        ({"lookback": [3]}, {"seed": -1}, ValueError, "seed must be at least 0"),
        ({"lookback": [3]}, {"seed": 1.5}, TypeError, "seed must be a whole number"),
        ({"lookback": [3]}, {"batch": 0}, ValueError, "batch must be at least 1"),
        ({}, {}, ValueError, "space is empty"),
        ({"lookback": []}, {}, ValueError, r"space\['lookback'\] is an empty list"),
        ({"lookback": range(5, 5)}, {}, ValueError, r"space\['lookback'\] is an empty range"),
        ({"lookback": 3}, {}, TypeError, r"space\['lookback'\] must be a list, a range"),
        ({"speed": [3]}, {}, ValueError, r"grid parameters \['speed'\] are neither"),
        ({"lookback": [3]}, {"constraint": 1}, TypeError, "constraint must be callable"),
    ],
    ids=["method", "trials", "seed", "seed-float", "batch", "empty", "empty-list",
         "empty-range", "scalar", "unknown-name", "constraint"],
)  # fmt: skip
def test_bad_arguments_are_named(sweep_market, momentum, space, options, error, match):
    arguments = dict(trials=2, seed=0, backend="serial", progress=False) | options
    with pytest.raises(error, match=match):
        tarvix.search(momentum, space, sweep_market, **arguments)


@pytest.mark.parametrize(
    "make, error, match",
    [
        (lambda: tarvix.uniform(2.0, 1.0), ValueError, r"uniform: low \(2.0\) must be below"),
        (lambda: tarvix.uniform(0.0, math.inf), ValueError, "uniform: high must be finite"),
        (lambda: tarvix.uniform("a", 1.0), TypeError, "uniform: low must be a number"),
        (lambda: tarvix.log_uniform(0.0, 1.0), ValueError, "log_uniform needs a positive low"),
        (lambda: tarvix.integers(1.5, 3), TypeError, "integers: low must be a whole number"),
        (lambda: tarvix.integers(5, 3), ValueError, r"integers: low \(5\) exceeds high \(3\)"),
    ],
    ids=["uniform-order", "uniform-inf", "uniform-text", "log-zero", "integers-float",
         "integers-order"],
)  # fmt: skip
def test_bad_distributions_are_named(make, error, match):
    with pytest.raises(error, match=match):
        make()


def test_a_metric_that_is_no_statistic_is_named(sweep_market, momentum):
    with pytest.raises(ValueError, match="metric 'profit' is not a statistic of a run"):
        tarvix.search(momentum, {"lookback": [3, 5]}, sweep_market, trials=2, seed=0,
                      metric="profit", backend="serial", progress=False)


# ---- the deflated Sharpe ratio ----


def test_the_deflated_sharpe_ratio_of_the_papers_worked_example():
    # Bailey and Lopez de Prado (2014), the numerical example: the best of N = 100 trials has
    # an annualised Sharpe ratio of 2.5 over T = 1,250 daily returns (five years of 250 days)
    # with skewness -3 and kurtosis 10; the trials' annualised Sharpe ratios have variance 1/2.
    # Per day: SR = 2.5 / sqrt(250) = 0.1581, V = 0.5 / 250. The paper finds the expected
    # maximum SR0 = 0.1132 per day and DSR = 0.9004.
    sharpe = 2.5 / math.sqrt(250)
    benchmark = _overfitting.expected_maximum_sharpe(100, 0.5 / 250)
    assert round(benchmark, 4) == 0.1132
    dsr = _overfitting.probabilistic_sharpe(sharpe, benchmark, 1250, -3.0, 10.0)
    assert round(dsr, 4) == 0.9004
    # One trial selects nothing: the probabilistic Sharpe ratio against 0.
    assert _overfitting.expected_maximum_sharpe(1, 0.5 / 250) == 0.0


def test_a_sweeps_deflated_sharpe_ratio_is_its_best_points(sweep_market, momentum):
    found = tarvix.sweep(momentum, {"lookback": [2, 3, 5, 8, 13, 21], "size": [4, 10]},
                         sweep_market, backend="serial", progress=False)
    figures = found.deflated_sharpe()
    best = found.rerun(found.best())
    returns = best.returns.to_numpy()
    periods = found.frame["periods_per_year"].iloc[0]
    sharpes = found.frame["sharpe"].to_numpy()
    skewness = ((returns - returns.mean()) ** 3).mean() / returns.std() ** 3
    kurtosis = ((returns - returns.mean()) ** 4).mean() / returns.var() ** 2
    assert figures["sharpe"] == best.stats()["sharpe"] == sharpes.max()
    assert figures["trials"] == 12 and figures["observations"] == len(returns)
    assert figures["sharpe_variance"] == pytest.approx(sharpes.var(ddof=1))
    assert (figures["skewness"], figures["kurtosis"]) == pytest.approx((skewness, kurtosis))
    sr0 = _overfitting.expected_maximum_sharpe(12, sharpes.var(ddof=1) / periods)
    assert figures["expected_max_sharpe"] == pytest.approx(sr0 * math.sqrt(periods))
    assert figures["deflated_sharpe"] == pytest.approx(_overfitting.probabilistic_sharpe(
        sharpes.max() / math.sqrt(periods), sr0, len(returns), skewness, kurtosis))  # fmt: skip
    # More trials of the same spread make the same best point less convincing.
    many = _overfitting.expected_maximum_sharpe(1000, sharpes.var(ddof=1) / periods)
    assert many > sr0


# ---- sensitivity ----


def test_sensitivity_moves_one_numeric_parameter_at_a_time(sweep_market, momentum):
    found = tarvix.sweep(momentum, {"lookback": [5, 10, 20], "size": [10]}, sweep_market,
                         metric="total_return", backend="serial", progress=False)
    moves = found.sensitivity({"lookback": 10, "size": 10}, steps=(0.05, 0.2),
                              backend="serial", progress=False)
    assert moves.index.names == ["parameter", "step"]
    # Halves away from the point: 5 % of 10 moves it by one.
    assert moves.loc["lookback", "value"].tolist() == [8, 9, 10, 11, 12]
    assert moves.loc["size", "value"].tolist() == [8, 9, 10, 11, 12]
    at_point = found.frame.loc[(10, 10), "total_return"]
    assert (moves.loc[moves["value"] == 10, "total_return"] == at_point).all()
    lower = tarvix.backtest(sweep_market, momentum(sweep_market, 8, 10)).stats()["total_return"]
    assert moves.loc[("lookback", -0.2), "total_return"] == lower
    assert moves.loc[("lookback", -0.2), "change"] == lower - at_point
    assert found.sensitivities[-1] is moves
    with pytest.raises(ValueError, match="has no numeric parameter"):
        found.sensitivity({"lookback": "long"}, backend="serial", progress=False)
    with pytest.raises(ValueError, match="steps must be positive numbers"):
        found.sensitivity({"lookback": 10}, steps=(0.1, -0.1), backend="serial", progress=False)


# ---- walk-forward ----


@pytest.mark.cluster
def test_walk_forward_searches_each_training_window(sweep_market, momentum):
    options = dict(train=60, test=40, metric="total_return", progress=False,
                   search={"method": "tpe", "trials": 6, "seed": 9, "batch": 3})
    space = {"lookback": tarvix.integers(2, 30), "size": [4, 10]}
    serial = tarvix.walk_forward(momentum, space, sweep_market, backend="serial", **options)
    pooled = tarvix.walk_forward(momentum, space, sweep_market, backend="process", workers=2,
                                 **options)
    pd.testing.assert_frame_equal(pooled.windows, serial.windows, check_exact=True)
    assert len(serial.sweeps) == 3
    for k, window in enumerate(serial.sweeps):
        assert window.search["method"] == "tpe" and len(window.frame) == 6
        # Each window searched its own training rows and traded its winner.
        assert serial.params[k] == window.best()
    with pytest.raises(ValueError, match="search takes method, trials, seed and batch"):
        tarvix.walk_forward(momentum, space, sweep_market, backend="serial", train=60, test=40,
                            progress=False, search={"trials": 3})
