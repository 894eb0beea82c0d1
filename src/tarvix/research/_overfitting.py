"""The deflated Sharpe ratio: the best of many trials' Sharpe ratios, corrected for the number
of trials and for returns that are not normal (Bailey and López de Prado, 2014).

May import: nothing of the package (NumPy and the standard library only).

With SR the best trial's Sharpe ratio per period, T its number of returns, g3 their skewness
and g4 their kurtosis (3 for normal returns), N the number of trials and V the variance of the
trials' Sharpe ratios per period, and Z the standard normal distribution:

- the Sharpe ratio the best of N trials reaches by luck alone, their true Sharpe ratios being
  0: SR0 = sqrt(V) x ((1 - e) Z^-1(1 - 1/N) + e Z^-1(1 - 1/(N exp(1)))), e being the
  Euler-Mascheroni constant (0.5772...);
- the probability that the true Sharpe ratio exceeds SR0:
  DSR = Z((SR - SR0) sqrt(T - 1) / sqrt(1 - g3 SR + (g4 - 1) / 4 SR^2)).

A single trial selects nothing: SR0 is 0 and DSR the probabilistic Sharpe ratio against 0.
"""

from __future__ import annotations

import math
from statistics import NormalDist

import numpy as np

EULER_GAMMA = 0.5772156649015329
_NORMAL = NormalDist()


def expected_maximum_sharpe(trials: int, variance: float) -> float:
    """SR0: the largest of `trials` Sharpe ratios drawn around 0 with `variance`, expected
    (per period, like `variance`)."""
    if trials < 2:
        return 0.0
    z = _NORMAL.inv_cdf
    spread = (1.0 - EULER_GAMMA) * z(1.0 - 1.0 / trials) + EULER_GAMMA * z(
        1.0 - 1.0 / (trials * math.e)
    )
    return math.sqrt(variance) * spread


def probabilistic_sharpe(
    sharpe: float, benchmark: float, observations: int, skewness: float, kurtosis: float
) -> float:
    """The probability that the true Sharpe ratio exceeds `benchmark`, given `sharpe` measured
    on `observations` returns of that skewness and kurtosis (all per period)."""
    if observations < 2 or not math.isfinite(sharpe):
        return math.nan
    spread = 1.0 - skewness * sharpe + (kurtosis - 1.0) / 4.0 * sharpe**2
    if not spread > 0.0:
        return math.nan
    return _NORMAL.cdf((sharpe - benchmark) * math.sqrt(observations - 1) / math.sqrt(spread))


def moments(returns: np.ndarray) -> tuple[float, float]:
    """Skewness and kurtosis (not excess: 3 for normal returns) of `returns`, with the
    population standard deviation, as the ratio's formula takes them."""
    deviations = returns - returns.mean()
    variance = float(np.mean(deviations**2))
    if not variance > 0.0:
        return math.nan, math.nan
    return (
        float(np.mean(deviations**3)) / variance**1.5,
        float(np.mean(deviations**4)) / variance**2,
    )
