// Slot storage, lookup with the "key[n]" selector and text forms of the string map.
#include "common/StringMap.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "common/NoCase.h"
#include "common/TextSlotsInternal.h"

namespace {

constexpr unsigned kInitialSlots = 50;
constexpr unsigned kGrowthStep = 50;
constexpr int kNone = -1;
constexpr const char kDumpRule[] = "------------------------------------\n";

bool IsBlank(const char* text) { return text == nullptr || *text == '\0'; }

std::string_view TextOrEmpty(const char* text) {
  return text == nullptr ? std::string_view() : text;
}

// Reads the number of a "[n]" selector the way atoi does (sign, then digits,
// stopping at anything else), after skipping spaces and tabs only. Saturates
// instead of overflowing.
int ParseSelectorNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long number = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10 + (text[i] - '0');
    if (number > INT_MAX) {
      number = INT_MAX;
      break;
    }
  }
  return static_cast<int>(negative ? -number : number);
}

// The parts of a lookup name: the whole name, and for "base[n]" the base
// (empty when there is no selector) and n.
struct Selector {
  std::string_view whole;
  std::string_view base;
  int nth = 0;
};

Selector ParseSelector(std::string_view name) {
  Selector selector{name, {}, 0};
  const size_t open = name.rfind('[');
  if (open == std::string_view::npos || name.back() != ']') return selector;
  selector.base = name.substr(0, open);
  selector.nth = ParseSelectorNumber(name.substr(open + 1));
  return selector;
}

}  // namespace

StringMap::StringMap() : slotCount_(kInitialSlots), growStep_(kGrowthStep) {}

StringMap::~StringMap() = default;

const char* StringMap::Get(unsigned index) const {
  return index < slots_.size() ? slots_[index].value : nullptr;
}

const char* StringMap::Get(const char* name) const {
  const int index = GetIndex(name);
  return index == kNone ? nullptr : slots_[static_cast<unsigned>(index)].value;
}

int StringMap::GetIndex(const char* name) const {
  if (name == nullptr || *name == '\0') return kNone;
  const Selector selector = ParseSelector(name);
  if (selector.base.empty()) {
    // The common lookup, a plain name: most keys differ in their first letter.
    const unsigned char first = corvane::FoldAscii(static_cast<unsigned char>(selector.whole[0]));
    for (size_t i = 0; i < usedEnd_; ++i) {
      const char* key = slots_[i].key.get();
      if (key != nullptr && corvane::FoldAscii(static_cast<unsigned char>(*key)) == first &&
          corvane::EqualsNoCase(key, selector.whole))
        return static_cast<int>(i);
    }
    return kNone;
  }
  int baseMatches = 0;
  for (size_t i = 0; i < usedEnd_; ++i) {
    const char* key = slots_[i].key.get();
    if (key == nullptr) continue;
    if (corvane::EqualsNoCase(key, selector.whole)) return static_cast<int>(i);
    if (!selector.base.empty() && corvane::EqualsNoCase(key, selector.base)) {
      if (baseMatches >= selector.nth) return static_cast<int>(i);
      ++baseMatches;
    }
  }
  return kNone;
}

const char* StringMap::GetKey(unsigned index) const {
  return index < slots_.size() ? slots_[index].key.get() : nullptr;
}

unsigned StringMap::TakeFreeSlot() {
  while (lowestFree_ < slots_.size() && slots_[lowestFree_].key) ++lowestFree_;
  const size_t slot = lowestFree_;
  if (slot < slots_.size()) return static_cast<unsigned>(slot);
  // Every slot in memory is taken: the next one comes into memory, within the
  // reported count while there is room, else the count grows by the step.
  // Resizing moves only the owning pointers, never the texts, so indexes and
  // pointers already handed out stay valid.
  const size_t count = slot < slotCount_ ? slotCount_ : slotCount_ + growStep_;
  // Room for 32 at first: a typical header block fits without moving.
  if (slots_.capacity() == slot) slots_.reserve(std::max<size_t>(32, slot * 2));
  slots_.resize(slot + 1);
  slotCount_ = count;
  return static_cast<unsigned>(slot);
}

int StringMap::Add(const char* name, const char* value) {
  if (IsBlank(name) || value == nullptr) return kNone;
  const char* storedValue = nullptr;
  corvane::OwnedText block = corvane::CopyKeyAndValue(name, value, &storedValue);
  const unsigned slot = TakeFreeSlot();
  Slot& taken = slots_[slot];
  taken.key = std::move(block);
  taken.value = storedValue;
  taken.ownValue.reset();
  if (slot >= usedEnd_) usedEnd_ = slot + 1;
  return static_cast<int>(slot);
}

int StringMap::remove(const char* name) {
  const int index = GetIndex(name);
  if (index == kNone) return kNone;
  FreeSlot(static_cast<unsigned>(index));
  return index;
}

void StringMap::FreeSlot(unsigned slot) {
  Slot& freed = slots_[slot];
  freed.key.reset();
  freed.value = nullptr;
  freed.ownValue.reset();
  lowestFree_ = std::min<size_t>(lowestFree_, slot);
}

void StringMap::StoreValue(unsigned slot, const char* value) {
  Slot& stored = slots_[slot];
  if (stored.value == value) return;
  corvane::OwnedText copy = corvane::CopyText(value);
  stored.value = copy.get();
  stored.ownValue = std::move(copy);
}

int StringMap::Set(const char* name, const char* value) {
  if (IsBlank(name)) return kNone;
  const int index = GetIndex(name);
  if (index == kNone) return Add(name, value);
  const unsigned slot = static_cast<unsigned>(index);
  if (value == nullptr) {
    FreeSlot(slot);
    return kNone;
  }
  StoreValue(slot, value);
  return index;
}

int StringMap::Replace(const char* name, const char* value) {
  if (IsBlank(name) || value == nullptr) return kNone;
  const int index = GetIndex(name);
  if (index == kNone) return kNone;
  // An entry copied without a value gets one too: reporting its slot while
  // leaving it empty would claim a change that did not happen.
  StoreValue(static_cast<unsigned>(index), value);
  return index;
}

int StringMap::Append(const char* name, const char* value) {
  if (IsBlank(name) || value == nullptr) return kNone;
  const int index = GetIndex(name);
  if (index == kNone) return Set(name, value);
  const unsigned slot = static_cast<unsigned>(index);
  if (slots_[slot].value == nullptr) {
    StoreValue(slot, value);
    return index;
  }
  try {
    std::string joined(slots_[slot].value);
    joined += value;
    StoreValue(slot, joined.c_str());
  } catch (const std::bad_alloc&) {
    std::fputs("Out of memory for string map.\n", stdout);
    return kNone;
  }
  return index;
}

unsigned StringMap::GetCount() const { return static_cast<unsigned>(slotCount_); }

unsigned StringMap::GetItemCount() const {
  return static_cast<unsigned>(std::count_if(slots_.begin(), slots_.end(),
                                             [](const Slot& slot) { return slot.key != nullptr; }));
}

const char* StringMap::ToString(std::string& out, const char* separator, const char* terminator,
                                const char* prefix) const {
  out.clear();
  for (const Slot& slot : slots_) {
    if (!slot.key) continue;
    if (prefix != nullptr) {
      out += prefix;
      const size_t keyStart = out.size();
      out += slot.key.get();
      for (size_t c = keyStart; c < out.size(); ++c) {
        if (out[c] == '-') out[c] = '_';
      }
    } else {
      out += slot.key.get();
    }
    out += TextOrEmpty(separator);
    out += TextOrEmpty(slot.value);
    out += TextOrEmpty(terminator);
  }
  return out.c_str();
}

void StringMap::Copy(const CObjMap& source) {
  // Copying onto itself would first empty the very map being read.
  if (&source == this) return;
  const unsigned count = source.GetCount();
  std::vector<Slot> slots(count);
  for (unsigned i = 0; i < count; ++i) {
    const char* key = source.GetKey(i);
    if (key == nullptr) continue;
    slots[i].key = corvane::CopyKeyAndValue(key, source.Get(i), &slots[i].value);
  }
  // Free slots at the end need no memory.
  size_t used = slots.size();
  while (used > 0 && !slots[used - 1].key) --used;
  slots.resize(used);
  slots_.swap(slots);
  slotCount_ = count;
  lowestFree_ = 0;
  usedEnd_ = used;
}

int StringMap::Add(const char* name, int value) {
  char text[40];
  std::snprintf(text, sizeof text, "%d", value);
  return Add(name, static_cast<const char*>(text));
}

int StringMap::Set(const char* name, int value) {
  char text[40];
  std::snprintf(text, sizeof text, "%d", value);
  return Set(name, static_cast<const char*>(text));
}

void StringMap::RemoveAll() {
  usedEnd_ = 0;
  lowestFree_ = 0;
  slots_.clear();
  slots_.shrink_to_fit();
  slotCount_ = 0;
}

void StringMap::Dump() const {
  std::fputs(kDumpRule, stdout);
  for (const Slot& slot : slots_) {
    if (!slot.key) continue;
    const char* value = slot.value != nullptr ? slot.value : "null";
    std::fputs(slot.key.get(), stdout);
    std::fputs(" = ", stdout);
    std::fputs(value, stdout);
    std::fputs("\n", stdout);
  }
  std::fputs(kDumpRule, stdout);
  std::fflush(stdout);
}
