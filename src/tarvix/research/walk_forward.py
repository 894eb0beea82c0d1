"""Walk-forward analysis: sweep each training span, trade the next test span with the best.

May import: `tarvix._engine`, `tarvix._times`, `tarvix.configuration`, `tarvix.market`,
`tarvix.result`, `tarvix.research._grid`, `tarvix.research._backends`, `tarvix.research.sweep`,
`tarvix.research.search`.
`WalkForward.report` reaches up to `tarvix.reports` with one local import.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from tarvix import _engine
from tarvix._times import time_offset
from tarvix.configuration import Config, resolve
from tarvix.market import Market
from tarvix.research import _backends
from tarvix.research._grid import (
    CONFIG_FIELDS,
    Outcome,
    Task,
    check_names,
    expand_grid,
    plain,
    run_strategy,
)
from tarvix.research.search import _dimensions, _run_search, _search_options
from tarvix.research.sweep import Backend, Sweep, _allowed, _make_sweep, _make_work, _run_tasks
from tarvix.result import Result


class WalkForward:
    """The outcome of `walk_forward`.

    - `windows`: DataFrame, one row per window: first and last time of its training and test
      spans, the parameters chosen on the training span, their training `metric`, and the
      statistics of the test span.
    - `params`: the chosen parameter dicts, one per window.
    - `sweeps`: the training sweep of each window (a `Sweep`).
    - `result`: the test spans joined into one `Result` (`Result.concat`): one account that
      carries cash, positions, pending orders, ids and counters from each test span into the
      next.

    Parameters
    ----------
    windows, params, sweeps, result
        As above.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0, 12.5]},
    ...     index=pd.date_range("2024-01-01", periods=5)))
    >>> def hold(market, size):
    ...     return pd.DataFrame({"A": size}, index=market.index)
    >>> walk = tarvix.walk_forward(hold, {"size": [0, 1]}, market, train=2, test=1,
    ...                            metric="total_return", backend="serial", progress=False)
    >>> walk
    <WalkForward of 3 windows>
    >>> walk.windows["test_start"].dt.day.tolist(), walk.result.index.day.tolist()
    ([3, 4, 5], [3, 4, 5])
    """

    def __init__(
        self, windows: pd.DataFrame, params: list[dict], sweeps: list[Sweep], result: Result
    ) -> None:
        self.windows = windows
        self.params = params
        self.sweeps = sweeps
        self.result = result

    def report(self, path: str | Path, title: str | None = None) -> Path:
        """Writes a self-contained HTML report of the walk-forward (extra `plot`).

        It holds the windows and the report of the joined out-of-sample run (see
        `tarvix.reports.write_walk_forward_report`).

        Parameters
        ----------
        path : str or pathlib.Path
            The file to write; missing folders are made.
        title : str, optional
            The page's title (default "Walk-forward analysis").

        Returns
        -------
        pathlib.Path
            The path written.

        Raises
        ------
        ImportError
            When matplotlib is not installed.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0, 12.5]},
        ...     index=pd.date_range("2024-01-01", periods=5)))
        >>> def hold(market, size):
        ...     return pd.DataFrame({"A": size}, index=market.index)
        >>> walk = tarvix.walk_forward(hold, {"size": [0, 1]}, market, train=2, test=1,
        ...                            metric="total_return", backend="serial", progress=False)
        >>> import pathlib, tempfile
        >>> walk.report(pathlib.Path(tempfile.mkdtemp()) / "walk.html").suffix
        '.html'
        """
        # Reports build on walk-forwards, so the report module sits above this one.
        from tarvix.reports import write_walk_forward_report

        return write_walk_forward_report(self, path, title)

    def __repr__(self) -> str:
        return f"<WalkForward of {len(self.params)} windows>"


Span = int | str | pd.Timedelta | pd.DateOffset


def walk_forward(
    strategy: Callable,
    grid: Mapping[str, Iterable[Any]] | Sequence[Mapping[str, Any]],
    market: Market,
    config: Config | Mapping[str, object] | _engine.NativeConfig | None = None,
    *,
    train: Span,
    test: Span,
    step: Span | None = None,
    metric: str = "sharpe",
    backend: Backend = "process",
    workers: int | None = None,
    progress: bool = True,
    constraint: Callable[[dict[str, Any]], bool] | None = None,
    search: Mapping[str, Any] | None = None,
    benchmark: Any = None,
    timeout: float | None = None,
) -> WalkForward:
    """Sweeps a grid (or searches a space) on each training span, then trades the next test
    span with the best parameters.

    Window k trains on the `train` rows (or time) starting k steps after the market's start
    and tests on the span that follows. The strategy always sees every row before the end of
    the span it trades (history for its indicators, nothing after). The test spans form one
    account: each starts from the snapshot the previous one ended with. With `step` larger
    than `test` the account holds its book through the rows between test spans without
    trading; a `step` smaller than `test` would make test spans overlap and is refused.

    Parameters
    ----------
    strategy, grid, market, config
        As for `tarvix.sweep`.
    train, test : int, str, pandas.Timedelta or pandas.DateOffset
        Row counts, or time offsets ("730D", "3M" or "2Y" for calendar months or years,
        ``pd.DateOffset(months=3)``), all of one kind.
    step : int, str, pandas.Timedelta or pandas.DateOffset, optional
        How far each window starts after the one before (default: `test`).
    metric : str, default "sharpe"
        The statistic the training sweeps rank by.
    backend, workers, progress, timeout
        As for `tarvix.sweep`; one backend session serves every window.
    constraint : callable, optional
        As for `tarvix.sweep`: the points it refuses are not run.
    search : dict, optional
        Search each training span instead of sweeping it: `grid` is then the space of
        `tarvix.search`, and this dict holds its `method`, `trials`, `seed` and optionally
        `batch`. Every window's search starts from the same seed.
    benchmark : symbol or pandas.Series, optional
        The training and test statistics are taken against it, as `Result.stats` does.

    Returns
    -------
    WalkForward
        The windows, their choices and sweeps, and the joined out-of-sample result.

    Raises
    ------
    TypeError, ValueError
        When the grid, metric or spans are not valid, or the market holds no window.
    RuntimeError
        When every parameter set fails on a training span, or a test run fails.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 10.5, 12.0, 12.5]},
    ...     index=pd.date_range("2024-01-01", periods=5)))
    >>> def hold(market, size):
    ...     return pd.DataFrame({"A": size}, index=market.index)
    >>> walk = tarvix.walk_forward(hold, {"size": [0, 1]}, market, train=2, test=1,
    ...                            metric="total_return", backend="serial", progress=False)
    >>> walk.params  # the better of the two on each window's two training rows
    [{'size': 1}, {'size': 0}, {'size': 1}]
    >>> searched = tarvix.walk_forward(hold, {"size": range(0, 3)}, market, train=2, test=1,
    ...                                metric="total_return", backend="serial", progress=False,
    ...                                search={"method": "random", "trials": 4, "seed": 1})
    >>> searched.sweeps[0].search["trials"], len(searched.sweeps[0].frame)
    (4, 4)
    """
    _backends.check_options(backend, workers, timeout)
    if not isinstance(metric, str):
        raise TypeError(f"metric must be the name of a statistic, got {metric!r}")
    if search is None:
        points, skipped = _allowed(expand_grid(grid), constraint)
        check_names(strategy, points)
    else:
        settings = _search_settings(search, metric)
        dims = _dimensions(grid)
        check_names(strategy, [{d.name: None for d in dims}])
        # Drawn per window: the jitter check below reads the configuration alone.
        points, skipped = [{}], 0
    work = _make_work(strategy, market, config, "stats", benchmark)
    windows = _windows(market.index, train, test, test if step is None else step)
    for point in points:  # parameters may switch the jitter on
        fields = {k: v for k, v in point.items() if k in CONFIG_FIELDS}
        if _engine.jitter_warning(
            resolve(work.config, market, fields), len(windows), "walk-forward", 2
        ):
            break
    sweeps, chosen, results, rows = [], [], [], []
    snapshot = None
    with _backends.session(backend, work, workers, timeout) as runner:
        for k, (a, b, c, d) in enumerate(windows):
            description = f"window {k + 1}/{len(windows)}"
            if search is None:
                window_sweep = _sweep_window(runner, work, market, points, (a, b), metric,
                                             progress, description)  # fmt: skip
                window_sweep.skipped = skipped
            else:
                window_sweep = _run_search(
                    work, market, dims, settings, constraint, lambda runner=runner: runner,
                    progress, span=(a, b), description=description,
                )  # fmt: skip
            best = _choose(window_sweep, metric, k)
            params = window_sweep.params[best]
            try:
                result = run_strategy(
                    work.strategy, market, work.config, params, (c, d), snapshot=snapshot
                )
            except Exception as error:
                raise RuntimeError(
                    f"walk-forward window {k}: the test run with {params} failed: "
                    f"{_backends.error_text(error)}"
                ) from error
            snapshot = result  # its snapshot, and a strategy's exits with it
            sweeps.append(window_sweep)
            chosen.append(dict(params))
            results.append(result)
            rows.append(
                _window_row(
                    market.index,
                    (a, b, c, d),
                    params,
                    metric,
                    window_sweep.frame[metric].iloc[best],
                    result,
                    benchmark,
                )
            )
    table = pd.DataFrame(rows)
    table.index = pd.RangeIndex(len(rows), name="window")
    return WalkForward(table, chosen, sweeps, Result.concat(results))


def _sweep_window(
    runner: Callable,
    work: Any,
    market: Market,
    points: list[dict],
    span: tuple[int, int],
    metric: str,
    progress: bool,
    description: str,
) -> Sweep:
    """The sweep of the grid over a window's training rows."""
    outcomes: list[Outcome | None] = [None] * len(points)

    def finish(j: int, outcome: Outcome, lost: bool) -> None:
        outcomes[j] = outcome

    timings = _run_tasks(
        runner,
        [Task(p, span) for p in points],
        progress,
        total=len(points),
        initial=0,
        finish=finish,
        description=description,
    )
    return _make_sweep(points, outcomes, metric, work, "stats", market, timings, span)


def _search_settings(search: Mapping[str, Any], metric: str) -> dict[str, Any]:
    """The checked settings of each window's search."""
    if not isinstance(search, Mapping):
        raise TypeError(f"search must be a dict of method, trials, seed and batch, got {search!r}")
    unknown = sorted(set(search) - {"method", "trials", "seed", "batch"})
    missing = sorted({"trials", "seed"} - set(search))
    if unknown or missing:
        raise ValueError(
            f"search takes method, trials, seed and batch; unknown {unknown}, missing {missing}"
        )
    return _search_options(
        search.get("method", "random"), search["trials"], search["seed"], search.get("batch", 16),
        metric,
    )  # fmt: skip


def _choose(window_sweep: Sweep, metric: str, k: int) -> int:
    """The best grid position of a training sweep: by `metric`, else (no row has a value,
    e.g. a strategy that never trades there) the first row that ran."""
    frame = window_sweep.frame
    ok = frame["error"].isna().to_numpy()
    if not ok.any():
        raise RuntimeError(
            f"walk-forward window {k}: every parameter set failed on the training span; "
            f"first error: {frame['error'].iloc[0]}"
        )
    if metric in frame.columns and frame.loc[ok, metric].isna().all():
        return int(np.flatnonzero(ok)[0])
    return window_sweep.position(metric)


def _window_row(
    index: pd.Index,
    rows: tuple[int, int, int, int],
    params: dict,
    metric: str,
    train_value: Any,
    result: Result,
    benchmark: Any,
) -> dict[str, Any]:
    a, b, c, d = rows
    row = {
        "train_start": index[a],
        "train_end": index[b - 1],
        "test_start": index[c],
        "test_end": index[d - 1],
    }
    row.update(params)
    row[f"train_{metric}"] = train_value
    stats = result.stats(benchmark=benchmark)
    row.update({f"test_{k}": plain(v) for k, v in stats.items()})
    return row


def _windows(
    index: pd.DatetimeIndex, train: Span, test: Span, step: Span
) -> list[tuple[int, int, int, int]]:
    """Row bounds (train start, train end, test start, test end) of each window."""
    n = len(index)
    kinds = {
        name: isinstance(value, (int, np.integer)) and not isinstance(value, bool)
        for name, value in (("train", train), ("test", test), ("step", step))
    }
    if all(kinds.values()):
        for name, value in (("train", train), ("test", test), ("step", step)):
            if value < 1:
                raise ValueError(f"{name} must be at least 1 row, got {value}")
        if step < test:
            raise ValueError(
                f"step ({step}) is shorter than test ({test}): test spans would overlap, and "
                "they must form one account"
            )
        bounds = []
        for start in range(0, n, int(step)):
            b = start + int(train)
            if b >= n:
                break
            bounds.append((start, b, b, min(b + int(test), n)))
    elif not any(kinds.values()):
        bounds = _time_windows(index, {"train": train, "test": test, "step": step})
    else:
        raise ValueError("train, test and step must all be row counts or all be time offsets")
    if not bounds:
        raise ValueError(
            f"the market's {n} rows hold no window of train {train!r} followed by test {test!r}"
        )
    return bounds


def _time_windows(index: pd.DatetimeIndex, spans: dict[str, Span]) -> list[tuple[int, ...]]:
    """Windows of time offsets: window k starts at the k-th step after the first row's time.

    A fixed length (hours, a Timedelta) is added as elapsed time; calendar offsets (days,
    months) to the local clock, where a time that does not exist (a clock moved forward) is
    taken as the first time after the gap and one that occurs twice (moved back) at its first
    occurrence. Windows are walked by the rows they begin their tests on, so a step far
    shorter than the bars costs no more than one window per row.
    """
    offsets = {}
    for name, value in spans.items():
        try:
            offsets[name] = time_offset(value)
        except (TypeError, ValueError):
            raise ValueError(
                f"{name} must be a row count or a pandas time offset, got {value!r}"
            ) from None
    times = index.as_unit("ns").asi8  # int64 nanoseconds, UTC
    # Naive times are UTC, as the market's time stamps are.
    n, tz, t0 = len(times), index.tz or "UTC", int(times[0])
    start = pd.Timestamp(t0, tz="UTC").tz_convert(tz)

    def place(*moves: tuple[pd.DateOffset, int]) -> float:
        """The first row's time moved on by each (offset, times) in turn: elapsed time by a
        fixed length, the local clock by a calendar offset (nanoseconds; inf beyond the
        nanosecond range)."""
        wall, instant = start.tz_localize(None), None
        try:
            for offset, k in moves:
                if isinstance(offset, pd.offsets.Tick):
                    instant = (instant if instant is not None else local(wall)) + offset * k
                else:
                    if instant is not None:
                        wall, instant = instant.tz_convert(tz).tz_localize(None), None
                    wall = wall + offset * k
            return (instant if instant is not None else local(wall)).as_unit("ns").value
        except (OverflowError, ValueError):  # out of bounds: no time of the market
            return math.inf

    def local(wall: pd.Timestamp) -> pd.Timestamp:
        return wall.tz_localize(tz, ambiguous=True, nonexistent="shift_forward")

    train, test, step = offsets["train"], offsets["test"], offsets["step"]
    for name, offset in offsets.items():
        if not place((offset, 1)) > t0:
            raise ValueError(f"{name} must be a positive span of time, got {spans[name]!r}")
    if place((step, 1)) < place((test, 1)):
        raise ValueError(
            f"step ({spans['step']}) is shorter than test ({spans['test']}): test spans would "
            "overlap, and they must form one account"
        )
    tile = place((step, 1)) == place((test, 1))

    def anchor(k: int) -> float:
        return place((step, k)) if k else t0

    def train_end(k: int) -> float:
        return place((step, k), (train, 1))

    def first_row(ns: float) -> int:
        return n if ns == math.inf else int(np.searchsorted(times, int(ns), side="left"))

    stride = place((step, 1)) - t0  # one step's length from the first row, to guess by

    def last_before(k: int, limit: int) -> int:
        """The largest k' >= k whose training span ends at or before `limit` (k's does).

        Guessed from the stride (exact for fixed lengths), then searched out from the guess.
        """
        low, high, jump = k, None, 1
        if stride != math.inf:
            guess = k + int((limit - train_end(k)) // stride)
            if guess > low:
                low, high = (guess, None) if train_end(guess) <= limit else (low, guess)
        while high is None:
            if train_end(low + jump) > limit:
                high = low + jump
            else:
                low, jump = low + jump, jump * 2
        while high - low > 1:
            middle = (low + high) // 2
            low, high = (middle, high) if train_end(middle) <= limit else (low, middle)
        return low

    # Every step whose training span ends between two rows tests from the same row; the last
    # of them has the latest training start, and the earlier ones test no row of their own.
    starts = []
    k = 0
    while (b := first_row(train_end(k))) < n:
        k = last_before(k, int(times[b]))
        starts.append((first_row(anchor(k)), b, k))
        k += 1
    bounds = []
    for j, (a, b, k) in enumerate(starts):
        if tile and j + 1 < len(starts):
            d = starts[j + 1][1]  # month arithmetic is not associative: tile exactly
        else:
            d = first_row(place((step, k), (train, 1), (test, 1)))
        if a < b < d:
            bounds.append((a, b, b, min(d, n)))
    return bounds
