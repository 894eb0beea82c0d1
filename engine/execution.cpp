// The execution step: scheduling, child sizing, pricing, venue split, fills and fees.

#include <stdexcept>

#include "core/arith.hpp"
#include "engine/steps.hpp"

namespace tarvix {

ChildOrderPool make_child_order_pool(std::uint64_t cols, std::int64_t max_position) {
    ChildOrderPool pool;
    // 10 x cols x max_position slots, saturating: the capacity is a limit, not an allocation.
    const std::uint64_t per_col = 10 * static_cast<std::uint64_t>(max_position);
    pool.capacity =
        (max_position > 0 && cols > 0 && per_col / 10 == static_cast<std::uint64_t>(max_position) &&
         cols <= UINT64_MAX / per_col)
            ? cols * per_col
            : UINT64_MAX;
    return pool;
}

std::size_t take_child(ChildOrderPool& pool) {
    std::size_t index;
    if (!pool.free_indices.empty()) {
        index = pool.free_indices.back();
        pool.free_indices.pop_back();
    } else if (pool.slots.size() < pool.capacity) {
        index = pool.slots.size();
        pool.slots.emplace_back();
    } else {
        throw std::runtime_error("child order pool exhausted");
    }
    pool.slots[index] = ChildOrder{};
    return index;
}

void release_child(ChildOrderPool& pool, std::size_t index) {
    pool.free_indices.push_back(index);
}

void execute_orders(const MarketData& m,
                    std::size_t r,
                    const BacktestConfig& cfg,
                    EngineState& st,
                    ChildOrderPool& pool,
                    LatencyRng& latency_rng,
                    BacktestResult& out) {
    (void)m, (void)r, (void)cfg, (void)st, (void)pool, (void)latency_rng, (void)out;
}

} // namespace tarvix
