// CFileStowkeep: values kept in memory and written durably to files in the cache folder.
#pragma once

#include <memory>
#include <string>

#include "stowkeep/CMemStowkeep.h"
#include "stowkeep/CStowkeepBase.h"

// Each value with a lifetime is written to one file per key in the cache
// folder (the folder, "/", the SHA-1 digest of the key and "." with the key's
// extension), where it outlives the process; a memory copy with its own rules
// serves repeated lookups. Files are written to a dot-named temporary file in
// the cache folder, flushed to disk and renamed over the old name, so a
// process killed at any instant leaves the old file or the new one whole.
// Cache files are read without following links and only when they are
// regular files; an empty, unreadable or non-regular file is a miss. Names
// beginning with "." are never entries. Thread-safe as CMemStowkeep; several
// processes may share one folder.
class STOWKEEP_API CFileStowkeep : public CStowkeepBase {
 public:
  // directory as for CStowkeepBase; fileRules decide which values are
  // written to disk and which files a purge removes; memoryRules decide how
  // long the memory copy keeps what it holds.
  CFileStowkeep(const char* directory, const char* fileRules, const char* memoryRules);
  // Destroys the memory copy; files stay on disk.
  ~CFileStowkeep() override;

  // The process-wide file cache, made by the first call with its arguments
  // (later arguments are ignored) exactly once even when threads race, and
  // destroyed at process exit.
  static CFileStowkeep* Shared(const char* directory, const char* fileRules,
                               const char* memoryRules);

  // The memory copy's live entry, else the key's file read into the memory
  // copy (when its rules keep it) and that entry; null otherwise. The entry
  // is owned by the memory copy.
  CacheUnit* Find(const char* name) override;
  // Forwarded to the memory copy only; no file is written.
  void Add(const char* name, CacheUnit* unit) override;
  // Hands the value to the memory copy, then writes it to the key's file
  // when its lifetime (age, or when 0 the file rules) is positive. A failed
  // write is logged and otherwise ignored.
  void Add(const char* name, const void* value, unsigned size, double age, bool flag) override;
  // Removes the memory copy's entry of exactly name and the key's file
  // (length is not used).
  void remove(const char* name, int length) override;
  // Empties the memory copy; then all true deletes every file of the cache
  // folder whose name does not begin with "."; false deletes those older
  // than the lifetime the file rules give (the "default" rule for file names
  // that do not decode to a key; a negative lifetime keeps them).
  void RemoveAll(bool all) override;
  // The memory copy's LoadFile of the local file name.
  char* LoadFile(const char* name, unsigned long& size, void* extra) override;
  // Does nothing.
  void SetProxy(const char* host, unsigned short port, const char* user,
                const char* password) override;
  // Does nothing and returns 0.
  int PurgeExpired() override;

  // The path of name's file in the cache folder.
  std::string GetFilePath(const char* name);
  // The memory copy, owned by this cache.
  CMemStowkeep* GetMemoryCopy() { return memory_.get(); }

 private:
  std::unique_ptr<CMemStowkeep> memory_;
};
