#pragma once

// Decoding of a fuzz input. The bytes are read as a sequence of choices, so every byte string,
// however short or random, decodes to one well-formed call; past the end every choice reads as
// zero, which keeps short inputs small. Numbers come mostly from ordinary ranges and, at a
// rate the input's first byte chooses, from the edges of their type, where arithmetic is most
// likely to go wrong. Large arrays are filled from a seed the input carries, so that a few
// bytes describe a whole matrix.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tarvix::fuzz {

struct ByteSource {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    unsigned edge_rate = 0;     ///< an edge value about once in edge_rate draws; 0: never
    bool length_faults = false; ///< array lengths are sometimes off
};

/// Reads the first byte as the edge rate and whether lengths may be off: a quarter of the
/// inputs stay in ordinary ranges and most have consistent lengths, so that they get past the
/// input checks and reach the deeper steps.
inline ByteSource byte_source(const std::uint8_t* data, std::size_t size) {
    static const unsigned rates[] = {0, 4, 16, 64};
    const std::uint8_t first = size > 0 ? data[0] : 0;
    ByteSource in{data, size, size > 0 ? 1u : 0u, rates[first % 4], (first >> 2) % 8 == 0};
    return in;
}

inline std::uint8_t take_u8(ByteSource& in) {
    return in.pos < in.size ? in.data[in.pos++] : 0;
}

inline std::uint64_t take_u64(ByteSource& in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | take_u8(in);
    return v;
}

inline bool take_bool(ByteSource& in) {
    return (take_u8(in) & 1) != 0;
}

/// A value in [lo, hi], both inclusive.
inline std::uint64_t take_range(ByteSource& in, std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t span = hi - lo;
    std::uint64_t v = take_u8(in);
    if (span > 0xff)
        v = (v << 8) | take_u8(in);
    if (span > 0xffff)
        v = (v << 16) | (std::uint64_t{take_u8(in)} << 8) | take_u8(in);
    if (span > 0xffffffff)
        v = (v << 32) | (take_u64(in) >> 32);
    return span == UINT64_MAX ? v : lo + v % (span + 1);
}

/// True with probability about 1 / n (n >= 1).
inline bool one_in(ByteSource& in, unsigned n) {
    return take_u8(in) % n == 0;
}

inline bool take_edge(ByteSource& in) {
    return in.edge_rate != 0 && one_in(in, in.edge_rate);
}

/// int64 values at the edges of the type and of the products the engine forms.
inline std::int64_t edge_int64(ByteSource& in) {
    static const std::int64_t edges[] = {
        0,
        1,
        -1,
        2,
        -2,
        10,
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max() - 1,
        std::numeric_limits<std::int64_t>::min() + 1,
        std::int64_t{1} << 31,
        std::int64_t{1} << 32,
        (std::int64_t{1} << 32) + 1,
        std::int64_t{1} << 53,
        (std::int64_t{1} << 53) + 1,
        std::int64_t{1} << 62,
        -(std::int64_t{1} << 62),
        3037000500, // its square passes INT64_MAX
        1000000000000000000,
    };
    constexpr std::size_t count = sizeof edges / sizeof edges[0];
    const std::uint8_t pick = take_u8(in);
    if (pick < count)
        return edges[pick];
    return static_cast<std::int64_t>(take_u64(in));
}

/// Doubles at the edges of the type: zeros, extremes, subnormals, infinities, NaN, the
/// int64 boundaries and raw bit patterns.
inline double edge_double(ByteSource& in) {
    static const double edges[] = {
        0.0,
        -0.0,
        1.0,
        -1.0,
        0.5,
        1e-300,
        -1e-300,
        1e300,
        -1e300,
        std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::max(),
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
        9223372036854775808.0,  // 2^63, the first double above int64
        -9223372036854775808.0, // -2^63, still an int64
        9223372036854774784.0,  // the largest double below 2^63
        18446744073709551616.0, // 2^64
        0.9999999999999999,
    };
    constexpr std::size_t count = sizeof edges / sizeof edges[0];
    const std::uint8_t pick = take_u8(in);
    if (pick < count)
        return edges[pick];
    const std::uint64_t bits = take_u64(in);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

/// An int64 in [lo, hi], or sometimes an edge value.
inline std::int64_t take_int64(ByteSource& in, std::int64_t lo, std::int64_t hi) {
    if (take_edge(in))
        return edge_int64(in);
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + take_range(in, 0, span));
}

/// A uint64 in [lo, hi], or sometimes one at the top of the type.
inline std::uint64_t take_uint64(ByteSource& in, std::uint64_t lo, std::uint64_t hi) {
    if (take_edge(in)) {
        static const std::uint64_t edges[] = {
            UINT64_MAX, UINT64_MAX - 1, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1};
        return edges[take_u8(in) % 4];
    }
    return take_range(in, lo, hi);
}

/// A double in [lo, hi] (in steps of a thousandth of the range), or sometimes an edge value.
inline double take_double(ByteSource& in, double lo, double hi) {
    if (take_edge(in))
        return edge_double(in);
    return lo + (hi - lo) * (static_cast<double>(take_range(in, 0, 1000)) / 1000.0);
}

/// A length: `n`, or in inputs with length faults sometimes one off or zero, so that the
/// length checks are reached.
inline std::size_t take_length(ByteSource& in, std::size_t n) {
    if (!in.length_faults || !one_in(in, 8))
        return n;
    switch (take_u8(in) % 3) {
        case 0:
            return 0;
        case 1:
            return n + 1;
        default:
            return n > 0 ? n - 1 : 1;
    }
}

// ---- Seeded fills ----

/// splitmix64: a small, fast generator for filling arrays from one seed.
inline std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

/// A fill pattern and its seed, read from the input: how one array is filled.
struct Pattern {
    std::uint8_t style = 0;
    std::uint64_t seed = 0;
    bool edges = false; ///< sprinkle edge values
};

inline Pattern take_pattern(ByteSource& in) {
    Pattern f;
    f.style = take_u8(in);
    f.seed = take_u64(in);
    f.edges = take_edge(in);
    return f;
}

/// n doubles: a random walk around `level`, a constant, small integers or a mixture with
/// zeros and negatives; with `edges`, some cells hold edge values instead.
inline std::vector<double> fill_doubles(const Pattern& f, std::size_t n, double level) {
    std::vector<double> out(n);
    std::uint64_t s = f.seed;
    double walk = level;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t r = next_random(s);
        const double unit = static_cast<double>(r >> 11) * 0x1p-53; // [0, 1)
        switch (f.style % 4) {
            case 0:
                walk *= 0.95 + 0.1 * unit;
                out[i] = walk;
                break;
            case 1:
                out[i] = level;
                break;
            case 2:
                out[i] = static_cast<double>(r % 5);
                break;
            default:
                out[i] = level * (2.0 * unit - 0.5);
                break;
        }
        if (f.edges && (r >> 56) < 8) {
            const std::uint8_t byte = static_cast<std::uint8_t>(r >> 8);
            const std::uint8_t bytes[9] = {
                static_cast<std::uint8_t>(byte % 20), 0, 0, 0, 0, 0, 0, 0, 0};
            ByteSource edge{bytes, sizeof bytes, 0, 0};
            out[i] = edge_double(edge);
        }
    }
    return out;
}

/// n int64 values in [-span, span], or with `edges` sometimes at the edges of the type. Most
/// styles often repeat the value `stride` cells back (the same column a row earlier), as
/// targets that hold for a while do.
inline std::vector<std::int64_t>
fill_int64(const Pattern& f, std::size_t n, std::int64_t span, std::size_t stride) {
    std::vector<std::int64_t> out(n);
    std::uint64_t s = f.seed;
    const std::uint64_t width = 2 * static_cast<std::uint64_t>(span) + 1;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t r = next_random(s);
        out[i] = (f.style % 4 != 0 && stride > 0 && i >= stride && (r >> 60) < 15)
                     ? out[i - stride]
                     : static_cast<std::int64_t>(r % width - static_cast<std::uint64_t>(span));
        if (f.edges && (r >> 56) < 8) {
            const std::uint8_t bytes[9] = {static_cast<std::uint8_t>((r >> 8) % 19)};
            ByteSource edge{bytes, sizeof bytes, 0, 0};
            out[i] = edge_int64(edge);
        }
    }
    return out;
}

} // namespace tarvix::fuzz
