// Fuzz target for the string map fed by peers: form text decoded into a map, then lookups,
// selectors, changes and removals driven by the input, with the map's invariants checked.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/KVMapImp.h"
#include "common/StringMap.h"
#include "wirelane/http/URLDecode.h"

namespace {

// Every occupied slot has a key; GetIndex finds an entry whose key is the name
// or the base of a "[n]" selector; GetItemCount counts the occupied slots.
void CheckInvariants(const KVMapImp<StringMap>& map, const std::string& name) {
  unsigned occupied = 0;
  for (unsigned slot = 0; slot < map.GetCount(); ++slot) {
    if (map.GetKey(slot) != nullptr) ++occupied;
    else if (map.Get(slot) != nullptr) __builtin_trap();
  }
  if (occupied != map.GetItemCount()) __builtin_trap();
  const int index = map.GetIndex(name.c_str());
  if (index < 0) return;
  if (static_cast<unsigned>(index) >= map.GetCount()) __builtin_trap();
  const char* key = map.GetKey(static_cast<unsigned>(index));
  if (key == nullptr) __builtin_trap();
  const std::string_view whole(name);
  const std::string_view base = whole.substr(0, whole.rfind('['));
  if (strcasecmp(key, name.c_str()) != 0 && (base.size() != std::strlen(key) ||
                                             strncasecmp(key, base.data(), base.size()) != 0))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is "form text \0 operations": each operation is one byte of
  // kind followed by a name up to the next '\n'.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string form = input.substr(0, split);
  KVMapImp<StringMap> map;
  URLDecode(form.c_str(), &map, !form.empty() && form[0] == '!');
  if (split == std::string::npos) return 0;

  std::string_view ops(input);
  ops.remove_prefix(split + 1);
  int steps = 0;
  while (!ops.empty() && ++steps < 4096) {
    const char kind = ops.front();
    ops.remove_prefix(1);
    const size_t end = ops.find('\n');
    std::string name(ops.substr(0, end));
    name = name.substr(0, std::strlen(name.c_str()));  // names are C strings
    ops.remove_prefix(end == std::string_view::npos ? ops.size() : end + 1);
    switch (kind % 6) {
      case 0: map.Add(name.c_str(), "v"); break;
      case 1: map.Set(name.c_str(), name.c_str()); break;
      case 2: map.remove(name.c_str()); break;
      case 3: map.Append(name.c_str(), "+"); break;
      case 4: map.Set(name.c_str(), static_cast<const char*>(nullptr)); break;
      default: {
        KVMapImp<StringMap> copy(map);
        map.Copy(copy);
        break;
      }
    }
    CheckInvariants(map, name);
  }
  std::string text;
  map.ToString(text, "=", "&", nullptr);
  return 0;
}
