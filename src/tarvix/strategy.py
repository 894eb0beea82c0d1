"""Strategies that see their own book: `Strategy`, and the loop that runs one.

May import: `tarvix._engine`, `tarvix.market`.

A strategy's `next()` runs after each bar closes and places orders; the loop hands them to the
engine session on the next bar, runs that bar, and calls `next()` again with the book the engine
produced. The engine never calls back into Python: this loop drives it a row at a time.

How a bar's orders reach the engine. A symbol works one order at a time (the engine keeps one
order per symbol), so the orders one `next()` places on a symbol are combined, in the order
placed: market orders (`buy`, `sell` without `limit` or `stop`, `order_target`, `close`) add up
to one market order for their net quantity, each sized after the ones placed before it; a limit,
stop or stop-limit order must be the symbol's only order of the bar (after any `cancel`). A new
order replaces the symbol's working order. Symbols execute in the order their first order of
the bar was placed, after the orders still working from earlier bars.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Hashable
from typing import Any

import numpy as np
import pandas as pd

from tarvix import _engine
from tarvix.market import Market

_LIMIT = _engine.ORDER_TYPES["limit"]

ORDER_COLUMNS = (
    "time",
    "symbol",
    "side",
    "size",
    "kind",
    "limit",
    "stop",
    "sl",
    "tp",
    "trail",
    "status",
    "filled",
    "price",
    "parent_order_id",
    "entry",
)
"""The columns of `Result.orders`, in order (see `Strategy`)."""
ORDER_KINDS = (
    "market",
    "limit",
    "stop",
    "stop-limit",
    "stop-loss",
    "take-profit",
    "trailing",
)
ORDER_STATUSES = ("filled", "partly filled", "cancelled", "rejected", "pending")
_EXIT_KINDS = {"stop_loss": "stop-loss", "take_profit": "take-profit", "trailing_stop": "trailing"}
_RESTING = frozenset(("limit", "stop", "stop-limit"))


class Strategy:
    """A strategy that places orders after each bar, seeing its own book.

    Subclass it: class attributes are the parameters (overridden by keyword when the class is
    called, and the grid of `tarvix.sweep` and `tarvix.walk_forward`); `init()` runs once
    before the first bar with the whole market (vectorised work such as indicators); `next()`
    runs after each bar closes and places orders. Run it with
    ``tarvix.backtest(market, MyStrategy(fast=5), config)``.

    Inside `next()`: `i` is the bar's row position and `time` its time; `data` is the market
    up to and including this bar (a later bar cannot be read through it); `position(symbol)`,
    `positions`, `cash`, `equity` and `fills` are the book as the engine left it at this bar's
    close. Orders placed in `next()` reach the engine on the next bar and execute there: market
    orders at its open (at its close when the market has no opens), limit and stop orders by
    the engine's rules, in the order placed; every cost, limit and risk rule of the
    configuration applies to them. See the module docstring for how several orders of one
    symbol on one bar are combined.

    Sizing: `size` is in lots, `value` in money. `fraction=f` (the default for `buy` and
    `sell` is 1) takes the largest whole number of lots n with n x lot_size x p x (1 + rate)
    <= f x available, where p is the price the order is expected at (the next bar's open, or
    close without opens; the limit or stop price for those orders), rate the configuration's
    cost per unit of notional (commission, the highest venue taker fee and the fixed
    slippage), and available the equity less the value of the positions still held (never
    below 0), both at p and after the orders placed before it on the same bar. Costs known only
    at execution (volume-share slippage, latency) are not foreseen: an order for all the money
    may then be refused for cash; use a fraction below 1.

    Exits: `sl` and `tp` (prices) and `trail` (a fraction) attach a stop-loss, take-profit
    and trailing stop to the position the order opens (or adds to). A stop fills at the worse
    of its level and the bar's open, a take-profit at the better; when both are touched in one
    bar the stop fills. They are live on the entry bar when the entry filled at the open. When
    one fills the others are cancelled; `close` cancels them too.

    Parameters
    ----------
    **params
        Values for the class's parameters.

    Raises
    ------
    TypeError
        When a keyword is not a parameter of the class.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> index = pd.date_range("2024-01-01", periods=4)
    >>> close = pd.DataFrame({"A": [10.0, 11.0, 12.0, 13.0]}, index=index)
    >>> market = tarvix.Market.from_frames(close, open=close - 0.5)
    >>> class BuyOnce(tarvix.Strategy):
    ...     size = 5
    ...     def next(self):
    ...         if self.i == 0:
    ...             self.buy(size=self.size)
    >>> result = tarvix.backtest(market, BuyOnce(size=3), max_position=100,
    ...                          slippage_model="none")
    >>> result.positions["A"].tolist()
    [0, 3, 3, 3]
    >>> result.orders[["side", "size", "kind", "status", "price"]].values.tolist()
    [['buy', 3, 'market', 'filled', 10.5]]
    """

    i: int | None = None
    _run: _Run | None = None

    def __init__(self, **params: Any) -> None:
        allowed = type(self).parameters()
        for name, value in params.items():
            if name not in allowed:
                known = ", ".join(allowed) or "none"
                raise TypeError(
                    f"{type(self).__name__} has no parameter {name!r}; its parameters (class "
                    f"attributes) are: {known}"
                )
            setattr(self, name, value)

    @classmethod
    def parameters(cls) -> dict[str, Any]:
        """The parameters of the class and their defaults.

        Returns
        -------
        dict
            The public class attributes of the subclasses that are not functions, properties
            or other descriptors, in definition order.

        Raises
        ------
        TypeError
            When a parameter shadows a name of `Strategy` itself.

        Examples
        --------
        >>> import tarvix
        >>> class Cross(tarvix.Strategy):
        ...     fast = 10
        ...     slow = 30
        >>> Cross.parameters()
        {'fast': 10, 'slow': 30}
        """
        found: dict[str, Any] = {}
        for klass in reversed(cls.__mro__):
            if klass is Strategy or not issubclass(klass, Strategy):
                continue
            for name, value in vars(klass).items():
                if name.startswith("_") or callable(value) or hasattr(value, "__get__"):
                    continue
                if hasattr(Strategy, name):
                    raise TypeError(
                        f"{cls.__name__}.{name} shadows Strategy.{name}: rename the parameter"
                    )
                found[name] = value
        return found

    def __repr__(self) -> str:
        shown = ", ".join(f"{k}={getattr(self, k)!r}" for k in type(self).parameters())
        return f"{type(self).__name__}({shown})"

    # ---- what a subclass writes ----

    def init(self) -> None:
        """Runs once before the first bar; `data` is then the whole market (see `Strategy`).

        Examples
        --------
        >>> import tarvix
        >>> tarvix.Strategy().init() is None
        True
        """

    def next(self) -> None:
        """Runs after each bar closes; place orders here (see `Strategy`).

        Examples
        --------
        >>> import tarvix
        >>> tarvix.Strategy().next() is None
        True
        """

    # ---- the book ----

    def _current(self) -> _Run:
        run = self._run
        if run is None:
            raise RuntimeError(
                "the book and orders exist while a backtest runs the strategy: call "
                "tarvix.backtest(market, strategy, ...)"
            )
        return run

    @property
    def time(self) -> pd.Timestamp:
        """The time of the current bar.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [1.0, 2.0]},
        ...     index=pd.date_range("2024-01-01", periods=2)))
        >>> class Times(tarvix.Strategy):
        ...     def init(self):
        ...         self.seen = []
        ...     def next(self):
        ...         self.seen.append(str(self.time.date()))
        >>> strategy = Times()
        >>> _ = tarvix.backtest(market, strategy)
        >>> strategy.seen
        ['2024-01-01', '2024-01-02']
        """
        run = self._current()
        if self.i is None:
            raise RuntimeError("time is the current bar's, which init() has none of")
        return run.market.index[self.i]

    @property
    def data(self) -> Data:
        """The market up to and including the current bar (all of it in `init`); see `Data`."""
        return self._current().data

    @property
    def cash(self) -> float:
        """Cash at the current bar's close."""
        return self._current().session.cash

    @property
    def equity(self) -> float:
        """Equity (cash plus positions at the close) at the current bar's close."""
        return self._current().session.equity

    @property
    def positions(self) -> pd.Series:
        """Lots held per symbol at the current bar's close."""
        run = self._current()
        return pd.Series(run.session.positions, index=run.market.symbols, name="position")

    def position(self, symbol: Hashable | None = None) -> int:
        """Lots held of one symbol at the current bar's close.

        Parameters
        ----------
        symbol : hashable, optional
            The symbol; may be left out when the market has one symbol.

        Returns
        -------
        int
            Signed lots (negative: short).

        Raises
        ------
        ValueError
            When the symbol is not in the market, or left out on a market of several.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [1.0, 2.0, 3.0]},
        ...     index=pd.date_range("2024-01-01", periods=3)))
        >>> class Hold(tarvix.Strategy):
        ...     def init(self):
        ...         self.held = []
        ...     def next(self):
        ...         self.held.append(self.position())
        ...         if self.i == 0:
        ...             self.buy(size=2)
        >>> strategy = Hold()
        >>> _ = tarvix.backtest(market, strategy, max_position=10)
        >>> strategy.held
        [0, 2, 2]
        """
        run = self._current()
        return int(run.session.positions[run.column(symbol)])

    @property
    def fills(self) -> pd.DataFrame:
        """The fills of the current bar: symbol, quantity (lots, signed), price, fee,
        parent_order_id (the engine order, as in `Result.orders`) and order_id."""
        return self._current().session.new_fills()

    # ---- orders ----

    def buy(
        self,
        symbol: Hashable | None = None,
        *,
        size: float | None = None,
        fraction: float | None = None,
        value: float | None = None,
        limit: float | None = None,
        stop: float | None = None,
        sl: float | None = None,
        tp: float | None = None,
        trail: float | None = None,
    ) -> int:
        """Places a buy order for the next bar.

        Parameters
        ----------
        symbol : hashable, optional
            The symbol; may be left out when the market has one symbol.
        size, fraction, value : float, optional
            Lots; a fraction of the money available; or money. At most one; none means
            ``fraction=1`` (see `Strategy` for the sizing).
        limit, stop : float, optional
            A limit price, a stop price, or both (a stop-limit order).
        sl, tp : float, optional
            Stop-loss and take-profit prices attached to the position the order opens: a
            buy's stop-loss lies below its price and its take-profit above.
        trail : float, optional
            A trailing stop attached to that position: the fraction below the best price
            since entry.

        Returns
        -------
        int
            The order's row in `Result.orders`.

        Raises
        ------
        ValueError
            When a value is out of range, the symbol unknown, or the order cannot share the
            bar with the symbol's other orders (the message says what to do).
        TypeError
            When several of size, fraction and value are given.
        RuntimeError
            Outside `next()`.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> index = pd.date_range("2024-01-01", periods=3)
        >>> close = pd.DataFrame({"A": [100.0, 100.0, 100.0]}, index=index)
        >>> market = tarvix.Market.from_frames(close, open=close)
        >>> class Half(tarvix.Strategy):
        ...     def next(self):
        ...         if self.i == 0:
        ...             self.buy(fraction=0.5, sl=90.0, tp=120.0)
        >>> result = tarvix.backtest(market, Half(), starting_cash=1000.0, max_position=100,
        ...                          slippage_model="none")
        >>> result.positions["A"].tolist()
        [0, 5, 5]
        >>> result.orders["kind"].tolist(), result.orders["status"].tolist()
        (['market', 'stop-loss', 'take-profit'], ['filled', 'pending', 'pending'])
        """
        return self._current().place(
            self, 1, symbol, size, fraction, value, limit, stop, sl, tp, trail
        )

    def sell(
        self,
        symbol: Hashable | None = None,
        *,
        size: float | None = None,
        fraction: float | None = None,
        value: float | None = None,
        limit: float | None = None,
        stop: float | None = None,
        sl: float | None = None,
        tp: float | None = None,
        trail: float | None = None,
    ) -> int:
        """Places a sell order for the next bar: the mirror of `buy` (a short's stop-loss
        lies above its price, its take-profit below, its trailing stop above the best price).

        Parameters
        ----------
        symbol, size, fraction, value, limit, stop, sl, tp, trail
            As for `buy`.

        Returns
        -------
        int
            The order's row in `Result.orders`.

        Raises
        ------
        ValueError, TypeError, RuntimeError
            As `buy`.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> index = pd.date_range("2024-01-01", periods=3)
        >>> close = pd.DataFrame({"A": [100.0, 100.0, 100.0]}, index=index)
        >>> market = tarvix.Market.from_frames(close)
        >>> class Short(tarvix.Strategy):
        ...     def next(self):
        ...         if self.i == 0:
        ...             self.sell(size=4)
        >>> tarvix.backtest(market, Short(), max_position=10).positions["A"].tolist()
        [0, -4, -4]
        """
        return self._current().place(
            self, -1, symbol, size, fraction, value, limit, stop, sl, tp, trail
        )

    def order_target(
        self,
        symbol: Hashable | None = None,
        *,
        size: float | None = None,
        value: float | None = None,
        percent: float | None = None,
    ) -> int:
        """Places a market order that brings a symbol's position to a target.

        Parameters
        ----------
        symbol : hashable, optional
            The symbol; may be left out when the market has one symbol.
        size, value, percent : float, optional
            The target in lots (signed), in money, or as a fraction of equity (negative:
            short); exactly one. Money and fractions become whole lots towards zero at the
            expected price.

        Returns
        -------
        int
            The order's row in `Result.orders`.

        Raises
        ------
        ValueError, TypeError, RuntimeError
            As `buy`; TypeError also when none or several targets are given.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> index = pd.date_range("2024-01-01", periods=3)
        >>> close = pd.DataFrame({"A": [10.0, 10.0, 10.0], "B": [20.0, 20.0, 20.0]}, index=index)
        >>> market = tarvix.Market.from_frames(close)
        >>> class Weights(tarvix.Strategy):
        ...     def next(self):
        ...         if self.i == 0:
        ...             self.order_target("A", percent=0.5)
        ...             self.order_target("B", value=-200.0)
        >>> result = tarvix.backtest(market, Weights(), starting_cash=1000.0, max_position=100,
        ...                          slippage_model="none")
        >>> result.positions.iloc[-1].tolist()
        [50, -10]
        """
        given = [x for x in (size, value, percent) if x is not None]
        if len(given) != 1:
            raise TypeError("order_target takes exactly one of size, value and percent")
        run = self._current()
        if size is not None:
            target = ("size", _whole(size, "size", allow_negative=True))
        elif value is not None:
            target = ("value", _finite(value, "value"))
        else:
            target = ("percent", _finite(percent, "percent"))
        return run.queue_target(self, symbol, target)

    def close(self, symbol: Hashable | None = None) -> list[int]:
        """Closes a symbol's position on the next bar, or every position; cancels the
        symbol's working order and the exits of its position.

        Parameters
        ----------
        symbol : hashable, optional
            The symbol; None closes every symbol that holds a position (or the only symbol).

        Returns
        -------
        list of int
            The rows of the closing orders in `Result.orders`.

        Raises
        ------
        ValueError, RuntimeError
            As `buy`.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> index = pd.date_range("2024-01-01", periods=4)
        >>> close = pd.DataFrame({"A": [10.0, 11.0, 12.0, 13.0]}, index=index)
        >>> class InAndOut(tarvix.Strategy):
        ...     def next(self):
        ...         if self.i == 0:
        ...             self.buy(size=1)
        ...         elif self.i == 1:
        ...             self.close()
        >>> result = tarvix.backtest(tarvix.Market.from_frames(close), InAndOut())
        >>> result.positions["A"].tolist()
        [0, 1, 0, 0]
        """
        run = self._current()
        if symbol is None and not run.single:
            held = np.flatnonzero(run.session.positions)
            return [run.queue_target(self, c, ("close", 0), by_column=True) for c in held]
        return [run.queue_target(self, symbol, ("close", 0))]

    def cancel(self, symbol: Hashable | None = None) -> None:
        """Cancels a symbol's working order (or every symbol's), and the orders placed for it
        on this bar; the exits of its position stay.

        Parameters
        ----------
        symbol : hashable, optional
            The symbol; None cancels every symbol's orders.

        Raises
        ------
        ValueError, RuntimeError
            As `buy`.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> index = pd.date_range("2024-01-01", periods=4)
        >>> close = pd.DataFrame({"A": [10.0, 10.0, 10.0, 9.0]}, index=index)
        >>> class Changed(tarvix.Strategy):
        ...     def next(self):
        ...         if self.i == 0:
        ...             self.buy(size=1, limit=9.5)
        ...         elif self.i == 1:
        ...             self.cancel()
        >>> result = tarvix.backtest(tarvix.Market.from_frames(close), Changed())
        >>> result.orders["status"].tolist(), result.positions["A"].tolist()
        (['cancelled'], [0, 0, 0, 0])
        """
        run = self._current()
        if symbol is None:
            for c in range(len(run.market.symbols)):
                run.queue_cancel(self, c)
        else:
            run.queue_cancel(self, run.column(symbol))


class Data:
    """The market as a strategy sees it: rows up to and including the current bar.

    Each field is a DataFrame (times x symbols) of those rows only, so reading a later bar
    through it fails as reading past the end of any frame does (``IndexError``,
    ``KeyError``). `open` is None when the market has no opens.

    Parameters
    ----------
    market : Market
        The whole market.
    end : int
        One past the last row shown.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> from tarvix.strategy import Data
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [1.0, 2.0, 3.0]},
    ...     index=pd.date_range("2024-01-01", periods=3)))
    >>> data = Data(market, 2)
    >>> data.close["A"].tolist(), len(data)
    ([1.0, 2.0], 2)
    """

    def __init__(self, market: Market, end: int) -> None:
        self._market = market
        self._end = end  # the loop moves it on every bar
        # The frames shown, with the end each was cut at.
        self._frames: dict[str, tuple[int, pd.DataFrame]] = {}

    def _field(self, name: str) -> pd.DataFrame:
        end, frame = self._frames.get(name, (-1, None))
        if end != self._end or frame is None:
            frame = getattr(self._market, name)
            if self._end < len(frame):  # init() sees the whole market
                frame = frame.iloc[: self._end]
            self._frames[name] = (self._end, frame)
        return frame

    def __len__(self) -> int:
        return self._end

    @property
    def index(self) -> pd.DatetimeIndex:
        """The times of the rows shown."""
        return self._market.index[: self._end]

    @property
    def symbols(self) -> pd.Index:
        """The market's symbols."""
        return self._market.symbols

    @property
    def open(self) -> pd.DataFrame | None:
        """Opens, or None when the market has none."""
        return self._field("open") if self._market.has_open else None

    @property
    def close(self) -> pd.DataFrame:
        """Closes."""
        return self._field("close")

    @property
    def high(self) -> pd.DataFrame:
        """Highs."""
        return self._field("high")

    @property
    def low(self) -> pd.DataFrame:
        """Lows."""
        return self._field("low")

    @property
    def volume(self) -> pd.DataFrame:
        """Volumes."""
        return self._field("volume")

    @property
    def bid(self) -> pd.DataFrame:
        """Bids."""
        return self._field("bid")

    @property
    def ask(self) -> pd.DataFrame:
        """Asks."""
        return self._field("ask")

    def __repr__(self) -> str:
        return f"<Data: rows 0..{self._end - 1} of {self._market!r}>"


class _Order:
    """One order as placed, and what became of it."""

    __slots__ = (
        "number",
        "row",
        "column",
        "side",
        "kind",
        "sizing",
        "limit",
        "stop",
        "sl",
        "tp",
        "trail",
        "exits",
        "lots",
        "reached",
        "parent_order_id",
    )

    def __init__(self, number: int, row: int, column: int, side: int, kind: str, sizing: tuple):
        self.number = number
        self.row = row  # the bar it was placed on
        self.column = column
        self.side = side  # +1 buy, -1 sell, 0 decided when sized (targets)
        self.kind = kind  # one of ORDER_KINDS, "target", "close" or "cancel"
        self.sizing = sizing  # ("size" | "fraction" | "value" | "percent" | "close", amount)
        self.limit = self.stop = self.sl = self.tp = self.trail = math.nan
        self.exits = False  # whether it attaches any of sl, tp and trail
        self.lots = 0  # signed lots, once sized
        self.reached = -1  # the row it reached the engine on
        self.parent_order_id = 0


class _Run:
    """A strategy's run: the session, the queue of the bar's orders and every order placed."""

    def __init__(self, market: Market, session: _engine.Session, end_row: int) -> None:
        self.market = market
        self.session = session
        self.data = Data(market, end_row)
        self.orders: list[_Order] = []
        self.queue: list[_Order] = []
        self.row = -1  # orders may be placed while row >= 0 (in next())
        self.single = len(market.symbols) == 1
        self.close = market.matrix("close")
        self.reference = market.matrix("open") if market.has_open else self.close
        self.lot_size = session.lot_size
        self.rate = session.cost_rate
        # The arrays of a row's orders, one value per symbol each, which the session keeps
        # and clears after each row: filled in place for every row that orders.
        row = session.row
        self.targets, self.types, self.new = row.target_positions, row.order_types, row.new_orders
        self.prices = (
            row.limit_prices,
            row.stop_prices,
            row.stop_losses,
            row.take_profits,
            row.trailing_stops,
        )
        self.execution = row.execution_order

    # ---- placing ----

    def column(self, symbol: Hashable | None) -> int:
        symbols = self.market.symbols
        if symbol is None:
            if self.single:
                return 0
            raise ValueError(
                f"give the symbol: the market has {len(symbols)} symbols "
                f"({', '.join(map(str, symbols[:5]))}{', ...' if len(symbols) > 5 else ''})"
            )
        try:
            found = symbols.get_loc(symbol)
        except (KeyError, TypeError):
            found = None
        if not isinstance(found, (int, np.integer)):
            raise ValueError(
                f"unknown symbol {symbol!r}: the market's symbols are "
                f"{', '.join(map(str, symbols[:10]))}{', ...' if len(symbols) > 10 else ''}"
            )
        return int(found)

    def _new(self, strategy: Strategy, column: int, side: int, kind: str, sizing: tuple) -> _Order:
        if self.row < 0:
            raise RuntimeError("place orders in next(): init() runs before the first bar")
        order = _Order(len(self.orders), self.row, column, side, kind, sizing)
        # A symbol works one order at a time: a limit or stop order must be its only order
        # of the bar, since the market orders around it could not trade beside it.
        same = self.queue and [o for o in self.queue if o.column == column and o.kind != "cancel"]
        if same and (kind in _RESTING or any(o.kind in _RESTING for o in same)):
            name = self.market.symbols[column]
            raise ValueError(
                f"{name!r}: a limit or stop order cannot share a bar with other orders of the "
                f"same symbol (a symbol works one order at a time); place it on another bar, "
                f"or first call cancel({name!r}) to drop this bar's others"
            )
        return order

    def place(
        self,
        strategy: Strategy,
        side: int,
        symbol: Hashable | None,
        size: float | None,
        fraction: float | None,
        value: float | None,
        limit: float | None,
        stop: float | None,
        sl: float | None,
        tp: float | None,
        trail: float | None,
    ) -> int:
        if (size is not None) + (fraction is not None) + (value is not None) > 1:
            raise TypeError("give at most one of size, fraction and value")
        if size is not None:
            sizing: tuple = ("size", _whole(size, "size"))
        elif value is not None:
            sizing = ("value", _positive(value, "value"))
        else:
            sizing = ("fraction", 1.0 if fraction is None else _positive(fraction, "fraction"))
        column = self.column(symbol)
        kind = _entry_kind(limit, stop)
        order = self._new(strategy, column, side, kind, sizing)
        if limit is not None:
            order.limit = _positive(limit, "limit")
        if stop is not None:
            order.stop = _positive(stop, "stop")
        if trail is not None:
            order.trail = _positive(trail, "trail")
            if order.trail >= 1.0:
                raise ValueError(f"trail is a fraction of the best price: below 1, not {trail}")
        if sl is not None or tp is not None:
            price = order.limit if limit is not None else order.stop
            if math.isnan(price):
                price = float(self.close[self.row, column])
            order.sl = math.nan if sl is None else _positive(sl, "sl")
            order.tp = math.nan if tp is None else _positive(tp, "tp")
            low, high = (order.sl, order.tp) if side > 0 else (order.tp, order.sl)
            if not (math.isnan(low) or low < price) or not (math.isnan(high) or price < high):
                what = "a buy's sl below" if side > 0 else "a sell's sl above"
                raise ValueError(
                    f"sl and tp must lie on either side of the order's price: {what} "
                    f"{price} and its tp on the other side (sl={sl}, tp={tp})"
                )
        order.exits = sl is not None or tp is not None or trail is not None
        self.queue.append(order)
        self.orders.append(order)
        return order.number

    def queue_target(
        self, strategy: Strategy, symbol: Any, target: tuple, by_column: bool = False
    ) -> int:
        column = symbol if by_column else self.column(symbol)
        kind = "close" if target[0] == "close" else "target"
        order = self._new(strategy, column, 0, kind, target)
        self.queue.append(order)
        self.orders.append(order)
        return order.number

    def queue_cancel(self, strategy: Strategy, column: int) -> None:
        if self.row < 0:
            raise RuntimeError("place orders in next(): init() runs before the first bar")
        for order in self.queue:
            if order.column == column and order.kind != "cancel":
                order.reached = -2  # dropped before reaching the engine
        self.queue = [o for o in self.queue if o.column != column]
        self.queue.append(_Order(-1, self.row, column, 0, "cancel", ("close", 0)))

    # ---- reaching the engine ----

    def submit(self, r: int) -> None:
        """Runs row r with the queued orders, sized against the book as it stands."""
        queue, self.queue = self.queue, []
        session = self.session
        lot, rate = self.lot_size, self.rate
        p = self.reference[r]
        positions = session.positions
        cash = session.cash
        targets, types, new = self.targets, self.types, self.new
        targets[:] = positions
        limits, stops, sls, tps, trails = self.prices
        first: dict[int, None] = {}  # the symbols ordered, in the order of their first order
        placed: dict[int, list[_Order]] = {}
        for order in queue:
            c = order.column
            first[c] = None
            new[c] = 1
            kind = order.kind
            if kind == "cancel":
                continue
            placed.setdefault(c, []).append(order)
            order.reached = r
            if kind in _RESTING:
                limit = order.limit
                price = order.stop if math.isnan(limit) else limit
                q = self._lots(order, positions, cash, price, p)
                targets[c] = positions[c] + q
                if not math.isnan(limit):
                    types[c] = _LIMIT
                limits[c] = limit
                stops[c] = order.stop
            else:
                price = float(p[c])  # a float: NumPy scalars cost more to work with
                q = self._lots(order, positions, cash, price, p)
                positions[c] += q
                notional = float(q * lot) * price
                cash -= notional + abs(notional) * rate
                targets[c] = positions[c]
            order.lots = q
            if order.exits:
                sls[c], tps[c], trails[c] = order.sl, order.tp, order.trail
        # Symbols whose only orders came to nothing keep their working order.
        for c, orders in placed.items():
            if all(o.lots == 0 and o.kind not in ("close", "target") for o in orders):
                new[c] = 0
        if not self.single:  # one symbol's order is always [0]
            self.execution[:] = [c for c in range(len(positions)) if c not in first] + list(first)
        submitted = session.advance()
        for c, orders in placed.items():
            parent = int(submitted[c])
            for order in orders:
                order.parent_order_id = parent

    def _lots(
        self, order: _Order, positions: np.ndarray, cash: float, price: float, p: np.ndarray
    ) -> int:
        """Signed lots of an order against the book projected so far on this bar."""
        lot = self.lot_size
        how, amount = order.sizing
        c = order.column
        if how == "size":
            if order.kind == "target":
                return int(amount) - int(positions[c])
            return order.side * int(amount)
        if how == "close":
            return -int(positions[c])
        unit = float(lot) * price
        if not unit > 0:
            return 0
        held, gross = self._held(positions, p)
        equity = cash + held
        if how in ("value", "percent"):
            money = amount if how == "value" else amount * equity
            lots = int(money / unit)  # towards zero
            if order.kind == "target":
                return lots - int(positions[c])
            return order.side * lots
        # A fraction of what is available: equity less the value of the positions held.
        available = max(0.0, equity - gross)
        budget = amount * available
        cost = unit * (1.0 + self.rate)
        n = int(budget // cost) if cost > 0 else 0
        while n > 0 and n * cost > budget:
            n -= 1
        while (n + 1) * cost <= budget:
            n += 1
        return order.side * n

    def _held(self, positions: np.ndarray, p: np.ndarray) -> tuple[float, float]:
        """The value of the positions at prices p, and the sum of its absolute values."""
        if len(positions) == 1:
            # The sums of one value, as NumPy gives them (from 0.0), without its cost per call.
            value = float(positions[0]) * float(self.lot_size) * float(p[0])
            return 0.0 + value, 0.0 + abs(value)
        values = positions.astype(np.float64) * float(self.lot_size) * p
        return float(values.sum()), float(np.abs(values).sum())


def _entry_kind(limit: float | None, stop: float | None) -> str:
    if limit is not None and stop is not None:
        return "stop-limit"
    if limit is not None:
        return "limit"
    if stop is not None:
        return "stop"
    return "market"


def _finite(value: Any, name: str) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, not {value!r}") from None
    if not math.isfinite(number):
        raise ValueError(f"{name} must be a finite number, not {value!r}")
    return number


def _positive(value: Any, name: str) -> float:
    number = _finite(value, name)
    if not number > 0:
        raise ValueError(f"{name} must be above 0, not {value!r}")
    return number


def _whole(value: Any, name: str, allow_negative: bool = False) -> int:
    number = _finite(value, name)
    if number != int(number) or (not allow_negative and number <= 0):
        what = "a whole number of lots" + ("" if allow_negative else " above 0")
        raise ValueError(
            f"{name} must be {what}, not {value!r}; for money use value=, for a share of the "
            "money fraction= (or percent= in order_target)"
        )
    return int(number)


# ---- the loop ----


def run_strategy(
    strategy: Strategy,
    market: Market,
    orders: _engine.Orders,
    config: _engine.NativeConfig,
    options: Any,
    snapshot: _engine.NativeSnapshot | None,
    extension_snapshot: Any,
    start_row: int,
    end_row: int,
) -> _engine.Span:
    """Runs a strategy over rows of a market: `init()` once, then a row and `next()` per bar.

    `tarvix.backtest` calls this for a strategy; it is the loop that drives the engine
    session.

    Parameters
    ----------
    strategy : Strategy
        The strategy, which the run uses (its attributes set in `init` stay on it).
    market : Market
        The market; `init()` sees its rows before `end_row`.
    orders : tarvix._engine.Orders
        The run's tradable mask and per-symbol limits (its order matrices are not used).
    config : _tarvix.BacktestConfig
        The configuration.
    options : _tarvix.ExtensionOptions
        The engine's extension options (leverage against equity, fees per unit and order).
    snapshot : _tarvix.EngineSnapshot or None
        A book to continue from.
    extension_snapshot : dict or None
        The state of the exits on that book's positions (`Result.extension`).
    start_row, end_row : int
        The rows to run.

    Returns
    -------
    tarvix._engine.Span
        The run, with its `orders` (`ORDER_COLUMNS`) and `exits` frames (functions that make
        them when first read) and its `extension`.

    Raises
    ------
    Exception
        Whatever the strategy raises, with a note naming the method and the bar.

    Examples
    --------
    >>> import numpy as np, pandas as pd, tarvix
    >>> from tarvix import _engine
    >>> from tarvix.strategy import run_strategy
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [1.0, 2.0]},
    ...     index=pd.date_range("2024-01-01", periods=2)))
    >>> nothing = _engine.Orders(*[np.empty((0, 0))] * 3, np.empty(0, np.uint8),
    ...                          np.empty(0, np.int64), np.empty(0))
    >>> span = run_strategy(tarvix.Strategy(), market, nothing, _engine.native_config({}),
    ...                     _engine.ExtensionOptions(), None, None, 0, 2)
    >>> span.equity.tolist(), len(span.frames["orders"]())  # the orders frame, made when read
    ([1000000.0, 1000000.0], 0)
    """
    if not isinstance(strategy, Strategy):
        raise TypeError(f"strategy must be a tarvix.Strategy, not {type(strategy).__name__}")
    runs: list[_Run] = []

    def drive(session: _engine.Session) -> None:
        run = _Run(market, session, end_row)
        runs.append(run)
        strategy._run = run
        strategy.i = None
        name = type(strategy).__name__
        try:
            try:
                strategy.init()
            except Exception as error:
                error.add_note(f"raised in {name}.init(), before the first bar")
                raise
            on_row = strategy.next
            tradable = orders.tradable_mask
            data = run.data
            for r in range(start_row, end_row):
                # Orders reach the engine on the next row that trades; a row without any runs
                # when the session next needs it.
                if run.queue and (not len(tradable) or tradable[r]):
                    run.submit(r)
                strategy.i = run.row = r
                session.due = data._end = r + 1
                try:
                    on_row()
                except Exception as error:
                    error.add_note(f"raised in {name}.next() at bar {r} ({market.index[r]})")
                    raise
        finally:
            run.row = -1

    span = _engine.run_span(
        market,
        orders,
        config,
        snapshot,
        start_row,
        end_row,
        options,
        at_open=market.has_open,
        extension=extension_snapshot,
        drive=drive,
    )
    run = runs[0]
    # Made when first read: a run whose orders nobody reads does not pay for their frame.
    span.frames["orders"] = functools.partial(
        _orders_frame, run, span, run.session.exits, span.extension
    )
    return span


def _orders_frame(
    run: _Run, span: _engine.Span, exits: list[dict[str, Any]], extension: Any
) -> pd.DataFrame:
    """One row per order placed (and per exit attached), with what became of it."""
    market = run.market
    cols = len(market.symbols)
    fills = _engine.record_arrays(
        span.raw, "fills", cols, ["timestamp", "parent_order_id", "quantity", "price", "booked"]
    )
    events = _engine.record_arrays(
        span.raw, "events", cols, ["timestamp", "parent_order_id", "type", "symbol"]
    )
    # Executions refused for cash keep their fill records; they moved nothing.
    booked = fills["booked"]
    parents = fills["parent_order_id"][booked]
    lots = np.abs(fills["quantity"][booked]).astype(np.float64)
    ids, where = np.unique(parents, return_inverse=True)
    lots_sum = np.bincount(where, weights=lots, minlength=len(ids))
    money = np.bincount(where, weights=lots * fills["price"][booked], minlength=len(ids))
    first = np.full(len(ids), np.iinfo(np.int64).max)
    np.minimum.at(first, where, fills["timestamp"][booked])
    ids_list = ids.tolist()
    lots_of = dict(zip(ids_list, lots_sum.tolist(), strict=True))
    price_of = dict(zip(ids_list, (money / np.maximum(lots_sum, 1)).tolist(), strict=True))
    first_fill = dict(zip(ids_list, first.tolist(), strict=True))
    types = events["type"]
    refused_ids = set(events["parent_order_id"][types == _CASH_REFUSAL].tolist())
    rejected = np.isin(types, _REJECTIONS)
    rejected_cells = set(
        zip(
            events["timestamp"][rejected].tolist(), events["symbol"][rejected].tolist(), strict=True
        )
    )
    pending = _live_orders(span.snapshot)
    timestamps = market.timestamps

    def filled_of(parent: int) -> tuple[int, float]:
        if parent in lots_of:
            return int(lots_of[parent]), price_of[parent]
        return 0, math.nan

    records = []
    netted: dict[int, list[_Order]] = {}
    for order in run.orders:
        if order.parent_order_id:
            netted.setdefault(order.parent_order_id, []).append(order)
    for order in run.orders:
        side = order.side if order.side else (1 if order.lots >= 0 else -1)
        size = abs(order.lots) if order.sizing[0] != "size" else int(order.sizing[1])
        kind = order.kind if order.kind in ORDER_KINDS else "market"
        parent = order.parent_order_id
        filled, price = 0, math.nan
        if order.reached < 0:
            status = "cancelled"
        elif parent == 0:
            stamp = int(timestamps[order.reached])
            if order.lots == 0:
                status = "cancelled" if order.kind in ("close", "target") else "rejected"
            elif (stamp, order.column) in rejected_cells:
                status = "rejected"
            else:
                status = "cancelled"
        else:
            done, price = filled_of(parent)
            group = netted[parent]
            net = abs(sum(o.lots for o in group))
            share = 1.0 if net == 0 or done >= net else done / net
            filled = abs(order.lots) if share == 1.0 else int(abs(order.lots) * share)
            if net == 0:
                price = float(run.reference[order.reached, order.column])
            if share == 1.0:
                status = "filled"
            elif parent in pending:
                status = "partly filled" if filled else "pending"
            elif filled:
                status = "partly filled"
            else:
                status = "rejected" if parent in refused_ids else "cancelled"
        records.append(
            (
                order.row,
                order.column,
                "buy" if side > 0 else "sell",
                size,
                kind,
                order.limit,
                order.stop,
                order.sl,
                order.tp,
                order.trail,
                status,
                filled,
                price,
                parent,
                -1,
            )
        )
    records.extend(_exit_records(run, exits, extension, first_fill, filled_of, span.snapshot))
    columns = zip(*records, strict=True) if records else [[]] * len(ORDER_COLUMNS)
    return _typed(dict(zip(ORDER_COLUMNS, columns, strict=True)), market.index, market.symbols)


_CASH_REFUSAL = _engine.EVENT_TYPES.index("ORDER_REJECTED_CASH")
_REJECTIONS = [i for i, name in enumerate(_engine.EVENT_TYPES) if name.startswith("ORDER_REJECTED")]


def _live_orders(snapshot: Any) -> set[int]:
    return {
        parent
        for parent, active in zip(
            snapshot.pending_parent_order_ids, snapshot.pending_active, strict=True
        )
        if active
    }


def _exit_records(
    run: _Run,
    exits: list[dict[str, Any]],
    extension: Any,
    first_fill: dict[int, int],
    filled_of: Any,
    snapshot: Any,
) -> list[tuple]:
    """The rows of the exits attached to orders: each given exit of each order."""
    market = run.market
    carriers = [o for o in run.orders if o.parent_order_id and o.exits]
    if not carriers:
        return []
    timestamps = market.timestamps
    opens = market.has_open
    entered = {}
    for order in carriers:
        if order.parent_order_id in first_fill:
            stamp = first_fill[order.parent_order_id]
            entered[order.number] = int(np.searchsorted(timestamps, stamp))
    # Each exit that fired belongs to the last order with exits that entered before it.
    fired: dict[int, dict[str, Any]] = {}
    for event in exits:
        candidates = [
            o
            for o in carriers
            if o.column == event["asset"] and _before(entered.get(o.number), event["row"], opens)
        ]
        if candidates:
            fired[max(candidates, key=lambda o: (entered[o.number], o.number)).number] = event
    # Exits still live at the end belong to the last such order of a symbol still held.
    live: set[int] = set()
    attached = extension["exits_attached"] if extension else []
    for c in range(len(market.symbols)):
        if c < len(attached) and attached[c] and snapshot.positions[c] != 0:
            held = [o for o in carriers if o.column == c and o.number in entered]
            if held:
                live.add(max(held, key=lambda o: (entered[o.number], o.number)).number)
    working = _live_orders(snapshot)
    records = []
    for order in carriers:
        event = fired.get(order.number)
        side = "sell" if order.lots > 0 else "buy"
        for name, limit, stop, trail in (
            ("stop-loss", math.nan, order.sl, math.nan),
            ("take-profit", order.tp, math.nan, math.nan),
            ("trailing", math.nan, math.nan, order.trail),
        ):
            if math.isnan(limit) and math.isnan(stop) and math.isnan(trail):
                continue
            filled, price, parent = 0, math.nan, 0
            if event is not None and _EXIT_KINDS[event["kind"]] == name:
                parent = event["parent_order_id"]
                filled, price = filled_of(parent)
                status = "filled" if filled else "pending"
                if parent in working:
                    status = "partly filled" if filled else "pending"
            elif event is None and order.number in live:
                status = "pending"
            else:
                status = "cancelled"
            records.append(
                (
                    order.row,
                    order.column,
                    side,
                    filled,
                    name,
                    limit,
                    stop,
                    math.nan,
                    math.nan,
                    trail,
                    status,
                    filled,
                    price,
                    parent,
                    order.number,
                )
            )
    return records


def _before(entered: int | None, row: int, opens: bool) -> bool:
    """Whether a position entered on row `entered` held its exits on row `row`: from the entry
    row on when entries fill at the open, from the next row otherwise."""
    return entered is not None and (entered < row or (opens and entered == row))


def _typed(columns: dict[str, Any], index: pd.DatetimeIndex, symbols: pd.Index) -> pd.DataFrame:
    """The orders frame of `ORDER_COLUMNS`' values, its columns typed: `time` as row positions
    in `index`, `symbol` as column positions in `symbols`, the other categories as names."""
    data: dict[str, Any] = {
        "time": index[np.asarray(columns["time"], np.int64)].as_unit("ns"),
        "symbol": pd.Categorical.from_codes(
            np.asarray(columns["symbol"], np.int64),
            dtype=pd.CategoricalDtype(symbols.rename(None)),
        ),
    }
    for name in ORDER_COLUMNS[2:]:
        values = columns[name]
        if name in _CATEGORIES:
            dtype, codes = _CATEGORIES[name]
            data[name] = pd.Categorical.from_codes(
                np.fromiter(map(codes.__getitem__, values), np.int8, len(values)), dtype=dtype
            )
        elif name in ("size", "filled", "parent_order_id", "entry"):
            data[name] = np.asarray(values, np.int64)
        else:
            data[name] = np.asarray(values, np.float64)
    return pd.DataFrame(data)


# The categorical columns' dtypes and each name's code, made once: a dtype takes far longer to
# build than a frame of a few hundred orders.
_CATEGORIES = {
    name: (pd.CategoricalDtype(names), {n: i for i, n in enumerate(names)})
    for name, names in {
        "side": ("buy", "sell"),
        "kind": ORDER_KINDS,
        "status": ORDER_STATUSES,
    }.items()
}


def empty_orders(symbols: pd.Index, tz: Any) -> pd.DataFrame:
    """The orders frame of a run without a strategy: no rows, the columns and their types.

    Parameters
    ----------
    symbols : pandas.Index
        The market's symbols.
    tz : str or tzinfo
        The time zone of the times.

    Returns
    -------
    pandas.DataFrame
        The frame, with `ORDER_COLUMNS`.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix.strategy import empty_orders
    >>> frame = empty_orders(pd.Index(["A"]), "UTC")
    >>> len(frame), str(frame["time"].dtype)
    (0, 'datetime64[ns, UTC]')
    """
    index = pd.DatetimeIndex(np.empty(0, "M8[ns]")).tz_localize("UTC").tz_convert(tz)
    return _typed({name: [] for name in ORDER_COLUMNS}, index, symbols)
