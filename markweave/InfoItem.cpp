// InfoItem: text and map entries of an information map, each in one block with its name.
#include "markweave/InfoItem.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>

#include "markweave/InfoArenaInternal.h"
#include "markweave/InfoMap.h"

static_assert(sizeof(InfoItem) == 32, "an item's name starts right after its fields");

namespace {

// Bytes of a text block of its own for a text of length bytes: powers of
// two, so that a text arriving in many pieces is copied a few times, not
// once per piece, and the room follows from the length alone (appending
// within the room keeps the same power of two).
std::size_t OwnTextRoom(std::size_t length) {
  return std::max<std::size_t>(16, std::bit_ceil(length + 1));
}

// The length of name; names of 1 GB or more do not fit an item.
std::size_t NameLength(const char* name) {
  const std::size_t length = name != nullptr ? std::strlen(name) : 0;
  if (length >= (1u << 30)) throw std::bad_alloc();
  return length;
}

std::size_t ValueLength(const char* text, int length) {
  if (text == nullptr) return 0;
  return length < 0 ? std::strlen(text) : std::size_t(length);
}

}  // namespace

InfoItem::InfoItem(bool inArena, bool isMap, std::uint32_t nameLength, InfoMap* owner)
    : text_(nullptr), owner_(owner), nameLength_(nameLength), isMap_(isMap), inArena_(inArena) {}

// The item's block: its fields, the name and its zero byte, then either the
// text and its zero byte or, once the text has a block of its own, one byte
// telling the size class of the item's block (which the text no longer
// shows).
std::size_t InfoItem::BlockSize() const {
  const std::size_t named = sizeof(InfoItem) + nameLength_ + 1;
  if (isMap_) return named;
  if (TextIsInline()) return named + textLength_ + 1;
  if (named + 1 > InfoArena::kLargest) return named + 1;  // made with its own text
  return InfoArena::ClassSize(static_cast<unsigned char>(InlineText()[0]));  // see MarkBlockSize
}

void* InfoItem::AllocateBlock(bool inArena, InfoMap* owner, std::size_t size) {
  return inArena ? owner->Arena().Allocate(size) : ::operator new(size);
}

void InfoItem::FreeBlock(bool inArena, InfoMap* owner, void* block, std::size_t size) {
  if (inArena)
    owner->Arena().Free(block, size);
  else
    ::operator delete(block);
}

InfoItem* InfoItem::Place(void* block, bool inArena, bool isMap, const char* name,
                          std::size_t nameLength, InfoMap* owner) {
  auto* item = new (block) InfoItem(inArena, isMap, static_cast<std::uint32_t>(nameLength), owner);
  char* nameText = reinterpret_cast<char*>(item + 1);
  if (nameLength != 0) std::memcpy(nameText, name, nameLength);
  nameText[nameLength] = '\0';
  return item;
}

void InfoItem::MarkBlockSize(std::size_t blockSize) {
  if (blockSize <= InfoArena::kLargest)
    InlineText()[0] = static_cast<char>(InfoArena::ClassOf(blockSize));
}

std::unique_ptr<InfoItem> InfoItem::MakeText(bool inArena, const char* name, const char* value,
                                             int length, InfoMap* owner) {
  const std::size_t nameLength = NameLength(name);
  const std::size_t textLength = ValueLength(value, length);
  if (textLength > INT_MAX) throw std::bad_alloc();
  const std::size_t named = sizeof(InfoItem) + nameLength + 1;
  // A text goes inside the item while the block stays one the store keeps
  // lists for; a longer one gets a block of its own from the start.
  const bool inlineText = named + textLength + 1 <= InfoArena::kLargest;
  const std::size_t blockSize = inlineText ? named + textLength + 1 : named + 1;
  void* block = AllocateBlock(inArena, owner, blockSize);
  char* ownText = nullptr;
  if (!inlineText) {
    try {
      ownText = static_cast<char*>(AllocateBlock(inArena, owner, OwnTextRoom(textLength)));
    } catch (...) {
      FreeBlock(inArena, owner, block, blockSize);
      throw;
    }
  }
  InfoItem* item = Place(block, inArena, false, name, nameLength, owner);
  if (!inlineText) item->MarkBlockSize(blockSize);
  item->text_ = inlineText ? item->InlineText() : ownText;
  if (textLength != 0) std::memcpy(item->text_, value, textLength);
  item->text_[textLength] = '\0';
  item->textLength_ = static_cast<std::uint32_t>(textLength);
  return std::unique_ptr<InfoItem>(item);
}

std::unique_ptr<InfoItem> InfoItem::MakeMap(bool inArena, const char* name,
                                            std::unique_ptr<InfoMap> child, InfoMap* owner) {
  const std::size_t nameLength = NameLength(name);
  void* block = AllocateBlock(inArena, owner, sizeof(InfoItem) + nameLength + 1);
  InfoItem* item = Place(block, inArena, true, name, nameLength, owner);
  item->map_ = child.release();
  return std::unique_ptr<InfoItem>(item);
}

std::unique_ptr<InfoItem> InfoItem::Make(const char* name, const char* value, int length,
                                         InfoMap* owner) {
  return MakeText(false, name, value, length, owner);
}

InfoItem::~InfoItem() {
  if (isMap_)
    InfoMap::Destroy(map_);
  else if (text_ != nullptr && !TextIsInline())
    FreeBlock(inArena_, owner_, text_, OwnTextRoom(textLength_));
}

void InfoItem::Destroy(InfoItem* item) {
  if (item == nullptr) return;
  // The item's fields are gone after its destructor; keep what freeing needs.
  const std::size_t size = item->BlockSize();
  const bool inArena = item->inArena_;
  InfoMap* owner = item->owner_;
  item->~InfoItem();
  FreeBlock(inArena, owner, item, size);
}

std::unique_ptr<InfoMap> InfoItem::TakeMap() {
  if (!isMap_) return nullptr;
  std::unique_ptr<InfoMap> child(map_);
  map_ = nullptr;
  return child;
}

void InfoItem::Append(const char* value, int length) {
  if (isMap_ || value == nullptr) return;
  const std::size_t add = ValueLength(value, length);
  if (add == 0) return;
  const std::size_t oldLength = textLength_;
  const std::size_t newLength = oldLength + add;
  if (newLength > INT_MAX) throw std::bad_alloc();
  bool fits;
  if (TextIsInline()) {
    // Within the item's block while the store would have given the longer
    // item the same block (heap items were made to measure).
    const std::size_t used = sizeof(InfoItem) + nameLength_ + 1 + oldLength + 1;
    fits = inArena_ && used + add <= InfoArena::kLargest &&
           InfoArena::Room(used + add) == InfoArena::Room(used);
  } else {
    fits = newLength + 1 <= OwnTextRoom(oldLength);
  }
  if (fits) {
    std::memmove(text_ + oldLength, value, add);  // value may lie in the text itself
  } else {
    char* bigger = static_cast<char*>(AllocateBlock(inArena_, owner_, OwnTextRoom(newLength)));
    std::memcpy(bigger, text_, oldLength);
    std::memcpy(bigger + oldLength, value, add);  // before the old text is freed or marked
    if (TextIsInline())
      MarkBlockSize(BlockSize());
    else
      FreeBlock(inArena_, owner_, text_, OwnTextRoom(oldLength));
    text_ = bigger;
  }
  textLength_ = static_cast<std::uint32_t>(newLength);
  text_[newLength] = '\0';
}
