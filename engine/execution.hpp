#pragma once

// What the execution step keeps for a whole run: the child-order pool and the random source
// of the latency model.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "core/config.hpp"

namespace tarvix {

/// The part of a parent order sent to one venue in one row.
struct ChildOrder {
    std::int64_t order_id = 0;
    std::int64_t parent_order_id = 0;
    std::int64_t asset = 0;
    std::int64_t quantity = 0;
    std::int64_t remaining_quantity = 0;
    std::int64_t venue_id = 0;
    double gross_price = 0.0;
    double price = 0.0;
    double fee = 0.0;
    double maker_fee_bps = 0.0;
    double taker_fee_bps = 0.0;
    OrderType order_type = OrderType::MARKET;
};

/// Fixed-capacity pool of child orders with a stack of free slot indices; slots are created
/// on demand up to the capacity and then reused.
struct ChildOrderPool {
    std::uint64_t capacity = 0;
    std::vector<ChildOrder> slots;
    std::vector<std::size_t> free_indices;
};

ChildOrderPool make_child_order_pool(std::uint64_t cols, std::int64_t max_position);

/// Takes a zeroed slot; throws std::runtime_error("child order pool exhausted").
std::size_t take_child(ChildOrderPool& pool);
void release_child(ChildOrderPool& pool, std::size_t index);

/// MT19937-64, the engine's only random source, seeded with 42 at the start of every run
/// (with the extension options' latency_seed in a session). It notes whether it has drawn, so
/// an extension snapshot saves its state only when there is one to save.
struct LatencyRng {
    using result_type = std::mt19937_64::result_type;
    std::mt19937_64 engine{42};
    bool drawn = false;
    result_type operator()() {
        drawn = true;
        return engine();
    }
};

} // namespace tarvix
