// CHTTPStowkeep: serve from the cache folder while fresh, else fetch, revalidate or fall back.
#include "stowkeep/CHTTPStowkeep.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/NoCase.h"
#include "sealvault/Debug.h"
#include "stowkeep/CacheFilesInternal.h"
#include "stowkeep/HttpEntryInternal.h"
#include "transport/Transport.h"
#include "wirelane/http/NetClient.h"

namespace {

// The domains of the standards bodies whose documents never change once published.
constexpr const char* kStandardDomains[] = {"w3.org", "xmlsoap.org", "oasis-open.org"};

std::string HostOf(const char* url) {
  std::string_view rest(url);
  const size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  // The last '@' is used, so user info that itself holds an '@' is removed whole.
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 literal is returned with its brackets, unfolded and without the port that
  // follows it; the colons inside it must not be taken for a port.
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  rest = rest.substr(0, rest.find(':'));
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  std::string host(rest);
  // Folding lets IsStandardFile compare against the lowercase domain list with plain equality.
  for (char& c : host) c = static_cast<char>(corvane::FoldAscii(static_cast<unsigned char>(c)));
  return host;
}

// Entries remembered as checked; the memory is dropped when it grows past this.
constexpr size_t kCheckedLimit = 4096;

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// True when the entry file is still the one its record was written for.
bool Unchanged(const stowkeep::FileIdentity& identity, const stowkeep::HttpEntryRecord& record) {
  // A zero recorded inode means NoteIdentity could not identify the file, so such a record never
  // counts as unchanged and ReadEntry falls back to comparing digests.
  return identity.valid && record.inode != 0 && identity.inode == record.inode &&
         identity.mtimeNs == record.mtimeNs;
}

// Records the identity the entry file has now.
void NoteIdentity(const std::string& cacheFile, stowkeep::HttpEntryRecord& record) {
  const stowkeep::FileIdentity identity = stowkeep::IdentifyFile(cacheFile.c_str());
  // Zeros are stored when the file cannot be identified, which makes Unchanged false for this
  // record later.
  record.mtimeNs = identity.valid ? identity.mtimeNs : 0;
  record.inode = identity.valid ? identity.inode : 0;
}

}  // namespace

// What one fetch gave: whether a reply came at all, its status, the exact
// body bytes and the validators.
struct CHTTPStowkeep::Reply {
  // True only when a status header came back; a failed connection leaves status 0 and no data.
  bool reached = false;
  int status = 0;
  const char* data = nullptr;
  unsigned long length = 0;
  std::string etag;
  std::string lastModified;
};

// A null certificate file becomes the empty string, which Fetch treats as sending no certificate.
CHTTPStowkeep::CHTTPStowkeep(const char* directory, const char* rules, const char* certificateFile,
                             double age, int transportKind)
    : CStowkeepBase(directory, rules),
      certificate_(certificateFile != nullptr ? certificateFile : ""),
      age_(age),
      transportKind_(transportKind) {}

CHTTPStowkeep::~CHTTPStowkeep() {
  if (transport_ != nullptr) DestroyTransport(transport_);
  // Runs even when no request was made, adding zero counts; a failure is only logged.
  if (!stowkeep::AddCounters(GetCacheDir(), hits_, misses_)) {
    Debug d("CHTTPStowkeep");
    d.logerror("HTTPCache", __LINE__, "Cannot add to the counters of %s\n", GetCacheDir());
  }
}

CacheUnit* CHTTPStowkeep::Find(const char*) { return nullptr; }
void CHTTPStowkeep::Add(const char*, CacheUnit*) {}
void CHTTPStowkeep::Add(const char*, const void*, unsigned, double, bool) {}
int CHTTPStowkeep::PurgeExpired() { return 0; }

std::string CHTTPStowkeep::GetFilePath(const char* url, const char* body, size_t bodyLength) {
  // The same request is often asked for again and again: keep its name.
  if (body == nullptr && url != nullptr && !lastPath_.empty() && lastUrl_ == url) return lastPath_;
  std::string path;
  GetCacheFileName(url, body, bodyLength, path);
  // Only GETs are remembered: a post's name depends on its body, so it is computed each time.
  if (body == nullptr && url != nullptr) {
    lastUrl_ = url;
    lastPath_ = path;
  }
  return path;
}

void CHTTPStowkeep::remove(const char* url, int) {
  if (url == nullptr) return;
  // Taken because several threads may remove or clear entries of the same instance.
  std::lock_guard guard(Lock());
  // Any exception, from naming or unlinking, is swallowed so remove never throws.
  try {
    // With no body this names the GET's file, the same one LoadFile uses for url.
    const std::string path = GetFilePath(url);
    ::unlink(path.c_str());
    ::unlink(stowkeep::RecordPath(path).c_str());
  } catch (...) {
  }
}

void CHTTPStowkeep::RemoveAll(bool all) {
  // Returns before taking the lock; a partial purge is not done here.
  if (!all) return;
  Debug d("CHTTPStowkeep::RemoveAll");
  std::lock_guard guard(Lock());
  try {
    const std::string folder = GetCacheDir();
    const std::vector<std::string> names = stowkeep::VisibleEntryNames(folder);
    for (const std::string& name : names) {
      const std::string path = folder + "/" + name;
      struct stat st {};
      // A name gone since the listing, or one lstat cannot read, is skipped; directories are kept,
      // and a link is removed as a link, never its target.
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      d.print("Removing cache file %s\n", path.c_str());
      ::unlink(path.c_str());
      ::unlink(stowkeep::RecordPath(path).c_str());
    }
  } catch (...) {
  }
}

char* CHTTPStowkeep::LoadFile(const char* name, unsigned long& size, void* client) {
  // Reset first so every early return reports zero bytes and no cache hit.
  size = 0;
  lastFromCache_ = false;
  if (name == nullptr) return nullptr;
  // Matches any name starting with "http" in any case, including "https".
  if (strncasecmp(name, "http", 4) == 0) return SendRequest(name, "GET", nullptr, 0, size, client);
  Debug d("CHTTPStowkeep::LoadFile");
  const stowkeep::ReadResult result = stowkeep::ReadCacheFile(name, true, lastContent_);
  if (result != stowkeep::ReadResult::kOk) {
    // A missing or empty local file is an ordinary null answer; only other read failures are
    // logged.
    if (result != stowkeep::ReadResult::kMissing && result != stowkeep::ReadResult::kEmpty)
      d.logerror("HTTPCache", __LINE__, "Cannot read %s: %s\n", name,
                 stowkeep::DescribeRead(result));
    return nullptr;
  }
  size = lastContent_.size();
  // Points into lastContent_, so the next read by this instance overwrites it.
  return lastContent_.data();
}

char* CHTTPStowkeep::PostData(const char* url, const char* method, const char* body,
                              unsigned long& size) {
  // A size of 0 means the body is text measured with strlen: body "a=1" gives 3 bytes; a binary
  // body must pass its size.
  const size_t bodyLength = body == nullptr ? 0 : (size > 0 ? size : std::strlen(body));
  size = 0;
  lastFromCache_ = false;
  if (url == nullptr) return nullptr;
  return SendRequest(url, method, body, bodyLength, size, nullptr);
}

void CHTTPStowkeep::AddHeader(const char* name, const char* value) {
  // Creates the transport now, so the proxy user and password it is made with are those set before
  // the first header or request.
  GetTransport();
  if (name != nullptr && value != nullptr) headers_.emplace_back(name, value);
}

void CHTTPStowkeep::Clear() {
  // Only the stored headers go; the proxy and the transport itself stay.
  headers_.clear();
  if (transport_ != nullptr) transport_->Clear();
}

void CHTTPStowkeep::SetProxy(const char* host, unsigned short port, const char* user,
                             const char* password) {
  proxyHost_ = host != nullptr ? host : "";
  // A port in the host text overrides the argument: "proxy:8080" gives host "proxy" and port 8080.
  const size_t colon = proxyHost_.find(':');
  if (colon != std::string::npos) {
    const std::string digits = proxyHost_.substr(colon + 1);
    proxyHost_.erase(colon);
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(digits.c_str(), &end, 10);
    // Text without leading digits, or a number above 65535, gives 0, which the next line turns
    // into 80.
    port = (end != digits.c_str() && parsed <= 65535) ? static_cast<unsigned short>(parsed) : 0;
  }
  proxyPort_ = port == 0 ? 80 : port;
  proxyUser_ = user != nullptr ? user : "";
  proxyPassword_ = password != nullptr ? password : "";
}

void CHTTPStowkeep::SetProperty(const char* name, const char* value) {
  if (name != nullptr && value != nullptr && corvane::EqualsNoCase(name, "MaxBytes")) {
    // Text that is not a number gives 0, which the header describes as no limit.
    SetSizeLimit(std::strtoull(value, nullptr, 10));
    return;
  }
  if (name == nullptr || !corvane::EqualsNoCase(name, "Revalidate")) return;
  const char* off[] = {"0", "false", "no", "off"};
  // On is the default, even for a null value; only the four words listed, in any case, turn it
  // off.
  revalidate_ = true;
  for (const char* text : off) {
    if (value != nullptr && corvane::EqualsNoCase(value, text)) revalidate_ = false;
  }
}

bool CHTTPStowkeep::IsStandardFile(const char* url) {
  if (url == nullptr) return false;
  const std::string host = HostOf(url);
  for (const char* domain : kStandardDomains) {
    const size_t length = std::strlen(domain);
    if (host == domain) return true;
    if (host.size() > length + 1 && host.compare(host.size() - length, length, domain) == 0 &&
        host[host.size() - length - 1] == '.')
      return true;
  }
  return false;
}

Transport* CHTTPStowkeep::GetTransport() {
  // Made once and kept for the instance's life; a null result is retried on the next call, and
  // Fetch reports it.
  if (transport_ == nullptr) {
    transport_ =
        MakeTransport(transportKind_, proxyUser_.c_str(), proxyPassword_.c_str(), -1, nullptr);
  }
  return transport_;
}

double CHTTPStowkeep::StorageAge(const std::string& cacheFile) {
  // A positive configured age overrides the rules for every file; otherwise the rules decide by
  // the file's path.
  return age_ > 0 ? age_ : GetDefaultAge(cacheFile.c_str());
}

bool CHTTPStowkeep::IsExpired(const char* cacheFile, const char* url) {
  const stowkeep::FileIdentity id = stowkeep::IdentifyFile(cacheFile);
  // An existing standards-body entry never expires, whatever its age.
  if (IsStandardFile(url) && id.valid) return false;
  const double age = StorageAge(cacheFile);
  if (age > 0 && id.valid) {
    // Seconds since the last write or touch: with age 3600 and an mtime 600 s ago, 3600 > 600 and
    // the file is fresh.
    const double elapsed = stowkeep::NowSeconds() - static_cast<double>(id.mtimeNs) / 1e9;
    if (age > elapsed) return false;
  }
  // A stale entry with validators stays for a conditional request; any
  // other is gone before the new fetch starts.
  stowkeep::HttpEntryRecord record;
  // A missing file has nothing to keep; without a readable record that holds a validator, nothing
  // can be revalidated.
  const bool keep = revalidate_ && id.valid && stowkeep::ReadRecord(cacheFile, record) &&
                    (!record.etag.empty() || !record.lastModified.empty());
  // Unlinking a file that is already gone is harmless here, so a missing entry needs no separate
  // case.
  if (!keep) {
    ::unlink(cacheFile);
    ::unlink(stowkeep::RecordPath(cacheFile).c_str());
  }
  return true;
}

bool CHTTPStowkeep::ReadEntry(const std::string& cacheFile, unsigned long& size) {
  Debug d("CHTTPStowkeep::LoadFile");
  size = 0;
  stowkeep::FileIdentity identity;
  const stowkeep::ReadResult result =
      stowkeep::ReadCacheFile(cacheFile.c_str(), false, lastContent_, &identity);
  if (result != stowkeep::ReadResult::kOk) {
    d.logerror("HTTPCache", __LINE__, "CHTTPStowkeep - Unable to load file: %s (%s)\n",
               cacheFile.c_str(), stowkeep::DescribeRead(result));
    return false;
  }
  // An entry checked before and unchanged since needs no second look at its record.
  const auto checked = checked_.find(cacheFile);
  // Matches only while the file keeps the identity it had when found whole, so a rewritten or
  // touched file is checked again.
  if (checked != checked_.end() && checked->second == identity) {
    size = lastContent_.size();
    return true;
  }
  stowkeep::HttpEntryRecord record;
  // An entry with no readable record is accepted as it is; with a record, a size mismatch always
  // rejects it, and the digest is computed only when the file's identity differs from the recorded
  // one.
  if (stowkeep::ReadRecord(cacheFile, record) &&
      (record.size != static_cast<long long>(lastContent_.size()) ||
       (!Unchanged(identity, record) &&
        record.digest != stowkeep::DigestOf(lastContent_.data(), lastContent_.size())))) {
    d.logerror("HTTPCache", __LINE__,
               "Cache file %s does not match its record (truncated or altered): not served\n",
               cacheFile.c_str());
    lastContent_.clear();
    return false;
  }
  // The memo is emptied at once when it reaches the limit, which at worst costs one more record
  // check per entry.
  if (checked_.size() >= kCheckedLimit) checked_.clear();
  checked_[cacheFile] = identity;
  size = lastContent_.size();
  return true;
}

bool CHTTPStowkeep::Fetch(const char* url, const char* method, const char* body, size_t bodyLength,
                          void* client, const std::string& etag, const std::string& lastModified,
                          Reply& reply) {
  Debug d("CHTTPStowkeep::LoadFile");
  // Only LoadFile passes a client, and always for a GET, so this path sends a GET with no body;
  // the instance's own headers are not added to it.
  if (client != nullptr) {
    auto* netClient = static_cast<NetClient*>(client);
    if (!proxyHost_.empty())
      netClient->SetProxy(proxyHost_.c_str(), proxyPort_, proxyUser_.c_str(),
                          proxyPassword_.c_str());
    if (!etag.empty()) netClient->AddHeader("If-None-Match", etag.c_str());
    if (!lastModified.empty()) netClient->AddHeader("If-Modified-Since", lastModified.c_str());
    // A response left from the caller's earlier request must not pass for this one.
    netClient->ClearResponse();
    netClient->RetrieveFile("GET", url);
    const char* status = netClient->GetHeader("HTTPStatus");
    reply.reached = status != nullptr;
    reply.status = status != nullptr ? std::atoi(status) : 0;
    reply.data = netClient->GetContent();
    const int length = netClient->GetContentLength();
    // A negative or zero length, or no content, gives an empty reply.
    reply.length = reply.data != nullptr && length > 0 ? static_cast<unsigned long>(length) : 0;
    const char* tag = netClient->GetHeader("ETag");
    const char* modified = netClient->GetHeader("Last-Modified");
    reply.etag = tag != nullptr ? tag : "";
    reply.lastModified = modified != nullptr ? modified : "";
    return reply.reached;
  }
  Transport* transport = GetTransport();
  if (transport == nullptr) {
    d.logerror("HTTPCache", __LINE__, "No transport of kind %d for %s\n", transportKind_, url);
    return false;
  }
  d.print("Retrieving remote file from: %s\n", url);
  // The transport keeps the last reply when a connection fails; start clean,
  // then give it this instance's headers and proxy again.
  transport->Clear();
  // Re-added because Clear drops them; the conditional headers come after, for this request only.
  for (const auto& [name, value] : headers_) transport->AddHeader(name.c_str(), value.c_str());
  if (!proxyHost_.empty()) {
    transport->SetProxy(proxyHost_.c_str(), static_cast<short>(proxyPort_), proxyUser_.c_str(),
                        proxyPassword_.c_str());
  }
  if (!etag.empty()) transport->AddHeader("If-None-Match", etag.c_str());
  if (!lastModified.empty()) transport->AddHeader("If-Modified-Since", lastModified.c_str());
  // In: the body's byte count; out: what Send reports, used only when no Content-Length header
  // came.
  unsigned long length = bodyLength;
  const bool https = strncasecmp(url, "https", 5) == 0;
  // The certificate is offered only for URLs starting with "https" in any case.
  transport->Send(url, method != nullptr ? method : "GET", body, &length,
                  https && !certificate_.empty() ? certificate_.c_str() : nullptr);
  const char* status = transport->GetHeader("header|HTTPStatus");
  reply.reached = status != nullptr;
  reply.status = status != nullptr ? std::atoi(status) : 0;
  // The whole body, not its first MIME or DIME part: the entry must be the reply itself.
  // Send hands back the first part's length for a reply in parts; the reader
  // keeps the length of the whole content in its Content-Length field.
  reply.data = transport->GetHeader("content|");
  const char* whole = transport->GetHeader("header|Content-Length");
  reply.length = reply.data == nullptr ? 0
                 : whole != nullptr    ? std::strtoul(whole, nullptr, 10)
                                       : length;
  const char* tag = transport->GetHeader("header|ETag");
  const char* modified = transport->GetHeader("header|Last-Modified");
  reply.etag = tag != nullptr ? tag : "";
  reply.lastModified = modified != nullptr ? modified : "";
  return reply.reached;
}

// Order: name the file, expire it, serve it if fresh and whole, else fetch (conditionally when
// possible), store a 2xx body, and finally fall back to whatever entry is left.
char* CHTTPStowkeep::SendRequest(const char* url, const char* method, const char* body,
                                 size_t bodyLength, unsigned long& size, void* client) {
  Debug d("CHTTPStowkeep::LoadFile");
  size = 0;
  lastFromCache_ = false;
  try {
    // Only a non-null body takes part in the name, so a GET and a post with an empty body share a
    // file.
    const std::string cacheFile = GetFilePath(url, body, body != nullptr ? bodyLength : 0);
    // May delete a stale file, so it must run before the checks that ask whether the file exists.
    const bool expired = IsExpired(cacheFile.c_str(), url);
    if (!expired) {
      d.print("Found active local cache for : %s\n", url);
      // A read failure here falls through to a fresh fetch after the entry is deleted.
      if (ReadEntry(cacheFile, size)) {
        TouchFile(cacheFile.c_str());
        lastFromCache_ = true;
        ++hits_;
        return lastContent_.data();
      }
      // An empty, unreadable or altered entry is a miss: fetch it again.
      ::unlink(cacheFile.c_str());
      ::unlink(stowkeep::RecordPath(cacheFile).c_str());
    }
    d.print("No cache or cache expired for : %s\n", url);
    stowkeep::HttpEntryRecord record;
    // Only a file kept by IsExpired with a readable record is revalidated; otherwise no validators
    // are sent.
    const bool revalidating = revalidate_ && stowkeep::IdentifyFile(cacheFile.c_str()).valid &&
                              stowkeep::ReadRecord(cacheFile, record);
    Reply reply;
    Fetch(url, method, body, bodyLength, client, revalidating ? record.etag : std::string(),
          revalidating ? record.lastModified : std::string(), reply);

    // A 304 that was not asked for is not used and is only logged below.
    if (reply.reached && reply.status == 304 && revalidating) {
      // Still current: the lifetime starts again without the body.
      if (ReadEntry(cacheFile, size) &&
          ::utimensat(AT_FDCWD, cacheFile.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0) {
        // The utimensat call set the mtime to now, restarting IsExpired's clock; recording the new
        // identity keeps Unchanged true, so the next read skips hashing. When this branch fails,
        // the fallback below is tried.
        NoteIdentity(cacheFile, record);
        std::string error;
        if (!stowkeep::WriteRecord(cacheFile, record, error))
          d.logerror("HTTPCache", __LINE__, "Cannot renew %s: %s\n", cacheFile.c_str(),
                     error.c_str());
        d.print("Revalidated local cache for : %s\n", url);
        lastFromCache_ = true;
        ++hits_;
        return lastContent_.data();
      }
    } else if (reply.reached && IsSuccess(reply.status) && reply.length > 0) {
      // Every fetched 2xx body counts as a miss, whether or not it is stored.
      ++misses_;
      const double age = StorageAge(cacheFile);
      // A reply this large is still returned to the caller, just not written.
      if (reply.length >= stowkeep::kLargestEntry) {
        d.logerror("HTTPCache", __LINE__, "Reply of %lu bytes from %s is too large to cache\n",
                   reply.length, url);
      } else if (age > 0 || IsStandardFile(url)) {
        record = stowkeep::HttpEntryRecord{};
        record.url = url;
        record.size = static_cast<long long>(reply.length);
        record.digest = stowkeep::DigestOf(reply.data, reply.length);
        // A standards-body entry stored with no positive age records 0.
        record.age = age > 0 ? age : 0;
        record.etag = reply.etag;
        record.lastModified = reply.lastModified;
        std::string error;
        const bool written = stowkeep::WriteCacheFile(cacheFile, reply.data, reply.length, error);
        // The identity is taken from the file just written, before the size limit may remove other
        // entries.
        if (written) {
          NoteIdentity(cacheFile, record);
          EnforceSizeLimit(cacheFile);
        }
        // The record is written only after the file; a failure of either is logged with the same
        // message.
        if (!written || !stowkeep::WriteRecord(cacheFile, record, error)) {
          d.logerror("HTTPCache", __LINE__, "Cannot write cache file %s: %s\n", cacheFile.c_str(),
                     error.c_str());
        }
      }
      // The returned bytes belong to the client or transport, not to lastContent_.
      size = reply.length;
      return const_cast<char*>(reply.data);
    } else if (reply.reached && IsSuccess(reply.status)) {
      ++misses_;
      // An empty but successful body returns "" rather than null, so callers can tell it from
      // failure; size stays 0.
      return const_cast<char*>(reply.data != nullptr ? reply.data : "");
    } else if (reply.reached) {
      d.logerror("HTTPCache", __LINE__, "Status %d from %s: reply not used\n", reply.status, url);
    }

    // Nothing usable fetched: an entry still on disk is better than nothing.
    if (stowkeep::IdentifyFile(cacheFile.c_str()).valid) {
      // Reached on a failed connection, a non-2xx status, or a 304 whose entry could not be
      // renewed.
      d.print("Unable to contact remote host, use local cache instead for %s.\n", url);
      if (ReadEntry(cacheFile, size)) {
        lastFromCache_ = true;
        ++hits_;
        return lastContent_.data();
      }
    }
    // Nothing could be served from the network or from disk.
    ++misses_;
    return nullptr;
  } catch (...) {
    d.logerror("HTTPCache", __LINE__, "Exception while fetching %s\n", url);
    // Size is reset, since a throw may come after ReadEntry has set it; the failure is not counted
    // as a miss.
    size = 0;
    return nullptr;
  }
}
