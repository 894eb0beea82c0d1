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

Everything is computed over the record columns: the fills summed per execution and put in
symbol order in one native pass (`tarvix._engine.execution_runs`), positions read from the
position history, sums per trade by `numpy.bincount`, and the excursions natively over each
trade's own cells (`tarvix._engine.trade_extremes`). Large temporaries are few: on a busy run,
fresh memory costs more than the arithmetic.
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
) -> tuple[pd.DataFrame, Callable[[], pd.DataFrame]]:
    """The trades without their excursions, the only columns that read every bar of each
    trade (what the trade statistics need), and a call that gives the whole frame of
    `round_trips`, computing the excursions then.

    Parameters
    ----------
    records, index, symbols, positions, close, adjustment_factors, config, borrow_bps, halted,
    rejections, high, low, exits
        As for `round_trips`.

    Returns
    -------
    (pandas.DataFrame, callable)
        The frame of `round_trips` without mae, mfe, mae_pct and mfe_pct, and a call without
        arguments that gives the whole frame.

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
    >>> "mae" in figures, whole()[["net_pnl", "mae", "mfe"]].values.tolist()
    (False, [[-2.0, -1.0, 1.0]])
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
    wanted = _FILL_COLUMNS + (("parent_order_id",) if exits is not None else ())
    fills = records("fills", wanted + (("booked",) if refused else ()))
    booked = fills["booked"].to_numpy(dtype=bool) if refused else None

    book = _Book(events, times, symbols, config)
    executions = _executions(fills, booked, times, symbols, lot, exits is not None)
    flows = _flows(executions, book, positions, close, factors, lot)
    if not flows.q.size:
        return _nothing(index, symbols)

    t = _Trades(flows, rows)
    held = flows.after[t.last] * ~t.closed
    split = bool((factors != 1.0).any())
    factor_last = factors[t.last_row, t.asset] if split else None

    # Entries move a position away from zero, exits towards it; a flow that takes it through
    # zero exits the trade before it and enters the next, its value and fee shared in
    # proportion to the lots. Values are cash paid: lots x lot size x price, signed like lots.
    # (Arithmetic on masks rather than np.where: the masks are as good as random.)
    exited = np.sign(flows.before)
    exited *= flows.after
    np.maximum(exited, 0, out=exited)
    np.subtract(np.abs(flows.before), exited, out=exited)
    np.maximum(exited, 0, out=exited)
    with np.errstate(divide="ignore", invalid="ignore"):
        share = exited / np.abs(flows.q)
    exit_value = flows.value * share
    exit_fee = flows.fee * share
    fees = t.sum(exit_fee, exits=True)
    fees += t.sum(flows.fee - exit_fee)
    entry_value = t.sum(flows.value - exit_value)
    exit_value = t.sum(exit_value, exits=True)
    exit_value -= (held * lot).astype(np.float64) * close[rows - 1, t.asset]  # sold at the close
    # The size is the lots exited, in the units held at the end; a split's own lots are units.
    exited = exited.astype(np.float64)
    if split:
        exited *= (flows.kinds() != _SPLIT) * factors[flows.row, flows.asset]
        exited /= factor_last[t.exited_by_flow]
    size = t.sum(exited, exits=True)
    size += np.abs(held)
    direction = np.sign(flows.after[t.first])

    income = np.zeros(t.count)
    book.charge(flows, t, income, fees, lot, close)
    bps = float(config.annual_borrow_bps if borrow_bps is None else borrow_bps)
    financing = _financing(flows, t, lot, close, bps)
    gross = income - (entry_value + exit_value)
    net = gross - fees - financing
    with np.errstate(divide="ignore", invalid="ignore"):
        units = direction * size * float(lot)
        entry_price = (entry_value - income) / units
        exit_price = -exit_value / units
        returns = net / np.abs(entry_value)
        reason = np.where(t.closed, _REASON[flows.kinds(t.last)], _KILL_SWITCH if halted else _OPEN)
        if exits is not None and len(exits):
            _exit_reasons(reason, t, flows, exits)
        columns = {
            "symbol": t.asset,
            "entry_row": t.entry_row,
            "exit_row": t.last_row,
            "size": (direction * np.rint(size)).astype(np.int64),
            "entry_price": entry_price,
            "exit_price": exit_price,
            "gross_pnl": gross,
            "fees": fees,
            "financing": financing,
            "net_pnl": net,
            "return": returns,
            "exit_reason": reason,
        }

    # What the excursions need, and not the flows and trades' run arrays, stays with the call.
    spans = (t.asset, t.entry_row, t.last_row)

    def whole() -> pd.DataFrame:
        with np.errstate(divide="ignore", invalid="ignore"):
            mae, mfe = _excursions(
                *spans,
                direction,
                entry_price,
                close if low is None else np.asarray(low, dtype=np.float64),
                close if high is None else np.asarray(high, dtype=np.float64),
                factors if split else None,
                factor_last,
            )
            excursions = {"mae": mae, "mfe": mfe, "mae_pct": mae / entry_price}
            excursions["mfe_pct"] = mfe / entry_price
        return _frame(index, symbols, columns | excursions)

    return _frame(index, symbols, columns, excursions=False), whole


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
    fills: pd.DataFrame,
    booked: np.ndarray | None,
    times: np.ndarray,
    symbols: pd.Index,
    lot: int,
    parents: bool,
) -> _Flows:
    """The booked fills summed per execution, as flows by symbol, then row.

    An order executes at one price for every venue, in fills of one side written one after
    the other. A symbol executes once a row, or twice when an exit attached to an order fills
    after it (asked for with `parents`): each run of fills of one symbol, time and (then)
    parent order is one execution.
    """
    parent = fills["parent_order_id"].to_numpy(np.int64) if parents else None
    asset, row, q, value, fee, parent = _engine.execution_runs(
        _ns(fills["timestamp"]),
        _asset_codes(fills["symbol"], symbols),
        fills["quantity"].to_numpy(np.int64),
        fills["price"].to_numpy(np.float64),
        fills["fee"].to_numpy(np.float64),
        booked,
        parent,
        times,
        len(symbols),
        lot,
    )
    return _Flows(asset=asset, row=row, q=q, value=value, fee=fee, parent=parent)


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

        column = {symbol: i for i, symbol in enumerate(symbols)}

        def cell(symbol: Any, when: int) -> int | None:
            # Times resolve to the first row at or after them.
            c, r = column.get(symbol), int(np.searchsorted(times, when))
            return None if c is None or r >= rows else r * cols + c

        # A roll moves the position of its first column into the second: the audit trail
        # names the second, the configuration both.
        rolled = set(self.roll_in[0].tolist())
        self.roll_out: dict[int, int] = {}  # cell rolled out of: the column rolled into
        for roll in config.future_rolls:
            into, out = cell(roll.to_symbol, roll.when), cell(roll.from_symbol, roll.when)
            if into is not None and out is not None and into in rolled:
                self.roll_out[out] = into % cols
        self.delisted: list[int] = []
        self.paid: list[tuple[int, float, bool]] = []  # cell, cash per unit, a dividend
        for action in config.corporate_actions:
            at = cell(action.symbol, action.when)
            if at is None:
                continue
            if action.kind == "delisting":
                self.delisted.append(at)
            elif action.kind in ("dividend", "spinoff") and action.amount != 0.0:
                self.paid.append((at, float(action.amount), action.kind == "dividend"))
        self.reinvested = bool(config.dividend_reinvestment)

    def cells(self, factors: np.ndarray) -> np.ndarray:
        """The cells where a step before the executions may have moved a position: splits,
        rolls, delistings, reinvested dividends, expiries."""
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
        income: np.ndarray,
        fees: np.ndarray,
        lot: int,
        close: np.ndarray,
    ) -> None:
        """Adds to each trade the dividend and spinoff cash its position received (`income`)
        and the cost of the rolls into it (`fees`)."""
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
    factors: np.ndarray,
    lot: int,
) -> _Flows:
    """Every flow of every position, by symbol, row and step within the row, with the
    positions before and after it.

    An execution leaves the position where the row's marking found it; what the book's own
    steps moved before the executions is the change from the row before that the executions
    do not explain.
    """
    rows, cols = positions.shape
    e = executions
    cell = e.row * cols
    cell += e.asset
    e.after = positions.ravel().take(cell)
    # Two executions in one cell (an exit after an order's): each but the last leaves the
    # position the later ones then move.
    if (cell[1:] == cell[:-1]).any():
        last = np.append(np.flatnonzero(cell[1:] != cell[:-1]), cell.size - 1)
        last = np.repeat(last, np.diff(last, prepend=-1))  # the last execution of each cell
        moved = np.cumsum(e.q)
        e.after -= moved[last] - moved
    e.before = e.after - e.q
    del cell
    parts = [e]
    key = e.asset * rows + e.row
    # The lots executed up to each execution, to sum a cell's executions.
    total = np.concatenate(([0], np.cumsum(e.q)))

    def executed(cells: np.ndarray) -> np.ndarray:
        """The lots executed in each cell."""
        wanted = (cells % cols) * rows + cells // cols
        return total[np.searchsorted(key, wanted, "right")] - total[np.searchsorted(key, wanted)]

    # Positions held before the first row (a run resumed from a snapshot) enter at its close.
    carried = positions[0] - executed(np.arange(cols))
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
        pre = positions[r, c] - executed(cells)
        if resumed:  # a carried position's first row is its own
            start[first] = pre[first]
        moved = pre != start
        r, c, start, pre, cells = r[moved], c[moved], start[moved], pre[moved], cells[moved]
        # Each cell is named by the step that leaves the clearest trace (later ones win).
        kind = np.full(r.size, _REINVEST, np.int64)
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
    row (the run's last row while it is open), and the trade of each flow: the one it enters
    or adds to (`of_flow`); a flow through zero exits the one before (`flip`)."""

    def __init__(self, flows: _Flows, rows: int) -> None:
        asset, before, after = flows.asset, flows.before, flows.after
        self.flip = np.sign(before)
        self.flip *= np.sign(after)
        self.flip = self.flip < 0
        opens = before == 0
        opens |= self.flip
        opens[:1] = True
        opens[1:] |= asset[1:] != asset[:-1]  # never run into the next symbol
        self.first = np.flatnonzero(opens)
        self.count = self.first.size
        self.of_flow = opens.astype(np.int64)  # a cumulative sum of bools would be slow
        np.cumsum(self.of_flow, out=self.of_flow)
        self.of_flow -= 1
        # A trade ends at the flow before the next one opens, or at the next one's flip.
        following = self.first[1:]
        through = np.append(
            self.flip[following] & (asset[following] == asset[following - 1]), False
        )
        self.last = np.append(following, asset.size) - 1 + through
        self.asset = asset[self.first]
        self.entry_row = flows.row[self.first]
        self.closed = through | (after[self.last] == 0)
        self.last_row = np.where(self.closed, flows.row[self.last], rows - 1)
        self.entry_stage = _STAGE[flows.kinds(self.first)]
        self.exit_stage = _STAGE[flows.kinds(self.last)]
        self.rows = rows
        self._keys: np.ndarray | None = None
        self._exited: np.ndarray | None = None

    @property
    def exited_by_flow(self) -> np.ndarray:
        """The trade each flow exits (or adds to, for entries)."""
        if self._exited is None:
            self._exited = self.of_flow - self.flip if self.flip.any() else self.of_flow
        return self._exited

    def sum(self, values: np.ndarray, exits: bool = False) -> np.ndarray:
        """Each trade's sum of `values`, one per flow: over the flows that enter or add to it,
        or (`exits`) over those that exit it."""
        return np.bincount(self.exited_by_flow if exits else self.of_flow, values, self.count)

    def flow_before(
        self, flows: _Flows, col: np.ndarray, row: np.ndarray, stage: int
    ) -> np.ndarray:
        """Index of the last flow of column `col` before step `stage` of `row` (-1: none)."""
        if self._keys is None:
            self._keys = (flows.asset * self.rows + flows.row) * _STAGES + flows.stages()
        at = np.searchsorted(self._keys, (col * self.rows + row) * _STAGES + stage) - 1
        other = (at >= 0) & (flows.asset[np.maximum(at, 0)] != col)
        return np.where(other, -1, at)


def _financing(flows: _Flows, t: _Trades, lot: int, close: np.ndarray, bps: float) -> np.ndarray:
    """The borrow charged on each short trade: on each row whose financing step found it open,
    its notional at the close times the row's rate (the engine's annual `bps` at 1/252 a row),
    as the engine charges it."""
    out = np.zeros(t.count)
    short = np.flatnonzero(flows.after[t.first] < 0)
    if bps == 0.0 or not short.size:
        return out
    first = t.entry_row[short] + (t.entry_stage[short] > _FINANCING)
    last = t.last_row[short] - (t.closed[short] & (t.exit_stage[short] < _FINANCING))
    length = last - first + 1
    charged = length > 0
    short, first, length = short[charged], first[charged], length[charged]
    if not short.size:
        return out
    row = _ranges(first, length)
    col = np.repeat(t.asset[short], length)
    held = flows.after[t.flow_before(flows, col, row, _FINANCING)]
    notional = np.abs((held * lot).astype(np.float64) * close[row, col])
    rate = (1e-4 * bps) / 252.0
    out[short] = rate * np.bincount(np.repeat(np.arange(short.size), length), notional)
    return out


def _excursions(
    asset: np.ndarray,
    entry_row: np.ndarray,
    last_row: np.ndarray,
    direction: np.ndarray,
    entry_price: np.ndarray,
    low: np.ndarray,
    high: np.ndarray,
    factors: np.ndarray | None,
    factor_last: np.ndarray | None,
) -> tuple[np.ndarray, np.ndarray]:
    """mae and mfe of each trade over the bars after its entry row up to its last row, in the
    units held at the end.

    Each trade's bars are one run of a column; the native kernel reads the matrices as they lie
    (row by row when the trades cover most cells), with no transposed copy.
    """
    lowest, highest = _engine.trade_extremes(
        low, high, factors, asset, entry_row, last_row, entry_price, factor_last
    )
    long = direction > 0
    mae = np.where(long, lowest - entry_price, entry_price - highest)
    mfe = np.where(long, highest - entry_price, entry_price - lowest)
    return mae, mfe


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
) -> tuple[pd.DataFrame, Callable[[], pd.DataFrame]]:
    """No trades, as `trade_figures` gives them."""
    return _frame(index, symbols, None, excursions=False), lambda: _frame(index, symbols, None)


def _frame(
    index: pd.DatetimeIndex, symbols: pd.Index, columns: dict | None, excursions: bool = True
) -> pd.DataFrame:
    """The trades frame of `columns` (None: no trades), without the excursions' columns
    unless `excursions`."""
    floats = np.zeros(0)
    if columns is None:
        ints = np.zeros(0, np.int64)
        columns = {name: ints for name in ("symbol", "entry_row", "exit_row", "size")}
        columns["exit_reason"] = ints
    times = index.as_unit("ns")
    entry_time = times.take(columns["entry_row"])
    exit_time = times.take(columns["exit_row"])
    data = {
        "symbol": pd.Categorical.from_codes(
            columns["symbol"], dtype=pd.CategoricalDtype(symbols.rename(None))
        ),
        "entry_time": entry_time,
        "exit_time": exit_time,
        "entry_row": columns["entry_row"],
        "exit_row": columns["exit_row"],
        "size": columns["size"],
        **{name: columns.get(name, floats) for name in COLUMNS[6:13]},
        "bars": columns["exit_row"] - columns["entry_row"],
        "duration": exit_time - entry_time,
        **{name: columns.get(name, floats) for name in COLUMNS[15:19] if excursions},
        "exit_reason": pd.Categorical.from_codes(
            columns["exit_reason"], dtype=pd.CategoricalDtype(list(EXIT_REASONS))
        ),
    }
    frame = pd.DataFrame(data, copy=False)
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
