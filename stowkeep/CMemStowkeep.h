// CMemStowkeep: the memory cache of named entries, loading local files on demand.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "stowkeep/CStowkeepBase.h"

// Entries under names compared without regard to ASCII case ("A.xml" and
// "a.xml" are one entry). The cache owns its entries. Every operation takes
// the instance's lock for its whole duration and catches every exception
// (answering its neutral result), so one instance serves any number of
// threads; entries and values handed out are not protected after the call
// returns, and another thread's remove, RemoveAll, PurgeExpired or a Find
// that finds them expired may destroy them.
class STOWKEEP_API CMemStowkeep : public CStowkeepBase {
 public:
  // directory and rules as for CStowkeepBase.
  CMemStowkeep(const char* directory, const char* rules);
  // Destroys every entry.
  ~CMemStowkeep() override;

  // The process-wide memory cache, made by the first call with its
  // arguments (later arguments are ignored) exactly once even when threads
  // race, and destroyed at process exit.
  static CMemStowkeep* Shared(const char* directory, const char* rules);

  // The live entry of name (its lifetime restarted), or null; an expired
  // entry is destroyed.
  CacheUnit* Find(const char* name) override;
  // Stores unit under name, destroying an earlier entry of that name. A null
  // unit is ignored; a null name destroys the unit; adding back the unit
  // already held under name keeps it.
  void Add(const char* name, CacheUnit* unit) override;
  // age 0: the rules decide (for flag true only when a "url" rule exists);
  // when the lifetime is still 0 nothing is stored. A negative age never
  // expires. flag false makes the entry watch the file called name. Values of
  // 2 GB or more are refused with a log line.
  void Add(const char* name, const void* value, unsigned size, double age, bool flag) override;
  // length 0 or less: the entry of exactly name; otherwise every entry whose
  // name begins with the first length bytes of name (ignoring case; a length
  // beyond name's end is clamped to it).
  void remove(const char* name, int length) override;
  // all true: destroys every entry; false: only the expired ones.
  void RemoveAll(bool all) override;
  // The content of the local file name (links followed, regular files
  // only), read once and then served from memory while the file is
  // unchanged; its lifetime comes from the rules or is 60000 seconds. size
  // receives the byte count. Null for a missing, empty, non-regular or
  // unreadable file, or one of 2 GB or more. extra is not used.
  char* LoadFile(const char* name, unsigned long& size, void* extra) override;
  // Does nothing: the memory cache fetches nothing.
  void SetProxy(const char* host, unsigned short port, const char* user,
                const char* password) override;
  // Destroys the expired entries (logging each name) and returns their count.
  int PurgeExpired() override;

  // Copies the value of name's live entry into out under the lock and
  // returns true; false (out unchanged) when there is none. Unlike Find, the
  // copy stays valid whatever other threads do afterwards.
  bool CopyValue(const char* name, std::string& out);
  // Sets the lifetime of name's live entry under the lock; false when there
  // is none.
  bool SetEntryAge(const char* name, double age);
  // Number of entries held, expired ones included.
  size_t GetCount();

 private:
  // Keys are the names with ASCII letters folded to lower case, so lookups
  // compare bytes (memcmp) in the same order a case-insensitive comparison
  // would give.
  using EntryMap = std::map<std::string, std::unique_ptr<CacheUnit>, std::less<>>;
  EntryMap entries_;
};
