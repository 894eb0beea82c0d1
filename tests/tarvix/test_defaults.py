"""The package's defaults, where they differ from the engine's: no position cap, leverage
against equity, financing per bar spacing, sells first, and a warning when a quarter of the
order decisions are rejected. Each against bars worked by hand, and bit for bit against the
engine run the package stands for."""

import warnings

import numpy as np
import pandas as pd
import pytest

import _tarvix as tx
import result_fields as fields
import tarvix
from market import market as arrays_of
from market import session
from tarvix.configuration import ENGINE_BEHAVIOUR, engine_options

NO_COSTS = {"slippage_model": "none"}
DAYS = pd.bdate_range("2024-01-01", periods=3)


def one_symbol(prices, index=DAYS, symbol="A"):
    return tarvix.Market.from_frames(pd.DataFrame({symbol: prices}, index=index[: len(prices)]))


def run(market, targets, **fields_):
    frame = pd.DataFrame(
        np.asarray(targets).reshape(market.shape), index=market.index, columns=market.symbols
    )
    return tarvix.backtest(market, frame, **NO_COSTS, **fields_)


def quietly(function, *args, **kwargs):
    """`function(...)` and the message of the RejectionWarning it gave (None if none)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = function(*args, **kwargs)
    messages = [str(w.message) for w in caught if w.category is tarvix.RejectionWarning]
    assert len(messages) <= 1  # once per run
    return out, messages[0] if messages else None


# ---- no position cap unless one is set ----

CAPS = [
    ("no cap by default", {}, [99, 99, 99], None),
    (
        "a cap set",
        {"max_position": 10},
        [10, 10, 10],
        "3 of 4 order decisions were rejected: rejected_limit 3 (targets beyond the position cap, "
        "max_position=10",
    ),
    ("a cap per symbol", {"position_limits": 20}, [20, 20, 20], "rejected_limit 3 "),
]


@pytest.mark.parametrize("settings, held, warned", [c[1:] for c in CAPS], ids=[c[0] for c in CAPS])
def test_a_position_is_capped_only_when_asked(settings, held, warned):
    result, message = quietly(run, one_symbol([140.0, 141.0, 142.0]), [99, 99, 99], **settings)
    assert result.positions["A"].tolist() == held
    assert message is None if warned is None else warned in message


# ---- gross leverage against equity ----

# 10,000 of cash, 95 % invested on the first day, a little more on each of the next two.
LEVERAGE = [
    ("equity, cap 10", {}, [95, 96, 97], None),
    (
        "cash, cap 10",
        {"leverage_on_equity": False},
        [95, 95, 95],
        "2 of 3 order decisions were rejected: rejected_leverage 2 (rows or orders beyond "
        "max_gross_leverage=10.0 times the cash",
    ),
    (
        "equity, cap 0.9 set",
        {"max_gross_leverage": 0.9},
        [0, 0, 0],
        "3 of 3 order decisions were rejected: rejected_leverage 3 (rows or orders beyond "
        "max_gross_leverage=0.9 times the equity",
    ),
]


@pytest.mark.parametrize(
    "settings, held, warned", [c[1:] for c in LEVERAGE], ids=[c[0] for c in LEVERAGE]
)
def test_gross_leverage_is_measured_against_equity(settings, held, warned):
    # On cash the second day reads 9,600 / 500 = 19.2 times; on equity 9,600 / 10,000.
    result, message = quietly(
        run, one_symbol([100.0, 100.0, 100.0]), [95, 96, 97], starting_cash=10_000.0, **settings
    )
    assert result.positions["A"].tolist() == held
    assert message is None if warned is None else message.startswith(warned)


# ---- financing per bar spacing ----


def minutes(days):
    """390 one-minute bars (9:30 to 15:59) on each of `days` weekdays from 2024-01-02."""
    sessions = pd.bdate_range("2024-01-02", periods=days)
    return pd.DatetimeIndex(
        [
            d + pd.Timedelta(hours=9, minutes=30) + pd.Timedelta(minutes=m)
            for d in sessions
            for m in range(390)
        ]
    )


SPACINGS = [
    ("business days", pd.bdate_range("2024-01-01", periods=30), None, 252.0),
    ("hours, every day", pd.date_range("2024-01-01", periods=192, freq="h"), None, 8_760.0),
    ("minutes of a session", minutes(3), None, 98_280.0),
    ("month ends", pd.date_range("2022-01-31", periods=24, freq="ME"), None, 12.0),
    ("given", pd.date_range("2024-01-01", periods=192, freq="h"), 100.0, 100.0),
]


@pytest.mark.parametrize(
    "index, given, periods", [c[1:] for c in SPACINGS], ids=[c[0] for c in SPACINGS]
)
def test_a_year_of_bars_accrues_a_year_of_financing(index, given, periods):
    # A rate of `periods` bps a year is 1 bp a row: 0.5 a row on a short of 5,000, from the
    # second row on (the first row's financing comes before its trade).
    market = one_symbol(np.full(len(index), 50.0), index)
    result = run(
        market, np.full(len(index), -100), annual_borrow_bps=periods, periods_per_year=given
    )
    assert result.totals["total_borrow_cost"] == pytest.approx(0.5 * (len(index) - 1), rel=1e-12)
    assert result.stats()["periods_per_year"] == periods


def test_cash_yield_scales_alike_and_one_row_keeps_the_engines_accrual():
    hours = pd.date_range("2024-01-01", periods=192, freq="h")
    idle = run(
        one_symbol(np.full(192, 50.0), hours),
        np.zeros(192, np.int64),
        annual_cash_yield_bps=8_760.0,
    )
    # 1 bp of a million a row, compounding on the cash.
    assert idle.totals["total_cash_yield"] == pytest.approx(1e6 * (1.0001**192 - 1), rel=1e-9)
    single = run(one_symbol([50.0]), [0], annual_cash_yield_bps=252.0)
    assert single.totals["total_cash_yield"] == pytest.approx(100.0, rel=1e-12)


# ---- sells before buys ----

ROTATIONS = [
    ("B into A", {"A": [0, 10], "B": [20, 0]}),
    ("A into B", {"A": [10, 0], "B": [0, 20]}),
]


@pytest.mark.parametrize("book", [c[1] for c in ROTATIONS], ids=[c[0] for c in ROTATIONS])
def test_a_rotation_pays_for_itself_whatever_the_column_order(book):
    market = tarvix.Market.from_frames(
        pd.DataFrame({"A": [100.0, 100.0], "B": [50.0, 50.0]}, index=DAYS[:2])
    )
    targets = pd.DataFrame(book, index=market.index)
    rotated = tarvix.backtest(market, targets, starting_cash=1_000.0, **NO_COSTS)
    assert rotated.positions.iloc[-1].tolist() == targets.iloc[-1].tolist()
    assert rotated.fills["quantity"].iloc[-2:].tolist() == sorted(targets.diff().iloc[-1])
    in_columns, message = quietly(
        tarvix.backtest, market, targets, starting_cash=1_000.0, sells_first=False, **NO_COSTS
    )
    # In column order only the rotation whose sale comes first goes through.
    bought_first = targets.diff().iloc[-1].iloc[0] > 0
    assert (in_columns.positions.iloc[-1].abs().sum() == 0) == bought_first
    assert (message is not None) == bought_first


# ---- the rejection warning ----

WARNINGS = [
    (
        "cash",
        [5, 9],
        {"starting_cash": 60.0},
        "1 of 3 order decisions were rejected: "
        "rejected_cash 1 (buys the cash could not pay for, starting_cash=60.0)",
    ),
    ("under a quarter", [1, 2, 3, 4, 9], {"starting_cash": 60.0}, None),
    ("none", [1, 2], {}, None),
]


@pytest.mark.parametrize(
    "targets, settings, warned", [c[1:] for c in WARNINGS], ids=[c[0] for c in WARNINGS]
)
def test_a_run_warns_once_when_a_quarter_of_its_decisions_are_rejected(targets, settings, warned):
    index = pd.bdate_range("2024-01-01", periods=len(targets))
    _, message = quietly(run, one_symbol(np.full(len(targets), 10.0), index), targets, **settings)
    assert message == warned


def test_sweeps_leave_the_warning_to_their_rows():
    market = one_symbol([140.0, 141.0, 142.0])

    def hold(market, size):
        return pd.DataFrame({"A": size}, index=market.index)

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        found = tarvix.sweep(
            hold,
            {"size": [5, 99]},
            market,
            tarvix.config(max_position=10),
            backend="serial",
            progress=False,
        )
    assert found.frame["rejected_limit"].tolist() == [0.0, 3.0]


# ---- bit for bit: the engine run the package stands for ----


@pytest.fixture(scope="module")
def busy():
    """Three symbols over 60 business days, targets that rotate, costs and financing."""
    rng = np.random.default_rng(11)
    index = pd.bdate_range("2024-01-01", periods=60)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, (60, 3)), axis=0))
    volume = rng.uniform(500.0, 5_000.0, (60, 3)).round()
    targets = rng.integers(-150, 400, (60, 3)) * (rng.random((60, 3)) < 0.3)
    targets = np.maximum.accumulate(np.abs(targets), axis=0) * np.sign(targets + 0.5)
    frame = lambda values: pd.DataFrame(values, index=index, columns=["A", "B", "C"])  # noqa: E731
    market = tarvix.Market.from_frames(frame(close), volume=frame(volume))
    cfg = tarvix.config(
        starting_cash=60_000.0,
        commission_bps=2.0,
        annual_borrow_bps=80.0,
        annual_cash_yield_bps=30.0,
        fee_per_unit=0.01,
        min_fee_per_order=1.0,
        max_gross_leverage=3.0,
    )
    return market, frame(targets.astype(np.int64)), cfg


def test_the_defaults_run_as_an_engine_session_with_the_extensions(busy):
    market, targets, cfg = busy
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvix.RejectionWarning)
        result = tarvix.backtest(market, targets, cfg)
    native = tx.BacktestConfig(
        starting_cash=60_000.0,
        commission_bps=2.0,
        annual_borrow_bps=80.0,
        annual_cash_yield_bps=30.0,
        max_gross_leverage=3.0,
        max_position=2**63 - 1,
    )
    options = tx.ExtensionOptions(
        sells_first=True, leverage_on_equity=True, fee_per_unit=0.01, min_fee_per_order=1.0
    )
    arrays = arrays_of(
        market.close.to_numpy(),
        volume=market.volume.to_numpy(),
        targets=targets.to_numpy(),
        timestamps=market.timestamps,
    )
    engine = session(arrays, native, options=options)
    engine.advance(arrays["target_positions"], arrays["order_types"], arrays["limit_prices"])
    expected = engine.finish()
    assert fields.result(result.raw) == fields.result(expected)
    assert len(expected.fills) > 20 and expected.rejected_orders > 0


def test_the_engines_behaviour_set_explicitly_is_the_engines_own_run(busy):
    market, targets, cfg = busy
    engine_like = cfg.replace(
        **ENGINE_BEHAVIOUR, max_position=300, fee_per_unit=0.0, min_fee_per_order=0.0
    )
    assert engine_options(engine_like) is None  # no session: the matrix run itself
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvix.RejectionWarning)
        result = tarvix.backtest(market, targets, engine_like)
    native = tx.BacktestConfig(
        starting_cash=60_000.0,
        commission_bps=2.0,
        annual_borrow_bps=80.0,
        annual_cash_yield_bps=30.0,
        max_gross_leverage=3.0,
        max_position=300,
    )
    expected = tx.run_backtest_matrix(
        **arrays_of(
            market.close.to_numpy(),
            volume=market.volume.to_numpy(),
            targets=targets.to_numpy(),
            timestamps=market.timestamps,
        ),
        config=native,
    )
    assert fields.result(result.raw) == fields.result(expected)


def test_a_native_configuration_runs_as_the_engine_runs_it(busy):
    market, targets, _ = busy
    native = tx.BacktestConfig(max_position=300, starting_cash=60_000.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvix.RejectionWarning)
        through_package = tarvix.backtest(market, targets, native)
    expected = tx.run_backtest_matrix(
        **arrays_of(
            market.close.to_numpy(),
            volume=market.volume.to_numpy(),
            targets=targets.to_numpy(),
            timestamps=market.timestamps,
        ),
        config=native,
    )
    assert fields.result(through_package.raw) == fields.result(expected)


# ---- the configuration's own fields ----

BAD_FIELDS = [
    ("periods zero", {"periods_per_year": 0}, ValueError, "periods_per_year must be a positive"),
    ("periods NaN", {"periods_per_year": float("nan")}, ValueError, "periods_per_year must be"),
    ("periods text", {"periods_per_year": "daily"}, TypeError, "periods_per_year must be a number"),
    ("cap zero", {"max_position": 0}, ValueError, "max_position=0"),
    ("cap fraction", {"max_position": 1.5}, TypeError, "max_position must be an integer"),
    ("negative fee", {"fee_per_unit": -0.01}, ValueError, "must be finite and not negative"),
    ("sells first text", {"sells_first": "yes"}, TypeError, "sells_first must be True or False"),
]


@pytest.mark.parametrize(
    "settings, error, fragment", [c[1:] for c in BAD_FIELDS], ids=[c[0] for c in BAD_FIELDS]
)
def test_the_packages_fields_refuse_what_they_cannot_mean(settings, error, fragment):
    with pytest.raises(error, match=fragment.replace("(", r"\(")):
        tarvix.config(**settings)


# ---- every frame and Series in the market's time zone ----

ZONES = [
    pytest.param(None, id="naive"),
    pytest.param("UTC", id="utc"),
    pytest.param("America/New_York", id="new-york"),
]


def zone_of(times):
    tz = times.tz if isinstance(times, pd.DatetimeIndex) else times.dt.tz
    return None if tz is None else str(tz)


@pytest.mark.parametrize("tz", ZONES)
@pytest.mark.parametrize("chunk_rows", [None, 2], ids=["one call", "in spans"])
def test_results_and_helpers_keep_the_markets_time_zone(tz, chunk_rows, tmp_path):
    index = pd.bdate_range("2024-01-01", periods=5, tz=tz)
    close = pd.DataFrame({"A": [10.0, 11.0, 12.0, 11.0, 13.0], "B": [5.0] * 5}, index=index)
    market = tarvix.Market.from_frames(close)
    targets = tarvix.targets_from_weights(
        pd.DataFrame({"A": [0.0, 0.5, 0.5, 0.0, 0.0], "B": [0.0, -0.2, -0.2, 0.0, 0.0]},
                     index=index), market, 100.0)
    assert targets.index.equals(close.index)  # joins with the caller's own frames as it is
    result = tarvix.backtest(market, targets, chunk_rows=chunk_rows, **NO_COSTS)
    read = tarvix.read_result(result.to_parquet(tmp_path / "run"))
    for each in (result, read):
        for series in (each.equity, each.cash, each.returns, each.positions, each.drawdown):
            assert series.index.equals(close.index)
        for frame in (each.fills, each.events, each.ledger):
            assert zone_of(frame["timestamp"]) == tz
        assert zone_of(each.trades["entry_time"]) == tz
    assert result.fills["timestamp"].iloc[0] == index[1]
    assert (close + result.positions).shape == close.shape  # aligned, not an outer join
