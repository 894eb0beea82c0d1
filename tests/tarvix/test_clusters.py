"""Sweeps on Ray and Dask, started here on loopback: a local Ray instance the sweep starts and
stops itself, a two-node Ray cluster it connects to, a Dask LocalCluster; every frame equals the
serial one bit for bit."""

import os

# Read by Ray when it is imported: every socket on 127.0.0.1, no usage reports.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")

import signal  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import tarvix  # noqa: E402

pytestmark = pytest.mark.cluster

GRID = {"lookback": [2, 3, 5, 8, 13, 21]}


@pytest.fixture(scope="module")
def expected(sweep_market, momentum):
    return tarvix.sweep(momentum, GRID, sweep_market, backend="serial", progress=False)


def where_it_ran(market, lookback, log):
    """momentum, and a file naming the Ray node and process that ran it."""
    import ray

    context = ray.get_runtime_context()
    Path(log, f"{lookback}.txt").write_text(
        f"{context.get_node_id()} {os.getpid()} {id(market)}"
    )
    time.sleep(0.2)  # long enough that one node cannot take every task
    close = market.close
    return (np.sign(close / close.shift(lookback) - 1.0).fillna(0.0) * 10).astype(np.int64)


@pytest.fixture
def outside_the_source_tree(tmp_path, monkeypatch):
    # Ray puts the driver's working directory first on its workers' path: started from the
    # repository root, they would import its uninstalled tarvix/ folder.
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def gone_cluster(outside_the_source_tree, monkeypatch):
    """Ray's address file names a cluster that was killed without shutting down (its file
    left behind), as after an interrupted run on the same machine."""
    import socket

    import ray._common.utils
    import ray._private.utils

    monkeypatch.delenv("RAY_ADDRESS", raising=False)
    with socket.socket() as free:
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
    ray._private.utils.write_ray_address(f"127.0.0.1:{port}")
    try:
        yield
    finally:
        ray._common.utils.reset_ray_address()


def test_ray_starts_a_local_instance_and_stops_it(gone_cluster, sweep_market, momentum, expected):
    import ray

    assert not ray.is_initialized()
    result = tarvix.sweep(momentum, GRID, sweep_market, backend="ray", workers=2,
                          progress=False)
    assert not ray.is_initialized()  # it shut down what it started
    pd.testing.assert_frame_equal(result.frame, expected.frame, check_exact=True)


@pytest.fixture
def two_nodes(outside_the_source_tree):
    import ray
    from ray.cluster_utils import Cluster

    cluster = Cluster(
        initialize_head=True,
        head_node_args={"num_cpus": 1, "include_dashboard": False},
    )
    cluster.add_node(num_cpus=1)
    ray.init(address=cluster.address, log_to_driver=False)
    try:
        yield cluster
    finally:
        ray.shutdown()
        cluster.shutdown()


def test_ray_two_node_cluster_runs_tasks_on_both_nodes(two_nodes, sweep_market, expected,
                                                       tmp_path):
    log = tmp_path / "log"
    log.mkdir()
    import ray

    nodes = {node["NodeID"] for node in ray.nodes() if node["Alive"]}
    assert len(nodes) == 2
    assert {node["NodeManagerAddress"] for node in ray.nodes()} == {"127.0.0.1"}
    result = tarvix.sweep(where_it_ran, {**GRID, "log": [str(log)]}, sweep_market,
                          backend="ray", progress=False)
    assert ray.is_initialized()  # the caller's connection stays open
    seen = [path.read_text().split() for path in log.glob("*.txt")]
    assert {node for node, _, _ in seen} == nodes
    # Each worker process fetched the market from the object store once and kept it.
    markets = {}
    for _, pid, market in seen:
        markets.setdefault(pid, set()).add(market)
    assert all(len(ids) == 1 for ids in markets.values())
    pd.testing.assert_frame_equal(result.frame.droplevel("log"), expected.frame,
                                  check_exact=True)


@pytest.fixture
def dask_client():
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        yield client


def test_dask_uses_the_current_client(dask_client, sweep_market, momentum, expected):
    result = tarvix.sweep(momentum, GRID, sweep_market, backend="dask", progress=False)
    pd.testing.assert_frame_equal(result.frame, expected.frame, check_exact=True)
    ran = dask_client.run(lambda: os.getpid())
    assert len(ran) == 2


def killing(market, lookback):
    if lookback == 8:
        os.kill(os.getpid(), signal.SIGKILL)
    close = market.close
    return (np.sign(close / close.shift(lookback) - 1.0).fillna(0.0) * 10).astype(np.int64)


def test_dask_a_task_that_kills_its_workers_costs_its_row_only(dask_client, sweep_market,
                                                                expected):
    result = tarvix.sweep(killing, GRID, sweep_market, backend="dask", progress=False)
    failed = result.frame.index == 8
    assert result.frame.loc[failed, "error"].str.startswith("WorkerLost: ").all()
    pd.testing.assert_frame_equal(result.frame.loc[~failed], expected.frame.loc[~failed],
                                  check_exact=True)


def test_dask_without_a_client_says_how_to_make_one(sweep_market, momentum):
    from distributed import default_client

    with pytest.raises(ValueError):
        default_client()
    with pytest.raises(ValueError, match="needs a running distributed.Client"):
        tarvix.sweep(momentum, GRID, sweep_market, backend="dask", progress=False)


# ---- searches and Monte Carlo runs on the clusters ----

SPACE = {"lookback": tarvix.integers(2, 30), "size": [4, 10]}


@pytest.fixture
def local_ray(outside_the_source_tree):
    import ray

    ray.init(num_cpus=2, include_dashboard=False, _node_ip_address="127.0.0.1",
             log_to_driver=False)
    try:
        yield ray
    finally:
        ray.shutdown()


def searched_and_varied(market, strategy, **backend):
    found = tarvix.search(strategy, SPACE, market, method="tpe", trials=12, seed=3, batch=4,
                          progress=False, **backend)
    run = tarvix.backtest(market, strategy(market, 8), slippage_bps=2.0, max_position=10)
    varied = tarvix.monte_carlo(run, runs=6, seed=5, progress=False, **backend)
    return found, varied


@pytest.fixture(scope="module")
def serial_research(sweep_market, momentum):
    return searched_and_varied(sweep_market, momentum, backend="serial")


def test_ray_search_and_monte_carlo_give_the_serial_frames(local_ray, sweep_market, momentum,
                                                           serial_research):
    found, varied = searched_and_varied(sweep_market, momentum, backend="ray")
    pd.testing.assert_frame_equal(found.frame, serial_research[0].frame, check_exact=True)
    pd.testing.assert_frame_equal(varied.frame, serial_research[1].frame, check_exact=True)


def test_dask_search_and_monte_carlo_give_the_serial_frames(dask_client, sweep_market, momentum,
                                                            serial_research):
    found, varied = searched_and_varied(sweep_market, momentum, backend="dask")
    pd.testing.assert_frame_equal(found.frame, serial_research[0].frame, check_exact=True)
    pd.testing.assert_frame_equal(varied.frame, serial_research[1].frame, check_exact=True)


@pytest.mark.parametrize(("cluster", "backend"), [("local_ray", "ray"), ("dask_client", "dask")],
                         ids=["ray", "dask"])  # fmt: skip
def test_a_task_on_a_cluster_keeps_the_trade_kernels_on_its_thread(request, cluster, backend,
                                                                   sweep_market, on_one_thread):
    request.getfixturevalue(cluster)
    found = tarvix.sweep(on_one_thread, {"size": [1, 2]}, sweep_market, backend=backend,
                         progress=False)  # fmt: skip
    assert (found.frame["trades"] > 0).all()
