// InfoItem: text and map entries of an information map.
#include "markweave/InfoItem.h"

#include <cstring>

#include "markweave/InfoMap.h"

InfoItem::InfoItem(const char* name, const char* value, int length, InfoMap* owner)
    : name_(name ? name : ""), owner_(owner) {
  if (value != nullptr) text_.assign(value, length < 0 ? std::strlen(value) : size_t(length));
}

InfoItem::InfoItem(const char* name, std::unique_ptr<InfoMap> child, InfoMap* owner)
    : name_(name ? name : ""), map_(std::move(child)), owner_(owner) {}

InfoItem::~InfoItem() = default;

void InfoItem::Append(const char* value, int length) {
  if (map_ || value == nullptr) return;
  text_.append(value, length < 0 ? std::strlen(value) : size_t(length));
}
