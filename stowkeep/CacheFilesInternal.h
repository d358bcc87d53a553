// Safe reading and durable writing of cache files, and the identity of a file on disk.
#pragma once

#include <string>
#include <vector>

#include "stowkeep/CacheUnit.h"
#include "stowkeep/StowkeepExport.h"

namespace stowkeep {

// The identity of a file version (see CacheFileTime).
using FileIdentity = CacheFileTime;

// The identity of the regular file at path (links followed); valid false when
// the path is not a regular file or cannot be examined.
STOWKEEP_API FileIdentity IdentifyFile(const char* path);

// Results of ReadCacheFile.
enum class ReadResult { kOk, kMissing, kNotRegular, kEmpty, kTooLarge, kFailed };

// Largest file the caches hold: entry sizes are int in the public interface.
inline constexpr long long kLargestEntry = 0x7FFFFFFFLL - 1;

// Reads the whole regular file at path into out. followLinks false opens with
// O_NOFOLLOW (cache files: a planted link is not followed). The open never
// blocks, so a FIFO under the name is refused rather than waited on. Files of
// kLargestEntry bytes or more are refused. out is cleared first. identity,
// when given, receives the identity of the file actually opened, taken before
// reading, so a change during the read still shows as a change later.
STOWKEEP_API ReadResult ReadCacheFile(const char* path, bool followLinks, std::string& out,
                                      FileIdentity* identity = nullptr);

// Writes size bytes to path durably: a dot-named temporary file in the same
// folder, flushed to disk, then renamed over path, so readers and a crash see
// the old content or the new one whole. A link or FIFO at path is replaced,
// never written through. Returns false (with the reason in error) when any
// step fails; the temporary file is then removed.
STOWKEEP_API bool WriteCacheFile(const std::string& path, const void* data, size_t size,
                                 std::string& error);

// Keeps the entries of folder (regular files whose names do not begin with
// ".") within limit bytes by deleting the least recently used ones (oldest
// access time) with their ".<name>.meta" records; keep is never deleted.
// Returns how many entries went.
STOWKEEP_API int TrimFolder(const std::string& folder, unsigned long long limit,
                            const std::string& keep);

// Marks the file at path as used now (its access time), without following links.
void MarkUsed(const char* path);

// Adds hits and misses to the counters kept in folder/.counters (under a
// lock, so processes sharing the folder add up). False when they cannot be
// written.
STOWKEEP_API bool AddCounters(const std::string& folder, unsigned long long hits,
                              unsigned long long misses);
// Reads the counters of folder; zeros when there are none.
STOWKEEP_API void ReadCounters(const std::string& folder, unsigned long long& hits,
                               unsigned long long& misses);

// Text of a ReadResult for log lines.
const char* DescribeRead(ReadResult result);

// Seconds since 1970 as a double, with sub-second precision.
double NowSeconds();

// Names in folder that do not begin with "." (the cache's own records and
// temporary files do), in directory order; empty when it cannot be read.
std::vector<std::string> VisibleEntryNames(const std::string& folder);

}  // namespace stowkeep
