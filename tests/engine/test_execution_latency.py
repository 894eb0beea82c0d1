"""Latency price adjustment, the jitter draws of the engine's generator, and determinism."""

import math

import numpy as np
import pytest

import _tarvix as tx
import market
from market import run

GBM = tx.LatencyDriftModel.GBM
EMPIRICAL = tx.LatencyDriftModel.EMPIRICAL
DAY_US = 86400000000.0
MASK = (1 << 64) - 1


class MT19937_64:
    """Reference 64-bit Mersenne Twister with its published single-integer seeding."""

    N, M = 312, 156

    def __init__(self, seed):
        self.mt = [seed & MASK]
        for i in range(1, self.N):
            prev = self.mt[-1]
            self.mt.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & MASK)
        self.index = self.N

    def _twist(self):
        mt = self.mt
        for i in range(self.N):
            x = (mt[i] & 0xFFFFFFFF80000000) | (mt[(i + 1) % self.N] & 0x7FFFFFFF)
            xa = x >> 1
            if x & 1:
                xa ^= 0xB5026F5AA96619E9
            mt[i] = mt[(i + self.M) % self.N] ^ xa
        self.index = 0

    def __call__(self):
        if self.index >= self.N:
            self._twist()
        x = self.mt[self.index]
        self.index += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        return x & MASK


def uniform(rng):
    u = float(rng()) * 2.0**-64
    return 1.0 - 2.0**-53 if u >= 1.0 else u


def standard_normal(rng):
    while True:
        a = 2.0 * uniform(rng) - 1.0
        b = 2.0 * uniform(rng) - 1.0
        w = a * a + b * b
        if w > 1.0 or w == 0.0:
            continue
        return b * math.sqrt(-2.0 * math.log(w) / w)


def test_reference_generator_matches_published_sequence():
    rng = MT19937_64(5489)
    for _ in range(9999):
        rng()
    assert rng() == 9981545732273789042


def config(**fields):
    return market.config(**{"slippage_model": tx.SlippageModel.NONE, **fields})


def fill_price(target, high=102.0, low=100.0, close=101.0, **fields):
    result = run([close], targets=target, high=high, low=low, config=config(**fields))
    (fill,) = result.fills
    assert fill.gross_price == close
    return fill.price


RHO = 2.0 / 102.0
D = 1000.0 / DAY_US


@pytest.mark.parametrize(
    "model, target, expected, approx",
    [
        (GBM, 1, 101.0 * math.exp(math.sqrt(D) * RHO * 1.0), 101.000213056),
        (GBM, -1, 101.0 * math.exp(math.sqrt(D) * RHO * -1.0), 100.999786944),
        (EMPIRICAL, 1, 101.0 * (1.0 + math.sqrt(D) * RHO * 1.0), 101.000213056),
        (EMPIRICAL, -1, 101.0 * (1.0 + math.sqrt(D) * RHO * -1.0), 100.999786944),
        (tx.LatencyDriftModel.NONE, 1, 101.0, 101.0),
    ],
)
def test_latency_drift_moves_price_against_the_order(model, target, expected, approx):
    price = fill_price(
        target,
        signal_to_order_latency_us=600,
        order_to_fill_latency_us=400,
        latency_drift_model=model,
    )
    assert price == expected
    assert price == pytest.approx(approx, abs=1e-9)


def test_gbm_and_empirical_agree_closely():
    kw = dict(order_to_fill_latency_us=1000)
    gbm = fill_price(1, latency_drift_model=GBM, **kw)
    empirical = fill_price(1, latency_drift_model=EMPIRICAL, **kw)
    assert gbm != empirical
    assert abs(gbm - empirical) < 1e-9


@pytest.mark.parametrize(
    "high, low, latency, fields",
    [
        (101.0, 101.0, 1000, {}),  # a bar without range does not drift
        (0.0, -5.0, 1000, {}),  # nor one whose high is not positive
        # A negative latency has no duration (the penalty is set but its threshold is off).
        (102.0, 100.0, -1000, dict(adverse_selection_penalty_bps=50.0)),
        # Without latency or penalty the jitter setting is not consulted.
        (102.0, 100.0, 0, dict(stochastic_latency=True, latency_jitter_sigma=0.5)),
    ],
)
@pytest.mark.parametrize("model", [GBM, EMPIRICAL])
def test_no_adjustment(high, low, latency, fields, model):
    price = fill_price(
        1,
        high=high,
        low=low,
        order_to_fill_latency_us=latency,
        latency_drift_model=model,
        **fields,
    )
    assert price == 101.0


@pytest.mark.parametrize("target, side", [(1, 1.0), (-1, -1.0)])
def test_adverse_selection_penalty(target, side):
    # Range 2/102 above the 1% threshold: 10 bps against the order, on top of the drift.
    price = fill_price(
        target,
        adverse_velocity_threshold=0.01,
        adverse_selection_penalty_bps=10.0,
    )
    assert price == 101.0 * (1.0 + side * 10.0 * 1e-4)
    drifted = fill_price(
        target,
        order_to_fill_latency_us=1000,
        latency_drift_model=GBM,
        adverse_velocity_threshold=0.01,
        adverse_selection_penalty_bps=10.0,
    )
    assert drifted == 101.0 * math.exp(math.sqrt(D) * RHO * side) * (1.0 + side * 10.0 * 1e-4)
    # A range equal to the threshold is not adverse.
    at_threshold = fill_price(
        target, adverse_velocity_threshold=RHO, adverse_selection_penalty_bps=10.0
    )
    assert at_threshold == 101.0


def jitter_market():
    # Asset 0 has no volume on row 0, so it waits there and draws nothing; each other
    # execution draws once, row by row and in column order.
    volume = np.full((3, 2), 1e9)
    volume[0, 0] = 0.0
    return dict(
        close=[[101.0, 101.0]] * 3,
        targets=[[2, -3]] * 3,
        high=102.0,
        low=100.0,
        volume=volume,
    )


def jitter_config(**fields):
    return config(
        max_position=3,
        child_order_size=1,
        stochastic_latency=True,
        latency_jitter_sigma=0.5,
        **fields,
    )


def test_jittered_latency_follows_the_reference_draws():
    result = run(
        **jitter_market(),
        config=jitter_config(
            signal_to_order_latency_us=700,
            order_to_fill_latency_us=300,
            latency_drift_model=GBM,
        ),
    )
    rng = MT19937_64(42)
    expected = []
    for asset, row in [(1, 0), (0, 1), (1, 1), (0, 2), (1, 2)]:
        side = 1.0 if asset == 0 else -1.0
        lam = math.exp(math.log(max(1000.0, 1.0)) + 0.5 * standard_normal(rng))
        d = max(lam / DAY_US, 0.0)
        expected.append((row, asset, 101.0 * math.exp(math.sqrt(d) * RHO * side)))
    assert [(f.timestamp, f.asset, f.price) for f in result.fills] == expected
    # The draws differ from fill to fill.
    assert len({p for _, _, p in expected}) == 5


def test_jitter_without_latency_centres_on_one_microsecond():
    # No configured latency but a penalty: the adjustment runs, jitters around 1 us and
    # drifts the price under EMPIRICAL before the penalty.
    result = run(
        **jitter_market(),
        config=jitter_config(
            latency_drift_model=EMPIRICAL,
            adverse_velocity_threshold=0.01,
            adverse_selection_penalty_bps=5.0,
        ),
    )
    rng = MT19937_64(42)
    expected = []
    for asset in [1, 0, 1, 0, 1]:
        side = 1.0 if asset == 0 else -1.0
        lam = math.exp(math.log(max(0.0, 1.0)) + 0.5 * standard_normal(rng))
        drifted = 101.0 * (1.0 + math.sqrt(max(lam / DAY_US, 0.0)) * RHO * side)
        expected.append(drifted * (1.0 + side * 5.0 * 1e-4))
    assert [f.price for f in result.fills] == expected


def flatten(result):
    """Every number of a result, for exact comparison."""
    records = [
        tuple(getattr(f, k) for k in dir(f) if not k.startswith("_"))
        for f in list(result.fills) + list(result.audit_events) + list(result.ledger)
    ]
    scalars = tuple(
        getattr(result, k)
        for k in (
            "ending_cash",
            "ending_equity",
            "turnover",
            "total_fees",
            "submitted_orders",
            "filled_orders",
            "rejected_orders",
        )
    )
    return records, scalars, list(result.equity_curve), list(result.positions)


def test_identical_inputs_give_identical_results_with_jitter():
    cfg = jitter_config(
        order_to_fill_latency_us=5000,
        latency_drift_model=GBM,
        adverse_velocity_threshold=0.005,
        adverse_selection_penalty_bps=3.0,
        commission_bps=1.0,
    )
    first = run(**jitter_market(), config=cfg)
    second = run(**jitter_market(), config=cfg)
    assert len(first.fills) == 5
    assert flatten(first) == flatten(second)
