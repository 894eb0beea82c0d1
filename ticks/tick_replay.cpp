// Tick replay: every tick becomes one dense engine row, priced from the quotes seen so far.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/engine.hpp"
#include "ticks/tick_replay.hpp"

namespace tarvix {
namespace {

// Every input but the caller's targets is allocated here at its final size, so the tick loop
// never allocates.
MarketStorage allocate_matrices(std::size_t n, std::size_t cols, const BacktestConfig& config) {
    const std::size_t cells = n * cols;
    MarketStorage t;
    t.timestamps.assign(n, 0);
    t.close.assign(cells, 0.0);
    t.high.assign(cells, 0.0);
    t.low.assign(cells, 0.0);
    t.volume.assign(cells, config.default_volume);
    t.bid.assign(cells, 0.0);
    t.ask.assign(cells, 0.0);
    t.order_types.assign(cells, static_cast<std::int8_t>(OrderType::LIMIT));
    t.limit_prices.assign(cells, std::numeric_limits<double>::quiet_NaN());
    t.tradable_mask.assign(n, 1);
    t.asset_max_positions.assign(cols, config.max_position);
    t.asset_notional_limits.assign(cols, 0.0);
    return t;
}

/// Writes row i for a tick whose asset is a valid column. The book arrays hold the last bid
/// and ask of each column; a value not above 0 (NaN included) means no quote on that side.
void write_tick_row(MarketStorage& t,
                    std::size_t i,
                    std::size_t cols,
                    const TickEvent& tick,
                    const std::vector<double>& last_bid,
                    const std::vector<double>& last_ask) {
    const double p = tick.price;
    // A NaN size fails the test and gives the floor of one lot.
    const double vol = tick.size > 1.0 ? tick.size : 1.0;
    const std::size_t base = i * cols;
    for (std::size_t j = 0; j < cols; ++j) {
        // The tick's own price stands in for a missing quote in every column.
        const double b = last_bid[j] > 0.0 ? last_bid[j] : p;
        const double k = last_ask[j] > 0.0 ? last_ask[j] : p;
        t.close[base + j] = (b > 0.0 && k > 0.0) ? (b + k) * 0.5 : p;
        t.bid[base + j] = b;
        t.ask[base + j] = k;
        t.high[base + j] = p;
        t.low[base + j] = p;
        t.volume[base + j] = vol;
    }
    if (tick.side == TickSide::TRADE)
        t.limit_prices[base + static_cast<std::size_t>(tick.asset)] = p;
}

/// The tick arrays as one sequence of ticks, in input order.
std::vector<TickEvent> tick_sequence(ArrayView<std::int64_t> timestamp_ns,
                                     ArrayView<std::int64_t> asset,
                                     ArrayView<double> price,
                                     ArrayView<double> size,
                                     ArrayView<std::int8_t> side) {
    const std::size_t n = timestamp_ns.size;
    if (asset.size != n || price.size != n || size.size != n || side.size != n)
        throw std::invalid_argument("tick arrays must have equal length");
    std::vector<TickEvent> ticks;
    ticks.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        ticks.push_back(TickEvent{
            timestamp_ns[i], asset[i], price[i], size[i], static_cast<TickSide>(side[i])});
    return ticks;
}

/// One dense row per tick, `cols` columns each (n x cols must fit in memory's address range).
MarketStorage
rows_of(const std::vector<TickEvent>& ticks, std::size_t cols, const BacktestConfig& config) {
    const std::size_t n = ticks.size();
    MarketStorage t = allocate_matrices(n, cols, config);
    std::vector<double> last_bid(cols, 0.0);
    std::vector<double> last_ask(cols, 0.0);

    for (std::size_t i = 0; i < n; ++i) {
        const TickEvent& tick = ticks[i];
        t.timestamps[i] = tick.timestamp_ns;
        // A tick for an unknown column keeps its row at the initial values.
        if (tick.asset < 0 || static_cast<std::uint64_t>(tick.asset) >= cols)
            continue;
        const auto a = static_cast<std::size_t>(tick.asset);
        // The book is updated first so that a quote already shows in its own row.
        if (tick.side == TickSide::BID)
            last_bid[a] = tick.price;
        else if (tick.side == TickSide::ASK)
            last_ask[a] = tick.price;
        write_tick_row(t, i, cols, tick, last_bid, last_ask);
    }
    return t;
}

} // namespace

MarketStorage build_tick_rows(ArrayView<std::int64_t> timestamp_ns,
                              ArrayView<std::int64_t> asset,
                              ArrayView<double> price,
                              ArrayView<double> size,
                              ArrayView<std::int8_t> side,
                              std::uint64_t cols,
                              const BacktestConfig& config) {
    const std::vector<TickEvent> ticks = tick_sequence(timestamp_ns, asset, price, size, side);
    if (!ticks.empty() && cols > std::numeric_limits<std::size_t>::max() / ticks.size())
        throw std::length_error("tick rows * cols exceeds the largest array size");
    return rows_of(ticks, cols, config);
}

BacktestResult run_tick_replay(ArrayView<std::int64_t> timestamp_ns,
                               ArrayView<std::int64_t> asset,
                               ArrayView<double> price,
                               ArrayView<double> size,
                               ArrayView<std::int8_t> side,
                               ArrayView<std::int64_t> target_positions,
                               std::uint64_t cols,
                               const BacktestConfig& config) {
    const std::vector<TickEvent> ticks = tick_sequence(timestamp_ns, asset, price, size, side);
    const std::size_t n = ticks.size();
    if (n == 0 || cols == 0)
        return BacktestResult{};

    // A caller's cols can make n * cols wrap; no target array can hold a product that
    // does not fit, so that case is a length mismatch too and the product is never formed.
    if (cols > std::numeric_limits<std::size_t>::max() / n || target_positions.size != n * cols)
        throw std::invalid_argument("target_positions must match tick rows * cols");

    const MarketStorage t = rows_of(ticks, cols, config);
    MarketInputs market = t.view(n, cols);
    market.target_positions = target_positions;
    return run_engine(market, config, nullptr, 0, n);
}

} // namespace tarvix
