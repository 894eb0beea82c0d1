"""What every signal function shares: registration, the two call forms, argument conversion,
matrix validation and the result arrays."""

import numpy as np
import pytest

import _tarvix as tx
import messages as msg

NAMES = [
    "rolling_volatility",
    "cross_sectional_rank",
    "minimum_variance_weights",
    "momentum_targets",
    "mean_reversion_targets",
    "moving_average_crossover_targets",
    "volatility_filtered_momentum_targets",
    "cross_sectional_momentum_targets",
]

# A valid call of each function, all by keyword: (matrix argument name, other arguments, dtype).
CALLS = {
    "rolling_volatility": ("close", {"window": 2}, np.float64),
    "cross_sectional_rank": ("values", {"descending": False}, np.int64),
    "minimum_variance_weights": (
        "close",
        {"window": 2, "ridge": 1e-4, "leverage": 2.0},
        np.float64,
    ),
    "momentum_targets": ("close", {"lookback": 2, "max_position": 7}, np.int64),
    "mean_reversion_targets": ("close", {"lookback": 2, "max_position": 7}, np.int64),
    "moving_average_crossover_targets": (
        "close",
        {"fast_window": 2, "slow_window": 3, "max_position": 7},
        np.int64,
    ),
    "volatility_filtered_momentum_targets": (
        "close",
        {"lookback": 1, "vol_window": 2, "volatility_ceiling": 0.05, "max_position": 7},
        np.int64,
    ),
    "cross_sectional_momentum_targets": (
        "close",
        {"lookback": 1, "winners": 1, "losers": 2, "max_position": 7},
        np.int64,
    ),
}

COUNTS = {"window", "lookback", "fast_window", "slow_window", "vol_window", "winners", "losers"}
UNSIGNED = [
    (name, arg) for name, (_, kwargs, _) in CALLS.items() for arg in kwargs if arg in COUNTS
]


@pytest.fixture
def prices():
    rng = np.random.default_rng(7)
    close = 100.0 * np.cumprod(1.0 + 0.05 * rng.standard_normal((8, 4)), axis=0)
    close[3, 1] = np.nan
    close[5, 2] = np.inf
    close[2, 3] = 0.0
    return close


def call(name, matrix, **overrides):
    arg, kwargs, _ = CALLS[name]
    return getattr(tx, name)(**{arg: matrix, **kwargs, **overrides})


def test_registration_order():
    public = [k for k in vars(tx) if not k.startswith("_")]
    first = public.index("PolicyEngine")
    assert public[first : first + 9] == ["PolicyEngine"] + NAMES
    assert [k for k in vars(tx.PolicyEngine) if not k.startswith("_")] == NAMES


def test_policy_engine_takes_no_arguments():
    tx.PolicyEngine()
    with pytest.raises(TypeError):
        tx.PolicyEngine(1)


@pytest.mark.parametrize("name", NAMES)
def test_method_matches_function(name, prices):
    arg, kwargs, _ = CALLS[name]
    expected = getattr(tx, name)(**{arg: prices, **kwargs})
    engine = tx.PolicyEngine()
    by_keyword = getattr(engine, name)(**{arg: prices, **kwargs})
    positional = getattr(engine, name)(prices, *kwargs.values())
    for got in (by_keyword, positional):
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("name", NAMES)
def test_result_is_a_new_writeable_c_array(name, prices):
    _, _, dtype = CALLS[name]
    first = call(name, prices)
    second = call(name, prices)
    assert first.dtype == dtype
    assert first.shape == prices.shape
    assert first.flags.c_contiguous and first.flags.writeable
    assert not np.shares_memory(first, prices)
    assert not np.shares_memory(first, second)
    first[...] = 0
    np.testing.assert_array_equal(call(name, prices), second)


@pytest.mark.parametrize("name", NAMES)
def test_matrix_is_converted(name, prices):
    finite = np.nan_to_num(prices, posinf=1.0)
    expected = call(name, finite)
    np.testing.assert_array_equal(call(name, finite.tolist()), expected)
    np.testing.assert_array_equal(call(name, np.asfortranarray(finite)), expected)
    wide = np.repeat(finite, 2, axis=1)
    np.testing.assert_array_equal(call(name, wide[:, ::2]), expected)
    ints = np.arange(1, 25, dtype=np.int32).reshape(6, 4) ** 2
    np.testing.assert_array_equal(call(name, ints), call(name, ints.astype(np.float64)))


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_matrix(name, shape):
    with pytest.raises(ValueError) as err:
        call(name, np.zeros(shape))
    assert str(err.value) == msg.SIGNAL_SHAPE


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("matrix", [[1.0, 2.0, 3.0], np.ones((2, 2, 2)), 5.0])
def test_matrix_must_be_two_dimensional(name, matrix):
    arg = CALLS[name][0]
    with pytest.raises(ValueError) as err:
        call(name, matrix)
    assert str(err.value) == arg + msg.NOT_2D_ARRAY


@pytest.mark.parametrize("name", NAMES)
def test_unconvertible_matrix_is_a_type_error(name):
    with pytest.raises(TypeError):
        call(name, [[1.0, 2.0], [3.0]])
    with pytest.raises(TypeError):
        call(name, [["a", "b"]])


@pytest.mark.parametrize(("name", "arg"), UNSIGNED)
@pytest.mark.parametrize("value", [-1, 2.0, np.float64(2.0), "2", None, 2**64])
def test_unsigned_argument_refuses_floats_and_negatives(name, arg, value, prices):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(name, prices, **{arg: value})


@pytest.mark.parametrize("name", [n for n in NAMES if "max_position" in CALLS[n][1]])
@pytest.mark.parametrize("value", [7.0, 2**63, -(2**63) - 1])
def test_max_position_is_a_signed_64_bit_integer(name, value, prices):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(name, prices, max_position=value)


def test_integer_arguments_accept_numpy_integers(prices):
    np.testing.assert_array_equal(
        tx.momentum_targets(prices, np.uint8(2), np.int16(7)),
        tx.momentum_targets(prices, 2, 7),
    )


def test_float_arguments_accept_integers(prices):
    np.testing.assert_array_equal(
        tx.minimum_variance_weights(prices, 2, ridge=1, leverage=3),
        tx.minimum_variance_weights(prices, 2, ridge=1.0, leverage=3.0),
    )
    np.testing.assert_array_equal(
        tx.volatility_filtered_momentum_targets(prices, 1, 2, 1, 7),
        tx.volatility_filtered_momentum_targets(prices, 1, 2, 1.0, 7),
    )


def test_defaults(prices):
    np.testing.assert_array_equal(
        tx.cross_sectional_rank(prices), tx.cross_sectional_rank(prices, descending=True)
    )
    np.testing.assert_array_equal(
        tx.minimum_variance_weights(prices, 2),
        tx.minimum_variance_weights(prices, 2, ridge=1e-6, leverage=1.0),
    )
    np.testing.assert_array_equal(
        tx.PolicyEngine().minimum_variance_weights(close=prices, window=2, leverage=1.0),
        tx.minimum_variance_weights(prices, 2),
    )
    with pytest.raises(TypeError):
        tx.momentum_targets(prices, 2)
