// CHTTPStowkeep: listing the cache folder and removing stale entries, for tools and hosts.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "sealvault/Debug.h"
#include "stowkeep/CHTTPStowkeep.h"
#include "stowkeep/CacheFilesInternal.h"
#include "stowkeep/HttpEntryInternal.h"

std::vector<CHTTPStowkeep::EntryInfo> CHTTPStowkeep::ListEntries() {
  std::vector<EntryInfo> entries;
  // The lock is held for the whole scan, so entries are not added or removed by this cache while
  // the listing is read.
  std::lock_guard guard(Lock());
  // Any exception ends the scan quietly; the entries gathered so far are still sorted and
  // returned.
  try {
    const std::string folder = GetCacheDir();
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        // Dot-named files are the cache's own records and temporary files, not entries.
        if (entry->d_name[0] == '.') continue;
        const std::string path = folder + "/" + entry->d_name;
        struct stat st {};
        // lstat does not follow links, so links and other non-regular files are left out.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        EntryInfo info;
        info.file = entry->d_name;
        info.size = st.st_size;
        stowkeep::HttpEntryRecord record;
        const bool recorded = stowkeep::ReadRecord(path, record);
        if (recorded) info.url = record.url;
        // Without a record, the lifetime comes from StorageAge and the entry is never marked
        // forever.
        const double age = recorded ? record.age : StorageAge(path);
        // A record without lifetime belongs to a standards body's document.
        info.forever = recorded && (age <= 0 || IsStandardFile(record.url.c_str()));
        const double modified =
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        // With a lifetime of 3600 and a file written 1000 seconds ago, 2600 seconds are left; a
        // negative value means the entry is overdue.
        info.secondsLeft = age - (stowkeep::NowSeconds() - modified);
        entries.push_back(std::move(info));
      }
      ::closedir(dir);
    }
  } catch (...) {
  }
  // readdir gives no useful order, so entries are sorted by file name.
  std::sort(entries.begin(), entries.end(),
            [](const EntryInfo& a, const EntryInfo& b) { return a.file < b.file; });
  return entries;
}

int CHTTPStowkeep::RemoveStale() {
  Debug d("CHTTPStowkeep::RemoveStale");
  std::lock_guard guard(Lock());
  int removed = 0;
  for (const EntryInfo& entry : ListEntries()) {
    // Entries with exactly 0 seconds left count as stale and are removed.
    if (entry.forever || entry.secondsLeft > 0) continue;
    const std::string path = std::string(GetCacheDir()) + "/" + entry.file;
    d.print("Removing file %s.\n", path.c_str());
    // Only entry files actually deleted are counted; the record is unlinked either way and its
    // result is ignored.
    if (::unlink(path.c_str()) == 0) ++removed;
    ::unlink(stowkeep::RecordPath(path).c_str());
  }
  return removed;
}
