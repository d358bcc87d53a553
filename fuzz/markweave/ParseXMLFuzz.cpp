// Fuzz target for ParseXML from text with every option bit, and for reading the tree it builds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "markweave/XmlParsing.h"
#include "sealvault/Debug.h"

namespace {

// Visits every item, reading each text whole.
size_t Walk(InfoMap& map) {
  size_t bytes = 0;
  for (int i = 0; i < map.Count(); ++i) {
    const InfoItem* item = map.Item(i);
    if (InfoMap* child = item->GetMap()) {
      if (child->GetParent() != &map) __builtin_trap();
      bytes += Walk(*child);
    } else {
      for (int b = 0; b < item->GetLength(); ++b) bytes += static_cast<unsigned char>(item->GetText()[b]) & 1u;
    }
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = Debug::SetLogFile("/dev/null");  // a log line per input slows the run
  (void)quiet;
  if (size < 1) return 0;
  const int options = data[0] & 0x0F;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  InfoMap root("|", nullptr, (data[0] & 0x10) != 0);
  BSTR error = nullptr;
  const bool ok = ParseXML(text.c_str(), 0, &root, options, false, &error);
  if (ok && error != nullptr) __builtin_trap();  // success leaves the error untouched
  SysFreeString(error);
  Walk(root);
  root.Get("*");
  return 0;
}
