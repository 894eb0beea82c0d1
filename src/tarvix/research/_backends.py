"""Where the tasks of a sweep run: in this process, a local process pool, Ray, Dask or any Executor.

May import: `tarvix._engine` (to keep a task's trade kernels on its own thread),
`tarvix._optional`. It knows nothing of markets or results: a task is any picklable object and
the work any callable.

A session starts a backend with one `work` object (market, strategy, configuration); it then
runs lists of small tasks, `work(task)` each, and can run several lists (walk-forward runs one
per window). The work object is shipped once per worker (process pool start, Ray object store,
Dask scatter), never with each task. Outcomes reach `done(i, outcome)` in the parent as they
finish, in any order (i is the task's position in its list); a task whose worker died is
reported through `lost(i, message)`. Each run returns timings in seconds: `startup` until the
workers could take work (0 where nothing was started), `total` for the whole run.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import hashlib
import io
import multiprocessing
import multiprocessing.connection
import os
import pickle
import signal
import sys
import sysconfig
import threading
import time
import types
import uuid
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import cloudpickle

from tarvix._engine import kernels_on_one_thread
from tarvix._optional import import_optional

Done = Callable[[int, Any], None]
Lost = Callable[[int, str], None]

# A task whose worker dies is run once more on a fresh worker before it is recorded as failed.
RETRIES = 1


class WorkerLost(RuntimeError):
    """The worker process running a task died (killed, crashed, out of memory)."""


def dumps_by_value(obj: Any) -> bytes:
    """cloudpickle of `obj`, with the functions of the caller's own code by value.

    Functions of `__main__` (scripts, notebooks) go by value anyway; so do those of any module
    that is not installed (a project file, a test file), which a worker on another machine, or
    a process that cannot import it under that name, would not find. Installed packages go by
    reference: every worker has them.
    """
    with _by_value(obj):
        return cloudpickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)


@contextlib.contextmanager
def _by_value(obj: Any) -> Iterator[None]:
    """While inside, cloudpickle pickles the module of `obj` by value unless it is installed
    (see `dumps_by_value`)."""
    name = getattr(obj, "__module__", None)
    module = sys.modules.get(name) if name not in (None, "__main__") else None
    if module is None or _installed(module):
        yield
        return
    cloudpickle.register_pickle_by_value(module)
    try:
        yield
    finally:
        cloudpickle.unregister_pickle_by_value(module)


def fingerprint(obj: Any) -> str:
    """A digest of what `obj` (a strategy) computes: its code and every value it is bound to,
    pickled as `dumps_by_value` pickles it, the same in every process.

    Two things of a pickle vary between processes running the same code, and are left out
    here: where the code sits (its file name and line numbers, which change with a notebook's
    kernel or an edit above the function) and the order of sets (string hashing is seeded per
    process). Installed functions count by name, like `dumps_by_value`.

    Raises
    ------
    TypeError, pickle.PicklingError
        When `obj` does not pickle.
    """
    with _by_value(obj):
        return hashlib.blake2b(_canonical(obj), digest_size=16).hexdigest()


def _canonical(obj: Any) -> bytes:
    buffer = io.BytesIO()
    _CanonicalPickler(buffer).dump(obj)
    return buffer.getvalue()


# A code object as what it runs, without where it sits.
_CODE_FIELDS = tuple(
    name
    for name in dir(types.CodeType)
    if name.startswith("co_")
    and name not in ("co_filename", "co_firstlineno", "co_linetable", "co_lnotab", "co_lines")
    and not callable(getattr(types.CodeType, name, None))
)


class _CanonicalPickler(pickle._Pickler):
    """cloudpickle's pickling of functions by value (its own reducers) on the Python pickler,
    which, unlike the C one, lets sets and code objects be reduced here too. The bytes are
    hashed, never loaded."""

    dispatch_table = cloudpickle.Pickler.dispatch_table
    _dynamic_function_reduce = cloudpickle.Pickler._dynamic_function_reduce
    _function_reduce = cloudpickle.Pickler._function_reduce

    def __init__(self, file: io.BytesIO) -> None:
        super().__init__(file, protocol=pickle.HIGHEST_PROTOCOL)
        self.globals_ref: dict[int, dict[str, Any]] = {}
        self.proto = pickle.HIGHEST_PROTOCOL

    def _function_getnewargs(self, func: types.FunctionType) -> tuple:
        code, base, *rest = cloudpickle.Pickler._function_getnewargs(self, func)
        return (code, {k: v for k, v in base.items() if k != "__file__"}, *rest)

    def reducer_override(self, obj: Any) -> Any:
        if type(obj) in (set, frozenset):
            return type(obj), (sorted(obj, key=_canonical),)
        if type(obj) is types.CodeType:
            return tuple, (tuple(getattr(obj, name) for name in _CODE_FIELDS),)
        reduced = cloudpickle.Pickler.reducer_override(self, obj)
        if isinstance(obj, type) and reduced is not NotImplemented:
            # A class by value: cloudpickle's reduction holds an id drawn at random per
            # process; its name, bases and namespace are what it is.
            namespace = {k: v for k, v in vars(obj).items() if k not in _CLASS_PLACE}
            return type, (obj.__qualname__, obj.__bases__, namespace)
        return reduced


# What a class namespace holds about where and how it was defined, not what it does.
_CLASS_PLACE = ("__dict__", "__weakref__", "__firstlineno__", "__static_attributes__")


def _installed(module: Any) -> bool:
    path = getattr(module, "__file__", None)
    if path is None:
        return True  # built into the interpreter
    path = os.path.realpath(path)
    paths = sysconfig.get_paths()
    roots = {
        os.path.realpath(paths[k])
        for k in ("stdlib", "platstdlib", "purelib", "platlib")
        if k in paths
    }
    return any(path.startswith(root + os.sep) for root in roots)


def error_text(error: BaseException) -> str:
    """The `error` column's text: the exception's type and message."""
    return f"{type(error).__name__}: {error}"


@contextlib.contextmanager
def session(
    backend: Any, work: Any, workers: int | None, timeout: float | None = None
) -> Iterator[Callable[..., dict]]:
    """Starts `backend` with `work` shipped once; yields a function that runs task lists.

    Walk-forward runs one task list per window on one session, so the market travels once.
    `timeout` (seconds, process pool only) stops a task that runs longer, with its worker.
    """
    check_options(backend, workers, timeout)
    if isinstance(backend, concurrent.futures.Executor):
        yield _ExecutorRunner(backend, work, workers)
    elif backend == "serial":
        yield _SerialRunner(work)
    elif backend == "process":
        with _terminate_as_interrupt(), _ProcessPool(work, workers, timeout) as pool:
            yield pool
    elif backend == "ray":
        with _RayRunner(work, workers) as runner:
            yield runner
    elif backend == "dask":
        with _DaskRunner(work, workers) as runner:
            yield runner
    else:
        raise ValueError(
            "backend must be 'serial', 'process', 'ray', 'dask' or a "
            f"concurrent.futures.Executor, got {backend!r}"
        )


def check_options(backend: Any, workers: int | None, timeout: float | None) -> None:
    """Refuses a `workers` or `timeout` that `backend` cannot honour."""
    if workers is not None and (
        isinstance(workers, bool) or not isinstance(workers, int) or workers < 1
    ):
        raise ValueError(f"workers must be a positive integer or None, got {workers!r}")
    if timeout is None:
        return
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
        raise ValueError(f"timeout must be a positive number of seconds or None, got {timeout!r}")
    if isinstance(backend, concurrent.futures.Executor) or backend != "process":
        raise ValueError(
            f"timeout needs backend='process', not {backend!r}: a task past its time is "
            "stopped by ending the process it runs in, which only the process pool owns"
        )


class _Terminated(BaseException):
    """SIGTERM arrived while a process pool ran."""


@contextlib.contextmanager
def _terminate_as_interrupt() -> Iterator[None]:
    """While inside, SIGTERM unwinds like Ctrl-C does, so the pool stops its workers; then
    the process ends by the signal, as it would have. A handler the caller set stays in
    charge, and only the main thread can take signals."""
    if (
        threading.current_thread() is not threading.main_thread()
        or signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL
    ):
        yield
        return

    def terminated(signum: int, frame: Any) -> None:
        raise _Terminated

    signal.signal(signal.SIGTERM, terminated)
    try:
        yield
    except _Terminated:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)
        raise  # only if the signal is blocked
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


class _SerialRunner:
    def __init__(self, work: Any) -> None:
        self.work = work

    def __call__(self, tasks: Sequence[Any], done: Done, lost: Lost) -> dict[str, float]:
        start = time.perf_counter()
        for i, task in enumerate(tasks):
            done(i, self.work(task))
        return {"startup": 0.0, "total": time.perf_counter() - start}


class _ExecutorRunner:
    """Any concurrent.futures.Executor. It receives the work with each task (an Executor has
    no hook to ship data once per worker), which costs nothing on threads."""

    def __init__(self, executor: concurrent.futures.Executor, work: Any, workers: int | None):
        self.executor, self.work, self.limit = executor, work, workers

    def __call__(self, tasks: Sequence[Any], done: Done, lost: Lost) -> dict[str, float]:
        start = time.perf_counter()
        waiting = deque(enumerate(tasks))
        running: dict[concurrent.futures.Future, int] = {}
        limit = self.limit or len(tasks)
        try:
            while waiting or running:
                while waiting and len(running) < limit:
                    i, task = waiting.popleft()
                    try:
                        running[self.executor.submit(_call, self.work, task)] = i
                    except RuntimeError as error:  # shut down or broken: nothing more runs
                        lost(i, error_text(WorkerLost(f"the executor refused the task: {error}")))
                finished, _ = concurrent.futures.wait(
                    running, return_when=concurrent.futures.FIRST_COMPLETED
                )
                for future in finished:
                    i = running.pop(future)
                    try:
                        outcome = future.result()
                    except Exception as error:  # the task itself catches the strategy's errors
                        lost(i, error_text(WorkerLost(f"the worker failed: {error_text(error)}")))
                    else:
                        done(i, outcome)
        finally:
            for future in running:
                future.cancel()
        return {"startup": 0.0, "total": time.perf_counter() - start}


def _call(work: Any, task: Any) -> Any:
    """A task in a worker: every worker backend runs its tasks here. The pool already keeps
    each core busy, so the task's trade kernels take no second thread."""
    with kernels_on_one_thread():
        return work(task)


# ---- local process pool ----


def _worker_main(connection: multiprocessing.connection.Connection, payload: bytes) -> None:
    # The parent decides when the pool stops; Ctrl-C in a terminal reaches the workers too.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # A worker whose parent died (killed, crashed) would run on, adopted by init: it ends too.
    parent = multiprocessing.parent_process()
    if parent is not None:
        threading.Thread(target=_exit_with, args=(parent.sentinel,), daemon=True).start()
    try:
        work = pickle.loads(payload)
    except BaseException as error:
        connection.send(("failed", error_text(error)))
        return
    del payload
    connection.send(("ready", None))
    while True:
        message = connection.recv()
        if message is None:
            return
        i, task = message
        try:
            outcome = _call(work, task)
        except Exception as error:  # the work catches the strategy's errors; this is a fault
            outcome = WorkerLost(f"the task failed outside the strategy: {error_text(error)}")
        try:
            data = pickle.dumps((i, outcome), protocol=pickle.HIGHEST_PROTOCOL)
        except Exception as error:
            lost = WorkerLost(f"the outcome could not be sent: {error_text(error)}")
            data = pickle.dumps((i, lost))
        connection.send_bytes(data)


def _exit_with(parent: int) -> None:
    multiprocessing.connection.wait([parent])
    os._exit(1)


class _Worker:
    def __init__(self, context: Any, payload: bytes) -> None:
        self.connection, child = context.Pipe(duplex=True)
        self.process = context.Process(target=_worker_main, args=(child, payload), daemon=True)
        self.process.start()
        child.close()
        self.ready = False
        self.tasks: deque[int] = deque()  # sent, in the order the worker runs them
        self.started = 0.0  # when the first of `tasks` began (time.monotonic)

    def send(self, i: int, task: Any) -> None:
        if not self.tasks:
            self.started = time.monotonic()
        self.tasks.append(i)
        self.connection.send((i, task))

    def finished(self, i: int) -> None:
        self.tasks.remove(i)
        self.started = time.monotonic()  # the next one, if any, begins now

    def stop(self) -> None:
        self.process.kill()
        self.process.join()
        self.connection.close()


class _ProcessPool:
    """Worker processes started by a fork server (which imported NumPy and pandas once; no fork
    of this possibly threaded interpreter) or, where there is none, with `spawn`, each handed
    the pickled work once at start. Each worker holds at most two tasks (the next one waits in
    its pipe, so it never idles for a round trip) and runs them in order, so the parent always
    knows which task a dead worker was running: that task alone counts an attempt; the one
    waiting behind it goes back to the queue as it was."""

    def __init__(self, work: Any, workers: int | None, timeout: float | None = None) -> None:
        self.timeout = timeout
        try:
            self.payload = pickle.dumps(work, protocol=pickle.HIGHEST_PROTOCOL)
        except (pickle.PicklingError, TypeError, AttributeError) as error:
            raise TypeError(
                f"the sweep cannot be sent to worker processes ({error_text(error)}): the "
                "strategy and what it is bound to must pickle; backend='serial' runs it here"
            ) from error
        self.size = workers or _cpu_count()
        self.context = _context()
        self.workers: list[_Worker] = []

    def __enter__(self) -> _ProcessPool:
        return self

    def __exit__(self, kind: type[BaseException] | None, *exc: object) -> None:
        # Interrupted (Ctrl-C, SIGTERM, an error): the tasks are given up, so are the workers.
        # Otherwise each finishes and is told to end.
        if kind is None:
            for worker in self.workers:
                with contextlib.suppress(OSError):
                    worker.connection.send(None)
        deadline = time.monotonic() + (5.0 if kind is None else 0.0)
        for worker in self.workers:
            worker.process.join(max(0.0, deadline - time.monotonic()))
            if worker.process.is_alive():
                worker.process.kill()
                worker.process.join()
            worker.connection.close()
        self.workers.clear()

    def __call__(self, tasks: Sequence[Any], done: Done, lost: Lost) -> dict[str, float]:
        start = time.perf_counter()
        startup = 0.0 if self.workers and all(w.ready for w in self.workers) else None
        waiting = deque(range(len(tasks)))
        attempts = [0] * len(tasks)
        remaining = len(tasks)
        while remaining:
            # Keep as many workers as there is work for; a dead one is replaced here.
            while len(self.workers) < min(self.size, remaining):
                self.workers.append(_Worker(self.context, self.payload))
            for worker in self.workers:
                while worker.ready and len(worker.tasks) < 2 and waiting:
                    i = waiting.popleft()
                    worker.send(i, tasks[i])
            handles = [w.connection for w in self.workers]
            handles += [w.process.sentinel for w in self.workers]
            ready = set(multiprocessing.connection.wait(handles, self._until_a_deadline()))
            for worker in self._overdue():
                self.workers.remove(worker)
                worker.stop()
                i = worker.tasks.popleft()
                waiting.extendleft(reversed(worker.tasks))  # never started: no attempt
                remaining -= 1
                lost(
                    i,
                    error_text(
                        TimeoutError(
                            f"the task ran longer than timeout={self.timeout} seconds; its worker "
                            "process was stopped"
                        )
                    ),
                )
            for worker in list(self.workers):
                message = None
                if worker.connection in ready:
                    with contextlib.suppress(EOFError, OSError):
                        message = worker.connection.recv_bytes()
                if message is not None:
                    reply = pickle.loads(message)
                    if reply[0] == "ready":
                        worker.ready = True
                        if startup is None and all(w.ready for w in self.workers):
                            startup = time.perf_counter() - start
                    elif reply[0] == "failed":
                        raise RuntimeError(f"a worker process could not load the sweep: {reply[1]}")
                    else:
                        i, outcome = reply
                        worker.finished(i)
                        remaining -= 1
                        if isinstance(outcome, WorkerLost):
                            lost(i, error_text(outcome))
                        else:
                            done(i, outcome)
                elif worker.process.sentinel in ready or worker.connection in ready:
                    worker.process.join()
                    self.workers.remove(worker)
                    worker.connection.close()
                    if not worker.ready:
                        raise RuntimeError(
                            "a worker process died while starting "
                            f"({_exit_text(worker.process.exitcode)})"
                        )
                    if not worker.tasks:
                        continue
                    i = worker.tasks.popleft()
                    waiting.extendleft(reversed(worker.tasks))  # never started: no attempt
                    attempts[i] += 1
                    if attempts[i] <= RETRIES:
                        waiting.appendleft(i)
                    else:
                        remaining -= 1
                        lost(
                            i,
                            error_text(
                                WorkerLost(
                                    f"the worker process died running this task "
                                    f"({_exit_text(worker.process.exitcode)}), "
                                    f"{attempts[i]} times"
                                )
                            ),
                        )
        return {"startup": startup or 0.0, "total": time.perf_counter() - start}

    def _until_a_deadline(self) -> float | None:
        """Seconds until the first running task passes the timeout (None: no timeout)."""
        running = [w.started for w in self.workers if w.tasks]
        if self.timeout is None or not running:
            return None
        return max(0.0, min(running) + self.timeout - time.monotonic())

    def _overdue(self) -> list[_Worker]:
        if self.timeout is None:
            return []
        now = time.monotonic()
        return [w for w in self.workers if w.tasks and now - w.started >= self.timeout]


def _context() -> Any:
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("spawn")
    context = multiprocessing.get_context("forkserver")
    # Imported once by the server, so a new worker starts in a fraction of a second (this takes
    # effect when the server starts, with the first pool of the interpreter). Not tarvix: the
    # server imports before it takes this interpreter's module path, so it could pick up a
    # tarvix/ folder in the working directory; workers import tarvix once they have that path.
    context.set_forkserver_preload(["numpy", "pandas", "cloudpickle"])
    return context


def _exit_text(code: int | None) -> str:
    if code is not None and code < 0:
        with contextlib.suppress(ValueError):
            return f"signal {signal.Signals(-code).name}"
    return f"exit code {code}"


def _cpu_count() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


# ---- Ray ----

# Work objects already fetched in this worker process, by session token.
_cache: dict[str, Any] = {}
_cache_lock = threading.Lock()


def _cached_work(token: str, fetch: Callable[[], Any]) -> Any:
    with _cache_lock:
        if token not in _cache:
            _cache.clear()  # one sweep at a time per worker: drop the previous market
            _cache[token] = fetch()
        return _cache[token]


def _ray_call(token: str, box: list, tasks: list) -> list:
    ray = sys.modules["ray"]
    # The reference travels inside a list so Ray does not fetch it for every task.
    work = _cached_work(token, lambda: ray.get(box[0]))
    return [_call(work, task) for task in tasks]


# A Ray task costs milliseconds of its own (the round trip that hands a worker its next task,
# scheduling, the result's way back), as much as a small backtest: tasks travel in batches of
# up to this many, enough batches that every CPU gets several.
RAY_BATCH, RAY_BATCHES_PER_CPU = 8, 8


# Set before a local Ray instance starts: every socket then stays on 127.0.0.1, and Ray
# reports no usage to an outside server.
RAY_LOCAL_ENVIRONMENT = {"RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER": "0", "RAY_USAGE_STATS_ENABLED": "0"}


def _ray_environment() -> None:
    # A value the caller set stays.
    for key, value in RAY_LOCAL_ENVIRONMENT.items():
        os.environ.setdefault(key, value)


def _ray_on_loopback() -> None:
    """Keeps a local instance started here on 127.0.0.1 even when the caller imported Ray
    before the variables were set: Ray reads that setting once, at import."""
    _ray_environment()
    constants = sys.modules.get("ray._private.ray_constants")
    if constants is not None and hasattr(constants, "ENABLE_RAY_CLUSTER"):
        constants.ENABLE_RAY_CLUSTER = os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] not in (
            "0",
            "false",
            "False",
        )


class _RayRunner:
    """The connected Ray cluster (`ray.init(address=...)` before the sweep, or the one
    RAY_ADDRESS names), else a local instance on loopback, shut down afterwards. The work goes
    into the object store once."""

    def __init__(self, work: Any, workers: int | None) -> None:
        if "ray" not in sys.modules:
            _ray_environment()  # Ray reads these when it is imported
        self.ray = import_optional("ray", "ray")
        self.work, self.limit = work, workers
        self.started = False

    def __enter__(self) -> _RayRunner:
        start = time.perf_counter()
        ray = self.ray
        if not ray.is_initialized():
            _ray_on_loopback()
            # "local" starts an instance of our own: without it Ray joins whatever cluster its
            # address file last named, which may be gone or belong to someone else. A cluster
            # named in RAY_ADDRESS is the caller's choice and is joined as it is.
            joined = os.environ.get("RAY_ADDRESS")
            ray.init(
                address=joined or "local",
                num_cpus=None if joined else self.limit,
                include_dashboard=False,
                _node_ip_address="127.0.0.1",
                log_to_driver=False,
                configure_logging=False,
            )
            self.started = True
        self.token = uuid.uuid4().hex
        self.reference = ray.put(self.work)
        self.remote = ray.remote(
            max_retries=RETRIES, retry_exceptions=False, scheduling_strategy="SPREAD"
        )(_ray_call)
        self.startup = time.perf_counter() - start
        return self

    def __exit__(self, *exc: object) -> None:
        del self.reference
        if self.started:
            self.ray.shutdown()

    def __call__(self, tasks: Sequence[Any], done: Done, lost: Lost) -> dict[str, float]:
        """Tasks go in batches (see `RAY_BATCH`); a batch that fails, after Ray's own retry,
        is run again task by task, so only a task that kills its worker is recorded as lost.
        Two batches per CPU are in flight, so a worker finds its next one waiting."""
        ray = self.ray
        start = time.perf_counter()
        cpus = self.limit or max(int(ray.cluster_resources().get("CPU", 1)), 1)
        size = max(1, min(RAY_BATCH, len(tasks) // (RAY_BATCHES_PER_CPU * cpus)))
        waiting = deque(
            list(range(i, min(i + size, len(tasks)))) for i in range(0, len(tasks), size)
        )
        running: dict[Any, list[int]] = {}
        limit = 2 * cpus
        try:
            while waiting or running:
                while waiting and len(running) < limit:
                    batch = waiting.popleft()
                    ref = self.remote.remote(
                        self.token, [self.reference], [tasks[i] for i in batch]
                    )
                    running[ref] = batch
                finished, _ = ray.wait(list(running), num_returns=1)
                for ref in finished:
                    batch = running.pop(ref)
                    try:
                        outcomes = ray.get(ref)
                    except ray.exceptions.RayError as error:
                        if len(batch) > 1:
                            waiting.extend([i] for i in batch)
                            continue
                        lost(
                            batch[0],
                            error_text(WorkerLost(f"the Ray task failed: {error_text(error)}")),
                        )
                    else:
                        for i, outcome in zip(batch, outcomes, strict=True):
                            done(i, outcome)
        finally:
            for ref in running:
                with contextlib.suppress(Exception):
                    ray.cancel(ref, force=True)
        startup, self.startup = self.startup, 0.0
        return {"startup": startup, "total": time.perf_counter() - start + startup}


# ---- Dask ----


class _DaskRunner:
    """The current `distributed.Client` (the one made last, or the one of the `with` block);
    the work is scattered once, one copy per worker."""

    def __init__(self, work: Any, workers: int | None) -> None:
        self.distributed = import_optional("distributed", "dask")
        self.work, self.limit = work, workers

    def __enter__(self) -> _DaskRunner:
        start = time.perf_counter()
        try:
            self.client = self.distributed.get_client()
        except ValueError as error:
            raise ValueError(
                "backend='dask' needs a running distributed.Client: create one first, "
                "e.g. Client(LocalCluster()) or Client('tcp://scheduler:8786')"
            ) from error
        self.future = self._scatter()
        self.startup = time.perf_counter() - start
        return self

    def _scatter(self) -> Any:
        # A copy on every worker: a worker that dies takes only its own copy with it.
        return self.client.scatter(self.work, hash=False, broadcast=True)

    def __exit__(self, *exc: object) -> None:
        self.future.release()

    def __call__(self, tasks: Sequence[Any], done: Done, lost: Lost) -> dict[str, float]:
        """Tasks cancelled because every copy of the work died with its workers become
        suspects: after the others, they run one at a time, so a suspect cancelled again
        while alone is the one that kills workers (it gets its retry, then is recorded);
        the innocent ones complete. A task the scheduler itself gives up on (KilledWorker,
        after its allowed-failures) is recorded at once."""
        distributed = self.distributed
        start = time.perf_counter()
        waiting = deque(range(len(tasks)))
        suspects: deque[int] = deque()
        blame = [0] * len(tasks)
        running: dict[Any, int] = {}
        limit = self.limit or len(tasks)
        # A future cancelled under the client can also surface as asyncio's CancelledError.
        cancellations = (
            concurrent.futures.CancelledError,
            asyncio.CancelledError,
            getattr(distributed.client, "FutureCancelledError", concurrent.futures.CancelledError),
        )
        pending = distributed.as_completed()

        def submit(i: int) -> None:
            if self.future.status != "finished":
                self.future = self._scatter()  # every copy of the work was lost: ship it again
            future = self.client.submit(_call, self.future, tasks[i], pure=False)
            running[future] = i
            pending.add(future)

        try:
            while waiting or suspects or running:
                while waiting and len(running) < limit:
                    submit(waiting.popleft())
                if not running and suspects:
                    submit(suspects.popleft())
                future = next(pending)
                i = running.pop(future)
                alone = not running and not waiting
                try:
                    outcome = future.result()
                except distributed.KilledWorker as error:
                    lost(i, error_text(WorkerLost(f"the Dask task failed: {error_text(error)}")))
                except cancellations as error:
                    blame[i] += alone
                    if blame[i] <= RETRIES:
                        suspects.append(i)
                    else:
                        lost(
                            i,
                            error_text(
                                WorkerLost(
                                    f"the Dask workers running this task died, {blame[i]} times "
                                    f"({error_text(error)})"
                                )
                            ),
                        )
                except Exception as error:
                    lost(i, error_text(WorkerLost(f"the Dask task failed: {error_text(error)}")))
                else:
                    done(i, outcome)
                future.release()
        finally:
            for future in running:
                future.cancel()
        startup, self.startup = self.startup, 0.0
        return {"startup": startup, "total": time.perf_counter() - start + startup}
