// Fetching a document named by an http: or https: URL through the platform's HTTP request layer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace corvane::platform {

// True for a text that begins with "http:" or "https:" (any letter case).
bool IsHttpUrl(const std::string& text);

// GETs url with HttpRequest (server certificates verified) and hands the body
// to sink piece by piece as it arrives; sink returns false to stop early. Up
// to five redirects are followed (never from https to http). Returns true when a 2xx response was
// read whole (or sink stopped it); false with a one-line reason in error
// ("HTTP 404 Not Found from <url>", connection and TLS failures) otherwise.
// Blocks on the caller's thread, bounded by the layer's time-outs.
bool FetchUrl(const std::string& url, const std::function<bool(const char*, size_t)>& sink,
              std::string& error);

}  // namespace corvane::platform
