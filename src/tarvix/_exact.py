"""Plain values checked at the boundary, and their exact JSON form.

May import: nothing of the package.

Shared by the configuration and the files of `tarvix.io`. JSON numbers written by Python are exact
(floats as their shortest round-trip repr, integers in full); JSON has no non-finite numbers,
so those are written as the strings "nan", "inf" and "-inf", and a NaN with other bits than
the usual quiet NaN as "nan:0x" followed by its 16 hex digits.
"""

import math
import struct
from numbers import Integral, Real

import numpy as np

INT64 = (-(2**63), 2**63 - 1)
UINT64 = (0, 2**64 - 1)

_QUIET_NAN_BITS = 0x7FF8000000000000
_HEX = set("0123456789abcdef")


def float_bits(value: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def _from_bits(bits: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def to_float(value: object, name: str) -> float:
    """`value` as a float; bools and non-numbers are a TypeError naming `name`."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, Real):
        raise TypeError(f"{name} must be a number, got {value!r} ({type(value).__name__})")
    return float(value)


def to_int(value: object, name: str, bounds: tuple[int, int] = INT64) -> int:
    """`value` as an int within `bounds`; floats and bools are refused (a TypeError)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, Integral):
        raise TypeError(f"{name} must be an integer, got {value!r} ({type(value).__name__})")
    value = int(value)
    if not bounds[0] <= value <= bounds[1]:
        raise ValueError(f"{name} must be in [{bounds[0]}, {bounds[1]}], got {value}")
    return value


def to_bool(value: object, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r} ({type(value).__name__})")
    return bool(value)


def encode_float(value: float) -> float | str:
    """A float as JSON can hold it exactly."""
    if math.isfinite(value):
        return value
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    bits = float_bits(value)
    return "nan" if bits == _QUIET_NAN_BITS else f"nan:0x{bits:016x}"


def decode_float(value: object, name: str) -> float:
    """The inverse of `encode_float`; any other value is an error naming `name`."""
    if isinstance(value, str):
        if value == "inf":
            return math.inf
        if value == "-inf":
            return -math.inf
        if value == "nan":
            return _from_bits(_QUIET_NAN_BITS)
        digits = value[6:]
        if value.startswith("nan:0x") and len(digits) == 16 and set(digits) <= _HEX:
            number = _from_bits(int(digits, 16))
            if math.isnan(number):
                return number
        raise ValueError(
            f'{name}: {value!r} is not a number; non-finite values are "nan", "inf" or "-inf"'
        )
    return to_float(value, name)
