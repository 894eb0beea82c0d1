"""cross_sectional_rank and cross_sectional_momentum_targets."""

import numpy as np
import pytest

import _tarvix as tx
import messages as msg

nan, inf = np.nan, np.inf


def stable_ranks(values, descending):
    """Ranks from NumPy's stable sort, which also puts NaN after every number."""
    order = np.argsort(-values if descending else values, axis=1, kind="stable")
    ranks = np.empty(values.shape, dtype=np.int64)
    np.put_along_axis(ranks, order, np.arange(1, values.shape[1] + 1)[None, :], axis=1)
    return ranks


# ---- cross_sectional_rank ----


@pytest.mark.parametrize(
    ("row", "descending", "ascending"),
    [
        ([3.0, 1.0, 2.0], [1, 3, 2], [3, 1, 2]),
        ([5.0, 5.0, 1.0], [1, 2, 3], [2, 3, 1]),
        ([-0.0, 0.0, -1.0], [1, 2, 3], [2, 3, 1]),
        ([-inf, inf, 0.0], [3, 1, 2], [1, 3, 2]),
        ([7.0], [1], [1]),
    ],
)
def test_rank_rows(row, descending, ascending):
    values = np.array([row, row])  # rows are ranked independently
    assert tx.cross_sectional_rank(values).tolist() == [descending] * 2
    assert tx.cross_sectional_rank(values, descending=False).tolist() == [ascending] * 2


@pytest.mark.parametrize("cols", [1, 2, 16, 40, 300, 1600])
def test_all_equal_row_keeps_column_order(cols):
    expected = [list(range(1, cols + 1))]
    for descending in (True, False):
        assert tx.cross_sectional_rank(np.full((1, cols), 2.5), descending).tolist() == expected


@pytest.mark.parametrize("cols", [5, 33, 700, 2000])
def test_rank_is_a_stable_sort(cols):
    # Few distinct values, so most are tied; NaN and infinities mixed in.
    rng = np.random.default_rng(cols)
    values = rng.integers(-3, 4, size=(6, cols)).astype(np.float64) / 4.0
    values[rng.random(values.shape) < 0.1] = nan
    values[rng.random(values.shape) < 0.05] = inf
    values[rng.random(values.shape) < 0.05] = -inf
    values[0] = rng.standard_normal(cols) * 1e-300
    values[1] = np.where(rng.random(cols) < 0.5, -0.0, 0.0)
    # Every magnitude from subnormal to huge; then neighbouring doubles next to an outlier.
    values[2] = np.ldexp(rng.choice([-1.0, 1.0], cols), rng.integers(-1074, 1024, cols))
    values[3] = 1.0 + np.finfo(float).eps * rng.integers(0, 40, cols)
    values[3, -1] = 1e308
    for descending in (True, False):
        np.testing.assert_array_equal(
            tx.cross_sectional_rank(values, descending), stable_ranks(values, descending)
        )


def test_nan_ranks_last_both_ways():
    values = np.array([[nan, 1.0, nan, 3.0]])
    assert tx.cross_sectional_rank(values).tolist() == [[3, 2, 4, 1]]
    assert tx.cross_sectional_rank(values, False).tolist() == [[3, 1, 4, 2]]
    assert tx.cross_sectional_rank(np.full((1, 3), nan)).tolist() == [[1, 2, 3]]


# ---- cross_sectional_momentum_targets ----


def test_winners_long_losers_short():
    # Returns over one row: 0.3, -0.1, 0.2, 0.0.
    close = np.array([[1.0, 1.0, 1.0, 1.0], [1.3, 0.9, 1.2, 1.0]])
    result = tx.cross_sectional_momentum_targets(close, 1, 1, 1, 10)
    assert result[1].tolist() == [10, -10, 0, 0]
    result = tx.cross_sectional_momentum_targets(close, 1, 2, 2, 10)
    assert result[1].tolist() == [10, -10, 10, -10]


@pytest.mark.parametrize(
    ("winners", "losers", "row"),
    [
        (1, 1, [5, 0, 0, 0]),
        (1, 3, [5, -5, -5, 0]),
        (2, 1, [5, 5, 0, 0]),
        (0, 2, [-5, -5, 0, 0]),
        (0, 0, [0, 0, 0, 0]),
        (4, 0, [5, 5, 5, 5]),
    ],
)
def test_warm_up_rows_are_ranked_too(winners, losers, row):
    # All returns are 0.0 before the lookback: ties keep column order in both rankings, and a
    # column that is both best and worst goes long.
    close = np.array([[4.0, 3.0, 2.0, 1.0], [1.0, 2.0, 3.0, 4.0], [9.0, 9.0, 9.0, 9.0]])
    result = tx.cross_sectional_momentum_targets(close, 2, winners, losers, 5)
    assert result[:2].tolist() == [row, row]
    assert tx.cross_sectional_momentum_targets(close[:2], 5, winners, losers, 5).tolist() == [
        row,
        row,
    ]


def test_tied_column_long_side_wins():
    # Returns 0.5, 0.5, -0.5: column 0 is the best and, ascending, the second worst.
    close = np.array([[1.0, 1.0, 1.0], [1.5, 1.5, 0.5]])
    assert tx.cross_sectional_momentum_targets(close, 1, 1, 2, 3)[1].tolist() == [3, 0, -3]


def test_zero_and_nan_bases():
    # Column 0 starts at 0.0: its return is 0.0, not infinite. Column 3 starts at NaN.
    close = np.array([[0.0, 1.0, 1.0, nan], [5.0, 1.1, 0.9, 2.0]])
    result = tx.cross_sectional_momentum_targets(close, 1, 1, 1, 2)
    assert result[1].tolist() == [0, 2, -2, 0]
    # The NaN return comes last in both rankings.
    result = tx.cross_sectional_momentum_targets(close, 1, 3, 0, 2)
    assert result[1].tolist() == [2, 2, 2, 0]
    result = tx.cross_sectional_momentum_targets(close, 1, 0, 3, 2)
    assert result[1].tolist() == [-2, -2, -2, 0]


def test_many_columns():
    rng = np.random.default_rng(2)
    close = 10.0 + rng.random((5, 100))
    result = tx.cross_sectional_momentum_targets(close, 2, 10, 20, 1)
    returns = close[2:] / close[:-2] - 1.0
    order = np.argsort(-returns, axis=1)
    for t in range(3):
        expected = np.zeros(100, dtype=np.int64)
        expected[order[t, :10]] = 1
        expected[order[t, -20:]] = -1
        np.testing.assert_array_equal(result[t + 2], expected)


@pytest.mark.parametrize(
    ("lookback", "winners", "losers", "max_position"),
    [
        (0, 1, 1, 1),
        (1, 2, 3, 1),
        (1, 5, 0, 1),
        (1, 0, 5, 1),
        (1, 2**64 - 1, 2, 1),  # the sum wraps around to 1
        (1, 2, 2**64 - 1, 1),
        (1, 2**63, 2**63, 1),  # the sum wraps around to 0
        (1, 1, 1, 0),
        (1, 1, 1, -3),
    ],
)
def test_momentum_parameters(lookback, winners, losers, max_position):
    close = np.ones((3, 4))
    with pytest.raises(ValueError) as err:
        tx.cross_sectional_momentum_targets(close, lookback, winners, losers, max_position)
    assert str(err.value) == msg.CROSS_SECTIONAL


def test_winners_and_losers_may_take_every_column():
    close = np.array([[1.0, 1.0, 1.0, 1.0], [1.3, 0.9, 1.2, 1.0]])
    result = tx.cross_sectional_momentum_targets(close, 1, 1, 3, 10)
    assert result[1].tolist() == [10, -10, -10, -10]
