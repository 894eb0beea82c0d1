"""Strategy classes in sweeps and walk-forward: the grid sets their parameters, every backend
gives the serial frame bit for bit, and a walk-forward's windows carry the book and the exits
of its positions from one window to the next."""

import os

# Read by Ray when it is imported: every socket on 127.0.0.1, no usage reports.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")

import concurrent.futures  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import tarvix  # noqa: E402

GRID = {"lookback": [3, 8], "size": [4, 10]}


class Momentum(tarvix.Strategy):
    """Long `size` lots of each symbol above its close `lookback` bars ago, short below, with
    a stop 3 % from the entry."""

    lookback = 5
    size = 10

    def init(self):
        close = self.data.close
        self.sign = np.sign(close / close.shift(self.lookback) - 1.0).fillna(0.0).to_numpy()

    def next(self):
        for c, symbol in enumerate(self.data.symbols):
            want = int(self.sign[self.i, c] * self.size)
            if want != self.position(symbol):
                self.close(symbol)
                if want > 0:
                    self.buy(symbol, size=want, sl=self.data.close.iloc[-1, c] * 0.97)
                elif want < 0:
                    self.sell(symbol, size=-want, sl=self.data.close.iloc[-1, c] * 1.03)


@pytest.fixture(scope="module")
def expected(sweep_market):
    return tarvix.sweep(Momentum, GRID, sweep_market, backend="serial", progress=False)


def test_the_grid_sets_the_parameters(sweep_market, expected):
    assert expected.frame["error"].isna().all()
    assert expected.frame.index.names == ["lookback", "size"]
    rerun = expected.rerun({"lookback": 8, "size": 4})
    direct = tarvix.backtest(sweep_market, Momentum(lookback=8, size=4))
    assert rerun.equity.equals(direct.equity)
    assert len(rerun.orders) and set(rerun.orders["kind"]) >= {"market", "stop-loss"}
    with pytest.raises(ValueError, match=r"grid parameters \['fast'\] are neither"):
        tarvix.sweep(Momentum, {"fast": [1]}, sweep_market, backend="serial", progress=False)
    with pytest.raises(TypeError, match="give the class Momentum, not an instance"):
        tarvix.sweep(Momentum(), GRID, sweep_market, backend="serial", progress=False)


@pytest.fixture
def outside_the_source_tree(tmp_path, monkeypatch):
    # Ray's workers put the driver's working directory first on their path.
    monkeypatch.chdir(tmp_path)


@pytest.mark.cluster
@pytest.mark.parametrize(
    "backend", ["process", "thread-executor", "ray", "dask"], ids=lambda name: name
)
def test_every_backend_gives_the_serial_frame(sweep_market, expected, backend, request):
    executor = cluster = client = None
    if backend == "thread-executor":
        executor = concurrent.futures.ThreadPoolExecutor(2)
    elif backend == "ray":
        request.getfixturevalue("outside_the_source_tree")
    elif backend == "dask":
        from distributed import Client, LocalCluster

        cluster = LocalCluster(
            n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0"
        )
        client = Client(cluster)
    try:
        found = tarvix.sweep(
            Momentum, GRID, sweep_market, backend=executor or backend, workers=2, progress=False
        )
    finally:
        if executor is not None:
            executor.shutdown()
        if client is not None:
            client.close()
            cluster.close()
    pd.testing.assert_frame_equal(found.frame, expected.frame, check_exact=True)


def test_walk_forward_carries_the_exits_between_windows(sweep_market):
    walk = tarvix.walk_forward(
        Momentum, GRID, sweep_market, train=40, test=30, backend="serial", progress=False
    )
    # The same windows by hand: each test run resumes from the previous one's result, its
    # book and the exits of the positions it holds.
    parts, previous = [], None
    for params, (_, window) in zip(walk.params, walk.windows.iterrows(), strict=True):
        start = sweep_market.row(window["test_start"])
        end = sweep_market.row(window["test_end"]) + 1
        previous = tarvix.backtest(
            sweep_market, Momentum(**params), start=start, end=end, snapshot=previous
        )
        parts.append(previous)
    assert any(1 in part.extension["exits_attached"] for part in parts[:-1])
    joined = tarvix.Result.concat(parts)
    assert walk.result.equity.equals(joined.equity)
    pd.testing.assert_frame_equal(walk.result.orders, joined.orders)
