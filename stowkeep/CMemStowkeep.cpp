// CMemStowkeep: entries in a case-insensitive ordered map under the instance's lock.
#include "stowkeep/CMemStowkeep.h"

#include <cstring>

#include "common/NoCase.h"
#include "sealvault/Debug.h"
#include "stowkeep/CacheFilesInternal.h"

namespace {

// Lifetime of a loaded file when no rule gives one.
constexpr double kLoadedFileAge = 60000;

// name (length bytes) with ASCII letters folded to lower case, in a buffer
// of the calling thread that the next call reuses.
const std::string& Folded(const char* name, size_t length) {
  // The buffer is thread_local, so threads folding names at the same time never share it; the
  // returned reference holds only until this thread's next Folded call, which is why callers copy
  // it or use it at once.
  thread_local std::string folded;
  folded.assign(name, length);
  // Each byte goes through FoldAscii on its own, cast to unsigned char first so bytes above 127
  // are not passed as negative values.
  for (char& c : folded) c = static_cast<char>(corvane::FoldAscii(static_cast<unsigned char>(c)));
  return folded;
}

// Needs a non-null, NUL-terminated name; every caller here checks for null before folding.
const std::string& Folded(const char* name) { return Folded(name, std::strlen(name)); }

}  // namespace

CMemStowkeep::CMemStowkeep(const char* directory, const char* rules)
    : CStowkeepBase(directory, rules) {}

// Clearing inside the destructor body destroys every owned CacheUnit while the lock is held,
// before the base and its lock are destroyed.
CMemStowkeep::~CMemStowkeep() {
  std::lock_guard guard(Lock());
  entries_.clear();
}

CMemStowkeep* CMemStowkeep::Shared(const char* directory, const char* rules) {
  // A function-local static is initialised exactly once even when threads race, so the arguments
  // of later calls are ignored.
  static CMemStowkeep instance(directory, rules);
  return &instance;
}

CacheUnit* CMemStowkeep::Find(const char* name) {
  if (name == nullptr) return nullptr;
  // The lock is recursive, so LoadFile, CopyValue and SetEntryAge can call Find while already
  // holding it.
  std::lock_guard guard(Lock());
  try {
    const auto found = entries_.find(Folded(name));
    if (found == entries_.end()) return nullptr;
    // Erasing the map slot destroys the expired CacheUnit through its unique_ptr, so no pointer to
    // it may be handed out.
    if (found->second->IsExpired(true)) {
      entries_.erase(found);
      return nullptr;
    }
    return found->second.get();
  } catch (...) {
    return nullptr;
  }
}

void CMemStowkeep::Add(const char* name, CacheUnit* unit) {
  if (unit == nullptr) return;
  // Ownership is taken before any check, so every early return and every exception below destroys
  // the unit instead of leaking it.
  std::unique_ptr<CacheUnit> owned(unit);
  if (name == nullptr) return;
  std::lock_guard guard(Lock());
  try {
    const std::string& key = Folded(name);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
      // Without this release, owned's destructor would delete the very unit the map still holds,
      // leaving the map with a dangling pointer.
      if (found->second.get() == unit) {
        owned.release();  // already ours: keep it as it is
        return;
      }
      // Assigning over the slot destroys the earlier entry of that name.
      found->second = std::move(owned);
    } else {
      // emplace copies key out of the thread's folding buffer into the map.
      entries_.emplace(key, std::move(owned));
    }
  } catch (...) {
    // The entry is destroyed with owned; the map is unchanged.
  }
}

void CMemStowkeep::Add(const char* name, const void* value, unsigned size, double age, bool flag) {
  if (name == nullptr) return;
  // This check runs before the lock is taken, and it keeps the size within reach of the int cast
  // below.
  if (size >= stowkeep::kLargestEntry) {
    Debug d("CMemStowkeep::Add");
    d.logerror("CacheBase", __LINE__, "Value of %u bytes for %s is too large to cache\n", size,
               name);
    return;
  }
  std::lock_guard guard(Lock());
  try {
    // With age 0 the rules decide, but with flag true only when a "url" rule exists. For example,
    // flag true, age 0 and no "url" rule leave age at 0, and nothing is stored.
    if (age == 0 && (!flag || HasRule("url"))) age = GetDefaultAge(name);
    if (age == 0) return;
    // flag true gives the unit no name, so it is tied to no file. The nested Add takes the
    // recursive lock again and owns the new unit, even when it returns early.
    Add(name, new CacheUnit(flag ? nullptr : name, value, static_cast<int>(size), age));
  } catch (...) {
  }
}

void CMemStowkeep::remove(const char* name, int length) {
  if (name == nullptr) return;
  std::lock_guard guard(Lock());
  try {
    // A length of 0 or less selects the exact entry. CStowkeep passes -1 and CXMLMgr passes 0.
    if (length <= 0) {
      const auto found = entries_.find(Folded(name));
      if (found != entries_.end()) entries_.erase(found);
      return;
    }
    // The prefix is clamped to the name's own length. For example, "Abc" with length 10 gives
    // prefix 3.
    const size_t prefix = std::min(static_cast<size_t>(length), std::strlen(name));
    // This is a copy, not a reference, because Folded's buffer is reused by the next call on this
    // thread.
    const std::string wanted = Folded(name, prefix);
    // Keys beginning with the prefix are contiguous in the map's order.
    auto it = entries_.lower_bound(wanted);
    // compare(0, prefix, wanted) compares the key's first prefix bytes with wanted. A key shorter
    // than the prefix never matches.
    while (it != entries_.end() && it->first.compare(0, prefix, wanted) == 0)
      it = entries_.erase(it);
  } catch (...) {
  }
}

void CMemStowkeep::RemoveAll(bool all) {
  Debug d("CMemStowkeep::RemoveAll");
  std::lock_guard guard(Lock());
  try {
    // Expired entries are checked with IsExpired(false), where Find passes true. erase returns the
    // next iterator, so removing during the walk is valid.
    if (all) {
      entries_.clear();
      return;
    }
    for (auto it = entries_.begin(); it != entries_.end();)
      it = it->second->IsExpired(false) ? entries_.erase(it) : std::next(it);
  } catch (...) {
  }
}

char* CMemStowkeep::LoadFile(const char* name, unsigned long& size, void* /*extra*/) {
  // size is zeroed first, so every null return leaves it at 0.
  size = 0;
  if (name == nullptr) return nullptr;
  std::lock_guard guard(Lock());
  try {
    // A live cached entry is served without touching the disk.
    if (CacheUnit* unit = Find(name)) {
      size = unit->GetSize();
      return static_cast<char*>(unit->GetValue());
    }
    std::string content;
    stowkeep::FileIdentity identity;
    // Links are followed (true), and identity is filled only when the read succeeds.
    const stowkeep::ReadResult result = stowkeep::ReadCacheFile(name, true, content, &identity);
    if (result != stowkeep::ReadResult::kOk) {
      // A missing file returns null quietly. Empty, non-regular, oversized and unreadable files
      // are logged.
      if (result != stowkeep::ReadResult::kMissing) {
        Debug d("CMemStowkeep::LoadFile");
        d.logerror("CacheBase", __LINE__, "Cannot load %s: %s\n", name,
                   stowkeep::DescribeRead(result));
      }
      return nullptr;
    }
    double age = GetDefaultAge(name);
    // A rule of 0 or a negative rule gives the fixed lifetime here, so a loaded file never becomes
    // a non-expiring entry.
    if (age <= 0) age = kLoadedFileAge;
    auto loaded =
        std::make_unique<CacheUnit>(name, content.data(), static_cast<int>(content.size()), age);
    // The identity comes from the same fstat as the read, so later changes to the file are
    // measured against the content actually cached.
    loaded->SetFileTime(identity);
    Add(name, loaded.release());
    // The entry is looked up again instead of using the released pointer: if Add caught an
    // exception, it has already destroyed that unit.
    CacheUnit* unit = Find(name);
    if (unit == nullptr) return nullptr;
    size = unit->GetSize();
    return static_cast<char*>(unit->GetValue());
  } catch (...) {
    size = 0;
    return nullptr;
  }
}

// The arguments are unused.
void CMemStowkeep::SetProxy(const char*, unsigned short, const char*, const char*) {}

int CMemStowkeep::PurgeExpired() {
  Debug d("CMemStowkeep::PurgeExpired");
  std::lock_guard guard(Lock());
  int count = 0;
  try {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second->IsExpired(false)) {
        const char* name = it->second->GetName();
        // When the unit's name is empty, the folded key is logged in its place.
        d.print("purging memory cache %s\n", *name != '\0' ? name : it->first.c_str());
        it = entries_.erase(it);
        ++count;
      } else {
        ++it;
      }
    }
  } catch (...) {
  }
  return count;
}

// The count is taken under the lock and includes entries that expired but were never looked up or
// purged.
size_t CMemStowkeep::GetCount() {
  std::lock_guard guard(Lock());
  return entries_.size();
}

bool CMemStowkeep::CopyValue(const char* name, std::string& out) {
  std::lock_guard guard(Lock());
  try {
    CacheUnit* unit = Find(name);
    if (unit == nullptr) return false;
    // The copy is made while the lock is still held, so no other thread can destroy the value
    // between Find and assign. out is changed only on success.
    out.assign(static_cast<const char*>(unit->GetValue()), unit->GetSize());
    return true;
  } catch (...) {
    return false;
  }
}

bool CMemStowkeep::SetEntryAge(const char* name, double age) {
  std::lock_guard guard(Lock());
  try {
    // Find also drops an expired entry, so only a live entry gets the new age.
    CacheUnit* unit = Find(name);
    if (unit == nullptr) return false;
    unit->SetAge(age);
    return true;
  } catch (...) {
    return false;
  }
}
