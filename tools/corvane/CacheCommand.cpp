// The "cache" verb: documents fetched through CHTTPStowkeep, the cache folder listed and purged.
#include "CacheCommand.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "LibraryLog.h"
#include "stowkeep/CHTTPStowkeep.h"
#include "stowkeep/CacheFilesInternal.h"

namespace corvanetool {

namespace {

// Printed by --help with exit status 0. Its exit-status section matches the values Usage, Get and
// Purge return.
constexpr const char* kCacheUsage =
    "Usage: corvane cache get [--dir DIR] [--age SECONDS] [--max-bytes N] [--no-revalidate]\n"
    "                         [-v] URL\n"
    "       corvane cache ls [--dir DIR]\n"
    "       corvane cache purge [--all] [--dir DIR]\n"
    "  get    writes the document at URL to standard output, from the cache folder\n"
    "         while it is younger than --age seconds (default 3600), else from the\n"
    "         network (a stale copy with an ETag or Last-Modified is revalidated\n"
    "         unless --no-revalidate); -v says on standard error where it came from;\n"
    "         --max-bytes keeps the folder within N bytes, least recently used first out\n"
    "  ls     one line per entry: file name, size in bytes, lifetime left in seconds\n"
    "         (\"stale\" when run out, \"forever\" for standards documents), URL;\n"
    "         then \"total: E entries, B bytes, H hits, M misses\" (hits and misses of\n"
    "         every get and host that used the folder)\n"
    "  purge  removes the stale entries, or with --all every entry\n"
    "  --dir DIR  the cache folder (default: Cache under the installation home,\n"
    "             made owner-only when missing)\n"
    "Exit status: 0 success, 1 the document could not be had (no reply, or a\n"
    "status other than 2xx), 2 a bad command line.\n";

// Options that take a value are marked true. Only dir, age and max-bytes are later read with
// Value.
const std::vector<OptionSpec> kCacheOptions = {
    {0, "dir", true},  {0, "age", true},        {0, "no-revalidate", false}, {0, "max-bytes", true},
    {0, "all", false}, {'v', "verbose", false}, {'h', "help", false},
};

// Returns 2, the bad-command-line status, so callers can write "return Usage(...)".
int Usage(const std::string& message) {
  std::cerr << "corvane cache: " << message << " (see --help)\n";
  return 2;
}

int Get(const CommandLine& line, const char* dir) {
  // Operand 0 is the sub-verb "get", so exactly two operands means exactly one URL.
  if (line.Operands().size() != 2)
    return Usage(line.Operands().size() < 2 ? "no URL given" : "more than one URL given");
  const std::string& url = line.Operands()[1];
  if (strncasecmp(url.c_str(), "http", 4) != 0) return Usage("not an http or https URL: " + url);
  double age = 3600;
  if (const auto text = line.Value("age")) {
    char* end = nullptr;
    errno = 0;
    // The value must be a finite, non-negative number with no trailing text and no range error.
    // For example, "90" gives 90, "1e3" gives 1000, and "90s" stops at 's' and is refused.
    age = std::strtod(text->c_str(), &end);
    if (text->empty() || *end != '\0' || errno != 0 || !std::isfinite(age) || age < 0)
      return Usage("--age: expected a number of seconds, got '" + *text + "'");
  }
  unsigned long long limit = 0;
  if (const auto text = line.Value("max-bytes")) {
    char* end = nullptr;
    errno = 0;
    // strtoull accepts a leading '-' and negates the result, so "-1" would become the largest
    // value. The explicit '-' check refuses it instead.
    limit = std::strtoull(text->c_str(), &end, 10);
    if (text->empty() || *end != '\0' || errno != 0 || (*text)[0] == '-')
      return Usage("--max-bytes: expected a number of bytes, got '" + *text + "'");
  }
  const bool verbose = line.Has("verbose");
  LibraryLog log(!verbose);
  CHTTPStowkeep cache(dir, nullptr, nullptr, age, 0);
  if (line.Has("no-revalidate")) cache.SetProperty("Revalidate", "0");
  // The limit stays 0 when --max-bytes is absent.
  cache.SetSizeLimit(limit);
  unsigned long size = 0;
  // LoadFile returns null on failure and otherwise sets size to the body's length.
  const char* body = cache.LoadFile(url.c_str(), size, nullptr);
  if (body == nullptr) {
    // The first error logged by the library is the reason shown. Without one, a generic message
    // names the URL.
    const std::string reason = log.FirstError();
    std::cerr << "corvane cache get: " << (reason.empty() ? "cannot get " + url : reason) << "\n";
    return 1;
  }
  // fwrite with the size, not a string write, so bodies containing NUL bytes come out whole.
  std::fwrite(body, 1, size, stdout);
  std::fflush(stdout);
  if (verbose) {
    std::cerr << "corvane cache get: " << size << " bytes "
              << (cache.LastFromCache() ? "from disk (" + cache.GetFilePath(url.c_str()) + ")"
                                        : std::string("from the network"))
              << "\n";
  }
  return 0;
}

int List(const CommandLine& line, const char* dir) {
  if (line.Operands().size() != 1) return Usage("unexpected operand " + line.Operands()[1]);
  // Listing and purging need no freshness age, so 0 is passed.
  CHTTPStowkeep cache(dir, nullptr, nullptr, 0, 0);
  unsigned long long bytes = 0, hits = 0, misses = 0;
  const std::vector<CHTTPStowkeep::EntryInfo> entries = cache.ListEntries();
  for (const CHTTPStowkeep::EntryInfo& entry : entries) {
    bytes += static_cast<unsigned long long>(entry.size);
    std::string left = "forever";
    // A lifetime is printed as whole seconds, so 12.7 shows as 12. Zero or less shows "stale".
    if (!entry.forever)
      left = entry.secondsLeft > 0 ? std::to_string(static_cast<long long>(entry.secondsLeft))
                                   : "stale";
    std::cout << entry.file << "\t" << entry.size << "\t" << left << "\t"
              << (entry.url.empty() ? "-" : entry.url) << "\n";
  }
  // Hits and misses are counters kept in the cache folder, not in this process.
  stowkeep::ReadCounters(cache.GetCacheDir(), hits, misses);
  std::cout << "total: " << entries.size() << " entries, " << bytes << " bytes, " << hits
            << " hits, " << misses << " misses\n";
  return 0;
}

int Purge(const CommandLine& line, const char* dir) {
  if (line.Operands().size() != 1) return Usage("unexpected operand " + line.Operands()[1]);
  CHTTPStowkeep cache(dir, nullptr, nullptr, 0, 0);
  // Entries are counted before and after, and the difference is reported as the number removed.
  const size_t before = cache.ListEntries().size();
  if (line.Has("all")) {
    cache.RemoveAll(true);
  } else {
    cache.RemoveStale();
  }
  const size_t after = cache.ListEntries().size();
  // std::min keeps the unsigned subtraction from wrapping if entries were added between the two
  // listings.
  std::cout << "removed " << before - std::min(before, after) << " of " << before << " entries\n";
  // --all ends with status 1 when entries remain. Purging only stale entries always returns 0.
  return after > 0 && line.Has("all") ? 1 : 0;
}

}  // namespace

// Runs in order: parse, then --help, then the sub-verb check, then a refusal of options that
// belong to another sub-verb, before dispatching.
int RunCache(int argc, char** argv, int first) {
  CommandLine line;
  if (!line.Parse(argc, argv, first, kCacheOptions)) return Usage(line.Error());
  if (line.Has("help")) {
    std::cout << kCacheUsage;
    return 0;
  }
  if (line.Operands().empty()) return Usage("no sub-verb given (get, ls or purge)");
  const std::optional<std::string> folder = line.Value("dir");
  // Without --dir a null folder is passed to the cache.
  const char* dir = folder ? folder->c_str() : nullptr;
  const std::string& sub = line.Operands()[0];
  if (sub != "get" && (line.Has("age") || line.Has("no-revalidate") || line.Has("verbose") ||
                       line.Has("max-bytes")))
    return Usage("--age, --max-bytes, --no-revalidate and -v belong to get");
  if (sub != "purge" && line.Has("all")) return Usage("--all belongs to purge");
  if (sub == "get") return Get(line, dir);
  if (sub == "ls") return List(line, dir);
  if (sub == "purge") return Purge(line, dir);
  return Usage("unknown sub-verb '" + sub + "' (get, ls or purge)");
}

}  // namespace corvanetool
