"""Record classes: defaults, the keyword constructor, field conversion and the semantics of
list fields and of the objects that refer back into a record."""

import gc
import math
import weakref
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import _tarvix as tx
from market import run, snapshot_of

NAN = float("nan")

CONFIG_DEFAULTS = [
    ("starting_cash", 1000000.0),
    ("commission_bps", 0.0),
    ("slippage_bps", 0.0),
    ("volume_share_impact", 0.05),
    ("max_participation_rate", 0.25),
    ("default_volume", 1000000.0),
    ("lot_size", 1),
    ("max_position", 1),
    ("latency_steps", 0),
    ("child_order_size", 0),
    ("child_slice_delay_steps", 0),
    ("annual_borrow_bps", 0.0),
    ("annual_cash_yield_bps", 0.0),
    ("max_gross_leverage", 10.0),
    ("max_drawdown_pct", 1.0),
    ("queue_ahead_fraction", 0.0),
    ("venue_volume_share_cap", 1.0),
    ("slippage_model", tx.SlippageModel.VOLUME_SHARE),
    ("allow_short", True),
    ("mark_to_market", True),
    ("cancel_orders_outside_session", True),
    ("use_bid_ask_execution", False),
    ("dividend_reinvestment", False),
    ("data_mode", tx.DataMode.BAR),
    ("signal_to_order_latency_us", 0),
    ("order_to_fill_latency_us", 0),
    ("stochastic_latency", False),
    ("latency_jitter_sigma", 0.0),
    ("latency_drift_model", tx.LatencyDriftModel.NONE),
    ("adverse_velocity_threshold", 0.0),
    ("adverse_selection_penalty_bps", 0.0),
    ("margin_limit", 0.0),
    ("venues", []),
    ("instruments", []),
    ("future_rolls", []),
    ("corporate_actions", []),
]
KEYWORDS = [name for name, _ in CONFIG_DEFAULTS[:22]]

DEFAULTS = {
    tx.BacktestConfig: CONFIG_DEFAULTS,
    tx.Venue: [
        ("venue_id", 0),
        ("maker_fee_bps", 0.0),
        ("taker_fee_bps", 0.0),
        ("one_way_latency_us", 0),
        ("volume_share", 1.0),
        ("fill_probability_curve", [1.0]),
    ],
    tx.Instrument: [
        ("type", tx.InstrumentType.EQUITY),
        ("expiry_timestamp", 0),
        ("strike", 0.0),
        ("underlying_asset", -1),
        ("margin_ratio", 0.0),
    ],
    tx.FutureRoll: [
        ("from_asset", 0),
        ("to_asset", 0),
        ("roll_timestamp", 0),
        ("roll_slippage_bps", 0.0),
    ],
    tx.CorporateAction: [
        ("asset", 0),
        ("ex_date_timestamp", 0),
        ("action_type", tx.CorporateActionType.SPLIT),
        ("ratio_or_amount", 0.0),
    ],
    tx.TickEvent: [
        ("timestamp_ns", 0),
        ("asset", 0),
        ("price", 0.0),
        ("size", 0.0),
        ("side", tx.TickSide.TRADE),
    ],
    tx.EngineSnapshot: [
        ("next_row", 0),
        ("cash", 0.0),
        ("peak_equity", 0.0),
        ("total_fees", 0.0),
        ("total_borrow_cost", 0.0),
        ("total_cash_yield", 0.0),
        ("turnover", 0.0),
        ("submitted_orders", 0),
        ("filled_orders", 0),
        ("rejected_orders", 0),
        ("next_parent_order_id", 1),
        ("next_child_order_id", 1000000),
        ("next_ledger_sequence", 1),
        ("halted_by_risk", False),
        ("positions", []),
        ("pending_parent_order_ids", []),
        ("pending_target_positions", []),
        ("pending_remaining_quantities", []),
        ("pending_limit_prices", []),
        ("pending_order_types", []),
        ("pending_ready_indices", []),
        ("pending_active", []),
    ],
}


@pytest.mark.parametrize("cls", list(DEFAULTS), ids=lambda c: c.__name__)
def test_defaults_and_field_order(cls):
    obj = cls()
    expected = DEFAULTS[cls]
    assert [n for n in vars(cls) if not n.startswith("_")] == [n for n, _ in expected]
    for name, value in expected:
        got = getattr(obj, name)
        assert got == value and type(got) is type(value), name


def test_read_only_record_fields_in_registration_order():
    fields = {
        tx.Fill: "timestamp order_id parent_order_id asset price quantity remaining_quantity fee "
        "venue_id gross_price maker_fee_bps taker_fee_bps net_price order_type",
        tx.AuditEvent: "timestamp order_id parent_order_id asset type value",
        tx.LedgerEntry: "sequence timestamp order_id parent_order_id asset type quantity "
        "remaining_quantity price cash_after equity_after value",
        tx.BacktestResult: "ending_cash ending_equity pnl turnover total_fees total_borrow_cost "
        "total_cash_yield peak_equity max_drawdown submitted_orders filled_orders "
        "rejected_orders halted_by_risk equity_curve cash_curve adjustment_factors positions "
        "fills audit_events ledger snapshot",
    }
    for cls, names in fields.items():
        assert [n for n in vars(cls) if not n.startswith("_")] == names.split()
        for name in names.split():
            assert vars(cls)[name].fset is None
        with pytest.raises(TypeError, match=r": No constructor defined!$"):
            cls()


def test_keyword_constructor_sets_the_22_leading_fields():
    values = [1.5, 2.5, 3.5, 4.5, 0.5, 6.5, 7, 8, 9, 10, 11, 12.5, 13.5, 14.5, 0.25, 0.5, 0.75,
              tx.SlippageModel.FIXED_BPS, False, False, False, True]
    by_keyword = dict(zip(KEYWORDS, values, strict=True))
    for config in (tx.BacktestConfig(*values), tx.BacktestConfig(**by_keyword)):
        assert [getattr(config, k) for k in KEYWORDS] == values
        for name, default in CONFIG_DEFAULTS[22:]:
            assert getattr(config, name) == default


def test_keyword_constructor_keeps_defaults_of_fields_not_given():
    config = tx.BacktestConfig(max_position=100, use_bid_ask_execution=True)
    for name, default in CONFIG_DEFAULTS:
        expected = {"max_position": 100, "use_bid_ask_execution": True}.get(name, default)
        assert getattr(config, name) == expected, name


@pytest.mark.parametrize(
    "kwargs",
    [
        {"margin_limit": 1.0},  # set through its property only
        {"venues": []},
        {"slippage_model": 2},
        {"lot_size": 2.0},
        {"starting_cash": "5"},
    ],
)
def test_keyword_constructor_refusals(kwargs):
    with pytest.raises(TypeError):
        tx.BacktestConfig(**kwargs)


def test_keyword_constructor_validates_nothing():
    config = tx.BacktestConfig(lot_size=0, max_position=-3, max_participation_rate=-1.0,
                               slippage_model=tx.SlippageModel.FIXED_BPS, starting_cash=5)
    assert (config.lot_size, config.max_position, config.max_participation_rate) == (0, -3, -1.0)
    assert config.starting_cash == 5.0 and type(config.starting_cash) is float
    assert config.slippage_model == tx.SlippageModel.FIXED_BPS


class _Int:
    def __int__(self):
        return 4


class _Float:
    def __float__(self):
        return 2.5


class _Truth:
    def __bool__(self):
        return False


INT64_MAX = 2**63 - 1

# (record, field, value written, value read back); a read back of TypeError means refused.
CONVERSIONS = [
    (tx.BacktestConfig, "lot_size", 3, 3),
    (tx.BacktestConfig, "lot_size", np.int64(-5), -5),
    (tx.BacktestConfig, "lot_size", np.uint8(200), 200),
    (tx.BacktestConfig, "lot_size", True, 1),
    (tx.BacktestConfig, "lot_size", Decimal(3), 3),
    (tx.BacktestConfig, "lot_size", Fraction(12, 2), 6),
    (tx.BacktestConfig, "lot_size", _Int(), 4),
    (tx.BacktestConfig, "lot_size", -(2**63), -(2**63)),
    (tx.BacktestConfig, "lot_size", INT64_MAX, INT64_MAX),
    (tx.BacktestConfig, "lot_size", 2**63, TypeError),
    (tx.BacktestConfig, "lot_size", 2.0, TypeError),
    (tx.BacktestConfig, "lot_size", np.float64(2.0), TypeError),
    (tx.BacktestConfig, "lot_size", "3", TypeError),
    (tx.BacktestConfig, "lot_size", None, TypeError),
    (tx.EngineSnapshot, "next_row", 2**64 - 1, 2**64 - 1),
    (tx.EngineSnapshot, "next_row", -1, TypeError),
    (tx.EngineSnapshot, "next_row", 2**64, TypeError),
    (tx.BacktestConfig, "starting_cash", 5, 5.0),
    (tx.BacktestConfig, "starting_cash", np.float32(1.5), 1.5),
    (tx.BacktestConfig, "starting_cash", np.int64(7), 7.0),
    (tx.BacktestConfig, "starting_cash", Decimal("2.25"), 2.25),
    (tx.BacktestConfig, "starting_cash", _Float(), 2.5),
    (tx.BacktestConfig, "starting_cash", float("inf"), float("inf")),
    (tx.BacktestConfig, "starting_cash", "1.0", TypeError),
    (tx.BacktestConfig, "starting_cash", None, TypeError),
    (tx.BacktestConfig, "starting_cash", [1.0], TypeError),
    (tx.BacktestConfig, "allow_short", 0, False),
    (tx.BacktestConfig, "allow_short", None, False),
    (tx.BacktestConfig, "allow_short", np.bool_(False), False),
    (tx.BacktestConfig, "allow_short", np.int64(0), False),
    (tx.BacktestConfig, "allow_short", _Truth(), False),
    (tx.BacktestConfig, "allow_short", "", TypeError),
    (tx.BacktestConfig, "allow_short", [], TypeError),
    (tx.Venue, "fill_probability_curve", (0.9, 0.5), [0.9, 0.5]),
    (tx.Venue, "fill_probability_curve", {0.5}, [0.5]),
    (tx.Venue, "fill_probability_curve", frozenset([0.25]), [0.25]),
    (tx.Venue, "fill_probability_curve", (x / 4 for x in range(3)), [0.0, 0.25, 0.5]),
    (tx.Venue, "fill_probability_curve", {0.75: "a"}.keys(), [0.75]),
    (tx.Venue, "fill_probability_curve", map(float, [1, 2]), [1.0, 2.0]),
    (tx.Venue, "fill_probability_curve", np.array([0.1, 1]), [0.1, 1.0]),
    (tx.Venue, "fill_probability_curve", [], []),
    (tx.Venue, "fill_probability_curve", "0.5", TypeError),
    (tx.Venue, "fill_probability_curve", b"\x01", TypeError),
    (tx.Venue, "fill_probability_curve", 0.5, TypeError),
    (tx.Venue, "fill_probability_curve", [0.5, "x"], TypeError),
    (tx.EngineSnapshot, "positions", zip([1, 2]), TypeError),
    (tx.EngineSnapshot, "positions", (np.int64(3), 4), [3, 4]),
    (tx.EngineSnapshot, "positions", [1, 2.0], TypeError),
    (tx.EngineSnapshot, "pending_order_types", [1, 127, -128], [1, 127, -128]),
    (tx.EngineSnapshot, "pending_order_types", [128], TypeError),
    (tx.EngineSnapshot, "pending_order_types", [tx.OrderType.LIMIT], [1]),
    (tx.EngineSnapshot, "pending_active", [0, 255], [0, 255]),
    (tx.EngineSnapshot, "pending_active", [256], TypeError),
    (tx.EngineSnapshot, "pending_active", [-1], TypeError),
    (tx.EngineSnapshot, "pending_ready_indices", [2**64 - 1], [2**64 - 1]),
    (tx.EngineSnapshot, "pending_limit_prices", [1, NAN], [1.0, NAN]),
]


def _same(got, expected):
    """Equal values of equal types, NaN equal to NaN."""
    if isinstance(expected, list):
        return (
            type(got) is list
            and len(got) == len(expected)
            and all(_same(x, y) for x, y in zip(got, expected, strict=True))
        )
    both_nan = isinstance(got, float) and math.isnan(got) and math.isnan(expected)
    return type(got) is type(expected) and (both_nan or got == expected)


@pytest.mark.parametrize(
    "record, field, value, expected", [c for c in CONVERSIONS if c[3] is not TypeError]
)
def test_conversion_of_written_values(record, field, value, expected):
    obj = record()
    setattr(obj, field, value)
    assert _same(getattr(obj, field), expected)


@pytest.mark.parametrize(
    "record, field, value", [c[:3] for c in CONVERSIONS if c[3] is TypeError]
)
def test_refused_value_changes_nothing(record, field, value):
    obj = record()
    before = getattr(obj, field)
    with pytest.raises(TypeError):
        setattr(obj, field, value)
    assert getattr(obj, field) == before


def test_number_lists_are_copied_on_every_read():
    venue = tx.Venue()
    curve = venue.fill_probability_curve
    curve.append(0.5)
    curve[0] = 0.0
    assert venue.fill_probability_curve == [1.0]
    assert venue.fill_probability_curve is not venue.fill_probability_curve
    venue.fill_probability_curve = [0.9, 0.5]
    assert venue.fill_probability_curve == [0.9, 0.5]


def test_pending_order_types_and_active_are_plain_integers():
    snapshot = tx.EngineSnapshot()
    snapshot.pending_order_types = [0, 1, 7]
    snapshot.pending_active = [1, 0, 9]
    assert [type(x) for x in snapshot.pending_order_types + snapshot.pending_active] == [int] * 6


LIST_FIELDS = [
    ("venues", tx.Venue, "maker_fee_bps", 2.0),
    ("instruments", tx.Instrument, "strike", 95.0),
    ("future_rolls", tx.FutureRoll, "roll_slippage_bps", 3.0),
    ("corporate_actions", tx.CorporateAction, "ratio_or_amount", 0.5),
]


@pytest.mark.parametrize("field, cls, attr, value", LIST_FIELDS)
def test_record_list_elements_refer_to_the_stored_elements(field, cls, attr, value):
    config = tx.BacktestConfig()
    setattr(config, field, [cls()])
    first = getattr(config, field)
    setattr(first[0], attr, value)
    assert getattr(getattr(config, field)[0], attr) == value
    first.append(cls())
    first.clear()
    assert len(getattr(config, field)) == 1
    assert getattr(config, field) is not getattr(config, field)


def test_assigning_a_record_list_copies_its_elements():
    venue = tx.Venue()
    venue.venue_id = 4
    config, other = tx.BacktestConfig(), tx.BacktestConfig()
    config.venues = [venue, venue]
    other.venues = (v for v in config.venues)
    venue.venue_id = 5
    config.venues[0].venue_id = 6
    assert [v.venue_id for v in config.venues] == [6, 4]
    assert [v.venue_id for v in other.venues] == [4, 4]


@pytest.mark.parametrize("bad", [[tx.Venue(), tx.Instrument()], [tx.Venue(), 1], tx.Venue(), "ab"])
def test_record_list_refusals_change_nothing(bad):
    config = tx.BacktestConfig()
    config.venues = [tx.Venue()]
    with pytest.raises(TypeError):
        config.venues = bad
    assert len(config.venues) == 1


def test_none_element_of_a_record_list_fails_its_conversion():
    config = tx.BacktestConfig()
    config.venues = [tx.Venue()]
    with pytest.raises(RuntimeError) as err:
        config.venues = [tx.Venue(), None]
    assert str(err.value) == ""
    assert len(config.venues) == 1


def test_element_stays_valid_after_its_list_is_replaced():
    config = tx.BacktestConfig()
    config.venues = [tx.Venue(), tx.Venue()]
    copy_holder = tx.BacktestConfig()
    copy_holder.venues = config.venues
    old = config.venues[0]
    second = config.venues[1]
    config.venues = [tx.Venue()]
    # The old element is detached: writing it changes neither the new list nor any other record.
    old.maker_fee_bps = 3.0
    old.fill_probability_curve = [0.5] * 1000
    second.venue_id = 9
    assert config.venues[0].maker_fee_bps == 0.0 and len(config.venues) == 1
    assert [v.maker_fee_bps for v in copy_holder.venues] == [0.0, 0.0]
    assert [v.venue_id for v in copy_holder.venues] == [0, 0]
    assert old.maker_fee_bps == 3.0 and len(old.fill_probability_curve) == 1000
    del config, copy_holder
    gc.collect()
    old.taker_fee_bps = 1.5
    assert (old.maker_fee_bps, old.taker_fee_bps, old.fill_probability_curve[-1]) == (3.0, 1.5, 0.5)
    assert second.venue_id == 9 and second.fill_probability_curve == [1.0]


def test_element_keeps_its_owner_alive():
    config = tx.BacktestConfig()
    config.instruments = [tx.Instrument()]
    alive = weakref.ref(config)
    element = config.instruments[0]
    del config
    gc.collect()
    assert alive() is not None
    element.strike = 10.0
    assert alive().instruments[0].strike == 10.0
    del element
    gc.collect()
    assert alive() is None


def test_elements_survive_repeated_reads_and_replacements():
    config = tx.BacktestConfig()
    kept = []
    for i in range(40):
        config.corporate_actions = [tx.CorporateAction() for _ in range(i % 3)] + list(
            config.corporate_actions
        )[:2]
        for action in config.corporate_actions:
            action.asset = i
            kept.append((action, i))
        gc.collect()
    assert all(action.asset == max(i for a, i in kept if a is action) for action, _ in kept)
    assert [a.asset for a in config.corporate_actions] == [39] * len(config.corporate_actions)


def _result_with_events():
    """A result whose audit trail and ledger hold one SNAPSHOT_LOADED entry each."""
    return run([100.0, 100.0], snapshot=snapshot_of([0]))


def test_result_elements_are_read_only_and_keep_the_result_alive():
    result = _result_with_events()
    alive = weakref.ref(result)
    event, entry = result.audit_events[0], result.ledger[0]
    with pytest.raises(AttributeError):
        event.value = 1.0
    with pytest.raises(AttributeError):
        entry.cash_after = 1.0
    with pytest.raises(AttributeError):
        result.pnl = 1.0
    del result
    gc.collect()
    assert alive() is not None
    assert (event.type, entry.type) == (tx.AuditEventType.SNAPSHOT_LOADED,) * 2
    assert entry.cash_after == 1000.0
    del event, entry
    gc.collect()
    assert alive() is None


def test_snapshot_of_a_result_refers_into_it_and_keeps_it_alive():
    result = run([100.0, 101.0, 102.0])
    alive = weakref.ref(result)
    snapshot = result.snapshot
    snapshot.cash = 5.0
    snapshot.positions = [7]
    assert result.snapshot.cash == 5.0 and result.snapshot.positions == [7]
    del result
    gc.collect()
    assert alive() is not None
    assert (snapshot.next_row, snapshot.cash) == (3, 5.0)
    del snapshot
    gc.collect()
    assert alive() is None


def test_positions_of_a_result_is_a_shared_writable_view():
    result = run([[100.0, 50.0]] * 3)
    alive = weakref.ref(result)
    first, second = result.positions, result.positions
    assert first is not second
    assert first.dtype == np.int64 and first.shape == (6,) and first.flags.writeable
    assert np.shares_memory(first, second)
    first[4] = -3
    assert second[4] == -3 and result.positions[4] == -3
    del result, second
    gc.collect()
    assert alive() is not None
    assert first.tolist() == [0, 0, 0, 0, -3, 0]
    del first
    gc.collect()
    assert alive() is None


def test_records_have_identity_equality_and_no_copying():
    venue = tx.Venue()
    assert venue == venue and venue != tx.Venue()
    assert repr(venue).startswith("<_tarvix.Venue object at ")
    import copy
    import pickle

    for operation in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError):
            operation(tx.BacktestConfig())


# Such an object holds no record; reading or writing it must not touch raw memory.
@pytest.mark.parametrize(
    "cls, name",
    [(cls, fields[-1][0]) for cls, fields in DEFAULTS.items()]
    + [(tx.Fill, "price"), (tx.BacktestResult, "positions")],
    ids=lambda x: getattr(x, "__name__", x),
)
def test_object_made_without_init_is_refused_not_read(cls, name):
    with pytest.raises(TypeError):
        getattr(cls.__new__(cls), name)


@pytest.mark.parametrize(
    "cls, name",
    [(cls, fields[-1][0]) for cls, fields in DEFAULTS.items()],
    ids=lambda x: getattr(x, "__name__", x),
)
def test_object_made_without_init_is_refused_not_written_until_init(cls, name):
    blank = cls.__new__(cls)
    with pytest.raises(TypeError):
        setattr(blank, name, getattr(cls(), name))
    blank.__init__()
    assert getattr(blank, name) == getattr(cls(), name)


def test_object_made_without_init_is_refused_inside_a_list():
    config = tx.BacktestConfig()
    with pytest.raises(TypeError):
        config.venues = [tx.Venue(), tx.Venue.__new__(tx.Venue)]
    assert config.venues == []


def test_second_init_is_ignored():
    config = tx.BacktestConfig(starting_cash=5.0)
    config.venues = [tx.Venue()]
    element = config.venues[0]
    config.__init__(starting_cash=7.0)
    assert config.starting_cash == 5.0 and len(config.venues) == 1
    assert element.volume_share == 1.0
