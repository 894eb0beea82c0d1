"""Time-series targets: momentum, mean reversion, moving-average crossover and the
volatility-filtered momentum."""

import numpy as np
import pytest

import _tarvix as tx
import messages as msg

nan, inf = np.nan, np.inf


def col(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


def targets(result):
    return result[:, 0].tolist()


@pytest.fixture
def noisy():
    rng = np.random.default_rng(11)
    close = 20.0 + rng.standard_normal((12, 4))
    close[3, 0] = nan
    close[6, 1] = inf
    close[8, 2] = -inf
    close[2:5, 3] = 20.0
    return close


def reference_crossover(close, fast, slow, max_position):
    """Running sums per column: add the new price, then drop the one leaving each window."""
    rows, cols = close.shape
    c = close.tolist()
    out = np.zeros((rows, cols), dtype=np.int64)
    for j in range(cols):
        f = s = c[0][j] + 0.0
        for t in range(1, rows):
            f += c[t][j]
            s += c[t][j]
            if t >= fast:
                f -= c[t - fast][j]
            if t >= slow:
                s -= c[t - slow][j]
            if t >= slow - 1:
                score = f / fast - s / slow
                out[t, j] = max_position if score > 0 else -max_position if score < 0 else 0
    return out


# ---- momentum and mean reversion ----


@pytest.mark.parametrize(
    ("lookback", "momentum"),
    [(1, [0, 5, 0, -5]), (2, [0, 0, 5, -5]), (3, [0, 0, 0, -5]), (4, [0, 0, 0, 0]), (9, [0] * 4)],
)
def test_worked_example(lookback, momentum):
    close = col(10.0, 11.0, 11.0, 9.0)
    assert targets(tx.momentum_targets(close, lookback, 5)) == momentum
    assert targets(tx.mean_reversion_targets(close, lookback, 5)) == [-x for x in momentum]


def test_mean_reversion_is_negated_momentum(noisy):
    for lookback in (1, 2, 5):
        momentum = tx.momentum_targets(noisy, lookback, 3)
        np.testing.assert_array_equal(tx.mean_reversion_targets(noisy, lookback, 3), -momentum)


def test_nan_and_infinity_touch_only_their_own_cells():
    close = np.column_stack([[1.0, nan, 3.0, 4.0, 2.0], [1.0, inf, 3.0, 4.0, 2.0]])
    m = tx.momentum_targets(close, 1, 2)
    assert m[:, 0].tolist() == [0, 0, 0, 2, -2]
    assert m[:, 1].tolist() == [0, 2, -2, 2, -2]


def test_large_max_position():
    top = 2**63 - 1
    assert targets(tx.momentum_targets(col(1.0, 2.0, 1.0), 1, top)) == [0, top, -top]


@pytest.mark.parametrize("function", [tx.momentum_targets, tx.mean_reversion_targets])
@pytest.mark.parametrize(("lookback", "max_position"), [(0, 5), (1, 0), (1, -5), (0, 0)])
def test_lookback_and_max_position_must_be_positive(function, lookback, max_position):
    with pytest.raises(ValueError) as err:
        function(col(1.0, 2.0), lookback, max_position)
    assert str(err.value) == msg.LOOKBACK


# ---- moving-average crossover ----


def test_crossover_worked_example():
    close = col(1.0, 2.0, 3.0, 2.0, 1.0)
    assert targets(tx.moving_average_crossover_targets(close, 1, 3, 4)) == [0, 0, 4, -4, -4]


@pytest.mark.parametrize(("price", "sign"), [(0.1, 1), (0.3, -1), (100.0, 0)])
def test_constant_prices_follow_the_running_sums(price, sign):
    result = tx.moving_average_crossover_targets(np.full((8, 1), price), 2, 5, 3)
    assert targets(result) == [0] * 4 + [3 * sign] * 4


def test_crossover_matches_running_sums_bit_for_bit(noisy):
    # Prices with one decimal are inexact in binary, so the order of the updates shows.
    rng = np.random.default_rng(5)
    close = np.round(1.0 + rng.random((15, 3)), 1)
    for fast, slow in ((1, 2), (2, 5), (3, 7), (4, 15)):
        np.testing.assert_array_equal(
            tx.moving_average_crossover_targets(close, fast, slow, 9),
            reference_crossover(close, fast, slow, 9),
        )
    np.testing.assert_array_equal(
        tx.moving_average_crossover_targets(noisy, 2, 3, 9), reference_crossover(noisy, 2, 3, 9)
    )


@pytest.mark.parametrize("bad", [nan, inf, -inf])
@pytest.mark.parametrize(("k", "expected"), [(1, [0, 0, 0, 0, 0, 0]), (4, [0, 0, 1, 1, 0, 0])])
def test_nan_and_infinity_never_leave_the_sums(bad, k, expected):
    close = col(1.0, 2.0, 3.0, 4.0, 5.0, 6.0)
    close[k, 0] = bad
    assert targets(tx.moving_average_crossover_targets(close, 1, 3, 1)) == expected


def test_too_few_rows_for_the_slow_window():
    close = col(1.0, 2.0, 3.0, 4.0)
    assert targets(tx.moving_average_crossover_targets(close, 1, 5, 1)) == [0, 0, 0, 0]
    assert targets(tx.moving_average_crossover_targets(close, 1, 4, 1)) == [0, 0, 0, 1]


@pytest.mark.parametrize(
    ("fast", "slow", "max_position"),
    [(2, 2, 1), (2, 1, 1), (0, 3, 1), (1, 0, 1), (0, 0, 1), (1, 3, 0), (1, 3, -1)],
)
def test_crossover_parameters(fast, slow, max_position):
    with pytest.raises(ValueError) as err:
        tx.moving_average_crossover_targets(col(1.0, 2.0, 3.0), fast, slow, max_position)
    assert str(err.value) == (
        msg.CROSSOVER
    )


# ---- volatility-filtered momentum ----


def test_volatility_above_the_ceiling_stands_aside():
    # Column 0 swings (volatility > 0 from row 2 on); column 1 doubles every row (returns of
    # exactly 1.0, volatility 0).
    close = np.column_stack([[100.0, 110.0, 99.0, 110.0, 99.0], [1.0, 2.0, 4.0, 8.0, 16.0]])
    assert tx.momentum_targets(close, 1, 3)[:, 0].tolist() == [0, 3, -3, 3, -3]
    result = tx.volatility_filtered_momentum_targets(close, 1, 2, 0.0, 3)
    # Rows 0 and 1 lie in the volatility warm-up and are never filtered.
    assert result.tolist() == [[0, 0], [3, 3], [0, 3], [0, 3], [0, 3]]
    loose = tx.volatility_filtered_momentum_targets(close, 1, 2, 0.2, 3)
    np.testing.assert_array_equal(loose, tx.momentum_targets(close, 1, 3))


@pytest.mark.parametrize("ceiling", [1e300, inf, nan])
def test_loose_ceiling_is_plain_momentum(noisy, ceiling):
    for lookback, vol_window in ((1, 1), (2, 3), (3, 20)):
        np.testing.assert_array_equal(
            tx.volatility_filtered_momentum_targets(noisy, lookback, vol_window, ceiling, 4),
            tx.momentum_targets(noisy, lookback, 4),
        )


def test_nan_volatility_filters_nothing():
    close = col(1.0, 2.0, nan, 4.0, 5.0, 6.0)
    vol = tx.rolling_volatility(close, 2)
    assert np.isnan(vol[4, 0])
    result = tx.volatility_filtered_momentum_targets(close, 1, 2, 0.0, 1)
    assert targets(result) == [0, 1, 0, 0, 1, 0]


@pytest.mark.parametrize(
    ("lookback", "vol_window", "ceiling", "max_position"),
    [(0, 2, 0.1, 1), (1, 0, 0.1, 1), (1, 2, -0.5, 1), (1, 2, 0.1, 0), (1, 2, 0.1, -1)],
)
def test_filtered_parameters(lookback, vol_window, ceiling, max_position):
    with pytest.raises(ValueError) as err:
        tx.volatility_filtered_momentum_targets(
            col(1.0, 2.0, 3.0), lookback, vol_window, ceiling, max_position
        )
    assert str(err.value) == msg.FILTERED_MOMENTUM
