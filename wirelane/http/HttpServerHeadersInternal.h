// The known-header table shared by the server request and response: identifiers, stored names, wire names.
#pragma once

#include <string_view>

namespace corvane::serverheaders {

// Request headers have identifiers 0 to 40; the first 20 (general and entity
// headers) are the same for responses.
inline constexpr int kRequestHeaderCount = 41;
inline constexpr int kResponseHeaderCount = 20;

// The names known request headers are stored under, and that responses look
// up ("CacheControl", "ContentRange", "If-NoneMatch", "Content-Md5" as they
// stand).
extern const char* const kNames[kRequestHeaderCount];
// The names as they travel on the wire ("Cache-Control", ...).
extern const char* const kWireNames[kRequestHeaderCount];

// The identifier of a request field by its wire name (ASCII case ignored), or -1.
int RequestIdentifier(std::string_view wireName);
// The identifier below kResponseHeaderCount of a response field by its table
// name (ASCII case ignored), or -1.
int ResponseIdentifier(std::string_view name);

}  // namespace corvane::serverheaders
