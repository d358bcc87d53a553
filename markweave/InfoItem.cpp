// InfoItem: text and map entries of an information map, their texts in one block.
#include "markweave/InfoItem.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "markweave/InfoArenaInternal.h"
#include "markweave/InfoMap.h"

InfoItem::InfoItem(const char* name, const char* value, int length, InfoMap* owner)
    : InfoItem(false, name, value, length, owner) {}

InfoItem::InfoItem(const char* name, std::unique_ptr<InfoMap> child, InfoMap* owner)
    : InfoItem(false, name, std::move(child), owner) {}

InfoItem::InfoItem(bool inArena, const char* name, const char* value, int length, InfoMap* owner)
    : inArena_(inArena), owner_(owner) {
  const size_t size = value == nullptr ? 0 : length < 0 ? std::strlen(value) : size_t(length);
  Store(name, value, size);
}

InfoItem::InfoItem(bool inArena, const char* name, std::unique_ptr<InfoMap> child, InfoMap* owner)
    : inArena_(inArena), owner_(owner) {
  Store(name, nullptr, 0);
  map_ = std::move(child);
}

InfoItem::~InfoItem() { FreeBlock(block_, room_); }

void InfoItem::Destroy(InfoItem* item) {
  if (item == nullptr) return;
  if (!item->inArena_) {
    delete item;
    return;
  }
  InfoArena* arena = item->Arena();
  item->~InfoItem();
  arena->Free(item, sizeof(InfoItem));
}

InfoArena* InfoItem::Arena() const { return inArena_ ? &owner_->Arena() : nullptr; }

char* InfoItem::NewBlock(size_t size, size_t& room) {
  if (InfoArena* arena = Arena()) {
    room = InfoArena::Room(size);
    return static_cast<char*>(arena->Allocate(size));
  }
  room = size;
  return static_cast<char*>(::operator new(size));
}

void InfoItem::FreeBlock(char* block, size_t room) {
  if (block == nullptr) return;
  if (InfoArena* arena = Arena())
    arena->Free(block, room);
  else
    ::operator delete(block);
}

void InfoItem::Store(const char* name, const char* value, size_t length) {
  const size_t nameLength = name != nullptr ? std::strlen(name) : 0;
  size_t room = 0;
  char* block = NewBlock(nameLength + length + 2, room);
  if (nameLength != 0) std::memcpy(block, name, nameLength);
  block[nameLength] = '\0';
  if (length != 0) std::memcpy(block + nameLength + 1, value, length);
  block[nameLength + 1 + length] = '\0';
  block_ = block;
  room_ = static_cast<std::uint32_t>(room);
  nameLength_ = static_cast<std::uint32_t>(nameLength);
  textLength_ = static_cast<std::uint32_t>(length);
}

void InfoItem::Append(const char* value, int length) {
  if (map_ || value == nullptr) return;
  const size_t add = length < 0 ? std::strlen(value) : size_t(length);
  if (add == 0) return;
  const size_t used = size_t(nameLength_) + 1 + textLength_;
  if (used + add + 1 > room_) {
    // Room doubles, so a text that arrives in many pieces is copied a few
    // times, not once per piece.
    size_t room = 0;
    char* bigger = NewBlock(std::max(used + add + 1, size_t(room_) * 2), room);
    std::memcpy(bigger, block_, used);
    std::memcpy(bigger + used, value, add);  // value may lie in the old block
    FreeBlock(block_, room_);
    block_ = bigger;
    room_ = static_cast<std::uint32_t>(room);
  } else {
    std::memmove(block_ + used, value, add);
  }
  textLength_ += static_cast<std::uint32_t>(add);
  block_[used + add] = '\0';
}
