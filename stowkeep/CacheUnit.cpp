// CacheUnit: value storage and the expiry test by lifetime and by file change.
#include "stowkeep/CacheUnit.h"

#include <cstring>

#include "stowkeep/CacheFilesInternal.h"
#include "stowkeep/CacheRulesInternal.h"

CacheUnit::CacheUnit(const char* name, const void* value, int size, double age)
    : name_(name != nullptr ? name : ""), stamp_(stowkeep::NowSeconds()), age_(age) {
  if (value != nullptr) {
    // With a size of 0 or less the value is taken as NUL-terminated text: CacheUnit("k", "abc", 0,
    // 0) stores 3 bytes.
    const size_t length =
        size > 0 ? static_cast<size_t>(size) : std::strlen(static_cast<const char*>(value));
    value_.assign(static_cast<const char*>(value), length);
  }
  // A name that is not a regular file leaves fileTime_ invalid, and IsExpired then skips the file
  // check for this entry.
  GetFileTime(name_.c_str(), &fileTime_);
}

CacheUnit::CacheUnit(const CacheUnit& other) = default;
CacheUnit& CacheUnit::operator=(const CacheUnit& other) = default;
CacheUnit::~CacheUnit() = default;

// std::string keeps a NUL after its bytes, which gives the NUL the header promises after the
// value.
void* CacheUnit::GetValue() { return value_.data(); }

bool CacheUnit::Write(const char* /*name*/, const void* data, int length) {
  if (data == nullptr || length <= 0) {
    value_.clear();
  } else {
    value_.assign(static_cast<const char*>(data), static_cast<size_t>(length));
  }
  return true;
}

bool CacheUnit::IsExpired(bool touch) {
  if (age_ > 0) {
    const double now = stowkeep::NowSeconds();
    // With stamp 100 and age 30, now 131 is expired; now 120 with touch moves the stamp to 120, so
    // the entry lives until just past 150; exactly 130 is still live.
    if (now - stamp_ > age_) return true;
    if (touch) stamp_ = now;
  }
  if (!name_.empty() && fileTime_.valid) {
    CacheFileTime current;
    // A failed examination (file removed or no longer regular) is not a change; otherwise mtime,
    // size, inode and device must all match the recorded identity.
    if (GetFileTime(name_.c_str(), &current) && !(current == fileTime_)) return true;
  }
  return false;
}

const char* CacheUnit::GetName() const { return name_.c_str(); }
unsigned long CacheUnit::GetSize() const { return value_.size(); }

void CacheUnit::SetAge(const char* text) {
  // ReadSeconds gives 0 for unreadable text, so such text removes the time limit.
  if (text != nullptr) age_ = stowkeep::ReadSeconds(text);
}

void CacheUnit::SetAge(double seconds) { age_ = seconds; }
double CacheUnit::GetAge() const { return age_; }
void CacheUnit::SetFileTime(const CacheFileTime& fileTime) { fileTime_ = fileTime; }

bool CacheUnit::GetFileTime(const char* path, CacheFileTime* out) {
  const stowkeep::FileIdentity id = stowkeep::IdentifyFile(path);
  // out receives the identity even when it is invalid, so a stale identity is never left behind.
  if (out != nullptr) *out = id;
  return id.valid;
}
