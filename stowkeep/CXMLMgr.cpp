// CXMLMgr: parse once under the process-wide lock, serve from the shared memory cache.
#include "stowkeep/CXMLMgr.h"

#include <memory>
#include <mutex>

#include "sealvault/Debug.h"
#include "stowkeep/CacheFilesInternal.h"
#include "stowkeep/ObjectCacheUnit.h"
#include "treeloom/ParserBase.h"

namespace {

// One lock for every manager of the process: they all share one cache.
std::recursive_mutex& ManagersLock() {
  // The lock is created on first use and shared by every manager in the process.
  static std::recursive_mutex lock;
  return lock;
}

using ParserUnit = ObjectCacheUnit<ParserBase>;

}  // namespace

// If the shared cache already exists, its folder and rules are kept. Otherwise it is made with the
// default folder and no rules.
CXMLMgr::CXMLMgr(int kind, bool keepLifetime)
    : cache_(CMemStowkeep::Shared(nullptr, nullptr)), kind_(kind), keepLifetime_(keepLifetime) {}

CXMLMgr::~CXMLMgr() {
  std::lock_guard guard(ManagersLock());
  // RemoveAll(true) empties the shared cache, including other managers' entries and those of any
  // other user of CMemStowkeep::Shared.
  cache_->RemoveAll(true);
}

void CXMLMgr::PurgeExpired() {
  std::lock_guard guard(ManagersLock());
  cache_->PurgeExpired();
}

ParserBase* CXMLMgr::Find(const char* path) {
  if (path == nullptr) return nullptr;
  std::lock_guard guard(ManagersLock());
  try {
    // dynamic_cast yields null for entries that hold no parser, and such entries, like units with
    // a null object, fall through to a fresh parse.
    if (auto* unit = dynamic_cast<ParserUnit*>(cache_->Find(path))) {
      if (unit->GetObject() != nullptr) return unit->GetObject();
    }
    std::unique_ptr<ParserBase> parser(MakeTreeloom(kind_, 0));
    if (!parser) return nullptr;
    // Taken before parsing: a change during the parse must show as a change.
    const CacheFileTime before = stowkeep::IdentifyFile(path);
    // A Load result of 0 means failure. The unique_ptr then destroys the parser, and nothing is
    // cached.
    if (parser->Load(path) == 0) {
      Debug d("CXMLMgr::Find");
      d.logerror("XMLStowkeep", __LINE__, "CXMLMgr::Find - Error parsing XML file %s: %s\n", path,
                 parser->GetLastError());
      return nullptr;
    }
    // The raw pointer is saved before release, because Store hands ownership to the cache.
    ParserBase* result = parser.get();
    Store(path, parser.release(), before);
    return result;
  } catch (...) {
    return nullptr;
  }
}

void CXMLMgr::Store(const char* path, ParserBase* parser, const CacheFileTime& fileTime) {
  auto unit = std::make_unique<ParserUnit>(path, parser, kParsedAge);
  unit->SetFileTime(fileTime);
  // The entry watches fileTime, so a file changed after that moment makes the entry count as
  // changed.
  cache_->Add(path, unit.release());
}

void CXMLMgr::Add(const char* path, ParserBase* parser) {
  if (parser == nullptr) return;
  // Ownership is taken first, so a null path destroys the parser instead of leaking it.
  std::unique_ptr<ParserBase> owned(parser);
  if (path == nullptr) return;
  std::lock_guard guard(ManagersLock());
  // The file identity is taken now, because the parse happened outside this manager.
  Store(path, owned.release(), stowkeep::IdentifyFile(path));
}

void CXMLMgr::Add(const char* path, CacheUnit* unit) {
  std::lock_guard guard(ManagersLock());
  cache_->Add(path, unit);
}

void CXMLMgr::Delete(const char* path) {
  std::lock_guard guard(ManagersLock());
  // A length of 0 selects the entry with exactly this path.
  cache_->remove(path, 0);
}

void CXMLMgr::RemoveAll(bool) {
  std::lock_guard guard(ManagersLock());
  cache_->RemoveAll(true);
}

void CXMLMgr::Release(const char* path) {
  if (keepLifetime_ || path == nullptr) return;
  std::lock_guard guard(ManagersLock());
  // A path that is not cached is ignored, since SetEntryAge's false result is not used.
  cache_->SetEntryAge(path, kReleasedAge);
}
