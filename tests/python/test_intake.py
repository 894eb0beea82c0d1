"""Buffer intake of the matrix entry points, and buffer_matrix_view."""

import array
import gc
import weakref

import numpy as np
import pytest

import _tarvix as tx
import messages as msg
from market import market

ROWS, COLS = 4, 3


def arrays():
    return market(np.full((ROWS, COLS), 100.0))


def fortran(a):
    return np.asfortranarray(a)


# (argument, replacement built from the valid array, message after the argument name)
FAULTS = [
    ("timestamps", lambda a: a.reshape(2, 2), msg.NOT_1D_BUFFER),
    ("timestamps", lambda a: a.astype(np.int32), msg.DTYPE_SIZE),
    ("timestamps", lambda a: a.astype(np.float64), msg.DTYPE),
    ("timestamps", lambda a: a.astype(np.uint64), msg.DTYPE),
    ("timestamps", lambda a: a.astype(">i8"), msg.DTYPE),
    ("timestamps", lambda a: np.arange(2 * ROWS, dtype=np.int64)[::2], msg.NOT_CONTIGUOUS),
    ("close", lambda a: a.ravel(), msg.NOT_2D_BUFFER),
    ("close", lambda a: a[None], msg.NOT_2D_BUFFER),
    ("close", lambda a: a.astype(np.float32), msg.DTYPE_SIZE),
    ("close", lambda a: a.astype(np.int64), msg.DTYPE),
    ("close", lambda a: a.astype(">f8"), msg.DTYPE),
    ("close", lambda a: np.full((ROWS, COLS + 1), 100.0)[:, :COLS], msg.NOT_C_CONTIGUOUS),
    ("close", lambda a: np.full((ROWS, 2 * COLS), 100.0)[:, ::2], msg.NOT_C_CONTIGUOUS),
    ("high", fortran, msg.NOT_C_CONTIGUOUS),
    ("low", lambda a: a.astype(np.int8), msg.DTYPE_SIZE),
    ("volume", lambda a: a.astype(np.complex64), msg.DTYPE),
    ("bid", lambda a: a.ravel(), msg.NOT_2D_BUFFER),
    ("ask", fortran, msg.NOT_C_CONTIGUOUS),
    ("target_positions", lambda a: a.astype(np.float64), msg.DTYPE),
    ("target_positions", lambda a: a.astype(np.int32), msg.DTYPE_SIZE),
    ("target_positions", fortran, msg.NOT_C_CONTIGUOUS),
    ("order_types", lambda a: a.ravel(), msg.NOT_2D_BUFFER),
    ("order_types", lambda a: a.astype(np.uint8), msg.DTYPE),
    ("order_types", lambda a: a.astype(np.bool_), msg.DTYPE),
    ("order_types", lambda a: a.astype(np.int16), msg.DTYPE_SIZE),
    ("limit_prices", fortran, msg.NOT_C_CONTIGUOUS),
    ("tradable_mask", lambda a: np.ones(ROWS, dtype=np.bool_), msg.DTYPE),
    ("tradable_mask", lambda a: np.ones(ROWS, dtype=np.int8), msg.DTYPE),
    ("tradable_mask", lambda a: np.ones((ROWS, 1), dtype=np.uint8), msg.NOT_1D_BUFFER),
    ("tradable_mask", lambda a: np.ones(2 * ROWS, dtype=np.uint8)[::2], msg.NOT_CONTIGUOUS),
    ("asset_max_positions", lambda a: np.ones(COLS, dtype=np.float64), msg.DTYPE),
    ("asset_max_positions", lambda a: np.ones(COLS, dtype=np.int32), msg.DTYPE_SIZE),
    ("asset_notional_limits", lambda a: np.ones(COLS, dtype=np.int64), msg.DTYPE),
    ("asset_notional_limits", lambda a: np.ones((1, COLS)), msg.NOT_1D_BUFFER),
]


@pytest.mark.parametrize("name, fault, message", FAULTS)
def test_intake_messages(name, fault, message):
    args = arrays()
    args[name] = fault(args[name])
    with pytest.raises(ValueError) as err:
        tx.run_backtest_matrix(**args)
    assert str(err.value) == name + message


def test_dimension_is_checked_before_size_type_and_layout():
    args = arrays()
    args["close"] = np.zeros((2, 2, 2), dtype=np.float32)[:, :, ::2]
    with pytest.raises(ValueError, match="^close must be a 2D buffer$"):
        tx.run_backtest_matrix(**args)
    args["close"] = np.asfortranarray(np.zeros((ROWS, COLS), dtype=">f4"))
    with pytest.raises(ValueError, match="^close has unexpected dtype size$"):
        tx.run_backtest_matrix(**args)
    args["close"] = np.asfortranarray(np.zeros((ROWS, COLS), dtype=">f8"))
    with pytest.raises(ValueError, match="^close has unexpected dtype$"):
        tx.run_backtest_matrix(**args)


def test_first_faulty_argument_in_parameter_order_is_reported():
    # Every argument from `first` on gets the wrong number of dimensions.
    names = list(arrays())
    for first, name in enumerate(names):
        args = arrays()
        for later in names[first:]:
            args[later] = args[later].ravel() if args[later].ndim == 2 else args[later][None]
        with pytest.raises(ValueError) as err:
            tx.run_backtest_matrix(**args)
        expected = msg.NOT_2D_BUFFER if arrays()[name].ndim == 2 else msg.NOT_1D_BUFFER
        assert str(err.value) == name + expected


def test_intake_runs_before_the_engine_checks():
    args = arrays()
    args["timestamps"] = np.zeros(ROWS + 5, dtype=np.int64)  # an engine-level fault
    args["asset_notional_limits"] = np.ones(COLS, dtype=np.float32)
    with pytest.raises(ValueError, match="^asset_notional_limits has unexpected dtype size$"):
        tx.run_backtest_matrix(**args)


def test_accepted_buffer_forms():
    args = arrays()
    args["timestamps"] = memoryview(array.array("q", range(ROWS)))
    args["close"] = np.full((ROWS, COLS), 100.0)
    args["close"].flags.writeable = False
    args["order_types"] = memoryview(bytes(ROWS * COLS)).cast("b", (ROWS, COLS))
    args["target_positions"] = np.zeros((ROWS, COLS), dtype=np.longlong)
    args["tradable_mask"] = bytes([1] * ROWS)
    args["asset_max_positions"] = array.array("l", [5] * COLS)
    args["asset_notional_limits"] = np.ones(COLS)[::1]
    result = tx.run_backtest_matrix(**args)
    assert result.snapshot.next_row == ROWS
    for mask in (np.ones(ROWS, dtype=np.uint8), np.empty(0, dtype=np.uint8), b""):
        args["tradable_mask"] = mask
        assert tx.run_backtest_matrix(**args).equity_curve == [1e6] * ROWS


def test_matrices_are_read_by_element_count_only():
    args = arrays()
    args["high"] = np.full((COLS, ROWS), 100.0)  # transposed shape, C-contiguous, right size
    args["limit_prices"] = np.full((1, ROWS * COLS), np.nan)
    assert tx.run_backtest_matrix(**args).snapshot.next_row == ROWS


@pytest.mark.parametrize("value", [[1] * ROWS, (1,) * ROWS, 3, None, "abcd"])
def test_non_buffers_fail_at_argument_matching(value):
    args = arrays()
    args["tradable_mask"] = value
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tx.run_backtest_matrix(**args)


def test_list_of_lists_is_refused_for_a_matrix():
    args = arrays()
    args["close"] = [[100.0] * COLS] * ROWS
    with pytest.raises(TypeError):
        tx.run_backtest_matrix(**args)


class Exporter:
    """A buffer exporter written in Python; `on_export` runs when a buffer is requested."""

    def __init__(self, inner, on_export=None):
        self.inner = inner
        self.on_export = on_export

    def __buffer__(self, flags):
        if self.on_export:
            self.on_export()
        return memoryview(self.inner)


def test_exporter_refusal_propagates_unchanged():
    def refuse():
        raise KeyError("no buffer today")

    args = arrays()
    args["bid"] = Exporter(args["bid"], refuse)
    with pytest.raises(KeyError, match="no buffer today"):
        tx.run_backtest_matrix(**args)
    args["bid"] = Exporter(arrays()["bid"])
    assert tx.run_backtest_matrix(**args).snapshot.next_row == ROWS


def test_earlier_buffers_stay_exported_while_later_ones_are_taken():
    # A later argument's exporter tries to free the memory of an earlier one; the engine must
    # never read freed memory, so the earlier export is still held and the attempt fails.
    rows = 200_000
    args = market(np.full(rows, 100.0))
    storage = array.array("d", [100.0]) * rows
    close = memoryview(storage).cast("B").cast("d", (rows, 1))

    def free_close():
        close.release()
        del storage[:]

    args["close"] = close
    args["high"] = Exporter(args["high"], free_close)
    with pytest.raises(BufferError):
        tx.run_backtest_matrix(**args)
    assert len(storage) == rows
    del args["high"]
    args["high"] = args["low"]
    assert tx.run_backtest_matrix(**args).equity_curve[-1] == 1e6
    close.release()
    del storage[:]  # released after the call


def test_buffer_matrix_view_shares_memory_and_layout():
    matrix = np.arange(12, dtype=np.int8).reshape(3, 4)
    view = tx.buffer_matrix_view(matrix)
    assert type(view) is memoryview
    assert (view.ndim, view.shape, view.strides, view.itemsize, view.format) == (
        2, (3, 4), (4, 1), 1, "b")
    assert not view.readonly
    matrix[2, 3] = -5
    assert view[2, 3] == -5
    strided = np.arange(40.0).reshape(4, 10)[:, ::3]
    sview = tx.buffer_matrix_view(strided)
    assert (sview.shape, sview.strides, sview.format) == ((4, 4), (80, 24), "d")
    assert sview.tolist() == strided.tolist()
    frozen = np.zeros((2, 2), dtype=">u2")
    frozen.flags.writeable = False
    fview = tx.buffer_matrix_view(frozen)
    assert fview.readonly and fview.format == ">H"


def test_buffer_matrix_view_keeps_its_source_alive():
    class Owner(Exporter):
        pass

    source = Owner(np.ones((2, 3)))
    alive = weakref.ref(source)
    view = tx.buffer_matrix_view(matrix=source)
    del source
    gc.collect()
    assert alive() is not None and view.tolist() == [[1.0] * 3] * 2
    view.release()
    del view
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("matrix", [np.zeros(3), np.zeros((1, 1, 1)), np.float64(1.0).reshape(())])
def test_buffer_matrix_view_refuses_other_dimensions(matrix):
    with pytest.raises(ValueError) as err:
        tx.buffer_matrix_view(matrix)
    assert str(err.value) == msg.NOT_A_MATRIX


def test_buffer_matrix_view_refuses_non_buffers():
    with pytest.raises(TypeError):
        tx.buffer_matrix_view([[1.0, 2.0]])
