// ProxyChoice: bypass lists and the proxies named by the environment.
#include "platform/ProxyChoice.h"  // IWYU pragma: associated

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace corvane::platform {

namespace {

// Copies text with each byte lowered by std::tolower. The cast to unsigned char keeps bytes above
// 127 from reaching tolower as negative values.
std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string_view WithoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

bool MatchesEntry(const std::string& host, std::string_view entry) {
  if (entry == "*") return true;
  // A colon also rules out IPv6 literals, so only plain single-label names count as local.
  if (entry == "<local>") return host.find_first_of(".:") == std::string::npos;
  if (entry.substr(0, 2) == "*.") entry.remove_prefix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  entry = WithoutBrackets(entry);
  // Entries such as ".", "*." or "[]" end up empty here and match nothing.
  if (entry.empty()) return false;
  const std::string domain = Lower(entry);
  if (host == domain) return true;
  // A name under the domain: "www.example.com" for "example.com", but not
  // "badexample.com".
  return host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// Tries the lower-case name first. An empty value counts as unset, so an empty lower-case variable
// falls back to the upper-case one. Returns null when neither has text.
const char* Variable(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if ((value == nullptr || *value == '\0') && upper != nullptr) value = std::getenv(upper);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

bool BypassesProxy(std::string_view host, std::string_view bypass) {
  const std::string name = Lower(WithoutBrackets(host));
  // Runs of separators yield empty entries, which are skipped. The last entry has no separator
  // after it (end is npos) and empties bypass.
  while (!bypass.empty()) {
    const size_t end = bypass.find_first_of(";, \t");
    const std::string_view entry = bypass.substr(0, end);
    bypass.remove_prefix(end == bypass.npos ? bypass.size() : end + 1);
    if (!entry.empty() && MatchesEntry(name, entry)) return true;
  }
  return false;
}

// For secure requests, https_proxy is tried before all_proxy. no_proxy is read only once some
// proxy is found.
std::string EnvironmentProxy(bool secure, std::string_view host) {
  const char* proxy =
      secure ? Variable("https_proxy", "HTTPS_PROXY") : Variable("http_proxy", nullptr);
  if (proxy == nullptr) proxy = Variable("all_proxy", "ALL_PROXY");
  if (proxy == nullptr) return {};
  if (const char* bypass = Variable("no_proxy", "NO_PROXY"); bypass && BypassesProxy(host, bypass))
    return {};
  return proxy;
}

}  // namespace corvane::platform
