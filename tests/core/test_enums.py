"""The eight enumeration classes as Python sees them."""

import operator
import pickle

import pytest

import _tarvix as tx

MEMBERS = {
    tx.OrderType: ["MARKET", "LIMIT"],
    tx.SlippageModel: ["NONE", "FIXED_BPS", "VOLUME_SHARE"],
    tx.DataMode: ["BAR", "TICK"],
    tx.LatencyDriftModel: ["NONE", "GBM", "EMPIRICAL"],
    tx.InstrumentType: ["EQUITY", "OPTION_CALL", "OPTION_PUT", "FUTURE", "FX_FORWARD"],
    tx.CorporateActionType: ["SPLIT", "DIVIDEND", "SPINOFF", "DELISTING"],
    tx.TickSide: ["BID", "ASK", "TRADE"],
    tx.AuditEventType: [
        "ORDER_SUBMITTED",
        "ORDER_REJECTED_LIMIT",
        "ORDER_REJECTED_LEVERAGE",
        "ORDER_REJECTED_CASH",
        "ORDER_CANCELLED_SESSION",
        "FILL_APPLIED",
        "RISK_KILL_SWITCH",
        "ORDER_WAITING_QUEUE",
        "ORDER_CANCELLED_REPLACE",
        "SNAPSHOT_LOADED",
        "OPTION_EXPIRY",
        "FUTURE_ROLL",
        "MARGIN_LIQUIDATION",
    ],
}


@pytest.mark.parametrize("cls", list(MEMBERS), ids=lambda c: c.__name__)
def test_members_are_consecutive_from_zero_in_declaration_order(cls):
    names = MEMBERS[cls]
    assert list(cls.__members__) == names
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert member is cls.__members__[name]
        assert (member.value, member.name) == (value, name)
        assert int(member) == operator.index(member) == value
        assert cls(value) == member
        assert repr(member) == f"<{cls.__name__}.{name}: {value}>"
        assert str(member) == f"{cls.__name__}.{name}"
    assert cls.__doc__ == "Members:" + "".join(f"\n\n  {name}" for name in names)


def test_construction_from_an_integer():
    unnamed = tx.OrderType(value=7)
    assert (unnamed.name, unnamed.value) == ("???", 7)
    assert repr(unnamed) == "<OrderType.???: 7>"
    assert str(unnamed) == "OrderType.???"
    assert tx.OrderType(-128).value == -128 and tx.OrderType(127).value == 127
    for out_of_range in (300, 128, -129, 1.0):
        with pytest.raises(TypeError):
            tx.OrderType(out_of_range)


def test_equality_is_within_one_class_only():
    assert tx.OrderType(1) == tx.OrderType.LIMIT
    assert not (tx.OrderType.LIMIT != tx.OrderType(1))
    assert tx.OrderType.LIMIT != 1 and not (tx.OrderType.LIMIT == 1)
    assert tx.OrderType.LIMIT != tx.SlippageModel.FIXED_BPS
    assert tx.SlippageModel.NONE != tx.LatencyDriftModel.NONE
    assert tx.SlippageModel.NONE.value == tx.LatencyDriftModel.NONE.value == 0


@pytest.mark.parametrize(
    "op",
    [operator.lt, operator.le, operator.gt, operator.ge, operator.or_, operator.and_, operator.xor],
)
def test_no_ordering_or_bitwise_operators(op):
    with pytest.raises(TypeError):
        op(tx.OrderType.LIMIT, tx.OrderType.MARKET)


def test_hash_state_and_pickling():
    assert hash(tx.AuditEventType.FILL_APPLIED) == hash(5)
    assert {tx.OrderType.LIMIT: "x"}[tx.OrderType(1)] == "x"
    assert tx.AuditEventType.FILL_APPLIED.__getstate__() == 5
    restored = pickle.loads(pickle.dumps(tx.AuditEventType.RISK_KILL_SWITCH))
    assert restored == tx.AuditEventType.RISK_KILL_SWITCH
    assert pickle.loads(pickle.dumps(tx.OrderType(9))).value == 9


def test_nested_enumerations_live_in_the_module_namespace():
    assert tx.DataMode.TICK.value == 1 and tx.LatencyDriftModel.GBM.value == 1
    assert not hasattr(tx.BacktestConfig, "DataMode")
    assert not hasattr(tx.BacktestConfig, "LatencyDriftModel")


@pytest.mark.parametrize(
    "record, field, good, bad",
    [
        (tx.BacktestConfig, "slippage_model", tx.SlippageModel.FIXED_BPS, 1),
        (tx.BacktestConfig, "data_mode", tx.DataMode.TICK, tx.SlippageModel.FIXED_BPS),
        (tx.BacktestConfig, "latency_drift_model", tx.LatencyDriftModel.GBM, tx.SlippageModel.NONE),
        (tx.Instrument, "type", tx.InstrumentType.FUTURE, 3),
        (tx.CorporateAction, "action_type", tx.CorporateActionType.DELISTING, 3),
        (tx.TickEvent, "side", tx.TickSide.BID, 0),
    ],
)
def test_enumeration_fields_take_only_their_own_class(record, field, good, bad):
    obj = record()
    before = getattr(obj, field)
    with pytest.raises(TypeError):
        setattr(obj, field, bad)
    assert getattr(obj, field) == before
    setattr(obj, field, good)
    assert getattr(obj, field) == good
    assert type(getattr(obj, field)) is type(good)
