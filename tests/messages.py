"""Every error message of _tarvix, word for word: the tests compare against these."""

# Engine input checks, in the order the engine makes them.
TIMESTAMPS = "timestamps length must match row count"
MATRICES = "market and target matrices must all match rows * cols"
MASK = "tradable_mask length must match row count"
MAX_POSITIONS = "asset_max_positions length must match column count"
NOTIONAL_LIMITS = "asset_notional_limits length must match column count"
PARAMETERS = "invalid sizing, participation, queue, or scheduling parameters"
ROW_RANGE = "start_row must be <= end_row"
NON_FINITE = "market data contains non-finite values"
SNAPSHOT_POSITIONS = "snapshot positions size must match column count"
SNAPSHOT_PENDING = "snapshot pending order vectors must match column count"
ENGINE = {
    TIMESTAMPS, MATRICES, MASK, MAX_POSITIONS, NOTIONAL_LIMITS, PARAMETERS, ROW_RANGE,
    NON_FINITE, SNAPSHOT_POSITIONS, SNAPSHOT_PENDING,
}

# Buffer intake of run_backtest_matrix: the argument's name followed by one of these.
NOT_1D_BUFFER = " must be a 1D buffer"
NOT_2D_BUFFER = " must be a 2D buffer"
DTYPE_SIZE = " has unexpected dtype size"
DTYPE = " has unexpected dtype"
NOT_CONTIGUOUS = " must be contiguous"
NOT_C_CONTIGUOUS = " must be C-contiguous"
BUFFER_SUFFIXES = (NOT_1D_BUFFER, NOT_2D_BUFFER, DTYPE_SIZE, DTYPE, NOT_CONTIGUOUS,
                   NOT_C_CONTIGUOUS)
MATRIX_ARRAYS = ["close", "high", "low", "volume", "bid", "ask", "target_positions",
                 "order_types", "limit_prices"]
VECTOR_ARRAYS = ["timestamps", "tradable_mask", "asset_max_positions", "asset_notional_limits"]
INTAKE = {name + suffix for name in MATRIX_ARRAYS + VECTOR_ARRAYS for suffix in BUFFER_SUFFIXES}
NOT_A_MATRIX = "matrix must be 2D"

# Typed-array intake (the tick replay and the signals): the argument's name followed by these.
NOT_1D_ARRAY = " must be a 1D contiguous array"
NOT_2D_ARRAY = " must be a 2D contiguous array"

# The tick replay.
TICK_ARRAYS = ["timestamp_ns", "asset", "price", "size", "side", "target_positions"]
TICK_LENGTHS = "tick arrays must have equal length"
TICK_TARGETS = "target_positions must match tick rows * cols"
TICK = {name + NOT_1D_ARRAY for name in TICK_ARRAYS} | {TICK_LENGTHS, TICK_TARGETS}

# The signal library.
WINDOW = "window must be positive"
LOOKBACK = "lookback and max_position must be positive"
CROSSOVER = "windows must be positive, fast_window < slow_window, and max_position positive"
FILTERED_MOMENTUM = "lookback, vol_window, and max_position must be positive"
CROSS_SECTIONAL = "invalid lookback, winners/losers, or max_position"
MINIMUM_VARIANCE = "window, ridge, and leverage must be positive"
SIGNAL_SHAPE = "rows and cols must be positive"
SIGNAL_CLOSE_SIZE = "close size must match rows * cols"
SIGNAL = {
    WINDOW, LOOKBACK, CROSSOVER, FILTERED_MOMENTUM, CROSS_SECTIONAL, MINIMUM_VARIANCE,
    SIGNAL_SHAPE, SIGNAL_CLOSE_SIZE, "close" + NOT_2D_ARRAY, "values" + NOT_2D_ARRAY,
}

ALL = ENGINE | INTAKE | TICK | SIGNAL | {NOT_A_MATRIX}
