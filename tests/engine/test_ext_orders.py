"""Orders placed one at a time, as a strategy places them: new-order flags (a new order
replaces the column's live one; other columns keep theirs, or their position, as the row's
lifecycle steps left it), exits attached to an order as prices and a trailing fraction, and an
execution order per row."""

import numpy as np
import pytest

import _tarvix as tx
import result_fields as fields
from market import config, market, record, session

NAN = np.nan
CONFIG = dict(max_position=100, slippage_model=tx.SlippageModel.NONE)


def row(*values, dtype=np.float64):
    return np.array([values], dtype=dtype)


def step(s, targets, new, *, types=None, limits=None, stops=None, **keywords):
    """Advances one row: `targets` and `new` per column, the rest as keywords."""
    cols = len(targets)
    s.advance(
        row(*targets, dtype=np.int64),
        row(*(types or [0] * cols), dtype=np.int8),
        row(*(limits or [NAN] * cols)),
        None if stops is None else row(*stops),
        new_orders=row(*new, dtype=np.uint8),
        **{name: row(*value) for name, value in keywords.items() if name != "execution_order"},
        **(
            {"execution_order": row(*keywords["execution_order"], dtype=np.int64)}
            if "execution_order" in keywords
            else {}
        ),
    )


def bars_session(bars, settings=None, **keywords):
    """A session over one asset's bars (open, high, low, close); `keywords` go to `session`."""
    o, h, lo, c = (np.array(v, dtype=np.float64)[:, None] for v in zip(*bars, strict=True))
    data = market(c, high=h, low=lo, volume=1e9)
    return session(data, config(**{**CONFIG, **(settings or {})}), open=o, **keywords)


FLAT = (100.0, 101.0, 99.0, 100.0)


def test_a_new_order_replaces_the_live_one_and_other_cells_keep_theirs():
    s = bars_session([FLAT] * 4)
    step(s, [5], [1], types=[1], limits=[90.0])  # a limit buy of 5 that does not fill
    first = s.pending[0]["parent_order_id"]
    step(s, [0], [0])  # the cell's target says 0, but it places no order: the buy keeps working
    assert s.pending[0]["active"] and s.pending[0]["parent_order_id"] == first
    step(s, [5], [1], types=[1], limits=[99.5])  # the same target at a new limit replaces it
    assert s.pending[0]["active"] == 0 and list(s.positions) == [5]
    result = s.finish()
    cancelled = [
        e for e in result.audit_events if e.type == tx.AuditEventType.ORDER_CANCELLED_REPLACE
    ]
    assert [e.parent_order_id for e in cancelled] == [first]
    assert [(f.quantity, f.price) for f in result.fills] == [(5, 99.5)]


def test_a_kept_position_follows_a_split():
    # A 2:1 split on row 1 doubles the position: a cell without a new order keeps it.
    split = record(
        tx.CorporateAction,
        asset=0,
        ex_date_timestamp=1,
        action_type=tx.CorporateActionType.SPLIT,
        ratio_or_amount=2.0,
    )
    data = market(np.array([[100.0], [50.0], [50.0]]), volume=1e9)
    s = session(data, config(**CONFIG, corporate_actions=[split]))
    step(s, [3], [1])
    step(s, [3], [0])
    step(s, [3], [0])
    assert list(s.positions) == [6]


@pytest.mark.parametrize(
    "exits, bars, expected",
    [
        # Entry at the open of 100; the low of 94 reaches the stop at 95 on the entry bar.
        (dict(stop_losses=[95.0]), [(100.0, 101.0, 94.0, 96.0)], [(1, 100.0), (-1, 95.0)]),
        # The take-profit at 104 is reached on the next bar, which opens at 105.
        (
            dict(take_profits=[104.0]),
            [FLAT, (105.0, 106.0, 104.5, 105.0)],
            [(1, 100.0), (-1, 105.0)],
        ),
        # A trailing 10 %: the entry bar's high of 110 moves the stop to 99 for the next bar.
        (
            dict(trailing_stops=[0.1]),
            [(100.0, 110.0, 99.5, 108.0), (101.0, 102.0, 98.0, 100.0)],
            [(1, 100.0), (-1, 99.0)],
        ),
    ],
    ids=["stop-loss", "take-profit", "trailing"],
)
def test_exits_attached_to_an_order(exits, bars, expected):
    s = bars_session(bars + [FLAT])
    step(s, [1], [1], **{name: value for name, value in exits.items()})
    while s.next_row < s.end_row:
        step(s, [0], [0])
    result = s.finish()
    assert [(f.quantity, f.price) for f in result.fills] == expected
    assert len(s.exit_events) == 1


def test_attached_exits_hold_nothing_flat_and_leave_with_the_position():
    s = bars_session([(100.0, 101.0, 94.0, 96.0), FLAT, FLAT])
    step(s, [1], [1], stop_losses=[95.0])  # stopped out on the entry bar
    step(s, [1], [1])  # the same target again: bought back at once, without exits
    step(s, [1], [0], stop_losses=[99.5])  # no new order: nothing attached, FLAT's 99 low is safe
    result = s.finish()
    assert [f.quantity for f in result.fills] == [1, -1, 1]
    assert list(s.extension_snapshot.exits_attached) == [0]


def test_the_execution_order_of_a_rotation():
    # 1,000 of cash all in B; B is sold and A bought on row 1. In column order A's purchase
    # comes first and is refused for cash; executed B first, it is paid by the sale.
    for order, expected in (([0, 1], [0, 0]), ([1, 0], [100, 0])):
        data = market(np.full((2, 2), 10.0), volume=1e9)
        s = session(data, config(**CONFIG, starting_cash=1_000.0, max_gross_leverage=1e9))
        step(s, [0, 100], [1, 1])
        step(s, [100, 0], [1, 1], execution_order=order)
        assert list(s.positions) == expected


def test_resuming_mid_exits_from_both_snapshots_is_bit_identical():
    bars = [FLAT, (100.0, 104.0, 99.0, 103.0), (103.0, 103.5, 97.0, 98.0), FLAT]

    def drive(s, rows):
        for r in rows:
            if r == 0:
                step(s, [2], [1], stop_losses=[90.0], trailing_stops=[0.05])
            else:
                step(s, [0], [0])

    whole = bars_session(bars)
    drive(whole, range(4))
    expected = whole.finish()
    first = bars_session(bars, end_row=2)
    drive(first, range(2))
    saved, extension = first.snapshot, first.extension_snapshot
    assert list(extension.exits_attached) == [1]
    rest = bars_session(bars, snapshot=saved, start_row=2, extension_snapshot=extension)
    drive(rest, range(2, 4))
    resumed = rest.finish()
    assert [(f.quantity, f.price) for f in resumed.fills] == [
        (f.quantity, f.price) for f in expected.fills[1:]
    ]
    assert resumed.equity_curve[2:] == expected.equity_curve[2:]


@pytest.mark.parametrize(
    "keywords, message",
    [
        (dict(execution_order=[0, 0]), "each row of execution_order must hold every column"),
        (dict(execution_order=[0, 2]), "each row of execution_order must hold every column"),
        (dict(stop_losses=[-1.0, NAN]), "stop_losses and take_profits must be positive prices"),
        (dict(trailing_stops=[NAN, 0.0]), "trailing_stops must be positive fractions"),
    ],
    ids=["repeated", "out-of-range", "negative-price", "zero-trail"],
)
def test_bad_strategy_inputs_are_refused(keywords, message):
    s = session(market(np.full((2, 2), 10.0)), config(**CONFIG))
    with pytest.raises(ValueError, match=message):
        step(s, [0, 0], [1, 1], **keywords)


# ---- An OrderRow: the same arrays, kept natively and filled in place ----

ROW_FIELDS = (
    "target_positions",
    "order_types",
    "limit_prices",
    "stop_prices",
    "new_orders",
    "stop_losses",
    "take_profits",
    "trailing_stops",
    "execution_order",
)
# Two assets: the stop attached to A's buy on row 0 fires on row 3, beside B's new order; B's
# limit buy of row 1 fills on row 2, a quiet row.
ROTATION_BARS = {
    "open": [[100.0, 50.0], [101.0, 50.0], [99.0, 49.0], [98.0, 48.0], [97.0, 47.0]],
    "high": [[101.0, 51.0], [102.0, 51.0], [99.5, 49.5], [99.0, 48.5], [98.0, 48.0]],
    "low": [[99.0, 49.0], [100.0, 49.5], [95.0, 48.0], [93.0, 46.0], [96.0, 46.5]],
    "close": [[100.0, 50.0], [101.0, 50.0], [95.0, 48.5], [98.0, 47.0], [97.0, 47.0]],
}
# Per row: the values of ROW_FIELDS that differ from no new order (None: a quiet row).
ROTATION_ROWS = [
    dict(
        target_positions=[5, 0],
        new_orders=[1, 0],
        stop_losses=[94.0, NAN],
        take_profits=[110.0, NAN],
    ),
    dict(target_positions=[5, 4], new_orders=[0, 1], order_types=[0, 1], limit_prices=[NAN, 48.2]),
    None,
    dict(target_positions=[5, 0], new_orders=[0, 1], execution_order=[1, 0]),
    dict(target_positions=[3, 2], new_orders=[1, 1], trailing_stops=[0.05, NAN]),
]


def rotation_session():
    bars = {name: np.array(values) for name, values in ROTATION_BARS.items()}
    data = market(bars["close"], high=bars["high"], low=bars["low"], volume=1e9)
    return session(data, config(**CONFIG), open=bars["open"])


def row_arrays(cols, values):
    """ROW_FIELDS as (1, cols) arrays: no new order, but where `values` says otherwise."""
    arrays = {
        "target_positions": np.zeros(cols, np.int64),
        "order_types": np.zeros(cols, np.int8),
        "new_orders": np.zeros(cols, np.uint8),
        "execution_order": np.arange(cols, dtype=np.int64),
    }
    for name in ROW_FIELDS:
        dtype = arrays[name].dtype if name in arrays else np.float64
        arrays[name] = np.array([values.get(name, arrays.get(name, [NAN] * cols))], dtype=dtype)
    return arrays


def test_an_order_row_runs_as_the_same_arrays_and_says_what_it_submitted():
    by_arrays, by_row = rotation_session(), rotation_session()
    orders = tx.OrderRow(2)
    for values in ROTATION_ROWS:
        if values is None:
            by_arrays.advance_keeping()
            by_row.advance_keeping()
            continue
        arrays = row_arrays(2, values)
        by_arrays.advance(
            *(arrays[name] for name in ROW_FIELDS[:4]),
            **{name: arrays[name] for name in ROW_FIELDS[4:]},
        )
        for name in ROW_FIELDS:
            getattr(orders, name)[:] = arrays[name][0]
        by_row.advance_row(orders)
        exits = {e.parent_order_id for e in by_arrays.new_exit_events}
        submitted = [0, 0]
        for event in by_arrays.new_audit_events:
            if (
                event.type == tx.AuditEventType.ORDER_SUBMITTED
                and event.parent_order_id not in exits
            ):
                submitted[event.asset] = event.parent_order_id
        assert orders.submitted.tolist() == submitted
        orders.clear()
    # The stop's own order on row 3 is not among the row's submitted orders.
    assert [(e.row, e.asset) for e in by_arrays.exit_events] == [(3, 0)]
    assert fields.result(by_row.finish()) == fields.result(by_arrays.finish())


def test_an_order_row_starts_and_clears_to_no_new_order():
    orders = tx.OrderRow(3)
    orders.new_orders[:] = 1
    orders.target_positions[:] = 7
    orders.execution_order[:] = [2, 1, 0]
    orders.stop_losses[0] = 90.0
    orders.clear()
    assert orders.new_orders.tolist() == [0, 0, 0] and orders.order_types.tolist() == [0, 0, 0]
    for name in ("limit_prices", "stop_prices", "stop_losses", "take_profits", "trailing_stops"):
        assert np.isnan(getattr(orders, name)).all(), name
    # What clearing keeps: the targets (unread where no order is new) and the execution order.
    assert orders.target_positions.tolist() == [7, 7, 7]
    assert orders.execution_order.tolist() == [2, 1, 0]
    view = orders.submitted
    del orders  # a view keeps its row alive
    assert view.tolist() == [0, 0, 0] and not view.flags.writeable


@pytest.mark.parametrize(
    "cols, values, error, message",
    [
        (3, {}, ValueError, "the OrderRow must have one value per column of the session"),
        (2, dict(new_orders=[1, 0], stop_losses=[-1.0, NAN]), ValueError, "stop_losses and"),
        (2, dict(execution_order=[1, 1]), ValueError, "each row of execution_order must hold"),
    ],
    ids=["columns", "negative-stop", "execution-order"],
)
def test_an_order_row_that_does_not_fit_is_refused(cols, values, error, message):
    s = session(market(np.full((2, 2), 10.0)), config(**CONFIG))
    orders = tx.OrderRow(cols)
    for name, value in values.items():
        getattr(orders, name)[:] = value
    with pytest.raises(error, match=message):
        s.advance_row(orders)
    assert s.next_row == 0


def test_an_order_row_made_without_init_is_refused():
    s = session(market(np.full((2, 2), 10.0)), config(**CONFIG))
    with pytest.raises(TypeError):
        s.advance_row(tx.OrderRow.__new__(tx.OrderRow))
