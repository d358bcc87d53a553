// CStowkeep: the facade through which hosts reach the process-wide memory or file cache.
#pragma once

#include "stowkeep/CStowkeepBase.h"
#include "stowkeep/CacheUnit.h"
#include "stowkeep/StowkeepExport.h"

// A facade forwards every call to one process-wide cache chosen by its kind:
//   kMemory (1)   the process-wide memory cache (CMemStowkeep::Shared)
//   kFile (2)     the process-wide file cache (CFileStowkeep::Shared)
//   kFileToo (3)  the same file cache as kind 2
//   any other     no cache: every call does nothing and answers null
// The instance of a kind is made by the first facade (or other user) that
// asks for it, with that request's folder and rules; later arguments are
// ignored. Copies share the instance; destroying a facade leaves it alive.
// Thread-safe: the instances lock themselves (see CMemStowkeep for how long
// returned entries and values stay valid).
class STOWKEEP_API CStowkeep {
 public:
  static constexpr int kMemory = 1;
  static constexpr int kFile = 2;
  static constexpr int kFileToo = 3;

  // directory: the cache folder (null: "<home>/Cache", made owner-only).
  // memoryRules: age rules of the memory cache, or of the file cache's memory
  // copy. fileRules: age rules of the file cache. Texts are copied.
  CStowkeep(int kind, const char* directory = nullptr, const char* memoryRules = nullptr,
            const char* fileRules = nullptr);
  CStowkeep(const CStowkeep& other);
  CStowkeep& operator=(const CStowkeep& other);
  virtual ~CStowkeep();

  // Stores unit under name; the cache takes ownership (without a cache the
  // unit is destroyed, so it never leaks). A null unit is ignored.
  virtual void Add(const char* name, CacheUnit* unit);
  // Creates an entry from size bytes of value (0: NUL-terminated text) with
  // a lifetime of age seconds (0: the rules decide); see CMemStowkeep::Add
  // and CFileStowkeep::Add.
  virtual void Add(const char* name, const char* value, unsigned size, double age, bool flag);
  // The live entry of name, owned by the cache; null when absent, expired or
  // without a cache.
  virtual CacheUnit* Find(const char* name);
  // Removes the entry of exactly name (and its file for the file cache).
  virtual void remove(const char* name);
  // all true: everything; false: what has expired.
  virtual void RemoveAll(bool all);
  // Ignored by the memory and file caches.
  virtual void SetProxy(const char* host, unsigned short port, const char* user,
                        const char* password);
  // The content of the local file name, owned by the cache, with its byte
  // count in size; null when it cannot be read or without a cache.
  char* LoadFile(const char* name, unsigned long& size, void* extra);

  // The kind given to the constructor.
  int GetKind() const { return kind_; }
  // The cache this facade forwards to (not owned), or null.
  CStowkeepBase* GetCache() const { return impl_; }

 private:
  CStowkeepBase* impl_;
  int kind_;
};
