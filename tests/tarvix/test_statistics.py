"""Statistics of a run against curves and order books worked out by hand."""

import math

import numpy as np
import pandas as pd
import pytest

import _tarvix
import tarvix
from tarvix import _engine, statistics

NAN = float("nan")
EVENT_TYPES = pd.CategoricalDtype(list(_tarvix.AuditEventType.__members__))
TOTALS = {
    "turnover": 1234.5,
    "total_fees": 6.25,
    "total_borrow_cost": 1.5,
    "total_cash_yield": 0.75,
}
DAY0 = pd.Timestamp("2024-01-01", tz="UTC")


def curve(values, index=None, freq="D"):
    if index is None:
        index = pd.date_range(DAY0, periods=len(values), freq=freq)
    return pd.Series(values, index=index, name="equity", dtype=np.float64)


def fills_frame(rows):
    """rows: (day, parent_order_id, quantity, remaining_quantity, booked)."""
    day, parent, quantity, remaining, booked = (
        zip(*rows, strict=True) if rows else ((), (), (), (), ())
    )
    return pd.DataFrame(
        {
            "timestamp": DAY0 + pd.to_timedelta(list(day), unit="D"),
            "parent_order_id": np.array(parent, np.int64),
            "quantity": np.array(quantity, np.int64),
            "remaining_quantity": np.array(remaining, np.int64),
            "booked": np.array(booked, bool),
        }
    )


def events_frame(rows, dtype=EVENT_TYPES):
    """rows: (day, parent_order_id, type name)."""
    day, parent, kind = zip(*rows, strict=True) if rows else ((), (), ())
    return pd.DataFrame(
        {
            "timestamp": DAY0 + pd.to_timedelta(list(day), unit="D"),
            "parent_order_id": np.array(parent, np.int64),
            "type": pd.Series(list(kind), dtype=dtype),
        }
    )


def stats_of(equity, initial_equity=100.0, periods_per_year=None, fills=None, events=None):
    return statistics.compute(
        equity,
        initial_equity=initial_equity,
        fills=fills_frame([]) if fills is None else fills,
        events=events_frame([]) if events is None else events,
        totals=TOTALS,
        periods_per_year=periods_per_year,
    )


def test_drawdown_and_returns_start_from_the_initial_equity():
    equity = curve([90.0, 110.0, 99.0, 0.0, 10.0])
    kept = equity.copy()

    drawdown = statistics.drawdown(equity, 100.0)
    returns = statistics.returns(equity, 100.0)

    # The first row is 10% under the initial 100; the peak then moves to 110.
    expected = [0.1, 0.0, 0.1, 1.0, 1 - 10 / 110]
    pd.testing.assert_series_equal(drawdown, pd.Series(expected, equity.index, name="drawdown"))
    # A return on nothing (after the row at 0) is undefined.
    expected = [-0.1, 110 / 90 - 1, -0.1, -1.0, NAN]
    pd.testing.assert_series_equal(returns, pd.Series(expected, equity.index, name="returns"))
    pd.testing.assert_series_equal(equity, kept)


DOUBLING = 100.0 * 2.0 ** (np.arange(1, 253) / 252)

# (equity, periods per year, the figures worked out by hand; the others are not checked)
PERFORMANCE = {
    "flat": (
        [100.0] * 5,
        252,
        dict(total_return=0.0, cagr=0.0, annual_volatility=0.0, sharpe=NAN, sortino=NAN,
             max_drawdown=0.0, max_drawdown_periods=0, max_drawdown_days=0, calmar=NAN),
    ),
    # Returns equal in every row except for rounding: no risk, so no ratio.
    "doubling in a year": (
        DOUBLING,
        252,
        dict(total_return=1.0, cagr=1.0, annual_volatility=0.0, sharpe=NAN, sortino=NAN,
             max_drawdown=0.0, calmar=NAN),
    ),
    "doubling in one row": (
        [200.0],
        1,
        dict(total_return=1.0, cagr=1.0, annual_volatility=NAN, sharpe=NAN, sortino=NAN),
    ),
    # r = 0.1, -0.1, 0.1: mean 1/30, sample std sqrt(1/75), downside sqrt(0.01 / 3).
    "known sharpe and sortino": (
        [110.0, 99.0, 108.9],
        12,
        dict(total_return=0.089, cagr=1.089**4 - 1, annual_volatility=0.4, sharpe=1.0,
             sortino=2.0, max_drawdown=0.1, max_drawdown_periods=2, max_drawdown_days=2,
             calmar=(1.089**4 - 1) / 0.1),
    ),
    # Peak 120 on row 1, trough 60 on row 3, back at 120 on row 5; then 10% off 130.
    "known drawdown": (
        [100.0, 120.0, 90.0, 60.0, 90.0, 120.0, 130.0, 117.0],
        252,
        dict(total_return=0.17, cagr=1.17 ** (252 / 8) - 1, max_drawdown=0.5,
             max_drawdown_periods=4, max_drawdown_days=4,
             calmar=(1.17 ** (252 / 8) - 1) / 0.5),
    ),
    # One loss: the downside deviation is the loss itself.
    "one losing row": (
        [90.0],
        4,
        dict(cagr=0.9**4 - 1, annual_volatility=NAN, sharpe=NAN, sortino=-2.0,
             max_drawdown=0.1, max_drawdown_periods=1, max_drawdown_days=0),
    ),
    # Ruined on row 1: returns -0.5 and -1 only; the drawdown runs on past 100%.
    "equity through zero": (
        [50.0, 0.0, -10.0, 20.0],
        4,
        dict(total_return=-0.8, cagr=-0.8, annual_volatility=math.sqrt(0.5),
             sharpe=-3 * math.sqrt(2), sortino=-0.75 / math.sqrt(0.625) * 2,
             max_drawdown=1.1, max_drawdown_periods=4, max_drawdown_days=3),
    ),
    # The loss into negative equity counts as -1.
    "ending below zero": (
        [50.0, -10.0],
        4,
        dict(total_return=-1.1, cagr=-1.0, annual_volatility=math.sqrt(0.5), max_drawdown=1.1),
    ),
    "empty": (
        [],
        None,
        dict(periods_per_year=NAN, total_return=0.0, cagr=NAN, annual_volatility=NAN,
             sharpe=NAN, sortino=NAN, max_drawdown=0.0, max_drawdown_periods=0,
             max_drawdown_days=0, calmar=NAN),
    ),
}


@pytest.mark.parametrize(
    ("values", "periods", "expected"), PERFORMANCE.values(), ids=PERFORMANCE.keys()
)
def test_performance_on_curves_worked_by_hand(values, periods, expected):
    stats = stats_of(curve(values), periods_per_year=periods)

    got = stats[list(expected)]
    np.testing.assert_allclose(got.to_numpy(), list(expected.values()), rtol=1e-9, atol=1e-12)


def _weekdays(start, days):
    return pd.bdate_range(start, periods=days, tz="UTC")


# (equity, index, longest drawdown in rows, in calendar days)
DURATIONS = {
    # Friday's peak is regained on Thursday: 4 rows, 6 days.
    "over a weekend": (
        [100.0, 120.0, 90.0, 60.0, 90.0, 120.0],
        _weekdays("2024-01-04", 6),
        4,
        6,
    ),
    # Monday to Thursday is the longest in rows (3), Friday to Tuesday in days (4).
    "longest in rows or in days": (
        [100.0, 90.0, 95.0, 100.0, 100.0, 90.0, 100.0],
        _weekdays("2024-01-08", 7),
        3,
        4,
    ),
    # Below the initial equity from the first row: its peak is the initial equity.
    "opening under water": ([90.0, 100.0], pd.date_range(DAY0, periods=2), 2, 1),
    "still open at the end": ([100.0, 99.0, 98.0], pd.date_range(DAY0, periods=3), 2, 2),
    "intraday": ([100.0, 99.0, 100.0], pd.date_range(DAY0, periods=3, freq="h"), 2, 2 / 24),
}


@pytest.mark.parametrize(
    ("values", "index", "rows", "days"), DURATIONS.values(), ids=DURATIONS.keys()
)
def test_longest_drawdown(values, index, rows, days):
    stats = stats_of(curve(values, index), periods_per_year=252)

    assert stats["max_drawdown_periods"] == rows
    assert stats["max_drawdown_days"] == pytest.approx(days)


def _session_minutes(tz):
    days = pd.bdate_range("2024-03-04", periods=5)
    opens = days + pd.Timedelta(hours=9, minutes=30)
    minutes = (opens.to_numpy()[:, None] + np.arange(390) * np.timedelta64(1, "m")).ravel()
    return pd.DatetimeIndex(minutes).tz_localize("America/New_York").tz_convert(tz)


PERIODS = {
    "daily weekdays": (pd.bdate_range("2024-01-01", periods=30), 252),
    "daily weekdays, New York, microseconds": (
        pd.bdate_range("2024-01-01 16:00", periods=30, tz="America/New_York").as_unit("us"),
        252,
    ),
    "daily with weekends": (pd.date_range("2024-01-01", periods=30, tz="UTC"), 365),
    "hourly, never closed": (pd.date_range("2024-01-01", periods=24 * 14, freq="h"), 24 * 365),
    "minutes of a session, New York": (_session_minutes("America/New_York"), 390 * 252),
    "minutes of a session, UTC": (_session_minutes("UTC"), 390 * 252),
    "weekly": (pd.date_range("2024-01-05", periods=20, freq="W-FRI"), 52),
    "monthly": (pd.date_range("2024-01-31", periods=24, freq="ME"), 12),
    "quarterly": (pd.date_range("2024-03-31", periods=12, freq="QE"), 4),
    "yearly": (pd.date_range("2020-12-31", periods=5, freq="YE"), 1),
    "every other day": (pd.date_range("2024-01-01", periods=30, freq="2D"), 365.25 / 2),
}


@pytest.mark.parametrize(("index", "expected"), PERIODS.values(), ids=PERIODS.keys())
def test_periods_per_year_from_spacing_and_trading_hours(index, expected):
    assert statistics.periods_per_year(index) == pytest.approx(expected)


@pytest.mark.parametrize(
    ("index", "error", "fragment"),
    [
        (pd.DatetimeIndex(["2024-01-01"]), ValueError, "at least two"),
        (pd.Index([1, 2, 3]), TypeError, "must be a DatetimeIndex, got Index"),
        (
            pd.DatetimeIndex(["2024-01-01", "2024-01-03", "2024-01-02"]),
            ValueError,
            "2024-01-03 00:00:00 is followed by 2024-01-02",
        ),
        (pd.DatetimeIndex(["2024-01-01", "2024-01-01"]), ValueError, "increase strictly"),
    ],
    ids=["one row", "not times", "unsorted", "duplicate"],
)
def test_periods_per_year_errors(index, error, fragment):
    with pytest.raises(error, match=fragment):
        statistics.periods_per_year(index)


def test_periods_per_year_inferred_or_given():
    equity = curve([100.0, 101.0, 102.0], pd.bdate_range("2024-01-01", periods=3, tz="UTC"))

    inferred = stats_of(equity)
    given = stats_of(equity, periods_per_year=12)
    one_row = stats_of(equity.iloc[1:2])

    assert inferred["periods_per_year"] == 252
    assert given["periods_per_year"] == 12
    assert given["cagr"] == pytest.approx(1.02**4 - 1)
    # One row cannot be annualised without being told how: only the plain figures remain.
    assert one_row["total_return"] == pytest.approx(0.01)
    assert one_row[["periods_per_year", "cagr", "sortino"]].isna().all()


def test_layout_of_the_statistics():
    stats = stats_of(curve([100.0, 101.0]))

    assert stats.dtype == np.float64
    assert stats.index.name == "statistic"
    assert list(stats.index) == [
        "periods_per_year", "total_return", "cagr", "annual_volatility", "sharpe", "sortino",
        "max_drawdown", "max_drawdown_periods", "max_drawdown_days", "calmar", "turnover",
        "total_fees", "total_borrow_cost", "total_cash_yield", "fills", "orders_submitted",
        "orders_filled_full", "orders_filled_partly", "orders_filled_never", "rejected_limit",
        "rejected_leverage", "rejected_cash",
    ]
    assert stats[["turnover", "total_fees", "total_borrow_cost", "total_cash_yield"]].tolist() == [
        1234.5, 6.25, 1.5, 0.75,
    ]


# Parent orders of a run (day, parent, quantity, remaining after this fill alone):
# 1 was carried in from an earlier run; 2 buys 5 at once; 3 buys 10 at two venues in one row
# (6 and 4: no fill shows 0 left); 4 buys 3 of 10; 5 never fills; 6 buys 2 of 5, then its last
# 3 are refused for cash; 7 is refused for cash at once; 8 sells 5 in two rows.
BOOK_FILLS = [
    (0, 1, 1, 0, True),
    (0, 2, 5, 0, True),
    (0, 3, 6, 4, True),
    (0, 3, 4, 6, True),
    (0, 4, 1, 9, True),
    (1, 4, 2, 7, True),
    (0, 6, 2, 3, True),
    (1, 6, 3, 0, False),
    (1, 7, 4, 0, False),
    (0, 8, -2, -3, True),
    (2, 8, -3, 0, True),
]
BOOK_EVENTS = [
    (0, 2, "ORDER_SUBMITTED"),
    (0, 3, "ORDER_SUBMITTED"),
    (0, 4, "ORDER_SUBMITTED"),
    (0, 5, "ORDER_SUBMITTED"),
    (0, 6, "ORDER_SUBMITTED"),
    (0, 8, "ORDER_SUBMITTED"),
    (1, 7, "ORDER_SUBMITTED"),
    (0, 0, "ORDER_REJECTED_LIMIT"),
    (1, 0, "ORDER_REJECTED_LIMIT"),
    (1, 0, "ORDER_REJECTED_LEVERAGE"),
    (1, 6, "ORDER_REJECTED_CASH"),
    (1, 7, "ORDER_REJECTED_CASH"),
    (2, 5, "ORDER_CANCELLED_REPLACE"),
    (0, 2, "FILL_APPLIED"),
]


@pytest.mark.parametrize(
    ("dtype", "scatter"),
    [(EVENT_TYPES, False), (object, False), (EVENT_TYPES, True)],
    ids=["categorical", "strings", "scattered ids"],
)
def test_order_outcomes_per_parent_order(dtype, scatter):
    fills = fills_frame(BOOK_FILLS)
    events = events_frame(BOOK_EVENTS, dtype=dtype)
    if scatter:  # ids not handed out one after the other
        for frame in (fills, events):
            frame["parent_order_id"] = frame["parent_order_id"] ** 3 * 1000
    kept = fills.copy(), events.copy()

    stats = stats_of(curve([100.0, 100.0, 100.0]), fills=fills, events=events)

    outcomes = stats[
        ["fills", "orders_submitted", "orders_filled_full", "orders_filled_partly",
         "orders_filled_never", "rejected_limit", "rejected_leverage", "rejected_cash"]
    ]
    # The refused fills of 6 (day 1) and 7 moved nothing.
    assert outcomes.tolist() == [9, 7, 3, 2, 2, 2, 1, 2]
    pd.testing.assert_frame_equal(fills, kept[0])
    pd.testing.assert_frame_equal(events, kept[1])


def test_order_outcomes_of_an_engine_run():
    # Two venues share every execution; the second asset's buys exceed the cash and are
    # refused after their fills are written, row after row.
    rows, cols = 4, 2
    close = np.full((rows, cols), 100.0)
    config = _tarvix.BacktestConfig()
    config.starting_cash = 3000.0
    config.max_gross_leverage = 100.0
    config.venues = [_venue(1, 0.6), _venue(2, 0.4)]
    result = _tarvix.run_backtest_matrix(
        np.arange(rows, dtype=np.int64) * 86_400 * 10**9,
        close, close, close, np.full((rows, cols), 1e6), close, close,
        np.array([[10, 50]] * rows, dtype=np.int64),
        np.zeros((rows, cols), np.int8), np.full((rows, cols), np.nan), np.ones(rows, np.uint8),
        np.full(cols, 100, np.int64), np.full(cols, np.inf), config,
    )
    fills = pd.DataFrame(
        {
            "timestamp": pd.to_datetime([f.timestamp for f in result.fills], utc=True),
            "parent_order_id": [f.parent_order_id for f in result.fills],
            "quantity": [f.quantity for f in result.fills],
            "remaining_quantity": [f.remaining_quantity for f in result.fills],
            "booked": [f.asset == 0 for f in result.fills],  # every buy of B is refused
        }
    )
    events = pd.DataFrame(
        {
            "timestamp": pd.to_datetime([e.timestamp for e in result.audit_events], utc=True),
            "parent_order_id": [e.parent_order_id for e in result.audit_events],
            "type": pd.Categorical([e.type.name for e in result.audit_events], dtype=EVENT_TYPES),
        }
    )
    equity = curve(list(result.equity_curve), pd.to_datetime(np.arange(rows), unit="D", utc=True))

    stats = stats_of(equity, initial_equity=config.starting_cash, fills=fills, events=events)

    assert len(fills) == 10
    assert stats["fills"] == 2
    assert stats["orders_submitted"] == result.submitted_orders == 5
    outcomes = stats[["orders_filled_full", "orders_filled_partly", "orders_filled_never"]]
    assert outcomes.tolist() == [1, 0, 4]
    assert stats["rejected_cash"] == result.rejected_orders == 4
    # The same run through the package, whose fills frame says which were booked.
    frame = pd.DataFrame(close, index=equity.index, columns=["A", "B"])
    market = tarvix.Market.from_frames(frame, volume=frame * 0 + 1e6)
    with pytest.warns(tarvix.RejectionWarning, match="4 of 9 .* rejected_cash 4 "):
        packaged = tarvix.backtest(
            market, np.array([[10, 50]] * rows), starting_cash=3000.0, max_gross_leverage=100.0,
            max_position=100, notional_limits=np.inf,
            venues=[{"venue_id": 1, "volume_share": 0.6}, {"venue_id": 2, "volume_share": 0.4}],
        )
    assert packaged.fills["booked"].tolist() == fills["booked"].tolist()
    orders = [n for n in stats.index if n == "fills" or n.startswith(("orders_", "rejected_"))]
    assert packaged.stats()[orders].equals(stats[orders])


def _venue(venue_id, volume_share):
    venue = _tarvix.Venue()
    venue.venue_id = venue_id
    venue.volume_share = volume_share
    return venue


GOOD = {
    "equity": curve([100.0, 101.0]),
    "initial_equity": 100.0,
    "fills": fills_frame([]),
    "events": events_frame([]),
    "totals": TOTALS,
    "periods_per_year": None,
}


@pytest.mark.parametrize(
    ("argument", "value", "error", "fragment"),
    [
        ("equity", [100.0, 101.0], TypeError, "equity must be a pandas Series, got list"),
        ("equity", pd.Series([100.0, 101.0]), TypeError, "DatetimeIndex, got RangeIndex"),
        ("equity", pd.Series(["a", "b"], GOOD["equity"].index), TypeError, "hold numbers"),
        ("equity", curve([100.0, NAN]), ValueError, "non-finite values at .*2024-01-02"),
        ("initial_equity", 0.0, ValueError, "initial_equity must be a positive number, got 0.0"),
        ("initial_equity", "lots", TypeError, "initial_equity must be a number, got 'lots'"),
        ("periods_per_year", 0, ValueError, "periods_per_year must be a positive number"),
        ("periods_per_year", NAN, ValueError, "periods_per_year must be a positive number"),
        ("fills", fills_frame([]).drop(columns="remaining_quantity"), ValueError,
         r"fills lacks the columns \['remaining_quantity'\]"),
        ("events", [], TypeError, "events must be a DataFrame, got list"),
        ("totals", {"turnover": 1.0}, ValueError, "totals lacks the keys .*total_fees"),
    ],
    ids=["equity list", "equity index", "equity text", "equity nan", "initial zero",
         "initial text", "periods zero", "periods nan", "fills columns", "events type",
         "totals"],
)
def test_compute_errors_name_the_argument(argument, value, error, fragment):
    with pytest.raises(error, match=fragment):
        statistics.compute(**(GOOD | {argument: value}))


def test_a_cash_rejection_needs_the_booked_column():
    events = events_frame([(0, 1, "ORDER_SUBMITTED"), (0, 1, "ORDER_REJECTED_CASH")])
    assert statistics.needs_booked(events)
    fills = fills_frame([(0, 1, 5, 0, False)]).drop(columns="booked")
    with pytest.raises(ValueError, match=r"fills lacks the columns \['booked'\]"):
        statistics.compute(**(GOOD | {"fills": fills, "events": events}))


def test_monthly_returns_worked_by_hand():
    times = pd.DatetimeIndex(
        ["2023-11-15", "2023-11-30", "2023-12-29", "2024-02-01", "2024-02-29"], tz="UTC"
    )
    equity = pd.Series([105.0, 110.0, 99.0, 120.0, 108.0], index=times)
    table = statistics.monthly_returns(equity, initial_equity=100.0)
    assert list(table.columns) == [*statistics.MONTHS, "Year"]
    assert list(table.index) == [2023, 2024]
    assert table.loc[2023, "Nov"] == pytest.approx(0.10)
    assert table.loc[2023, "Dec"] == pytest.approx(99 / 110 - 1)
    assert table.loc[2023, "Year"] == pytest.approx(-0.01)
    assert np.isnan(table.loc[2024, "Jan"])  # no rows in January
    assert table.loc[2024, "Feb"] == pytest.approx(108 / 99 - 1)  # against December's end
    assert table.loc[2024, "Year"] == pytest.approx(108 / 99 - 1)
    assert table.loc[2023, ["Jan", "Oct"]].isna().all()


ORDER_RUNS = {
    # Participation caps split orders over rows: fills in full and partly.
    "caps": lambda market, targets: tarvix.backtest(market, targets * 5, max_position=100),
    # Limits below the close: orders filled never; the notional limit refuses S1's.
    "refusals": lambda market, targets: tarvix.backtest(
        market, targets, max_position=100, limit_prices=market.close * 0.99,
        notional_limits=pd.Series({"S1": 500.0}),
    ),
    # Carried-in orders fill in the second run without being submitted in it.
    "resumed": lambda market, targets: tarvix.backtest(
        market, targets * 5, max_position=100,
        snapshot=tarvix.backtest(market, targets * 5, max_position=100, end=150),
    ),
    "exits": lambda market, targets: tarvix.backtest(
        market, targets, max_position=100, stop_loss=0.01, take_profit=0.02
    ),
}  # fmt: skip


@pytest.mark.filterwarnings("ignore::tarvix.RejectionWarning")
@pytest.mark.parametrize("make", ORDER_RUNS.values(), ids=ORDER_RUNS.keys())
def test_order_figures_counted_from_the_records_are_those_of_the_frames(
    make, random_market, momentum
):
    market = random_market(300, 4, 3)
    result = make(market, momentum(market, 5))
    counted = result.stats()  # from the native records where no frame was read yet

    frames = statistics._order_counts(result.fills, result.events)
    assert _engine.order_counts(result.raw) == frames
    assert frames["orders_filled_partly"] > 0
    again = result.stats()  # from the frames now kept
    assert counted.to_numpy().tobytes() == again.to_numpy().tobytes()
    assert counted.index.equals(again.index)
