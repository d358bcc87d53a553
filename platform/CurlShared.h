// CurlShared: the process-wide libcurl start-up shared by the layers carried by libcurl.
#pragma once

#include <curl/curl.h>

namespace corvane::platform {

// Starts libcurl once per process (thread-safe through the static's
// initialisation); false when it could not be started.
inline bool CurlGlobalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code == CURLE_OK;
}

}  // namespace corvane::platform
