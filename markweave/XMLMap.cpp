// XMLMap: element maps of parsed documents.
#include "markweave/XMLMap.h"

XMLMap::XMLMap(const char* separator, InfoMap* parent, bool unique)
    : InfoMap(separator, parent, unique) {}

XMLMap::~XMLMap() = default;
