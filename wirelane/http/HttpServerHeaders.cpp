// The known-header table shared by the server request and response.
#include "common/NoCase.h"
#include "wirelane/http/HttpServerHeadersInternal.h"

namespace corvane::serverheaders {

// Indexed by identifier and parallel to kWireNames; index 25 is "Cookie", whose repeats the
// request joins with "; " instead of ", ".
const char* const kNames[kRequestHeaderCount] = {
    "CacheControl", "Connection", "Date", "Keep-Alive", "Pragma", "Trailer", "Transfer-Encoding",
    "Upgrade", "Via", "Warning", "Allow", "Content-Length", "Content-Type", "Content-Encoding",
    "Content-Language", "Content-Location", "Content-Md5", "ContentRange", "Expires",
    "Last-Modified", "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language",
    "Authorization", "Cookie", "Expect", "From", "Host", "If-Match", "If-Modified-Since",
    "If-NoneMatch", "If-Range", "If-Unmodified-Since", "Max-Forwards", "Proxy-Authorization",
    "Referer", "Range", "Te", "Translate", "User-Agent"};

const char* const kWireNames[kRequestHeaderCount] = {
    "Cache-Control", "Connection", "Date", "Keep-Alive", "Pragma", "Trailer", "Transfer-Encoding",
    "Upgrade", "Via", "Warning", "Allow", "Content-Length", "Content-Type", "Content-Encoding",
    "Content-Language", "Content-Location", "Content-MD5", "Content-Range", "Expires",
    "Last-Modified", "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language",
    "Authorization", "Cookie", "Expect", "From", "Host", "If-Match", "If-Modified-Since",
    "If-None-Match", "If-Range", "If-Unmodified-Since", "Max-Forwards", "Proxy-Authorization",
    "Referer", "Range", "TE", "Translate", "User-Agent"};

// A linear scan over all 41 wire spellings in which the first match wins: "cache-control" gives 0,
// but the stored spelling "CacheControl" gives -1 because only wire names are compared.
int RequestIdentifier(std::string_view wireName) {
  for (int id = 0; id < kRequestHeaderCount; ++id) {
    if (EqualsNoCase(wireName, kWireNames[id])) return id;
  }
  return -1;
}

// Only the first 20 stored names are scanned, so request-only fields such as "Host" (28) give -1,
// and so does the wire spelling "Cache-Control". The response then writes these as unknown fields,
// under the name exactly as given.
int ResponseIdentifier(std::string_view name) {
  for (int id = 0; id < kResponseHeaderCount; ++id) {
    if (EqualsNoCase(name, kNames[id])) return id;
  }
  return -1;
}

}  // namespace corvane::serverheaders
