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
// is the map that holds the item and is not owned. Items a map makes live,
// with their texts, in the block store of the map's tree; items made with
// new live on the heap. Either kind is destroyed through Destroy (which
// std::unique_ptr<InfoItem> calls). Not thread-safe.
class MARKWEAVE_API InfoItem {
 public:
  enum Type { kText = 0, kMap = 1 };

  // A text item: a copy of length bytes of value (-1: value is zero-terminated;
  // a null value gives the empty text).
  InfoItem(const char* name, const char* value, int length, InfoMap* owner);
  // A map item that takes child (never null).
  InfoItem(const char* name, std::unique_ptr<InfoMap> child, InfoMap* owner);
  virtual ~InfoItem();
  InfoItem(const InfoItem&) = delete;
  InfoItem& operator=(const InfoItem&) = delete;

  const char* GetName() const { return block_; }
  int GetType() const { return map_ ? kMap : kText; }
  // The value of a text item (zero-terminated), null for a map item. Valid
  // until the item changes or is destroyed.
  const char* GetText() const { return map_ ? nullptr : block_ + nameLength_ + 1; }
  // Byte length of a text value; 0 for a map item.
  int GetLength() const { return map_ ? 0 : static_cast<int>(textLength_); }
  // The child of a map item, null for a text item. Owned by the item.
  InfoMap* GetMap() const { return map_.get(); }
  InfoMap* GetOwner() const { return owner_; }

  // Appends length bytes of value (-1: zero-terminated) to a text item;
  // does nothing for a map item or a null value.
  void Append(const char* value, int length);

  // Destroys item, wherever it lives; null is ignored.
  static void Destroy(InfoItem* item);

 private:
  friend class InfoMap;
  // inArena: the item and its texts live in the block store of owner's
  // tree (owner is then never null).
  InfoItem(bool inArena, const char* name, const char* value, int length, InfoMap* owner);
  InfoItem(bool inArena, const char* name, std::unique_ptr<InfoMap> child, InfoMap* owner);
  // Where block_ lives: the owner's block store, or null for the heap.
  InfoArena* Arena() const;
  // Hands the child map over, so that deep trees are destroyed without recursion.
  std::unique_ptr<InfoMap> TakeMap() { return std::move(map_); }
  // Makes block_ hold name and length bytes of value.
  void Store(const char* name, const char* value, size_t length);
  char* NewBlock(size_t size, size_t& room);
  void FreeBlock(char* block, size_t room);

  char* block_ = nullptr;  // the name, a zero byte, the text, a zero byte
  std::uint32_t nameLength_ = 0;
  std::uint32_t textLength_ = 0;
  std::uint32_t room_ = 0;  // bytes block_ holds
  bool inArena_;            // the item and block_ live in the owner's block store
  std::unique_ptr<InfoMap> map_;
  InfoMap* owner_;
};

// Items are destroyed wherever they live.
template <>
struct std::default_delete<InfoItem> {
  void operator()(InfoItem* item) const { InfoItem::Destroy(item); }
};
