// Reading and writing the record kept beside each HTTP cache file.
#include <cstdlib>
#include <sstream>

#include "sealvault/Digest.h"
#include "stowkeep/CacheFilesInternal.h"
#include "stowkeep/CacheRulesInternal.h"
#include "stowkeep/HttpEntryInternal.h"

namespace stowkeep {

namespace {

// Values are single lines: line breaks from a peer's header would forge fields.
std::string OneLine(const std::string& text) {
  std::string line;
  // Each CR or LF becomes one space, so the length is kept: "a\r\nb" turns into "a  b".
  for (char c : text) line += (c == '\r' || c == '\n') ? ' ' : c;
  return line;
}

}  // namespace

// The record is a hidden file in the same folder: "a/b/x" maps to "a/b/.x.meta", a bare "x" to
// "./.x.meta" and "/x" to "/.x.meta".
std::string RecordPath(const std::string& cacheFile) {
  const size_t slash = cacheFile.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : cacheFile.substr(0, slash);
  const std::string name = slash == std::string::npos ? cacheFile : cacheFile.substr(slash + 1);
  return folder + "/." + name + ".meta";
}

bool ReadRecord(const std::string& cacheFile, HttpEntryRecord& record) {
  // Cleared first, so fields the file lacks keep their defaults instead of whatever the caller
  // passed in.
  record = HttpEntryRecord{};
  std::string text;
  if (ReadCacheFile(RecordPath(cacheFile).c_str(), false, text) != ReadResult::kOk) return false;
  std::istringstream lines(text);
  bool sized = false;
  for (std::string line; std::getline(lines, line);) {
    // Split at the first ": ", so a value may itself contain ": "; lines without it are skipped.
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = line.substr(colon + 2);
    if (name == "url")
      record.url = value;
    else if (name == "size") {
      char* end = nullptr;
      record.size = std::strtoll(value.c_str(), &end, 10);
      // Size counts only if the whole value is decimal digits and not negative: "12x", "" and "-1"
      // all leave sized false.
      sized = end != value.c_str() && *end == '\0' && record.size >= 0;
    } else if (name == "sha1")
      record.digest = value;
    else if (name == "age")
      record.age = ReadSeconds(value.c_str());
    else if (name == "etag")
      record.etag = value;
    else if (name == "last-modified")
      record.lastModified = value;
    else if (name == "mtime")
      record.mtimeNs = std::strtoll(value.c_str(), nullptr, 10);
    else if (name == "inode")
      record.inode = std::strtoull(value.c_str(), nullptr, 10);
  }
  // Only size and sha1 are required; every other field may be absent from the file.
  return sized && !record.digest.empty();
}

bool WriteRecord(const std::string& cacheFile, const HttpEntryRecord& record, std::string& error) {
  std::ostringstream text;
  // The classic locale keeps numbers free of grouping marks, so strtoll in ReadRecord can parse
  // them back.
  text.imbue(std::locale::classic());
  text << "url: " << OneLine(record.url) << "\nsize: " << record.size << "\nsha1: " << record.digest
       << "\nage: " << record.age << "\nmtime: " << record.mtimeNs << "\ninode: " << record.inode
       << "\n";
  // Optional fields are left out when empty; ReadRecord then leaves them at their defaults.
  if (!record.etag.empty()) text << "etag: " << OneLine(record.etag) << "\n";
  if (!record.lastModified.empty())
    text << "last-modified: " << OneLine(record.lastModified) << "\n";
  const std::string bytes = text.str();
  return WriteCacheFile(RecordPath(cacheFile), bytes.data(), bytes.size(), error);
}

std::string DigestOf(const char* data, size_t size) {
  Digest digest("sha1");
  int length = static_cast<int>(size);
  const char* text =
      digest.GetDigest(reinterpret_cast<const unsigned char*>(data), &length, "sha1");
  // A failed digest yields an empty string.
  return text != nullptr ? text : "";
}

}  // namespace stowkeep
