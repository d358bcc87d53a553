// CStowkeep: forwarding to the process-wide cache of the facade's kind.
#include "stowkeep/CStowkeep.h"

#include <memory>

#include "stowkeep/CFileStowkeep.h"
#include "stowkeep/CMemStowkeep.h"

// For any kind other than the three constants, impl_ stays null and every call becomes a no-op.
CStowkeep::CStowkeep(int kind, const char* directory, const char* memoryRules,
                     const char* fileRules)
    : impl_(nullptr), kind_(kind) {
  if (kind == kMemory) {
    impl_ = CMemStowkeep::Shared(directory, memoryRules);
  } else if (kind == kFile || kind == kFileToo) {
    // The file cache gets both rule texts: its own and the one for its memory copy.
    impl_ = CFileStowkeep::Shared(directory, fileRules, memoryRules);
  }
}

// The default copy duplicates the pointer, so copies forward to the same process-wide instance.
CStowkeep::CStowkeep(const CStowkeep& other) = default;
CStowkeep& CStowkeep::operator=(const CStowkeep& other) = default;
CStowkeep::~CStowkeep() = default;

void CStowkeep::Add(const char* name, CacheUnit* unit) {
  if (impl_ != nullptr) {
    impl_->Add(name, unit);
  } else {
    // Without a cache, the unit is destroyed here, so ownership passes as promised either way.
    std::unique_ptr<CacheUnit> discarded(unit);
  }
}

void CStowkeep::Add(const char* name, const char* value, unsigned size, double age, bool flag) {
  if (impl_ != nullptr) impl_->Add(name, value, size, age, flag);
}

CacheUnit* CStowkeep::Find(const char* name) {
  return impl_ != nullptr ? impl_->Find(name) : nullptr;
}

void CStowkeep::remove(const char* name) {
  // -1 selects removal of the entry with exactly this name.
  if (impl_ != nullptr) impl_->remove(name, -1);
}

void CStowkeep::RemoveAll(bool all) {
  if (impl_ != nullptr) impl_->RemoveAll(all);
}

void CStowkeep::SetProxy(const char* host, unsigned short port, const char* user,
                         const char* password) {
  if (impl_ != nullptr) impl_->SetProxy(host, port, user, password);
}

char* CStowkeep::LoadFile(const char* name, unsigned long& size, void* extra) {
  // size is zeroed here, so it reads 0 when there is no cache to do it.
  size = 0;
  return impl_ != nullptr ? impl_->LoadFile(name, size, extra) : nullptr;
}
