"""Walk-forward analysis: sweep each training span, trade the next test span with the best.

May import: `tarvix._engine`, `tarvix.configuration`, `tarvix.result`, `tarvix.research.grid`,
`tarvix.research.backends`, `tarvix.research.sweep`. `WalkForward.report` reaches up to
`tarvix.reports` with one local import.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from tarvix import _engine
from tarvix.configuration import Config, resolve
from tarvix.market import Market
from tarvix.research import backends
from tarvix.research.grid import (
    CONFIG_FIELDS,
    Outcome,
    Task,
    check_names,
    expand_grid,
    plain,
    run_strategy,
)
from tarvix.research.sweep import Backend, Sweep, make_sweep, make_work, run_tasks
from tarvix.result import Result


class WalkForward:
    """The outcome of `walk_forward`.

    - `windows`: DataFrame, one row per window: first and last time of its training and test
      spans, the parameters chosen on the training span, their training `metric`, and the
      statistics of the test span.
    - `params`: the chosen parameter dicts, one per window.
    - `sweeps`: the training sweep of each window (a `Sweep`).
    - `result`: the test spans stitched into one `Result`: one account that carries cash,
      positions, pending orders, ids and counters from each test span into the next.
    """

    def __init__(
        self, windows: pd.DataFrame, params: list[dict], sweeps: list[Sweep], result: Result
    ) -> None:
        self.windows = windows
        self.params = params
        self.sweeps = sweeps
        self.result = result

    def report(self, path: str | Path, title: str | None = None) -> Path:
        """Writes a self-contained HTML report (the windows and the stitched out-of-sample
        run) to `path` (extra `plot`) and returns its path."""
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
) -> WalkForward:
    """Sweeps `grid` on each training span, then trades the next test span with the best
    parameters by `metric`.

    `train`, `test` and `step` (default: `test`) are row counts or pandas time offsets
    ("730D", `pd.DateOffset(months=3)`). Window k trains on the `train` rows (or time) starting
    k steps after the market's start and tests on the span that follows. The strategy always
    sees every row before the end of the span it trades (history for its indicators, nothing
    after). The test spans form one account: each starts from the snapshot the previous one
    ended with. With `step` larger than `test` the account holds its book through the rows
    between test spans without trading; a `step` smaller than `test` would make test spans
    overlap and is refused.
    """
    points = expand_grid(grid)
    check_names(strategy, points)
    if not isinstance(metric, str):
        raise TypeError(f"metric must be the name of a statistic, got {metric!r}")
    windows = _windows(market.index, train, test, test if step is None else step)
    work = make_work(strategy, market, config, "stats")
    for point in points:  # parameters may switch the jitter on
        fields = {k: v for k, v in point.items() if k in CONFIG_FIELDS}
        if _engine.jitter_warning(
            resolve(work.config, market, fields), len(windows), "walk-forward", 2
        ):
            break
    sweeps, chosen, results, rows = [], [], [], []
    snapshot = None
    with backends.session(backend, work, workers) as runner:
        for k, (a, b, c, d) in enumerate(windows):
            outcomes: list[Outcome | None] = [None] * len(points)

            def finish(j: int, outcome: Outcome, lost: bool, outcomes=outcomes) -> None:
                outcomes[j] = outcome

            timings = run_tasks(
                runner,
                [Task(p, (a, b)) for p in points],
                progress,
                total=len(points),
                initial=0,
                finish=finish,
                description=f"window {k + 1}/{len(windows)}",
            )
            window_sweep = make_sweep(
                points, outcomes, metric, work, "stats", market, timings, (a, b)
            )
            best = _choose(window_sweep, metric, k)
            try:
                result = run_strategy(
                    work.strategy, market, work.config, points[best], (c, d), snapshot=snapshot
                )
            except Exception as error:
                raise RuntimeError(
                    f"walk-forward window {k}: the test run with {points[best]} failed: "
                    f"{backends.error_text(error)}"
                ) from error
            snapshot = result.snapshot
            sweeps.append(window_sweep)
            chosen.append(dict(points[best]))
            results.append(result)
            rows.append(
                _window_row(
                    market.index,
                    (a, b, c, d),
                    points[best],
                    metric,
                    window_sweep.frame[metric].iloc[best],
                    result,
                )
            )
    table = pd.DataFrame(rows)
    table.index = pd.RangeIndex(len(rows), name="window")
    return WalkForward(table, chosen, sweeps, Result.concat(results))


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
    row.update({f"test_{k}": plain(v) for k, v in result.stats().items()})
    return row


def _windows(
    index: pd.Index, train: Span, test: Span, step: Span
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
        offsets = {}
        for name, value in (("train", train), ("test", test), ("step", step)):
            try:
                offsets[name] = pd.tseries.frequencies.to_offset(value)
            except (TypeError, ValueError):
                raise ValueError(
                    f"{name} must be a row count or a pandas time offset, got {value!r}"
                ) from None
        t0 = index[0]
        if t0 + offsets["step"] < t0 + offsets["test"]:
            raise ValueError(
                f"step ({step}) is shorter than test ({test}): test spans would overlap, and "
                "they must form one account"
            )
        tile = t0 + offsets["step"] == t0 + offsets["test"]
        starts = []
        k = 0
        while True:
            anchor = t0 + offsets["step"] * k if k else t0
            b = int(index.searchsorted(anchor + offsets["train"], side="left"))
            if b >= n:
                break
            starts.append((int(index.searchsorted(anchor, side="left")), b, anchor))
            k += 1
        bounds = []
        for j, (a, b, anchor) in enumerate(starts):
            d = int(index.searchsorted(anchor + offsets["train"] + offsets["test"], side="left"))
            if tile and j + 1 < len(starts):
                d = starts[j + 1][1]  # month arithmetic is not associative: tile exactly
            d = min(d, n)
            if a < b and b < d:
                bounds.append((a, b, b, d))
    else:
        raise ValueError("train, test and step must all be row counts or all be time offsets")
    if not bounds:
        raise ValueError(
            f"the market's {n} rows hold no window of train {train!r} followed by test {test!r}"
        )
    return bounds
