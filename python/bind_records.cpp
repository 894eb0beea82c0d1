// Enumerations and record classes as Python sees them.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/config.hpp"
#include "core/results.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace tarvix {
namespace {

/// Keeps a stored record and its owner alive for as long as a Python element refers to it.
template <class T>
struct ElementAnchor {
    // Shared ownership of one stored record, taken from the list's share(i). When the capsule
    // built in the getter is collected and deletes this anchor, this share is dropped; the record
    // itself is freed only if no list or other anchor still shares it.
    std::shared_ptr<T> element;
    // The Python owner (for example the BacktestConfig). Holding it here keeps the owner from
    // being collected while any element read from its list is still alive, even after the caller
    // drops every other reference to it.
    py::object owner;
};

/// Read-write property over a list of records: each read is a new list whose elements refer
/// to the stored records. Elements share ownership of their record, so one read before the
/// field is assigned a new list stays valid (and detached) afterwards.
template <class Owner, class T>
void def_record_list(py::class_<Owner>& cls, const char* name, RecordList<T> Owner::*field) {
    // The getter takes self as a py::object rather than Owner& because self must be passed on as
    // the keep-alive parent of each anchor. The setter only needs the C++ object.
    cls.def_property(
        name,
        [field](py::object self) {
            // This cast gives a reference into the object Python already holds, not a copy. The
            // list is read once here and indexed below, so its size is fixed for this read.
            const RecordList<T>& items = self.cast<Owner&>().*field;
            // The list is sized up front and filled by index. Each read returns a new list, so
            // appending to or removing from it never changes the stored field; only assigning the
            // attribute does.
            py::list result(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) {
                // The unique_ptr owns the anchor until the capsule exists. If building the capsule
                // throws, the anchor is freed here instead of leaking.
                auto anchor =
                    std::make_unique<ElementAnchor<T>>(ElementAnchor<T>{items.share(i), self});
                // The capsule's destructor is the only place an anchor is deleted. It runs when
                // the last reference to the capsule goes, and the element created below holds that
                // reference.
                py::capsule keep(anchor.get(),
                                 [](void* p) { delete static_cast<ElementAnchor<T>*>(p); });
                // Ownership passes to the capsule only after the capsule is built. The raw record
                // pointer taken here stays valid because the anchor, now owned by the capsule,
                // still shares the record.
                T* element = anchor.release()->element.get();
                // With reference_internal and the capsule as parent, the Python element points at
                // the stored record instead of copying it, and keeps the capsule alive. Writing
                // config.venues[0].taker_fee_bps in Python therefore changes the record held by
                // the config.
                result[i] = py::cast(element, py::return_value_policy::reference_internal, keep);
            }
            // A list of n elements carries n separate capsules, so each element keeps its own
            // record and the owner alive independently of the others.
            return result;
        },
        [field](Owner& self, const std::vector<const T*>& items) {
            // The whole list is converted before the field is replaced, so a bad element
            // changes nothing. None passes the element type test and is refused here, as a
            // failed reference conversion.
            RecordList<T> stored;
            // Every accepted element becomes exactly one stored record, so reserving the input
            // count avoids regrowth while copying.
            stored.reserve(items.size());
            for (const T* item : items) {
                if (item == nullptr)
                    throw py::cast_error("");
                stored.push_back(*item);
            }
            // Reached only after every element has converted. The field is swapped in one move,
            // and the old records live on only as long as some earlier element still shares them.
            self.*field = std::move(stored);
        });
}

/// Read-only property over a list of records of a result: elements refer into the result
/// and keep it alive.
template <class Owner, class T>
void def_result_list(py::class_<Owner>& cls, const char* name, std::vector<T> Owner::*field) {
    // No setter is registered, so assigning the attribute from Python raises. Only the elements
    // themselves are reachable.
    cls.def_property_readonly(name, [field](py::object self) {
        // A reference into the result object that self wraps; nothing is copied.
        const std::vector<T>& items = self.cast<Owner&>().*field;
        py::list result(items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            result[i] = py::cast(&items[i], py::return_value_policy::reference_internal, self);
        return result;
    });
}

// Registers each C++ enumeration under a Python name, with each value as a class attribute such as
// OrderType.MARKET. This must run before bind_config, whose constructor uses enum values as
// default arguments.
void bind_enums(py::module_& m) {
    py::enum_<OrderType>(m, "OrderType")
        .value("MARKET", OrderType::MARKET)
        .value("LIMIT", OrderType::LIMIT);
    py::enum_<SlippageModel>(m, "SlippageModel")
        .value("NONE", SlippageModel::NONE)
        .value("FIXED_BPS", SlippageModel::FIXED_BPS)
        .value("VOLUME_SHARE", SlippageModel::VOLUME_SHARE);
    // This enumeration is nested in BacktestConfig in C++ but registered on the module. Python
    // reaches it as DataMode, not BacktestConfig.DataMode. The same holds for LatencyDriftModel
    // below.
    py::enum_<BacktestConfig::DataMode>(m, "DataMode")
        .value("BAR", BacktestConfig::DataMode::BAR)
        .value("TICK", BacktestConfig::DataMode::TICK);
    py::enum_<BacktestConfig::LatencyDriftModel>(m, "LatencyDriftModel")
        .value("NONE", BacktestConfig::LatencyDriftModel::NONE)
        .value("GBM", BacktestConfig::LatencyDriftModel::GBM)
        .value("EMPIRICAL", BacktestConfig::LatencyDriftModel::EMPIRICAL);
    py::enum_<InstrumentType>(m, "InstrumentType")
        .value("EQUITY", InstrumentType::EQUITY)
        .value("OPTION_CALL", InstrumentType::OPTION_CALL)
        .value("OPTION_PUT", InstrumentType::OPTION_PUT)
        .value("FUTURE", InstrumentType::FUTURE)
        .value("FX_FORWARD", InstrumentType::FX_FORWARD);
    py::enum_<CorporateActionType>(m, "CorporateActionType")
        .value("SPLIT", CorporateActionType::SPLIT)
        .value("DIVIDEND", CorporateActionType::DIVIDEND)
        .value("SPINOFF", CorporateActionType::SPINOFF)
        .value("DELISTING", CorporateActionType::DELISTING);
    py::enum_<TickSide>(m, "TickSide")
        .value("BID", TickSide::BID)
        .value("ASK", TickSide::ASK)
        .value("TRADE", TickSide::TRADE);
    py::enum_<AuditEventType>(m, "AuditEventType")
        .value("ORDER_SUBMITTED", AuditEventType::ORDER_SUBMITTED)
        .value("ORDER_REJECTED_LIMIT", AuditEventType::ORDER_REJECTED_LIMIT)
        .value("ORDER_REJECTED_LEVERAGE", AuditEventType::ORDER_REJECTED_LEVERAGE)
        .value("ORDER_REJECTED_CASH", AuditEventType::ORDER_REJECTED_CASH)
        .value("ORDER_CANCELLED_SESSION", AuditEventType::ORDER_CANCELLED_SESSION)
        .value("FILL_APPLIED", AuditEventType::FILL_APPLIED)
        .value("RISK_KILL_SWITCH", AuditEventType::RISK_KILL_SWITCH)
        .value("ORDER_WAITING_QUEUE", AuditEventType::ORDER_WAITING_QUEUE)
        .value("ORDER_CANCELLED_REPLACE", AuditEventType::ORDER_CANCELLED_REPLACE)
        .value("SNAPSHOT_LOADED", AuditEventType::SNAPSHOT_LOADED)
        .value("OPTION_EXPIRY", AuditEventType::OPTION_EXPIRY)
        .value("FUTURE_ROLL", AuditEventType::FUTURE_ROLL)
        .value("MARGIN_LIQUIDATION", AuditEventType::MARGIN_LIQUIDATION);
}

// Plain input records, each with a default constructor and read-write fields. Every field converts
// through the pybind11 caster for its C++ type each time it is read or written.
void bind_market_structure(py::module_& m) {
    py::class_<CorporateAction>(m, "CorporateAction")
        .def(py::init<>())
        .def_readwrite("asset", &CorporateAction::asset)
        .def_readwrite("ex_date_timestamp", &CorporateAction::ex_date_timestamp)
        .def_readwrite("action_type", &CorporateAction::action_type)
        .def_readwrite("ratio_or_amount", &CorporateAction::ratio_or_amount);
    py::class_<TickEvent>(m, "TickEvent")
        .def(py::init<>())
        .def_readwrite("timestamp_ns", &TickEvent::timestamp_ns)
        .def_readwrite("asset", &TickEvent::asset)
        .def_readwrite("price", &TickEvent::price)
        .def_readwrite("size", &TickEvent::size)
        .def_readwrite("side", &TickEvent::side);
    py::class_<Venue>(m, "Venue")
        .def(py::init<>())
        .def_readwrite("venue_id", &Venue::venue_id)
        .def_readwrite("maker_fee_bps", &Venue::maker_fee_bps)
        .def_readwrite("taker_fee_bps", &Venue::taker_fee_bps)
        .def_readwrite("one_way_latency_us", &Venue::one_way_latency_us)
        .def_readwrite("volume_share", &Venue::volume_share)
        .def_readwrite("fill_probability_curve", &Venue::fill_probability_curve);
    py::class_<Instrument>(m, "Instrument")
        .def(py::init<>())
        .def_readwrite("type", &Instrument::type)
        .def_readwrite("expiry_timestamp", &Instrument::expiry_timestamp)
        .def_readwrite("strike", &Instrument::strike)
        .def_readwrite("underlying_asset", &Instrument::underlying_asset)
        .def_readwrite("margin_ratio", &Instrument::margin_ratio);
    py::class_<FutureRoll>(m, "FutureRoll")
        .def(py::init<>())
        .def_readwrite("from_asset", &FutureRoll::from_asset)
        .def_readwrite("to_asset", &FutureRoll::to_asset)
        .def_readwrite("roll_timestamp", &FutureRoll::roll_timestamp)
        .def_readwrite("roll_slippage_bps", &FutureRoll::roll_slippage_bps);
}

// The keyword constructor covers only the scalar fields. data_mode, the latency and
// adverse-selection settings, margin_limit and the four record lists can be set only as attributes
// after construction.
void bind_config(py::module_& m) {
    using C = BacktestConfig;
    // A default-constructed config read once when the module is bound. Its field values become the
    // Python defaults, so those defaults follow the C++ defaults compiled into this module.
    const C d;
    py::class_<C> cls(m, "BacktestConfig");
    // The order of the py::arg entries is also the positional order for Python callers. Inserting
    // or reordering a parameter shifts every positional call after it.
    cls.def(py::init([](double starting_cash,
                        double commission_bps,
                        double slippage_bps,
                        double volume_share_impact,
                        double max_participation_rate,
                        double default_volume,
                        std::int64_t lot_size,
                        std::int64_t max_position,
                        std::int64_t latency_steps,
                        std::int64_t child_order_size,
                        std::int64_t child_slice_delay_steps,
                        double annual_borrow_bps,
                        double annual_cash_yield_bps,
                        double max_gross_leverage,
                        double max_drawdown_pct,
                        double queue_ahead_fraction,
                        double venue_volume_share_cap,
                        SlippageModel slippage_model,
                        bool allow_short,
                        bool mark_to_market,
                        bool cancel_orders_outside_session,
                        bool use_bid_ask_execution) {
                // The config starts from the C++ defaults, so every field outside the parameter
                // list keeps its default value.
                C c;
                // Each parameter is copied to the field of the same name with no check here. Range
                // and consistency rules are left to the code that later consumes the config.
                c.starting_cash = starting_cash;
                c.commission_bps = commission_bps;
                c.slippage_bps = slippage_bps;
                c.volume_share_impact = volume_share_impact;
                c.max_participation_rate = max_participation_rate;
                c.default_volume = default_volume;
                c.lot_size = lot_size;
                c.max_position = max_position;
                c.latency_steps = latency_steps;
                c.child_order_size = child_order_size;
                c.child_slice_delay_steps = child_slice_delay_steps;
                c.annual_borrow_bps = annual_borrow_bps;
                c.annual_cash_yield_bps = annual_cash_yield_bps;
                c.max_gross_leverage = max_gross_leverage;
                c.max_drawdown_pct = max_drawdown_pct;
                c.queue_ahead_fraction = queue_ahead_fraction;
                c.venue_volume_share_cap = venue_volume_share_cap;
                c.slippage_model = slippage_model;
                c.allow_short = allow_short;
                c.mark_to_market = mark_to_market;
                c.cancel_orders_outside_session = cancel_orders_outside_session;
                c.use_bid_ask_execution = use_bid_ask_execution;
                // The factory returns by value, and pybind11 moves the returned config into the
                // new Python instance.
                return c;
            }),
            py::arg("starting_cash") = d.starting_cash,
            py::arg("commission_bps") = d.commission_bps,
            py::arg("slippage_bps") = d.slippage_bps,
            py::arg("volume_share_impact") = d.volume_share_impact,
            py::arg("max_participation_rate") = d.max_participation_rate,
            py::arg("default_volume") = d.default_volume,
            py::arg("lot_size") = d.lot_size,
            py::arg("max_position") = d.max_position,
            py::arg("latency_steps") = d.latency_steps,
            py::arg("child_order_size") = d.child_order_size,
            py::arg("child_slice_delay_steps") = d.child_slice_delay_steps,
            py::arg("annual_borrow_bps") = d.annual_borrow_bps,
            py::arg("annual_cash_yield_bps") = d.annual_cash_yield_bps,
            py::arg("max_gross_leverage") = d.max_gross_leverage,
            py::arg("max_drawdown_pct") = d.max_drawdown_pct,
            py::arg("queue_ahead_fraction") = d.queue_ahead_fraction,
            py::arg("venue_volume_share_cap") = d.venue_volume_share_cap,
            py::arg("slippage_model") = d.slippage_model,
            py::arg("allow_short") = d.allow_short,
            py::arg("mark_to_market") = d.mark_to_market,
            py::arg("cancel_orders_outside_session") = d.cancel_orders_outside_session,
            py::arg("use_bid_ask_execution") = d.use_bid_ask_execution);
    // Each constructor parameter is also a read-write attribute. The fields listed after
    // use_bid_ask_execution can be set only this way.
    cls.def_readwrite("starting_cash", &C::starting_cash)
        .def_readwrite("commission_bps", &C::commission_bps)
        .def_readwrite("slippage_bps", &C::slippage_bps)
        .def_readwrite("volume_share_impact", &C::volume_share_impact)
        .def_readwrite("max_participation_rate", &C::max_participation_rate)
        .def_readwrite("default_volume", &C::default_volume)
        .def_readwrite("lot_size", &C::lot_size)
        .def_readwrite("max_position", &C::max_position)
        .def_readwrite("latency_steps", &C::latency_steps)
        .def_readwrite("child_order_size", &C::child_order_size)
        .def_readwrite("child_slice_delay_steps", &C::child_slice_delay_steps)
        .def_readwrite("annual_borrow_bps", &C::annual_borrow_bps)
        .def_readwrite("annual_cash_yield_bps", &C::annual_cash_yield_bps)
        .def_readwrite("max_gross_leverage", &C::max_gross_leverage)
        .def_readwrite("max_drawdown_pct", &C::max_drawdown_pct)
        .def_readwrite("queue_ahead_fraction", &C::queue_ahead_fraction)
        .def_readwrite("venue_volume_share_cap", &C::venue_volume_share_cap)
        .def_readwrite("slippage_model", &C::slippage_model)
        .def_readwrite("allow_short", &C::allow_short)
        .def_readwrite("mark_to_market", &C::mark_to_market)
        .def_readwrite("cancel_orders_outside_session", &C::cancel_orders_outside_session)
        .def_readwrite("use_bid_ask_execution", &C::use_bid_ask_execution)
        .def_readwrite("dividend_reinvestment", &C::dividend_reinvestment)
        .def_readwrite("data_mode", &C::data_mode)
        .def_readwrite("signal_to_order_latency_us", &C::signal_to_order_latency_us)
        .def_readwrite("order_to_fill_latency_us", &C::order_to_fill_latency_us)
        .def_readwrite("stochastic_latency", &C::stochastic_latency)
        .def_readwrite("latency_jitter_sigma", &C::latency_jitter_sigma)
        .def_readwrite("latency_drift_model", &C::latency_drift_model)
        .def_readwrite("adverse_velocity_threshold", &C::adverse_velocity_threshold)
        .def_readwrite("adverse_selection_penalty_bps", &C::adverse_selection_penalty_bps)
        .def_readwrite("margin_limit", &C::margin_limit);
    // The four record lists go through def_record_list rather than def_readwrite. Their elements
    // therefore refer to the stored records instead of being converted to fresh copies on every
    // read.
    def_record_list(cls, "venues", &C::venues);
    def_record_list(cls, "instruments", &C::instruments);
    def_record_list(cls, "future_rolls", &C::future_rolls);
    def_record_list(cls, "corporate_actions", &C::corporate_actions);
}

// Binds the snapshot, the output records and the result. The output records have no constructor
// and only read-only fields, so Python can obtain them only from a BacktestResult.
void bind_results(py::module_& m) {
    using S = EngineSnapshot;
    // Unlike the output records below, the snapshot can be constructed and its fields written from
    // Python.
    py::class_<S>(m, "EngineSnapshot")
        .def(py::init<>())
        .def_readwrite("next_row", &S::next_row)
        .def_readwrite("cash", &S::cash)
        .def_readwrite("peak_equity", &S::peak_equity)
        .def_readwrite("total_fees", &S::total_fees)
        .def_readwrite("total_borrow_cost", &S::total_borrow_cost)
        .def_readwrite("total_cash_yield", &S::total_cash_yield)
        .def_readwrite("turnover", &S::turnover)
        .def_readwrite("submitted_orders", &S::submitted_orders)
        .def_readwrite("filled_orders", &S::filled_orders)
        .def_readwrite("rejected_orders", &S::rejected_orders)
        .def_readwrite("next_parent_order_id", &S::next_parent_order_id)
        .def_readwrite("next_child_order_id", &S::next_child_order_id)
        .def_readwrite("next_ledger_sequence", &S::next_ledger_sequence)
        .def_readwrite("halted_by_risk", &S::halted_by_risk)
        .def_readwrite("positions", &S::positions)
        .def_readwrite("pending_parent_order_ids", &S::pending_parent_order_ids)
        .def_readwrite("pending_target_positions", &S::pending_target_positions)
        .def_readwrite("pending_remaining_quantities", &S::pending_remaining_quantities)
        .def_readwrite("pending_limit_prices", &S::pending_limit_prices)
        .def_readwrite("pending_order_types", &S::pending_order_types)
        .def_readwrite("pending_ready_indices", &S::pending_ready_indices)
        .def_readwrite("pending_active", &S::pending_active);

    // No py::init is registered, so Fill() raises in Python. Instances exist only as elements of a
    // result's fills list.
    py::class_<Fill>(m, "Fill")
        .def_readonly("timestamp", &Fill::timestamp)
        .def_readonly("order_id", &Fill::order_id)
        .def_readonly("parent_order_id", &Fill::parent_order_id)
        .def_readonly("asset", &Fill::asset)
        .def_readonly("price", &Fill::price)
        .def_readonly("quantity", &Fill::quantity)
        .def_readonly("remaining_quantity", &Fill::remaining_quantity)
        .def_readonly("fee", &Fill::fee)
        .def_readonly("venue_id", &Fill::venue_id)
        .def_readonly("gross_price", &Fill::gross_price)
        .def_readonly("maker_fee_bps", &Fill::maker_fee_bps)
        .def_readonly("taker_fee_bps", &Fill::taker_fee_bps)
        .def_readonly("net_price", &Fill::net_price)
        .def_readonly("order_type", &Fill::order_type);
    // Also read-only and not constructible. The type field is exposed through the AuditEventType
    // enumeration registered in bind_enums.
    py::class_<AuditEvent>(m, "AuditEvent")
        .def_readonly("timestamp", &AuditEvent::timestamp)
        .def_readonly("order_id", &AuditEvent::order_id)
        .def_readonly("parent_order_id", &AuditEvent::parent_order_id)
        .def_readonly("asset", &AuditEvent::asset)
        .def_readonly("type", &AuditEvent::type)
        .def_readonly("value", &AuditEvent::value);
    // One ledger row per entry, read-only and reachable only through the result's ledger list.
    py::class_<LedgerEntry>(m, "LedgerEntry")
        .def_readonly("sequence", &LedgerEntry::sequence)
        .def_readonly("timestamp", &LedgerEntry::timestamp)
        .def_readonly("order_id", &LedgerEntry::order_id)
        .def_readonly("parent_order_id", &LedgerEntry::parent_order_id)
        .def_readonly("asset", &LedgerEntry::asset)
        .def_readonly("type", &LedgerEntry::type)
        .def_readonly("quantity", &LedgerEntry::quantity)
        .def_readonly("remaining_quantity", &LedgerEntry::remaining_quantity)
        .def_readonly("price", &LedgerEntry::price)
        .def_readonly("cash_after", &LedgerEntry::cash_after)
        .def_readonly("equity_after", &LedgerEntry::equity_after)
        .def_readonly("value", &LedgerEntry::value);

    using R = BacktestResult;
    // The result has no Python constructor. Python gets one only from the engine entry points in
    // bind_engine, which move it into the new object.
    py::class_<R> result(m, "BacktestResult");
    // The vector fields here (equity_curve, cash_curve, adjustment_factors) go through stl.h. Each
    // read builds a new Python list, so editing that list never changes the result. The positions
    // field below is the exception.
    result.def_readonly("ending_cash", &R::ending_cash)
        .def_readonly("ending_equity", &R::ending_equity)
        .def_readonly("pnl", &R::pnl)
        .def_readonly("turnover", &R::turnover)
        .def_readonly("total_fees", &R::total_fees)
        .def_readonly("total_borrow_cost", &R::total_borrow_cost)
        .def_readonly("total_cash_yield", &R::total_cash_yield)
        .def_readonly("peak_equity", &R::peak_equity)
        .def_readonly("max_drawdown", &R::max_drawdown)
        .def_readonly("submitted_orders", &R::submitted_orders)
        .def_readonly("filled_orders", &R::filled_orders)
        .def_readonly("rejected_orders", &R::rejected_orders)
        .def_readonly("halted_by_risk", &R::halted_by_risk)
        .def_readonly("equity_curve", &R::equity_curve)
        .def_readonly("cash_curve", &R::cash_curve)
        .def_readonly("adjustment_factors", &R::adjustment_factors)
        .def_property_readonly("positions", [](py::object self) {
            // A writable view of the stored history; the array's base keeps the result alive.
            std::vector<std::int64_t>& positions = self.cast<R&>().positions;
            // Shape {n}, a stride of one int64 and the vector's own data, with self as base. For
            // example, n = 6 gives a 6-element array over 48 bytes of the stored vector. Nothing
            // is copied, and writes to the array change the result.
            return py::array_t<std::int64_t>({static_cast<py::ssize_t>(positions.size())},
                                             {static_cast<py::ssize_t>(sizeof(std::int64_t))},
                                             positions.data(),
                                             self);
        });
    // All three record lists use def_result_list, so their elements point into the result's
    // vectors and keep the result alive.
    def_result_list(result, "fills", &R::fills);
    def_result_list(result, "audit_events", &R::audit_events);
    def_result_list(result, "ledger", &R::ledger);
    // Returns a reference into the result rather than a copy, kept alive by the result.
    result.def_readonly("snapshot", &R::snapshot);
}

} // namespace

// Binds every enumeration and record type on the module. The order matters: bind_enums must come
// before bind_config, because default arguments are converted when the constructor is defined.
void bind_records(py::module_& m) {
    bind_enums(m);
    bind_market_structure(m);
    bind_config(m);
    // Each result-side type used by BacktestResult is registered before refuse_uninitialised is
    // applied to the whole set below.
    bind_results(m);
    // Not the enumerations: any byte is a valid code for them, and their repr converts the
    // object itself, so a refusal there would recurse through the error message.
    refuse_uninitialised<CorporateAction,
                         TickEvent,
                         Venue,
                         Instrument,
                         FutureRoll,
                         BacktestConfig,
                         EngineSnapshot,
                         Fill,
                         AuditEvent,
                         LedgerEntry,
                         BacktestResult>();
}

} // namespace tarvix
