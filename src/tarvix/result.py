"""The record of one run as Series and frames.

A `Result` holds its data as plain arrays: the curves and histories of the rows it ran, this
run's totals and the snapshot. Frames of the record lists are built from the native result on
first use and kept. A result pickles and is written to Parquet through those arrays and frames;
the native result object (`raw`) stays in the process that ran it.
"""

from __future__ import annotations

import json
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

import _tarvix
from tarvix import _records, statistics
from tarvix._optional import import_optional

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from tarvix.configuration import Config
    from tarvix.data import Market

# The figures a run adds to the book; the native result holds them cumulative across resumed
# runs, a Result holds this run's own.
_TOTALS = (
    "turnover",
    "total_fees",
    "total_borrow_cost",
    "total_cash_yield",
    "submitted_orders",
    "filled_orders",
    "rejected_orders",
)
_FRAMES = ("fills", "ledger", "events")
_FORMAT = "tarvix-result"
_VERSION = 1


class Result:
    """The outcome of `tarvix.backtest`: curves, positions, the record lists and statistics.

    Series and frames are indexed by the run's times (UTC) and labelled by symbol. Money is in
    the market's price unit; positions are lots.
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
        adjustment_factors: np.ndarray | None,
        frames: Mapping[str, pd.DataFrame],
        totals: Mapping[str, Any],
        initial_equity: float,
        lot_size: int,
        config: Config | Callable[[], Config],
        snapshot: _tarvix.EngineSnapshot,
        raw: _tarvix.BacktestResult | None = None,
    ) -> None:
        self._timestamps = timestamps
        self._tz = tz
        self.symbols = symbols
        self._equity = equity
        self._cash = cash
        self._positions = positions
        self._close = close
        self._adjustment = adjustment_factors
        self._frames = dict(frames)
        self.totals = dict(totals)
        self.initial_equity = float(initial_equity)
        self.lot_size = int(lot_size)
        self._config = config
        self.snapshot = snapshot
        self.raw = raw

    @classmethod
    def from_run(
        cls,
        raw: _tarvix.BacktestResult,
        market: Market,
        native_config: _tarvix.BacktestConfig,
        snapshot_in: _tarvix.EngineSnapshot | None,
        start_row: int,
        end_row: int,
    ) -> Result:
        """The rows [start_row, end_row) of a native result run on `market`."""
        from tarvix.configuration import config_from_native

        def config() -> Config:
            return config_from_native(native_config, market)

        rows, cols = market.shape
        span = slice(start_row, end_row)
        curves = _records.series(raw)
        totals = {name: getattr(raw, name) for name in _TOTALS}
        if snapshot_in is not None:
            totals = {name: value - getattr(snapshot_in, name) for name, value in totals.items()}
        totals["halted_by_risk"] = bool(raw.halted_by_risk)
        totals["max_drawdown"] = float(raw.max_drawdown)
        close = market.matrix("close")
        return cls(
            timestamps=market.timestamps[span],
            tz=market.index.tz,
            symbols=market.symbols,
            equity=curves["equity"][span],
            cash=curves["cash"][span],
            positions=raw.positions.reshape(rows, cols)[span],
            close=close[span],
            adjustment_factors=None,
            frames={},
            totals=totals,
            initial_equity=_initial_equity(native_config, snapshot_in, close, start_row),
            lot_size=native_config.lot_size,
            config=config,
            snapshot=raw.snapshot,
            raw=raw,
        )

    @property
    def config(self) -> Config:
        """The configuration of the run, with events by symbol and time."""
        if callable(self._config):
            # Built on first use: most runs never look at it.
            self._config = self._config()
        return self._config

    # ---- curves and histories ----

    @property
    def index(self) -> pd.DatetimeIndex:
        """The times of the run's rows."""
        index = pd.DatetimeIndex(self._timestamps.view("M8[ns]"), name="timestamp")
        return index.tz_localize("UTC").tz_convert(self._tz)

    def _series(self, values: np.ndarray, name: str) -> pd.Series:
        series = pd.Series(values, index=self.index, name=name, copy=False)
        return _records.copy_on_write(series, values)

    @property
    def equity(self) -> pd.Series:
        """Equity at the end of each row: cash plus positions at the close."""
        return self._series(self._equity, "equity")

    @property
    def cash(self) -> pd.Series:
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
        """Position of each symbol at the end of each row, in lots."""
        return self._matrix(self._positions)

    @property
    def gross_exposure(self) -> pd.Series:
        """Gross notional at the close over equity."""
        notional = np.abs(self._positions * float(self.lot_size)) * self._close
        with np.errstate(divide="ignore", invalid="ignore"):
            return self._series(notional.sum(axis=1) / self._equity, "gross_exposure")

    @property
    def adjustment_factors(self) -> pd.DataFrame:
        """Cumulative split factor of each symbol within this run (1.0 before any split)."""
        if self._adjustment is None:
            start = int(self.snapshot.next_row) - len(self._timestamps)
            full = _records.series(self.raw)["adjustment_factors"]
            self._adjustment = full[start : start + len(self._timestamps)]
        return self._matrix(self._adjustment)

    def _matrix(self, values: np.ndarray) -> pd.DataFrame:
        # The arrays are the result's own (or views into the native result): a change to a
        # returned frame must copy.
        frame = pd.DataFrame(values, index=self.index, columns=self.symbols, copy=False)
        return _records.copy_on_write(frame, values)

    # ---- record lists ----

    def _frame(self, name: str, columns: tuple[str, ...] | None = None) -> pd.DataFrame:
        """The frame `name`, built on first use and kept; when it is not built yet and only
        `columns` are needed, a frame of those alone, not kept."""
        frame = self._frames.get(name)
        if frame is None:
            build = {
                "fills": _records.fills_frame,
                "ledger": _records.ledger_frame,
                "events": _records.events_frame,
            }[name]
            if columns is not None:
                return build(self.raw, self.symbols, columns)
            frame = self._frames[name] = build(self.raw, self.symbols)
        return frame

    @property
    def fills(self) -> pd.DataFrame:
        """Every child-order fill (see `tarvix._records` for the columns)."""
        return self._frame("fills")

    @property
    def ledger(self) -> pd.DataFrame:
        """The cash ledger, one entry per booked event."""
        return self._frame("ledger")

    @property
    def events(self) -> pd.DataFrame:
        """The audit trail."""
        return self._frame("events")

    # ---- figures ----

    def stats(self, periods_per_year: float | None = None) -> pd.Series:
        """Return, risk, cost and order statistics of the run.

        Args:
            periods_per_year: rows per year for annualising; inferred from the index spacing
                and trading hours when None.
        """
        return statistics.compute(
            self.equity,
            initial_equity=self.initial_equity,
            fills=self._frame("fills", statistics.FILL_COLUMNS),
            events=self._frame("events", statistics.EVENT_COLUMNS),
            totals=self.totals,
            periods_per_year=periods_per_year,
        )

    def plot(self) -> Figure:
        """Equity, drawdown and gross exposure in one figure (extra `plot`)."""
        from tarvix.plots import plot_result

        return plot_result(self)

    def report(self, path: str | Path, title: str | None = None) -> Path:
        """Writes a self-contained HTML report of the run to `path` (extra `plot`): statistics,
        equity and drawdown, monthly returns, exposure, costs, orders and the configuration.
        Returns the path."""
        from tarvix.reports import write_result_report

        return write_result_report(self, path, title)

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
        """Pulls everything still held only by the native result into arrays and frames."""
        if self.raw is None:
            return
        for name in _FRAMES:
            self._frame(name)
        self.adjustment_factors  # noqa: B018 - fills the cache
        self._equity = np.array(self._equity)
        self._cash = np.array(self._cash)
        self._positions = np.array(self._positions)
        self._close = np.array(self._close)

    def detach(self) -> None:
        """Copies out everything that still refers into the native result and lets it go, so
        that its memory (the record lists above all) is freed; `raw` is None afterwards."""
        from tarvix.snapshots import copy_snapshot

        self._materialise()
        # Frames and curves view the native records; the snapshot refers into the result.
        self._frames = {name: frame.copy() for name, frame in self._frames.items()}
        self._adjustment = np.array(self._adjustment)
        self.snapshot = copy_snapshot(self.snapshot)
        self.raw = None

    def __getstate__(self) -> dict[str, Any]:
        from tarvix.configuration import config_to_dict
        from tarvix.snapshots import snapshot_to_dict

        self._materialise()
        state = dict(self.__dict__)
        state["raw"] = None
        state["snapshot"] = snapshot_to_dict(self.snapshot)
        state["_config"] = config_to_dict(self.config)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        from tarvix.configuration import config_from_dict
        from tarvix.snapshots import snapshot_from_dict

        state = dict(state)
        state["snapshot"] = snapshot_from_dict(state["snapshot"])
        state["_config"] = config_from_dict(state["_config"])
        self.__dict__.update(state)

    def to_parquet(self, directory: str | Path) -> Path:
        """Writes every series and frame of the result into `directory` (extra `parquet`).

        Files: curves.parquet (equity, cash), positions.parquet, close.parquet,
        adjustment_factors.parquet, fills.parquet, ledger.parquet, events.parquet, and
        result.json (totals, initial equity, lot size, configuration, snapshot, symbols).
        `tarvix.read_result` reads them back equal.
        """
        import_optional("pyarrow", "parquet")
        from tarvix.configuration import config_to_dict
        from tarvix.snapshots import snapshot_to_dict

        self._materialise()
        symbols = _json_symbols(self.symbols)
        path = Path(directory)
        path.mkdir(parents=True, exist_ok=True)
        names = [str(i) for i in range(len(symbols))]
        index = self.index
        pd.DataFrame({"equity": self._equity, "cash": self._cash}, index=index).to_parquet(
            path / "curves.parquet"
        )
        for name, values in (
            ("positions", self._positions),
            ("close", self._close),
            ("adjustment_factors", self._adjustment),
        ):
            pd.DataFrame(values, index=index, columns=names).to_parquet(path / f"{name}.parquet")
        for name in _FRAMES:
            self._frame(name).to_parquet(path / f"{name}.parquet")
        meta = {
            "format": _FORMAT,
            "version": _VERSION,
            "symbols": symbols,
            "tz": None if self._tz is None else str(self._tz),
            "totals": self.totals,
            "initial_equity": self.initial_equity,
            "lot_size": self.lot_size,
            "config": config_to_dict(self.config),
            "snapshot": snapshot_to_dict(self.snapshot),
        }
        (path / "result.json").write_text(json.dumps(meta, indent=1, allow_nan=False))
        return path


def _initial_equity(
    native_config: _tarvix.BacktestConfig,
    snapshot: _tarvix.EngineSnapshot | None,
    close: np.ndarray,
    start_row: int,
) -> float:
    """The equity the run starts from: the starting cash, or a snapshot's book valued at the
    last close before the run (the first row's close when the run starts at row 0)."""
    if snapshot is None:
        return float(native_config.starting_cash)
    cash = float(snapshot.cash)
    if not native_config.mark_to_market or close.shape[0] == 0:
        return cash
    positions = np.asarray(snapshot.positions, dtype=np.int64)
    if positions.shape != (close.shape[1],):
        return cash
    # The engine adds the columns' notionals to the cash one at a time, in column order; a
    # cumulative sum does the same, so a resumed run starts from the previous run's last
    # equity exactly.
    units = (positions * np.int64(native_config.lot_size)).astype(np.float64)
    terms = np.concatenate(([cash], units * close[max(start_row - 1, 0)]))
    return float(np.cumsum(terms)[-1])


def _json_symbols(symbols: pd.Index) -> list[Any]:
    out = []
    for symbol in symbols:
        if isinstance(symbol, (np.integer, int)) and not isinstance(symbol, bool):
            out.append(int(symbol))
        elif isinstance(symbol, str):
            out.append(symbol)
        else:
            raise TypeError(f"only str or int symbols can be written to files, not {symbol!r}")
    return out


def read_result(directory: str | Path) -> Result:
    """Reads a result written by `Result.to_parquet` (extra `parquet`); its `raw` is None."""
    import_optional("pyarrow", "parquet")
    from tarvix.configuration import config_from_dict
    from tarvix.snapshots import snapshot_from_dict

    path = Path(directory)
    try:
        meta = json.loads((path / "result.json").read_text())
    except FileNotFoundError:
        raise ValueError(f"{path} holds no tarvix result (result.json is missing)") from None
    except json.JSONDecodeError as error:
        raise ValueError(f"{path / 'result.json'} is not valid JSON: {error}") from None
    if not isinstance(meta, dict) or meta.get("format") != _FORMAT:
        raise ValueError(f"{path / 'result.json'} is not a tarvix result")
    if meta.get("version") != _VERSION:
        raise ValueError(
            f"{path / 'result.json'} has format version {meta.get('version')!r}; "
            f"this tarvix reads version {_VERSION}"
        )
    symbols = pd.Index(meta["symbols"], name="symbol")
    curves = pd.read_parquet(path / "curves.parquet")

    def matrix(name: str, dtype: Any) -> np.ndarray:
        values = pd.read_parquet(path / f"{name}.parquet").to_numpy(dtype=dtype)
        return np.ascontiguousarray(values.reshape(len(curves), len(symbols)))

    timestamps = curves.index.as_unit("ns").tz_convert("UTC").tz_localize(None)
    return Result(
        timestamps=timestamps.asi8.copy(),
        tz=meta["tz"],
        symbols=symbols,
        equity=curves["equity"].to_numpy(dtype=np.float64),
        cash=curves["cash"].to_numpy(dtype=np.float64),
        positions=matrix("positions", np.int64),
        close=matrix("close", np.float64),
        adjustment_factors=matrix("adjustment_factors", np.float64),
        frames={name: pd.read_parquet(path / f"{name}.parquet") for name in _FRAMES},
        totals=meta["totals"],
        initial_equity=meta["initial_equity"],
        lot_size=meta["lot_size"],
        config=config_from_dict(meta["config"]),
        snapshot=snapshot_from_dict(meta["snapshot"]),
    )
