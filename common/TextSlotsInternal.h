// Owned key and value texts kept in slot arrays, shared by the string and object maps.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace corvane {

// A NUL-terminated text owned by a map slot; null marks a free slot. The text
// never moves while the slot holds it, so pointers handed out stay valid when
// the slot array itself grows.
using OwnedText = std::unique_ptr<char[]>;

inline OwnedText CopyText(std::string_view text) {
  auto copy = std::make_unique_for_overwrite<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Index of the lowest free slot, or keys.size() when every slot is taken.
// lowest remembers where the last search ended: every slot below it is known
// to be taken, so n insertions cost O(n) in all instead of O(n^2). Owners
// lower it to each slot they free and reset it to 0 when they replace their
// arrays.
inline size_t LowestFreeSlot(const std::vector<OwnedText>& keys, size_t& lowest) noexcept {
  while (lowest < keys.size() && keys[lowest]) ++lowest;
  return lowest;
}

// Resizes parallel slot arrays to size slots. Capacity grows geometrically, so
// a map grown by a fixed step many times moves its pointers O(n) times in all;
// both arrays are reserved before either is resized, so a failed allocation
// leaves them alike.
template <typename First, typename Second>
void ResizeSlots(First& first, Second& second, size_t size) {
  if (first.capacity() < size || second.capacity() < size) {
    const size_t capacity = std::max(size, first.capacity() * 2);
    first.reserve(capacity);
    second.reserve(capacity);
  }
  first.resize(size);
  second.resize(size);
}

// A key and the value that came with it in one allocation: "key\0value\0".
// value may be null (then only the key is stored); *stored_value receives
// where the value's copy starts, or null.
inline OwnedText CopyKeyAndValue(std::string_view key, const char* value,
                                 const char** stored_value) {
  const size_t value_size = value != nullptr ? std::strlen(value) + 1 : 0;
  auto block = std::make_unique_for_overwrite<char[]>(key.size() + 1 + value_size);
  std::memcpy(block.get(), key.data(), key.size());
  block[key.size()] = '\0';
  char* const value_copy = block.get() + key.size() + 1;
  if (value != nullptr) std::memcpy(value_copy, value, value_size);
  *stored_value = value != nullptr ? value_copy : nullptr;
  return block;
}

inline unsigned CountUsedSlots(const std::vector<OwnedText>& keys) noexcept {
  unsigned used = 0;
  for (const auto& key : keys) used += key ? 1u : 0u;
  return used;
}

}  // namespace corvane
