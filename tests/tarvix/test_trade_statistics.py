"""Trade statistics on trades worked out by hand, and the benchmark figures against a
least-squares line fitted here with NumPy; the benchmark keyword through sweeps and
walk-forward."""

import numpy as np
import pandas as pd
import pytest

import tarvix
from tarvix import statistics

NAN = float("nan")
DAY0 = pd.Timestamp("2024-01-01", tz="UTC")


def trades_of(pnl, returns, days):
    return pd.DataFrame(
        {
            "net_pnl": np.array(pnl, float),
            "return": np.array(returns, float),
            "duration": pd.to_timedelta(days, unit="D"),
        }
    )


def test_trade_statistics_worked_by_hand():
    trades = trades_of([30, -10, 20, -5], [0.3, -0.1, 0.2, -0.05], [1, 2, 6, 3])
    figures = statistics.trade_statistics(trades, exposure_time=0.75)
    pnl = np.array([30.0, -10.0, 20.0, -5.0])
    expected = {
        "trades": 4.0,
        "win_rate": 0.5,
        "profit_factor": 50 / 15,
        "expectancy": 0.0875,
        "avg_trade": (1.3 * 0.9 * 1.2 * 0.95) ** 0.25 - 1,
        "best_trade": 0.3,
        "worst_trade": -0.1,
        "avg_win": 0.25,
        "avg_loss": -0.075,
        "avg_duration": 3.0,
        "max_duration": 6.0,
        "sqn": 2 * 8.75 / pnl.std(ddof=1),
        "exposure_time": 0.75,
    }
    assert list(figures) == list(statistics.TRADE_STATISTICS)
    assert figures == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    ("pnl", "returns", "nan"),
    [
        ([], [], {"win_rate", "profit_factor", "expectancy", "avg_trade", "best_trade",
                  "worst_trade", "avg_win", "avg_loss", "avg_duration", "max_duration", "sqn"}),
        ([5, 5], [0.1, 0.1], {"profit_factor", "avg_loss", "sqn"}),  # no loser, no variation
        ([-10], [-1.0], {"avg_win", "sqn"}),  # everything lost: the geometric mean is -1
    ],
    ids=["no trades", "only equal winners", "one total loss"],
)  # fmt: skip
def test_trade_statistics_degenerate(pnl, returns, nan):
    figures = statistics.trade_statistics(trades_of(pnl, returns, [1] * len(pnl)), 0.0)
    assert {name for name, value in figures.items() if np.isnan(value)} == nan
    assert figures["trades"] == len(pnl)
    if returns == [-1.0]:
        assert figures["avg_trade"] == -1.0 and figures["profit_factor"] == 0.0


def test_result_stats_count_trades_and_exposure():
    market = tarvix.Market.from_frames(
        pd.DataFrame({"A": [10.0, 11.0, 12.0, 11.0, 13.0]}, index=pd.date_range(DAY0, periods=5))
    )
    targets = pd.DataFrame({"A": [0, 5, 0, -2, -2]}, index=market.index)
    result = tarvix.backtest(market, targets, slippage_model="none", max_position=10)
    stats = result.stats()
    # Long 5 from 11 to 12 (won), short 2 from 11, open at 13 (lost); 3 rows of 5 hold some.
    assert stats[["trades", "win_rate", "exposure_time"]].tolist() == [2.0, 0.5, 0.6]
    assert stats["profit_factor"] == pytest.approx(5 / 4)
    assert stats["buy_hold_return"] == pytest.approx(0.3)
    # The figures before the trade statistics are those of before.
    assert list(stats.index[: stats.index.get_loc("trades")])[-1] == "rejected_cash"


# ---- the benchmark ----


@pytest.fixture(scope="module")
def run_and_benchmark():
    rng = np.random.default_rng(11)
    index = pd.bdate_range("2023-01-02", periods=120, tz="UTC")
    bench = 100 * np.exp(np.cumsum(rng.normal(0.0005, 0.01, 120)))
    own = 50 * np.exp(np.cumsum(0.8 * np.diff(np.log(bench), prepend=np.log(100))
                                + rng.normal(0, 0.008, 120)))  # fmt: skip
    close = pd.DataFrame({"OWN": own, "IDX": bench}, index=index)
    market = tarvix.Market.from_frames(close)
    targets = pd.DataFrame({"OWN": 100, "IDX": 0}, index=index)
    result = tarvix.backtest(
        market, targets, max_position=100, slippage_model="none", starting_cash=5500.0
    )  # mostly invested
    return result, close["IDX"]


def test_benchmark_figures_match_a_numpy_regression(run_and_benchmark):
    result, prices = run_and_benchmark
    stats = result.stats(benchmark=prices, periods_per_year=252)
    equity = result.equity.to_numpy()
    ours = equity[1:] / equity[:-1] - 1
    theirs = prices.to_numpy()[1:] / prices.to_numpy()[:-1] - 1
    beta, intercept = np.polyfit(theirs, ours, 1)
    active = ours - theirs
    expected = {
        "benchmark_return": prices.iloc[-1] / prices.iloc[0] - 1,
        "excess_return": equity[-1] / result.initial_equity - prices.iloc[-1] / prices.iloc[0],
        "alpha": intercept * 252,
        "beta": beta,
        "correlation": np.corrcoef(ours, theirs)[0, 1],
        "tracking_error": active.std(ddof=1) * np.sqrt(252),
        "information_ratio": active.mean() / active.std(ddof=1) * np.sqrt(252),
    }
    assert list(stats.index[-7:]) == list(statistics.BENCHMARK_STATISTICS)
    assert stats[list(expected)].to_dict() == pytest.approx(expected, rel=1e-9)
    assert 0.5 < stats["beta"] < 1.5 and stats["correlation"] > 0.5  # the run follows it


def test_benchmark_forms_agree(run_and_benchmark):
    """A symbol of the market, its prices, its returns and its prices on a naive index give
    the same figures."""
    result, prices = run_and_benchmark
    names = list(statistics.BENCHMARK_STATISTICS)
    by_prices = result.stats(benchmark=prices)[names]
    returns = prices.pct_change()
    forms = {
        "symbol": result.stats(benchmark="IDX")[names],
        "returns": result.stats(benchmark=returns)[names],
        "naive": result.stats(benchmark=prices.tz_localize(None))[names],
    }
    for form, figures in forms.items():
        pd.testing.assert_series_equal(figures, by_prices, rtol=1e-12, obj=form)
    assert "buy_hold_return" not in result.stats().index  # a market of two symbols


def test_benchmark_prices_are_taken_as_of_each_row(run_and_benchmark):
    """A weekly benchmark: each row takes the last price at or before it."""
    result, prices = run_and_benchmark
    weekly = prices.iloc[::5]
    expected = weekly.reindex(prices.index).ffill()
    pd.testing.assert_series_equal(
        result.stats(benchmark=weekly), result.stats(benchmark=expected), rtol=1e-12
    )


@pytest.mark.parametrize(
    ("benchmark", "error", "message"),
    [
        ("XYZ", ValueError, "'XYZ' is not a symbol of the market"),
        (pd.Series([0.5, 0.6], index=pd.date_range(DAY0, periods=2)), ValueError,
         "every value is between 0 and 1"),
        (pd.Series([1.0, 2.0]), TypeError, "Series on a DatetimeIndex"),
        (pd.Series([5.0], index=pd.date_range("2030-01-01", periods=1)), ValueError,
         "no value at or before the run's last row"),
    ],
    ids=["unknown symbol", "prices or returns", "no times", "after the run"],
)  # fmt: skip
def test_benchmark_errors(run_and_benchmark, benchmark, error, message):
    result, _ = run_and_benchmark
    with pytest.raises(error, match=message):
        result.stats(benchmark=benchmark)


def hold(market, size):
    return pd.DataFrame({"OWN": size, "IDX": 0}, index=market.index)


def test_sweep_and_walk_forward_take_a_benchmark(run_and_benchmark):
    _, prices = run_and_benchmark
    close = pd.DataFrame(
        {"OWN": np.linspace(50, 60, len(prices)), "IDX": prices.to_numpy()}, index=prices.index
    )
    market = tarvix.Market.from_frames(close)
    config = tarvix.config(max_position=100, slippage_model="none")
    found = tarvix.sweep(hold, {"size": [10, 20]}, market, config, metric="information_ratio",
                         backend="serial", progress=False, benchmark="IDX")  # fmt: skip
    again = found.rerun(1).stats(benchmark="IDX")
    assert found.frame["beta"].iloc[1] == again["beta"]
    assert found.frame["information_ratio"].iloc[1] == again["information_ratio"]
    walk = tarvix.walk_forward(hold, {"size": [10, 20]}, market, config, train=40, test=20,
                               metric="excess_return", backend="serial", progress=False,
                               benchmark=prices)  # fmt: skip
    assert {"test_alpha", "test_excess_return", "train_excess_return"} <= set(walk.windows.columns)
