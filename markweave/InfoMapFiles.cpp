// InfoMap: loading a map from an INI-style file and saving its sections back to one.
#include <string>
#include <vector>

#include "markweave/InfoFile.h"
#include "markweave/InfoMap.h"
#include "platform/ProfileWriter.h"
#include "sealvault/Debug.h"

bool InfoMap::Load(const char* prefix, const char* file, bool bySection, bool replace) {
  if (file == nullptr) return true;
  InfoFile reader(file);
  const int mode = replace ? kReplace : kAdd;
  const char separator = GetSeparator()[0];
  std::string start;
  if (prefix != nullptr && *prefix != '\0') start = std::string(prefix) + separator;
  std::string path;
  if (bySection) {
    while (const char* text = reader.GetSection("*")) {
      path = start + reader.CurrentSection();
      Add(path.c_str(), text, mode, -1, -1);
    }
  } else {
    while (const char* value = reader.NextValue()) {
      path = start + reader.CurrentSection() + separator + reader.LastKey();
      Add(path.c_str(), value, mode, -1, -1);
    }
  }
  return true;
}

bool InfoMap::Save(void* /*unused*/, const char* file) {
  Debug debug("InfoMap::Save");
  if (file == nullptr) return true;
  // All keys go into the file in one replacement: a crash leaves the old
  // file or the new one, never a part of this save.
  std::vector<corvane::platform::ProfileEntry> entries;
  for (int i = 0; i < items_.Count(); ++i) {
    const InfoItem* section = items_.Get(i);
    const InfoMap* keys = section->GetMap();
    if (keys == nullptr) continue;
    for (int k = 0; k < keys->Count(); ++k) {
      const InfoItem* key = keys->Item(k);
      if (key->GetType() != InfoItem::kText) continue;
      entries.push_back({section->GetName(), key->GetName(),
                         std::string(key->GetText(), size_t(key->GetLength()))});
    }
  }
  if (entries.empty()) return true;
  std::vector<std::string> refused;
  std::string error;
  const bool written = corvane::platform::WriteProfileStrings(file, entries, &refused, &error);
  for (const std::string& each : refused)
    debug.logerror("InfoMap", __LINE__, "Cannot save %s\n", each.c_str());
  if (!written && refused.empty())
    debug.logerror("InfoMap", __LINE__, "Cannot save %s: %s\n", file, error.c_str());
  return true;
}
