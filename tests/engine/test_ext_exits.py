"""Exits on positions: stop-loss, take-profit and trailing-stop distances as fractions of the
entry price. An exit sells (or buys back) the whole position on the bar that reaches its level:
a stop at the level, or at a worse open; a take-profit at the level, or at a better open. The
stop wins a bar that touches both. A trailing stop follows the best price of the bars completed
since entry. Exits are live on the entry bar for an entry at the open, else from the next bar;
after an exit the asset stays flat until its target changes."""

import numpy as np
import pytest

import _tarvix as tx
from market import run_session

SL, TP, TRAIL = tx.ExitKind.STOP_LOSS, tx.ExitKind.TAKE_PROFIT, tx.ExitKind.TRAILING_STOP
CONFIG = dict(max_position=100, slippage_model=tx.SlippageModel.NONE)


def column(*values):
    return np.array(values, dtype=np.float64)[:, None]


def exits_run(bars, targets, opens=False, config=None, volume=1e9, **distances):
    """Bars of one asset, each (open, high, low, close), and a target per row."""
    o, h, lo, c = (column(*values) for values in zip(*bars, strict=True))
    options = tx.ExtensionOptions(**{name: [d] for name, d in distances.items()})
    return run_session(
        c,
        tx.BacktestConfig(**{**CONFIG, **(config or {})}),
        high=h,
        low=lo,
        volume=column(*volume) if isinstance(volume, list) else volume,
        targets=column(*targets).astype(np.int64),
        options=options,
        **({"open": o} if opens else {}),
    )


def events(result, s):
    exits = [(e.row, e.kind, e.trigger_price) for e in s.exit_events]
    fills = [(f.timestamp, f.quantity, f.price) for f in result.fills]
    return exits, fills


FLAT = (100.0, 101.0, 99.0, 100.0)
CASES = {
    "stop-loss": (
        [FLAT, (96.0, 101.0, 94.0, 96.0), FLAT],
        [1, 1, 1],
        False,
        dict(stop_loss=0.05),
        [(1, SL, 95.0)],
        [(0, 1, 100.0), (1, -1, 95.0)],
    ),
    "gap through the stop": (
        [FLAT, (90.0, 91.0, 89.0, 90.0)],
        [1, 1],
        True,
        dict(stop_loss=0.05),
        [(1, SL, 95.0)],
        [(0, 1, 100.0), (1, -1, 90.0)],
    ),
    "stop and take-profit in one bar": (
        [FLAT, (100.0, 106.0, 94.0, 100.0)],
        [1, 1],
        False,
        dict(stop_loss=0.05, take_profit=0.05),
        [(1, SL, 95.0)],
        [(0, 1, 100.0), (1, -1, 95.0)],
    ),
    "take-profit": (
        [FLAT, (105.0, 111.0, 100.0, 105.0)],
        [1, 1],
        False,
        dict(take_profit=0.1),
        [(1, TP, 110.00000000000001)],
        [(0, 1, 100.0), (1, -1, 110.00000000000001)],
    ),
    "take-profit gapped through": (
        [FLAT, (112.0, 113.0, 111.0, 112.0)],
        [1, 1],
        True,
        dict(take_profit=0.1),
        [(1, TP, 110.00000000000001)],
        [(0, 1, 100.0), (1, -1, 112.0)],
    ),
    # The level starts at 90; row 1's own high of 110 lifts it to 99 only for the rows after,
    # so its low of 98 fires nothing; row 2 lifts it to 112 * 0.9; row 3 reaches that.
    "trailing stop moves, then fires": (
        [
            FLAT,
            (100.0, 110.0, 98.0, 105.0),
            (105.0, 112.0, 100.5, 111.0),
            (101.0, 111.0, 100.0, 101.0),
        ],
        [1, 1, 1, 1],
        False,
        dict(trailing_stop=0.1),
        [(3, TRAIL, 112.0 * (1.0 - 0.1))],
        [(0, 1, 100.0), (3, -1, 112.0 * (1.0 - 0.1))],
    ),
    "the nearer of stop-loss and trailing stop": (
        [FLAT, (109.0, 110.0, 108.0, 109.0), (106.0, 107.0, 105.0, 106.0)],
        [1, 1, 1],
        False,
        dict(stop_loss=0.05, trailing_stop=0.03),
        [(2, TRAIL, 110.0 * (1.0 - 0.03))],
        [(0, 1, 100.0), (2, -1, 110.0 * (1.0 - 0.03))],
    ),
    "live on the bar of an entry at the open": (
        [(100.0, 101.0, 94.0, 98.0), FLAT],
        [1, 1],
        True,
        dict(stop_loss=0.05),
        [(0, SL, 95.0)],
        [(0, 1, 100.0), (0, -1, 95.0)],
    ),
    "from the next bar after an entry at the close": (
        [(100.0, 101.0, 94.0, 100.0), (100.0, 101.0, 96.0, 100.0)],
        [1, 1],
        False,
        dict(stop_loss=0.05),
        [],
        [(0, 1, 100.0)],
    ),
    "short": (
        [FLAT, (104.0, 106.0, 99.0, 104.0)],
        [-1, -1],
        False,
        dict(stop_loss=0.05),
        [(1, SL, 105.0)],
        [(0, -1, 100.0), (1, 1, 105.0)],
    ),
    "flat until the target changes, then in again": (
        [FLAT, (96.0, 101.0, 94.0, 96.0), FLAT, FLAT, FLAT],
        [1, 1, 1, 2, 2],
        False,
        dict(stop_loss=0.05),
        [(1, SL, 95.0)],
        [(0, 1, 100.0), (1, -1, 95.0), (3, 2, 100.0)],
    ),
}


@pytest.mark.parametrize(
    "bars, targets, opens, distances, exits, fills", CASES.values(), ids=CASES.keys()
)
def test_an_exit_fires_on_the_bar_that_reaches_its_level(
    bars, targets, opens, distances, exits, fills
):
    result, s = exits_run(bars, targets, opens, **distances)
    assert events(result, s) == (exits, fills)


def test_an_exit_is_an_order_for_the_whole_position_and_names_its_order():
    result, s = exits_run(CASES["stop-loss"][0], [1, 1, 1], stop_loss=0.05)
    (exit_event,) = s.exit_events
    assert (exit_event.timestamp, exit_event.asset) == (1, 0)
    sale = result.fills[1]
    assert sale.parent_order_id == exit_event.parent_order_id
    assert sale.order_type == tx.OrderType.MARKET
    assert result.positions.tolist() == [1, 0, 0] and result.submitted_orders == 2


def test_an_exit_the_bar_cannot_fill_keeps_working_and_fires_once():
    # One lot a row gets through: the stop sells one at 95 on row 1, the rest at the next closes.
    bars = [FLAT, (96.0, 101.0, 94.0, 96.0), (96.0, 101.0, 90.0, 93.0), FLAT]
    result, s = exits_run(
        bars,
        [3, 3, 3, 3],
        config=dict(max_participation_rate=1.0),
        volume=[1e9, 1.0, 1.0, 1.0],
        stop_loss=0.05,
    )
    assert [(e.row, e.kind) for e in s.exit_events] == [(1, SL)]
    assert [(f.timestamp, f.quantity, f.price) for f in result.fills[-3:]] == [
        (1, -1, 95.0),
        (2, -1, 93.0),
        (3, -1, 100.0),
    ]


def test_a_take_profit_left_unfilled_rests_as_a_limit_at_its_level():
    bars = [FLAT, (105.0, 111.0, 104.0, 109.0), (109.0, 109.5, 105.0, 106.0), FLAT]
    result, s = exits_run(
        bars,
        [2, 2, 2, 2],
        config=dict(max_participation_rate=1.0),
        volume=[1e9, 1.0, 1.0, 1.0],
        take_profit=0.1,
    )
    level = 100.0 * (1.0 + 0.1)
    # Row 2 never reaches 110; row 3 neither: the second lot is still for sale at 110.
    assert [(f.timestamp, f.quantity, f.price) for f in result.fills[1:]] == [(1, -1, level)]
    pending = s.pending[0]
    assert (pending["limit_price"], pending["order_type"], pending["remaining_quantity"]) == (
        level,
        int(tx.OrderType.LIMIT),
        -1,
    )


def test_an_added_lot_averages_the_entry():
    # One lot at 100, a second at 110: the entry is 105 and the stop-loss 5 % below it.
    bars = [FLAT, (110.0, 111.0, 109.0, 110.0), (100.0, 101.0, 99.0, 100.0)]
    _, s = exits_run(bars[:2], [1, 2], stop_loss=0.05)
    assert s.extension_snapshot.entry_prices == [105.0]
    _, s = exits_run(bars, [1, 2, 2], stop_loss=0.05)
    assert [(e.row, e.trigger_price) for e in s.exit_events] == [(2, 105.0 * (1.0 - 0.05))]


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(stop_loss=[0.05, 0.05]), "stop_loss, take_profit and trailing_stop must each be"),
        (dict(trailing_stop=[0.0]), "exit distances must be positive fractions, or NaN for none"),
        (dict(take_profit=[np.inf]), "exit distances must be positive fractions"),
        (dict(fee_per_unit=-0.01), "fee_per_unit, fee_per_order, min_fee_per_order and"),
        (dict(max_fee_fraction=np.nan), "fee_per_unit, fee_per_order, min_fee_per_order and"),
    ],
    ids=["length", "zero", "infinite", "negative fee", "NaN fee"],
)
def test_options_that_make_no_sense_are_refused(options, message):
    with pytest.raises(ValueError, match="^" + message):
        run_session(column(100.0), options=tx.ExtensionOptions(**options))


def test_nan_means_no_exit_for_that_column():
    close = np.array([[100.0, 100.0], [94.0, 94.0]])
    options = tx.ExtensionOptions(stop_loss=[0.05, np.nan])
    result, s = run_session(close, tx.BacktestConfig(**CONFIG), targets=1, options=options)
    assert [e.asset for e in s.exit_events] == [0]
    assert result.snapshot.positions == [0, 1]
