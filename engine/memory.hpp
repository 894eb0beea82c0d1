#pragma once

// Storage of the result lists: up-front reservations and growth, on huge pages where the
// system grants them.

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

namespace tarvix {

/// Asks for huge pages under a large buffer that is about to be written: one page fault per
/// 2 MiB instead of one per 4 KiB. Only advice; nothing depends on it being followed.
void advise_huge_pages(const void* data, std::size_t bytes);

/// Largest up-front reservation of one result list: an eighth of the machine's memory. A
/// reservation is address space, made resident only where a run writes.
std::size_t list_reserve_limit();

/// Gives `list` room for `wanted` records on fresh storage advised for huge pages before
/// anything is copied into it. Where the system will not grant that much address space, less
/// will do: the list then grows again as it fills.
template <class T>
void reserve_list(std::vector<T>& list, std::size_t wanted) {
    std::size_t n = std::max(wanted, list.size());
    for (;;) {
        try {
            std::vector<T> room;
            room.reserve(n);
            advise_huge_pages(room.data(), n * sizeof(T));
            room.insert(room.end(), list.begin(), list.end());
            list.swap(room);
            return;
        } catch (const std::bad_alloc&) {
            if (n <= list.size() + 4096)
                throw;
            n = list.size() + (n - list.size()) / 2;
        }
    }
}

/// Appends to a result list; a full list doubles its storage with huge pages advised.
template <class T>
void append_record(std::vector<T>& list, const T& item) {
    if (list.size() == list.capacity())
        reserve_list(list, list.capacity() < 16 ? 16 : 2 * list.capacity());
    list.push_back(item);
}

} // namespace tarvix
