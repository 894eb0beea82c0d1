"""A process sweep's workers, real processes all: stopped with the sweep on Ctrl-C and SIGTERM,
ended when the process that started them dies, and replaced when a task passes its timeout."""

import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import tarvix

pytestmark = pytest.mark.cluster

SWEEP = """
import os, sys, time
from pathlib import Path
import numpy as np, pandas as pd, tarvix

def strategy(market, size):
    Path(sys.argv[1], str(os.getpid())).touch()
    time.sleep(60)
    return np.zeros(market.shape, dtype=np.int64) + size

if __name__ == "__main__":
    close = pd.DataFrame({"A": np.arange(1.0, 11.0)}, index=pd.date_range("2024-01-01",
                                                                          periods=10))
    tarvix.sweep(strategy, {"size": [1, 2, 3, 4]}, tarvix.Market.from_frames(close),
                 backend="process", workers=2, progress=False)
"""


def children(pid):
    """The processes started by `pid`, and theirs, that have not ended."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z":  # a zombie has ended
            parents.setdefault(int(fields[1]), []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pids):
    left = []
    for pid in pids:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            left.append(pid)
    return left


def start(script, running):
    """The sweep of `script`, its output in a file beside it (read when a test fails)."""
    with open(script.with_suffix(".log"), "w") as log:
        return subprocess.Popen([sys.executable, str(script), str(running)], cwd=script.parent,
                                stdout=log, stderr=subprocess.STDOUT)


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


@pytest.mark.parametrize(
    "stop, ends",
    [
        (signal.SIGINT, None),
        (signal.SIGTERM, -signal.SIGTERM),  # the process still ends by the signal
        (signal.SIGKILL, -signal.SIGKILL),
    ],
    ids=["Ctrl-C", "SIGTERM", "the sweep's process killed"],
)
def test_no_worker_outlives_the_sweep(tmp_path, stop, ends):
    script = tmp_path / "sweep.py"
    script.write_text(SWEEP)
    running = tmp_path / "running"
    running.mkdir()
    sweep = start(script, running)
    try:
        assert wait_for(lambda: len(list(running.iterdir())) == 2, 120), "workers never ran"
        started = children(sweep.pid)  # the fork server and the two workers
        assert {int(p.name) for p in running.iterdir()} <= set(started)
        sweep.send_signal(stop)
        code = sweep.wait(timeout=30)
        assert wait_for(lambda: not alive(started), 30), f"left running: {alive(started)}"
        assert ends is None or code == ends
    finally:
        if sweep.poll() is None:
            sweep.kill()
            sweep.wait()


def sleepy(market, seconds):
    time.sleep(seconds)
    return np.zeros(market.shape, dtype=np.int64)


def test_a_task_past_its_timeout_fails_and_its_worker_is_replaced():
    close = pd.DataFrame({"A": np.arange(1.0, 11.0)}, index=pd.date_range("2024-01-01",
                                                                          periods=10))
    market = tarvix.Market.from_frames(close)
    found = tarvix.sweep(sleepy, {"seconds": [0.0, 120.0, 0.0, 0.0]}, market, backend="process",
                         workers=1, timeout=5, progress=False)
    errors = found.frame["error"].tolist()
    assert errors[1] == ("TimeoutError: the task ran longer than timeout=5 seconds; its "
                         "worker process was stopped")
    assert errors[0] is errors[2] is errors[3] is None  # the replacement ran the rest
