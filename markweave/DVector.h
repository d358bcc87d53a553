// DVector: the ordered vector of owned items that holds the entries of an information map.
#pragma once

#include <memory>
#include <utility>
#include <vector>

// Holds owned pointers in order. Room grows on demand: a map starts with no
// storage at all, because a parsed document makes one map per element and
// most of them hold only a few items. Not thread-safe.
template <class T>
class DVector {
 public:
  DVector() = default;
  virtual ~DVector() = default;
  DVector(const DVector&) = delete;
  DVector& operator=(const DVector&) = delete;

  // The item at index, or null outside 0..Count()-1. The vector keeps it.
  T* Get(int index) const {
    return (index < 0 || index >= Count()) ? nullptr : items_[static_cast<size_t>(index)].get();
  }
  T* operator[](int index) const { return Get(index); }
  int Count() const { return static_cast<int>(items_.size()); }

  // Takes item and puts it at position; -1 (or any position outside
  // 0..Count()) appends. Returns the item.
  T* Insert(std::unique_ptr<T> item, int position = -1) {
    T* kept = item.get();
    // Most maps hold one to three items; room for three costs the same
    // allocation as room for one and spares two reallocations.
    if (items_.capacity() == 0) items_.reserve(3);
    if (position < 0 || position >= Count())
      items_.push_back(std::move(item));
    else
      items_.insert(items_.begin() + position, std::move(item));
    return kept;
  }
  // Takes item in place of the one at index, which is destroyed. Outside the
  // range the item is appended instead. Returns the item.
  T* Replace(int index, std::unique_ptr<T> item) {
    if (index < 0 || index >= Count()) return Insert(std::move(item), -1);
    T* kept = item.get();
    items_[static_cast<size_t>(index)] = std::move(item);
    return kept;
  }
  // Destroys every item.
  void DestroyAll() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<T>> items_;
};
