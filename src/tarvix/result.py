"""The record of one run as Series and frames.

May import: `tarvix._engine`, `tarvix._exact`, `tarvix.configuration`, `tarvix.forks`,
`tarvix.io`, `tarvix.statistics`, `tarvix.strategy`, `tarvix.trades`. `Result.plot` and
`Result.report` reach up to `tarvix.plots`, `tarvix.charts` and `tarvix.reports`, one local import
each.

A `Result` holds its data as plain arrays: the curves and histories of the rows it ran, this
run's totals, the configuration it ran with and the snapshot. Frames of the record lists are
read from the native result on first use and kept. A result pickles and is written to Parquet
through those arrays and frames; the native result object (`raw`) stays in the process that
ran it.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from tarvix import _engine, forks, io, statistics
from tarvix import trades as round_trips
from tarvix._exact import decode_float, encode_float
from tarvix.configuration import Config, config_from_dict, config_to_dict, engine_financing
from tarvix.forks import _join, _joined_factors, _stamp_ledger
from tarvix.strategy import empty_orders


class Result:
    """The outcome of `tarvix.backtest`: curves, positions, the record lists and statistics.

    Series and frames are indexed by the run's times (in the market's time zone) and labelled
    by symbol. Money is in the market's price unit; positions are lots. Results come from
    `tarvix.backtest`, `Result.concat` and `tarvix.read_result`; the constructor takes the
    arrays themselves.

    Parameters
    ----------
    timestamps : numpy.ndarray
        Int64 nanoseconds since the epoch, UTC, one per row.
    tz : str or tzinfo
        The time zone the index is shown in.
    symbols : pandas.Index
        The symbols, in column order.
    equity, cash : numpy.ndarray
        One value per row.
    positions, close, adjustment_factors : numpy.ndarray
        (rows, symbols): lots held, the close, the cumulative split factor.
    frames : dict of str to DataFrame
        "fills", "ledger" and "events" where already read (the rest are read from `raw`),
        "exits" when the run fired exits on positions, and a strategy's "orders"; a
        strategy's "orders" and "exits" may be functions that make them, called on first use.
    totals : dict
        The run's own turnover, total_fees, total_borrow_cost, total_cash_yield,
        submitted_orders, filled_orders, rejected_orders, halted_by_risk and the engine's
        max_drawdown.
    initial_equity : float
        The equity before the first row.
    config : Config
        The configuration of the run.
    snapshot : _tarvix.EngineSnapshot
        The book after the last row.
    raw : _tarvix.BacktestResult, optional
        The native result, when this process ran it.
    high, low : numpy.ndarray, optional
        (rows, symbols): the bars' highs and lows (default: the close).
    periods_per_year : float, optional
        The rows per year financing accrued with (None: the engine's 252).
    quantity_step : numpy.ndarray, optional
        Units per lot of each symbol when the market traded fractions (see
        `Market.with_quantity_step`): the arrays and frames given are the engine's, in lots
        of one step and prices per lot, and positions, fills, the ledger, trades and bars are
        shown in units at the market's prices. The events, the ledger's `value` and the
        snapshot stay in lots.

    Attributes
    ----------
    symbols, totals, initial_equity, config, snapshot, raw, periods_per_year, quantity_step
        As given.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
    ...     index=pd.date_range("2024-01-01", periods=3)))
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": [0, 5, 5]}, index=market.index),
    ...                          max_position=10, slippage_model="none")
    >>> result.equity.tolist()
    [1000000.0, 1000000.0, 1000005.0]
    >>> result.positions["A"].tolist()
    [0, 5, 5]
    """

    def __init__(
        self,
        *,
        timestamps: np.ndarray,
        tz: Any,
        symbols: pd.Index,
        equity: np.ndarray,
        cash: np.ndarray,
        positions: np.ndarray,
        close: np.ndarray,
        adjustment_factors: np.ndarray,
        frames: Mapping[str, pd.DataFrame],
        totals: Mapping[str, Any],
        initial_equity: float,
        config: Config,
        snapshot: Any,
        raw: Any = None,
        high: np.ndarray | None = None,
        low: np.ndarray | None = None,
        periods_per_year: float | None = None,
        quantity_step: np.ndarray | None = None,
    ) -> None:
        self._timestamps = timestamps
        self._tz = tz
        self._index: pd.DatetimeIndex | None = None  # built on first use
        self.symbols = symbols
        self._equity = equity
        self._cash = cash
        self._positions = positions
        self._close = close
        self._high = close if high is None else high
        self._low = close if low is None else low
        self._adjustment = adjustment_factors
        self._trades: pd.DataFrame | None = None
        # The calls that give what the statistics read of the trades and the trades whole,
        # kept until the whole frame is asked for.
        self._trade_figures: tuple[Callable[[], Any], ...] | None = None
        self._frames = dict(frames)
        self.totals = dict(totals)
        self.initial_equity = float(initial_equity)
        self.config = config
        self.snapshot = snapshot
        self.raw = raw
        self.periods_per_year = periods_per_year
        # The state of the exits on its positions, to resume from (as plain lists), when the
        # run had exits.
        self.extension: dict[str, list] | None = None
        self.quantity_step = quantity_step
        self._units: dict[str, pd.DataFrame] = {}  # frames in units, made on first use
        # What the run was made of, for `branch` (set by `tarvix.backtest` and by forks).
        self._origin: _engine.Origin | None = None
        # Why a result without `_origin` cannot be rerun, for the refusals of forks and reruns.
        self._no_origin = "it was read from a file, unpickled, or joined from several runs"
        # What was run on the result since, for its report: Monte Carlo runs, the run forked.
        self._monte_carlo: list[Any] = []
        self._forked_from: tuple[Result, int, dict[str, Any]] | None = None
        # A fork's record frames, and its positions and adjustment factors, joined on first
        # use (see `tarvix.forks`).
        self._deferred: Callable[[str], pd.DataFrame] | None = None
        self._deferred_curves: dict[str, Callable[[], np.ndarray]] = {}

    def __getattr__(self, name: str) -> Any:
        # Reached only for attributes not set: a fork's curves, joined now.
        curves = self.__dict__.get("_deferred_curves")
        if curves and name in curves:
            value = self.__dict__[name] = curves[name]()
            return value
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    @classmethod
    def _of_span(
        cls, span: _engine.Span, tz: Any, symbols: pd.Index, config: Config, periods: float
    ) -> Result:
        """The result of one engine span of a market of `symbols` shown in `tz`, financed at
        `periods` rows a year."""
        result = cls(
            timestamps=span.timestamps,
            tz=tz,
            symbols=symbols,
            equity=span.equity,
            cash=span.cash,
            positions=span.positions,
            close=span.close,
            high=span.high,
            low=span.low,
            adjustment_factors=span.adjustment_factors,
            frames=span.frames,
            totals=span.totals,
            initial_equity=span.initial_equity,
            config=config,
            snapshot=span.snapshot,
            periods_per_year=periods,
            raw=span.raw,
        )
        result.extension = span.extension
        return result

    @classmethod
    def concat(cls, results: Sequence[Result]) -> Result:
        """Consecutive results of one account, each resumed from the previous one's snapshot,
        as one result.

        Curves, positions and record frames are joined; totals are added (`max_drawdown` is
        the largest of the parts', whose peaks the snapshot carries; `halted_by_risk` the
        last part's); adjustment factors multiply on across parts; the ledger's end-of-row
        equity stamps are put where one run puts them. The snapshot is the last part's, the
        initial equity and the configuration the first's.

        Parameters
        ----------
        results : sequence of Result
            In order, of the same symbols.

        Returns
        -------
        Result
            The joined result (the one result itself when given one).

        Raises
        ------
        ValueError
            When `results` is empty or the results cover different symbols.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
        ...     index=pd.date_range("2024-01-01", periods=3)))
        >>> targets = pd.DataFrame({"A": [1, 1, 0]}, index=market.index)
        >>> first = tarvix.backtest(market, targets, end=1)
        >>> whole = tarvix.Result.concat([first, tarvix.backtest(market, targets, snapshot=first)])
        >>> whole.equity.equals(tarvix.backtest(market, targets).equity)
        True
        """
        results = list(results)
        if not results:
            raise ValueError("concat needs at least one result")
        first = results[0]
        if len(results) == 1:
            return first
        for result in results[1:]:
            if not result.symbols.equals(first.symbols):
                raise ValueError("concat: the results cover different symbols")
            if not _same_steps(result.quantity_step, first.quantity_step):
                raise ValueError("concat: the results trade different quantity steps")
        totals: dict[str, Any] = {}
        for name in first.totals:
            values = [r.totals[name] for r in results]
            if name == "max_drawdown":
                totals[name] = max(values)
            elif name == "halted_by_risk":
                totals[name] = bool(values[-1])
            else:
                totals[name] = sum(values[1:], start=values[0])
        joined = cls(
            timestamps=np.concatenate([r._timestamps for r in results]),
            tz=first._tz,
            symbols=first.symbols,
            equity=np.concatenate([r._equity for r in results]),
            cash=np.concatenate([r._cash for r in results]),
            positions=np.concatenate([r._positions for r in results]),
            close=np.concatenate([r._close for r in results]),
            high=np.concatenate([r._high for r in results]),
            low=np.concatenate([r._low for r in results]),
            adjustment_factors=_joined_factors([r._adjustment for r in results]),
            frames={
                "fills": _join([r._frame("fills") for r in results]),
                "events": _join([r._frame("events") for r in results]),
                "ledger": _stamp_ledger([r._frame("ledger") for r in results]),
                **_exits([r._stored("exits") for r in results]),
                # Runs of targets place no orders: their empty frames are made when read.
                **(
                    {"orders": _join([r.orders for r in results])}
                    if any("orders" in r._frames for r in results)
                    else {}
                ),
            },
            totals=totals,
            initial_equity=first.initial_equity,
            config=first.config,
            periods_per_year=first.periods_per_year,
            snapshot=results[-1].snapshot,
            quantity_step=first.quantity_step,
        )
        joined.extension = results[-1].extension
        return joined

    @property
    def lot_size(self) -> int:
        """Units per lot, from the configuration."""
        return self.config.lot_size

    # ---- curves and histories ----

    @property
    def index(self) -> pd.DatetimeIndex:
        """The times of the run's rows."""
        if self._index is None:
            self._index = pd.DatetimeIndex(
                _engine.times_array(self._timestamps, self._tz), name="timestamp"
            )
        return self._index

    def _series(self, values: np.ndarray, name: str) -> pd.Series:
        series = pd.Series(values, index=self.index, name=name, copy=False)
        return _engine.copy_on_write(series, values)

    @property
    def equity(self) -> pd.Series:
        """Equity at the end of each row: cash plus positions at the close."""
        return self._series(self._equity, "equity")

    @property
    def cash(self) -> pd.Series:
        """Cash at the end of each row."""
        return self._series(self._cash, "cash")

    @property
    def returns(self) -> pd.Series:
        """Simple return of each row; the first against the equity the run started with."""
        return statistics.returns(self.equity, self.initial_equity)

    @property
    def drawdown(self) -> pd.Series:
        """1 - equity / running peak, the peak starting at the initial equity (0 at a peak)."""
        return statistics.drawdown(self.equity, self.initial_equity)

    @property
    def positions(self) -> pd.DataFrame:
        """Position of each symbol at the end of each row, in lots (in units, as floats, on a
        market with a quantity step)."""
        if self.quantity_step is not None:
            return self._matrix(self._positions * self.quantity_step)
        return self._matrix(self._positions)

    @property
    def gross_exposure(self) -> pd.Series:
        """Gross notional at the close over equity."""
        notional = np.abs(self._positions * float(self.lot_size)) * self._close
        with np.errstate(divide="ignore", invalid="ignore"):
            return self._series(notional.sum(axis=1) / self._equity, "gross_exposure")

    def bars(self, symbol: Any) -> pd.DataFrame:
        """The close, high and low of one symbol on the run's rows, as the engine read them.

        Parameters
        ----------
        symbol : str or int
            A symbol of the market.

        Returns
        -------
        pandas.DataFrame
            Columns "close", "high" and "low" on `index`.

        Raises
        ------
        KeyError
            When `symbol` is not in the market.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> close = pd.DataFrame({"A": [10.0, 11.0]}, index=pd.date_range("2024-01-01", periods=2))
        >>> market = tarvix.Market.from_frames(close, high=close + 1)
        >>> result = tarvix.backtest(market, pd.DataFrame({"A": [0, 0]}, index=market.index))
        >>> result.bars("A")["high"].tolist()
        [11.0, 12.0]
        """
        column = self.symbols.get_loc(symbol)
        data = {"close": self._close, "high": self._high, "low": self._low}
        per_unit = 1.0 if self.quantity_step is None else self.quantity_step[column]
        frame = pd.DataFrame(
            {k: v[:, column] / per_unit for k, v in data.items()}, index=self.index
        )
        frame.columns.name = self.symbols[column]
        return frame

    @property
    def adjustment_factors(self) -> pd.DataFrame:
        """Cumulative split factor of each symbol within this run (1.0 before any split)."""
        return self._matrix(self._adjustment)

    def _matrix(self, values: np.ndarray) -> pd.DataFrame:
        # The arrays are the result's own (or views into the native result): a change to a
        # returned frame must copy.
        frame = pd.DataFrame(values, index=self.index, columns=self.symbols, copy=False)
        return _engine.copy_on_write(frame, values)

    # ---- record lists ----

    def _frame(self, name: str, columns: tuple[str, ...] | None = None) -> pd.DataFrame:
        """The frame `name`, read on first use and kept; when it is not read yet and only
        `columns` are needed, a frame of those alone, not kept."""
        frame = self._frames.get(name)
        if frame is None and self._deferred is not None:
            # A fork joins its parts' records when they are first read.
            frame = self._frames[name] = self._deferred(name)
        if frame is None:
            if columns is not None:
                return _engine.record_frame(self.raw, name, self.symbols, columns, self._tz)
            frame = self._frames[name] = _engine.record_frame(
                self.raw, name, self.symbols, tz=self._tz
            )
        return frame

    def _in_units(self, name: str, frame: pd.DataFrame, per_symbol: Any) -> pd.DataFrame:
        """`frame` with its quantities in units and its prices per unit, on a market with a
        quantity step (made once and kept); `frame` itself otherwise. `per_symbol` is the
        step of each row's symbol (1 where a row names none)."""
        if self.quantity_step is None:
            return frame
        if name not in self._units:
            if per_symbol is None:
                codes = frame["symbol"].cat.codes.to_numpy()
                per_symbol = np.where(codes >= 0, self.quantity_step[codes], 1.0)
            converted = frame.copy()
            for column in _UNIT_COLUMNS:
                if column in converted:
                    converted[column] = converted[column] * per_symbol
            for column in _PRICE_COLUMNS:
                if column in converted:
                    converted[column] = converted[column] / per_symbol
            self._units[name] = converted
        return self._units[name]

    @property
    def fills(self) -> pd.DataFrame:
        """Every child-order fill (the columns are listed in `tarvix._engine`); quantities in
        lots, or in units at prices per unit on a market with a quantity step."""
        return self._in_units("fills", self._frame("fills"), None)

    @property
    def ledger(self) -> pd.DataFrame:
        """The cash ledger, one entry per booked event (quantities and prices as in
        `fills`)."""
        return self._in_units("ledger", self._frame("ledger"), None)

    @property
    def events(self) -> pd.DataFrame:
        """The audit trail."""
        return self._frame("events")

    @property
    def exits(self) -> pd.DataFrame:
        """The exits that fired on positions (a strategy's `sl`, `tp` and `trail`, or the
        `stop_loss`, `take_profit` and `trailing_stop` of `tarvix.backtest`), one row each:
        `timestamp`, `symbol`, `kind` (stop_loss, take_profit, trailing_stop),
        `trigger_price` (the level the bar reached; the fill may be at a gapped open) and
        `parent_order_id` (the exit's order: its fills carry the same id)."""
        frame = self._stored("exits")
        return _engine.exit_frame([], self.symbols, self._tz) if frame is None else frame

    @property
    def orders(self) -> pd.DataFrame:
        """The orders a strategy placed, one row each (none for a run of targets).

        Columns: `time` placed, `symbol`, `side` ("buy", "sell"), `size` (lots asked, as
        sized when the order reached the engine), `kind` (market, limit, stop, stop-limit,
        and the exits attached to an order: stop-loss, take-profit, trailing), `limit` and
        `stop` prices, the `sl`, `tp` and `trail` an order attached, `status` (filled, partly
        filled, cancelled, rejected, pending: still working at the end), `filled` (lots),
        `price` (their average fill price), `parent_order_id` (the engine order that carried
        it out: its fills in `fills` carry the same id; market orders of one symbol and bar
        share one) and `entry` (for an exit, the row of the order it is attached to; -1
        otherwise). The orders come in the order placed, row i being the order whose placing
        returned i; the exits follow them.
        """
        frame = self._stored("orders")
        if frame is None:
            frame = self._frames["orders"] = empty_orders(self.symbols, self._tz)
        return frame

    def _stored(self, name: str) -> pd.DataFrame | None:
        """The frame `name` the run gave (None when it gave none), made now when the run gave
        a function that makes it: a strategy's orders and exits are made on first use."""
        frame = self._frames.get(name)
        if callable(frame):
            frame = self._frames[name] = frame()
        return frame

    @property
    def trades(self) -> pd.DataFrame:
        """One row per round trip per symbol, computed on first use and kept.

        A trade opens when the symbol's position leaves zero and closes when it returns to
        zero; partial fills average into the entry and exit prices. The columns (symbol,
        times, rows, size, prices, P&L, fees, financing, return, duration, excursions, exit
        reason) are described in `tarvix.trades.round_trips`.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
        ...     index=pd.date_range("2024-01-01", periods=3)))
        >>> result = tarvix.backtest(market, pd.DataFrame({"A": [2, 2, 0]}, index=market.index),
        ...                          slippage_model="none", max_position=5)
        >>> result.trades[["symbol", "size", "entry_price", "exit_price", "gross_pnl"]]
              symbol  size  entry_price  exit_price  gross_pnl
        trade
        0          A     2         10.0        12.0        4.0
        """
        if self._trades is None:
            self._trades = self._figures()[1]()
            self._trade_figures = None
        if self.quantity_step is None:
            return self._trades
        steps = self.quantity_step[self.symbols.get_indexer(self._trades["symbol"])]
        return self._in_units("trades", self._trades, steps)

    def _figures(self) -> tuple[Callable[[], Any], ...]:
        """The calls that give the trades' figures the statistics read, and the trades whole."""
        if self._trade_figures is None:
            self._trade_figures = round_trips.trade_figures(
                self._frame,
                index=self.index,
                symbols=self.symbols,
                positions=self._positions,
                close=self._close,
                adjustment_factors=self._adjustment,
                high=self._high,
                low=self._low,
                config=self.config,
                borrow_bps=engine_financing(self.config, self.periods_per_year or 252.0)[
                    "annual_borrow_bps"
                ],
                halted=bool(self.totals["halted_by_risk"]),
                rejections=self.totals["rejected_orders"] != 0,
                exits=self._stored("exits"),
                # The fills straight from the native records, where the fills frame would be
                # read from them.
                raw=self.raw if self._deferred is None and "fills" not in self._frames else None,
            )
        return self._trade_figures

    # ---- figures ----

    def stats(self, periods_per_year: float | None = None, benchmark: Any = None) -> pd.Series:
        """Return, risk, cost, order and trade statistics of the run, and how it did against a
        benchmark.

        Parameters
        ----------
        periods_per_year : float, optional
            Rows per year for annualising; default `Result.periods_per_year`, the one
            financing accrued with (the configuration's, or inferred from the market's
            spacing), else inferred from the index (see `tarvix.statistics.periods_per_year`).
        benchmark : symbol or pandas.Series, optional
            A symbol of the market (its split-adjusted close), or a Series of prices or returns
            on a DatetimeIndex (see `tarvix.statistics.benchmark_statistics`); adds
            benchmark_return, excess_return, alpha, beta, correlation, tracking_error and
            information_ratio.

        Returns
        -------
        pandas.Series
            Float figures indexed by name ("statistic"): the performance, cost and order
            figures, the trade statistics of `trades`, buy_hold_return for a market of one
            symbol, then the benchmark's; `tarvix.statistics` gives the formulas.

        Raises
        ------
        ValueError
            When `periods_per_year` is not a positive number, or `benchmark` is neither a
            symbol of the market nor a usable Series.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
        ...     index=pd.date_range("2024-01-01", periods=3)))
        >>> result = tarvix.backtest(market, pd.DataFrame({"A": [1, 1, 1]}, index=market.index))
        >>> stats = result.stats()
        >>> round(stats["total_return"], 9), stats["orders_submitted"], stats["trades"]
        (np.float64(2e-06), np.float64(1.0), np.float64(1.0))
        >>> round(result.stats(benchmark="A")["benchmark_return"], 2)
        np.float64(0.2)
        """
        positions = np.asarray(self._positions)
        exposure = _engine.held_rows(positions) / len(positions) if positions.size else np.nan
        records: dict[str, Any] = {"order_counts": None}
        read = self._frames.keys() & {"fills", "events"}
        if self.raw is not None and self._deferred is None and not read:
            # Counted straight from the native records, where the frames would be read.
            records["order_counts"] = _engine.order_counts(self.raw)
        if records["order_counts"] is None:
            fills, events = statistics.FILL_COLUMNS, statistics.EVENT_COLUMNS
            records["events"] = self._frame("events", events)
            if statistics.needs_booked(records["events"]):
                fills = (*fills, statistics.BOOKED_COLUMN)
            records["fills"] = self._frame("fills", fills)
        return statistics.compute(
            self.equity,
            initial_equity=self.initial_equity,
            **records,
            totals=self.totals,
            periods_per_year=self.periods_per_year
            if periods_per_year is None
            else periods_per_year,
            # The excursions are no statistic's: they are computed when the trades are read.
            trades=self._trades if self._trades is not None else self._figures()[0](),
            exposure_time=exposure,
            benchmark=None if benchmark is None else self._benchmark(benchmark),
            buy_hold=self._adjusted_close(0) if len(self.symbols) == 1 else None,
        )

    def branch(self, at: Any, **changes: Any) -> Result:
        """The run forked at row `at`: the rows from there on rerun with `changes`.

        The fork starts from the book the run had before that row, pending orders included,
        and costs only the rows after it (and a few before, from the nearest point the run
        kept on its way). Configuration fields can change (costs, latency, fill
        probabilities, venues, ...); targets, order types and limit prices can change from
        `at` on. What would rewrite the rows before `at` is refused. See
        `tarvix.forks.branch`; `tarvix.compare` sets the fork beside the original.

        Parameters
        ----------
        at : int or time
            The first row to rerun: a row of the result (0 is its first, as in ``iloc``) or a
            time (the first row at or after it).
        **changes
            Configuration fields, and `targets`, `order_types` or `limit_prices`.

        Returns
        -------
        Result
            The rows before `at` as they were, the rest rerun; on unchanged settings, the
            original bit for bit.

        Raises
        ------
        ValueError, TypeError
            As `tarvix.forks.branch`.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0, 11.0]},
        ...     index=pd.date_range("2024-01-01", periods=4)))
        >>> targets = pd.DataFrame({"A": [1, 2, 3, 0]}, index=market.index)
        >>> run = tarvix.backtest(market, targets, max_position=5, slippage_model="none")
        >>> later = run.branch("2024-01-03", latency_steps=1)
        >>> run.positions["A"].tolist(), later.positions["A"].tolist()
        ([1, 2, 3, 0], [1, 2, 2, 2])
        """
        return forks.branch(self, at, **changes)

    def _benchmark(self, benchmark: Any) -> pd.Series:
        """A benchmark given as a Series, or as a symbol of the market: its adjusted close."""
        if isinstance(benchmark, pd.Series):
            return benchmark
        try:
            column = self.symbols.get_loc(benchmark)
        except (KeyError, TypeError):
            column = None
        if not isinstance(column, (int, np.integer)):
            raise ValueError(
                f"benchmark must be a symbol of the market or a Series of prices or returns; "
                f"{benchmark!r} is not a symbol of the market"
            )
        return self._adjusted_close(int(column))

    def _adjusted_close(self, column: int) -> pd.Series:
        """The close of one symbol in the units before its first split in this run, so that
        its returns span splits."""
        close = self._close[:, column] / self._adjustment[:, column]
        return pd.Series(close, index=self.index, name=self.symbols[column])

    def plot(
        self, interactive: bool = False, symbols: Sequence[Any] | None = None, **options: Any
    ) -> Any:
        """Equity, drawdown and gross exposure in one figure (extra `plot`), or the
        interactive chart of the prices, trades, equity and drawdown (extra `interactive`).

        Parameters
        ----------
        interactive : bool
            False: a matplotlib figure (see `tarvix.plots.plot_result`); True: the chart of
            `tarvix.charts.interactive_chart`, which a notebook shows, zoomable with the mouse.
        symbols : sequence, optional
            The symbols the interactive chart shows (default: the first ones).
        **options
            More options of `tarvix.charts.interactive_chart` (max_symbols, max_trades,
            title).

        Returns
        -------
        matplotlib.figure.Figure or tarvix.charts.InteractiveChart
            The figure, or the chart.

        Raises
        ------
        ImportError
            When matplotlib (or, interactive, Bokeh) is not installed.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
        ...     index=pd.date_range("2024-01-01", periods=3)))
        >>> result = tarvix.backtest(market, pd.DataFrame({"A": [1, 1, 1]}, index=market.index))
        >>> len(result.plot().axes)
        3
        >>> result.plot(interactive=True)
        <InteractiveChart 'Backtest'>
        """
        # Plots and charts build on results, so their modules sit above this one.
        if interactive:
            from tarvix.charts import interactive_chart

            return interactive_chart(self, symbols, **options)
        if symbols is not None or options:
            raise TypeError("symbols and chart options apply to interactive=True only")
        from tarvix.plots import plot_result

        return plot_result(self)

    def report(
        self,
        path: str | Path,
        title: str | None = None,
        *,
        interactive: bool = True,
        symbols: Sequence[Any] | None = None,
        **options: Any,
    ) -> Path:
        """Writes a self-contained HTML report of the run (extras `plot` and `interactive`).

        It holds the statistics, the interactive chart of each chosen symbol's prices and
        trades with the equity and drawdown, monthly returns, the largest trades, exposure,
        costs, orders and the configuration.

        Parameters
        ----------
        path : str or pathlib.Path
            The file to write; missing folders are made.
        title : str, optional
            The page's title (default "Backtest report").
        interactive : bool
            Whether the report holds the interactive chart (False: no Bokeh needed).
        symbols : sequence, optional
            The symbols the chart shows (default: the first ones).
        **options
            More options of `tarvix.charts.interactive_chart` (max_symbols, max_trades).

        Returns
        -------
        pathlib.Path
            The path written.

        Raises
        ------
        ImportError
            When matplotlib, or Bokeh for the chart, is not installed.

        Examples
        --------
        >>> import pathlib, tempfile, pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
        ...     index=pd.date_range("2024-01-01", periods=3)))
        >>> result = tarvix.backtest(market, pd.DataFrame({"A": [1, 1, 1]}, index=market.index))
        >>> page = result.report(pathlib.Path(tempfile.mkdtemp()) / "run.html")
        >>> page.read_text().startswith("<!DOCTYPE html>")
        True
        """
        # Reports build on results, so the report module sits above this one.
        from tarvix.reports import write_result_report

        return write_result_report(
            self, path, title, interactive=interactive, symbols=symbols, **options
        )

    def __repr__(self) -> str:
        if len(self._timestamps):
            span = f"{self.index[0]} to {self.index[-1]}"
            ending = f", ending equity {self._equity[-1]:,.2f}"
        else:
            span, ending = "no rows", ""
        return (
            f"<tarvix.Result: {len(self._timestamps)} rows x {len(self.symbols)} symbols, "
            f"{span}{ending}>"
        )

    # ---- pickling and files ----

    def _materialise(self) -> None:
        """Pulls everything still held only by the native result (or by a fork's parts) into
        arrays and frames."""
        for name in self._deferred_curves:
            getattr(self, name)
        self._deferred_curves = {}
        if self._deferred is not None:
            for name in _engine.RECORD_LISTS:
                self._frame(name)
            self._deferred = None
        for name in ("orders", "exits"):
            self._stored(name)
        if self.raw is None:
            return
        for name in _engine.RECORD_LISTS:
            self._frame(name)
        self._equity = np.array(self._equity)
        self._cash = np.array(self._cash)
        self._positions = np.array(self._positions)
        self._close = np.array(self._close)
        self._high = np.array(self._high)
        self._low = np.array(self._low)
        self._adjustment = np.array(self._adjustment)

    def __getstate__(self) -> dict[str, Any]:
        self._materialise()
        state = dict(self.__dict__)
        state["raw"] = None
        state["_trade_figures"] = None  # a closure over the run's arrays: computed again
        state["_origin"] = None  # the market and orders stay where the run was made
        state["_monte_carlo"], state["_forked_from"] = [], None
        # A snapshot that records its market pickles with it; a plain native one does not.
        state["snapshot"] = _engine.label_snapshot(
            self.snapshot, *_engine.snapshot_labels(self.snapshot)
        )
        return state

    def to_parquet(self, directory: str | Path) -> Path:
        """Writes every series and frame of the result into a directory (extra `parquet`).

        Files: curves.parquet (equity, cash), positions.parquet, close.parquet,
        adjustment_factors.parquet, fills.parquet, ledger.parquet, events.parquet, and
        result.json (totals, initial equity, configuration, snapshot, symbols, with its
        checksum; see `tarvix.io`).

        Parameters
        ----------
        directory : str or pathlib.Path
            Made when missing; an earlier result there is replaced whole, and only once the
            new one is complete (see `tarvix.io.write_result_files`).

        Returns
        -------
        pathlib.Path
            The directory; `tarvix.read_result` reads it back equal.

        Raises
        ------
        ImportError
            When pyarrow is not installed.
        TypeError
            When a symbol is neither text nor an integer: it would not read back the same.
        ValueError
            When the time zone has no name that reads back as the same zone, or `directory`
            holds files other than a result's. Either is found before anything is written.

        Examples
        --------
        >>> import pathlib, tempfile, pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
        ...     index=pd.date_range("2024-01-01", periods=3)))
        >>> result = tarvix.backtest(market, pd.DataFrame({"A": [1, 1, 1]}, index=market.index))
        >>> folder = result.to_parquet(pathlib.Path(tempfile.mkdtemp()) / "run")
        >>> tarvix.read_result(folder).equity.equals(result.equity)
        True
        """
        self._materialise()
        meta = {
            "symbols": io.symbols_to_json(self.symbols),
            "tz": io.time_zone_name(self._tz, self._timestamps),
            "totals": {name: _encoded(value) for name, value in self.totals.items()},
            "initial_equity": encode_float(self.initial_equity),
            "config": config_to_dict(self.config),
            "snapshot": io.snapshot_to_dict(self.snapshot),
            "periods_per_year": self.periods_per_year,
        }
        if self.quantity_step is not None:
            meta["quantity_step"] = [encode_float(float(step)) for step in self.quantity_step]
        columns = {
            "equity": self._equity,
            "cash": self._cash,
            "positions": self._positions,
            "close": self._close,
            "high": self._high,
            "low": self._low,
            "adjustment_factors": self._adjustment,
        }
        frames = {name: self._frame(name) for name in _engine.RECORD_LISTS}
        frames |= _exits([self._stored("exits")])
        return io.write_result_files(directory, self.index, columns, frames, meta)


# Columns of the fills, ledger and trades in lots, and those in prices per lot: on a market with
# a quantity step they are shown in units and per unit.
_UNIT_COLUMNS = ("quantity", "remaining_quantity", "size")
_PRICE_COLUMNS = ("price", "gross_price", "net_price", "entry_price", "exit_price", "mae", "mfe")


def _same_steps(one: np.ndarray | None, other: np.ndarray | None) -> bool:
    if one is None or other is None:
        return one is other
    return np.array_equal(one, other)


def _exits(parts: list[pd.DataFrame | None]) -> dict[str, pd.DataFrame]:
    """The parts' exits on positions joined, when any part fired some."""
    present = [part for part in parts if part is not None]
    return {"exits": _join(present)} if present else {}


def _encoded(total: Any) -> Any:
    """A total as JSON holds it exactly: floats by `encode_float`, so non-finite ones too."""
    return encode_float(total) if isinstance(total, float) else total


def _decoded(totals: Mapping[str, Any], where: str) -> dict[str, Any]:
    missing = [name for name in _engine.TOTALS if name not in totals]
    if missing:
        raise ValueError(f"{where}: 'totals' lacks {missing}")
    out = {}
    for name, value in totals.items():
        if isinstance(value, str):
            value = decode_float(value, f"totals {name!r}")
        elif not isinstance(value, (bool, int, float)):
            raise ValueError(f"{where}: totals {name!r} holds {value!r}, not a number")
        out[name] = value
    return out


def read_result(directory: str | Path) -> Result:
    """Reads a result written by `Result.to_parquet` (extra `parquet`).

    Parameters
    ----------
    directory : str or pathlib.Path
        The directory `Result.to_parquet` wrote.

    Returns
    -------
    Result
        Equal to the one written; its `raw` is None.

    Raises
    ------
    ValueError
        When the directory holds no tarvix result, or any of its files is missing, altered,
        damaged or of another version; the message names the file.
    ImportError
        When pyarrow is not installed.

    Examples
    --------
    >>> import pathlib, tempfile, pandas as pd, tarvix
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0]},
    ...     index=pd.date_range("2024-01-01", periods=2)))
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": [1, 1]}, index=market.index))
    >>> again = tarvix.read_result(result.to_parquet(pathlib.Path(tempfile.mkdtemp())))
    >>> again.totals == result.totals and again.config == result.config
    True
    """
    index, columns, frames, meta = io.read_result_files(directory)
    timestamps = index.as_unit("ns")
    if timestamps.tz is not None:
        timestamps = timestamps.tz_convert("UTC").tz_localize(None)
    where = str(Path(directory) / "result.json")
    try:
        config = config_from_dict(meta["config"])
        snapshot = io.snapshot_from_dict(meta["snapshot"])
        initial_equity = decode_float(meta["initial_equity"], "initial_equity")
        # Written since financing follows the bar spacing; older results accrued 1/252 a row.
        periods = meta.get("periods_per_year")
        if periods is not None and not (
            isinstance(periods, (int, float)) and not isinstance(periods, bool) and periods > 0
        ):
            raise ValueError(f"'periods_per_year' holds {periods!r}, not a positive number")
        step = meta.get("quantity_step")  # written for markets with a quantity step
        if step is not None:
            step = np.array([decode_float(v, "quantity_step") for v in step], dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{where}: {error}") from None
    if meta["tz"] is not None:
        # Parquet keeps a zone by a name of its own: the frames' times take the result's.
        for frame in frames.values():
            if "timestamp" in frame:
                frame["timestamp"] = frame["timestamp"].dt.tz_convert(meta["tz"])
    return Result(
        timestamps=timestamps.asi8.copy(),
        tz=meta["tz"],
        symbols=pd.Index(meta["symbols"], name="symbol"),
        equity=columns["equity"],
        cash=columns["cash"],
        positions=columns["positions"],
        close=columns["close"],
        high=columns.get("high"),
        low=columns.get("low"),
        adjustment_factors=columns["adjustment_factors"],
        frames=frames,
        totals=_decoded(meta["totals"], where),
        initial_equity=initial_equity,
        config=config,
        snapshot=snapshot,
        periods_per_year=periods,
        quantity_step=step,
    )
