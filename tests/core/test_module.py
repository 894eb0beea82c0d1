"""Module entry: registration order, namespace and import policy."""

import pytest

import _tarvix as tx

REGISTRATION_ORDER = [
    "OrderType",
    "SlippageModel",
    "DataMode",
    "LatencyDriftModel",
    "InstrumentType",
    "CorporateActionType",
    "TickSide",
    "AuditEventType",
    "CorporateAction",
    "TickEvent",
    "Venue",
    "Instrument",
    "FutureRoll",
    "BacktestConfig",
    "EngineSnapshot",
    "Fill",
    "AuditEvent",
    "LedgerEntry",
    "BacktestResult",
    "Backtester",
    "run_backtest_matrix",
    "run_backtest_ticks",
    "buffer_matrix_view",
    "PolicyEngine",
    "rolling_volatility",
    "cross_sectional_rank",
    "minimum_variance_weights",
    "momentum_targets",
    "mean_reversion_targets",
    "moving_average_crossover_targets",
    "volatility_filtered_momentum_targets",
    "cross_sectional_momentum_targets",
    # The extensions, after everything else.
    "ExitKind",
    "ExtensionOptions",
    "ExitEvent",
    "ExtensionSnapshot",
    "OrderRow",
    "EngineSession",
    "tick_replay_rows",
]

# The records and the matrix entry points; the tick and signal names are registered by their
# own subsystems in the places the list above gives them.
CORE_NAMES = REGISTRATION_ORDER[:21] + ["buffer_matrix_view"]


def test_registration_order_and_nothing_else():
    public = [name for name in vars(tx) if not name.startswith("_")]
    assert public == [name for name in REGISTRATION_ORDER if name in public]
    assert set(CORE_NAMES) <= set(public)


def test_enumeration_members_stay_in_their_classes():
    members = {name for enum in REGISTRATION_ORDER[:8] for name in getattr(tx, enum).__members__}
    assert "MARKET" in members and "SNAPSHOT_LOADED" in members
    assert not members & set(vars(tx))


def test_module_docstring_is_one_line():
    assert tx.__doc__ and "\n" not in tx.__doc__
    assert "backtester" in tx.__doc__


def test_classes_and_callables_carry_only_generated_docs():
    assert tx.Venue.__doc__ is None and tx.BacktestResult.__doc__ is None
    assert tx.buffer_matrix_view.__doc__.strip() == (
        "buffer_matrix_view(matrix: collections.abc.Buffer) -> memoryview"
    )


def test_import_is_refused_in_a_subinterpreter():
    interpreters = pytest.importorskip("_interpreters")
    sub = interpreters.create()
    try:
        failure = interpreters.run_string(sub, "import _tarvix")
    finally:
        interpreters.destroy(sub)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert failure.msg == "module _tarvix does not support loading in subinterpreters"
