// XMLMap: the map that stands for one parsed XML element in an information tree.
#pragma once

#include "markweave/InfoMap.h"
#include "markweave/MarkweaveExport.h"

// Behaves exactly as InfoMap; the parser makes one per element, so a host can
// tell element maps from the maps that paths create on the way.
class MARKWEAVE_API XMLMap : public InfoMap {
 public:
  explicit XMLMap(const char* separator = "|", InfoMap* parent = nullptr, bool unique = false);
  ~XMLMap() override;

 private:
  friend class InfoMap;  // makes the element maps of its tree
  XMLMap(InfoTree& tree, InfoMap* parent) : InfoMap(tree, parent) {}
};
