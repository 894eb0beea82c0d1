"""The points and the table of `Sweep.sensitivity`: each numeric parameter of a point moved
by -steps and +steps, one at a time.

May import: `tarvix.research._checkpoint`, `tarvix.research._grid`.

A point whose metric collapses when one parameter moves by a few per cent sits on a spike of
the backtest's surface, not on a plateau; the table says which parameters it is fragile in.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from tarvix.research._grid import Outcome, plain


def moves(
    point: Mapping[str, Any], steps: Sequence[float]
) -> tuple[list[tuple[str, float]], list[dict[str, Any]]]:
    """The (parameter, signed step) labels and the point each one runs, in the point's
    parameter order and by size of move, the point itself (a move of 0.0) in every parameter's
    block.

    Whole-number parameters are rounded to the nearest whole number (halves away from the
    point), so a small move of a small number may run the point itself again.
    """
    base = dict(point)
    numeric = [name for name, value in base.items() if _numeric(value)]
    if not numeric:
        raise ValueError(f"the point {base} has no numeric parameter to move")
    signed = _steps(steps)
    labels, points = [], []
    for name in numeric:
        for step in signed:
            labels.append((name, step))
            points.append({**base, name: _moved(base[name], step)})
    return labels, points


def table(
    labels: list[tuple[str, float]], points: list[dict], outcomes: list[Outcome], metric: str
) -> pd.DataFrame:
    """The sensitivity frame of the runs of `moves`: `value`, the metric, `change` (the metric
    less the point's) and `error`, indexed by `parameter` and `step`."""
    measured = np.array([plain(o.row.get(metric, math.nan)) for o in outcomes], dtype=np.float64)
    at_point = measured[labels.index((labels[0][0], 0.0))]
    frame = pd.DataFrame(
        {
            "value": pd.Series([p[name] for (name, _), p in zip(labels, points, strict=True)],
                               dtype=object),
            metric: measured,
            "change": measured - at_point,
            "error": pd.Series([o.error for o in outcomes], dtype=object),
        }
    )  # fmt: skip
    frame.index = pd.MultiIndex.from_tuples(labels, names=["parameter", "step"])
    return frame


def _numeric(value: Any) -> bool:
    return (
        isinstance(value, (int, float, np.integer, np.floating))
        and not isinstance(value, (bool, np.bool_))
        and math.isfinite(value)
    )


def _steps(steps: Sequence[float]) -> list[float]:
    """The signed moves, the point's own 0.0 among them, in order."""
    if isinstance(steps, (str, bytes)) or not isinstance(steps, Sequence) or not steps:
        raise TypeError(f"steps must be a sequence of positive numbers, got {steps!r}")
    for step in steps:
        if not _numeric(step) or step <= 0:
            raise ValueError(f"steps must be positive numbers, got {step!r}")
    magnitudes = sorted({float(step) for step in steps})
    return [-m for m in reversed(magnitudes)] + [0.0] + magnitudes


def _moved(value: Any, step: float) -> Any:
    moved = float(value) * (1.0 + step)
    if isinstance(value, (int, np.integer)):
        # To the nearest whole number, halves away from the point: +-5 % of 10 are 11 and 9.
        distance = math.floor(abs(moved - float(value)) + 0.5)
        return int(value) + int(math.copysign(distance, moved - float(value)))
    return moved
