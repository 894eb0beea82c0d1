#pragma once

// Records of the engine's extensions: the options that switch them on, the events they write
// and the state a resumed run needs. None of them changes a run that switches nothing on; they
// travel beside the configuration, the result and the snapshot, never inside them.

#include <cstdint>
#include <vector>

namespace tarvix {

/// Options of a session's run. The defaults switch every extension off. Per-column lists are
/// empty (off for every column) or hold one value per column.
struct ExtensionOptions {
    /// Within a row, execute every sell before any buy, so a rotation's sale frees the cash of
    /// its purchase.
    bool sells_first = false;
    /// Measure gross leverage against equity (cash plus positions at the close) instead of
    /// cash; at an equity of 1.0 or less every order of the row is held.
    bool leverage_on_equity = false;
    double fee_per_unit = 0.0;      ///< money per unit traded, on every child fill
    double fee_per_order = 0.0;     ///< money per child fill
    double min_fee_per_order = 0.0; ///< least of the two charges above per child fill
    double max_fee_fraction = 0.0;  ///< most of them as a fraction of notional; 0: no maximum
    /// Exits on positions, as fractions of the entry price; NaN: none for that column.
    std::vector<double> stop_loss;
    std::vector<double> take_profit;
    std::vector<double> trailing_stop; ///< distance from the best price since entry
    /// Seed of the latency jitter's generator; 42 is the seed of every run without options.
    std::uint64_t latency_seed = 42;
};

enum class ExitKind : std::int8_t { STOP_LOSS, TAKE_PROFIT, TRAILING_STOP };

/// One exit fired on a position.
struct ExitEvent {
    std::int64_t timestamp = 0;
    std::int64_t row = 0;
    std::int64_t asset = 0;
    std::int64_t parent_order_id = 0; ///< the exit's order, whose fills carry the same id
    ExitKind kind = ExitKind::STOP_LOSS;
    double trigger_price = 0.0; ///< the level the bar reached
};

/// The extensions' state of every column, saved beside an EngineSnapshot so a run resumed
/// from both continues exactly. Empty lists: nothing to restore.
struct ExtensionSnapshot {
    /// The stop order of each column: the parent order it belongs to (0: none), its stop price
    /// and whether a bar has reached it.
    std::vector<std::int64_t> stop_parent_order_ids;
    std::vector<double> stop_prices;
    std::vector<std::uint8_t> stops_triggered;
    /// The position each column's exits watch: its entry price and best price since entry
    /// (NaN: not known), and the position they were last brought up to date with.
    std::vector<double> entry_prices;
    std::vector<double> best_prices;
    std::vector<std::int64_t> tracked_positions;
    /// Columns held flat after an exit until the target differs from latched_targets.
    std::vector<std::uint8_t> exits_latched;
    std::vector<std::int64_t> latched_targets;
    /// Exits attached to orders: each column's order that carries some (0: none) and its
    /// stop-loss and take-profit prices and trailing fraction (NaN: none) ...
    std::vector<std::int64_t> exit_order_ids;
    std::vector<double> exit_order_stop_losses;
    std::vector<double> exit_order_take_profits;
    std::vector<double> exit_order_trailing_stops;
    /// ... and each position's: whether its exits came from its orders, and their levels.
    std::vector<std::uint8_t> exits_attached;
    std::vector<double> stop_loss_prices;
    std::vector<double> take_profit_prices;
    std::vector<double> trailing_stops;
    /// The latency jitter's generator once it has drawn (MT19937-64's 312 words, then its
    /// position in them), so a resumed run draws what one run would have drawn next. Empty:
    /// the run starts the generator afresh from latency_seed.
    std::vector<std::uint64_t> latency_generator;
};

} // namespace tarvix
