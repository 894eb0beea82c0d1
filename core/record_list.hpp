#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace tarvix {

/// A growable array of records with value semantics whose elements are individually owned.
///
/// Copying the list copies every element, so records holding it stay plain values. The
/// elements are held by shared ownership so that a reference handed out to Python stays valid
/// after the list that held it is replaced.
template <class T>
class RecordList {
  public:
    RecordList() = default;
    RecordList(std::initializer_list<T> items) {
        items_.reserve(items.size());
        for (const T& item : items)
            push_back(item);
    }
    RecordList(const RecordList& other) { *this = other; }
    RecordList(RecordList&&) noexcept = default;
    RecordList& operator=(const RecordList& other) {
        if (this == &other)
            return *this;
        std::vector<std::shared_ptr<T>> copy;
        copy.reserve(other.items_.size());
        for (const auto& item : other.items_)
            copy.push_back(std::make_shared<T>(*item));
        items_ = std::move(copy);
        return *this;
    }
    RecordList& operator=(RecordList&&) noexcept = default;

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void reserve(std::size_t n) { items_.reserve(n); }
    void clear() { items_.clear(); }
    void push_back(T item) { items_.push_back(std::make_shared<T>(std::move(item))); }

    T& operator[](std::size_t i) { return *items_[i]; }
    const T& operator[](std::size_t i) const { return *items_[i]; }
    const T& back() const { return *items_.back(); }

    /// Shared ownership of element i, for holders that must outlive the list.
    const std::shared_ptr<T>& share(std::size_t i) const { return items_[i]; }

    template <class Ref, class Base>
    class Iterator {
      public:
        explicit Iterator(Base it) : it_(it) {}
        Ref operator*() const { return **it_; }
        Iterator& operator++() {
            ++it_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return it_ != other.it_; }
        bool operator==(const Iterator& other) const { return it_ == other.it_; }

      private:
        Base it_;
    };
    using iterator = Iterator<T&, typename std::vector<std::shared_ptr<T>>::const_iterator>;
    using const_iterator =
        Iterator<const T&, typename std::vector<std::shared_ptr<T>>::const_iterator>;

    iterator begin() { return iterator(items_.cbegin()); }
    iterator end() { return iterator(items_.cend()); }
    const_iterator begin() const { return const_iterator(items_.cbegin()); }
    const_iterator end() const { return const_iterator(items_.cend()); }

  private:
    std::vector<std::shared_ptr<T>> items_;
};

} // namespace tarvix
