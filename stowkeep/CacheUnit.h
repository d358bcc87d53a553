// CacheUnit: one cache entry with its value, lifetime and the file it may stand for.
#pragma once

#include <string>

#include "stowkeep/StowkeepExport.h"

// The identity of a file on disk as an entry records it: modification time in
// nanoseconds, size and inode, so a rewrite within one clock tick and a
// replace-by-rename both count as a change. valid is false when no regular
// file could be examined.
struct STOWKEEP_API CacheFileTime {
  long long mtimeNs = 0;
  long long size = 0;
  unsigned long long inode = 0;
  unsigned long long device = 0;
  bool valid = false;
  bool operator==(const CacheFileTime&) const = default;
};

// An entry knows its own expiry: a lifetime counted from its time stamp and,
// when its name is a file on disk, a change of that file. Entries live in one
// cache, which owns and destroys them; pointers handed out by a cache stay
// valid only until the next operation of that cache that can remove them. An
// entry is not thread-safe by itself: the caches call it under their lock.
// Copies copy every field.
class STOWKEEP_API CacheUnit {
 public:
  // name: the entry's name, copied (null stores ""); when it names a regular
  // file its identity is recorded and watched by IsExpired. value: size bytes
  // copied, or when size is 0 or less a NUL-terminated text (null: empty).
  // age: lifetime in seconds; 0 or less means no time limit. The time stamp
  // is now.
  CacheUnit(const char* name, const void* value, int size, double age);
  CacheUnit(const CacheUnit& other);
  CacheUnit& operator=(const CacheUnit& other);
  virtual ~CacheUnit();

  // The value bytes, always followed by a NUL byte; owned by the entry and
  // valid until Write or its destruction. Entries that hold an object answer
  // the object instead.
  virtual void* GetValue();
  // Replaces the value by exactly length bytes of data (nothing for a length
  // of 0 or less or null data) and returns true. name is not used.
  virtual bool Write(const char* name, const void* data, int length);
  // True when the lifetime has run out, or the named file has changed since
  // the entry was made (a file that can no longer be examined is no change).
  // touch restarts the lifetime of a live entry (sliding expiry).
  virtual bool IsExpired(bool touch);

  // The name given to the constructor; owned by the entry.
  const char* GetName() const;
  // Length of the value in bytes.
  unsigned long GetSize() const;
  // Lifetime from decimal text read in the C locale ("nan", "inf" and text
  // without a number read as 0); null is ignored.
  void SetAge(const char* text);
  // Lifetime in seconds; 0 or less means no time limit.
  void SetAge(double seconds);
  // The current lifetime in seconds.
  double GetAge() const;
  // Replaces the recorded file identity, for a loader that took it from the
  // very file it read (before reading), rather than from the name afterwards.
  void SetFileTime(const CacheFileTime& fileTime);

 protected:
  // Records the identity of the regular file at path into *out and returns
  // true; stores an invalid identity and returns false when path is not a
  // regular file that can be examined. Never blocks on FIFOs.
  static bool GetFileTime(const char* path, CacheFileTime* out);

 private:
  std::string name_;
  double stamp_;  // seconds since 1970, sub-second precision
  CacheFileTime fileTime_;
  double age_;
  std::string value_;
};
