// The dot-named record kept beside each HTTP cache file: integrity, URL, lifetime, validators.
#pragma once

#include <string>

#include "stowkeep/StowkeepExport.h"

namespace stowkeep {

// What a cache file was made from. Stored as "name: value" lines.
struct HttpEntryRecord {
  std::string url;
  long long size = -1;  // bytes of the entry
  std::string digest;   // SHA-1 of the entry, Base64
  double age = 0;       // lifetime given when stored; 0: none (kept for ever)
  std::string etag;
  std::string lastModified;
  // The entry file as it was right after it was written (or renewed): while
  // it still has this identity nobody has changed it, and its digest need
  // not be checked again.
  long long mtimeNs = 0;
  unsigned long long inode = 0;
};

// The record's path for the cache file at path: ".<file name>.meta" beside it.
STOWKEEP_API std::string RecordPath(const std::string& cacheFile);
// Reads the record of cacheFile; false when there is none or it is unreadable.
STOWKEEP_API bool ReadRecord(const std::string& cacheFile, HttpEntryRecord& record);
// Writes the record of cacheFile durably; false (error set) on failure.
bool WriteRecord(const std::string& cacheFile, const HttpEntryRecord& record, std::string& error);
// Base64 SHA-1 of size bytes.
STOWKEEP_API std::string DigestOf(const char* data, size_t size);

}  // namespace stowkeep
