// CurlHttpRequest: where requests go (URLs, redirects, proxies) and what they carry along
// (credentials, cookies).
#include <memory>
#include <string>

#include "platform/CurlHttpRequestInternal.h"
#include "platform/ProxyChoice.h"

namespace corvane::platform::curlrequest {

namespace {

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL as written (never decoded); false when absent.
bool PartOf(CURLU* url, CURLUPart which, std::string& text, unsigned int flags = 0) {
  char* part = nullptr;
  if (curl_url_get(url, which, &part, flags) != CURLUE_OK || part == nullptr) return false;
  text = part;
  curl_free(part);
  return true;
}

bool HasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The value of the first field called name in a raw header block, or empty.
std::string FieldOf(const std::string& header, std::string_view name) {
  for (size_t at = header.find("\r\n"); at != std::string::npos;) {
    at += 2;
    const size_t end = header.find("\r\n", at);
    const std::string_view line(header.data() + at,
                                (end == header.npos ? header.size() : end) - at);
    const size_t colon = line.find(':');
    if (colon != line.npos && EqualsAscii(line.substr(0, colon), name)) {
      const size_t first = line.find_first_not_of(" \t", colon + 1);
      if (first == line.npos) return {};
      return std::string(line.substr(first, line.find_last_not_of(" \t") - first + 1));
    }
    at = end;
  }
  return {};
}

// Fills location from a URL handle holding an absolute URL.
bool FromHandle(CURLU* url, Location& location) {
  std::string scheme, user, host, port, path, query;
  if (!PartOf(url, CURLUPART_SCHEME, scheme) || !PartOf(url, CURLUPART_HOST, host) ||
      !PartOf(url, CURLUPART_PORT, port, CURLU_DEFAULT_PORT))
    return false;
  if (PartOf(url, CURLUPART_USER, user)) return false;
  if (scheme != "http" && scheme != "https") return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  PartOf(url, CURLUPART_PATH, path);
  const bool withQuery = PartOf(url, CURLUPART_QUERY, query);
  location.secure = scheme == "https";
  location.host = host;
  location.port = std::stoi(port);
  location.target =
      EncodeTarget(path.empty() ? "/" : path) + (withQuery ? "?" + EncodeTarget(query) : "");
  return !host.empty() && location.port > 0 && location.port <= 65535;
}

constexpr unsigned int kAsWritten = CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;

}  // namespace

std::string Location::Origin() const {
  const bool literal6 = host.find(':') != std::string::npos;
  return std::string(secure ? "https://" : "http://") + (literal6 ? "[" : "") + host +
         (literal6 ? "]" : "") + ":" + std::to_string(port);
}

std::string UrlFor(const Location& location) {
  // The request line takes the target verbatim; the URL only has to agree
  // with it where libcurl reads it too (the uri of a Digest answer).
  const std::string url = location.Origin() + location.target;
  UrlHandle handle(curl_url());
  if (location.target[0] == '/' && location.target.find('#') == std::string::npos && handle &&
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), kAsWritten) == CURLUE_OK)
    return url;
  return location.Origin() + "/";
}

bool SplitHttpUrl(std::string_view url, Location& location) {
  if (HasControl(url)) return false;
  UrlHandle handle(curl_url());
  const std::string text(url);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), kAsWritten) != CURLUE_OK)
    return false;
  return FromHandle(handle.get(), location);
}

bool CurlHttpRequest::OpenUrl(std::string_view method, std::string_view url) {
  Location location;
  if (!SplitHttpUrl(url, location))
    return Fail(CURLE_URL_MALFORMAT, "not an http or https URL: " + std::string(url));
  return Connect(location.host, location.port) &&
         OpenRequest(method, location.target, location.secure);
}

bool CurlHttpRequest::SetProxy(ProxyMode mode, std::string_view proxy, std::string_view bypass) {
  if (mode == ProxyMode::kNamed && proxy.empty())
    return Fail(CURLE_BAD_FUNCTION_ARGUMENT, "no proxy named");
  if (HasControl(proxy) || HasControl(bypass))
    return Fail(CURLE_BAD_FUNCTION_ARGUMENT, "control characters in the proxy setting");
  proxyMode_ = mode;
  proxy_ = mode == ProxyMode::kNamed ? proxy : std::string_view();
  bypass_ = mode == ProxyMode::kNamed ? bypass : std::string_view();
  return true;
}

std::string CurlHttpRequest::ProxyFor(const Location& location) const {
  switch (proxyMode_) {
    case ProxyMode::kDirect:
      return {};
    case ProxyMode::kNamed:
      return BypassesProxy(location.host, bypass_) ? std::string() : proxy_;
    case ProxyMode::kEnvironment:
      break;
  }
  return EnvironmentProxy(location.secure, location.host);
}

void CurlHttpRequest::SetCredentials(AuthTarget target, std::string_view user,
                                     std::string_view password) {
  std::string& name = target == AuthTarget::kServer ? serverUser_ : proxyUser_;
  std::string& secret = target == AuthTarget::kServer ? serverPassword_ : proxyPassword_;
  name = user;
  secret = user.empty() ? std::string_view() : password;
}

void CurlHttpRequest::EnableCookies(bool on) {
  cookiesOn_ = on;
  if (!on || cookies_) return;
  cookies_.reset(curl_share_init());
  if (cookies_) curl_share_setopt(cookies_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

// Follows the final response when it is a redirect this object may follow:
// a new transfer to the place it names, sent as the redirect asks.
CurlHttpRequest::Redirect CurlHttpRequest::FollowRedirect() {
  const int status = statusCode_;
  if (redirects_ >= redirectLimit_) return Redirect::kNone;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
    return Redirect::kNone;
  const std::string location = FieldOf(rawHeaders_, "Location");
  if (location.empty() || HasControl(location)) return Redirect::kNone;
  // Relative to the URL of this response, not to libcurl's idea of it.
  UrlHandle handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, effectiveUrl_.c_str(), kAsWritten) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), kAsWritten) != CURLUE_OK)
    return Redirect::kNone;
  Location next;
  // Other schemes (ftp:, file:, ...) and https to http stay the final response.
  if (!FromHandle(handle.get(), next) || (current_.secure && !next.secure)) return Redirect::kNone;
  const bool sameMethod = status == 307 || status == 308;
  if (sameMethod && bodyTotal_ > 0 && !bodyKept_) return Redirect::kNone;

  Emit(RequestEvent::kRedirect, next.Origin() + next.target);
  ++redirects_;
  if (!sameMethod && !bodyless_) {
    method_ = "GET";
    bodyless_ = true;
    bodyTotal_ = 0;
    bodyCopy_.clear();
    bodyKept_ = true;
    // Without a body its type goes too.
    std::erase_if(callerLines_, [](const std::string& line) {
      return EqualsAscii(std::string_view(line).substr(0, line.find_first_of(":;")),
                         "Content-Type");
    });
  }
  current_ = next;
  if (!StartTransfer()) return Redirect::kFailed;
  const char* body = bodyTotal_ > 0 ? bodyCopy_.data() : nullptr;
  return SendBody(body, bodyTotal_) ? Redirect::kFollowed : Redirect::kFailed;
}

}  // namespace corvane::platform::curlrequest
