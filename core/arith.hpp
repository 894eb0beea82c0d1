#pragma once

// Defined arithmetic at the edges of the integer range. Ordinary values are unaffected.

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
