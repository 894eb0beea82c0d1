"""Native core of an event-driven trading backtester.

Type information for editors and type checkers; docs/guide.md explains every name.
"""

from collections.abc import Buffer, Iterable
from typing import ClassVar, SupportsIndex, SupportsInt

import numpy as np
from numpy.typing import ArrayLike, NDArray

# Enumerations. `_Enumeration` exists only in this file: it gathers what every enumeration class
# of the module has. Members compare equal only to members of their own class.

class _Enumeration:
    def __init__(self, value: SupportsInt | SupportsIndex) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __hash__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: SupportsInt | SupportsIndex) -> None: ...

class OrderType(_Enumeration):
    """Order kind; the `order_types` matrix holds these codes as int8."""

    __members__: ClassVar[dict[str, OrderType]]
    MARKET: ClassVar[OrderType]  # 0
    LIMIT: ClassVar[OrderType]  # 1

class SlippageModel(_Enumeration):
    __members__: ClassVar[dict[str, SlippageModel]]
    NONE: ClassVar[SlippageModel]  # 0: no slippage
    FIXED_BPS: ClassVar[SlippageModel]  # 1: slippage_bps
    VOLUME_SHARE: ClassVar[SlippageModel]  # 2: slippage_bps + 10000 * volume_share_impact * share**2

class DataMode(_Enumeration):
    __members__: ClassVar[dict[str, DataMode]]
    BAR: ClassVar[DataMode]  # 0
    TICK: ClassVar[DataMode]  # 1

class LatencyDriftModel(_Enumeration):
    __members__: ClassVar[dict[str, LatencyDriftModel]]
    NONE: ClassVar[LatencyDriftModel]  # 0
    GBM: ClassVar[LatencyDriftModel]  # 1
    EMPIRICAL: ClassVar[LatencyDriftModel]  # 2

class InstrumentType(_Enumeration):
    __members__: ClassVar[dict[str, InstrumentType]]
    EQUITY: ClassVar[InstrumentType]  # 0
    OPTION_CALL: ClassVar[InstrumentType]  # 1
    OPTION_PUT: ClassVar[InstrumentType]  # 2
    FUTURE: ClassVar[InstrumentType]  # 3
    FX_FORWARD: ClassVar[InstrumentType]  # 4

class CorporateActionType(_Enumeration):
    __members__: ClassVar[dict[str, CorporateActionType]]
    SPLIT: ClassVar[CorporateActionType]  # 0
    DIVIDEND: ClassVar[CorporateActionType]  # 1
    SPINOFF: ClassVar[CorporateActionType]  # 2
    DELISTING: ClassVar[CorporateActionType]  # 3

class TickSide(_Enumeration):
    """Tick kind; the `side` array of run_backtest_ticks holds these codes as int8."""

    __members__: ClassVar[dict[str, TickSide]]
    BID: ClassVar[TickSide]  # 0
    ASK: ClassVar[TickSide]  # 1
    TRADE: ClassVar[TickSide]  # 2

class AuditEventType(_Enumeration):
    """What an AuditEvent or LedgerEntry records."""

    __members__: ClassVar[dict[str, AuditEventType]]
    ORDER_SUBMITTED: ClassVar[AuditEventType]  # 0
    ORDER_REJECTED_LIMIT: ClassVar[AuditEventType]  # 1
    ORDER_REJECTED_LEVERAGE: ClassVar[AuditEventType]  # 2
    ORDER_REJECTED_CASH: ClassVar[AuditEventType]  # 3
    ORDER_CANCELLED_SESSION: ClassVar[AuditEventType]  # 4
    FILL_APPLIED: ClassVar[AuditEventType]  # 5
    RISK_KILL_SWITCH: ClassVar[AuditEventType]  # 6
    ORDER_WAITING_QUEUE: ClassVar[AuditEventType]  # 7
    ORDER_CANCELLED_REPLACE: ClassVar[AuditEventType]  # 8
    SNAPSHOT_LOADED: ClassVar[AuditEventType]  # 9
    OPTION_EXPIRY: ClassVar[AuditEventType]  # 10
    FUTURE_ROLL: ClassVar[AuditEventType]  # 11
    MARGIN_LIQUIDATION: ClassVar[AuditEventType]  # 12

# Market-structure and configuration records. Every field is read-write; a list read from a
# field is a new list, and assigning one replaces the stored list.

class CorporateAction:
    def __init__(self) -> None: ...
    asset: int
    """Column of the affected asset."""
    ex_date_timestamp: int
    """The action applies on the row whose time stamp equals this exactly."""
    action_type: CorporateActionType
    ratio_or_amount: float
    """Split ratio (2.0 for 2-for-1), or cash per unit for a dividend or spinoff."""

class TickEvent:
    def __init__(self) -> None: ...
    timestamp_ns: int
    asset: int
    price: float
    size: float
    side: TickSide

class Venue:
    def __init__(self) -> None: ...
    venue_id: int
    """Copied into every fill made at the venue."""
    maker_fee_bps: float
    """Earned back on every fill's notional, in basis points."""
    taker_fee_bps: float
    """Paid on every fill's notional, in basis points."""
    one_way_latency_us: int
    """Carried only; no computation reads it."""
    volume_share: float
    """Share of each child order allocated to the venue (the last venue takes the rest)."""
    @property
    def fill_probability_curve(self) -> list[float]:
        """Share of the allocation filled, indexed by the queue position; default [1.0]."""
    @fill_probability_curve.setter
    def fill_probability_curve(self, value: Iterable[float]) -> None: ...

class Instrument:
    def __init__(self) -> None: ...
    type: InstrumentType
    expiry_timestamp: int
    """Options settle on the row whose time stamp equals this exactly."""
    strike: float
    underlying_asset: int
    """Column of the option's underlying; negative means the option's own column."""
    margin_ratio: float
    """Weight of the notional in the margin requirement; <= 0 means 1.0."""

class FutureRoll:
    def __init__(self) -> None: ...
    from_asset: int
    to_asset: int
    roll_timestamp: int
    roll_slippage_bps: float
    """Cost of the roll on the rolled notional, in basis points."""

class BacktestConfig:
    """Settings of a run. Rates ending in _bps are basis points, _us microseconds."""

    def __init__(
        self,
        starting_cash: float = 1000000.0,
        commission_bps: float = 0.0,
        slippage_bps: float = 0.0,
        volume_share_impact: float = 0.05,
        max_participation_rate: float = 0.25,
        default_volume: float = 1000000.0,
        lot_size: int = 1,
        max_position: int = 1,
        latency_steps: int = 0,
        child_order_size: int = 0,
        child_slice_delay_steps: int = 0,
        annual_borrow_bps: float = 0.0,
        annual_cash_yield_bps: float = 0.0,
        max_gross_leverage: float = 10.0,
        max_drawdown_pct: float = 1.0,
        queue_ahead_fraction: float = 0.0,
        venue_volume_share_cap: float = 1.0,
        slippage_model: SlippageModel = ...,
        allow_short: bool = True,
        mark_to_market: bool = True,
        cancel_orders_outside_session: bool = True,
        use_bid_ask_execution: bool = False,
    ) -> None: ...
    starting_cash: float
    """Cash of a run started without a snapshot; pnl is measured from it."""
    commission_bps: float
    """Charged on every fill's notional."""
    slippage_bps: float
    volume_share_impact: float
    """VOLUME_SHARE model: adds 10000 * impact * (child lots / bar volume)**2 bps."""
    max_participation_rate: float
    """Largest share of a bar's volume one execution may take; > 0."""
    default_volume: float
    """Tick replay only: volume of rows whose tick names no valid column."""
    lot_size: int
    """Units per lot; >= 1. Positions and targets count lots."""
    max_position: int
    """Position limit in lots, for assets without their own; >= 1."""
    latency_steps: int
    """Rows between an order's submission and its first possible execution."""
    child_order_size: int
    """Largest child order in lots; 0 means no limit."""
    child_slice_delay_steps: int
    """Rows to wait after an execution before the next slice; >= 0."""
    annual_borrow_bps: float
    """Yearly rate on short notional, charged every row as 1/252 of it."""
    annual_cash_yield_bps: float
    """Yearly rate on positive cash, credited every row as 1/252 of it."""
    max_gross_leverage: float
    """Ceiling on gross target notional divided by cash."""
    max_drawdown_pct: float
    """Drawdown fraction from the peak that fires the kill switch (0.2 means 20%)."""
    queue_ahead_fraction: float
    """Share of a bar's volume queued ahead of the order; in [0, 1)."""
    venue_volume_share_cap: float
    """Share of a bar's volume the venues give the orders; in (0, 1]."""
    slippage_model: SlippageModel
    allow_short: bool
    """When false, negative targets are clamped to 0."""
    mark_to_market: bool
    """Value positions at the close in the equity curve; when false equity is cash."""
    cancel_orders_outside_session: bool
    """Cancel pending orders on rows the tradable mask switches off."""
    use_bid_ask_execution: bool
    """Buy at the ask and sell at the bid instead of at the close."""
    dividend_reinvestment: bool
    """Reinvest cash dividends in whole lots at the close."""
    data_mode: DataMode
    """Carried only; no computation reads it."""
    signal_to_order_latency_us: int
    order_to_fill_latency_us: int
    stochastic_latency: bool
    latency_jitter_sigma: float
    latency_drift_model: LatencyDriftModel
    adverse_velocity_threshold: float
    """Bar range relative to its high above which the adverse-selection penalty applies."""
    adverse_selection_penalty_bps: float
    margin_limit: float
    """Margin requirement above which the smallest positions are closed; <= 0 disables it."""
    @property
    def venues(self) -> list[Venue]:
        """Execution venues, visited in order; empty means one fee-free venue 0."""
    @venues.setter
    def venues(self, value: Iterable[Venue]) -> None: ...
    @property
    def instruments(self) -> list[Instrument]:
        """Element i describes the asset of column i."""
    @instruments.setter
    def instruments(self, value: Iterable[Instrument]) -> None: ...
    @property
    def future_rolls(self) -> list[FutureRoll]: ...
    @future_rolls.setter
    def future_rolls(self, value: Iterable[FutureRoll]) -> None: ...
    @property
    def corporate_actions(self) -> list[CorporateAction]: ...
    @corporate_actions.setter
    def corporate_actions(self, value: Iterable[CorporateAction]) -> None: ...

# Snapshot: produced in every result, accepted by the matrix entry points to resume.

class EngineSnapshot:
    def __init__(self) -> None: ...
    next_row: int
    """First row not yet run (informative: the start_row argument decides)."""
    cash: float
    peak_equity: float
    total_fees: float
    total_borrow_cost: float
    total_cash_yield: float
    turnover: float
    submitted_orders: int
    filled_orders: int
    rejected_orders: int
    next_parent_order_id: int
    next_child_order_id: int
    next_ledger_sequence: int
    halted_by_risk: bool
    @property
    def positions(self) -> list[int]:
        """Position of each column, in lots."""
    @positions.setter
    def positions(self, value: Iterable[int]) -> None: ...
    @property
    def pending_parent_order_ids(self) -> list[int]: ...
    @pending_parent_order_ids.setter
    def pending_parent_order_ids(self, value: Iterable[int]) -> None: ...
    @property
    def pending_target_positions(self) -> list[int]: ...
    @pending_target_positions.setter
    def pending_target_positions(self, value: Iterable[int]) -> None: ...
    @property
    def pending_remaining_quantities(self) -> list[int]: ...
    @pending_remaining_quantities.setter
    def pending_remaining_quantities(self, value: Iterable[int]) -> None: ...
    @property
    def pending_limit_prices(self) -> list[float]: ...
    @pending_limit_prices.setter
    def pending_limit_prices(self, value: Iterable[float]) -> None: ...
    @property
    def pending_order_types(self) -> list[int]:
        """OrderType codes as plain integers."""
    @pending_order_types.setter
    def pending_order_types(self, value: Iterable[int]) -> None: ...
    @property
    def pending_ready_indices(self) -> list[int]: ...
    @pending_ready_indices.setter
    def pending_ready_indices(self, value: Iterable[int]) -> None: ...
    @property
    def pending_active(self) -> list[int]:
        """1 where the column holds a live order, else 0."""
    @pending_active.setter
    def pending_active(self, value: Iterable[int]) -> None: ...

# Records produced by runs; their fields are read-only and Python cannot create them.

class Fill:
    @property
    def timestamp(self) -> int: ...
    @property
    def order_id(self) -> int:
        """Child order id (from 1000000 on)."""
    @property
    def parent_order_id(self) -> int: ...
    @property
    def asset(self) -> int: ...
    @property
    def price(self) -> float:
        """Execution price after slippage and latency."""
    @property
    def quantity(self) -> int:
        """Signed lots: positive buys, negative sells."""
    @property
    def remaining_quantity(self) -> int: ...
    @property
    def fee(self) -> float:
        """Commission + taker fee - maker rebate; negative when the rebate is larger."""
    @property
    def venue_id(self) -> int: ...
    @property
    def gross_price(self) -> float:
        """Price after slippage, before the latency adjustment."""
    @property
    def maker_fee_bps(self) -> float: ...
    @property
    def taker_fee_bps(self) -> float: ...
    @property
    def net_price(self) -> float:
        """price + fee per unit."""
    @property
    def order_type(self) -> OrderType: ...

class AuditEvent:
    @property
    def timestamp(self) -> int: ...
    @property
    def order_id(self) -> int: ...
    @property
    def parent_order_id(self) -> int: ...
    @property
    def asset(self) -> int:
        """Column, or -1 for the whole book."""
    @property
    def type(self) -> AuditEventType: ...
    @property
    def value(self) -> float:
        """Meaning depends on type (docs/guide.md)."""

class LedgerEntry:
    @property
    def sequence(self) -> int:
        """Running number; continues across resumed runs."""
    @property
    def timestamp(self) -> int: ...
    @property
    def order_id(self) -> int: ...
    @property
    def parent_order_id(self) -> int: ...
    @property
    def asset(self) -> int: ...
    @property
    def type(self) -> AuditEventType: ...
    @property
    def quantity(self) -> int: ...
    @property
    def remaining_quantity(self) -> int: ...
    @property
    def price(self) -> float: ...
    @property
    def cash_after(self) -> float: ...
    @property
    def equity_after(self) -> float:
        """Equity at the end of the last row closed while this was the latest entry."""
    @property
    def value(self) -> float: ...

class BacktestResult:
    @property
    def ending_cash(self) -> float: ...
    @property
    def ending_equity(self) -> float: ...
    @property
    def pnl(self) -> float:
        """ending_equity - config.starting_cash."""
    @property
    def turnover(self) -> float:
        """Traded notional, cumulative across resumed runs."""
    @property
    def total_fees(self) -> float: ...
    @property
    def total_borrow_cost(self) -> float: ...
    @property
    def total_cash_yield(self) -> float: ...
    @property
    def peak_equity(self) -> float: ...
    @property
    def max_drawdown(self) -> float:
        """Largest end-of-row drawdown from the peak, as a fraction, within this run."""
    @property
    def submitted_orders(self) -> int: ...
    @property
    def filled_orders(self) -> int:
        """Executions booked: at most one per asset and row."""
    @property
    def rejected_orders(self) -> int: ...
    @property
    def halted_by_risk(self) -> bool: ...
    @property
    def equity_curve(self) -> list[float]:
        """One value per input row; rows outside the run are 0.0."""
    @property
    def cash_curve(self) -> list[float]: ...
    @property
    def adjustment_factors(self) -> list[float]:
        """Cumulative split factors, rows * cols, row-major."""
    @property
    def positions(self) -> NDArray[np.int64]:
        """Position history in lots, flat rows * cols, row-major; shares the result's memory."""
    @property
    def fills(self) -> list[Fill]: ...
    @property
    def audit_events(self) -> list[AuditEvent]: ...
    @property
    def ledger(self) -> list[LedgerEntry]: ...
    @property
    def snapshot(self) -> EngineSnapshot:
        """State after the last row; pass it back with start_row=snapshot.next_row."""

# Backtest entry points. Array arguments take any buffer (NumPy arrays) of exactly the right
# dtype and C-contiguous layout: timestamps int64 (rows), the six market matrices and
# limit_prices float64 (rows, cols), target_positions int64, order_types int8, tradable_mask
# uint8 (rows or empty), asset_max_positions int64 and asset_notional_limits float64 (cols or
# empty).

class Backtester:
    def __init__(self) -> None: ...
    def run_matrix(
        self,
        timestamps: Buffer,
        close: Buffer,
        high: Buffer,
        low: Buffer,
        volume: Buffer,
        bid: Buffer,
        ask: Buffer,
        target_positions: Buffer,
        order_types: Buffer,
        limit_prices: Buffer,
        tradable_mask: Buffer,
        asset_max_positions: Buffer,
        asset_notional_limits: Buffer,
        config: BacktestConfig = ...,
        snapshot: EngineSnapshot | None = None,
        start_row: int = 0,
        end_row: int = 18446744073709551615,
    ) -> BacktestResult: ...

def run_backtest_matrix(
    timestamps: Buffer,
    close: Buffer,
    high: Buffer,
    low: Buffer,
    volume: Buffer,
    bid: Buffer,
    ask: Buffer,
    target_positions: Buffer,
    order_types: Buffer,
    limit_prices: Buffer,
    tradable_mask: Buffer,
    asset_max_positions: Buffer,
    asset_notional_limits: Buffer,
    config: BacktestConfig = ...,
    snapshot: EngineSnapshot | None = None,
    start_row: int = 0,
    end_row: int = 18446744073709551615,
) -> BacktestResult:
    """Runs rows [start_row, end_row) of a bar-matrix backtest."""

def run_backtest_ticks(
    timestamp_ns: ArrayLike,
    asset: ArrayLike,
    price: ArrayLike,
    size: ArrayLike,
    side: ArrayLike,
    target_positions: ArrayLike,
    cols: int,
    config: BacktestConfig = ...,
) -> BacktestResult:
    """Runs a backtest with one engine row per tick; target_positions is flat, ticks * cols."""

def buffer_matrix_view(matrix: Buffer) -> memoryview:
    """A 2-D memoryview over the same memory."""

# Signal library: pure functions of a (rows, cols) price matrix, also methods of PolicyEngine.

class PolicyEngine:
    def __init__(self) -> None: ...
    def rolling_volatility(self, close: ArrayLike, window: int) -> NDArray[np.float64]: ...
    def cross_sectional_rank(self, values: ArrayLike, descending: bool = True) -> NDArray[np.int64]: ...
    def minimum_variance_weights(
        self, close: ArrayLike, window: int, ridge: float = 1e-06, leverage: float = 1.0
    ) -> NDArray[np.float64]: ...
    def momentum_targets(self, close: ArrayLike, lookback: int, max_position: int) -> NDArray[np.int64]: ...
    def mean_reversion_targets(self, close: ArrayLike, lookback: int, max_position: int) -> NDArray[np.int64]: ...
    def moving_average_crossover_targets(
        self, close: ArrayLike, fast_window: int, slow_window: int, max_position: int
    ) -> NDArray[np.int64]: ...
    def volatility_filtered_momentum_targets(
        self, close: ArrayLike, lookback: int, vol_window: int, volatility_ceiling: float, max_position: int
    ) -> NDArray[np.int64]: ...
    def cross_sectional_momentum_targets(
        self, close: ArrayLike, lookback: int, winners: int, losers: int, max_position: int
    ) -> NDArray[np.int64]: ...

def rolling_volatility(close: ArrayLike, window: int) -> NDArray[np.float64]:
    """Population standard deviation of the last `window` one-row simple returns; 0.0 in warm-up."""

def cross_sectional_rank(values: ArrayLike, descending: bool = True) -> NDArray[np.int64]:
    """Rank 1..cols of each row; rank 1 is the largest value when descending."""

def minimum_variance_weights(
    close: ArrayLike, window: int, ridge: float = 1e-06, leverage: float = 1.0
) -> NDArray[np.float64]:
    """Inverse-variance weights of each row, summing to leverage."""

def momentum_targets(close: ArrayLike, lookback: int, max_position: int) -> NDArray[np.int64]:
    """+max_position where the price rose over lookback rows, -max_position where it fell."""

def mean_reversion_targets(close: ArrayLike, lookback: int, max_position: int) -> NDArray[np.int64]:
    """The negation of momentum_targets."""

def moving_average_crossover_targets(
    close: ArrayLike, fast_window: int, slow_window: int, max_position: int
) -> NDArray[np.int64]:
    """+max_position where the fast moving average is above the slow one, - below."""

def volatility_filtered_momentum_targets(
    close: ArrayLike, lookback: int, vol_window: int, volatility_ceiling: float, max_position: int
) -> NDArray[np.int64]:
    """momentum_targets, set to 0 where rolling_volatility(close, vol_window) > volatility_ceiling."""

def cross_sectional_momentum_targets(
    close: ArrayLike, lookback: int, winners: int, losers: int, max_position: int
) -> NDArray[np.int64]:
    """Long the `winners` best and short the `losers` worst lookback returns of each row."""

# Extensions, reached only through an engine session. Everything a session runs with the options
# at their defaults, no open and no stop prices is exactly what run_backtest_matrix runs.

class ExitKind(_Enumeration):
    STOP_LOSS: ClassVar[ExitKind]
    TAKE_PROFIT: ClassVar[ExitKind]
    TRAILING_STOP: ClassVar[ExitKind]
    __members__: ClassVar[dict[str, ExitKind]]

class ExtensionOptions:
    """What an engine session runs beyond the configuration; the defaults switch every extension off."""

    def __init__(
        self,
        sells_first: bool = False,
        leverage_on_equity: bool = False,
        fee_per_unit: float = 0.0,
        fee_per_order: float = 0.0,
        min_fee_per_order: float = 0.0,
        max_fee_fraction: float = 0.0,
        stop_loss: Iterable[float] = [],
        take_profit: Iterable[float] = [],
        trailing_stop: Iterable[float] = [],
        latency_seed: int = 42,
    ) -> None: ...
    sells_first: bool
    """Within a row, execute every sell before any buy."""
    leverage_on_equity: bool
    """Measure gross leverage against equity instead of cash; at equity <= 1.0 every order is held."""
    fee_per_unit: float
    """Money per unit (lots * lot_size) of every child fill, added to the fee."""
    fee_per_order: float
    """Money per child fill, added to the fee."""
    min_fee_per_order: float
    """Least of fee_per_unit and fee_per_order together, per child fill."""
    max_fee_fraction: float
    """Most of them as a fraction of the fill's notional; 0.0: no maximum."""
    @property
    def stop_loss(self) -> list[float]:
        """Per column (or empty): distance below a long's entry (above a short's), a fraction; NaN: none."""
    @stop_loss.setter
    def stop_loss(self, value: Iterable[float]) -> None: ...
    @property
    def take_profit(self) -> list[float]:
        """Per column (or empty): distance above a long's entry (below a short's), a fraction; NaN: none."""
    @take_profit.setter
    def take_profit(self, value: Iterable[float]) -> None: ...
    @property
    def trailing_stop(self) -> list[float]:
        """Per column (or empty): distance from the best price since entry, a fraction; NaN: none."""
    @trailing_stop.setter
    def trailing_stop(self, value: Iterable[float]) -> None: ...
    latency_seed: int
    """Seed of the latency jitter's generator (MT19937-64); 42, the seed of every run without options."""

class ExitEvent:
    """One exit fired on a position."""

    @property
    def timestamp(self) -> int: ...
    @property
    def row(self) -> int: ...
    @property
    def asset(self) -> int: ...
    @property
    def parent_order_id(self) -> int:
        """The exit's order; its fills carry the same parent id."""
    @property
    def kind(self) -> ExitKind: ...
    @property
    def trigger_price(self) -> float:
        """The level the bar reached (the fill may be at a gapped open instead)."""

class ExtensionSnapshot:
    """The extensions' state of every column, saved beside an EngineSnapshot."""

    def __init__(self) -> None: ...
    @property
    def stop_parent_order_ids(self) -> list[int]: ...
    @stop_parent_order_ids.setter
    def stop_parent_order_ids(self, value: Iterable[int]) -> None: ...
    @property
    def stop_prices(self) -> list[float]: ...
    @stop_prices.setter
    def stop_prices(self, value: Iterable[float]) -> None: ...
    @property
    def stops_triggered(self) -> list[int]: ...
    @stops_triggered.setter
    def stops_triggered(self, value: Iterable[int]) -> None: ...
    @property
    def entry_prices(self) -> list[float]: ...
    @entry_prices.setter
    def entry_prices(self, value: Iterable[float]) -> None: ...
    @property
    def best_prices(self) -> list[float]: ...
    @best_prices.setter
    def best_prices(self, value: Iterable[float]) -> None: ...
    @property
    def tracked_positions(self) -> list[int]: ...
    @tracked_positions.setter
    def tracked_positions(self, value: Iterable[int]) -> None: ...
    @property
    def exits_latched(self) -> list[int]: ...
    @exits_latched.setter
    def exits_latched(self, value: Iterable[int]) -> None: ...
    @property
    def latched_targets(self) -> list[int]: ...
    @latched_targets.setter
    def latched_targets(self, value: Iterable[int]) -> None: ...
    @property
    def exit_order_ids(self) -> list[int]: ...
    @exit_order_ids.setter
    def exit_order_ids(self, value: Iterable[int]) -> None: ...
    @property
    def exit_order_stop_losses(self) -> list[float]: ...
    @exit_order_stop_losses.setter
    def exit_order_stop_losses(self, value: Iterable[float]) -> None: ...
    @property
    def exit_order_take_profits(self) -> list[float]: ...
    @exit_order_take_profits.setter
    def exit_order_take_profits(self, value: Iterable[float]) -> None: ...
    @property
    def exit_order_trailing_stops(self) -> list[float]: ...
    @exit_order_trailing_stops.setter
    def exit_order_trailing_stops(self, value: Iterable[float]) -> None: ...
    @property
    def exits_attached(self) -> list[int]: ...
    @exits_attached.setter
    def exits_attached(self, value: Iterable[int]) -> None: ...
    @property
    def stop_loss_prices(self) -> list[float]: ...
    @stop_loss_prices.setter
    def stop_loss_prices(self, value: Iterable[float]) -> None: ...
    @property
    def take_profit_prices(self) -> list[float]: ...
    @take_profit_prices.setter
    def take_profit_prices(self, value: Iterable[float]) -> None: ...
    @property
    def trailing_stops(self) -> list[float]: ...
    @trailing_stops.setter
    def trailing_stops(self, value: Iterable[float]) -> None: ...
    @property
    def latency_generator(self) -> list[int]:
        """The latency jitter's generator state once it has drawn; empty: start afresh from latency_seed."""
    @latency_generator.setter
    def latency_generator(self, value: Iterable[int]) -> None: ...

class OrderRow:
    """The orders of one row for EngineSession.advance_row(), kept from call to call; each
    array is a view of one value per column, filled in place."""

    def __init__(self, cols: int) -> None: ...
    def clear(self) -> None:
        """No new order anywhere; target_positions, execution_order and submitted stay."""
    @property
    def cols(self) -> int: ...
    @property
    def target_positions(self) -> NDArray[np.int64]: ...
    @property
    def order_types(self) -> NDArray[np.int8]: ...
    @property
    def limit_prices(self) -> NDArray[np.float64]: ...
    @property
    def stop_prices(self) -> NDArray[np.float64]: ...
    @property
    def new_orders(self) -> NDArray[np.uint8]: ...
    @property
    def stop_losses(self) -> NDArray[np.float64]: ...
    @property
    def take_profits(self) -> NDArray[np.float64]: ...
    @property
    def trailing_stops(self) -> NDArray[np.float64]: ...
    @property
    def execution_order(self) -> NDArray[np.int64]: ...
    @property
    def submitted(self) -> NDArray[np.int64]:
        """Read-only: the parent order each column submitted in the last advance_row() (0: none)."""

class EngineSession:
    """One backtest run advanced a span of rows at a time; finish() gives run_backtest_matrix's result."""

    def __init__(
        self,
        timestamps: Buffer,
        close: Buffer,
        high: Buffer,
        low: Buffer,
        volume: Buffer,
        bid: Buffer,
        ask: Buffer,
        tradable_mask: Buffer,
        asset_max_positions: Buffer,
        asset_notional_limits: Buffer,
        config: BacktestConfig = ...,
        snapshot: EngineSnapshot | None = None,
        start_row: int = 0,
        end_row: int = 18446744073709551615,
        *,
        open: Buffer | None = None,
        options: ExtensionOptions | None = None,
        extension_snapshot: ExtensionSnapshot | None = None,
    ) -> None: ...
    def advance(
        self,
        target_positions: Buffer,
        order_types: Buffer,
        limit_prices: Buffer,
        stop_prices: Buffer | None = None,
        *,
        new_orders: Buffer | None = None,
        stop_losses: Buffer | None = None,
        take_profits: Buffer | None = None,
        trailing_stops: Buffer | None = None,
        execution_order: Buffer | None = None,
    ) -> None:
        """Runs the next target_positions.shape[0] rows with these (span rows, cols) orders."""
    def advance_row(self, orders: OrderRow) -> None:
        """Runs the next row with the row's orders; then its submitted holds the parent orders."""
    def advance_keeping(self, rows: int = 1) -> None:
        """Runs the next rows with no new order: every column keeps its live order or position."""
    def finish(self) -> BacktestResult:
        """The result of the rows run; the session is finished."""
    @property
    def rows(self) -> int: ...
    @property
    def cols(self) -> int: ...
    @property
    def next_row(self) -> int: ...
    @property
    def end_row(self) -> int: ...
    @property
    def finished(self) -> bool: ...
    @property
    def cash(self) -> float: ...
    @property
    def equity(self) -> float:
        """Equity of the last row run; cash before any."""
    @property
    def max_drawdown(self) -> float:
        """Largest end-of-row drawdown of the rows run so far (0.0 before any)."""
    @property
    def halted_by_risk(self) -> bool: ...
    @property
    def positions(self) -> NDArray[np.int64]:
        """A copy: lots per column."""
    @property
    def pending(self) -> NDArray[np.void]:
        """A copy, one record per column: parent_order_id, target_position, remaining_quantity,
        limit_price, stop_price, order_type, stop_triggered, active, ready_index."""
    @property
    def snapshot(self) -> EngineSnapshot:
        """The book as it stands, ready to resume from."""
    @property
    def extension_snapshot(self) -> ExtensionSnapshot: ...
    @property
    def exit_events(self) -> list[ExitEvent]:
        """Every exit fired so far (copies)."""
    @property
    def new_fills(self) -> list[Fill]:
        """Copies of the fills the last advance() added."""
    @property
    def new_audit_events(self) -> list[AuditEvent]: ...
    @property
    def new_ledger_entries(self) -> list[LedgerEntry]:
        """The last entry's equity_after is restamped as later rows close."""
    @property
    def new_exit_events(self) -> list[ExitEvent]: ...

def tick_replay_rows(
    timestamp_ns: ArrayLike,
    asset: ArrayLike,
    price: ArrayLike,
    size: ArrayLike,
    side: ArrayLike,
    cols: int,
    config: BacktestConfig = ...,
) -> dict[str, NDArray[np.generic]]:
    """The rows run_backtest_ticks builds: the arrays of run_backtest_matrix but the targets."""
