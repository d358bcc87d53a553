// CHTTPStowkeep: documents fetched over HTTP(S) and kept as files until their age runs out.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "stowkeep/CStowkeepBase.h"
#include "stowkeep/StowkeepExport.h"

class Transport;

// Each successful (2xx) reply is kept, byte for byte, in one file of the
// cache folder named by the SHA-1 of the URL and the whole request body, so
// a GET and posts with different bodies use different files. Beside it a
// dot-named file keeps what the entry was made from: its size and digest
// (an entry that no longer matches them is a miss), the URL, the lifetime
// and the reply's validators. A file is served while it is younger than the
// configured age (or, when that is 0, the age the rules give the file name);
// documents of the standards bodies (hosts w3.org, xmlsoap.org,
// oasis-open.org and their subdomains) are kept without time limit. A stale
// entry with an ETag or Last-Modified is asked for again with If-None-Match /
// If-Modified-Since; a 304 renews it without fetching the body (property
// "Revalidate" "0" turns this off). Files are written durably (temporary
// file, flush, rename) and read without following links, regular files only.
//
// Threading: one instance is used by one thread at a time (its transport is
// single-threaded); only remove and RemoveAll take the lock. Several
// instances, also in several processes, may share one folder.
//
// Ownership of results: a fetched reply belongs to the client or transport
// that fetched it and stays valid until their next operation; content read
// from disk belongs to this instance and stays valid until its next read or
// its destruction. Callers copy what they keep.
class STOWKEEP_API CHTTPStowkeep : public CStowkeepBase {
 public:
  // directory and rules as for CStowkeepBase; certificateFile: client
  // certificate for "https" URLs (null or empty: none); age: lifetime of
  // cache files in seconds (0 or less: the rules decide); transportKind:
  // first argument of MakeTransport.
  CHTTPStowkeep(const char* directory, const char* rules, const char* certificateFile, double age,
                int transportKind);
  // Releases the transport and adds this instance's hits and misses to the
  // folder's counters; cache files stay.
  ~CHTTPStowkeep() override;

  // Always null: entries are files, reached through LoadFile.
  CacheUnit* Find(const char* name) override;
  // Does nothing; the unit stays the caller's.
  void Add(const char* name, CacheUnit* unit) override;
  // Does nothing.
  void Add(const char* name, const void* value, unsigned size, double age, bool flag) override;
  // Deletes the cache file of a GET of url (and its validators); length is
  // not used; a missing file is no error.
  void remove(const char* url, int length) override;
  // all true: deletes every file of the folder whose name does not begin
  // with ".", with the validators of what it deleted; false: nothing.
  void RemoveAll(bool all) override;
  // name beginning with "http" (any case): the document at that URL through
  // the cache (client: a caller's NetClient* to fetch with, or null for the
  // instance's transport). Any other name: a local file read afresh on every
  // call, never cached. size receives the byte count. Null when nothing could
  // be had (a non-2xx reply counts as nothing).
  char* LoadFile(const char* name, unsigned long& size, void* client) override;
  // host may carry ":port" (the port argument is then ignored); a port of 0
  // becomes 80. user and password null: empty. Applies from the next request.
  void SetProxy(const char* host, unsigned short port, const char* user,
                const char* password) override;
  // Does nothing and returns 0: stale files go when their URL is asked again.
  int PurgeExpired() override;

  // Sends body (size bytes on entry; null for none) to url with method
  // through the cache; size is the reply's byte count on return.
  virtual char* PostData(const char* url, const char* method, const char* body,
                         unsigned long& size);
  // A request header for the instance's transport (made when missing),
  // kept and sent with every request until Clear; never sent through a
  // caller's client. Null texts are ignored.
  virtual void AddHeader(const char* name, const char* value);
  // Forgets the headers and calls the transport's Clear, when there is a
  // transport.
  virtual void Clear();

  // "Revalidate": "0" (or "false", "no", "off") turns conditional requests
  // for stale entries off; anything else turns them on (the default).
  // "MaxBytes": decimal size limit of the folder (SetSizeLimit; "0": none).
  // Unknown names are ignored.
  void SetProperty(const char* name, const char* value);
  // True when the last LoadFile/PostData answer came from the cache folder.
  bool LastFromCache() const { return lastFromCache_; }
  // Answers served from disk and answers fetched, since construction; the
  // destructor adds them to the folder's counters (ReadCounters).
  unsigned long GetHits() const { return hits_; }
  unsigned long GetMisses() const { return misses_; }
  // The proxy as set by SetProxy (empty host: none).
  const std::string& GetProxyHost() const { return proxyHost_; }
  unsigned short GetProxyPort() const { return proxyPort_; }

  // One cache file as ListEntries describes it.
  struct EntryInfo {
    std::string file;        // file name in the cache folder
    std::string url;         // from its record; empty when it has none
    long long size = 0;      // bytes
    bool forever = false;    // kept without time limit (a standards body's document)
    double secondsLeft = 0;  // lifetime left (negative: stale); meaningless when forever
  };
  // The entries of the cache folder (names not beginning with "."), sorted
  // by file name. Lifetimes come from each entry's record, else from this
  // instance's age and rules. Takes the lock.
  std::vector<EntryInfo> ListEntries();
  // Deletes the entries whose lifetime has run out (and their records) and
  // returns how many went. Takes the lock.
  int RemoveStale();

  // True when url's host is a standards body's domain or a subdomain of one.
  static bool IsStandardFile(const char* url);
  // The path of the cache file of url with bodyLength bytes of body.
  std::string GetFilePath(const char* url, const char* body = nullptr, size_t bodyLength = 0);

 protected:
  // The whole fetch-or-serve step; body has bodyLength bytes.
  char* SendRequest(const char* url, const char* method, const char* body, size_t bodyLength,
                    unsigned long& size, void* client);
  // True when cacheFile is missing or older than its lifetime. An expired
  // file is deleted, unless it can be revalidated.
  bool IsExpired(const char* cacheFile, const char* url);

 private:
  struct Reply;
  bool Fetch(const char* url, const char* method, const char* body, size_t bodyLength, void* client,
             const std::string& etag, const std::string& lastModified, Reply& reply);
  Transport* GetTransport();
  double StorageAge(const std::string& cacheFile);
  bool ReadEntry(const std::string& cacheFile, unsigned long& size);

  std::string lastContent_;
  std::vector<std::pair<std::string, std::string>> headers_;
  // The cache file of the last GET asked for.
  std::string lastUrl_;
  std::string lastPath_;
  // Entry files found whole, with the identity they had then.
  std::unordered_map<std::string, CacheFileTime> checked_;
  std::string certificate_;
  std::string proxyHost_;
  std::string proxyUser_;
  std::string proxyPassword_;
  Transport* transport_ = nullptr;
  double age_;
  unsigned short proxyPort_ = 80;
  int transportKind_;
  bool revalidate_ = true;
  bool lastFromCache_ = false;
  unsigned long hits_ = 0;
  unsigned long misses_ = 0;
};
