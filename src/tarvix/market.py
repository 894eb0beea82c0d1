"""Market data: prices on one time index and one ordered list of symbols.

May import: `tarvix._optional`, `tarvix._times`. The bottom of the package: every other module
may import this one.
"""

import os
from collections.abc import Hashable, Mapping
from pathlib import Path
from typing import Any, Literal

import narwhals
import numpy as np
import pandas as pd

from tarvix._optional import import_optional
from tarvix._times import (
    SHOWN,
    index_to_ns,
    listed,
    ns_to_index,
    periods_per_year,
    require_increasing,
    to_ns,
)

FIELDS = ("close", "high", "low", "volume", "bid", "ask")
"""The fields of every market, in the engine's order. A market may also have an `open`."""
_OTHER_PRICES = ("open", "high", "low", "bid", "ask")
# Column names of long and per-symbol frames.
_COLUMN_FIELDS = ("open", *FIELDS)

UNMODELLED_VOLUME = 1e15
"""Volume of every priced cell when no volume is given (liquidity not modelled).

Large enough that any realistic order fills in one piece (the default participation cap of
0.25 allows 2.5e14 lots a bar) at an unmoved price: the volume-share slippage of an order of a
million lots, 0.05 x (1e6 / 1e15)^2 of the price, is far below a double's resolution. Finite
because the engine refuses non-finite market data.
"""


class Market:
    """Market data on one time index and one ordered list of symbols.

    Build one with `Market.from_frames` (wide frames: times x symbols), `Market.from_long`
    (one row per time and symbol), `Market.from_symbols` ({symbol: OHLCV frame}), or read one
    with `tarvix.read_csv` / `tarvix.read_parquet`.

    Times: a DatetimeIndex, naive (taken as UTC) or tz-aware, of any unit, or int64
    nanoseconds. They must be unique and increasing. The engine receives int64 nanoseconds
    since the epoch, UTC (`.timestamps`); `.index` shows them in the input's time zone (UTC for
    naive or integer times).

    Cells without a price (a symbol not yet listed, delisted, a gap; NaN in `close`) neither
    trade nor make profit or loss: the close, high, low, bid and ask of the last priced bar
    are carried forward (before a symbol's first price, its first bar is carried back) and the
    cell's volume is 0, so an order waits there and fills on the next priced bar; the carried
    close keeps the position's value constant. `.valid` records which cells had a real price.

    Defaults on priced cells: a missing high, low, bid or ask (the frame not given, a label it
    lacks, or NaN) is the close; so is a missing open where the market has opens. A market
    with opens executes strategies' market orders, and targets with ``fill_at="next_open"``,
    at the open. Without a volume, every priced cell gets `UNMODELLED_VOLUME`
    (liquidity not modelled); a volume that is given must cover every priced cell.

    The market holds the six (rows, symbols) float64 C-contiguous matrices that the engine
    reads, the int64 times and the `valid` mask as read-only NumPy arrays; the DataFrame
    properties are views of them, and a pickle holds just the arrays.

    Raises
    ------
    TypeError
        When called directly: build one with the constructors above.

    Examples
    --------
    >>> import numpy as np, pandas as pd, tarvix
    >>> close = pd.DataFrame({"AAA": [10.0, np.nan, 12.0], "BBB": [np.nan, 5.0, 6.0]},
    ...                      index=pd.date_range("2024-01-01", periods=3))
    >>> market = tarvix.Market.from_frames(close)
    >>> market
    <Market: 3 rows x 2 symbols (AAA, BBB), 2024-01-01 00:00:00 to 2024-01-03 00:00:00>
    >>> market.close["AAA"].tolist(), market.valid[:, 0].tolist()
    ([10.0, 10.0, 12.0], [True, False, True])
    >>> market.loc["2024-01-02":].shape
    (2, 2)
    """

    _timestamps: np.ndarray
    _symbols: pd.Index
    _matrices: dict[str, np.ndarray]
    _valid: np.ndarray
    _tz: Any
    _step: np.ndarray | None
    _cache: dict[str, Any]

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError(
            "build a Market with Market.from_frames, Market.from_long, Market.from_symbols, "
            "tarvix.read_csv or tarvix.read_parquet"
        )

    # ---- Construction ----

    @classmethod
    def from_frames(
        cls,
        close: pd.DataFrame,
        *,
        open: pd.DataFrame | None = None,
        high: pd.DataFrame | None = None,
        low: pd.DataFrame | None = None,
        volume: pd.DataFrame | None = None,
        bid: pd.DataFrame | None = None,
        ask: pd.DataFrame | None = None,
        quantity_step: float | pd.Series | None = None,
    ) -> "Market":
        """A market of wide frames: index = times, columns = symbols.

        The other frames are aligned to `close`: they may lack labels (see the class
        docstring for the defaults), but a time or symbol that `close` lacks is an error.

        Each frame may be a pandas DataFrame, a polars DataFrame or a pyarrow Table (their
        times in a column: `timestamp`, `datetime`, `date` or `time` in any capitalisation,
        or the first column of datetimes), or, for one symbol, a pandas Series (its name is
        the symbol).

        Parameters
        ----------
        close : pandas.DataFrame, Series, polars.DataFrame or pyarrow.Table
            Closes, times x symbols; NaN where a symbol has no price.
        open, high, low, volume, bid, ask : same kinds, optional
            The other fields, on `close`'s labels or some of them.
        quantity_step : float or pandas.Series, optional
            The smallest quantity traded, in units, for fractional quantities (see
            `with_quantity_step`).

        Returns
        -------
        Market
            The market.

        Raises
        ------
        TypeError
            When a frame is not a DataFrame or holds anything but numbers.
        ValueError
            When times are repeated or unsorted, a label is not `close`'s, values are
            negative or infinite, or a symbol has no price at all.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> index = pd.date_range("2024-01-01", periods=2)
        >>> close = pd.DataFrame({"AAA": [10.0, 11.0]}, index=index)
        >>> market = tarvix.Market.from_frames(close, volume=close * 0 + 500.0)
        >>> market.volume["AAA"].tolist(), market.high["AAA"].tolist()
        ([500.0, 500.0], [10.0, 11.0])
        >>> tarvix.Market.from_frames(close, open=close - 0.5).open["AAA"].tolist()
        [9.5, 10.5]
        """
        close = wide_frame(close, "close")
        ns = index_to_ns(close.index, "close index")
        require_increasing(ns, close.index, "close index")
        symbols = _symbol_index(close.columns, "close columns")
        raw = {"close": _float_matrix(close, "close")}
        others = {"open": open, "high": high, "low": low, "volume": volume, "bid": bid, "ask": ask}
        for name, frame in others.items():
            if frame is not None:
                raw[name] = _on_close_grid(frame, name, ns, symbols)
        arguments = {name: name for name in raw}
        market = cls._assemble(ns, close.index, symbols, _tz_of(close.index), raw, arguments)
        return market if quantity_step is None else market.with_quantity_step(quantity_step)

    @classmethod
    def from_long(
        cls, frame: pd.DataFrame, *, time: Hashable = "timestamp", symbol: Hashable = "symbol"
    ) -> "Market":
        """A market of one row per (time, symbol), the layout of most vendor files.

        Columns named open/high/low/close/volume/bid/ask in any capitalisation are read (close
        is required), other columns are ignored. Rows may come in any
        order; a repeated (time, symbol) is an error. Symbols keep the order of their first
        row.

        Parameters
        ----------
        frame : pandas.DataFrame
            One row per time and symbol.
        time, symbol : hashable
            The columns (or index levels) of the times and the symbols.

        Returns
        -------
        Market
            The market.

        Raises
        ------
        TypeError
            When `frame` is not a DataFrame or a price column holds anything but numbers.
        ValueError
            When a column is missing or a (time, symbol) repeated, or values are invalid.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> rows = pd.DataFrame({"timestamp": ["2024-01-02", "2024-01-01", "2024-01-01"],
        ...                      "symbol": ["A", "A", "B"], "Close": [11.0, 10.0, 5.0]})
        >>> rows["timestamp"] = pd.to_datetime(rows["timestamp"])
        >>> market = tarvix.Market.from_long(rows)
        >>> market.close.to_numpy().tolist()
        [[10.0, 5.0], [11.0, 5.0]]
        """
        frame = pandas_of(frame)
        _require_frame(frame, "frame")
        times = _column(frame, time, "frame", "time")
        labels = _column(frame, symbol, "frame", "symbol")
        fields = _field_columns(frame, "frame")
        ns = index_to_ns(times, f"frame column {time!r}")
        codes, symbols = pd.factorize(labels)
        if (codes < 0).any():
            rows = frame.index[codes < 0]
            raise ValueError(f"frame column {symbol!r} has no symbol in rows {listed(rows)}")
        arguments = {name: f"frame column {column!r}" for name, column in fields.items()}
        values = {
            name: _float_vector(frame[column], arguments[name]) for name, column in fields.items()
        }
        return cls._from_records(ns, codes, symbols, _tz_of(times), values, arguments, "frame")

    @classmethod
    def from_symbols(cls, mapping: Mapping[Hashable, pd.DataFrame]) -> "Market":
        """A market of one frame per symbol.

        Times are the union of the frames' times; a symbol without a row at a time has no
        price there.

        Parameters
        ----------
        mapping : dict of symbol to DataFrame
            Each frame indexed by time, with open/high/low/close/volume/bid/ask columns in any
            capitalisation (close required); all with a volume or none.

        Returns
        -------
        Market
            The market, its symbols in the mapping's order.

        Raises
        ------
        TypeError
            When `mapping` is not a dict of DataFrames.
        ValueError
            When it is empty, a frame lacks a close, or only some frames have a volume.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> a = pd.DataFrame({"close": [10.0, 11.0]}, index=pd.date_range("2024-01-01", periods=2))
        >>> b = pd.DataFrame({"Close": [5.0]}, index=pd.date_range("2024-01-02", periods=1))
        >>> tarvix.Market.from_symbols({"A": a, "B": b}).valid.tolist()
        [[True, False], [True, True]]
        """
        if not isinstance(mapping, Mapping):
            kind = type(mapping).__name__
            raise TypeError(f"mapping must be a dict {{symbol: frame}}, not {kind}")
        if not mapping:
            raise ValueError("mapping is empty: give {symbol: frame}")
        symbols = _symbol_index(list(mapping), "mapping keys")
        times, fields, frames = [], [], {}
        for label, given in mapping.items():
            argument = f"mapping[{label!r}]"
            # A Series is the symbol's closes.
            frame = frames[label] = wide_frame(given, argument, "close")
            ns = index_to_ns(frame.index, f"{argument} index")
            require_increasing(ns, frame.index, f"{argument} index")
            times.append(ns)
            fields.append(_field_columns(frame, argument))
        with_volume = np.array(["volume" in found for found in fields])
        if with_volume.any() and not with_volume.all():
            raise ValueError(
                "mapping: some frames have a volume and these lack one: "
                f"{listed(symbols[~with_volume])}"
            )
        values = {}
        for name in set().union(*fields):
            values[name] = np.concatenate(
                [
                    _float_vector(frame[found[name]], f"mapping[{label!r}] column {found[name]!r}")
                    if name in found
                    else np.full(len(frame), np.nan)
                    for (label, frame), found in zip(frames.items(), fields, strict=True)
                ]
            )
        codes = np.repeat(np.arange(len(symbols)), [len(ns) for ns in times])
        arguments = {name: f"mapping {name}" for name in values}
        tz = _tz_of(next(iter(frames.values())).index)
        return cls._from_records(
            np.concatenate(times), codes, symbols, tz, values, arguments, "mapping"
        )

    @classmethod
    def _from_records(
        cls,
        ns: np.ndarray,
        codes: np.ndarray,
        symbols: pd.Index,
        tz: Any,
        values: dict[str, np.ndarray],
        arguments: dict[str, str],
        argument: str,
    ) -> "Market":
        """A market of records: time `ns[i]` of symbol `symbols[codes[i]]` has `values[f][i]`."""
        times, rows = np.unique(ns, return_inverse=True)
        shape = (len(times), len(symbols))
        cells = rows * shape[1] + codes
        labels = ns_to_index(times, tz)
        repeated = np.bincount(cells, minlength=shape[0] * shape[1]).reshape(shape) > 1
        if repeated.any():
            where = cell_labels(repeated, labels, symbols)
            raise ValueError(f"{argument} has more than one row for {where}")
        raw = {}
        for name, vector in values.items():
            matrix = np.full(shape[0] * shape[1], np.nan)
            matrix[cells] = vector
            raw[name] = matrix.reshape(shape)
        return cls._assemble(times, labels, symbols, tz, raw, arguments)

    @classmethod
    def _assemble(
        cls,
        ns: np.ndarray,
        time_labels: Any,
        symbols: pd.Index,
        tz: Any,
        raw: dict[str, np.ndarray],
        arguments: dict[str, str],
    ) -> "Market":
        """Checks and completes raw (rows, symbols) matrices (NaN = missing) into a market.

        `raw` holds new C-ordered arrays, which are completed in place and kept; `arguments`
        names each field in messages and `time_labels` are the caller's labels of the rows.
        """

        def cells(mask: np.ndarray) -> str:
            return cell_labels(mask, time_labels, symbols)

        def check(name: str, values: np.ndarray, mask: Any) -> None:
            # Two reductions (NaN ignored) clear the common case; masks only to name cells.
            lowest, highest = np.fmin.reduce(values, axis=None), np.fmax.reduce(values, axis=None)
            if lowest >= 0 and highest < np.inf:
                return
            if (bad := mask & np.isinf(values)).any():
                raise ValueError(f"{arguments[name]} has infinite values at {cells(bad)}")
            if (bad := mask & (values < 0)).any():
                raise ValueError(f"{arguments[name]} has negative values at {cells(bad)}")

        close = raw["close"]
        if not close.size:
            rows, cols = close.shape
            raise ValueError(f"{arguments['close']} is empty: {rows} rows, {cols} symbols")
        check("close", close, True)
        valid = ~np.isnan(close)
        if not (priced := valid.any(axis=0)).all():
            raise ValueError(
                f"{arguments['close']} has no price at all for symbols {listed(symbols[~priced])}"
            )
        gap_rows, gap_cols = np.nonzero(~valid)
        if gap_rows.size:
            # A gap's source row is its symbol's last priced row before it, else the first one:
            # found among the priced cells numbered column by column (symbol * rows + row).
            rows = len(ns)
            priced_keys = np.flatnonzero(valid.T)
            after = np.searchsorted(priced_keys, gap_cols * rows + gap_rows)
            before = after - 1
            same_symbol = (before >= 0) & (priced_keys[np.maximum(before, 0)] // rows == gap_cols)
            source_rows = priced_keys[np.where(same_symbol, before, after)] % rows

        def carried(values: np.ndarray) -> np.ndarray:
            if gap_rows.size:
                values[gap_rows, gap_cols] = values[source_rows, gap_cols]
            return values

        if "high" in raw and "low" in raw:
            inverted = valid & (raw["high"] < raw["low"])  # NaN (not given) compares False
            if inverted.any():
                raise ValueError(
                    f"{arguments['high']} is below {arguments['low']} at {cells(inverted)}"
                )
        for name in _OTHER_PRICES:
            if name in raw:
                check(name, raw[name], valid)
                np.copyto(raw[name], close, where=np.isnan(raw[name]))
        matrices = {"close": carried(close)}
        for name in _OTHER_PRICES:
            if name in raw:
                matrices[name] = carried(raw[name])
            elif name != "open":
                matrices[name] = matrices["close"]
        if "volume" not in raw:
            matrices["volume"] = np.where(valid, UNMODELLED_VOLUME, 0.0)
        else:
            volume = raw["volume"]
            if (missing := valid & np.isnan(volume)).any():
                raise ValueError(
                    f"{arguments['volume']} is missing where close has a price, at "
                    f"{cells(missing)}; give 0 for no trading"
                )
            check("volume", volume, valid)
            np.copyto(volume, 0.0, where=~valid)
            matrices["volume"] = volume
        fields = (*FIELDS, "open") if "open" in matrices else FIELDS
        return cls._from_arrays(ns, symbols, {name: matrices[name] for name in fields}, valid, tz)

    @classmethod
    def _from_arrays(
        cls,
        timestamps: np.ndarray,
        symbols: pd.Index,
        matrices: dict[str, np.ndarray],
        valid: np.ndarray,
        tz: Any,
        step: np.ndarray | None = None,
    ) -> "Market":
        """A market of finished arrays, which it takes over (read-only) without copying."""
        market = object.__new__(cls)
        for array in (timestamps, valid, *matrices.values()):
            array.flags.writeable = False
        market._timestamps = timestamps
        market._symbols = symbols.rename("symbol")
        market._matrices = matrices
        market._valid = valid
        market._tz = tz
        market._step = step
        market._cache = {}
        return market

    # ---- Fractional quantities ----

    def with_quantity_step(self, step: float | pd.Series | None) -> "Market":
        """The market traded in fractions of a unit: 0.001 BTC, 1,000 units of a currency.

        A lot becomes `step` units. `tarvix.backtest` then takes targets, `max_position` and
        `position_limits` in units (multiples of the step), and gives positions, fills, the
        ledger and trades in units, at the market's prices: the run is the one of an engine
        that trades fractions. The configuration's `lot_size` stays 1 (the two cannot both be
        set). The engine itself counts whole lots of one step each, prices per lot and
        volumes in lots; volumes beyond `UNMODELLED_VOLUME` lots count as unmodelled
        liquidity. The events, the ledger's `value` and snapshots stay the engine's, in lots.

        Parameters
        ----------
        step : float, pandas.Series or None
            Units per lot: one for all symbols, or one per symbol (a Series on the symbols,
            every symbol given); positive and finite. None: whole lots of `lot_size` units.

        Returns
        -------
        Market
            The same data with this step (the arrays are shared, not copied).

        Raises
        ------
        TypeError
            When `step` is not a number or a Series of numbers.
        ValueError
            When a step is not positive and finite, or a Series misses or adds symbols.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> close = pd.DataFrame({"BTC": [40_000.0, 42_000.0]},
        ...                      index=pd.date_range("2024-01-01", periods=2))
        >>> market = tarvix.Market.from_frames(close, quantity_step=1e-8)
        >>> market.quantity_step.tolist()
        [1e-08]
        >>> targets = pd.DataFrame({"BTC": [0.25, 0.25]}, index=close.index)
        >>> result = tarvix.backtest(market, targets, slippage_model="none")
        >>> result.positions["BTC"].tolist(), result.equity.iloc[-1]
        ([0.25, 0.25], np.float64(1000500.0))
        """
        return type(self)._from_arrays(
            self._timestamps,
            self._symbols,
            self._matrices,
            self._valid,
            self._tz,
            None if step is None else _steps(step, self._symbols),
        )

    @property
    def quantity_step(self) -> pd.Series | None:
        """Units per lot of each symbol when quantities are fractional (see
        `with_quantity_step`), else None."""
        if self._step is None:
            return None
        return pd.Series(self._step, index=self._symbols, name="quantity_step")

    # ---- What the engine and a strategy read ----

    @property
    def timestamps(self) -> np.ndarray:
        """Int64 nanoseconds since the epoch, UTC, one per row (read-only)."""
        return self._timestamps

    @property
    def index(self) -> pd.DatetimeIndex:
        """The rows' times, in the input's time zone: naive for naive or integer input."""
        if "index" not in self._cache:
            self._cache["index"] = ns_to_index(self._timestamps, self._tz)
        return self._cache["index"]

    def _periods_per_year(self) -> float:
        """The periods per year of the bars' spacing (`tarvix.statistics.periods_per_year`),
        worked out once: every run on the market asks for it."""
        if "periods_per_year" not in self._cache:
            self._cache["periods_per_year"] = periods_per_year(self.index)
        return self._cache["periods_per_year"]

    @property
    def symbols(self) -> pd.Index:
        """The symbols, in column order."""
        return self._symbols

    @property
    def shape(self) -> tuple[int, int]:
        """(rows, symbols)."""
        return (len(self._timestamps), len(self._symbols))

    @property
    def valid(self) -> np.ndarray:
        """Bool (rows, symbols), read-only: True where the cell had a real price."""
        return self._valid

    def matrix(self, name: str) -> np.ndarray:
        """The (rows, symbols) float64 C-contiguous read-only matrix the engine gets.

        Parameters
        ----------
        name : {"close", "high", "low", "volume", "bid", "ask", "open"}
            The field ("open" only when the market has opens).

        Returns
        -------
        numpy.ndarray
            The market's own array, read-only.

        Raises
        ------
        ValueError
            When `name` is not a field.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0]},
        ...     index=pd.date_range("2024-01-01", periods=2)))
        >>> market.matrix("ask").tolist(), market.matrix("close").flags.writeable
        ([[10.0], [11.0]], False)
        """
        if name not in self._matrices:
            if name == "open":
                raise ValueError(
                    "this market has no opens: build it with Market.from_frames(close, open=...) "
                    "or from files with an open column"
                )
            raise ValueError(f"name must be one of {', '.join(FIELDS)}, not {name!r}")
        return self._matrices[name]

    @property
    def has_open(self) -> bool:
        """Whether the market has opening prices (see `open`)."""
        return "open" in self._matrices

    def _frame(self, name: str) -> pd.DataFrame:
        if name not in self._cache:
            self._cache[name] = pd.DataFrame(
                self._matrices[name], index=self.index, columns=self._symbols, copy=False
            )
        # A shallow copy shares the read-only memory; pandas copies it if the caller writes.
        return self._cache[name].copy(deep=False)

    @property
    def close(self) -> pd.DataFrame:
        """Close prices (times x symbols), carried through cells without a price."""
        return self._frame("close")

    @property
    def open(self) -> pd.DataFrame | None:
        """Opening prices (times x symbols), or None when the market has none."""
        return self._frame("open") if self.has_open else None

    @property
    def high(self) -> pd.DataFrame:
        """Highs of the bars (times x symbols)."""
        return self._frame("high")

    @property
    def low(self) -> pd.DataFrame:
        """Lows of the bars (times x symbols)."""
        return self._frame("low")

    @property
    def volume(self) -> pd.DataFrame:
        """Tradable lots of the bars (times x symbols); 0 where a cell has no price."""
        return self._frame("volume")

    @property
    def bid(self) -> pd.DataFrame:
        """Best bids (times x symbols)."""
        return self._frame("bid")

    @property
    def ask(self) -> pd.DataFrame:
        """Best asks (times x symbols)."""
        return self._frame("ask")

    # ---- Selection ----

    def row(self, when: Any, side: Literal["left", "right"] | None = "left") -> int:
        """The row position of a time.

        Parameters
        ----------
        when : str, int, date, datetime, Timestamp or datetime64
            The time (naive times are UTC; integers nanoseconds).
        side : {"left", "right", None}
            Where no row has that time: the first row after it ("left"), the last row before
            it ("right"), or an error (None).

        Returns
        -------
        int
            The row position.

        Raises
        ------
        ValueError
            When `when` is outside the market's span, or not a row's time with side=None.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
        ...     index=pd.to_datetime(["2024-01-01", "2024-01-03", "2024-01-05"])))
        >>> market.row("2024-01-03"), market.row("2024-01-04"), market.row("2024-01-04", "right")
        (1, 2, 1)
        """
        if side not in ("left", "right", None):
            raise ValueError(f"side must be 'left', 'right' or None, not {side!r}")
        ns = to_ns(when, "when")
        times = self._timestamps
        if not times.size or not times[0] <= ns <= times[-1]:
            raise ValueError(f"when {when!r} is outside the market ({self._span()})")
        position = int(np.searchsorted(times, ns))
        if times[position] == ns or side == "left":
            return position
        if side == "right":
            return position - 1
        raise ValueError(f"when {when!r} is not a time of the market")

    @property
    def loc(self) -> "_TimeSlicer":
        """`market.loc[start:end]`: the rows from `start` to `end`, both inclusive (either may
        be omitted or lie outside the market), read as pandas reads times on the market's
        index (naive text on a market with a time zone is in that zone). Row positions go
        to `iloc`."""
        return _TimeSlicer(self)

    @property
    def iloc(self) -> "_RowSlicer":
        """`market.iloc[first:last]`: the rows at these positions (`last` excluded), as for a
        DataFrame; a slice with a step, or a list of positions, copies the rows."""
        return _RowSlicer(self)

    def __len__(self) -> int:
        """The number of rows."""
        return len(self._timestamps)

    def _rows(self, rows: slice) -> "Market":
        # Row slices of C-contiguous matrices are C-contiguous views: nothing is copied.
        return type(self)._from_arrays(
            self._timestamps[rows],
            self._symbols,
            {name: matrix[rows] for name, matrix in self._matrices.items()},
            self._valid[rows],
            self._tz,
            self._step,
        )

    def __getitem__(self, symbols: Any) -> "Market":
        """The market of the given symbols (a list, or one symbol), in the order given."""
        many = isinstance(symbols, (list, np.ndarray, pd.Index, pd.Series))
        wanted = pd.Index(list(symbols) if many else [symbols])
        positions = self._symbols.get_indexer_for(wanted)
        if (positions < 0).any():
            raise ValueError(f"symbols not in the market: {listed(wanted[positions < 0])}")
        if wanted.has_duplicates:
            raise ValueError(f"symbols repeated: {listed(wanted[wanted.duplicated()].unique())}")
        if not wanted.size:
            raise ValueError("symbols: select at least one symbol")
        taken: dict[int, np.ndarray] = {}  # matrices that share memory stay shared
        matrices = {}
        for name, matrix in self._matrices.items():
            if id(matrix) not in taken:
                taken[id(matrix)] = np.ascontiguousarray(matrix[:, positions])
            matrices[name] = taken[id(matrix)]
        return type(self)._from_arrays(
            self._timestamps,
            self._symbols[positions],
            matrices,
            self._valid[:, positions],
            self._tz,
            None if self._step is None else self._step[positions],
        )

    # ---- Comparison, display, pickling ----

    def equals(self, other: object) -> bool:
        """Whether another market holds the same data.

        Parameters
        ----------
        other : object
            What to compare with.

        Returns
        -------
        bool
            True when `other` is a market of the same times, symbols, values and valid cells
            (the display time zone aside), and the same quantity steps.

        Examples
        --------
        >>> import pandas as pd, tarvix
        >>> close = pd.DataFrame({"A": [10.0, 11.0]}, index=pd.date_range("2024-01-01", periods=2))
        >>> utc = tarvix.Market.from_frames(close.tz_localize("UTC"))
        >>> tarvix.Market.from_frames(close).equals(utc), utc.equals(close)
        (True, False)
        """
        return (
            isinstance(other, Market)
            and np.array_equal(self._timestamps, other._timestamps)
            and self._symbols.equals(other._symbols)
            and np.array_equal(self._valid, other._valid)
            and self._matrices.keys() == other._matrices.keys()
            and all(np.array_equal(self._matrices[f], other._matrices[f]) for f in self._matrices)
            and (self._step is None) == (other._step is None)
            and (self._step is None or np.array_equal(self._step, other._step))
        )

    def _span(self) -> str:
        if not len(self._timestamps):
            return "no rows"
        return f"{self.index[0]} to {self.index[-1]}"

    def __repr__(self) -> str:
        rows, cols = self.shape
        return f"<Market: {rows} rows x {cols} symbols ({listed(self._symbols)}), {self._span()}>"

    def __getstate__(self) -> dict[str, Any]:
        return {
            "timestamps": self._timestamps,
            "symbols": self._symbols.to_numpy(),
            "matrices": self._matrices,
            "valid": self._valid,
            "tz": self._tz,
            "step": self._step,
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        for array in (state["timestamps"], state["valid"], *state["matrices"].values()):
            array.flags.writeable = False
        self._timestamps = state["timestamps"]
        self._symbols = pd.Index(state["symbols"], name="symbol")
        self._matrices = state["matrices"]
        self._valid = state["valid"]
        self._tz = state["tz"]
        self._step = state.get("step")
        self._cache = {}


class _TimeSlicer:
    """What `Market.loc` returns: takes `[start:end]` of times."""

    def __init__(self, market: Market) -> None:
        self._market = market

    def __getitem__(self, key: slice) -> Market:
        if not isinstance(key, slice) or key.step is not None:
            raise TypeError(f"Market.loc takes a slice of times, loc[start:end], not {key!r}")
        for bound in (key.start, key.stop):
            if isinstance(bound, (int, np.integer)) and not isinstance(bound, bool):
                raise TypeError(
                    f"Market.loc takes times, not row positions like {bound!r}: use "
                    f"market.iloc[{key.start}:{key.stop}] for rows by position"
                )
        try:
            start, end = self._bound(key.start, "start"), self._bound(key.stop, "end")
            rows = self._market.index.slice_indexer(start, end)
        except (TypeError, ValueError, KeyError) as error:
            raise type(error)(f"Market.loc[{key.start!r}:{key.stop!r}]: {error}") from None
        return self._market._rows(rows)

    def _bound(self, value: Any, which: str) -> Any:
        """A bound as the market's index compares it: a time with a zone in the index's zone
        (UTC wall times on a naive index), a naive one in the index's zone, as text is."""
        if value is None:
            return value
        try:
            stamp = pd.Timestamp(value)
        except (TypeError, ValueError):
            stamp = None
        if stamp is None or stamp is pd.NaT:
            raise ValueError(f"{which} is not a time: {value!r}")
        if isinstance(value, str):
            return value  # pandas reads text in the index's zone, and a date as the whole day
        tz = self._market.index.tz
        if stamp.tz is not None:
            return stamp.tz_convert("UTC").tz_localize(None) if tz is None else stamp.tz_convert(tz)
        return stamp if tz is None else stamp.tz_localize(tz)


class _RowSlicer:
    """What `Market.iloc` returns: takes row positions."""

    def __init__(self, market: Market) -> None:
        self._market = market

    def __getitem__(self, key: Any) -> Market:
        rows = np.arange(len(self._market))[key]
        if np.ndim(rows) == 0:
            raise TypeError(
                f"Market.iloc takes a slice or a list of row positions, not {key!r}: a market "
                "holds rows, so take iloc[i:i + 1] for one"
            )
        if isinstance(key, slice) and key.step in (None, 1):
            first = int(rows[0]) if len(rows) else 0
            return self._market._rows(slice(first, first + len(rows)))  # views, no copy
        if len(rows) > 1 and not (np.diff(rows) > 0).all():
            raise ValueError("Market.iloc: row positions must increase")
        return self._market._rows(rows)


def _steps(step: Any, symbols: pd.Index) -> np.ndarray:
    """Units per lot per symbol of a scalar or a Series on `symbols`, checked."""
    if isinstance(step, pd.Series):
        wrong = {
            "missing": symbols.difference(step.index, sort=False),
            "not in the market": step.index.difference(symbols, sort=False),
            "repeated": step.index[step.index.duplicated()].unique(),
        }
        if any(len(labels) for labels in wrong.values()):
            named = [f"{what} {listed(labels)}" for what, labels in wrong.items() if len(labels)]
            raise ValueError(
                "quantity_step: a Series needs one step for each symbol of the market; "
                + "; ".join(named)
            )
        if not is_number_dtype(step.dtype):
            raise TypeError(f"quantity_step must hold numbers, not {step.dtype}")
        values = step.reindex(symbols).to_numpy(np.float64)
    elif isinstance(step, (int, float, np.integer, np.floating)) and not isinstance(step, bool):
        values = np.full(len(symbols), float(step))
    else:
        raise TypeError(
            f"quantity_step must be a number or a Series per symbol, not {type(step).__name__}"
        )
    bad = ~(np.isfinite(values) & (values > 0))
    if bad.any():
        raise ValueError(
            f"quantity_step must be positive and finite; not so for {listed(symbols[bad])}"
        )
    values.flags.writeable = False
    return values


def in_lots(market: Market) -> Market:
    """The market as the engine trades it when quantities are fractional: prices per lot of
    one quantity step and volumes in lots (capped at `UNMODELLED_VOLUME`); the market itself
    when it has no step.

    Parameters
    ----------
    market : Market
        The market.

    Returns
    -------
    Market
        Without a quantity step; its own arrays.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> from tarvix.market import in_lots
    >>> close = pd.DataFrame({"A": [10.0, 12.0]}, index=pd.date_range("2024-01-01", periods=2))
    >>> in_lots(tarvix.Market.from_frames(close, quantity_step=0.5)).close["A"].tolist()
    [5.0, 6.0]
    """
    step = market._step
    if step is None:
        return market
    matrices = {}
    for name, matrix in market._matrices.items():
        if name == "volume":
            matrices[name] = np.minimum(matrix / step, UNMODELLED_VOLUME)
        else:
            matrices[name] = matrix * step
    return Market._from_arrays(
        market._timestamps, market._symbols, matrices, market._valid, market._tz
    )


def rows_of(market: Market, first: int, last: int) -> Market:
    """Rows [first, last) of a market, as a market of views of its arrays.

    Parameters
    ----------
    market : Market
        The market.
    first, last : int
        Row positions; `last` is excluded.

    Returns
    -------
    Market
        The rows (the market itself when that is all of it); nothing is copied.

    Examples
    --------
    >>> import pandas as pd, tarvix
    >>> from tarvix.market import rows_of
    >>> market = tarvix.Market.from_frames(pd.DataFrame({"A": [10.0, 11.0, 12.0]},
    ...     index=pd.date_range("2024-01-01", periods=3)))
    >>> rows_of(market, 1, 3).close["A"].tolist()
    [11.0, 12.0]
    """
    if first == 0 and last == market.shape[0]:
        return market
    return market._rows(slice(first, last))


# ---- Reading files ----

TimeUnit = Literal["s", "ms", "us", "ns"]
_UNITS = ("s", "ms", "us", "ns")


def read_csv(
    path: str | Path,
    *,
    time: Hashable | None = None,
    symbol: Hashable | None = None,
    unit: TimeUnit | None = None,
    adjust: bool = False,
    **options: Any,
) -> Market:
    r"""A market of a CSV file: long, wide, or of one symbol.

    Long: a `symbol` column, a `time` column and open/high/low/close/volume/bid/ask columns in
    any capitalisation (see `Market.from_long`); symbols are read as text, so "007" and "7"
    stay two symbols. One symbol (a vendor's download: Date, Open, High, Low, Close, Adj Close,
    Volume): a `time` column and those columns, no symbol column. Wide: a `time` column (or
    else a first column of dates) and one close column per symbol. Times are parsed as dates
    (naive text stays naive, and so does the market); numbers are times since 1970-01-01 only
    in the `unit` given.

    Parameters
    ----------
    path : str or pathlib.Path
        The file.
    time, symbol : hashable, optional
        The names of the time and symbol columns (matched in any capitalisation); by default
        the usual names (`TIME_NAMES`: timestamp, datetime, date, time; `SYMBOL_NAMES`:
        symbol, ticker). A file of one symbol without a symbol column is named `symbol`, by
        default the file's name without its suffix.
    unit : {"s", "ms", "us", "ns"}, optional
        What a time column of numbers counts since 1970-01-01; required for one.
    adjust : bool, default False
        For a file of one symbol with an adjusted close (Adj Close): scale open, high, low
        and close by Adj Close / Close, so that splits and dividends do not show as jumps.
        By default the adjusted close is not read: the market trades the prices as they were.
    **options
        Passed to `pandas.read_csv`.

    Returns
    -------
    Market
        The market.

    Raises
    ------
    ValueError, TypeError
        When the file cannot be read or holds no market (no time column, a column named
        twice, times as numbers without `unit`, ...); the message names the file.

    Examples
    --------
    >>> import pathlib, tempfile, tarvix
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "bars.csv"
    >>> _ = path.write_text("Date,AAA,BBB\n2024-01-01,10,5\n2024-01-02,11,6\n")
    >>> tarvix.read_csv(path, time="date").close.to_numpy().tolist()
    [[10.0, 5.0], [11.0, 6.0]]
    >>> _ = path.write_text("time,symbol,close\n1704067200,007,10\n1704067200,7,5\n")
    >>> market = tarvix.read_csv(path, time="time", unit="s")
    >>> list(market.symbols), str(market.index[0])
    (['007', '7'], '2024-01-01 00:00:00')
    >>> _ = path.write_text("Date,Open,High,Low,Close,Adj Close,Volume\n"
    ...                     "2024-01-02,10,11,9,10,5,100\n2024-01-03,10,12,10,11,5.5,200\n")
    >>> adjusted = tarvix.read_csv(path, adjust=True)  # one symbol, named by the file
    >>> list(adjusted.symbols), adjusted.close["bars"].tolist()
    (['bars'], [5.0, 5.5])
    """
    _check_unit(unit)
    header = _csv_header(path, options)
    if header is not None:
        twice = sorted({str(name) for name in header if header.count(name) > 1})
        if twice:
            raise ValueError(
                f"{path}: the header names the columns {listed(twice)} more than once: give "
                "each column a name of its own"
            )
        # Symbols as text: read as numbers, "007" and "7" would become one symbol.
        found = _looked_up(pd.Index(header), symbol, SYMBOL_NAMES)
        dtype = options.get("dtype")
        if found is not None and (dtype is None or isinstance(dtype, Mapping)):
            options = {**options, "dtype": {found: str, **(dtype or {})}}
    try:
        frame = pd.read_csv(path, **options)
    except (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError) as error:
        raise ValueError(f"{path}: cannot read as CSV: {error}") from None
    return _market_of_file(frame, path, time, symbol, unit, adjust)


# Options of pandas.read_csv that decide where the header row is and how it splits.
_HEADER_OPTIONS = frozenset(
    {
        "sep", "delimiter", "skiprows", "comment", "encoding", "encoding_errors", "quotechar",
        "quoting", "doublequote", "escapechar", "skipinitialspace", "compression", "dialect",
        "lineterminator", "skip_blank_lines", "engine", "storage_options",
    }
)  # fmt: skip


def _csv_header(path: str | Path, options: Mapping[str, Any]) -> list[Any] | None:
    """The column names of a CSV file as written (pandas renames a repeated one "A.1"); None
    when the caller names the columns or sets the header row, for a stream (read once), or
    when the file does not read."""
    if "header" in options or "names" in options or not isinstance(path, (str, os.PathLike)):
        return None
    kept = {key: value for key, value in options.items() if key in _HEADER_OPTIONS}
    try:
        first = pd.read_csv(path, header=None, nrows=1, dtype=str, keep_default_na=False, **kept)
    except (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError, ValueError):
        return None
    return first.iloc[0].tolist() if len(first) else None


def read_parquet(
    path: str | Path,
    *,
    time: Hashable | None = None,
    symbol: Hashable | None = None,
    unit: TimeUnit | None = None,
    adjust: bool = False,
    **options: Any,
) -> Market:
    """A market of a Parquet file (extra `parquet`), long or wide as for `read_csv`.

    A wide file may keep its times as the index.

    Parameters
    ----------
    path : str or pathlib.Path
        The file.
    time, symbol : hashable, optional
        The names of the time and symbol columns (matched in any capitalisation); by default
        the usual names (`TIME_NAMES`: timestamp, datetime, date, time; `SYMBOL_NAMES`:
        symbol, ticker). A file of one symbol without a symbol column is named `symbol`, by
        default the file's name without its suffix.
    unit : {"s", "ms", "us", "ns"}, optional
        What a time column of numbers counts since 1970-01-01; required for one.
    adjust : bool, default False
        For a file of one symbol with an adjusted close (Adj Close): scale open, high, low
        and close by Adj Close / Close, so that splits and dividends do not show as jumps.
        By default the adjusted close is not read: the market trades the prices as they were.
    **options
        Passed to `pandas.read_parquet`.

    Returns
    -------
    Market
        The market.

    Raises
    ------
    ValueError, TypeError
        When the file cannot be read or holds no market; the message names the file.
    ImportError
        When pyarrow is not installed.

    Examples
    --------
    >>> import pathlib, tempfile, pandas as pd, tarvix
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "bars.parquet"
    >>> pd.DataFrame({"timestamp": pd.date_range("2024-01-01", periods=2), "symbol": "A",
    ...               "close": [10.0, 11.0]}).to_parquet(path)
    >>> tarvix.read_parquet(path).shape
    (2, 1)
    """
    _check_unit(unit)
    pyarrow = import_optional("pyarrow", "parquet")
    try:
        frame = pd.read_parquet(path, **{"engine": "pyarrow", **options})
    except pyarrow.ArrowException as error:
        raise ValueError(f"{path}: cannot read as Parquet: {error}") from None
    return _market_of_file(frame, path, time, symbol, unit, adjust)


def _check_unit(unit: object) -> None:
    if unit is not None and unit not in _UNITS:
        raise ValueError(
            f"unit must be one of {', '.join(map(repr, _UNITS))} or None, not {unit!r}"
        )


# Names of a symbol column, in the order they are looked for (in any capitalisation).
SYMBOL_NAMES = ("symbol", "ticker")
# Names of the adjusted close of a vendor's one-symbol file.
_ADJUSTED = ("adj close", "adj_close", "adjclose", "adjusted close", "adjusted_close")


def _looked_up(columns: pd.Index, given: Hashable | None, usual: tuple[str, ...]) -> Any:
    """The column `given` names, or else the first of the `usual` names found."""
    if given is not None:
        return _find(columns, given)
    return next((c for name in usual if (c := _find(columns, name)) is not None), None)


def _market_of_file(
    frame: pd.DataFrame,
    path: str | Path,
    time: Hashable | None,
    symbol: Hashable | None,
    unit: str | None,
    adjust: bool = False,
) -> Market:
    """The market of a frame read from `path`; errors name the file."""
    try:
        symbol_column = _looked_up(frame.columns, symbol, SYMBOL_NAMES)
        time_column = _looked_up(frame.columns, time, TIME_NAMES)
        time = TIME_NAMES[0] if time is None else time
        if symbol_column is None and _find(frame.columns, "close") is not None:
            return _one_symbol(frame, path, time_column, symbol, unit, adjust)
        if adjust:
            raise ValueError("adjust=True needs a file of one symbol with an Adj Close column")
        if symbol_column is not None:
            if time_column is None and time in frame.index.names:
                frame = frame.reset_index(level=time)  # a time index level, parsed as a column
                time_column = time
            if time_column is None:
                time_column = time  # from_long looks among the columns and index levels
            else:
                where = f"column {time_column!r}"
                frame[time_column] = _parsed_times(frame[time_column], where, unit)
            return Market.from_long(frame, time=time_column, symbol=symbol_column)
        # Wide: the times are the time column, else a real index (Parquet keeps one), else a
        # first column of dates; never a column of prices.
        if time_column is None and not isinstance(frame.index, pd.RangeIndex):
            times = _parsed_times(frame.index, "the index", unit)
        else:
            if time_column is None:
                if not len(frame.columns):
                    raise ValueError("no columns")
                time_column = frame.columns[0]
                if is_number_dtype(frame[time_column].dtype):
                    raise ValueError(
                        f"no time column {time!r} and the first column, {time_column!r}, holds "
                        "numbers: set time= to the column of times (with unit= for numbers); "
                        f"columns: {listed(frame.columns)}"
                    )
            times = _parsed_times(frame.pop(time_column), f"column {time_column!r}", unit)
        return Market.from_frames(frame.set_axis(times, axis=0))
    except (ValueError, TypeError) as error:
        kind = TypeError if isinstance(error, TypeError) else ValueError
        raise kind(f"{path}: {error}") from None


def _one_symbol(
    frame: pd.DataFrame,
    path: str | Path,
    time_column: Hashable | None,
    symbol: Hashable | None,
    unit: str | None,
    adjust: bool,
) -> Market:
    """The market of a vendor's file of one symbol: a time column and OHLCV columns."""
    if time_column is not None:
        times = _parsed_times(frame.pop(time_column), f"column {time_column!r}", unit)
    elif not isinstance(frame.index, pd.RangeIndex):
        times = _parsed_times(frame.index, "the index", unit)
    else:
        raise ValueError(
            f"no time column (looked for {', '.join(TIME_NAMES)}); set time= to the column of "
            f"times; columns: {listed(frame.columns)}"
        )
    if times.has_duplicates:
        # Rows of several symbols, and no column saying which.
        looked = ", ".join(SYMBOL_NAMES) if symbol is None else repr(symbol)
        raise ValueError(
            f"no symbol column (looked for {looked}), and times repeat: a file of several "
            "symbols needs a column naming each row's symbol; set symbol= to it"
        )
    frame = frame.set_axis(times, axis=0)
    adjusted = next((c for c in frame.columns if str(c).casefold().strip() in _ADJUSTED), None)
    if adjust:
        if adjusted is None:
            raise ValueError(
                f"adjust=True needs an adjusted close column (Adj Close); columns: "
                f"{listed(frame.columns)}"
            )
        close = _find(frame.columns, "close")
        factor = _float_vector(frame[adjusted], f"column {adjusted!r}") / _float_vector(
            frame[close], f"column {close!r}"
        )
        for name in ("open", "high", "low", "close"):
            column = _find(frame.columns, name)
            if column is not None:
                frame[column] = _float_vector(frame[column], f"column {column!r}") * factor
    if symbol is not None:
        name = symbol
    elif isinstance(path, (str, os.PathLike)):
        name = Path(path).stem
    else:
        raise ValueError("a stream of one symbol has no file name to name it: set symbol=")
    return Market.from_symbols({name: frame})


def _find(columns: pd.Index, name: Hashable) -> Hashable | None:
    """The column called `name`, matched exactly or else in any capitalisation."""
    if name in columns:
        return name
    matches = [c for c in columns if str(c).casefold() == str(name).casefold()]
    if len(matches) > 1:
        raise ValueError(f"columns {listed(matches)} all match {name!r}")
    return matches[0] if matches else None


def _parsed_times(values: Any, what: str, unit: str | None) -> pd.Index:
    """Times of a file: datetimes as they are, text as datetimes (naive text stays naive; text
    of several UTC offsets is taken to UTC), numbers as time since 1970-01-01 in `unit`, which a
    number needs (naive, like the integer times of a frame)."""
    values = pd.Index(values)
    if values.dtype.kind == "M" or isinstance(values.dtype, pd.DatetimeTZDtype):
        return values
    try:
        if is_number_dtype(values.dtype):
            if unit is None:
                raise ValueError(
                    f"{what} holds numbers, not times: pass unit= ('s', 'ms', 'us' or 'ns') to "
                    "read them as time since 1970-01-01 UTC"
                )
            return pd.DatetimeIndex(pd.to_datetime(values, unit=unit))
        try:
            return pd.DatetimeIndex(pd.to_datetime(values))
        except ValueError as error:
            if "utc=True" not in str(error):  # not a matter of mixed offsets
                raise
            return pd.to_datetime(values, utc=True)
    except (ValueError, TypeError, OverflowError) as error:
        if "pass unit=" in str(error):
            raise
        raise ValueError(f"{what} does not hold times: {error}") from None


# ---- Checks and conversions ----


def cell_labels(mask: np.ndarray, time_labels: Any, symbols: pd.Index) -> str:
    """The (time, symbol) labels of the True cells of a mask, for an error message.

    Parameters
    ----------
    mask : numpy.ndarray
        Bool, (rows, symbols).
    time_labels : sequence
        The rows' labels.
    symbols : pandas.Index
        The symbols.

    Returns
    -------
    str
        The first few cells, and how many more there are.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> from tarvix.market import cell_labels
    >>> cell_labels(np.array([[False, True]]), ["t0"], pd.Index(["A", "B"]))
    "(time, symbol) (t0, 'B')"
    """
    rows, cols = np.nonzero(mask)
    shown = zip(rows[:SHOWN], cols[:SHOWN], strict=True)
    pairs = [f"({time_labels[r]}, {symbols[c]!r})" for r, c in shown]
    return f"(time, symbol) {listed(pairs, rows.size)}"


# Names of a time column, in the order they are looked for (in any capitalisation).
TIME_NAMES = ("timestamp", "datetime", "date", "time")


def pandas_of(data: Any) -> Any:
    """A polars or pyarrow frame or series as pandas, converted by narwhals; anything else as
    it is.

    Parameters
    ----------
    data : object
        The data.

    Returns
    -------
    object
        A pandas DataFrame or Series for a frame or series narwhals knows; `data` otherwise.

    Examples
    --------
    >>> import pyarrow as pa
    >>> from tarvix.market import pandas_of
    >>> pandas_of(pa.table({"A": [1.0, 2.0]}))["A"].tolist()
    [1.0, 2.0]
    """
    if isinstance(data, (pd.DataFrame, pd.Series, pd.Index, np.ndarray)) or data is None:
        return data
    try:
        native = narwhals.from_native(data, eager_only=True, allow_series=True)
    except TypeError:
        return data
    return native.to_pandas()


def wide_frame(data: Any, argument: str, symbol: Hashable | None = None) -> pd.DataFrame:
    """`data` as a pandas frame of times x symbols: a pandas frame as it is, a Series as the
    frame of its one symbol (`symbol`, else its name), a polars or pyarrow frame with its
    times moved from their column (see `TIME_NAMES`) to the index.

    Parameters
    ----------
    data : DataFrame, Series, polars.DataFrame or pyarrow.Table
        The data.
    argument : str
        Its name, for messages.
    symbol : hashable, optional
        The symbol a Series stands for.

    Returns
    -------
    pandas.DataFrame
        The frame.

    Raises
    ------
    TypeError
        When `data` is none of these.
    ValueError
        When a polars or pyarrow frame has no column of times.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix.market import wide_frame
    >>> close = pd.Series([10.0, 11.0], index=pd.date_range("2024-01-01", periods=2), name="A")
    >>> wide_frame(close, "close").columns.tolist()
    ['A']
    """
    converted = pandas_of(data)
    if isinstance(converted, pd.Series):
        return converted.to_frame(converted.name if symbol is None else symbol)
    _require_frame(converted, argument)
    if converted is data:
        return converted
    columns = converted.columns
    found = next((c for name in TIME_NAMES if (c := _find(columns, name)) is not None), None)
    if found is None:
        found = next((c for c in columns if converted[c].dtype.kind == "M"), None)
    if found is None:
        raise ValueError(
            f"{argument} has no column of times (looked for {', '.join(TIME_NAMES)} and for a "
            f"column of datetimes); columns: {listed(columns)}"
        )
    return converted.set_index(found)


def _require_frame(frame: Any, argument: str) -> None:
    if not isinstance(frame, pd.DataFrame):
        raise TypeError(f"{argument} must be a DataFrame, not {type(frame).__name__}")


def _symbol_index(labels: Any, argument: str) -> pd.Index:
    """The symbols as an Index: one level, no missing or repeated labels."""
    if isinstance(labels, pd.MultiIndex):
        raise TypeError(f"{argument} must be one level of symbols, not a MultiIndex")
    symbols = pd.Index(labels)
    if symbols.hasnans:
        raise ValueError(f"{argument} has a missing symbol (NaN)")
    if symbols.has_duplicates:
        repeated = symbols[symbols.duplicated()].unique()
        raise ValueError(f"{argument} has repeated symbols: {listed(repeated)}")
    return symbols


def is_number_dtype(dtype: Any) -> bool:
    """Whether a column of `dtype` holds real numbers (nullable ones too; not bools).

    Parameters
    ----------
    dtype : numpy or pandas dtype
        The column's dtype.

    Returns
    -------
    bool
        True for integers and floats.

    Examples
    --------
    >>> import pandas as pd
    >>> from tarvix.market import is_number_dtype
    >>> is_number_dtype(pd.Float64Dtype()), is_number_dtype(bool), is_number_dtype(object)
    (True, False, False)
    """
    return (
        pd.api.types.is_numeric_dtype(dtype)
        and not pd.api.types.is_bool_dtype(dtype)
        and not pd.api.types.is_complex_dtype(dtype)
    )


def _float_matrix(frame: pd.DataFrame, argument: str) -> np.ndarray:
    """A new C-ordered float64 copy of a frame of numbers; NaN where missing."""
    dtypes = frame.dtypes
    if not all(is_number_dtype(dtype) for dtype in set(dtypes)):
        wrong = [(column, dtype) for column, dtype in dtypes.items() if not is_number_dtype(dtype)]
        shown = listed(f"{column!r} ({dtype})" for column, dtype in wrong)
        raise TypeError(f"{argument} must hold numbers; these columns do not: {shown}")
    out = np.empty(frame.shape)
    out[...] = frame.to_numpy(dtype=np.float64, na_value=np.nan)
    return out


def _float_vector(values: pd.Series, argument: str) -> np.ndarray:
    if not is_number_dtype(values.dtype):
        raise TypeError(f"{argument} must hold numbers, not {values.dtype}")
    return np.array(values.to_numpy(dtype=np.float64, na_value=np.nan))


def _on_close_grid(frame: Any, argument: str, ns: np.ndarray, symbols: pd.Index) -> np.ndarray:
    """`frame` on close's rows and symbols, NaN where it has no value."""
    frame = wide_frame(frame, argument, symbols[0] if len(symbols) == 1 else None)
    other = index_to_ns(frame.index, f"{argument} index")
    require_increasing(other, frame.index, f"{argument} index")
    columns = _symbol_index(frame.columns, f"{argument} columns")
    rows = pd.Index(ns).get_indexer(other)
    if (rows < 0).any():
        unknown = frame.index[rows < 0]
        raise ValueError(f"{argument} has times that close lacks: {listed(unknown)}")
    cols = symbols.get_indexer_for(columns)
    if (cols < 0).any():
        raise ValueError(f"{argument} has symbols that close lacks: {listed(columns[cols < 0])}")
    values = _float_matrix(frame, argument)
    if len(rows) == len(ns) and len(cols) == len(symbols) and (cols == np.arange(len(cols))).all():
        return values
    out = np.full((len(ns), len(symbols)), np.nan)
    out[np.ix_(rows, cols)] = values
    return out


def _column(frame: pd.DataFrame, name: Hashable, argument: str, keyword: str) -> Any:
    """Column `name` of `frame`, or its index level of that name."""
    if name in frame.columns:
        return frame[name]
    if name in frame.index.names:
        return frame.index.get_level_values(name)
    raise ValueError(
        f"{argument} has no column {name!r} (set {keyword}= to the right one); "
        f"columns: {listed(frame.columns)}"
    )


def _field_columns(frame: pd.DataFrame, argument: str) -> dict[str, Hashable]:
    """{field: column} of the price and volume columns, matched in any capitalisation."""
    found: dict[str, Hashable] = {}
    for column in frame.columns:
        field = str(column).casefold()
        if field not in _COLUMN_FIELDS:
            continue
        if field in found:
            raise ValueError(f"{argument} has two {field} columns: {found[field]!r} and {column!r}")
        found[field] = column
    if "close" not in found:
        raise ValueError(f"{argument} has no close column; columns: {listed(frame.columns)}")
    return found


def _tz_of(times: Any) -> Any:
    """The time zone of datetimes, None when naive or not datetimes; Python datetimes of
    several time zones are shown in UTC."""
    if pd.api.types.is_object_dtype(getattr(times, "dtype", None)) and len(times):
        try:
            return pd.DatetimeIndex(times).tz
        except (TypeError, ValueError):
            return "UTC"
    return getattr(times.dtype, "tz", None)
