"""rolling_volatility and minimum_variance_weights."""

import math

import numpy as np
import pytest

import _tarvix as tx
import messages as msg


def col(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


def reference_volatility(close, window):
    """The estimator cell by cell, sums from scratch in index order."""
    rows, cols = close.shape
    out = np.zeros((rows, cols))
    for j in range(cols):
        r = [0.0] + [
            0.0 if close[t - 1, j] == 0.0 else float(close[t, j] / close[t - 1, j]) - 1.0
            for t in range(1, rows)
        ]
        for t in range(window, rows):
            win = r[t - window + 1 : t + 1]
            total = 0.0
            for x in win:
                total += x
            m = total / window
            sq = 0.0
            for x in win:
                sq += (x - m) * (x - m)
            out[t, j] = math.sqrt(sq / window)
    return out


# ---- rolling_volatility ----


def test_worked_example():
    vol = tx.rolling_volatility(col(100.0, 110.0, 99.0), 2)
    assert vol[:2, 0].tolist() == [0.0, 0.0]
    assert vol[2, 0] == pytest.approx(0.1, abs=1e-12)


def test_matches_the_estimator_bit_for_bit():
    rng = np.random.default_rng(3)
    close = 50.0 * np.cumprod(1.0 + 0.1 * rng.standard_normal((10, 5)), axis=0)
    close[4, 2] = 0.0
    for window in (1, 3, 9):
        np.testing.assert_array_equal(
            tx.rolling_volatility(close, window), reference_volatility(close, window)
        )


@pytest.mark.parametrize("rows", [1, 2, 3])
def test_too_few_rows_give_zeros(rows):
    close = np.arange(1.0, 2.0 * rows + 1.0).reshape(rows, 2) ** 2
    np.testing.assert_array_equal(tx.rolling_volatility(close, 3), np.zeros((rows, 2)))


def test_only_rows_after_the_window_are_filled():
    vol = tx.rolling_volatility(col(1.0, 2.0, 3.0, 5.0), 3)
    assert vol[:3, 0].tolist() == [0.0, 0.0, 0.0]
    assert vol[3, 0] > 0.0


def test_zero_price():
    # Into the zero the return is -1.0, out of it 0.0 (not infinite).
    vol = tx.rolling_volatility(col(100.0, 0.0, 50.0, 50.0), 2)
    assert vol[:, 0].tolist() == [0.0, 0.0, 0.5, 0.0]


def test_nan_and_infinite_prices_spoil_their_windows_only():
    close = np.column_stack(
        [
            [1.0, 2.0, np.nan, 4.0, 5.0, 6.0],
            [1.0, 2.0, np.inf, 4.0, 5.0, 6.0],
            [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
        ]
    )
    vol = tx.rolling_volatility(close, 2)
    # NaN spoils its own return and the next one; infinity only its own (4 / inf - 1 = -1).
    assert np.isnan(vol[:, 0]).tolist() == [False, False, True, True, True, False]
    assert np.isnan(vol[:, 1]).tolist() == [False, False, True, True, False, False]
    assert vol[:2].tolist() == [[0.0] * 3] * 2
    assert np.isfinite(vol[:, 2]).all()


def test_constant_column_is_zero():
    np.testing.assert_array_equal(tx.rolling_volatility(np.full((6, 3), 7.5), 2), np.zeros((6, 3)))


def test_window_must_be_positive():
    with pytest.raises(ValueError) as err:
        tx.rolling_volatility(col(1.0, 2.0), 0)
    assert str(err.value) == msg.WINDOW


# ---- minimum_variance_weights ----


# Returns +-0.01 and +-0.02: volatilities 0.01 and 0.02 in row 2.
TWO_VOLS = np.array([[100.0, 100.0], [101.0, 102.0], [99.99, 99.96]])


def test_inverse_variance_weights():
    w = tx.minimum_variance_weights(TWO_VOLS, 2)
    assert w[:2].tolist() == [[0.5, 0.5], [0.5, 0.5]]
    assert w[2].tolist() == pytest.approx([0.8, 0.2], rel=1e-9)


def test_leverage_scales_every_weight():
    np.testing.assert_array_equal(
        tx.minimum_variance_weights(TWO_VOLS, 2, leverage=2.0),
        2.0 * tx.minimum_variance_weights(TWO_VOLS, 2),
    )


@pytest.mark.parametrize(("rows", "leverage", "expected"), [(2, 1.0, 0.25), (3, 2.0, 0.5)])
def test_warm_up_rows_are_equal_weight(rows, leverage, expected):
    close = np.arange(1.0, 4.0 * rows + 1.0).reshape(rows, 4)
    w = tx.minimum_variance_weights(close, 3, leverage=leverage)
    np.testing.assert_array_equal(w, np.full((rows, 4), expected))


def test_ridge_floors_the_variance():
    # Column 0 has volatility about 1e-4 (variance 1e-8, under the ridge), column 1 about 0.01,
    # column 2 is constant (variance 0).
    close = np.array([[100.0, 100.0, 3.0], [100.01, 101.0, 3.0], [100.0, 99.99, 3.0]])
    vol = tx.rolling_volatility(close, 2)[2]
    assert vol[0] == pytest.approx(1e-4, rel=1e-3)
    w = tx.minimum_variance_weights(close, 2)[2]
    raw = np.array([1e6, 1.0 / vol[1] ** 2, 1e6])
    assert w.tolist() == pytest.approx((raw / raw.sum()).tolist(), rel=1e-12)
    assert w[1] == pytest.approx(1e4 / 2.01e6, rel=1e-6)


def test_nan_price_makes_whole_rows_nan():
    close = np.array([[1.0, 1.0], [np.nan, 2.0], [3.0, 3.0], [4.0, 5.0], [5.0, 6.0]])
    w = tx.minimum_variance_weights(close, 1)
    assert w[0].tolist() == [0.5, 0.5]
    assert np.isnan(w[1:3]).all()
    assert np.isfinite(w[3:]).all()
    assert w[3:].sum(axis=1) == pytest.approx([1.0, 1.0])


def test_infinite_volatilities_get_zero_weight():
    # Returns 1e300 - 1 then -1: the squared deviations overflow, the volatility is infinite.
    close = np.array([[1e-300, 1e-300, 1.0], [1.0, 1.0, 1.1], [1e-300, 1e-300, 1.0]])
    w = tx.minimum_variance_weights(close[:, :2], 2)
    assert np.isinf(tx.rolling_volatility(close, 2)[2, :2]).all()
    assert w[2].tolist() == [0.0, 0.0]
    w = tx.minimum_variance_weights(close, 2, leverage=3.0)
    assert w[2].tolist() == [0.0, 0.0, 3.0]


@pytest.mark.parametrize(
    ("window", "ridge", "leverage"),
    [(0, 1e-6, 1.0), (2, 0.0, 1.0), (2, -1e-6, 1.0), (2, 1e-6, 0.0), (2, 1e-6, -1.0)],
)
def test_parameters_must_be_positive(window, ridge, leverage):
    with pytest.raises(ValueError) as err:
        tx.minimum_variance_weights(TWO_VOLS, window, ridge, leverage)
    assert str(err.value) == msg.MINIMUM_VARIANCE


def test_nan_ridge_and_leverage_pass_and_propagate():
    assert np.isnan(tx.minimum_variance_weights(TWO_VOLS, 2, leverage=np.nan)).all()
    # A NaN ridge floors nothing: zero variances weigh 1 / 0, and inf / inf is NaN.
    w = tx.minimum_variance_weights(TWO_VOLS, 2, ridge=np.nan)
    assert np.isnan(w[:2]).all()
    assert w[2].tolist() == pytest.approx([0.8, 0.2], rel=1e-9)
