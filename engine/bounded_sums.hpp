#pragma once

// Deciding a comparison on a column sum without adding the columns in order.
//
// Several row steps add one notional per column, in column order, and compare the total with a
// limit: the row gate and the prospective test on gross leverage, the equity after a booking
// against the peak and the drawdown limit. The total is reported only when the comparison goes
// one way (a rejection, a new peak, the kill switch). When the other way is certain, the total
// need not be known to the last bit, and these helpers prove it certain from a sum added in any
// order plus a rounding-error bound. When they cannot, the caller adds the columns in order as
// before, so every reported value, every comparison and every peak is bit-for-bit what the
// column-order sum gives. The comparisons are monotone in the total (leverage is the total
// divided by a positive cash, or the total itself; the drawdown falls as equity rises; both are
// correctly rounded), so a bound on the right side of a limit puts the exact total there too.
//
// The bound. Adding n floating-point terms x_i in any order (any binary tree: in column order
// or in several interleaved partial sums) gives s' with |s' - s| <= g * sum |x_i|, where s is
// the exact sum of the same terms, g = (n-1) u / (1 - (n-1) u) and u = 2^-53 is the unit
// roundoff (Higham, Accuracy and Stability of Numerical Algorithms, 2nd ed., 4.2; gradual
// underflow adds no error to a sum). The engine meets n u < 1e-3, so g < 1.01 (n-1) u.
//
// - Upper bound of the column-order sum P of n non-negative terms from their sum S in another
//   order: P <= s (1 + g) and s <= S / (1 - g), so P <= S (1 + 2.1 (n-1) u).
// - The same with one term t replaced by t' >= 0 (the prospective test), with W = S + t':
//   P <= (S - t + t') + 2.1 (n-1) u W, and computing (S - t) + t' rounds by at most 3.1 u W.
// - The equity after a booking adds signed terms; its bound is derived at BookNotional.
//
// error_factor(n) = (4 n + 16) u is at least twice each of these, so it also covers the few
// roundings of the bound's own arithmetic (each at most u times its result). Terms, sums and
// bounds must stay below kBoundedMagnitude, far from overflow, so no infinity or NaN enters the
// proof; anything larger falls back to the column-order sum.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/arith.hpp"

namespace tarvix {

/// Books narrower than this always add in column order: the pass is short, and a bound would
/// save little. Tests rely on it to compare a fast run with an exact one (padding a narrow book
/// with flat columns adds only +0.0 terms, which change no sum).
constexpr std::size_t kBoundedSumMinColumns = 8;

/// Largest magnitude of a term, partial sum or bound for which the helpers decide anything.
constexpr double kBoundedMagnitude = 1e300;

constexpr double kUnitRoundoff = 0x1p-53;

/// Relative slack that covers the rounding of n additions in two different orders, with room
/// to spare (see above).
inline double error_factor(std::size_t n) {
    return (4.0 * static_cast<double>(n) + 16.0) * kUnitRoundoff;
}

/// A sum of non-negative terms added in any order, and the number of terms.
struct UnorderedSum {
    double sum = 0.0;
    std::size_t terms = 0;

    bool bounded() const { return sum <= kBoundedMagnitude; } // false for NaN and infinity
};

/// Sum of |lots_i x lot_size x price_i| over n columns, added in four interleaved partial sums
/// so the additions do not wait on each other.
inline UnorderedSum unordered_gross(const std::int64_t* lots,
                                    std::int64_t lot_size,
                                    const double* price,
                                    std::size_t n) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t k = 0; k < 4; ++k)
            acc[k] += std::fabs(notional(lots[i + k], lot_size, price[i + k]));
    for (; i < n; ++i)
        acc[0] += std::fabs(notional(lots[i], lot_size, price[i]));
    return {(acc[0] + acc[1]) + (acc[2] + acc[3]), n};
}

/// Sum of lots_i x lot_size x price_i (signed) and of its absolute terms, over n columns.
struct UnorderedSignedSum {
    double sum = 0.0;       ///< signed
    double magnitude = 0.0; ///< sum of absolute terms
};

inline UnorderedSignedSum unordered_notional(const std::int64_t* lots,
                                             std::int64_t lot_size,
                                             const double* price,
                                             std::size_t n) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    double mag[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t k = 0; k < 4; ++k) {
            const double x = notional(lots[i + k], lot_size, price[i + k]);
            acc[k] += x;
            mag[k] += std::fabs(x);
        }
    for (; i < n; ++i) {
        const double x = notional(lots[i], lot_size, price[i]);
        acc[0] += x;
        mag[0] += std::fabs(x);
    }
    return {(acc[0] + acc[1]) + (acc[2] + acc[3]), (mag[0] + mag[1]) + (mag[2] + mag[3])};
}

/// An upper bound of the column-order sum of the same n non-negative terms; NaN when the sum
/// is too large to bound.
inline double upper_bound(const UnorderedSum& s) {
    if (!s.bounded())
        return std::numeric_limits<double>::quiet_NaN();
    return s.sum + s.sum * error_factor(s.terms);
}

/// An upper bound of the column-order sum of the n terms of s with one term `removed` replaced
/// by `added` (both non-negative and among or beside the terms of s); NaN when unbounded.
inline double upper_bound_replacing(const UnorderedSum& s, double removed, double added) {
    if (!s.bounded() || !(added <= kBoundedMagnitude))
        return std::numeric_limits<double>::quiet_NaN();
    return ((s.sum - removed) + added) + (s.sum + added) * error_factor(s.terms);
}

/// An interval that holds a column-order sum; `known` is false when it could not be bounded.
struct SumBounds {
    bool known = false;
    double low = 0.0;
    double high = 0.0;
};

/// The signed notional of a book at one row's close, summed in any order once and then kept in
/// step with each booking of one execution step, so that a booking need not add every column
/// to learn that its equity neither sets a peak nor trips the kill switch.
class BookNotional {
  public:
    /// Brings the sum in step with `lots` after column c moved from `before` lots; the first
    /// call sums every column.
    void update(const std::int64_t* lots,
                std::int64_t lot_size,
                const double* price,
                std::size_t n,
                std::size_t c,
                std::int64_t before) {
        if (!known_) {
            const UnorderedSignedSum s = unordered_notional(lots, lot_size, price, n);
            known_ = true;
            notional_ = s.sum;
            magnitude_ = s.magnitude;
            operations_ = 0;
            return;
        }
        const double old_term = notional(before, lot_size, price[c]);
        const double new_term = notional(lots[c], lot_size, price[c]);
        notional_ += new_term - old_term;
        magnitude_ += (std::fabs(old_term) + std::fabs(new_term)) + std::fabs(notional_);
        operations_ += 2;
    }

    /// Bounds of the column-order equity: `cash` plus the n notionals of the last update.
    SumBounds equity(double cash, std::size_t n) const {
        // With M the sum of |cash|, every |term| that entered the notional (at the first sum or
        // through an update) and every intermediate result: the column-order equity, n + 1
        // signed terms, is within 1.01 n u M of the exact sum of its terms; the first sum of
        // the notional was within 1.01 n u M of its exact value and each later addition or
        // subtraction within u times its result; the estimate's own addition adds
        // u |estimate|. All of it is below (2.1 n + 3) u M, and error_factor gives twice that
        // for n plus the operations since the first sum.
        const double estimate = cash + notional_;
        const double scale = (std::fabs(cash) + magnitude_) + std::fabs(estimate);
        if (!(scale <= kBoundedMagnitude))
            return {};
        const double margin = scale * error_factor(n + operations_);
        return {true, estimate - margin, estimate + margin};
    }

  private:
    bool known_ = false;
    double notional_ = 0.0;      ///< sum of the positions' notionals, added in any order
    double magnitude_ = 0.0;     ///< absolute terms and intermediate results behind it
    std::size_t operations_ = 0; ///< additions made since the first sum
};

} // namespace tarvix
