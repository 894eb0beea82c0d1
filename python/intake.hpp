#pragma once

// The two array-intake paths. Buffer intake takes any buffer-protocol object as it is and
// refuses a wrong layout or element type; typed-array intake lets NumPy convert the argument
// and then checks only its number of dimensions. Both end in a read-only view of the memory,
// valid while the call holds its arguments (and, for buffers, their exports).

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/array_view.hpp"
#include "core/market.hpp"
#include "core/results.hpp"

namespace tarvix {

// ---- Buffer intake ----

template <class T>
struct BufferKind;
template <>
struct BufferKind<std::int64_t> {
    static bool accepts(const std::string& f) { return f == "q" || f == "l"; }
};
template <>
struct BufferKind<double> {
    static bool accepts(const std::string& f) { return f == "d"; }
};
template <>
struct BufferKind<std::uint8_t> {
    static bool accepts(const std::string& f) { return f == "B"; }
};
template <>
struct BufferKind<std::int8_t> {
    static bool accepts(const std::string& f) { return f == "b"; }
};

template <class T>
pybind11::buffer_info checked_buffer(const pybind11::buffer& buf, const char* name, int ndim) {
    pybind11::buffer_info info = buf.request(); // read-only, with strides and format
    const std::string n(name);
    if (info.ndim != ndim)
        throw std::invalid_argument(n +
                                    (ndim == 1 ? " must be a 1D buffer" : " must be a 2D buffer"));
    if (info.itemsize != static_cast<pybind11::ssize_t>(sizeof(T)))
        throw std::invalid_argument(n + " has unexpected dtype size");
    if (!BufferKind<T>::accepts(info.format))
        throw std::invalid_argument(n + " has unexpected dtype");
    const auto item = static_cast<pybind11::ssize_t>(sizeof(T));
    if (ndim == 1 && info.strides[0] != item)
        throw std::invalid_argument(n + " must be contiguous");
    // A row stride that does not fit is not the row length times the item size; an exporter
    // may report any shape, so the product is formed with an overflow test.
    pybind11::ssize_t row_bytes = 0;
    if (ndim == 2 &&
        (info.strides[1] != item || __builtin_mul_overflow(info.shape[1], item, &row_bytes) ||
         info.strides[0] != row_bytes))
        throw std::invalid_argument(n + " must be C-contiguous");
    return info;
}

/// The exports taken by buffer intake, held until the native work of the call is done. A view
/// is valid only while its export is held: releasing it early would let Python code that runs
/// later in the call (the __buffer__ method of a later argument) resize or free memory that
/// the engine is about to read.
using HeldBuffers = std::vector<pybind11::buffer_info>;

template <class T>
ArrayView<T> buffer_vector(const pybind11::buffer& buf, const char* name, HeldBuffers& held) {
    held.push_back(checked_buffer<T>(buf, name, 1));
    const pybind11::buffer_info& info = held.back();
    return {static_cast<const T*>(info.ptr), static_cast<std::size_t>(info.size)};
}

template <class T>
MatrixView<T> buffer_matrix(const pybind11::buffer& buf, const char* name, HeldBuffers& held) {
    held.push_back(checked_buffer<T>(buf, name, 2));
    const pybind11::buffer_info& info = held.back();
    return {static_cast<const T*>(info.ptr),
            static_cast<std::size_t>(info.size),
            static_cast<std::size_t>(info.shape[0]),
            static_cast<std::size_t>(info.shape[1])};
}

// ---- The market of the matrix entry points and the engine session ----

template <class T>
ArrayView<T> flat(const MatrixView<T>& v) {
    return {v.data, v.size};
}

/// Takes in the time stamps and the six price and volume matrices, in parameter order; the
/// close matrix gives the shape, which the engine's checks hold every other input to.
inline void take_prices(MarketInputs& market,
                        const pybind11::buffer& timestamps,
                        const pybind11::buffer& close,
                        const pybind11::buffer& high,
                        const pybind11::buffer& low,
                        const pybind11::buffer& volume,
                        const pybind11::buffer& bid,
                        const pybind11::buffer& ask,
                        HeldBuffers& held) {
    market.timestamps = buffer_vector<std::int64_t>(timestamps, "timestamps", held);
    const MatrixView<double> c = buffer_matrix<double>(close, "close", held);
    market.rows = c.rows;
    market.cols = c.cols;
    market.close = flat(c);
    market.high = flat(buffer_matrix<double>(high, "high", held));
    market.low = flat(buffer_matrix<double>(low, "low", held));
    market.volume = flat(buffer_matrix<double>(volume, "volume", held));
    market.bid = flat(buffer_matrix<double>(bid, "bid", held));
    market.ask = flat(buffer_matrix<double>(ask, "ask", held));
}

/// Takes in the tradable mask and the per-asset limits, in parameter order.
inline void take_limits(MarketInputs& market,
                        const pybind11::buffer& tradable_mask,
                        const pybind11::buffer& asset_max_positions,
                        const pybind11::buffer& asset_notional_limits,
                        HeldBuffers& held) {
    market.tradable_mask = buffer_vector<std::uint8_t>(tradable_mask, "tradable_mask", held);
    market.asset_max_positions =
        buffer_vector<std::int64_t>(asset_max_positions, "asset_max_positions", held);
    market.asset_notional_limits =
        buffer_vector<double>(asset_notional_limits, "asset_notional_limits", held);
}

/// The snapshot argument: None for none, else an EngineSnapshot (any other object fails the
/// conversion, a RuntimeError).
inline const EngineSnapshot* snapshot_arg(const pybind11::object& snapshot) {
    return snapshot.is_none() ? nullptr : &snapshot.cast<const EngineSnapshot&>();
}

// ---- Typed-array intake ----

template <class T>
using TypedArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

template <class T>
ArrayView<T> typed_vector(const TypedArray<T>& a, const char* name) {
    if (a.ndim() != 1)
        throw std::invalid_argument(std::string(name) + " must be a 1D contiguous array");
    return {a.data(), static_cast<std::size_t>(a.size())};
}

template <class T>
MatrixView<T> typed_matrix(const TypedArray<T>& a, const char* name) {
    if (a.ndim() != 2)
        throw std::invalid_argument(std::string(name) + " must be a 2D contiguous array");
    return {a.data(),
            static_cast<std::size_t>(a.size()),
            static_cast<std::size_t>(a.shape(0)),
            static_cast<std::size_t>(a.shape(1))};
}

// ---- Results ----

/// A new writeable one-dimensional array that takes over the vector's storage instead of
/// copying it.
template <class T>
pybind11::array_t<T> array_from_vector(std::vector<T>&& values) {
    auto owner = std::make_unique<std::vector<T>>(std::move(values));
    T* data = owner->data();
    const auto n = static_cast<pybind11::ssize_t>(owner->size());
    pybind11::capsule base(owner.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
    owner.release();
    return pybind11::array_t<T>({n}, data, base);
}

/// A new writeable C-contiguous (rows, cols) array that takes over the vector's storage
/// instead of copying it.
template <class T>
pybind11::array_t<T>
matrix_from_vector(std::vector<T>&& values, std::size_t rows, std::size_t cols) {
    auto owner = std::make_unique<std::vector<T>>(std::move(values));
    T* data = owner->data();
    pybind11::capsule base(owner.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
    owner.release();
    return pybind11::array_t<T>(
        {static_cast<pybind11::ssize_t>(rows), static_cast<pybind11::ssize_t>(cols)}, data, base);
}

} // namespace tarvix
