// Temporary folders and small file helpers shared by the cache tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stowkeep/CacheUnit.h"
#include "support/TempFolder.h"

namespace stowkeeptest {

// A private folder under the test temp folder, removed with the object.
using TempFolder = testsupport::TempFolder;

// The value of a cache unit as text, "(none)" for no unit.
inline std::string Value(CacheUnit* unit) {
  return unit == nullptr ? "(none)"
                         : std::string(static_cast<const char*>(unit->GetValue()), unit->GetSize());
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The whole content of path read in large pieces; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::string content;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return content;
  char piece[1 << 16];
  for (size_t got; (got = std::fread(piece, 1, sizeof piece, file)) > 0;)
    content.append(piece, got);
  std::fclose(file);
  return content;
}

// Names in folder, sorted, "." and ".." left out.
inline std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the modification time of path to seconds before now.
inline void AgeFile(const std::string& path, long seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

}  // namespace stowkeeptest
