// InfoItem: one named entry of an information map, holding either a text value or a child map.
#pragma once

#include <memory>
#include <string>

#include "markweave/MarkweaveExport.h"

class InfoMap;

// A text item owns a copy of its value (always followed by a zero byte, and
// free to hold zero bytes itself); a map item owns its child map. The owner
// is the map that holds the item and is not owned. Not thread-safe.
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

  const char* GetName() const { return name_.c_str(); }
  int GetType() const { return map_ ? kMap : kText; }
  // The value of a text item (zero-terminated), null for a map item. Valid
  // until the item changes or is destroyed.
  const char* GetText() const { return map_ ? nullptr : text_.c_str(); }
  // Byte length of a text value; 0 for a map item.
  int GetLength() const { return map_ ? 0 : static_cast<int>(text_.size()); }
  // The child of a map item, null for a text item. Owned by the item.
  InfoMap* GetMap() const { return map_.get(); }
  InfoMap* GetOwner() const { return owner_; }

  // Appends length bytes of value (-1: zero-terminated) to a text item;
  // does nothing for a map item or a null value.
  void Append(const char* value, int length);

 private:
  friend class InfoMap;
  // Hands the child map over, so that deep trees are destroyed without recursion.
  std::unique_ptr<InfoMap> TakeMap() { return std::move(map_); }

  std::string name_;
  std::string text_;
  std::unique_ptr<InfoMap> map_;
  InfoMap* owner_;
};
