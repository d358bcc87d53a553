// CStowkeepBase: cache folder, age rules and the naming of cache files.
#include "stowkeep/CStowkeepBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/TextFunctions.h"
#include "sealvault/Crypto.h"
#include "sealvault/Debug.h"
#include "sealvault/Digest.h"
#include "stowkeep/CacheFilesInternal.h"
#include "stowkeep/CacheRulesInternal.h"
#include "wirelane/http/URLDecode.h"

namespace {

// Longest extension kept in a cache file name: names stay well under the
// 255-byte limit of the file system whatever the key.
constexpr size_t kLongestExtension = 32;

}  // namespace

CStowkeepBase::CStowkeepBase(const char* directory, const char* rules) {
  if (directory != nullptr) {
    directory_ = directory;
  } else {
    // The mkdir mode is further narrowed by the process umask. A folder that already exists keeps
    // its own permissions.
    directory_ = stowkeep::GetHomeDir() + "/Cache";
    // EEXIST counts as success, so an existing folder is reused. Any other failure is only logged.
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
      Debug d("CStowkeepBase");
      d.logerror("CacheBase", __LINE__, "Cannot create the cache folder %s: %s\n",
                 directory_.c_str(), std::strerror(errno));
    }
  }
  if (rules != nullptr) {
    rules_ = std::make_unique<KVMapImp<StringMap>>();
    // The form-encoded text is decoded into the map. With null rules, rules_ stays empty, and
    // GetDefaultAge and HasRule answer 0 and false.
    URLDecode(rules, rules_.get(), false);
  }
}

CStowkeepBase::~CStowkeepBase() = default;

void* CStowkeepBase::FindValue(const char* name) {
  CacheUnit* unit = Find(name);
  return unit != nullptr ? unit->GetValue() : nullptr;
}

void CStowkeepBase::CleanCache() { RemoveAll(false); }

const char* CStowkeepBase::GetCacheDir() const { return directory_.c_str(); }

double CStowkeepBase::GetDefaultAge(const char* key) {
  if (!rules_) return 0;
  if (key != nullptr) {
    // Only the key's text is examined, with a leading "get " skipped. For example, with rules
    // "xsd=3600&default=60" and key "get dir/a.xsd", a folder without a rule falls through to
    // "xsd", giving 3600.
    if (strncasecmp(key, "get ", 4) == 0) key += 4;
    std::string folder;
    GetPathDirectory(folder, key);
    // An empty folder part skips the folder lookup entirely.
    const char* value = folder.empty() ? nullptr : rules_->Get(folder.c_str());
    if (value == nullptr) {
      const std::string extension = stowkeep::KeyExtension(key);
      if (!extension.empty()) value = rules_->Get(extension.c_str());
    }
    if (value != nullptr) return stowkeep::ReadSeconds(value);
  }
  const char* fallback = rules_->Get("default");
  return fallback != nullptr ? stowkeep::ReadSeconds(fallback) : 0;
}

bool CStowkeepBase::HasRule(const char* name) const {
  return rules_ && rules_->Get(name) != nullptr;
}

const char* CStowkeepBase::GetCacheFileName(const char* key, std::string& out) {
  if (key == nullptr) return out.c_str();
  Crypto crypto(nullptr, nullptr, 1);
  // The length includes the terminating NUL, so the encoding covers it too.
  const char* encoded =
      crypto.EncodeOpaque(key, static_cast<int>(std::strlen(key) + 1), nullptr, true);
  // When encoding fails, out is left unchanged and its current text is returned.
  if (encoded == nullptr) return out.c_str();
  out = directory_ + "/" + encoded;
  return out.c_str();
}

const char* CStowkeepBase::GetCacheFileName(const char* key, const char* extra, std::string& out) {
  return GetCacheFileName(key, extra, extra != nullptr ? std::strlen(extra) : 0, out);
}

const char* CStowkeepBase::GetCacheFileName(const char* key, const void* extra, size_t extraLength,
                                            std::string& out) {
  if (key == nullptr) return out.c_str();
  // The digest covers the key's bytes followed by extraLength bytes of extra, so the same key with
  // different extra bytes gets a different file.
  std::string data(key);
  if (extra != nullptr && extraLength > 0)
    data.append(static_cast<const char*>(extra), extraLength);
  Digest digest("sha1");
  int length = static_cast<int>(data.size());
  const char* text =
      digest.GetDigest(reinterpret_cast<const unsigned char*>(data.data()), &length, "sha1");
  // When there is no digest, out is left unchanged and its current text is returned.
  if (text == nullptr || *text == '\0') return out.c_str();
  std::string name;
  // The digest text is cut at the first '=' or newline. Any other character that is not a letter
  // or digit, such as a path separator, becomes '_'.
  for (const char* c = text; *c != '\0' && *c != '=' && *c != '\n'; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  // Only letters, digits, "-" and "_" of the extension are kept, so no key
  // can give a name with a separator, a control character or a huge length.
  std::string extension = stowkeep::KeyExtension(key);
  // An extension longer than 32 bytes is cut to its first 32 bytes before its characters are
  // filtered.
  if (extension.size() > kLongestExtension) extension.resize(kLongestExtension);
  for (char& c : extension) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  }
  out = directory_ + "/" + name;
  if (!extension.empty()) out += "." + extension;
  return out.c_str();
}

void CStowkeepBase::TouchFile(const char* path) {
  // Opening and closing a file leaves no trace here, so only a size limit,
  // whose removals go by last use, has anything to record.
  if (path != nullptr && sizeLimit_ != 0) stowkeep::MarkUsed(path);
}

void CStowkeepBase::EnforceSizeLimit(const std::string& keep) {
  // The limit is read once from the atomic, so the value enforced is the one logged even if
  // another thread changes it meanwhile.
  const unsigned long long limit = sizeLimit_;
  if (limit == 0) return;
  // The entry just written is passed as keep and is never removed, even when it alone exceeds the
  // limit.
  const int removed = stowkeep::TrimFolder(directory_, limit, keep);
  if (removed > 0) {
    Debug d("CStowkeepBase");
    d.print("Removed %d least recently used entries of %s to stay within %llu bytes\n", removed,
            directory_.c_str(), limit);
  }
}
