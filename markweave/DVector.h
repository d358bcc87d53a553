// DVector: the ordered vector of owned items that holds the entries of an information map.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <utility>

// Holds owned pointers in order. The first two items live inside the vector
// itself: a parsed document makes one map per element, and most of them hold
// one or two items, so most maps never allocate room of their own. Beyond
// that, room doubles on demand; as items are never taken out one by one, the
// room always is the power of two the count needs, and is not stored. Not
// thread-safe.
template <class T>
class DVector {
 public:
  DVector() : inline_{nullptr, nullptr} {}
  virtual ~DVector() { DestroyAll(); }
  DVector(const DVector&) = delete;
  DVector& operator=(const DVector&) = delete;

  // The item at index, or null outside 0..Count()-1. The vector keeps it.
  T* Get(int index) const {
    return (index < 0 || index >= Count()) ? nullptr : Data()[static_cast<size_t>(index)];
  }
  T* operator[](int index) const { return Get(index); }
  int Count() const { return static_cast<int>(count_); }

  // Takes item and puts it at position; -1 (or any position outside
  // 0..Count()) appends. Returns the item. Throws std::bad_alloc when room
  // cannot grow; the item is then destroyed and the vector unchanged.
  T* Insert(std::unique_ptr<T> item, int position = -1) {
    T** data = count_ == Capacity() ? Grow() : Data();
    const size_t at =
        (position < 0 || position >= Count()) ? count_ : static_cast<size_t>(position);
    std::move_backward(data + at, data + count_, data + count_ + 1);
    data[at] = item.release();
    ++count_;
    return data[at];
  }
  // Takes item in place of the one at index, which is destroyed. Outside the
  // range the item is appended instead. Returns the item.
  T* Replace(int index, std::unique_ptr<T> item) {
    if (index < 0 || index >= Count()) return Insert(std::move(item), -1);
    T*& slot = Data()[static_cast<size_t>(index)];
    std::unique_ptr<T> old(slot);  // destroyed on return, after the new item is in place
    slot = item.release();
    return slot;
  }
  // Destroys every item, first to last.
  void DestroyAll() {
    T** data = Data();
    for (std::uint32_t i = 0; i < count_; ++i) std::default_delete<T>()(data[i]);
    if (Capacity() > kInline) delete[] heap_;
    inline_[0] = inline_[1] = nullptr;
    count_ = 0;
  }

 private:
  static constexpr std::uint32_t kInline = 2;

  std::uint32_t Capacity() const { return count_ <= kInline ? kInline : std::bit_ceil(count_); }
  T** Data() { return count_ > kInline ? heap_ : inline_; }
  T* const* Data() const { return count_ > kInline ? heap_ : inline_; }

  // Doubles the room when it is full (count_ is then its size) and returns
  // it. Until count_ grows past kInline, Data() would not find it there.
  T** Grow() {
    T** room = new T*[size_t(count_) * 2];
    std::copy(Data(), Data() + count_, room);
    if (count_ > kInline) delete[] heap_;
    heap_ = room;
    return room;
  }

  union {
    T* inline_[kInline];  // while count_ is at most kInline
    T** heap_;            // beyond
  };
  std::uint32_t count_ = 0;
};
