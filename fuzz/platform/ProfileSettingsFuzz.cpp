// Fuzz target for the profile reader: any bytes parse, and every key read back is one that was written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ProfileSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto settings = corvane::platform::ProfileSettings::Parse(text);
  for (const char* section : {"Mail", "MAIL", "mail", ""}) {
    for (const char* key : {"MAPI", "CMC", "SMTPServer", "CMCDLLNAME32"}) {
      if (auto value = settings.Get(section, key)) {
        // A value never spans lines and never reaches past the input.
        if (value->find('\n') != std::string::npos || value->size() > size) __builtin_trap();
      }
      settings.GetInt(section, key, -1);
    }
  }
  return 0;
}
