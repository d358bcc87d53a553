// Safe reading and durable writing of cache files on the local file system.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "stowkeep/CacheFilesInternal.h"

namespace stowkeep {

namespace {

FileIdentity FromStat(const struct stat& st) {
  FileIdentity id;
  // A non-regular file gives a default identity, which is left marked not valid.
  if (!S_ISREG(st.st_mode)) return id;
  // Modification time in nanoseconds: for example, 10 s and 5 ns give 10000000005. Together with
  // size, inode and device, a file replaced by rename counts as changed even with the same time
  // and size.
  id.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  id.size = st.st_size;
  id.inode = st.st_ino;
  id.device = st.st_dev;
  id.valid = true;
  return id;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // For example, "a" gives ".", "/a" gives "/", and "/x/y" gives "/x".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileIdentity IdentifyFile(const char* path) {
  struct stat st {};
  // stat follows links. A null, empty or unstatable path gives a default identity.
  if (path == nullptr || *path == '\0' || ::stat(path, &st) != 0) return {};
  return FromStat(st);
}

ReadResult ReadCacheFile(const char* path, bool followLinks, std::string& out,
                         FileIdentity* identity) {
  // Output is cleared first, so every failure leaves out empty and identity at its default.
  out.clear();
  if (identity != nullptr) *identity = FileIdentity{};
  if (path == nullptr || *path == '\0') return ReadResult::kMissing;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
  const int fd = ::open(path, flags);
  if (fd < 0) {
    // ENOTDIR means some part of the path is not a folder, which is treated as missing.
    if (errno == ENOENT || errno == ENOTDIR) return ReadResult::kMissing;
    // With O_NOFOLLOW, ELOOP means the last part of the path is a link, which is reported as not
    // regular.
    return errno == ELOOP ? ReadResult::kNotRegular : ReadResult::kFailed;
  }
  ReadResult result = ReadResult::kOk;
  struct stat st {};
  // fstat checks the file actually opened, so a path swapped after open cannot pass the checks.
  if (::fstat(fd, &st) != 0) {
    result = ReadResult::kFailed;
  } else if (!S_ISREG(st.st_mode)) {
    result = ReadResult::kNotRegular;
  } else if (st.st_size >= kLargestEntry) {
    result = ReadResult::kTooLarge;
  } else {
    // The identity comes from the same fstat that set the buffer size.
    if (identity != nullptr) *identity = FromStat(st);
    // Read to the end rather than trusting st_size: the file may change meanwhile.
    out.resize(static_cast<size_t>(st.st_size) + 1);
    // The buffer starts one byte larger than st_size. For example, for 100 bytes the buffer is
    // 101; reading 100 is less than asked, so the loop ends. If the file grew to 150, the first
    // read fills all 101, the buffer doubles to 202, and the next read of 49 ends the loop.
    size_t filled = 0;
    for (;;) {
      if (filled == out.size()) {
        // The buffer stops growing at kLargestEntry, so a file still growing past the limit
        // reports kTooLarge.
        if (out.size() >= static_cast<size_t>(kLargestEntry)) {
          result = ReadResult::kTooLarge;
          break;
        }
        out.resize(out.size() * 2);
      }
      const size_t asked = out.size() - filled;
      const ssize_t got = ::read(fd, out.data() + filled, asked);
      // A read interrupted by a signal is retried.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result = ReadResult::kFailed;
        break;
      }
      if (got == 0) break;
      filled += static_cast<size_t>(got);
      // A regular file gives less than asked only at its end: no read for the end.
      if (static_cast<size_t>(got) < asked) break;
    }
    // Only the bytes actually read are kept on success.
    out.resize(result == ReadResult::kOk ? filled : 0);
    // A file that gave no bytes reports kEmpty, not kOk.
    if (result == ReadResult::kOk && filled == 0) result = ReadResult::kEmpty;
  }
  ::close(fd);
  if (result != ReadResult::kOk) out.clear();
  return result;
}

bool WriteCacheFile(const std::string& path, const void* data, size_t size, std::string& error) {
  // The temporary file is in the target's own folder, so the rename stays on one file system and
  // replaces the target in one step. Its leading '.' keeps it out of TrimFolder and
  // VisibleEntryNames.
  std::string temp = FolderOf(path) + "/.stowkeep-XXXXXX";
  // mkostemp rewrites the XXXXXX in temp's own buffer, so temp then names the created file.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot create a temporary file: ") + std::strerror(errno);
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  size_t written = 0;
  bool ok = true;
  // write may store fewer bytes than asked, so the loop continues from where the last write
  // stopped.
  while (written < size) {
    const ssize_t put = ::write(fd, bytes + written, size - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = std::string("cannot write: ") + std::strerror(errno);
      ok = false;
      break;
    }
    written += static_cast<size_t>(put);
  }
  // The data must be on disk before the name points at it, or a crash could
  // leave the new name on an empty file.
  if (ok && ::fdatasync(fd) != 0) {
    error = std::string("cannot flush: ") + std::strerror(errno);
    ok = false;
  }
  // A close failure is reported only when nothing failed before it, so the first error message is
  // kept.
  if (::close(fd) != 0 && ok) {
    error = std::string("cannot close: ") + std::strerror(errno);
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    error = std::string("cannot rename into place: ") + std::strerror(errno);
    ok = false;
  }
  // On failure the temporary file is deleted. On success its name no longer exists after the
  // rename.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

int TrimFolder(const std::string& folder, unsigned long long limit, const std::string& keep) {
  struct Entry {
    std::string name;
    long long size;
    long long usedNs;
  };
  std::vector<Entry> entries;
  unsigned long long total = 0;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      // Names starting with '.' are skipped: temporary files, counters, their lock and ".meta"
      // companions.
      if (entry->d_name[0] == '.') continue;
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW means links and other non-regular entries are neither counted nor
      // removed.
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        continue;
      entries.push_back(
          {entry->d_name, static_cast<long long>(st.st_size),
           static_cast<long long>(st.st_atim.tv_sec) * 1000000000LL + st.st_atim.tv_nsec});
      total += static_cast<unsigned long long>(st.st_size);
    }
    ::closedir(dir);
  }
  if (total <= limit) return 0;
  // Least recently used entries come first. For example, with limit 100, A (60 bytes, oldest) and
  // B (50 bytes) total 110; removing A leaves 50, and the loop stops.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.usedNs < b.usedNs; });
  int removed = 0;
  for (const Entry& entry : entries) {
    if (total <= limit) break;
    const std::string path = folder + "/" + entry.name;
    // The kept entry and any entry that fails to unlink stay, and their sizes remain in the total.
    if (path == keep || ::unlink(path.c_str()) != 0) continue;
    ::unlink((folder + "/." + entry.name + ".meta").c_str());
    total -= static_cast<unsigned long long>(entry.size);
    ++removed;
  }
  return removed;
}

void MarkUsed(const char* path) {
  // UTIME_NOW sets the access time, and UTIME_OMIT leaves the modification time, so mtime-based
  // identities do not change.
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
}

namespace {

bool ParseCounters(const std::string& text, unsigned long long& hits, unsigned long long& misses) {
  // The format must match the text AddCounters writes.
  return std::sscanf(text.c_str(), "hits %llu\nmisses %llu", &hits, &misses) == 2;
}

}  // namespace

bool AddCounters(const std::string& folder, unsigned long long hits, unsigned long long misses) {
  // Zero increments return success without touching any file.
  if (hits == 0 && misses == 0) return true;
  const std::string lockPath = folder + "/.counters.lock";
  // A separate lock file is needed because WriteCacheFile replaces ".counters" by rename, and a
  // lock on the old file would not guard the new one.
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return false;
  // The exclusive flock makes the read-add-write of other processes wait for this one.
  bool ok = ::flock(lock, LOCK_EX) == 0;
  if (ok) {
    unsigned long long oldHits = 0, oldMisses = 0;
    std::string text;
    // Missing or unparsable counters start from 0.
    if (ReadCacheFile((folder + "/.counters").c_str(), false, text) == ReadResult::kOk)
      ParseCounters(text, oldHits, oldMisses);
    text = "hits " + std::to_string(oldHits + hits) + "\nmisses " +
           std::to_string(oldMisses + misses) + "\n";
    std::string error;
    ok = WriteCacheFile(folder + "/.counters", text.data(), text.size(), error);
  }
  ::close(lock);  // releases the lock
  return ok;
}

void ReadCounters(const std::string& folder, unsigned long long& hits, unsigned long long& misses) {
  // Any failure to read or parse leaves both counts at 0.
  hits = misses = 0;
  std::string text;
  if (ReadCacheFile((folder + "/.counters").c_str(), false, text) != ReadResult::kOk ||
      !ParseCounters(text, hits, misses))
    hits = misses = 0;
}

const char* DescribeRead(ReadResult result) {
  switch (result) {
    case ReadResult::kOk:
      return "read";
    case ReadResult::kMissing:
      return "missing";
    case ReadResult::kNotRegular:
      return "not a regular file";
    case ReadResult::kEmpty:
      return "empty";
    case ReadResult::kTooLarge:
      return "2 GB or larger";
    case ReadResult::kFailed:
      return "unreadable";
  }
  // A value outside the listed enumerators is also described as "unreadable".
  return "unreadable";
}

double NowSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // This is wall-clock time in seconds with a fractional part, so it moves if the system clock is
  // set.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<std::string> VisibleEntryNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      // No stat is done, so folders and links are listed too, in the order readdir gives them.
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  return names;
}

}  // namespace stowkeep
