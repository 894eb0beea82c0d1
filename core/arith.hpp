#pragma once

// Defined arithmetic at the edges of the integer range. Every input a caller can pass, however
// extreme, gives a defined result; values inside the range are unchanged, so no ordinary
// result depends on these rules.
//
// - int64 products and sums wrap in two's complement, as 64-bit arithmetic does on ordinary
//   hardware: units (lots x lot_size, target x lot_size) and hence notionals, the id counters,
//   the ledger sequence, the order counters, positions after fills, rolls and reinvestment.
//   For example 2^62 lots of lot_size 4 are 0 units and value to 0.0.
// - double to int64 conversions saturate at the int64 range, and NaN gives 0: the floors of
//   the participation cap, venue allocations, filled lots and the fill-curve index, the
//   rounding of a split and floor(A / (lot_size x P)) of dividend reinvestment.
// - A magnitude that could be |INT64_MIN| is taken as uint64 (the child quantity).
// - Row indices are unsigned 64-bit: row + latency_steps and row + child_slice_delay_steps + 1
//   cannot wrap, since a row index stays below 2^61 (the matrices hold rows x cols cells of at
//   least 8 bytes) and the step counts below 2^63.
// - Sizes: rows x cols (and ticks x cols in the tick replay) are compared by division before
//   the product is formed; a pair whose product would wrap is reported as a length mismatch.
// - Enumeration codes are carried as any int8 value; a code that names no member is handled
//   as the step that reads it says (a corporate action of unknown type is ignored, an unknown
//   slippage model charges the fixed rate).
// - Floating point follows IEEE 754 without traps: a division by zero or an overflow gives an
//   infinity or NaN, which the documented comparisons then handle.
//
// The sanitizer build (scripts/sanitize.sh) checks all of this, double-to-integer conversions
// included, over the whole test suite; the fuzz drivers of fuzz/ check it on random inputs.

#include <cmath>
#include <cstdint>

namespace tarvix {

/// int64 product that wraps in two's complement instead of overflowing.
inline std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

inline std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

/// Negation that maps INT64_MIN to itself instead of overflowing.
inline std::int64_t wrap_neg(std::int64_t a) {
    return wrap_sub(0, a);
}

/// double to int64 conversion that saturates at the int64 range; NaN gives 0.
inline std::int64_t saturating_int64(double x) {
    if (std::isnan(x))
        return 0;
    if (x >= 9223372036854775808.0)
        return INT64_MAX;
    if (x < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<std::int64_t>(x);
}

/// The notional of a quantity: the integer product lots x lot_size, converted, times the price.
inline double notional(std::int64_t lots, std::int64_t lot_size, double price) {
    return static_cast<double>(wrap_mul(lots, lot_size)) * price;
}

} // namespace tarvix
