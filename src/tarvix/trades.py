"""Round trips of a run, one row per trade and symbol, and which fills booking kept.

May import: `tarvix._engine` (its two trade kernels). A result hands in its arrays, its
configuration and a reader of its record columns (`Result.trades` calls `round_trips`), so this
module sits below it and below the statistics, which read its frame.

A symbol's trade opens when its position leaves zero and closes when the position returns to
zero. Executions that move the position away from zero are entries, those that move it towards
zero exits; each side's price is the size-weighted mean of its executions. An execution that
takes the position through zero closes one trade and opens the next, its lots and fee shared
between them in proportion. Fills of an execution that booking refused for cash moved nothing
and belong to no trade (the fills frame's `booked` column says which).

Besides executions, a position moves on the row steps that act on the book, in the engine's
order within a row: futures rolls, corporate actions (splits, reinvested dividends,
delistings), financing, option expiry, the executions, the row's marking and margin
liquidation. They are read from the audit trail (rolls, expiries, liquidations), the
configuration (delistings, dividends) and the adjustment factors (splits), and the lots each
moved from the position history. A split carries the trade through: its lots cost nothing, so
the entry price, in the units held at the exit, is what the position cost per lot. Dividends
and spinoff cash received while open (paid, when short) count into the trade's gross P&L and
lower its entry price, so that the P&L stays the prices' difference times the size.

The passes over every fill, flow and bar are native (`tarvix._engine`): the fills summed per
execution and put in symbol order, with the positions before and after each from the position
history, read straight from the native records where the result has them
(`result_execution_runs`, else `execution_runs` over the fills frame's columns); the trades
numbered and summed in one pass over the flows (`trade_runs`, each sum in flow order, as
`numpy.bincount` would take it; where the executions are the only flows, by the executions'
kernel as it writes them out); the excursions over each trade's own cells
(`trade_excursions`). What is left to NumPy works per trade or on the few flows of the book's
own steps. Large temporaries are few: on a busy run, fresh memory costs more than the
arithmetic.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import pandas as pd

from tarvix import _engine

COLUMNS = (
    "symbol",
    "entry_time",
    "exit_time",
    "entry_row",
    "exit_row",
    "size",
    "entry_price",
    "exit_price",
    "gross_pnl",
    "fees",
    "financing",
    "net_pnl",
    "return",
    "bars",
    "duration",
    "mae",
    "mfe",
    "mae_pct",
    "mfe_pct",
    "exit_reason",
)
"""The columns of the trades frame, in order."""

EXIT_REASONS = (
    "signal",
    "stop-loss",
    "take-profit",
    "trailing stop",
    "margin liquidation",
    "kill switch",
    "delisting",
    "expiry",
    "roll",
    "open",
)
"""The categories of `exit_reason`, in order."""

Records = Callable[[str, Sequence[str]], pd.DataFrame]

# What moved a position: a flow of lots, of one of these kinds. Each kind has its step within
# the row, which orders the flows of one symbol and row (financing charges between steps 1 and
# 3), and the exit reason of a trade it closes (-1 for none: a reverse split may round a
# position to nothing).
_CARRIED, _FILL, _LIQUIDATION, _DELISTING, _EXPIRY, _ROLL_OUT, _ROLL_IN, _SPLIT, _REINVEST = range(
    9
)
_STAGE = np.array([0, 4, 5, 1, 3, 1, 1, 1, 1], np.int64)
_FINANCING = 2
_STAGES = 8
_REASON = np.array(
    [
        -1 if name is None else EXIT_REASONS.index(name)
        for name in (
            None, "signal", "margin liquidation", "delisting", "expiry", "roll", "roll", None, None
        )
    ],
    np.int64,
)  # fmt: skip
_OPEN, _KILL_SWITCH = EXIT_REASONS.index("open"), EXIT_REASONS.index("kill switch")
_REASON_DTYPE = pd.CategoricalDtype(list(EXIT_REASONS))
# The kinds of the engine's exits on positions, as exit reasons.
_EXIT_KINDS = {
    "stop_loss": "stop-loss",
    "take_profit": "take-profit",
    "trailing_stop": "trailing stop",
}
# The audit events that say more than the executions: the book's own steps, and refusals.
_BOOK_EVENTS = ("MARGIN_LIQUIDATION", "OPTION_EXPIRY", "FUTURE_ROLL")
_REFUSED = "ORDER_REJECTED_CASH"
_FILL_COLUMNS = ("timestamp", "symbol", "quantity", "price", "fee")
_EVENT_COLUMNS = ("timestamp", "parent_order_id", "symbol", "type", "value")


def _book_steps(config: Any) -> bool:
    """Whether the configuration has steps that may move positions without fills and that only
    the audit trail records: margin liquidation, futures rolls, option expiry."""
    options = ("option_call", "option_put")
    return (
        float(config.margin_limit) > 0.0
        or bool(config.future_rolls)
        or any(instrument.kind in options for instrument in config.instruments)
    )


def round_trips(
    records: Records,
    *,
    index: pd.DatetimeIndex,
    symbols: pd.Index,
    positions: np.ndarray,
    close: np.ndarray,
    adjustment_factors: np.ndarray,
    config: Any,
    borrow_bps: float | None = None,
    halted: bool = False,
    rejections: bool = True,
    high: np.ndarray | None = None,
    low: np.ndarray | None = None,
    exits: pd.DataFrame | None = None,
    raw: Any = None,
) -> pd.DataFrame:
    """The trades of a run, one row per round trip per symbol (the module docstring says how
    they are formed).

    Parameters
    ----------
    records : callable
        ``records(name, columns)`` gives a frame with at least `columns` of the run's record
        list `name`, "fills" or "events" (a `Result` reads them so); only the columns needed
        are asked for.
    index : pandas.DatetimeIndex
        The run's rows; the frame's times are shown in its time zone.
    symbols : pandas.Index
        The symbols, in column order.
    positions, close, adjustment_factors : numpy.ndarray
        (rows, symbols): the position history in lots, the close and the cumulative split
        factor of each row.
    config : Config
        The run's configuration (lot size, borrow rate, corporate actions, rolls).
    borrow_bps : float, optional
        The annual borrow rate the engine charged at 1/252 a row, when it differs from the
        configuration's (the package scales it to the bar spacing:
        `tarvix.configuration.engine_financing`).
    halted : bool
        Whether the kill switch halted the run.
    rejections : bool
        Whether the run rejected any order (else none was refused for cash, and the audit
        trail is read only for the book's own steps).
    high, low : numpy.ndarray, optional
        (rows, symbols): the bars' highs and lows for the excursions (default: the close).
    exits : pandas.DataFrame, optional
        Exits that fired on positions: `parent_order_id` of the exit order and `kind`
        ("stop_loss", "take_profit" or "trailing_stop"); a trade closed by that order's fills
        gets the exit's reason.
    raw : _tarvix.BacktestResult, optional
        The native result whose records the fills frame shows: the fills are then read from
        its records, where they lie, instead of through `records`.

    Returns
    -------
    pandas.DataFrame
        Columns `COLUMNS`, one row per trade, by symbol, then entry row:

        - symbol (categorical over `symbols`), entry_time, exit_time, entry_row, exit_row:
          where the trade opened and closed (for a trade still open, the last row).
        - size: lots, signed (positive long), in the units held at the exit.
        - entry_price, exit_price: size-weighted mean prices of the entries and exits; a
          trade still open exits at the last close.
        - gross_pnl: what the exits brought less what the entries cost, plus dividends and
          spinoff cash while open; fees: the fills' fees and roll costs; financing: the
          borrow charged while open (short); net_pnl = gross_pnl - fees - financing.
        - return: net_pnl over the entry notional.
        - bars: exit_row - entry_row; duration: exit_time - entry_time.
        - mae, mfe: the largest adverse and favourable move from the entry price to the lows
          and highs of the bars after the entry row, up to the exit row (mae <= 0 <= mfe, in
          price); mae_pct, mfe_pct: the same over the entry price.
        - exit_reason: signal, stop-loss, take-profit, trailing stop, margin liquidation,
          delisting, expiry, roll; open for a trade still held at the end, kill switch for
          one still held when the kill switch halted the run (it halts trading without
          closing positions: such trades are valued at the last close). Missing for a trade
          a reverse split rounded to nothing.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> from tarvix.trades import round_trips
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0, 10.0]},
    ...     index=pd.date_range("2024-01-01", periods=4)))
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": [0, 5, -2, 0]}, index=market.index),
    ...                          max_position=10, slippage_model="none")
    >>> frames = {"fills": result.fills, "events": result.events}
    >>> trades = round_trips(lambda name, columns: frames[name], index=result.index,
    ...     symbols=result.symbols, positions=result.positions.to_numpy(),
    ...     close=market.close.to_numpy(), adjustment_factors=result.adjustment_factors.to_numpy(),
    ...     config=result.config)
    >>> trades[["entry_row", "exit_row", "size", "entry_price", "exit_price", "net_pnl",
    ...         "exit_reason"]]
           entry_row  exit_row  size  entry_price  exit_price  net_pnl exit_reason
    trade
    0              1         2     5         11.0        12.0      5.0      signal
    1              2         3    -2         12.0        10.0      4.0      signal
    """
    return trade_figures(
        records,
        index=index,
        symbols=symbols,
        positions=positions,
        close=close,
        adjustment_factors=adjustment_factors,
        config=config,
        borrow_bps=borrow_bps,
        halted=halted,
        rejections=rejections,
        high=high,
        low=low,
        exits=exits,
        raw=raw,
    )[1]()


def trade_figures(
    records: Records,
    *,
    index: pd.DatetimeIndex,
    symbols: pd.Index,
    positions: np.ndarray,
    close: np.ndarray,
    adjustment_factors: np.ndarray,
    config: Any,
    borrow_bps: float | None = None,
    halted: bool = False,
    rejections: bool = True,
    high: np.ndarray | None = None,
    low: np.ndarray | None = None,
    exits: pd.DataFrame | None = None,
    raw: Any = None,
) -> tuple[Callable[[], dict[str, np.ndarray]], Callable[[], pd.DataFrame]]:
    """A call that gives what the trade statistics read of each trade (its net P&L, return
    and duration, as arrays: a frame of them would cost more than the statistics), and one
    that gives the whole frame of `round_trips`, computing the excursions (the only columns
    that read every bar of each trade) and the shown columns then.

    Parameters
    ----------
    records, index, symbols, positions, close, adjustment_factors, config, borrow_bps, halted,
    rejections, high, low, exits, raw
        As for `round_trips`.

    Returns
    -------
    (callable, callable)
        Calls without arguments: one gives the columns net_pnl, return and duration of the
        frame of `round_trips`, as a dict of arrays, the other the whole frame.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> from tarvix.trades import trade_figures
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 9.0]},
    ...     index=pd.date_range("2024-01-01", periods=3)))
    >>> result = tarvix.backtest(market, pd.DataFrame({"A": [2, 2, 0]}, index=market.index),
    ...                          max_position=5, slippage_model="none")
    >>> frames = {"fills": result.fills, "events": result.events}
    >>> figures, whole = trade_figures(lambda name, columns: frames[name], index=result.index,
    ...     symbols=result.symbols, positions=result.positions.to_numpy(),
    ...     close=market.close.to_numpy(), adjustment_factors=result.adjustment_factors.to_numpy(),
    ...     config=result.config)
    >>> list(figures()), whole()[["net_pnl", "mae", "mfe"]].values.tolist()
    (['net_pnl', 'return', 'duration'], [[-2.0, -1.0, 1.0]])
    """
    rows, cols = np.shape(positions)
    if rows == 0 or cols == 0:
        return _nothing(index, symbols)
    times = index.as_unit("ns").asi8
    lot = int(config.lot_size)
    positions = np.asarray(positions, dtype=np.int64)
    close = np.asarray(close, dtype=np.float64)
    factors = np.asarray(adjustment_factors, dtype=np.float64)

    # The audit trail is read only when it may say more than the fills: where an order was
    # rejected (for cash, perhaps) or the configuration has liquidations, rolls or options.
    events = None
    if rejections or _book_steps(config):
        codes, names = type_codes(records("events", ("type",))["type"])
        rare = [names[name] for name in (*_BOOK_EVENTS, _REFUSED) if name in names]
        if rare and np.isin(codes, rare).any():
            events = records("events", _EVENT_COLUMNS)
    refused = events is not None and bool((events["type"] == _REFUSED).any())

    book = _Book(events, times, symbols, config)
    split = not np.equal(factors, 1.0).all()  # (as fast again as `!=` and `any`)
    # Where nothing but the executions may move a position and each execution has a cell of its
    # own (no exits), their trades are taken as they are summed: one pass over them, not two.
    alone = not (split or book.liquidated.size or book.cells(None).size or exits is not None)
    executions, runs = _executions(
        records, raw, refused, times, symbols, positions, lot, exits is not None, alone
    )
    flows = _flows(executions, book, positions, close, factors if split else None, lot)
    if not flows.q.size:
        return _nothing(index, symbols)

    if flows is not executions:
        runs = None  # (a position held before the first row: its flow comes first)
    # The size is the lots exited, in the units held at the end; a split's own lots are units.
    scale = (flows.kinds() != _SPLIT) * factors[flows.row, flows.asset] if split else None
    t = _Trades(flows, rows, scale, factors if split else None, runs)
    factor_last = factors[t.last_row, t.asset] if split else None
    asset, entry_row, last_row, fees = t.asset, t.entry_row, t.last_row, t.fees
    # None where nothing was received or charged: the kernel then reads no column of zeros.
    income = np.zeros(t.count) if book.paid else None
    book.charge(flows, t, income, fees, lot, close)
    bps = float(config.annual_borrow_bps if borrow_bps is None else borrow_bps)
    financing = _financing(flows, t, lot, close, bps)
    # A trade still open is sold at the last close. Its P&L is what the exits brought less
    # what the entries cost, plus its income; its prices are those values per unit.
    direction, size, entry_price, exit_price, gross, net, returns = _engine.trade_prices(
        flows.after,
        t.first,
        t.last,
        t.closed,
        t.asset,
        close[rows - 1],
        lot,
        t.entry_value,
        t.exit_value,
        t.size,
        fees,
        income,
        financing,
    )
    ends = _REASON[_FILL] if flows.kind is None else _REASON[flows.kind[t.last]]
    reason = np.where(t.closed, ends, _KILL_SWITCH if halted else _OPEN)
    if exits is not None and len(exits):
        _exit_reasons(reason, t, flows, exits)
    columns = {
        "symbol": asset,
        "entry_row": entry_row,
        "exit_row": last_row,
        "size": size,
        "entry_price": entry_price,
        "exit_price": exit_price,
        "gross_pnl": gross,
        "fees": fees,
        "financing": np.zeros(t.count) if financing is None else financing,
        "net_pnl": net,
        "return": returns,
        "exit_reason": reason,
    }

    # What the excursions need, and not the flows and trades' run arrays, stays with the call.
    spans = (asset, entry_row, last_row)

    def whole() -> pd.DataFrame:
        excursions = _engine.trade_excursions(
            close if low is None else np.asarray(low, dtype=np.float64),
            close if high is None else np.asarray(high, dtype=np.float64),
            factors if split else None,
            *spans,
            entry_price,
            factor_last,
            direction,
        )
        shown = _data(index, symbols, columns)
        return _frame(shown | dict(zip(COLUMNS[15:19], excursions, strict=True)))

    def figures() -> dict[str, np.ndarray]:
        duration = np.subtract(times.take(last_row), times.take(entry_row)).view("m8[ns]")
        return {"net_pnl": net, "return": returns, "duration": duration}

    return figures, whole


# ---- flows: what moved each position ----


class _Flows:
    """Flows of lots in the symbols' positions, by symbol, row and step within the row: the
    column, row and kind of each (None: every one an execution), its lots, value (lots x lot
    size x price, signed like the lots), fee, parent order (executions, when asked for) and the
    position before and after it."""

    FIELDS = ("asset", "row", "kind", "q", "value", "fee", "parent", "before", "after")

    def __init__(self, **fields: np.ndarray | None) -> None:
        for name in self.FIELDS:
            setattr(self, name, fields.get(name))

    def kinds(self, at: np.ndarray | None = None) -> np.ndarray:
        """The kind of every flow, or of the flows `at`."""
        if self.kind is None:
            return np.full(self.q.size if at is None else at.size, _FILL, np.int64)
        return self.kind if at is None else self.kind[at]

    def stages(self) -> np.ndarray:
        return _STAGE[self.kinds()]

    def take(self, order: np.ndarray) -> _Flows:
        return _Flows(
            **{n: None if (v := getattr(self, n)) is None else v[order] for n in self.FIELDS}
        )

    @classmethod
    def join(cls, parts: list[_Flows]) -> _Flows:
        fields: dict[str, np.ndarray | None] = {}
        for name in cls.FIELDS:
            values = [getattr(part, name) for part in parts]
            if name == "kind":
                values = [part.kinds() for part in parts]
            elif name == "parent" and all(v is None for v in values):
                fields[name] = None
                continue
            elif name == "parent":
                values = [np.full(p.q.size, -1, np.int64) if v is None else v
                          for p, v in zip(parts, values, strict=True)]  # fmt: skip
            fields[name] = np.concatenate(values)
        return cls(**fields)


def _executions(
    records: Records,
    raw: Any,
    refused: bool,
    times: np.ndarray,
    symbols: pd.Index,
    positions: np.ndarray,
    lot: int,
    parents: bool,
    trades: bool,
) -> tuple[_Flows, tuple | None]:
    """The booked fills (all of them, unless some were `refused`) summed per execution, as
    flows by symbol, then row, with the positions before and after each; with `trades` (given
    where nothing but the executions moves a position), the trades of these flows alone as
    `tarvix._engine.trade_runs` gives them (None where the first flow goes through zero, or a
    symbol's first where the work is split over two threads), and the positions summed from
    the executions' lots rather than read from the history where the fills are few against its
    cells (which is read where the sums miss its last row: a position held before the first
    row).

    An order executes at one price for every venue, in fills of one side written one after
    the other. A symbol executes once a row, or twice when an exit attached to an order fills
    after it (asked for with `parents`): each run of fills of one symbol, time and (then)
    parent order is one execution. An execution leaves the position where the row's marking
    found it, but for the first of two in one cell: it leaves what the second then moves.
    """
    cols = len(symbols)
    if raw is not None:
        booked = records("fills", ("booked",))["booked"].to_numpy(bool) if refused else None
        runs = _engine.result_execution_runs(
            raw, booked, parents, times, positions, cols, lot, trades, running=trades
        )
    else:
        wanted = _FILL_COLUMNS + (("parent_order_id",) if parents else ())
        fills = records("fills", wanted + (("booked",) if refused else ()))
        runs = _engine.execution_runs(
            _ns(fills["timestamp"]),
            _asset_codes(fills["symbol"], symbols),
            fills["quantity"].to_numpy(np.int64),
            fills["price"].to_numpy(np.float64),
            fills["fee"].to_numpy(np.float64),
            fills["booked"].to_numpy(bool) if refused else None,
            fills["parent_order_id"].to_numpy(np.int64) if parents else None,
            times,
            positions,
            cols,
            lot,
            trades,
            running=trades,
        )
    names = ("asset", "row", "q", "value", "fee", "parent", "before", "after")
    return _Flows(**dict(zip(names, runs[:-1], strict=True))), runs[-1]


class _Book:
    """The book's own steps that move a position or pay cash, as cells (row x columns +
    column): from the audit trail (liquidations, expiries, rolls into a column) and the
    configuration (rolls out of a column, delistings, dividends and spinoffs)."""

    def __init__(
        self, events: pd.DataFrame | None, times: np.ndarray, symbols: pd.Index, config: Any
    ) -> None:
        rows = self.rows = times.size
        cols = self.cols = len(symbols)
        nothing = np.zeros(0, np.int64)
        self.liquidated = nothing
        self.expiry = self.roll_in = (nothing, nothing, np.zeros(0))
        if events is not None:
            codes, names = type_codes(events["type"])
            kind = np.full(codes.size, -1, np.int64)
            for i, name in enumerate(_BOOK_EVENTS):
                if name in names:
                    kind[codes == names[name]] = i
            picked = np.flatnonzero(kind >= 0)
            kind = kind[picked]
            stamp = _ns(events["timestamp"].iloc[picked])
            asset = _asset_codes(events["symbol"].iloc[picked], symbols).astype(np.int64)
            value = events["value"].to_numpy(np.float64)[picked]
            row = np.searchsorted(times, stamp)

            def of(name: str) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
                keep = (kind == _BOOK_EVENTS.index(name)) & (asset >= 0) & (row < rows)
                return row[keep] * cols + asset[keep], asset[keep], value[keep]

            self.liquidated = of("MARGIN_LIQUIDATION")[0]
            self.expiry = of("OPTION_EXPIRY")
            self.roll_in = of("FUTURE_ROLL")

        self.delisted: list[int] = []
        self.paid: list[tuple[int, float, bool]] = []  # cell, cash per unit, a dividend
        self.roll_out: dict[int, int] = {}  # cell rolled out of: the column rolled into
        self.reinvested = bool(config.dividend_reinvestment)
        if not (config.future_rolls or config.corporate_actions):
            return  # (a map of many symbols costs more than all the rest here)
        column = {symbol: i for i, symbol in enumerate(symbols)}

        def cell(symbol: Any, when: int) -> int | None:
            # Times resolve to the first row at or after them.
            c, r = column.get(symbol), int(np.searchsorted(times, when))
            return None if c is None or r >= rows else r * cols + c

        # A roll moves the position of its first column into the second: the audit trail
        # names the second, the configuration both.
        rolled = set(self.roll_in[0].tolist())
        for roll in config.future_rolls:
            into, out = cell(roll.to_symbol, roll.when), cell(roll.from_symbol, roll.when)
            if into is not None and out is not None and into in rolled:
                self.roll_out[out] = into % cols
        for action in config.corporate_actions:
            at = cell(action.symbol, action.when)
            if at is None:
                continue
            if action.kind == "delisting":
                self.delisted.append(at)
            elif action.kind in ("dividend", "spinoff") and action.amount != 0.0:
                self.paid.append((at, float(action.amount), action.kind == "dividend"))

    def cells(self, factors: np.ndarray | None) -> np.ndarray:
        """The cells where a step before the executions may have moved a position: splits
        (where the `factors` change; None: nowhere), rolls, delistings, reinvested dividends,
        expiries."""
        split_rows = split_cols = np.zeros(0, np.int64)
        if factors is not None:
            split_rows, split_cols = np.nonzero(factors[1:] != factors[:-1])
        keys = [
            (split_rows + 1) * self.cols + split_cols,
            self.expiry[0],
            self.roll_in[0],
            np.array([*self.roll_out, *self.delisted], np.int64),
        ]
        if self.reinvested:
            keys.append(np.array([at for at, _, dividend in self.paid if dividend], np.int64))
        return np.unique(np.concatenate(keys).astype(np.int64))

    def charge(
        self,
        flows: _Flows,
        t: _Trades,
        income: np.ndarray | None,
        fees: np.ndarray,
        lot: int,
        close: np.ndarray,
    ) -> None:
        """Adds to each trade the dividend and spinoff cash its position received (`income`,
        None where nothing was paid) and the cost of the rolls into it (`fees`)."""
        if self.paid:
            at, amount, dividend = (np.array(v) for v in zip(*self.paid, strict=True))
            row, col = np.divmod(at.astype(np.int64), self.cols)
            last = t.flow_before(flows, col, row, 1)  # the position the corporate actions see
            held = np.where(last >= 0, flows.after[np.maximum(last, 0)], 0)
            cash = (held * lot).astype(np.float64) * amount
            if self.reinvested:
                price = close[row, col]
                with np.errstate(divide="ignore", invalid="ignore"):
                    whole = np.floor(cash / (float(lot) * price)) >= 1
                # Paid in lots instead, which the flows carry at no cost.
                cash[dividend.astype(bool) & (cash > 0) & (price > 0) & whole] = 0.0
            mine = held != 0
            income += np.bincount(t.of_flow[last[mine]], cash[mine], t.count)
        cells, col, cost = self.roll_in
        if cells.size:
            last = t.flow_before(flows, col, cells // self.cols, _FINANCING)  # once rolled
            mine = last >= 0
            fees += np.bincount(t.of_flow[last[mine]], cost[mine], t.count)


def _flows(
    executions: _Flows,
    book: _Book,
    positions: np.ndarray,
    close: np.ndarray,
    factors: np.ndarray | None,
    lot: int,
) -> _Flows:
    """Every flow of every position, by symbol, row and step within the row, with the
    positions before and after it (`factors`: the split factors, None where nothing split).

    What the book's own steps moved before the executions is the change from the row before
    that the executions do not explain.
    """
    rows, cols = positions.shape
    e = executions

    def unexecuted(r: np.ndarray, c: np.ndarray, keys: np.ndarray, key: np.ndarray) -> np.ndarray:
        """The position of cells (r, c) before their executions: the first one's, found by
        its `key` among the executions' `keys`, else the row's."""
        if not keys.size:
            return positions[r, c]
        at = np.minimum(np.searchsorted(keys, key), keys.size - 1)
        return np.where((keys[at] == key) & (e.row[at] == r), e.before[at], positions[r, c])

    parts = [e]
    # Positions held before the first row (a run resumed from a snapshot) enter at its close.
    # Row 0 comes first: a symbol's first execution is the one of its first row, if any.
    c = np.arange(cols)
    carried = unexecuted(0 * c, c, e.asset, c)
    resumed = bool(carried.any())
    if resumed:
        c = np.flatnonzero(carried)
        parts.append(_book_flows(_CARRIED, 0 * c, c, 0 * c, carried[c], close[0, c], lot))

    cells = book.cells(factors)
    if cells.size:
        r, c = np.divmod(cells, cols)
        first = r == 0
        start = positions[np.maximum(r - 1, 0), c]
        start[np.isin(cells - cols, book.liquidated) | first] = 0
        pre = unexecuted(r, c, e.asset * rows + e.row, c * rows + r)
        if resumed:  # a carried position's first row is its own
            start[first] = pre[first]
        moved = pre != start
        r, c, start, pre, cells = r[moved], c[moved], start[moved], pre[moved], cells[moved]
        # Each cell is named by the step that leaves the clearest trace (later ones win).
        kind = np.full(r.size, _REINVEST, np.int64)
        if factors is not None:
            previous = np.where(r > 0, factors[np.maximum(r - 1, 0), c], 1.0)
            kind[factors[r, c] != previous] = _SPLIT
        kind[np.isin(cells, book.roll_in[0])] = _ROLL_IN
        kind[np.isin(cells, list(book.roll_out))] = _ROLL_OUT
        kind[np.isin(cells, book.delisted)] = _DELISTING
        kind[np.isin(cells, book.expiry[0])] = _EXPIRY
        price = np.zeros(r.size)  # splits and reinvested dividends cost nothing
        at_close = (kind == _ROLL_IN) | (kind == _DELISTING)
        price[at_close] = close[r[at_close], c[at_close]]
        out = np.flatnonzero(kind == _ROLL_OUT)
        into = np.array([book.roll_out[k] for k in cells[out].tolist()], np.int64)
        price[out] = close[r[out], into]  # a roll moves the position at the new column's close
        settled = np.flatnonzero(kind == _EXPIRY)
        if settled.size:
            expired, _, payoffs = book.expiry
            by_cell = np.argsort(expired)
            payoff = payoffs[by_cell][np.searchsorted(expired[by_cell], cells[settled])]
            price[settled] = payoff / ((start[settled] - pre[settled]) * float(lot))
        parts.append(_book_flows(kind, r, c, start, pre, price, lot))

    if book.liquidated.size:
        r, c = np.divmod(book.liquidated, cols)
        parts.append(_book_flows(_LIQUIDATION, r, c, positions[r, c], 0 * r, close[r, c], lot))

    if len(parts) == 1:
        return e
    flows = _Flows.join(parts)
    # The executions come sorted: a stable sort of them and the few others merges two runs.
    order = (flows.asset * rows + flows.row) * _STAGES + flows.stages()
    return flows.take(np.argsort(order, kind="stable"))


def _book_flows(
    kind: Any,
    row: np.ndarray,
    col: np.ndarray,
    before: np.ndarray,
    after: np.ndarray,
    price: np.ndarray,
    lot: int,
) -> _Flows:
    q = (after - before).astype(np.int64)
    return _Flows(
        asset=col.astype(np.int64),
        row=row.astype(np.int64),
        kind=np.broadcast_to(np.asarray(kind, np.int64), q.shape).copy(),
        q=q,
        value=(q * lot).astype(np.float64) * price,
        fee=np.zeros(q.size),
        before=before.astype(np.int64),
        after=after.astype(np.int64),
    )


# ---- trades ----


class _Trades:
    """Each trade as its run of flows: its first and last flow (a flow that takes a position
    through zero is the last of one trade and the first of the next), symbol, first and last
    row (the run's last row while it is open), and its sums (`tarvix._engine.trade_runs`):
    fees, the value of its entries and exits, the lots exited, scaled by `scale` over the
    `factors` at its last row when given (`runs`: those sums, already taken). A flow enters or
    adds to one trade (`of_flow`) and a flow through zero exits the one before."""

    def __init__(
        self,
        flows: _Flows,
        rows: int,
        scale: np.ndarray | None,
        factors: np.ndarray | None,
        runs: tuple | None = None,
    ) -> None:
        if runs is None:
            runs = _engine.trade_runs(
                flows.asset,
                flows.row,
                flows.q,
                flows.value,
                flows.fee,
                flows.before,
                flows.after,
                scale,
                factors,
                rows,
            )
        (
            self.first,
            self.last,
            self.closed,
            self.asset,
            self.entry_row,
            self.last_row,
            self.fees,
            self.entry_value,
            self.exit_value,
            self.size,
        ) = runs
        self.count = self.first.size
        self.rows = rows
        self._flows = flows.q.size
        self._keys: np.ndarray | None = None
        self._of_flow: np.ndarray | None = None

    @property
    def of_flow(self) -> np.ndarray:
        """The trade each flow enters or adds to."""
        if self._of_flow is None:
            self._of_flow = np.zeros(self._flows, np.int64)
            self._of_flow[self.first[1:]] = 1
            np.cumsum(self._of_flow, out=self._of_flow)
        return self._of_flow

    def flow_before(
        self, flows: _Flows, col: np.ndarray, row: np.ndarray, stage: int
    ) -> np.ndarray:
        """Index of the last flow of column `col` before step `stage` of `row` (-1: none)."""
        if self._keys is None:
            self._keys = (flows.asset * self.rows + flows.row) * _STAGES + flows.stages()
        at = np.searchsorted(self._keys, (col * self.rows + row) * _STAGES + stage) - 1
        other = (at >= 0) & (flows.asset[np.maximum(at, 0)] != col)
        return np.where(other, -1, at)


def _financing(
    flows: _Flows, t: _Trades, lot: int, close: np.ndarray, bps: float
) -> np.ndarray | None:
    """The borrow charged on each short trade: on each row whose financing step found it open,
    its notional at the close times the row's rate (the engine's annual `bps` at 1/252 a row),
    as the engine charges it (None where no trade was charged any)."""
    short = np.flatnonzero(flows.after[t.first] < 0) if bps != 0.0 else np.zeros(0, np.int64)
    if not short.size:
        return None
    first = t.entry_row[short] + (_STAGE[flows.kinds(t.first[short])] > _FINANCING)
    closed_before = t.closed[short] & (_STAGE[flows.kinds(t.last[short])] < _FINANCING)
    last = t.last_row[short] - closed_before
    length = last - first + 1
    charged = length > 0
    short, first, length = short[charged], first[charged], length[charged]
    if not short.size:
        return None
    row = _ranges(first, length)
    col = np.repeat(t.asset[short], length)
    held = flows.after[t.flow_before(flows, col, row, _FINANCING)]
    notional = np.abs((held * lot).astype(np.float64) * close[row, col])
    rate = (1e-4 * bps) / 252.0
    out = np.zeros(t.count)
    out[short] = rate * np.bincount(np.repeat(np.arange(short.size), length), notional)
    return out


def _exit_reasons(reason: np.ndarray, t: _Trades, flows: _Flows, exits: pd.DataFrame) -> None:
    """A trade closed by the fills of an exit order takes the exit's kind as its reason."""
    parents = exits["parent_order_id"].to_numpy(np.int64)
    kinds = np.array(
        [EXIT_REASONS.index(_EXIT_KINDS[str(k).lower()]) for k in exits["kind"]], np.int64
    )
    order = np.argsort(parents, kind="stable")
    parents, kinds = parents[order], kinds[order]
    closing = flows.parent[t.last]
    at = np.minimum(np.searchsorted(parents, closing), parents.size - 1)
    hit = t.closed & (flows.kinds(t.last) == _FILL) & (parents[at] == closing)
    reason[hit] = kinds[at[hit]]


# ---- helpers ----


def _ranges(starts: np.ndarray, lengths: np.ndarray) -> np.ndarray:
    """starts[i], starts[i] + 1, ..., starts[i] + lengths[i] - 1, for each i in turn."""
    offsets = np.cumsum(lengths) - lengths
    out = np.repeat(starts - offsets, lengths)
    out += np.arange(out.size)
    return out


def _nothing(
    index: pd.DatetimeIndex, symbols: pd.Index
) -> tuple[Callable[[], dict[str, np.ndarray]], Callable[[], pd.DataFrame]]:
    """No trades, as `trade_figures` gives them."""
    data = _data(index, symbols, None)
    nothing = np.zeros(0)
    return (
        lambda: {name: data[name] for name in ("net_pnl", "return", "duration")},
        lambda: _frame(data | dict.fromkeys(COLUMNS[15:19], nothing)),
    )


def _data(index: pd.DatetimeIndex, symbols: pd.Index, columns: dict | None) -> dict:
    """The columns of the trades frame but the excursions, as shown (None: no trades)."""
    floats = np.zeros(0)
    if columns is None:
        ints = np.zeros(0, np.int64)
        columns = {name: ints for name in ("symbol", "entry_row", "exit_row", "size")}
        columns["exit_reason"] = ints
    times = index.as_unit("ns").asi8
    entry, exit = times.take(columns["entry_row"]), times.take(columns["exit_row"])
    # The codes are the kernels' own, in range: not checked again.
    return {
        "symbol": pd.Categorical.from_codes(
            columns["symbol"], dtype=pd.CategoricalDtype(symbols.rename(None)), validate=False
        ),
        "entry_time": _engine.times_array(entry, index.tz),
        "exit_time": _engine.times_array(exit, index.tz),
        "entry_row": columns["entry_row"],
        "exit_row": columns["exit_row"],
        "size": columns["size"],
        **{name: columns.get(name, floats) for name in COLUMNS[6:13]},
        "bars": columns["exit_row"] - columns["entry_row"],
        "duration": np.subtract(exit, entry).view("m8[ns]"),
        "exit_reason": pd.Categorical.from_codes(
            columns["exit_reason"], dtype=_REASON_DTYPE, validate=False
        ),
    }


def _frame(data: dict) -> pd.DataFrame:
    """The trades frame of the columns `data`, in the frame's order (the excursions' only
    when present)."""
    frame = pd.DataFrame({name: data[name] for name in COLUMNS if name in data}, copy=False)
    frame.index.name = "trade"
    return frame


def _ns(times: pd.Series) -> np.ndarray:
    """Int64 nanoseconds since the epoch, UTC, of a column of times."""
    values = times.array
    if isinstance(values, pd.arrays.DatetimeArray):
        if values.unit != "ns":
            values = values.as_unit("ns")
        return values.asi8
    return pd.DatetimeIndex(times).as_unit("ns").asi8


def _asset_codes(column: pd.Series, symbols: pd.Index) -> np.ndarray:
    """The column of each record's symbol (-1: none), as small integers."""
    if isinstance(column.dtype, pd.CategoricalDtype) and column.cat.categories.equals(symbols):
        return column.array.codes
    return pd.Index(symbols).get_indexer(column)


def type_codes(kinds: pd.Series) -> tuple[np.ndarray, dict[str, int]]:
    """The audit event types of a frame as contiguous integer codes, and the code of each
    type name: comparing and counting small integers beats comparing strings.

    Parameters
    ----------
    kinds : pandas.Series
        The events' `type` column (categorical, as the frames have it, or names).

    Returns
    -------
    (numpy.ndarray, dict of str to int)
        The codes and the code of each name present among the categories.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix.trades import type_codes
    >>> codes, names = type_codes(pd.Series(["FILL_APPLIED", "ORDER_SUBMITTED", "FILL_APPLIED"]))
    >>> codes.tolist(), names
    ([0, 1, 0], {'FILL_APPLIED': 0, 'ORDER_SUBMITTED': 1})
    """
    if not isinstance(kinds.dtype, pd.CategoricalDtype):
        kinds = kinds.astype("category")
    codes = np.ascontiguousarray(kinds.array.codes)
    return codes, {str(name): i for i, name in enumerate(kinds.cat.categories)}
