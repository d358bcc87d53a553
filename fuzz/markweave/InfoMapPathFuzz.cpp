// Fuzz target for information-map paths: Add, AddMap, AddChild, Get and GetNext with arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "markweave/InfoMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: options; then NUL-separated texts used in turn as paths and values.
  const uint8_t options = data[0];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* separator = (options & 1) ? "|/" : "|";
  InfoMap root(separator, nullptr, (options & 2) != 0);
  std::string out;
  size_t at = 0;
  int step = 0;
  while (at <= input.size()) {
    size_t end = input.find('\0', at);
    if (end == std::string::npos) end = input.size();
    const std::string text = input.substr(at, end - at);
    const char* path = text.c_str();
    switch (((options >> 2) + step++) & 7) {
      case 0: root.Add(path, "value", step % 3, -1, -1); break;
      case 1: root.Add(path, path, InfoMap::kAppend, int(text.size() / 2), 0); break;
      case 2: root.AddMap(path, "m", nullptr, step % 4 - 1); break;
      case 3: root.AddChild(path); break;
      case 4: {
        int length = -1;
        // A "*" or "$" query (at any level, after blanks) makes a fresh
        // result item on every call, which replaces the one an earlier call
        // returned: nothing to compare.
        if (text.find_first_of("*$") != std::string::npos) {
          root.Get(path, &length, step % 2 == 0);
          break;
        }
        InfoItem* item = root.GetItem(path, step % 2 == 0);
        void* found = root.Get(path, &length, step % 2 == 0);
        if ((item == nullptr) != (found == nullptr)) __builtin_trap();
        if (item != nullptr && item->GetType() == InfoItem::kText &&
            (length != item->GetLength() || std::strlen(item->GetText()) > size_t(length)))
          __builtin_trap();
        break;
      }
      case 5: root.GetIndex(path, step % 2 == 0); break;
      case 6: root.GetNext(path, path, out); break;
      default: root.Get(step % 2 ? "*" : "$"); break;
    }
    at = end + 1;
  }
  return 0;
}
