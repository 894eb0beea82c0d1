#pragma once

#include <cstddef>

namespace tarvix {

/// Read-only view of caller-owned contiguous memory; never kept beyond the call.
template <class T>
struct ArrayView {
    const T* data = nullptr;
    std::size_t size = 0;

    const T& operator[](std::size_t i) const { return data[i]; }
    bool empty() const { return size == 0; }
};

/// Row-major matrix view: element (r, c) is data[r * cols + c].
template <class T>
struct MatrixView {
    const T* data = nullptr;
    std::size_t size = 0;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

} // namespace tarvix
