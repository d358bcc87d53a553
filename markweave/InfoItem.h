// InfoItem: one named entry of an information map, holding either a text value or a child map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "markweave/MarkweaveExport.h"

class InfoArena;
class InfoMap;

// Maps are destroyed wherever they live (see InfoMap::Destroy, defined with
// InfoMap).
template <>
struct std::default_delete<InfoMap> {
  void operator()(InfoMap* map) const;
};

// A text item owns a copy of its value (always followed by a zero byte, and
// free to hold zero bytes itself); a map item owns its child map. The owner
// is the map that holds the item and is not owned.
//
// An item is one block: the fields below, then its name, then (while it
// fits) its text, so a parsed element's short texts cost one small block
// each. A text that outgrows the block moves to a block of its own. Items a
// map makes live in the block store of the map's tree; items made with Make
// on the heap. Either kind is destroyed through Destroy (which
// std::unique_ptr<InfoItem> calls). Not thread-safe.
class MARKWEAVE_API InfoItem {
 public:
  enum Type { kText = 0, kMap = 1 };

  // A text item on the heap, standing apart from any tree: a copy of length
  // bytes of value (-1: value is zero-terminated; a null value gives the
  // empty text). owner is only reported by GetOwner. Throws std::bad_alloc.
  static std::unique_ptr<InfoItem> Make(const char* name, const char* value, int length,
                                        InfoMap* owner);

  virtual ~InfoItem();
  InfoItem(const InfoItem&) = delete;
  InfoItem& operator=(const InfoItem&) = delete;

  const char* GetName() const { return reinterpret_cast<const char*>(this + 1); }
  int GetType() const { return isMap_ ? kMap : kText; }
  // The value of a text item (zero-terminated), null for a map item. Valid
  // until the item changes or is destroyed.
  const char* GetText() const { return isMap_ ? nullptr : text_; }
  // Byte length of a text value; 0 for a map item.
  int GetLength() const { return isMap_ ? 0 : static_cast<int>(textLength_); }
  // The child of a map item, null for a text item. Owned by the item.
  InfoMap* GetMap() const { return isMap_ ? map_ : nullptr; }
  InfoMap* GetOwner() const { return owner_; }

  // Appends length bytes of value (-1: zero-terminated) to a text item;
  // does nothing for a map item or a null value. Throws std::bad_alloc.
  void Append(const char* value, int length);

  // Destroys item, wherever it lives; null is ignored.
  static void Destroy(InfoItem* item);

 private:
  friend class InfoMap;
  // A text item (value as for Make) or a map item taking child, in the
  // block store of owner's tree when inArena (owner is then never null),
  // else on the heap.
  static std::unique_ptr<InfoItem> MakeText(bool inArena, const char* name, const char* value,
                                            int length, InfoMap* owner);
  static std::unique_ptr<InfoItem> MakeMap(bool inArena, const char* name,
                                           std::unique_ptr<InfoMap> child, InfoMap* owner);
  InfoItem(bool inArena, bool isMap, std::uint32_t nameLength, InfoMap* owner);
  // Makes an item in block, which has room for the fields and name with its
  // zero byte, and copies the name there.
  static InfoItem* Place(void* block, bool inArena, bool isMap, const char* name,
                         std::size_t nameLength, InfoMap* owner);

  // Hands the child map over, so that deep trees are destroyed without recursion.
  std::unique_ptr<InfoMap> TakeMap();

  // Where the text sits while it shares the item's block: right after the name.
  char* InlineText() { return reinterpret_cast<char*>(this + 1) + nameLength_ + 1; }
  const char* InlineText() const { return GetName() + nameLength_ + 1; }
  bool TextIsInline() const { return text_ == InlineText(); }
  // The bytes of the item's own block.
  std::size_t BlockSize() const;
  // Blocks for an item and for a text of its own: from the store of owner's
  // tree when inArena, else from the heap.
  static void* AllocateBlock(bool inArena, InfoMap* owner, std::size_t size);
  static void FreeBlock(bool inArena, InfoMap* owner, void* block, std::size_t size);
  // Once the text has a block of its own, the byte after the name keeps the
  // size class of the item's block (of blockSize bytes), which the text no
  // longer shows.
  void MarkBlockSize(std::size_t blockSize);

  union {
    char* text_;    // a text item's value: inline, or a block of its own
    InfoMap* map_;  // a map item's child
  };
  InfoMap* owner_;
  std::uint32_t textLength_ = 0;
  std::uint32_t nameLength_ : 30;
  std::uint32_t isMap_ : 1;
  std::uint32_t inArena_ : 1;  // the item and its text live in the owner's block store
};

// Items are destroyed wherever they live.
template <>
struct std::default_delete<InfoItem> {
  void operator()(InfoItem* item) const { InfoItem::Destroy(item); }
};
