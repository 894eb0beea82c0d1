"""Builders for small hand-checkable matrix backtests."""

import numpy as np

import _tarvix as tx

NO_ROW_LIMIT = 2**64 - 1


def _matrix(value, shape, dtype):
    out = np.empty(shape, dtype=dtype)
    out[...] = value
    return np.ascontiguousarray(out)


def market(
    close,
    *,
    targets=0,
    high=None,
    low=None,
    volume=1e9,
    bid=None,
    ask=None,
    order_types=0,
    limit_prices=np.nan,
    timestamps=None,
    tradable_mask=(),
    asset_max_positions=(),
    asset_notional_limits=(),
):
    """The thirteen array arguments of run_backtest_matrix, as a dict.

    `close` fixes the shape (a 1-D sequence is one asset); every other matrix argument may be a
    scalar broadcast to that shape. Time stamps default to 0, 1, 2, ...
    """
    close = np.asarray(close, dtype=np.float64)
    if close.ndim == 1:
        close = close[:, None]
    close = np.ascontiguousarray(close)
    shape = close.shape

    def mat(value, dtype, default):
        return _matrix(default if value is None else value, shape, dtype)

    return dict(
        timestamps=np.ascontiguousarray(
            np.arange(shape[0]) if timestamps is None else timestamps, dtype=np.int64
        ),
        close=close,
        high=mat(high, np.float64, close),
        low=mat(low, np.float64, close),
        volume=mat(volume, np.float64, 0.0),
        bid=mat(bid, np.float64, close),
        ask=mat(ask, np.float64, close),
        target_positions=mat(targets, np.int64, 0),
        order_types=mat(order_types, np.int8, 0),
        limit_prices=mat(limit_prices, np.float64, np.nan),
        tradable_mask=np.asarray(tradable_mask, dtype=np.uint8),
        asset_max_positions=np.asarray(asset_max_positions, dtype=np.int64),
        asset_notional_limits=np.asarray(asset_notional_limits, dtype=np.float64),
    )


def record(cls, **fields):
    """A record of class `cls` with the given fields set."""
    obj = cls()
    for name, value in fields.items():
        setattr(obj, name, value)
    return obj


def config(**fields):
    """A BacktestConfig with the given fields set."""
    return record(tx.BacktestConfig, **fields)


def run(close, config=None, snapshot=None, start_row=0, end_row=NO_ROW_LIMIT, **arrays):
    """Runs run_backtest_matrix on market(close, **arrays)."""
    return tx.run_backtest_matrix(
        **market(close, **arrays),
        config=tx.BacktestConfig() if config is None else config,
        snapshot=snapshot,
        start_row=start_row,
        end_row=end_row,
    )


def events(result, *types):
    """(type, asset, value) of the audit events, optionally only those of the given types."""
    return [
        (e.type, e.asset, e.value)
        for e in result.audit_events
        if not types or e.type in types
    ]


def snapshot_of(positions, cash=1000.0, peak_equity=None, **fields):
    """An EngineSnapshot holding `positions` and one empty order slot per column.

    `peak_equity` defaults to `cash`; any other snapshot field may be given by keyword.
    """
    s = tx.EngineSnapshot()
    cols = len(positions)
    s.positions = positions
    s.cash = cash
    s.peak_equity = cash if peak_equity is None else peak_equity
    s.pending_parent_order_ids = [0] * cols
    s.pending_target_positions = [0] * cols
    s.pending_remaining_quantities = [0] * cols
    s.pending_limit_prices = [float("nan")] * cols
    s.pending_order_types = [0] * cols
    s.pending_ready_indices = [0] * cols
    s.pending_active = [0] * cols
    for name, value in fields.items():
        setattr(s, name, value)
    return s


ORDERS = ("target_positions", "order_types", "limit_prices")


def session(arrays, config=None, snapshot=None, start_row=0, end_row=NO_ROW_LIMIT, **extensions):
    """An EngineSession over the market of `arrays` (the arguments of run_backtest_matrix, whose
    orders it leaves for the spans); `extensions` are its keyword-only arguments."""
    return tx.EngineSession(
        **{name: value for name, value in arrays.items() if name not in ORDERS},
        config=tx.BacktestConfig() if config is None else config,
        snapshot=snapshot,
        start_row=start_row,
        end_row=end_row,
        **extensions,
    )


def advance(s, arrays, rows, stop_prices=None):
    """Advances session `s` by `rows` rows with the orders `arrays` hold for them, and the stop
    prices of the same rows of `stop_prices` when given."""
    span = slice(s.next_row, s.next_row + rows)
    s.advance(
        *(arrays[name][span] for name in ORDERS),
        stop_prices=None if stop_prices is None else np.ascontiguousarray(stop_prices[span]),
    )


def run_session(close, config=None, *, stop_prices=None, span=None, **arrays_and_extensions):
    """Runs an EngineSession over market(close, **arrays) a `span` of rows at a time (default:
    every row in one call) and returns (result, session). The keywords open, options and
    extension_snapshot go to the session; `stop_prices` (a scalar or a matrix) to its spans."""
    extensions = {
        name: arrays_and_extensions.pop(name)
        for name in ("open", "options", "snapshot", "extension_snapshot", "start_row")
        if name in arrays_and_extensions
    }
    arrays = market(close, **arrays_and_extensions)
    if "open" in extensions:
        extensions["open"] = _matrix(extensions["open"], arrays["close"].shape, np.float64)
    s = session(arrays, config, **extensions)
    stops = None
    if stop_prices is not None:
        stops = _matrix(stop_prices, arrays["close"].shape, np.float64)
    while s.next_row < s.end_row:
        advance(s, arrays, min(span or s.end_row, s.end_row - s.next_row), stop_prices=stops)
    return s.finish(), s
