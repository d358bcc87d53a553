// Fuzz target for reading INI-style files: InfoFile lookups and InfoMap::Load from arbitrary bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "markweave/InfoFile.h"
#include "markweave/InfoMap.h"

namespace {

// One scratch file per process, rewritten for every input.
const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/infofile-fuzz-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) ::close(fd);
    std::atexit([] { ::unlink(ScratchPath().c_str()); });
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ScratchPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  InfoMap byKey;
  byKey.Load("p", path.c_str(), false, size % 2 == 0);
  InfoMap bySection("|", nullptr, true);
  bySection.Load(nullptr, path.c_str(), true, false);

  InfoFile reader(path.c_str());
  // Every value handed out is a terminated text the caller may read whole.
  for (const char* section : {"*", "s", ""}) {
    for (const char* key : {"*", "k", "DEFAULT"}) {
      if (const char* value = reader.GetValue(section, key)) (void)std::strlen(value);
    }
  }
  char out[16];
  if (reader.GetValue("*", "*", out, sizeof out) == 0 && std::strlen(out) >= sizeof out)
    __builtin_trap();
  int sections = 0;
  while (reader.GetSection("*") != nullptr) {
    if (++sections > int(size) + 1) __builtin_trap();  // each section takes at least one line
  }
  return 0;
}
