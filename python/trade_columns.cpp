// tarvix._columns, trade kernels: the two passes of a run's trades that NumPy does badly.
//
// Summing fills into executions takes a handful of NumPy passes over every fill (run starts,
// run numbers, one bincount per sum, a row lookup, a sort by symbol), each with its fresh
// temporaries; here it is one pass and a counting sort. A trade's excursions are a minimum
// and a maximum down one column over the trade's rows: NumPy needs a transposed copy of the
// lows and highs to make those runs contiguous, here the matrices are read as they lie. Sums and
// extremes are taken in the order NumPy takes them (left to right, NaN propagating), so the
// trades are the same to the bit.

#include "python/trade_columns.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tarvix {
namespace {

/// A one-dimensional array of T read where it lies, whatever its stride.
template <class T>
struct Strided {
    const char* data = nullptr;
    py::ssize_t stride = 0;
    py::ssize_t size = 0;

    T operator[](py::ssize_t i) const {
        T value;
        std::memcpy(&value, data + i * stride, sizeof(T));
        return value;
    }
};

template <class T>
Strided<T> strided(const py::array& values, const char* name) {
    // Any dtype NumPy holds equivalent (int64 is long and long long alike).
    if (values.ndim() != 1 || !py::isinstance<py::array_t<T, 0>>(values))
        throw py::type_error(std::string(name) + " must be a one-dimensional array of " +
                             std::string(py::str(py::dtype::of<T>())) + ", got " +
                             std::string(py::str(values.dtype())) + " with " +
                             std::to_string(values.ndim()) + " dimensions");
    return {static_cast<const char*>(values.data()), values.strides(0), values.shape(0)};
}

/// The symbol codes of a categorical, in whichever integer width pandas chose, as int64.
struct Codes {
    Strided<std::int8_t> i8;
    Strided<std::int16_t> i16;
    Strided<std::int32_t> i32;
    Strided<std::int64_t> i64;
    py::ssize_t itemsize = 0;
    py::ssize_t size = 0;

    explicit Codes(const py::array& values) : itemsize(values.itemsize()), size(values.size()) {
        if (values.dtype().kind() != 'i')
            throw py::type_error("symbol codes must be signed integers, got " +
                                 std::string(py::str(values.dtype())));
        switch (itemsize) {
            case 1:
                i8 = strided<std::int8_t>(values, "symbol");
                break;
            case 2:
                i16 = strided<std::int16_t>(values, "symbol");
                break;
            case 4:
                i32 = strided<std::int32_t>(values, "symbol");
                break;
            default:
                i64 = strided<std::int64_t>(values, "symbol");
        }
    }

    std::int64_t operator[](py::ssize_t i) const {
        switch (itemsize) {
            case 1:
                return i8[i];
            case 2:
                return i16[i];
            case 4:
                return i32[i];
            default:
                return i64[i];
        }
    }
};

/// One run of fills of one symbol, time stamp and parent order: one execution. The runs come row by
/// row and are wanted symbol by symbol: read in turn, each is written to its symbol's next place,
/// so that the few hundred places being written stay in the cache, where reading the runs in symbol
/// order would miss it on each.
struct Run {
    std::int64_t asset;
    std::int64_t row;
    double lots; ///< summed as floats, as NumPy's bincount sums them
    double fee;
    double price;        ///< of its first fill
    std::int64_t parent; ///< of its first fill
};

py::tuple executions(const py::array& timestamp,
                     const py::array& symbol,
                     const py::array& quantity,
                     const py::array& price,
                     const py::array& fee,
                     const py::object& booked,
                     const py::object& parent,
                     const py::array& times,
                     std::int64_t cols,
                     std::int64_t lot) {
    const auto stamp = strided<std::int64_t>(timestamp, "timestamp");
    const Codes asset(symbol);
    const auto q = strided<std::int64_t>(quantity, "quantity");
    const auto px = strided<double>(price, "price");
    const auto fees = strided<double>(fee, "fee");
    const auto row_times = strided<std::int64_t>(times, "times");
    Strided<bool> kept;
    if (!booked.is_none())
        kept = strided<bool>(booked.cast<py::array>(), "booked");
    Strided<std::int64_t> parents;
    if (!parent.is_none())
        parents = strided<std::int64_t>(parent.cast<py::array>(), "parent");
    const py::ssize_t n = stamp.size;
    for (const py::ssize_t size : {asset.size, q.size, px.size, fees.size})
        if (size != n)
            throw py::value_error("the fill columns must have one length, got " +
                                  std::to_string(n) + " and " + std::to_string(size));
    if ((!booked.is_none() && kept.size != n) || (!parent.is_none() && parents.size != n))
        throw py::value_error("booked and parent must have one entry per fill");
    if (cols < 0)
        throw py::value_error("cols must be at least 0, got " + std::to_string(cols));

    // As many runs as fills at most, in scratch memory from NumPy, which asks the kernel for
    // huge pages (only those written are ever touched), where a vector's fresh memory would
    // fault a small page at a time.
    py::array_t<std::uint8_t> scratch(static_cast<py::ssize_t>(sizeof(Run)) * n);
    Run* const runs = reinterpret_cast<Run*>(scratch.mutable_data());
    py::ssize_t count = 0;
    // Bucket 0 holds the runs of no symbol (-1), which a stable sort by code puts first.
    std::vector<py::ssize_t> starts(static_cast<std::size_t>(cols) + 2);
    bool outside = false;
    {
        py::gil_scoped_release release;
        const auto at = [&](std::int64_t t) {
            // Times resolve to the first row at or after them.
            std::int64_t r = 0, hi = row_times.size;
            while (r < hi) {
                const std::int64_t mid = (r + hi) / 2;
                if (row_times[mid] < t)
                    r = mid + 1;
                else
                    hi = mid;
            }
            return r;
        };
        std::int64_t last_stamp = 0, last_asset = 0, last_row = 0, last_parent = 0;
        py::ssize_t k = -1; // the current run
        for (py::ssize_t i = 0; i < n; ++i) {
            if (kept.data != nullptr && !kept[i])
                continue;
            const std::int64_t t = stamp[i], a = asset[i];
            // A symbol may execute twice in a row when an exit attached to an order fills
            // after it: each order's fills are their own run.
            const std::int64_t p = parents.data != nullptr ? parents[i] : 0;
            if (k < 0 || t != last_stamp || a != last_asset || p != last_parent) {
                if (a < -1 || a >= cols) {
                    outside = true;
                    break;
                }
                if (k < 0 || t != last_stamp)
                    last_row = at(t);
                ++k;
                runs[k] = {a, last_row, 0.0, 0.0, px[i], parents.data ? parents[i] : -1};
                ++starts[static_cast<std::size_t>(a + 2)];
                last_stamp = t;
                last_asset = a;
                last_parent = p;
            }
            runs[k].lots += static_cast<double>(q[i]);
            runs[k].fee += fees[i];
        }
        count = k + 1;
    }
    if (outside)
        throw py::value_error("symbol codes must lie between -1 and " + std::to_string(cols - 1));

    py::array_t<std::int64_t> out_asset(count), out_row(count), out_q(count);
    py::array_t<double> out_value(count), out_fee(count);
    py::object out_parent = py::none();
    std::int64_t* parent_data = nullptr;
    if (!parent.is_none()) {
        py::array_t<std::int64_t> values(count);
        parent_data = values.mutable_data();
        out_parent = std::move(values);
    }
    {
        py::gil_scoped_release release;
        // A counting sort by symbol code.
        for (std::size_t b = 1; b < starts.size(); ++b)
            starts[b] += starts[b - 1];
        const auto unit = static_cast<double>(lot);
        std::int64_t* a = out_asset.mutable_data();
        std::int64_t* r = out_row.mutable_data();
        std::int64_t* lots = out_q.mutable_data();
        double* value = out_value.mutable_data();
        double* fee_sum = out_fee.mutable_data();
        for (py::ssize_t j = 0; j < count; ++j) {
            const Run& run = runs[j];
            const py::ssize_t k = starts[static_cast<std::size_t>(run.asset + 1)]++;
            a[k] = run.asset;
            r[k] = run.row;
            lots[k] = static_cast<std::int64_t>(run.lots);
            // As the engine books it: lots x lot size x the one price.
            value[k] = run.lots * unit * run.price;
            fee_sum[k] = run.fee;
            if (parent_data != nullptr)
                parent_data[k] = run.parent;
        }
    }
    return py::make_tuple(out_asset, out_row, out_q, out_value, out_fee, out_parent);
}

/// NumPy's minimum and maximum: the first NaN wins.
double lower(double a, double b) {
    return (a < b || std::isnan(a)) ? a : b;
}
double higher(double a, double b) {
    return (a > b || std::isnan(a)) ? a : b;
}

py::tuple extremes(const py::array_t<double>& low,
                   const py::array_t<double>& high,
                   const py::object& factors,
                   const py::array_t<std::int64_t>& asset,
                   const py::array_t<std::int64_t>& entry_row,
                   const py::array_t<std::int64_t>& last_row,
                   const py::array_t<double>& entry_price,
                   const py::object& factor_last) {
    if (low.ndim() != 2 || high.ndim() != 2 || low.shape(0) != high.shape(0) ||
        low.shape(1) != high.shape(1))
        throw py::value_error("low and high must be matrices of one shape");
    const py::ssize_t rows = low.shape(0), cols = low.shape(1), n = asset.size();
    for (const py::ssize_t size : {entry_row.size(), last_row.size(), entry_price.size()})
        if (size != n)
            throw py::value_error("the trade columns must have one length");
    const bool split = !factors.is_none();
    // Without factors the proxies below read the lows, and are not used.
    py::array_t<double> factor = low, scale = entry_price;
    if (split) {
        factor = factors.cast<py::array_t<double>>();
        scale = factor_last.cast<py::array_t<double>>();
        if (factor.ndim() != 2 || factor.shape(0) != rows || factor.shape(1) != cols ||
            scale.size() != n)
            throw py::value_error("factors must match low, factor_last the trades");
    }
    const auto lo = low.unchecked<2>(), hi = high.unchecked<2>();
    const auto a = asset.unchecked<1>(), first = entry_row.unchecked<1>(),
               last = last_row.unchecked<1>();
    const auto entry = entry_price.unchecked<1>();
    const auto f = factor.unchecked<2>();
    const auto s = scale.unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i)
        if (a(i) < 0 || a(i) >= cols || first(i) < 0 || last(i) >= rows)
            throw py::value_error("trade " + std::to_string(i) + " lies outside the matrices");
    // Within a column, the trades come in row order, one after the other.
    std::vector<py::ssize_t> next(static_cast<std::size_t>(cols), n);
    std::vector<py::ssize_t> end(static_cast<std::size_t>(cols), n);
    py::ssize_t cells = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        const bool same = i > 0 && a(i) == a(i - 1);
        if (i > 0 && (a(i) < a(i - 1) || (same && first(i) < last(i - 1))))
            throw py::value_error("the trades must come by column, then row, one after another");
        if (!same)
            next[static_cast<std::size_t>(a(i))] = i;
        end[static_cast<std::size_t>(a(i))] = i + 1;
        cells += std::max<py::ssize_t>(last(i) - first(i), 0);
    }
    py::array_t<double> lowest(n), highest(n);
    auto down = lowest.mutable_unchecked<1>();
    auto up = highest.mutable_unchecked<1>();
    {
        py::gil_scoped_release release;
        // The bars after the entry row, up to the last row; split-adjusted to the units held at
        // the end. Each trade's extremes are taken in row order, first in `down` and `up`.
        const auto take = [&](py::ssize_t i, py::ssize_t r, py::ssize_t c) {
            double l = lo(r, c), h = hi(r, c);
            if (split) {
                l /= f(r, c);
                h /= f(r, c);
            }
            if (r == first(i) + 1) {
                down(i) = l;
                up(i) = h;
            } else {
                down(i) = lower(down(i), l);
                up(i) = higher(up(i), h);
            }
        };
        if (cells * 8 < rows * cols) {
            // Few cells: each trade's own, read down its column.
            for (py::ssize_t i = 0; i < n; ++i)
                for (py::ssize_t r = first(i) + 1; r <= last(i); ++r)
                    take(i, r, a(i));
        } else {
            // Most cells: read row by row, as the matrices lie, each cell for the trade of
            // its column open there (read down the columns, each would be a cache miss).
            for (py::ssize_t r = 0; r < rows; ++r)
                for (py::ssize_t c = 0; c < cols; ++c) {
                    auto& i = next[static_cast<std::size_t>(c)];
                    const py::ssize_t stop = end[static_cast<std::size_t>(c)];
                    while (i < stop && last(i) < r)
                        ++i;
                    if (i < stop && r > first(i))
                        take(i, r, c);
                }
        }
        for (py::ssize_t i = 0; i < n; ++i) {
            if (last(i) > first(i)) {
                double l = down(i), h = up(i);
                if (split) {
                    l *= s(i);
                    h *= s(i);
                }
                down(i) = lower(entry(i), l);
                up(i) = higher(entry(i), h);
            } else {
                down(i) = up(i) = entry(i);
            }
        }
    }
    return py::make_tuple(lowest, highest);
}

} // namespace

void bind_trade_columns(py::module_& m) {
    m.def("executions",
          &executions,
          py::arg("timestamp"),
          py::arg("symbol"),
          py::arg("quantity"),
          py::arg("price"),
          py::arg("fee"),
          py::arg("booked"),
          py::arg("parent"),
          py::arg("times"),
          py::arg("cols"),
          py::arg("lot"),
          "Fills summed per run of one symbol, time stamp and parent order (when `parent` is "
          "given; booked ones only, when `booked` is given), ordered by symbol code, then as "
          "they come: (asset, row, lots, value, fee, parent of the first fill or None).");
    m.def("extremes",
          &extremes,
          py::arg("low"),
          py::arg("high"),
          py::arg("factors"),
          py::arg("asset"),
          py::arg("entry_row"),
          py::arg("last_row"),
          py::arg("entry_price"),
          py::arg("factor_last"),
          "Each trade's lowest low and highest high after its entry row up to its last row, "
          "and its entry price (NaN propagating); with `factors`, each bar divided by its "
          "factor and the extreme multiplied by the trade's `factor_last`: (lowest, highest).");
}

} // namespace tarvix
