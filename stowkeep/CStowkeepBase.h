// CStowkeepBase: what every cache shares: its folder, its age rules, file naming and its lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/KVMapImp.h"
#include "common/StringMap.h"
#include "stowkeep/CacheUnit.h"
#include "stowkeep/StowkeepExport.h"

// The abstract base of the memory, file and HTTP caches.
//
// Age rules: a form-encoded text of key=seconds pairs ("xsd=3600&default=60")
// given to the constructor. A key's lifetime comes from the rule for its
// folder part, else for its extension, else "default", else 0.
//
// Threading: every derived cache guards its containers and files with Lock(),
// a re-entrant lock, so one instance may be called from any number of
// threads. The base's own operations take no lock; they are called by the
// derived caches inside their locked sections. Not copyable.
class STOWKEEP_API CStowkeepBase {
 public:
  // directory: the cache folder, used as given (not created); null: the
  // folder "Cache" under the installation home folder, created owner-only
  // (0700) when missing (a failure is logged, later writes then fail).
  // rules: the age rule text, or null for none. Both are copied.
  CStowkeepBase(const char* directory, const char* rules);
  virtual ~CStowkeepBase();
  CStowkeepBase(const CStowkeepBase&) = delete;
  CStowkeepBase& operator=(const CStowkeepBase&) = delete;

  // The live entry of name, still owned by the cache; null when absent or
  // expired (an expired entry is destroyed).
  virtual CacheUnit* Find(const char* name) = 0;
  // Stores unit under name; the cache takes ownership. See each cache for
  // null names and units.
  virtual void Add(const char* name, CacheUnit* unit) = 0;
  // Creates an entry from size bytes of value (0: NUL-terminated text) with a
  // lifetime of age seconds (0: the rules decide). flag: true when the value
  // does not stand for a local file (content fetched from a URL).
  virtual void Add(const char* name, const void* value, unsigned size, double age, bool flag) = 0;
  // Removes the entry of name (length 0 or less) or every entry whose name
  // begins with the first length bytes of name.
  virtual void remove(const char* name, int length) = 0;
  // all true: removes everything; false: only what has expired.
  virtual void RemoveAll(bool all) = 0;
  // The cached content of name with its byte count in size, owned by the
  // cache; null when it cannot be had. extra: see each cache.
  virtual char* LoadFile(const char* name, unsigned long& size, void* extra) = 0;
  // The proxy for caches that fetch; port is a full 16-bit port number.
  virtual void SetProxy(const char* host, unsigned short port, const char* user,
                        const char* password) = 0;
  // Destroys expired entries and returns how many went.
  virtual int PurgeExpired() = 0;

  // Find(name)'s value, or null.
  void* FindValue(const char* name);
  // RemoveAll(false).
  void CleanCache();
  // The cache folder; owned by the cache.
  const char* GetCacheDir() const;
  // Caches that keep files hold their folder's entries within bytes (0, the
  // default: no limit): after each write the least recently used entries
  // go. Lookups then mark the entries they use.
  void SetSizeLimit(unsigned long long bytes) { sizeLimit_ = bytes; }
  unsigned long long GetSizeLimit() const { return sizeLimit_; }

 protected:
  // Lifetime in seconds for key from the rules (a leading "get " is skipped);
  // 0 without rules or without a matching rule.
  double GetDefaultAge(const char* key);
  // True when the rules hold a rule named name with a value.
  bool HasRule(const char* name) const;
  // out becomes the path of key's file in the opaque form: the cache folder,
  // "/", and the reversible file-name encoding of key. Returns out's text.
  const char* GetCacheFileName(const char* key, std::string& out);
  // out becomes the path of key's file in the digest form: the cache folder,
  // "/", the SHA-1 of key followed by extra (NUL-terminated, may be null),
  // and "." with key's extension when it has one. Returns out's text.
  const char* GetCacheFileName(const char* key, const char* extra, std::string& out);
  // As above with extraLength bytes of extra, which may hold NUL bytes.
  const char* GetCacheFileName(const char* key, const void* extra, size_t extraLength,
                               std::string& out);
  // Marks the file at path (links not followed) as used now when there is a
  // size limit; does nothing otherwise. Writes no content.
  void TouchFile(const char* path);
  // With a size limit, removes the least recently used entries of the folder
  // beyond it, never keep (the entry just written).
  void EnforceSizeLimit(const std::string& keep);
  // The lock of this instance.
  std::recursive_mutex& Lock() { return lock_; }

 private:
  std::string directory_;
  std::unique_ptr<KVMapImp<StringMap>> rules_;
  std::recursive_mutex lock_;
  std::atomic<unsigned long long> sizeLimit_{0};
};
