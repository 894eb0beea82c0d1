"""HTML reports: each opens in a real headless browser, renders, shows its title and figures,
and requests nothing; user text is escaped; monthly returns are worked by hand."""

import io

import numpy as np
import pandas as pd
import pytest

import tarvix
from headless_browser import find_browser, open_page
from tarvix import charts, reports

# Titles and symbols are user input: markup in them must show as text, never run.
HOSTILE = '<script>alert("x")</script> & <b>bold</b>'
SYMBOLS = ["AAA", "BBB", "<i>C&D</i>", "EEE"]
SPLIT_ROW = 150


@pytest.fixture(scope="module")
def market():
    rng = np.random.default_rng(5)
    times = pd.bdate_range("2021-01-04", periods=320, tz="America/New_York")
    close = pd.DataFrame(
        50.0 * np.exp(np.cumsum(rng.normal(0.0003, 0.015, (len(times), len(SYMBOLS))), axis=0)),
        index=times,
        columns=SYMBOLS,
    )
    close.iloc[SPLIT_ROW:, 2] /= 2.0  # the 2-for-1 split configured below
    spread = close * 5e-4
    volume = pd.DataFrame(
        rng.uniform(2e4, 8e4, close.shape).round(), index=times, columns=SYMBOLS
    )
    return tarvix.Market.from_frames(
        close, high=close + 2 * spread, low=close - 2 * spread, volume=volume,
        bid=close - spread, ask=close + spread,
    )


def trend(market, lookback, size=200):
    """Long above the moving average, short below; whole lots."""
    close = market.close
    side = np.sign(close - close.rolling(lookback).mean()).fillna(0.0)
    return (side * size).astype(np.int64)


@pytest.fixture(scope="module")
def config(market):
    times = market.index
    return tarvix.config(
        starting_cash=1_000_000.0,
        commission_bps=1.0,
        latency_steps=1,
        annual_borrow_bps=40.0,
        annual_cash_yield_bps=150.0,
        max_position=10_000,
        venues=[
            {"venue_id": 1, "volume_share": 0.5, "taker_fee_bps": 0.2},
            {"venue_id": 2, "taker_fee_bps": 0.4},
        ],
        corporate_actions=[
            tarvix.split("<i>C&D</i>", times[SPLIT_ROW], 2.0),
            tarvix.dividend("AAA", times[200], 0.5),
        ],
    )


@pytest.fixture(scope="module")
def result(market, config):
    tradable = pd.Series(True, index=market.index)
    tradable.iloc[100] = False  # an outage
    # Targets of 200 lots against a limit of 150, so the report has rejections to show.
    with pytest.warns(tarvix.RejectionWarning, match="rejected_limit 1,200 "):
        return tarvix.backtest(
            market, trend(market, 20), config, tradable=tradable, position_limits=150
        )


def sweep_strategy(market, lookback, size):
    if lookback == 40 and size == 300:
        raise ValueError("<no> data for this point")
    return trend(market, lookback, size)


@pytest.fixture(scope="module")
def sweep(market, config):
    grid = {"lookback": [10, 20, 40], "size": [100, 300]}
    return tarvix.sweep(sweep_strategy, grid, market, config, backend="serial", progress=False)


@pytest.fixture(scope="module")
def walk_forward(market, config):
    return tarvix.walk_forward(
        trend, {"lookback": [10, 30]}, market, config, train=120, test=60, backend="serial",
        progress=False,
    )


def percent(value):
    return f"{value:.2%}"


# Each case: the fixture it needs, and from it the writer, the object written and texts the
# page must show.
def run_report(result):
    stats = result.stats()
    texts = [percent(stats["total_return"]), f"{stats['sharpe']:.2f}", "Monthly returns",
             "Fees per venue", "ORDER_REJECTED_LIMIT", "<i>C&D</i>"]  # the split's symbol
    return reports.write_result_report, result, texts


def sweep_report(sweep):
    best = sweep.frame.iloc[sweep.position()]
    texts = [f"{best['sharpe']:.2f}", "Failed points", "<no> data for this point"]
    return reports.write_sweep_report, sweep, texts


@pytest.fixture(scope="module")
def search(market, config):
    space = {"lookback": tarvix.integers(5, 60), "size": [100, 300]}
    found = tarvix.search(trend, space, market, config, method="tpe", trials=12, seed=1,
                          batch=4, constraint=lambda point: point["lookback"] % 5 != 0,
                          backend="serial", progress=False)
    found.sensitivity(backend="serial", progress=False)
    return found


def search_report(search):
    figures = search.deflated_sharpe()
    texts = ["tpe search of 12 trials, seed 1", "Deflated Sharpe ratio",
             f"{figures['deflated_sharpe']:.1%}", "Sensitivity of sharpe around",
             "rows in proposal order"]  # fmt: skip
    return reports.write_sweep_report, search, texts


@pytest.fixture(scope="module")
def fork(result):
    fork = result.branch(200, commission_bps=10.0)
    tarvix.monte_carlo(fork, runs=40, seed=1, method="bootstrap", backend="serial",
                       progress=False)
    return fork


def fork_report(fork):
    bands = fork._monte_carlo[0].bands
    texts = ["Fork", "Forked from its run at row 200", "commission_bps=10", "attribution: fees",
             "Monte Carlo: 40 bootstrap runs (seed 1)", percent(bands.loc["cagr", "50%"])]
    return reports.write_result_report, fork, texts


def monte_carlo_report(fork):
    runs = tarvix.monte_carlo(fork, runs=20, seed=2, method="trades", backend="serial",
                              progress=False)
    return reports.write_monte_carlo_report, runs, [
        "20 trades runs, seed 2", "Every run"]


def one_parameter_sweep_report(walk_forward):
    # A window's training sweep: one parameter, drawn as a line, no failures.
    training = walk_forward.sweeps[0]
    texts = [f"Best 2 of 2 by {training.metric}", "lookback"]
    return reports.write_sweep_report, training, texts


def walk_forward_report(walk_forward):
    texts = ["train_sharpe", percent(walk_forward.result.stats()["total_return"])]
    return reports.write_walk_forward_report, walk_forward, texts


@pytest.mark.skipif(find_browser() is None, reason="needs chromium-headless-shell")
@pytest.mark.parametrize(
    ("fixture", "case"),
    [
        ("result", run_report),
        ("sweep", sweep_report),
        ("search", search_report),
        ("fork", fork_report),
        ("fork", monte_carlo_report),
        ("walk_forward", one_parameter_sweep_report),
        ("walk_forward", walk_forward_report),
    ],
    ids=["result", "sweep", "search", "fork", "monte_carlo", "one_parameter_sweep",
         "walk_forward"],
)
def test_report_opens_in_a_browser(fixture, case, request, tmp_path):
    write, source, expected = case(request.getfixturevalue(fixture))
    path = write(source, tmp_path / "report.html", title=HOSTILE)

    page = open_page(path)

    assert page.title == HOSTILE
    assert page.text.startswith(HOSTILE)  # shown as text: the markup was escaped
    for text in expected:
        assert text in page.text
    # Everything is inline: the only request is the file itself, pictures are data: URLs.
    assert [url for url in page.requests if not url.startswith("data:")] == [path.as_uri()]
    assert page.failed == [] and page.broken_images == 0
    assert sum(url.startswith("data:image/png") for url in page.requests) >= 1
    # Rendered: a tall page with pictures and text, not a blank sheet.
    pixels = _pixels(page.screenshot)
    assert pixels.shape[0] > 800 and pixels.std() > 0.05


@pytest.mark.skipif(find_browser() is None, reason="needs chromium-headless-shell")
def test_the_browser_check_catches_an_outside_request(tmp_path):
    page_path = tmp_path / "leaky.html"
    page_path.write_text(
        '<html><body><p>text</p><img src="https://example.com/logo.png"></body></html>'
    )
    page = open_page(page_path)
    assert page.failed and page.broken_images == 1
    assert "https://example.com/logo.png" in page.requests


def _pixels(png):
    from matplotlib.image import imread

    return imread(io.BytesIO(png))[..., :3].mean(axis=2)


def _colours(png):
    """The shares of clearly red and clearly green pixels."""
    from matplotlib.image import imread

    rgb = imread(io.BytesIO(png))[..., :3]
    red, green = rgb[..., 0] - rgb[..., 1], rgb[..., 1] - rgb[..., 0]
    return float((red > 0.25).mean()), float((green > 0.25).mean())


def test_report_escapes_user_text(result, tmp_path):
    text = reports.write_result_report(result, tmp_path / "r.html", title=HOSTILE).read_text()
    # The report runs its chart's scripts, but no markup of the user's.
    assert '<script>alert("x")' not in text and "<i>C&D</i>" not in text and "<b>bold" not in text
    assert "&lt;i&gt;C&amp;D&lt;/i&gt;" in text


def test_report_writes_into_new_folders_and_defaults_the_title(result, tmp_path):
    path = reports.write_result_report(result, tmp_path / "a" / "b" / "run.html")
    assert path.exists() and "<title>Backtest report</title>" in path.read_text()


def test_report_of_a_run_without_rows(market, tmp_path):
    empty = tarvix.backtest(market, trend(market, 20), start=5, end=5)
    text = reports.write_result_report(empty, tmp_path / "empty.html").read_text()
    assert "The run has no rows." in text and "no rows, 4 symbols" in text


def never(market, lookback):
    raise RuntimeError("no <signal>")


def test_sweep_report_where_every_point_failed(market, tmp_path):
    failed = tarvix.sweep(never, {"lookback": [5, 10]}, market, backend="serial", progress=False)
    text = reports.write_sweep_report(failed, tmp_path / "failed.html").read_text()
    assert "2 parameter points, 2 failed" in text and "No point has a value for sharpe" in text
    assert "RuntimeError: no &lt;signal&gt;" in text


def test_walk_forward_report_of_searched_windows(market, config, tmp_path):
    walk = tarvix.walk_forward(trend, {"lookback": range(5, 60)}, market, config, train=120,
                               test=100, backend="serial", progress=False,
                               search={"method": "random", "trials": 3, "seed": 2})
    text = reports.write_walk_forward_report(walk, tmp_path / "walk.html").read_text()
    assert "Each window searches (random search of 3 trials, seed 2, batches of 16)" in text
    assert "Selection in each window" in text
    dsr = walk.sweeps[1].deflated_sharpe()["deflated_sharpe"]
    assert f">{dsr:.1%}</td>" in text
# The first wide canvas of the page, wherever the chart's shadow roots hide it, scrolled into
# view: its box in the viewport, and the page's scroll offsets (screenshots take the box on
# the page).
FIND_CANVAS = """(() => {
  const found = [];
  const walk = (root) => {
    for (const element of root.querySelectorAll("*")) {
      if (element.tagName === "CANVAS") found.push(element);
      if (element.shadowRoot) walk(element.shadowRoot);
    }
  };
  walk(document);
  const canvas = found.find((c) => c.getBoundingClientRect().width > 200);
  canvas.scrollIntoView({block: "center"});
  const box = canvas.getBoundingClientRect();
  return {x: box.x, y: box.y, width: box.width, height: box.height,
          scrollX: window.scrollX, scrollY: window.scrollY};
})()"""
TIME_RANGE = "[Bokeh.documents[0].get_model_by_name('time').start, " \
    "Bokeh.documents[0].get_model_by_name('time').end]"  # fmt: skip
SETTLE = "new Promise((done) => setTimeout(done, 500))"


def zoom_into_the_chart(tab):
    """The chart's canvas as drawn, and the visible time span before and after the mouse wheel
    turns over its middle."""
    tab.evaluate(SETTLE)
    box = tab.evaluate(FIND_CANVAS)
    tab.evaluate(SETTLE)
    on_page = {"x": box["x"] + box["scrollX"], "y": box["y"] + box["scrollY"]}
    drawn = tab.screenshot({**on_page, "width": box["width"], "height": box["height"]})
    before = tab.evaluate(TIME_RANGE)
    middle = {"x": box["x"] + box["width"] / 2, "y": box["y"] + box["height"] / 2}
    tab.send("Input.dispatchMouseEvent", type="mouseMoved", **middle)
    tab.send("Input.dispatchMouseEvent", type="mouseWheel", deltaX=0, deltaY=-400, **middle)
    tab.evaluate(SETTLE)
    return drawn, before, tab.evaluate(TIME_RANGE)


@pytest.mark.skipif(find_browser() is None, reason="needs chromium-headless-shell")
def test_report_chart_draws_zooms_and_stays_offline(result, tmp_path):
    path = reports.write_result_report(result, tmp_path / "chart.html", title=HOSTILE)

    page = open_page(path, interact=zoom_into_the_chart)

    drawn, before, after = page.interaction
    red, green = _colours(drawn)
    assert red > 0.005 and green > 0.005  # falling and rising candles, not a blank box
    assert after[1] - after[0] < 0.9 * (before[1] - before[0])  # the wheel zoomed in
    assert [url for url in page.requests if not url.startswith("data:")] == [path.as_uri()]
    assert page.failed == [] and page.console_errors == []
    assert "Prices and trades" in page.text and "Largest losses" in page.text


# The times of the candles each price figure holds, per figure.
CANDLE_TIMES = """[...Bokeh.documents[0].all_models]
  .filter((model) => model.data && model.data.open !== undefined)
  .map((source) => Array.from(source.data.x))"""


def candles_at_load_and_zoomed(tab):
    """The candles held at load, and after the time axis is set to a 20th of the run around
    its middle."""
    tab.evaluate(SETTLE)
    at_load = tab.evaluate(CANDLE_TIMES)
    tab.evaluate(
        "(() => { const time = Bokeh.documents[0].get_model_by_name('time');"
        " const middle = (time.start + time.end) / 2, half = (time.end - time.start) / 40;"
        " time.setv({start: middle - half, end: middle + half}); })()"
    )
    tab.evaluate(SETTLE)
    return at_load, tab.evaluate(CANDLE_TIMES), tab.evaluate(TIME_RANGE)


@pytest.mark.skipif(find_browser() is None, reason="needs chromium-headless-shell")
def test_report_chart_of_a_long_run_holds_one_level_of_candles_in_view(tmp_path):
    rows = 5_000
    index = pd.date_range("2024-01-02 09:30", periods=rows, freq="min")
    close = pd.DataFrame(
        {"A": 100 * np.exp(np.cumsum(np.random.default_rng(8).normal(0, 0.001, rows)))},
        index=index,
    )
    market = tarvix.Market.from_frames(close, high=close * 1.001, low=close * 0.999)
    targets = pd.DataFrame({"A": np.where(np.arange(rows) // 100 % 2, 1, -1)}, index=index)
    path = reports.write_result_report(tarvix.backtest(market, targets), tmp_path / "long.html")
    levels = charts._levels(rows)
    assert len(levels) == 3 and levels[-1] == 1  # buckets of 9 rows, of 2, and single rows

    page = open_page(path, interact=candles_at_load_and_zoomed)

    (at_load,), (zoomed,), (start, end) = page.interaction
    assert page.console_errors == []
    # At load, the coarsest level alone; zoomed in, single rows over the view and a little
    # beyond (the levels overlaid would break the time order).
    assert len(at_load) == -(-rows // levels[0]) and np.all(np.diff(at_load) > 0)
    assert np.all(np.diff(zoomed) == 60_000) and zoomed[0] < start and zoomed[-1] > end
    assert len(zoomed) <= 1.5 * (end - start) / 60_000 + 3
