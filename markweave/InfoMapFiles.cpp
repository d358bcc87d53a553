// InfoMap: loading a map from an INI-style file and saving its sections back to one.
#include <string>

#include "markweave/InfoFile.h"
#include "markweave/InfoMap.h"
#include "platform/ProfileWriter.h"
#include "sealvault/Debug.h"

bool InfoMap::Load(const char* prefix, const char* file, bool bySection, bool replace) {
  if (file == nullptr) return true;
  InfoFile reader(file);
  const int mode = replace ? kReplace : kAdd;
  const char separator = separator_[0];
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
  std::string error;
  for (int i = 0; i < items_.Count(); ++i) {
    const InfoItem* section = items_.Get(i);
    const InfoMap* keys = section->GetMap();
    if (keys == nullptr) continue;
    for (int k = 0; k < keys->Count(); ++k) {
      const InfoItem* key = keys->Item(k);
      if (key->GetType() != InfoItem::kText) continue;
      const std::string value(key->GetText(), size_t(key->GetLength()));
      if (!corvane::platform::WriteProfileString(file, section->GetName(), key->GetName(), value,
                                                 &error))
        debug.logerror("InfoMap", __LINE__, "Cannot save [%s] %s: %s\n", section->GetName(),
                       key->GetName(), error.c_str());
    }
  }
  return true;
}
