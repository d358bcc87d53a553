// FetchUrl: a GET through HttpRequest with redirects, streamed to the caller.
#include "platform/HttpFetch.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/HttpRequest.h"

namespace corvane::platform {

namespace {

struct UrlParts {
  bool secure = false;
  std::string host;
  int port = 0;
  std::string target;  // path and query, "/" at least
};

bool StartsNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  }
  return true;
}

bool SplitUrl(const std::string& url, UrlParts& parts) {
  size_t at;
  if (StartsNoCase(url, "https://")) {
    parts.secure = true;
    at = 8;
  } else if (StartsNoCase(url, "http://")) {
    at = 7;
  } else {
    return false;
  }
  const size_t end = url.find_first_of("/?#", at);
  std::string authority = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (const size_t user = authority.rfind('@'); user != std::string::npos) authority.erase(0, user + 1);
  parts.port = parts.secure ? 443 : 80;
  size_t colon = authority.rfind(':');
  if (!authority.empty() && authority[0] == '[') {  // [v6]:port
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    parts.host = authority.substr(1, close - 1);
    colon = authority.find(':', close);
  } else {
    parts.host = authority.substr(0, colon);
  }
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    char* stop = nullptr;
    const long number = std::strtol(port.c_str(), &stop, 10);
    if (port.empty() || *stop != '\0' || number < 1 || number > 65535) return false;
    parts.port = static_cast<int>(number);
  }
  parts.target = end == std::string::npos ? "/" : url.substr(end);
  if (const size_t hash = parts.target.find('#'); hash != std::string::npos)
    parts.target.erase(hash);
  if (parts.target.empty() || parts.target[0] != '/') parts.target.insert(0, "/");
  return !parts.host.empty();
}

// The status code and reason of a raw header block, and its Location field.
int StatusOf(const std::string& header, std::string& reason, std::string& location) {
  const size_t space = header.find(' ');
  const size_t lineEnd = header.find("\r\n");
  if (space == std::string::npos || lineEnd == std::string::npos || space > lineEnd) return 0;
  const int status = std::atoi(header.c_str() + space + 1);
  const size_t reasonAt = header.find(' ', space + 1);
  reason = reasonAt < lineEnd ? header.substr(reasonAt + 1, lineEnd - reasonAt - 1) : "";
  for (size_t at = lineEnd + 2; at < header.size();) {
    const size_t next = header.find("\r\n", at);
    const std::string line = header.substr(at, next - at);
    if (StartsNoCase(line, "location:")) {
      location = line.substr(9);
      while (!location.empty() && (location[0] == ' ' || location[0] == '\t')) location.erase(0, 1);
    }
    if (next == std::string::npos) break;
    at = next + 2;
  }
  return status;
}

// location resolved against base (absolute URLs, absolute paths).
std::string Resolve(const std::string& base, const std::string& location) {
  if (IsHttpUrl(location)) return location;
  UrlParts parts;
  SplitUrl(base, parts);
  const std::string origin = base.substr(0, base.find('/', base.find("//") + 2));
  if (!location.empty() && location[0] == '/') return origin + location;
  const std::string path = parts.target.substr(0, parts.target.rfind('/') + 1);
  return origin + path + location;
}

}  // namespace

bool IsHttpUrl(const std::string& text) {
  return StartsNoCase(text, "http:") || StartsNoCase(text, "https:");
}

bool FetchUrl(const std::string& url, const std::function<bool(const char*, size_t)>& sink,
              std::string& error) {
  std::string current = url;
  for (int hop = 0; hop < 6; ++hop) {
    UrlParts parts;
    if (!SplitUrl(current, parts)) {
      error = "not a usable URL: " + current;
      return false;
    }
    std::unique_ptr<HttpRequest> request = MakeHttpRequest();
    if (!request->Open("Corvane Markweave") || !request->Connect(parts.host, parts.port) ||
        !request->OpenRequest("GET", parts.target, parts.secure) ||
        !request->Send(nullptr, 0, 0) || !request->ReceiveResponse()) {
      error = request->LastError() + " (" + current + ")";
      return false;
    }
    std::string reason;
    std::string location;
    const int status = StatusOf(request->RawHeaders(), reason, location);
    if (status >= 300 && status < 400 && !location.empty()) {
      current = Resolve(current, location);
      continue;
    }
    if (status < 200 || status > 299) {
      error = "HTTP " + std::to_string(status) + " " + reason + " from " + current;
      return false;
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      const long got = request->Read(buffer.data(), buffer.size());
      if (got == 0) return true;
      if (got < 0) {
        error = request->LastError() + " (" + current + ")";
        return false;
      }
      if (!sink(buffer.data(), size_t(got))) return true;
    }
  }
  error = "too many redirects from " + url;
  return false;
}

}  // namespace corvane::platform
