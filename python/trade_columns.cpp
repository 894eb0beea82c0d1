// tarvix._columns, trade kernels: the passes of a run's trades over every fill, flow and bar,
// which NumPy does in many passes with fresh temporaries each.
//
// Executions: the fills summed per run of one symbol, time and parent order, read from the
// record frame's columns or straight from the native records, put in symbol order by a
// counting sort, each with the position it leaves. Trades: the flows numbered into trades and
// each trade's sums taken in one pass (as the executions are written out, where they are the
// only flows); then its prices, P&L and return from them. Excursions: a
// minimum and a maximum down one column over each trade's rows, with the matrices read as they lie.
// Sums and extremes are taken in the order NumPy takes them (left to right from zero, NaN
// propagating), so the trades are the same to the bit as NumPy's.
// The large passes run in two halves on two threads (the fills split where the time stamp moves,
// the executions and trades where the symbol changes); each half writes where one pass would.

#include "python/trade_columns.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/results.hpp"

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

/// An array laid out in one run, which a pass reads (or writes) through a plain pointer: the
/// compiler can then keep addresses in registers and vectorise, where a stride read from
/// the array each time would stop it. Arrays of other layouts are copied on the way in.
template <class T>
using Column = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <class T>
struct View {
    T* data;
    T& operator()(py::ssize_t i) const { return data[i]; }
};

template <class T>
View<const T> view(const Column<T>& values) {
    return {values.data()};
}

template <class T>
View<T> view(Column<T>& values) {
    return {values.mutable_data()};
}

/// A matrix laid out row by row.
struct Matrix {
    const double* data;
    py::ssize_t cols;
    double operator()(py::ssize_t r, py::ssize_t c) const { return data[r * cols + c]; }
};

/// a where `first`, else b, chosen without a branch: where the choice is as good as random (which
/// of two prices is lower, whether a fill starts an execution), a mispredicted branch costs
/// more than the choice.
double pick(bool first, double a, double b) {
    const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(first);
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    x = (x & mask) | (y & ~mask);
    double out = 0.0;
    std::memcpy(&out, &x, sizeof out);
    return out;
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

/// The fill columns of a record frame, read where they lie.
struct FillColumns {
    Strided<std::int64_t> stamp;
    Codes asset;
    Strided<std::int64_t> q;
    Strided<double> px;
    Strided<double> fees;
    Strided<std::int64_t> parents; ///< no data: not asked for

    py::ssize_t size() const { return stamp.size; }
    std::int64_t timestamp(py::ssize_t i) const { return stamp[i]; }
    std::int64_t symbol(py::ssize_t i) const { return asset[i]; }
    std::int64_t quantity(py::ssize_t i) const { return q[i]; }
    double price(py::ssize_t i) const { return px[i]; }
    double fee(py::ssize_t i) const { return fees[i]; }
    bool has_parents() const { return parents.data != nullptr; }
    std::int64_t parent(py::ssize_t i) const { return parents[i]; }
};

/// The fills of a native result, read from its records: no column is gathered first.
struct FillRecords {
    const std::vector<Fill>* fills;
    std::int64_t cols;
    bool parents;

    py::ssize_t size() const { return static_cast<py::ssize_t>(fills->size()); }
    const Fill& at(py::ssize_t i) const { return (*fills)[static_cast<std::size_t>(i)]; }
    std::int64_t timestamp(py::ssize_t i) const { return at(i).timestamp; }
    /// As the frames give it: -1 for an asset that names no column.
    std::int64_t symbol(py::ssize_t i) const {
        const std::int64_t a = at(i).asset;
        return a >= 0 && a < cols ? a : -1;
    }
    std::int64_t quantity(py::ssize_t i) const { return at(i).quantity; }
    double price(py::ssize_t i) const { return at(i).price; }
    double fee(py::ssize_t i) const { return at(i).fee; }
    bool has_parents() const { return parents; }
    std::int64_t parent(py::ssize_t i) const { return at(i).parent_order_id; }
};

/// Fresh arrays of one length, views into one buffer: one large allocation gets huge pages from
/// NumPy, where an allocation per array would fault a small page at a time (a run's hundreds of
/// thousands of trades make arrays of a few MB each, just under NumPy's threshold).
class Outputs {
  public:
    Outputs(py::ssize_t length, std::size_t arrays)
        : length_(length),
          stride_((sizeof(std::int64_t) * static_cast<std::size_t>(length) + 63) / 64 * 64),
          buffer_(static_cast<py::ssize_t>(stride_ * arrays)) {}

    /// Where array `j` (in the order `next` hands them out) starts, for a pass that writes
    /// before the arrays are handed out.
    template <class T>
    T* at(std::size_t j) {
        static_assert(sizeof(T) <= sizeof(std::int64_t));
        return reinterpret_cast<T*>(buffer_.mutable_data() + j * stride_);
    }

    /// The next array, of 8 bytes or fewer an element.
    template <class T>
    Column<T> next() {
        static_assert(sizeof(T) <= sizeof(std::int64_t));
        auto* data = reinterpret_cast<T*>(buffer_.mutable_data() + used_);
        used_ += stride_;
        return Column<T>(length_, data, buffer_);
    }

  private:
    py::ssize_t length_;
    std::size_t stride_;
    py::array_t<std::uint8_t> buffer_;
    std::size_t used_ = 0;
};

/// The sign of x: -1, 0 or 1.
std::int64_t sign(std::int64_t x) {
    return (x > 0) - (x < 0);
}

/// Whether a flow takes its position through zero.
bool flips(std::int64_t before, std::int64_t after) {
    return sign(before) * sign(after) < 0;
}

/// The flows' columns, as the trade pass reads them.
struct FlowView {
    const std::int64_t* asset;
    const std::int64_t* row;
    const std::int64_t* before;
    const std::int64_t* after;
};

/// The trades' columns, written by the trade pass flow by flow (`add`), then trade by trade
/// (`end`). Each flow enters (or adds to) the trade it belongs to and exits the one it
/// reduces: its own, or the one before for a flow through zero (which opens a trade). Entries
/// move a position away from zero, exits towards it; a flow through zero shares its value and
/// fee in proportion to the lots. Each sum is taken in flow order from zero, as numpy.bincount
/// takes it.
struct TradePass {
    std::int64_t* first;
    std::int64_t* last;
    bool* closed;
    std::int64_t* asset;
    std::int64_t* entry_row;
    std::int64_t* last_row;
    double* fees;
    double* entry_value;
    double* exit_value;
    double* size; ///< null: the lots exited are summed apart (scaled)
    double* entry_fees;
    py::ssize_t count = 0; ///< trades so far

    /// A trade opens where a position leaves zero or goes through it, and at each symbol's
    /// first flow. (Written without branches: whether a flow opens a trade is as good as
    /// random.)
    static bool opens(bool new_symbol, std::int64_t before, std::int64_t after) {
        return new_symbol | (before == 0) | flips(before, after);
    }

    /// The lots a flow exits: those that move its position towards zero.
    static std::int64_t exited(std::int64_t before, std::int64_t after) {
        return std::max<std::int64_t>(
            std::abs(before) - std::max<std::int64_t>(sign(before) * after, 0), 0);
    }

    /// Flow i, whose trade (the one before, for a flow through zero) is open.
    void add(py::ssize_t i,
             bool new_symbol,
             std::int64_t q,
             double value,
             double fee,
             std::int64_t before,
             std::int64_t after) {
        const bool open = opens(new_symbol, before, after);
        count += open;
        const py::ssize_t k = count - 1;
        first[k] = open ? i : first[k];
        // A trade's sums start at its first flow.
        fees[k] = pick(open, 0.0, fees[k]);
        entry_fees[k] = pick(open, 0.0, entry_fees[k]);
        entry_value[k] = pick(open, 0.0, entry_value[k]);
        exit_value[k] = pick(open, 0.0, exit_value[k]);
        const py::ssize_t out = k - flips(before, after);
        const std::int64_t lots = exited(before, after);
        const double share = static_cast<double>(lots) / static_cast<double>(std::abs(q));
        const double exit_part = value * share, exit_fee = fee * share;
        fees[out] += exit_fee;
        entry_fees[k] += fee - exit_fee;
        entry_value[k] += value - exit_part;
        exit_value[out] += exit_part;
        if (size != nullptr) {
            size[k] = pick(open, 0.0, size[k]);
            size[out] += static_cast<double>(lots);
        }
    }

    /// Each trade's last flow, whether it closed, symbol and rows, once `add` has seen all `n`
    /// flows. A trade ends at the flow before the next one opens, or at the next one when that
    /// one goes through zero from the same symbol's position.
    void end(const FlowView& flows, py::ssize_t n, std::int64_t rows) {
        const auto* a = flows.asset;
        const auto* b = flows.before;
        const auto* x = flows.after;
        for (py::ssize_t k = 0; k < count; ++k) {
            bool through = false;
            if (k + 1 < count) {
                const py::ssize_t next = first[k + 1];
                through = flips(b[next], x[next]) && a[next] == a[next - 1];
                last[k] = next - 1 + through;
            } else {
                last[k] = n - 1;
            }
            closed[k] = through || x[last[k]] == 0;
            asset[k] = a[first[k]];
            entry_row[k] = flows.row[first[k]];
            last_row[k] = closed[k] ? flows.row[last[k]] : rows - 1;
            fees[k] += entry_fees[k];
        }
    }
};

/// Room for the trades' columns (as `TradePass` fills them, in the order `trade_runs` returns
/// them): what the trades frame keeps (asset, rows, fees) lies apart from what goes after the
/// prices are taken, so that the frame holds no more than its own. One more array, for the
/// entries' fees, which are summed apart.
struct TradeOutputs {
    Outputs kept, outputs;

    explicit TradeOutputs(py::ssize_t count) : kept(count, 4), outputs(count, 7) {}

    TradePass pass(bool sized) {
        return {outputs.at<std::int64_t>(0),
                outputs.at<std::int64_t>(1),
                outputs.at<bool>(2),
                kept.at<std::int64_t>(0),
                kept.at<std::int64_t>(1),
                kept.at<std::int64_t>(2),
                kept.at<double>(3),
                outputs.at<double>(3),
                outputs.at<double>(4),
                sized ? outputs.at<double>(5) : nullptr,
                outputs.at<double>(6)};
    }

    /// (first flow, last flow, closed, asset, entry row, last row, fees, entry value, exit
    /// value, lots exited).
    py::tuple columns() {
        auto first = outputs.next<std::int64_t>(), last = outputs.next<std::int64_t>();
        auto closed = outputs.next<bool>();
        auto entry_value = outputs.next<double>(), exit_value = outputs.next<double>(),
             size = outputs.next<double>();
        auto asset = kept.next<std::int64_t>(), entry_row = kept.next<std::int64_t>(),
             last_row = kept.next<std::int64_t>();
        auto fees = kept.next<double>();
        return py::make_tuple(
            first, last, closed, asset, entry_row, last_row, fees, entry_value, exit_value, size);
    }
};

/// Runs `part(1)` on a second thread and `part(0)` on this one (the machine's other core: the
/// run itself is single-threaded), or `part(0)` alone when `two` is false. The parts write
/// apart, so the outputs are those of one pass.
template <class Part>
void in_halves(bool two, const Part& part) {
    if (!two) {
        part(0);
        return;
    }
    std::thread other;
    try {
        other = std::thread([&] { part(1); });
    } catch (const std::system_error&) {
        // No thread to be had (a process at its limit): the halves one after the other.
        part(0);
        part(1);
        return;
    }
    part(0);
    other.join();
}

/// The share of [0, n) that `part` of `in_halves(two, ...)` takes: all of it when not `two`.
std::pair<py::ssize_t, py::ssize_t> half_of(py::ssize_t n, bool two, int part) {
    return {part == 0 ? 0 : n / 2, part == 0 && two ? n / 2 : n};
}

/// From this many fills (or matrix cells) on, the kernels called from this thread take a second
/// thread; below it a second thread costs more than it saves. Per calling thread: a task in a
/// worker process, one per core already, keeps its kernels on one thread.
thread_local py::ssize_t split_from = py::ssize_t{1} << 16;

/// One run of fills of one symbol, time stamp and parent order: one execution. The runs come row by
/// row and are wanted symbol by symbol: read in turn, each is written to its symbol's next place,
/// so that the few hundred places being written stay in the cache, where reading the runs in symbol
/// order would miss it on each.
struct Run {
    double lots; ///< summed as floats, as NumPy's bincount sums them
    double fee;
    double price;        ///< of its first fill
    std::int64_t parent; ///< of its first fill
    std::int32_t asset;  ///< (the record stays small: the scratch is written and read once)
    std::int32_t row;
};

/// An execution in symbol order, with the position its cell leaves (the row's marking's).
struct Placed {
    Run run;
    std::int64_t held;
};

/// Whether execution k of those in symbol order starts its symbol's, or its cell's, run.
bool new_symbol_at(const Placed* placed, py::ssize_t k) {
    return k == 0 || placed[k - 1].run.asset != placed[k].run.asset;
}

bool new_cell_at(const Placed* placed, py::ssize_t k) {
    return new_symbol_at(placed, k) || placed[k - 1].run.row != placed[k].run.row;
}

/// Whether execution k opens a trade, its cell leaving the position `after`.
bool opens_at(const Placed* placed, py::ssize_t k, std::int64_t after) {
    return TradePass::opens(
        new_symbol_at(placed, k), after - static_cast<std::int64_t>(placed[k].run.lots), after);
}

/// The position each cell leaves, as the running sum of its symbol's executions' lots, where
/// the caller knows that nothing but the executions moves a position: no split, roll,
/// delisting, expiry, reinvested dividend or liquidation. The engine books an execution as
/// the position plus its lots, in integers, so the sums are the positions to the bit, provided
/// nothing was held before the first row and each execution's lots are whole in a double.
/// Both are checked: every symbol's sum must end at its position on the `last` row (a held
/// start would stay in it). Counts the trades each symbol's executions open into `opened`
/// (by bucket, the symbol code + 1), as the placement counts them. False where the sums miss,
/// the positions and counts then unfinished.
bool held_by_sums(Placed* placed,
                  py::ssize_t out,
                  const std::int64_t* last,
                  std::int64_t cols,
                  py::ssize_t* opened) {
    constexpr double whole = 9007199254740992.0; // 2**53
    std::vector<char> traded(static_cast<std::size_t>(cols), 0);
    std::uint64_t held = 0; // wrapping, as the engine adds
    py::ssize_t cell = 0;
    for (py::ssize_t k = 0; k < out; ++k) {
        const Run& run = placed[k].run;
        if (!(std::abs(run.lots) < whole))
            return false;
        if (new_symbol_at(placed, k))
            held = 0;
        if (new_cell_at(placed, k))
            cell = k;
        held += static_cast<std::uint64_t>(static_cast<std::int64_t>(run.lots));
        if (k + 1 < out && !new_cell_at(placed, k + 1))
            continue;
        const auto after = static_cast<std::int64_t>(held);
        for (py::ssize_t j = cell; j <= k; ++j) {
            placed[j].held = after;
            opened[run.asset + 1] += opens_at(placed, j, after);
        }
        if (k + 1 == out || new_symbol_at(placed, k + 1)) {
            if (after != last[run.asset])
                return false;
            traded[static_cast<std::size_t>(run.asset)] = 1;
        }
    }
    for (std::int64_t c = 0; c < cols; ++c)
        if (!traded[static_cast<std::size_t>(c)] && last[c] != 0)
            return false;
    return true;
}

template <class Fills>
py::tuple sum_executions(
    const Fills& fills,
    const Strided<bool>& kept,
    const Strided<std::int64_t>& row_times,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& positions,
    std::int64_t cols,
    std::int64_t lot,
    bool trades,
    bool running) {
    const py::ssize_t n = fills.size();
    if (kept.data != nullptr && kept.size != n)
        throw py::value_error("booked must have one entry per fill");
    if (cols < 0)
        throw py::value_error("cols must be at least 0, got " + std::to_string(cols));
    if (positions.ndim() != 2 || positions.shape(0) != row_times.size || positions.shape(1) != cols)
        throw py::value_error("positions must have one row per time and cols columns");
    if (row_times.size >= std::numeric_limits<std::int32_t>::max() ||
        cols >= std::numeric_limits<std::int32_t>::max())
        throw py::value_error("at most 2**31 - 2 rows and columns");
    // Summing saves scattered reads of the history only where the fills are few against its
    // cells; where they are many, its reads are nearly in order and the sums an extra pass.
    running = running && n < positions.size() / 4;

    // As many runs as fills at most, in scratch memory from NumPy, which asks the kernel for
    // huge pages (only those written are ever touched), where a vector's fresh memory would
    // fault a small page at a time.
    py::array_t<std::uint8_t> scratch(static_cast<py::ssize_t>(sizeof(Run)) * n);
    Run* const runs = reinterpret_cast<Run*>(scratch.mutable_data());
    // The fills are read in two halves at once, split where the time stamp moves (a run ends
    // there either way); each half writes its runs from its first fill's place on, and counts
    // them by symbol apart. Bucket 0 holds the runs of no symbol (-1), which a stable sort by
    // code puts first.
    const auto buckets = static_cast<std::size_t>(cols) + 2;
    std::vector<py::ssize_t> counts[2] = {std::vector<py::ssize_t>(buckets),
                                          std::vector<py::ssize_t>(buckets)};
    py::ssize_t begin[2] = {0, n}, end[2] = {n, n}, made[2] = {0, 0};
    bool outside[2] = {false, false};
    {
        py::gil_scoped_release release;
        if (n >= split_from) {
            // The last fill kept before the middle, and the first one kept after it whose time
            // stamp differs from that one's.
            py::ssize_t s = n / 2, prior = s - 1;
            while (prior >= 0 && kept.data != nullptr && !kept[prior])
                --prior;
            if (prior >= 0) {
                const std::int64_t stamp = fills.timestamp(prior);
                while (s < n && ((kept.data != nullptr && !kept[s]) || fills.timestamp(s) == stamp))
                    ++s;
                if (s < n) {
                    end[0] = s;
                    begin[1] = s;
                }
            }
        }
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
        const bool parents = fills.has_parents();
        in_halves(begin[1] < n, [&](int h) {
            std::int64_t last_stamp = 0;
            Run run{0.0, 0.0, 0.0, -1, -1, 0}; // the current one, written out with each fill
            Run* const mine = runs + begin[h];
            py::ssize_t* const count = counts[h].data();
            py::ssize_t k = -1;
            for (py::ssize_t i = begin[h]; i < end[h]; ++i) {
                if (kept.data != nullptr && !kept[i])
                    continue;
                const std::int64_t t = fills.timestamp(i), a = fills.symbol(i);
                if (a < -1 || a >= cols) {
                    outside[h] = true;
                    break;
                }
                // A symbol may execute twice in a row when an exit attached to an order fills
                // after it: each order's fills are their own run.
                const std::int64_t p = parents ? fills.parent(i) : -1;
                const bool moved = k < 0 || t != last_stamp;
                if (moved) {
                    run.row = static_cast<std::int32_t>(at(t));
                    last_stamp = t;
                }
                // Whether a fill starts a run is as good as random: decided without a branch.
                const bool fresh = moved | (a != run.asset) | (p != run.parent);
                k += fresh;
                run.lots = pick(fresh, 0.0, run.lots) + static_cast<double>(fills.quantity(i));
                run.fee = pick(fresh, 0.0, run.fee) + fills.fee(i);
                run.price = pick(fresh, fills.price(i), run.price);
                run.parent = p;
                run.asset = static_cast<std::int32_t>(a);
                mine[k] = run;
                count[a + 2] += fresh;
            }
            made[h] = k + 1;
        });
    }
    if (outside[0] || outside[1])
        throw py::value_error("symbol codes must lie between -1 and " + std::to_string(cols - 1));

    // Where each half's runs of each symbol go: the first half's before the second's, as one
    // stable sort of all the runs would put them.
    std::vector<py::ssize_t> starts[2] = {std::vector<py::ssize_t>(buckets),
                                          std::vector<py::ssize_t>(buckets)};
    for (std::size_t b = 1; b < buckets; ++b)
        starts[0][b] = starts[0][b - 1] + counts[0][b] + counts[1][b];
    for (std::size_t b = 0; b + 1 < buckets; ++b)
        starts[1][b] = starts[0][b] + counts[0][b + 1];
    const std::vector<py::ssize_t> firsts = starts[0];
    // The runs of no symbol belong to no position: they are left out.
    const py::ssize_t none = firsts[1];
    const py::ssize_t out = made[0] + made[1] - none;
    // The runs put in symbol order whole, each with the position the row's marking found (read
    // in row order, as the matrix lies), then spread into the columns in one sweep: a record
    // scattered to a few hundred places lands in a few hundred cache lines, where each of the
    // columns scattered apart would take as many again.
    py::array_t<std::uint8_t> placed_scratch(static_cast<py::ssize_t>(sizeof(Placed)) * out);
    Placed* const placed = reinterpret_cast<Placed*>(placed_scratch.mutable_data());
    bool late[2] = {false, false};
    // The trades the executions open by symbol, counted as they are placed (each its cell's
    // only one: an execution then leaves the position the row's marking found).
    std::vector<py::ssize_t> opens[2] = {std::vector<py::ssize_t>(buckets),
                                         std::vector<py::ssize_t>(buckets)};
    {
        py::gil_scoped_release release;
        const std::int64_t* held = positions.data();
        in_halves(begin[1] < n, [&](int h) {
            py::ssize_t* const place = starts[h].data();
            py::ssize_t* const opened = opens[h].data();
            const Run* const mine = runs + begin[h];
            for (py::ssize_t j = 0; j < made[h]; ++j) {
                const Run& run = mine[j];
                const auto bucket = static_cast<std::size_t>(run.asset + 1);
                const py::ssize_t k = place[bucket]++ - none;
                if (run.asset < 0)
                    continue;
                if (run.row >= row_times.size) {
                    late[h] = true;
                    break;
                }
                if (running) {
                    placed[k] = {run, 0};
                    continue;
                }
                const std::int64_t after =
                    held[static_cast<std::int64_t>(run.row) * cols + run.asset];
                placed[k] = {run, after};
                opened[bucket] += TradePass::opens(
                    k + none == firsts[bucket], after - static_cast<std::int64_t>(run.lots), after);
            }
        });
        // Summing the lots saves reading the position history, scattered across it.
        if (running && !late[0] && !late[1] && out > 0 &&
            !held_by_sums(placed, out, held + (row_times.size - 1) * cols, cols, opens[0].data())) {
            // (A position held before the first row: the history says where.)
            std::fill(opens[0].begin(), opens[0].end(), 0);
            for (py::ssize_t k = 0; k < out; ++k) {
                const Run& run = placed[k].run;
                placed[k].held = held[static_cast<std::int64_t>(run.row) * cols + run.asset];
                opens[0][static_cast<std::size_t>(run.asset + 1)] +=
                    opens_at(placed, k, placed[k].held);
            }
        }
    }
    scratch = py::array_t<std::uint8_t>(); // the runs in row order are done with
    const bool is_late = late[0] || late[1];
    // The executions written out in two halves of whole symbols; each half's trades numbered
    // on from the trades the symbols before it open.
    std::size_t middle = buckets - 1; // the first bucket of the second half
    py::ssize_t opened = 0, opened_first = 0;
    for (std::size_t b = 1; b < buckets; ++b)
        opened += opens[0][b] + opens[1][b];
    if (begin[1] < n) {
        middle = 1;
        while (middle + 1 < buckets && firsts[middle] - none < out / 2) {
            opened_first += opens[0][middle] + opens[1][middle];
            ++middle;
        }
    }
    py::ssize_t split = firsts[middle] - none;
    if (split <= 0 || split >= out) {
        split = out;
        opened_first = opened;
    }
    Outputs outputs(out, fills.has_parents() ? 8 : 7);
    auto out_asset = outputs.next<std::int64_t>(), out_row = outputs.next<std::int64_t>(),
         out_q = outputs.next<std::int64_t>(), out_before = outputs.next<std::int64_t>(),
         out_after = outputs.next<std::int64_t>();
    auto out_value = outputs.next<double>(), out_fee = outputs.next<double>();
    py::object out_parent = py::none();
    std::int64_t* parent_data = nullptr;
    if (fills.has_parents()) {
        auto values = outputs.next<std::int64_t>();
        parent_data = values.mutable_data();
        out_parent = std::move(values);
    }
    // The trades of these flows, when asked for, taken as they are written. (Where an order's
    // exit fills after it, a cell has two executions: left to `trades`.)
    std::optional<TradeOutputs> trade_outputs;
    std::optional<TradePass> pass[2];
    if (trades && !fills.has_parents()) {
        trade_outputs.emplace(opened);
        pass[0] = trade_outputs->pass(true);
        pass[1] = pass[0];
        pass[1]->count = opened_first;
    }
    if (!is_late) {
        py::gil_scoped_release release;
        const auto unit = static_cast<double>(lot);
        std::int64_t* a = out_asset.mutable_data();
        std::int64_t* r = out_row.mutable_data();
        std::int64_t* lots = out_q.mutable_data();
        double* value = out_value.mutable_data();
        double* fee_sum = out_fee.mutable_data();
        std::int64_t* before = out_before.mutable_data();
        std::int64_t* after = out_after.mutable_data();
        const py::ssize_t from[2] = {0, split}, to[2] = {split, out};
        in_halves(split < out, [&](int h) {
            std::optional<TradePass>& mine = pass[h];
            std::int64_t rest = 0; // the lots of the cell's later executions
            for (py::ssize_t k = from[h]; k < to[h]; ++k) {
                const Run& run = placed[k].run;
                const bool new_symbol = k == from[h] || a[k - 1] != run.asset;
                const bool new_cell = new_symbol || r[k - 1] != run.row;
                a[k] = run.asset;
                r[k] = run.row;
                lots[k] = static_cast<std::int64_t>(run.lots);
                // As the engine books it: lots x lot size x the one price.
                value[k] = run.lots * unit * run.price;
                fee_sum[k] = run.fee;
                if (parent_data != nullptr)
                    parent_data[k] = run.parent;
                // Each execution leaves the position where the row's marking found it, but for
                // two in one cell (an exit after an order's): each but the last leaves the
                // position the later ones then move.
                if (new_cell) {
                    rest = 0;
                    for (py::ssize_t j = k + 1; j < out && placed[j].run.asset == run.asset &&
                                                placed[j].run.row == run.row;
                         ++j)
                        rest += static_cast<std::int64_t>(placed[j].run.lots);
                } else {
                    rest -= lots[k];
                }
                after[k] = placed[k].held - rest;
                before[k] = after[k] - lots[k];
                // A half's first flow through zero would exit a trade before it: the caller has
                // a flow before it. A cell of two executions was counted as one.
                if (!new_cell || (k == from[h] && flips(before[k], after[k])))
                    mine.reset();
                if (mine)
                    mine->add(k, new_symbol, lots[k], value[k], fee_sum[k], before[k], after[k]);
            }
        });
    }
    std::optional<TradePass>& whole = pass[0];
    if (whole && (!pass[1] || whole->count != opened_first || pass[1]->count != opened))
        whole.reset();
    if (whole) {
        whole->count = opened;
        whole->end({out_asset.data(), out_row.data(), out_before.data(), out_after.data()},
                   out,
                   row_times.size);
    }
    if (is_late)
        throw py::value_error("a fill lies after the last row");
    return py::make_tuple(out_asset,
                          out_row,
                          out_q,
                          out_value,
                          out_fee,
                          out_parent,
                          out_before,
                          out_after,
                          whole ? py::object(trade_outputs->columns()) : py::none());
}

py::tuple
executions(const py::array& timestamp,
           const py::array& symbol,
           const py::array& quantity,
           const py::array& price,
           const py::array& fee,
           const py::object& booked,
           const py::object& parent,
           const py::array& times,
           const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& positions,
           std::int64_t cols,
           std::int64_t lot,
           bool trades,
           bool running) {
    FillColumns fills{strided<std::int64_t>(timestamp, "timestamp"),
                      Codes(symbol),
                      strided<std::int64_t>(quantity, "quantity"),
                      strided<double>(price, "price"),
                      strided<double>(fee, "fee"),
                      {}};
    if (!parent.is_none())
        fills.parents = strided<std::int64_t>(parent.cast<py::array>(), "parent");
    const py::ssize_t n = fills.size();
    for (const py::ssize_t size : {fills.asset.size, fills.q.size, fills.px.size, fills.fees.size})
        if (size != n)
            throw py::value_error("the fill columns must have one length, got " +
                                  std::to_string(n) + " and " + std::to_string(size));
    if (fills.has_parents() && fills.parents.size != n)
        throw py::value_error("parent must have one entry per fill");
    Strided<bool> kept;
    if (!booked.is_none())
        kept = strided<bool>(booked.cast<py::array>(), "booked");
    return sum_executions(
        fills, kept, strided<std::int64_t>(times, "times"), positions, cols, lot, trades, running);
}

py::tuple result_executions(
    const py::object& result,
    const py::object& booked,
    bool parents,
    const py::array& times,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& positions,
    std::int64_t cols,
    std::int64_t lot,
    bool trades,
    bool running) {
    // The result outlives the call, and its records never change.
    const FillRecords fills{&native(result).fills, cols, parents};
    Strided<bool> kept;
    if (!booked.is_none())
        kept = strided<bool>(booked.cast<py::array>(), "booked");
    return sum_executions(
        fills, kept, strided<std::int64_t>(times, "times"), positions, cols, lot, trades, running);
}

py::tuple trade_runs(const Column<std::int64_t>& asset,
                     const Column<std::int64_t>& row,
                     const Column<std::int64_t>& quantity,
                     const Column<double>& value,
                     const Column<double>& fee,
                     const Column<std::int64_t>& before,
                     const Column<std::int64_t>& after,
                     const py::object& scale,
                     const py::object& factors,
                     std::int64_t rows) {
    const py::ssize_t n = asset.size();
    for (const py::ssize_t size :
         {row.size(), quantity.size(), value.size(), fee.size(), before.size(), after.size()})
        if (size != n)
            throw py::value_error("the flow columns must have one length, got " +
                                  std::to_string(n) + " and " + std::to_string(size));
    const bool split = !factors.is_none();
    // Without factors the proxies below read the values, and are not used.
    Column<double> units = value;
    Column<double> factor(std::vector<py::ssize_t>{0, 0});
    if (split) {
        units = scale.cast<Column<double>>();
        factor = factors.cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
        if (units.size() != n || factor.ndim() != 2 || factor.shape(0) != rows)
            throw py::value_error("scale must have one entry per flow, factors one row per row");
    }
    const auto a = view(asset), r = view(row), q = view(quantity);
    const auto v = view(value), f = view(fee);
    const auto b = view(before), x = view(after);
    const auto s = view(units);
    if (n > 0 && flips(b(0), x(0)))
        throw py::value_error("the first flow takes a position through zero: it exits no trade");
    const auto new_symbol = [&](py::ssize_t i) {
        return (i == 0) | (a(i) != a(i > 0 ? i - 1 : 0));
    };
    py::ssize_t count = 0;
    {
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n; ++i)
            count += TradePass::opens(new_symbol(i), b(i), x(i));
    }

    TradeOutputs outputs(count);
    TradePass pass = outputs.pass(!split);
    bool outside = false;
    {
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n; ++i)
            pass.add(i, new_symbol(i), q(i), v(i), f(i), b(i), x(i));
        pass.end({a.data, r.data, b.data, x.data}, n, rows);
        if (split) {
            for (py::ssize_t k = 0; k < count; ++k)
                outside = outside || pass.asset[k] < 0 || pass.asset[k] >= factor.shape(1) ||
                          pass.last_row[k] < 0 || pass.last_row[k] >= rows;
        }
        if (split && !outside) {
            // The lots in units of the flow's row (none for a split's own), then of the
            // trade's exit.
            double* size = outputs.outputs.at<double>(5);
            std::fill(size, size + count, 0.0);
            const auto fl = factor.unchecked<2>();
            py::ssize_t k = -1;
            for (py::ssize_t i = 0; i < n; ++i) {
                k += TradePass::opens(new_symbol(i), b(i), x(i));
                const py::ssize_t out = k - flips(b(i), x(i));
                double lots = static_cast<double>(TradePass::exited(b(i), x(i)));
                lots *= s(i);
                lots /= fl(pass.last_row[out], pass.asset[out]);
                size[out] += lots;
            }
        }
    }
    if (outside)
        throw py::value_error("the trades lie outside the factors");
    return outputs.columns();
}

/// A float as NumPy casts it to int64 here: out of range (NaN included) as the smallest value.
std::int64_t to_lots(double x) {
    constexpr double limit = 9223372036854775808.0; // 2**63
    return x >= -limit && x < limit ? static_cast<std::int64_t>(x)
                                    : std::numeric_limits<std::int64_t>::min();
}

py::tuple trade_prices(const Column<std::int64_t>& after,
                       const Column<std::int64_t>& first,
                       const Column<std::int64_t>& last,
                       const Column<bool>& closed,
                       const Column<std::int64_t>& asset,
                       const Column<double>& last_close,
                       std::int64_t lot,
                       const Column<double>& entry_value,
                       const Column<double>& exit_value,
                       const Column<double>& size,
                       const Column<double>& fees,
                       const py::object& income,
                       const py::object& financing) {
    const py::ssize_t n = first.size(), flows = after.size(), cols = last_close.size();
    // None for no income or no financing: a column of zeros would cost its fresh pages.
    const bool paid_any = !income.is_none(), borrowed = !financing.is_none();
    const auto optional = [](bool given, const py::object& values) {
        return given ? values.cast<Column<double>>() : Column<double>(py::ssize_t{0});
    };
    const Column<double> income_values = optional(paid_any, income),
                         financing_values = optional(borrowed, financing);
    for (const py::ssize_t length : {last.size(),
                                     closed.size(),
                                     asset.size(),
                                     entry_value.size(),
                                     exit_value.size(),
                                     size.size(),
                                     fees.size(),
                                     paid_any ? income_values.size() : n,
                                     borrowed ? financing_values.size() : n})
        if (length != n)
            throw py::value_error("the trade columns must have one length");
    const auto x = view(after);
    const auto f = view(first), l = view(last), a = view(asset);
    const auto shut = view(closed);
    const auto c = view(last_close);
    const auto entry = view(entry_value), exit = view(exit_value), lots = view(size),
               fee = view(fees), paid = view(income_values), borrow = view(financing_values);
    for (py::ssize_t k = 0; k < n; ++k)
        if (f(k) < 0 || f(k) >= flows || l(k) < 0 || l(k) >= flows || a(k) < 0 || a(k) >= cols)
            throw py::value_error("trade " + std::to_string(k) + " lies outside the flows");
    Outputs outputs(n, 7);
    auto direction = outputs.next<std::int64_t>(), signed_lots = outputs.next<std::int64_t>();
    auto entry_price = outputs.next<double>(), exit_price = outputs.next<double>(),
         gross = outputs.next<double>(), net = outputs.next<double>(),
         returns = outputs.next<double>();
    auto d = view(direction), s = view(signed_lots);
    auto ep = view(entry_price), xp = view(exit_price), g = view(gross), pnl = view(net),
         r = view(returns);
    {
        py::gil_scoped_release release;
        const auto unit = static_cast<double>(lot);
        for (py::ssize_t k = 0; k < n; ++k) {
            // A trade still open is sold at the last close.
            const std::int64_t held = shut(k) ? 0 : x(l(k));
            const double exits = exit(k) - static_cast<double>(held * lot) * c(a(k));
            const double held_lots = lots(k) + static_cast<double>(std::abs(held));
            d(k) = sign(x(f(k)));
            const double income_k = paid_any ? paid(k) : 0.0;
            g(k) = income_k - (entry(k) + exits);
            pnl(k) = g(k) - fee(k) - (borrowed ? borrow(k) : 0.0);
            const double units = static_cast<double>(d(k)) * held_lots * unit;
            ep(k) = (entry(k) - income_k) / units;
            xp(k) = -exits / units;
            r(k) = pnl(k) / std::abs(entry(k));
            s(k) = to_lots(static_cast<double>(d(k)) * std::nearbyint(held_lots));
        }
    }
    return py::make_tuple(direction, signed_lots, entry_price, exit_price, gross, net, returns);
}

/// NumPy's minimum and maximum: the first NaN wins.
double lower(double a, double b) {
    return pick((a < b) | (a != a), a, b);
}
double higher(double a, double b) {
    return pick((a > b) | (a != a), a, b);
}

py::tuple excursions(const Column<double>& low,
                     const Column<double>& high,
                     const py::object& factors,
                     const Column<std::int64_t>& asset,
                     const Column<std::int64_t>& entry_row,
                     const Column<std::int64_t>& last_row,
                     const Column<double>& entry_price,
                     const py::object& factor_last,
                     const Column<std::int64_t>& direction) {
    if (low.ndim() != 2 || high.ndim() != 2 || low.shape(0) != high.shape(0) ||
        low.shape(1) != high.shape(1))
        throw py::value_error("low and high must be matrices of one shape");
    const py::ssize_t rows = low.shape(0), cols = low.shape(1), n = asset.size();
    for (const py::ssize_t size :
         {entry_row.size(), last_row.size(), entry_price.size(), direction.size()})
        if (size != n)
            throw py::value_error("the trade columns must have one length");
    const bool split = !factors.is_none();
    // Without factors the proxies below read the lows, and are not used.
    Column<double> factor = low, scale = entry_price;
    if (split) {
        factor = factors.cast<Column<double>>();
        scale = factor_last.cast<Column<double>>();
        if (factor.ndim() != 2 || factor.shape(0) != rows || factor.shape(1) != cols ||
            scale.size() != n)
            throw py::value_error("factors must match low, factor_last the trades");
    }
    const Matrix lo{low.data(), cols}, hi{high.data(), cols};
    const auto a = view(asset), first = view(entry_row), last = view(last_row);
    const auto entry = view(entry_price);
    const Matrix f{factor.data(), cols};
    const auto s = view(scale);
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
    // The extremes are taken in the excursions' place, then turned into them.
    Outputs outputs(n, 4);
    auto adverse = outputs.next<double>(), favourable = outputs.next<double>(),
         adverse_pct = outputs.next<double>(), favourable_pct = outputs.next<double>();
    auto down = view(adverse), up = view(favourable);
    auto down_pct = view(adverse_pct), up_pct = view(favourable_pct);
    const auto d = view(direction);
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
        // Two threads on large matrices, each on its own trades (its own columns): each trade's
        // extremes are taken as one thread would take them.
        const bool two = rows * cols >= split_from && n > 1;
        if (cells * 8 < rows * cols) {
            // Few cells: each trade's own, read down its column.
            in_halves(two, [&](int h) {
                const auto [from, to] = half_of(n, two, h);
                for (py::ssize_t i = from; i < to; ++i)
                    for (py::ssize_t r = first(i) + 1; r <= last(i); ++r)
                        take(i, r, a(i));
            });
        } else {
            // Most cells: read row by row, as the matrices lie (read down the columns, each
            // would be a cache miss). Each column's open trade and its extremes so far are
            // kept together, in a few cache lines.
            struct Open {
                py::ssize_t trade, stop, first, last;
                double low, high;
            };
            std::vector<Open> open(static_cast<std::size_t>(cols));
            for (py::ssize_t c = 0; c < cols; ++c) {
                const py::ssize_t i = next[static_cast<std::size_t>(c)];
                const py::ssize_t stop = end[static_cast<std::size_t>(c)];
                open[static_cast<std::size_t>(c)] = {
                    i, stop, i < stop ? first(i) : 0, i < stop ? last(i) : -1, 0.0, 0.0};
            }
            const auto close = [&](const Open& o) {
                if (o.last > o.first) {
                    down(o.trade) = o.low;
                    up(o.trade) = o.high;
                }
            };
            in_halves(two, [&](int half) {
                const auto [from, to] = half_of(cols, two, half);
                for (py::ssize_t r = 0; r < rows; ++r)
                    for (py::ssize_t c = from; c < to; ++c) {
                        Open& o = open[static_cast<std::size_t>(c)];
                        if (o.last < r) {
                            if (o.trade >= o.stop)
                                continue;
                            close(o);
                            do
                                ++o.trade;
                            while (o.trade < o.stop && last(o.trade) < r);
                            if (o.trade >= o.stop)
                                continue;
                            o.first = first(o.trade);
                            o.last = last(o.trade);
                        }
                        if (r <= o.first)
                            continue;
                        // The bars after the entry row, in row order; split-adjusted to the units
                        // held at the end.
                        double l = lo(r, c), h = hi(r, c);
                        if (split) {
                            l /= f(r, c);
                            h /= f(r, c);
                        }
                        if (r == o.first + 1) {
                            o.low = l;
                            o.high = h;
                        } else {
                            o.low = lower(o.low, l);
                            o.high = higher(o.high, h);
                        }
                    }
                for (py::ssize_t c = from; c < to; ++c) {
                    const Open& o = open[static_cast<std::size_t>(c)];
                    if (o.trade < o.stop)
                        close(o);
                }
            });
        }
        in_halves(two, [&](int half) {
            const auto [from, to] = half_of(n, two, half);
            for (py::ssize_t i = from; i < to; ++i) {
                double lowest = entry(i), highest = entry(i);
                if (last(i) > first(i)) {
                    double l = down(i), h = up(i);
                    if (split) {
                        l *= s(i);
                        h *= s(i);
                    }
                    lowest = lower(entry(i), l);
                    highest = higher(entry(i), h);
                }
                // Adverse is down for a long, up for a short.
                const bool long_ = d(i) > 0;
                down(i) = long_ ? lowest - entry(i) : entry(i) - highest;
                up(i) = long_ ? highest - entry(i) : entry(i) - lowest;
                down_pct(i) = down(i) / entry(i);
                up_pct(i) = up(i) / entry(i);
            }
        });
    }
    return py::make_tuple(adverse, favourable, adverse_pct, favourable_pct);
}

/// The rows with any position held: each row read up to its first one, where NumPy would compare
/// every cell first.
py::ssize_t
held_rows(const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& positions) {
    if (positions.ndim() != 2)
        throw py::value_error("positions must be a matrix, got " +
                              std::to_string(positions.ndim()) + " dimensions");
    const py::ssize_t rows = positions.shape(0), cols = positions.shape(1);
    const std::int64_t* const data = positions.data();
    py::ssize_t held = 0;
    py::gil_scoped_release release;
    for (py::ssize_t r = 0; r < rows; ++r) {
        const std::int64_t* const row = data + r * cols;
        held += std::any_of(row, row + cols, [](std::int64_t lots) { return lots != 0; });
    }
    return held;
}

} // namespace

void bind_trade_columns(py::module_& m) {
    m.def(
        "two_threads_from",
        [](py::ssize_t size) {
            const py::ssize_t previous = split_from;
            split_from = size;
            return previous;
        },
        py::arg("size"),
        "Sets the number of fills (or matrix cells) from which the kernels called from this "
        "thread run their large passes on two threads; returns the number it replaces.");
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
          py::arg("positions"),
          py::arg("cols"),
          py::arg("lot"),
          py::arg("trades") = false,
          py::arg("running") = false,
          "Fills summed per run of one symbol, time stamp and parent order (when `parent` is "
          "given; booked ones only, when `booked` is given), ordered by symbol code, then as "
          "they come, runs of no symbol left out: (asset, row, lots, value, fee, parent of the "
          "first fill or None, position before, position after, trades): with `trades`, the "
          "trades of these flows as `trades` gives them, else None (None too with `parent`, or "
          "when the first flow, or a symbol's first where the work is split over two threads, "
          "goes through zero). With `running`, where nothing but the executions moves a "
          "position, the positions are summed from the lots instead of read from `positions` "
          "(read where the sums do not end at its last row, or where the fills number a "
          "quarter of its cells or more).");
    m.def("result_executions",
          &result_executions,
          py::arg("result"),
          py::arg("booked"),
          py::arg("parents"),
          py::arg("times"),
          py::arg("positions"),
          py::arg("cols"),
          py::arg("lot"),
          py::arg("trades") = false,
          py::arg("running") = false,
          "As `executions`, the fills read from the records of a _tarvix.BacktestResult.");
    m.def("trades",
          &trade_runs,
          py::arg("asset"),
          py::arg("row"),
          py::arg("quantity"),
          py::arg("value"),
          py::arg("fee"),
          py::arg("before"),
          py::arg("after"),
          py::arg("scale"),
          py::arg("factors"),
          py::arg("rows"),
          "The trades of flows by symbol, then row: (first flow, last flow, closed, asset, "
          "entry row, last row, fees, entry value, exit value, lots exited); with `factors`, "
          "each flow's lots exited times its `scale` over the factor at its trade's last row.");
    m.def("prices",
          &trade_prices,
          py::arg("after"),
          py::arg("first"),
          py::arg("last"),
          py::arg("closed"),
          py::arg("asset"),
          py::arg("last_close"),
          py::arg("lot"),
          py::arg("entry_value"),
          py::arg("exit_value"),
          py::arg("size"),
          py::arg("fees"),
          py::arg("income"),
          py::arg("financing"),
          "Each trade's figures from its sums (`income` and `financing` None where there is "
          "none), a trade still open sold at `last_close`: (direction, size in signed lots, "
          "entry price, exit price, gross P&L, net P&L, return).");
    m.def("excursions",
          &excursions,
          py::arg("low"),
          py::arg("high"),
          py::arg("factors"),
          py::arg("asset"),
          py::arg("entry_row"),
          py::arg("last_row"),
          py::arg("entry_price"),
          py::arg("factor_last"),
          py::arg("direction"),
          "Each trade's excursions from its entry price to the lowest low and highest high "
          "after its entry row up to its last row (NaN propagating), adverse and favourable "
          "as its `direction` (the sign of its position) makes them; with `factors`, each bar "
          "divided by its factor and the extreme multiplied by the trade's `factor_last`: "
          "(mae, mfe, mae over the entry price, mfe over the entry price).");
    m.def("held_rows",
          &held_rows,
          py::arg("positions"),
          "The number of rows of a (rows, symbols) matrix of lots that hold any position.");
}

} // namespace tarvix
