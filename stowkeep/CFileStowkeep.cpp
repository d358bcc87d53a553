// CFileStowkeep: the memory copy in front, one durable file per key behind it.
#include "stowkeep/CFileStowkeep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sealvault/Crypto.h"
#include "sealvault/Debug.h"
#include "stowkeep/CacheFilesInternal.h"

CFileStowkeep::CFileStowkeep(const char* directory, const char* fileRules, const char* memoryRules)
    : CStowkeepBase(directory, fileRules),
      memory_(std::make_unique<CMemStowkeep>(GetCacheDir(), memoryRules)) {}

CFileStowkeep::~CFileStowkeep() = default;

CFileStowkeep* CFileStowkeep::Shared(const char* directory, const char* fileRules,
                                     const char* memoryRules) {
  static CFileStowkeep instance(directory, fileRules, memoryRules);
  return &instance;
}

std::string CFileStowkeep::GetFilePath(const char* name) {
  std::string path;
  GetCacheFileName(name, nullptr, path);
  return path;
}

CacheUnit* CFileStowkeep::Find(const char* name) {
  if (name == nullptr) return nullptr;
  if (CacheUnit* unit = memory_->Find(name)) {
    // Naming the file costs a digest; only a size limit needs the file marked.
    if (GetSizeLimit() != 0) TouchFile(GetFilePath(name).c_str());
    return unit;
  }
  std::lock_guard guard(Lock());
  try {
    const std::string path = GetFilePath(name);
    std::string content;
    const stowkeep::ReadResult result = stowkeep::ReadCacheFile(path.c_str(), false, content);
    if (result != stowkeep::ReadResult::kOk) {
      if (result != stowkeep::ReadResult::kMissing) {
        Debug d("CFileStowkeep::Find");
        d.logerror("CacheBase", __LINE__, "Cache file %s for %s is %s: treated as a miss\n",
                   path.c_str(), name, stowkeep::DescribeRead(result));
      }
      return nullptr;
    }
    memory_->Add(name, content.data(), static_cast<unsigned>(content.size()), 0, false);
    CacheUnit* unit = memory_->Find(name);
    if (unit != nullptr) TouchFile(path.c_str());
    return unit;
  } catch (...) {
    return nullptr;
  }
}

void CFileStowkeep::Add(const char* name, CacheUnit* unit) { memory_->Add(name, unit); }

void CFileStowkeep::Add(const char* name, const void* value, unsigned size, double age, bool flag) {
  if (name == nullptr) return;
  memory_->Add(name, value, size, age, flag);
  std::lock_guard guard(Lock());
  try {
    if (age == 0) age = GetDefaultAge(name);
    if (age <= 0) return;
    const size_t length =
        size > 0 ? size : (value != nullptr ? std::strlen(static_cast<const char*>(value)) : 0);
    if (length >= static_cast<size_t>(stowkeep::kLargestEntry)) return;  // logged by the copy
    const std::string path = GetFilePath(name);
    std::string error;
    if (!stowkeep::WriteCacheFile(path, value != nullptr ? value : "", length, error)) {
      Debug d("CFileStowkeep::Add");
      d.logerror("CacheBase", __LINE__, "Cannot write cache file %s: %s\n", path.c_str(),
                 error.c_str());
    } else {
      EnforceSizeLimit(path);
    }
  } catch (...) {
  }
}

void CFileStowkeep::remove(const char* name, int /*length*/) {
  if (name == nullptr) return;
  memory_->remove(name, -1);
  std::lock_guard guard(Lock());
  try {
    ::unlink(GetFilePath(name).c_str());
  } catch (...) {
  }
}

void CFileStowkeep::RemoveAll(bool all) {
  Debug d("CFileStowkeep::RemoveAll");
  memory_->RemoveAll(true);
  std::lock_guard guard(Lock());
  try {
    const std::string folder = GetCacheDir();
    const std::vector<std::string> names = stowkeep::VisibleEntryNames(folder);
    const double now = stowkeep::NowSeconds();
    Crypto crypto(nullptr, nullptr, 0);
    for (const std::string& name : names) {
      const std::string path = folder + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (all) {
        d.print("Removing cache file %s\n", path.c_str());
        ::unlink(path.c_str());
        continue;
      }
      const char* key =
          crypto.DecodeOpaque(name.c_str(), static_cast<int>(name.size() + 1), nullptr, true);
      const double age = GetDefaultAge(key);
      const double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
      if (age >= 0 && now - modified > age) {
        d.print("Removing file %s.\n", path.c_str());
        ::unlink(path.c_str());
      }
    }
  } catch (...) {
    d.logerror("CacheBase", __LINE__, "Exception occurred while cleaning up cache...\n");
  }
}

char* CFileStowkeep::LoadFile(const char* name, unsigned long& size, void* extra) {
  return memory_->LoadFile(name, size, extra);
}

void CFileStowkeep::SetProxy(const char*, unsigned short, const char*, const char*) {}

int CFileStowkeep::PurgeExpired() { return 0; }
