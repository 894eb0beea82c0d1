"""Configuration from plain values: conversion, errors, resolution against a market, round trips."""

import dataclasses
import datetime
import json
import math
import pickle

import numpy as np
import pandas as pd
import pytest

import _tarvix as tx
import result_fields as fields
import tarvix
from market import market as arrays_of
from tarvix import (
    Config,
    config,
    config_from_dict,
    config_to_dict,
    delisting,
    dividend,
    future,
    future_roll,
    fx_forward,
    option,
    spinoff,
    split,
)
from tarvix.configuration import ENGINE_BEHAVIOUR, Venue, config_from_native, resolve

SYMBOLS = ["A", "B", "C", "D", "E"]
INDEX = pd.date_range("2024-01-01", periods=8, freq="D", tz="UTC")
STAMPS = INDEX.as_unit("ns").asi8


class StandInMarket:
    """What resolve reads of a Market: symbols, row time stamps and the row of a time."""

    def __init__(self, symbols, index):
        self.symbols = pd.Index(symbols)
        self.timestamps = index.as_unit("ns").asi8
        self.timestamps.flags.writeable = False

    def row(self, when, side="left"):
        position = int(np.searchsorted(self.timestamps, when, side="left"))
        if position == len(self.timestamps) or (
            side != "left" and self.timestamps[position] != when
        ):
            raise ValueError(f"time {when} is outside the market")
        return position


def make_market(symbols=SYMBOLS, index=INDEX):
    if hasattr(tarvix.Market, "from_frames"):
        return tarvix.Market.from_frames(pd.DataFrame(100.0, index=index, columns=symbols))
    return StandInMarket(symbols, index)


@pytest.fixture
def market():
    return make_market()


def ns(text):
    return pd.Timestamp(text, tz="UTC").value


# Every kind of field and event, with times between rows and off midnight; the package's own
# fields as the engine behaves, so that it resolves to the native record field for field.
BUSY = config(
    **ENGINE_BEHAVIOUR,
    max_position=100,
    commission_bps=1.5,
    slippage_bps=0.5,
    volume_share_impact=0.1,
    max_participation_rate=0.5,
    latency_steps=1,
    child_order_size=7,
    child_slice_delay_steps=1,
    annual_borrow_bps=50.0,
    annual_cash_yield_bps=25.0,
    max_gross_leverage=math.inf,
    queue_ahead_fraction=0.2,
    adverse_velocity_threshold=0.01,
    adverse_selection_penalty_bps=2.0,
    stochastic_latency=True,
    latency_jitter_sigma=0.3,
    latency_drift_model="gbm",
    signal_to_order_latency_us=150,
    order_to_fill_latency_us=250,
    margin_limit=1e9,
    dividend_reinvestment=True,
    venues=[
        {"venue_id": 1, "taker_fee_bps": 2.0, "maker_fee_bps": 0.5, "volume_share": 0.6,
         "fill_probability_curve": [1.0, 0.5]},
        {"venue_id": 2, "taker_fee_bps": 1.0},
    ],
    corporate_actions=[
        split("A", "2024-01-03", 2.0),
        dividend("B", "2024-01-04 12:00", 0.37),  # between rows: applies on 2024-01-05
        spinoff("A", "2024-01-05T01:00:00+01:00", 1.25),  # midnight UTC
        delisting("E", "2024-01-07"),
    ],
    future_rolls=[future_roll("B", "C", "2024-01-06", slippage_bps=3.0)],
    instruments=[
        option("D", "call", 95.0, "2024-01-06 18:00", underlying="A", margin_ratio=0.2),
        future("B", margin_ratio=0.1),
        future("C", margin_ratio=0.1),
        fx_forward("E"),
    ],
)


def busy_by_hand():
    """The native configuration BUSY should resolve to on the market of SYMBOLS and INDEX."""
    native = tx.BacktestConfig(
        max_position=100, commission_bps=1.5, slippage_bps=0.5, volume_share_impact=0.1,
        max_participation_rate=0.5, latency_steps=1, child_order_size=7,
        child_slice_delay_steps=1, annual_borrow_bps=50.0, annual_cash_yield_bps=25.0,
        max_gross_leverage=math.inf, queue_ahead_fraction=0.2,
    )
    scalars = dict(
        adverse_velocity_threshold=0.01, adverse_selection_penalty_bps=2.0,
        stochastic_latency=True, latency_jitter_sigma=0.3,
        latency_drift_model=tx.LatencyDriftModel.GBM, signal_to_order_latency_us=150,
        order_to_fill_latency_us=250, margin_limit=1e9, dividend_reinvestment=True,
    )
    venues = [
        dict(venue_id=1, taker_fee_bps=2.0, maker_fee_bps=0.5, volume_share=0.6,
             fill_probability_curve=[1.0, 0.5]),
        dict(venue_id=2, taker_fee_bps=1.0),
    ]
    CA = tx.CorporateActionType
    actions = [(0, 2, CA.SPLIT, 2.0), (1, 4, CA.DIVIDEND, 0.37), (0, 4, CA.SPINOFF, 1.25),
               (4, 6, CA.DELISTING, 0.0)]
    IT = tx.InstrumentType
    instruments = [
        dict(),
        dict(type=IT.FUTURE, margin_ratio=0.1),
        dict(type=IT.FUTURE, margin_ratio=0.1),
        dict(type=IT.OPTION_CALL, strike=95.0, expiry_timestamp=int(STAMPS[6]),
             underlying_asset=0, margin_ratio=0.2),
        dict(type=IT.FX_FORWARD),
    ]
    for name, value in scalars.items():
        setattr(native, name, value)
    native.venues = [record(tx.Venue, **v) for v in venues]
    native.corporate_actions = [
        record(tx.CorporateAction, asset=a, ex_date_timestamp=int(STAMPS[r]), action_type=t,
               ratio_or_amount=x)
        for a, r, t, x in actions
    ]
    native.future_rolls = [record(tx.FutureRoll, from_asset=1, to_asset=2,
                                  roll_timestamp=int(STAMPS[5]), roll_slippage_bps=3.0)]
    native.instruments = [record(tx.Instrument, **i) for i in instruments]
    return native


def record(cls, **values):
    out = cls()
    for name, value in values.items():
        setattr(out, name, value)
    return out


NATIVE_FIELDS = sorted(n for n in dir(tx.BacktestConfig) if not n.startswith("_"))
RECORD_FIELDS = {
    "venues": ("venue_id", "maker_fee_bps", "taker_fee_bps", "one_way_latency_us",
               "volume_share", "fill_probability_curve"),
    "corporate_actions": ("asset", "ex_date_timestamp", "action_type", "ratio_or_amount"),
    "future_rolls": ("from_asset", "to_asset", "roll_timestamp", "roll_slippage_bps"),
    "instruments": ("type", "expiry_timestamp", "strike", "underlying_asset", "margin_ratio"),
}


def native_fields(native):
    """Every field of a native configuration, lists included, compared bit for bit."""
    return {
        name: [fields.record(r, RECORD_FIELDS[name]) for r in getattr(native, name)]
        if name in RECORD_FIELDS
        else fields.plain(getattr(native, name))
        for name in NATIVE_FIELDS
    }


def busy_run(native, **options):
    """A run on SYMBOLS x INDEX in which every configured event fires."""
    rng = np.random.default_rng(7)
    close = 100.0 * np.cumprod(1.0 + rng.normal(0.0, 0.02, (8, 5)), axis=0)
    close[2:, 0] /= 2.0  # the split of A
    targets = np.zeros((8, 5), dtype=np.int64)
    targets[:, 0] = [0, 20, 40, 40, 40, 40, 30, 0]
    targets[:, 1] = [0, 25, 25, 25, 25, 0, 0, 0]
    targets[:, 2] = [0, 0, 0, 0, 0, 0, 25, -10]
    targets[:, 3] = [0, 10, 10, 10, 10, 0, 0, 0]
    targets[:, 4] = [0, -15, -15, -15, -15, -15, 0, 0]
    order_types = np.zeros((8, 5), dtype=np.int8)
    order_types[3:, 0] = 1
    return tx.run_backtest_matrix(
        **arrays_of(close, targets=targets, volume=60.0, timestamps=STAMPS,
                    order_types=order_types, limit_prices=close * 1.01),
        config=native,
        **options,
    )


# The package's own fields: the engine's extension options it sets, and the bar spacing.
PACKAGE_FIELDS = ["fee_per_order", "fee_per_unit", "leverage_on_equity", "max_fee_fraction",
                  "min_fee_per_order", "periods_per_year", "sells_first"]


def test_fields_and_defaults_are_the_native_ones_but_the_position_cap(market):
    names = sorted(f.name for f in dataclasses.fields(Config))
    assert [n for n in names if n not in PACKAGE_FIELDS] == NATIVE_FIELDS
    assert sorted(n for n in names if n not in NATIVE_FIELDS) == PACKAGE_FIELDS
    engine = tx.BacktestConfig(max_position=2**63 - 1)  # no cap
    assert native_fields(resolve(None, market)) == native_fields(engine)
    assert native_fields(resolve(Config(), market)) == native_fields(engine)


def test_symbols_and_times_resolve_to_columns_and_row_time_stamps(market):
    assert native_fields(resolve(BUSY, market)) == native_fields(busy_by_hand())
    run = busy_run(resolve(BUSY, market))
    types = {e.type for e in run.audit_events}
    AE = tx.AuditEventType
    assert {AE.FILL_APPLIED, AE.FUTURE_ROLL, AE.OPTION_EXPIRY} <= types
    assert run.adjustment_factors[2 * 5] == 0.5  # the split reached column A on its row


@pytest.mark.parametrize(
    "field, given, native",
    [
        ("slippage_model", "fixed_bps", tx.SlippageModel.FIXED_BPS),
        ("slippage_model", "NONE", tx.SlippageModel.NONE),
        ("slippage_model", tx.SlippageModel.NONE, tx.SlippageModel.NONE),
        ("latency_drift_model", "empirical", tx.LatencyDriftModel.EMPIRICAL),
        ("data_mode", "tick", tx.DataMode.TICK),
        ("max_position", np.int64(7), 7),
        ("commission_bps", 2, 2.0),
        ("starting_cash", np.float32(0.5), 0.5),
        ("allow_short", np.bool_(False), False),
        ("max_drawdown_pct", -0.0, -0.0),
    ],
    ids=lambda v: repr(v) if not isinstance(v, str) else v,
)
def test_values_convert_to_the_native_field(market, field, given, native):
    assert fields.plain(getattr(resolve(config(**{field: given}), market), field)) == (
        fields.plain(native)
    )


def test_venues_from_dicts_records_and_native_venues(market):
    native_venue = record(tx.Venue, venue_id=3, taker_fee_bps=1.5,
                          fill_probability_curve=[0.9, 0.1])
    cfg = config(venues=[
        {"venue_id": 3, "taker_fee_bps": 1.5, "fill_probability_curve": np.array([0.9, 0.1])},
        Venue(venue_id=3, taker_fee_bps=1.5, fill_probability_curve=(0.9, 0.1)),
        native_venue,
    ])
    assert len(set(cfg.venues)) == 1
    resolved = resolve(cfg, market).venues
    assert [fields.record(v, RECORD_FIELDS["venues"]) for v in resolved] == 3 * [
        fields.record(native_venue, RECORD_FIELDS["venues"])
    ]


NATIVE_ACTION = tx.CorporateAction()

ERRORS = [
    ("unknown field", lambda: config(max_positon=3), TypeError,
     ["'max_positon'", "did you mean 'max_position'"]),
    ("unknown fields", lambda: config(foo=1, bar=2), TypeError, ["'foo'", "'bar'"]),
    ("unknown enum name", lambda: config(slippage_model="volume"), ValueError,
     ["slippage_model", "'volume'", "'none', 'fixed_bps', 'volume_share'"]),
    ("enum code", lambda: config(slippage_model=2), TypeError,
     ["slippage_model", "'volume_share'"]),
    ("enum of another class", lambda: config(slippage_model=tx.LatencyDriftModel.NONE),
     TypeError, ["slippage_model"]),
    ("float for int", lambda: config(max_position=2.5), TypeError, ["max_position", "2.5"]),
    ("bool for int", lambda: config(max_position=True), TypeError, ["max_position"]),
    ("int beyond int64", lambda: config(max_position=2**63), ValueError, ["max_position"]),
    ("str for float", lambda: config(commission_bps="1"), TypeError, ["commission_bps"]),
    ("int for bool", lambda: config(allow_short=1), TypeError, ["allow_short"]),
    ("lot size", lambda: config(lot_size=0), ValueError, ["lot_size", ">= 1"]),
    ("queue fraction", lambda: config(queue_ahead_fraction=1.0), ValueError,
     ["queue_ahead_fraction"]),
    ("NaN share cap", lambda: config(venue_volume_share_cap=math.nan), ValueError,
     ["venue_volume_share_cap"]),
    ("venue key", lambda: config(venues=[{"fee": 1.0}]), TypeError,
     ["venues[0]", "'fee'", "taker_fee_bps"]),
    ("venue value", lambda: config(venues=[{}, {"taker_fee_bps": "x"}]), TypeError,
     ["venues[1]", "taker_fee_bps"]),
    ("venues not a list", lambda: config(venues={"venue_id": 1}), TypeError, ["venues"]),
    ("event not in a list", lambda: config(corporate_actions=split("A", "2024-01-02", 2.0)),
     TypeError, ["corporate_actions must be a list"]),
    ("native event", lambda: config(corporate_actions=[NATIVE_ACTION]), TypeError,
     ["corporate_actions[0]", "tarvix.split"]),
    ("roll as action", lambda: config(corporate_actions=[future_roll("A", "B", 0)]), TypeError,
     ["corporate_actions[0]"]),
    ("instrument twice", lambda: config(instruments=[future("A"), fx_forward("A")]),
     ValueError, ["'A'"]),
    ("unreadable time", lambda: split("A", "someday", 2.0), ValueError, ["when", "'someday'"]),
    ("time beyond ns", lambda: split("A", "2300-01-01", 2.0), ValueError, ["when"]),
    ("float time", lambda: dividend("A", 1.7e18, 1.0), TypeError, ["when"]),
    ("float symbol", lambda: delisting(1.5, "2024-01-02"), TypeError, ["symbol", "1.5"]),
    ("option kind", lambda: option("X", "straddle", 1.0, "2024-01-02"), ValueError,
     ["'call' or 'put'", "'straddle'"]),
    ("option without expiry", lambda: option("X", "put", 1.0, None), ValueError,
     ["'X'", "expiry"]),
]


@pytest.mark.parametrize("build, error, fragments", [e[1:] for e in ERRORS],
                         ids=[e[0] for e in ERRORS])
def test_bad_values_are_errors_naming_the_field(build, error, fragments):
    with pytest.raises(error) as raised:
        build()
    for fragment in fragments:
        assert fragment in str(raised.value)


def test_config_is_an_immutable_value():
    with pytest.raises(dataclasses.FrozenInstanceError):
        BUSY.max_position = 3
    changed = BUSY.replace(max_position=7, slippage_model="none")
    assert (changed.max_position, changed.slippage_model) == (7, "none")
    assert (BUSY.max_position, BUSY.slippage_model) == (100, "volume_share")
    assert changed == BUSY.replace(max_position=7).replace(slippage_model=tx.SlippageModel.NONE)
    assert changed != BUSY and hash(changed) != hash(BUSY)
    with pytest.raises(TypeError, match="max_positon"):
        BUSY.replace(max_positon=7)
    assert pickle.loads(pickle.dumps(BUSY)) == BUSY
    # Equality is bit for bit, as the run sees the values.
    assert config(latency_jitter_sigma=math.nan) == config(latency_jitter_sigma=math.nan)
    assert config(commission_bps=-0.0) != config(commission_bps=0.0)


def test_repr_shows_changed_fields_and_evaluates_to_an_equal_config():
    assert repr(Config()) == "Config()"
    assert repr(config(max_position=5, slippage_model="none")) == (
        "Config(max_position=5, slippage_model='none')"
    )
    assert "split('A', '2024-01-03T00:00:00+00:00', 2.0)" in repr(BUSY)
    names = {"Config": Config, "Venue": Venue, "inf": math.inf, **vars(tarvix)}
    assert eval(repr(BUSY), names) == BUSY


@pytest.mark.parametrize(
    "when",
    ["2024-01-03", "2024-01-03T01:00:00+01:00", datetime.date(2024, 1, 3),
     datetime.datetime(2024, 1, 3), pd.Timestamp("2024-01-02 19:00", tz="US/Eastern"),
     pd.Timestamp("2024-01-03").as_unit("s"), np.datetime64("2024-01-03"),
     ns("2024-01-03")],
    ids=["date text", "offset text", "date", "naive datetime", "tz-aware", "seconds unit",
         "datetime64", "int ns"],
)
def test_every_time_form_is_the_same_instant(when):
    assert split("A", when, 2.0) == split("A", "2024-01-03", 2.0)
    assert split("A", when, 2.0).when == STAMPS[2]


@pytest.mark.parametrize(
    "when, row",
    [("2024-01-01", 0), ("2024-01-08", 7), ("2024-01-03", 2),
     ("2024-01-03 00:00:00.000000001", 3), ("2024-01-07 23:59", 7),
     ("2024-01-04T19:00:00-05:00", 4)],
    ids=["first row", "last row", "exact", "a nanosecond later", "just before the last",
         "tz-aware"],
)
def test_a_time_resolves_to_the_first_row_at_or_after_it(market, when, row):
    native = resolve(config(corporate_actions=[dividend("C", when, 1.0)]), market)
    assert native.corporate_actions[0].ex_date_timestamp == STAMPS[row]


RESOLVE_ERRORS = [
    ("action symbol", dict(corporate_actions=[split("Z", "2024-01-03", 2.0)]),
     ["corporate_actions[0]", "split('Z'", "symbol 'Z'"]),
    ("roll target", dict(future_rolls=[future_roll("B", "Q", "2024-01-03")]),
     ["future_rolls[0]", "symbol 'Q'"]),
    ("instrument symbol", dict(instruments=[future("A"), future("Z")]),
     ["instruments[1]", "future('Z')", "symbol 'Z'"]),
    ("option underlying", dict(instruments=[option("D", "put", 1.0, "2024-01-05",
                                                   underlying="Y")]),
     ["instruments[0]", "symbol 'Y'"]),
    ("int symbol", dict(corporate_actions=[delisting(0, "2024-01-03")]), ["symbol 0"]),
    ("time before the market", dict(corporate_actions=[split("A", "2023-12-31", 2.0)]),
     ["corporate_actions[0]", "2023-12-31T00:00:00+00:00", "outside the market",
      "2024-01-01T00:00:00+00:00 to 2024-01-08T00:00:00+00:00"]),
    ("time after the market", dict(future_rolls=[future_roll("B", "C", "2024-01-08 00:01")]),
     ["future_rolls[0]", "2024-01-08T00:01:00+00:00", "outside the market"]),
    ("expiry after the market", dict(instruments=[option("D", "call", 1.0, "2025-01-01")]),
     ["instruments[0]", "2025-01-01T00:00:00+00:00", "outside the market"]),
]


@pytest.mark.parametrize("fields_, fragments", [e[1:] for e in RESOLVE_ERRORS],
                         ids=[e[0] for e in RESOLVE_ERRORS])
def test_unknown_symbols_and_times_outside_the_market_are_errors(market, fields_, fragments):
    with pytest.raises(ValueError) as raised:
        resolve(config(**fields_), market)
    for fragment in fragments:
        assert fragment in str(raised.value)


def test_outside_ignore_leaves_out_events_beyond_a_slice(market):
    cfg = config(
        corporate_actions=[split("A", "2023-06-01", 2.0), dividend("B", "2024-01-02", 1.0)],
        future_rolls=[future_roll("B", "C", "2024-02-01")],
        instruments=[option("D", "call", 1.0, "2024-03-15", underlying="A")],
    )
    native = resolve(cfg, market, outside="ignore")
    assert [(a.asset, a.ex_date_timestamp) for a in native.corporate_actions] == [(1, STAMPS[1])]
    assert native.future_rolls == []
    assert native.instruments[3].expiry_timestamp == ns("2024-03-15")  # matches no row
    with pytest.raises(ValueError, match="symbol 'Z'"):
        resolve(config(corporate_actions=[split("Z", "2023-06-01", 2.0)]), market,
                outside="ignore")
    with pytest.raises(ValueError, match="outside"):
        resolve(cfg, market, outside="drop")


def test_instruments_cover_every_column_with_equities_unnamed(market):
    native = resolve(config(instruments=[future("C", margin_ratio=0.3)]), market)
    assert [(int(i.type), i.margin_ratio) for i in native.instruments] == [
        (0, 0.0), (0, 0.0), (int(tx.InstrumentType.FUTURE), 0.3), (0, 0.0), (0, 0.0)]
    assert resolve(config(), market).instruments == []


def test_a_native_config_is_used_as_is_and_overrides_change_a_copy(market):
    caller = busy_by_hand()
    before = native_fields(caller)
    assert resolve(caller, market) is caller
    changed = resolve(caller, market, {"max_position": 5, "slippage_model": "none",
                                       "future_rolls": [future_roll("C", "B", "2024-01-07")]})
    assert native_fields(caller) == before
    expected = busy_by_hand()
    expected.max_position, expected.slippage_model = 5, tx.SlippageModel.NONE
    expected.future_rolls = [record(tx.FutureRoll, from_asset=2, to_asset=1,
                                    roll_timestamp=int(STAMPS[6]))]
    assert native_fields(changed) == native_fields(expected)
    with pytest.raises(TypeError, match="'max_positon'"):
        resolve(caller, market, {"max_positon": 5})


@pytest.mark.parametrize(
    "given",
    [BUSY, config_to_dict(BUSY), {k: v for k, v in config_to_dict(BUSY).items()
                                  if k not in ("format", "version")}],
    ids=["Config", "dict", "dict without format and version"],
)
def test_overrides_apply_to_every_kind_of_config(market, given):
    native = resolve(given, market, {"max_position": 9})
    expected = busy_by_hand()
    expected.max_position = 9
    assert native_fields(native) == native_fields(expected)
    assert BUSY.max_position == 100


def test_resolve_refuses_other_config_types(market):
    with pytest.raises(TypeError, match="config must be"):
        resolve([("max_position", 3)], market)


AWKWARD = config(
    starting_cash=0.1 + 0.2,
    commission_bps=1 / 3,
    slippage_bps=5e-324,
    max_drawdown_pct=-0.0,
    max_gross_leverage=math.inf,
    margin_limit=-math.inf,
    latency_jitter_sigma=math.nan,
    adverse_velocity_threshold=1.7976931348623157e308,
    venues=[{"volume_share": math.nan, "fill_probability_curve": [math.inf, 0.1, -0.0]}],
    corporate_actions=[dividend(7, "2024-01-03 00:00:00.000000001", math.nan)],
    future_rolls=[future_roll(3, 4, "1677-09-22", slippage_bps=-math.inf)],
    instruments=[option(2, "put", 0.1 + 0.7, "2262-04-11", underlying=7, margin_ratio=2 / 3)],
)


@pytest.mark.parametrize("cfg", [Config(), BUSY, AWKWARD], ids=["defaults", "busy", "awkward"])
def test_dict_round_trip_through_json_is_exact(cfg):
    text = json.dumps(config_to_dict(cfg), allow_nan=False)
    back = config_from_dict(json.loads(text))
    assert back == cfg and repr(back) == repr(cfg)
    assert json.loads(text)["version"] == 2


def test_a_version_1_dict_reads_as_the_engine_behaved_when_it_was_written():
    old = {k: v for k, v in config_to_dict(BUSY).items() if k not in PACKAGE_FIELDS}
    assert config_from_dict({**old, "version": 1}) == BUSY
    assert config_from_dict({"format": "tarvix.config", "version": 1}) == config(
        max_position=1, **ENGINE_BEHAVIOUR)


def test_dict_round_trip_gives_a_bit_identical_run(market):
    back = config_from_dict(json.loads(json.dumps(config_to_dict(BUSY), allow_nan=False)))
    first, second = busy_run(resolve(BUSY, market)), busy_run(resolve(back, market))
    assert fields.result(first) == fields.result(second)
    assert len(first.fills) > 10  # a busy run, not an empty one


DICT_ERRORS = [
    ("format", {"format": "tarvix.snapshot", "version": 1}, ValueError, ["'tarvix.snapshot'"]),
    ("version", {"format": "tarvix.config", "version": 3}, ValueError,
     ["version 3", "reads version 2"]),
    ("version as text", {"version": "1"}, ValueError, ["version '1'"]),
    ("unknown field", {"max_positon": 2}, TypeError, ["'max_positon'"]),
    ("bad float text", {"commission_bps": "NaN"}, ValueError, ["commission_bps", "'NaN'"]),
    ("bad NaN bits", {"commission_bps": "nan:0x0000000000000001"}, ValueError,
     ["commission_bps"]),
    ("venue not a dict", {"venues": [3]}, TypeError, ["venues[0]"]),
    ("event field", {"future_rolls": [{"from_symbol": "A", "to": "B"}]}, TypeError,
     ["future_rolls[0]", "'to'"]),
    ("not a dict", [("max_position", 1)], TypeError, ["d must be a dict"]),
]


@pytest.mark.parametrize("d, error, fragments", [e[1:] for e in DICT_ERRORS],
                         ids=[e[0] for e in DICT_ERRORS])
def test_bad_dicts_are_errors(d, error, fragments):
    with pytest.raises(error) as raised:
        config_from_dict(d)
    for fragment in fragments:
        assert fragment in str(raised.value)


def test_a_partial_dict_is_its_fields_over_the_defaults():
    assert config_from_dict({"max_position": 4, "margin_limit": "inf"}) == config(
        max_position=4, margin_limit=math.inf)


def test_a_native_config_converts_to_a_config_that_runs_the_same(market):
    assert config_from_native(resolve(BUSY, market), market) == BUSY.replace(
        corporate_actions=[*BUSY.corporate_actions[:1], dividend("B", "2024-01-05", 0.37),
                           *BUSY.corporate_actions[2:]],
        instruments=[*BUSY.instruments[1:3],
                     option("D", "call", 95.0, "2024-01-07", underlying="A", margin_ratio=0.2),
                     BUSY.instruments[3]],
    )
    native = busy_by_hand()
    # What never acts on this market: an action between rows, one past the last column, one
    # of an unknown kind, a roll to no column, an instrument past the last column, and an
    # option expiring between rows (kept only for its margin ratio).
    native.corporate_actions = [
        *native.corporate_actions,
        record(tx.CorporateAction, asset=0, ex_date_timestamp=int(STAMPS[3]) + 1,
               action_type=tx.CorporateActionType.SPLIT, ratio_or_amount=3.0),
        record(tx.CorporateAction, asset=5, ex_date_timestamp=int(STAMPS[3]),
               action_type=tx.CorporateActionType.DELISTING),
        record(tx.CorporateAction, asset=1, ex_date_timestamp=int(STAMPS[3]),
               action_type=tx.CorporateActionType(9)),
    ]
    native.future_rolls = [*native.future_rolls,
                           record(tx.FutureRoll, from_asset=1, to_asset=-1,
                                  roll_timestamp=int(STAMPS[2]))]
    instruments = native.instruments
    instruments[3] = record(tx.Instrument, type=tx.InstrumentType.OPTION_PUT, strike=200.0,
                            expiry_timestamp=int(STAMPS[6]) - 1, margin_ratio=0.4)
    native.instruments = [*instruments, record(tx.Instrument, margin_ratio=0.5)]
    converted = config_from_native(native, market)
    assert converted.instruments[2] == tarvix.configuration.Instrument("D", "equity",
                                                                       margin_ratio=0.4)
    assert len(converted.corporate_actions) == 4 and len(converted.future_rolls) == 1
    reference, again = busy_run(native), busy_run(resolve(converted, market))
    assert fields.result(again) == fields.result(reference)
