// FetchUrl: a GET through HttpRequest with redirects, streamed to the caller.
#include "platform/HttpFetch.h"

#include <cctype>
#include <memory>
#include <vector>

#include "platform/HttpRequest.h"

namespace corvane::platform {

namespace {

bool StartsNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    // Only text is folded to lower case, so prefix must already be lower case.
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  }
  return true;
}

// The reason phrase of the status line at the start of header.
std::string ReasonOf(const std::string& header) {
  const size_t lineEnd = header.find("\r\n");
  const size_t space = header.find(' ');
  // The reason follows the second space. In "HTTP/1.1 404 Not Found\r\n" the spaces are at 8 and
  // 12, giving "Not Found". A space found past the first line gives "".
  const size_t reasonAt = space < lineEnd ? header.find(' ', space + 1) : std::string::npos;
  return reasonAt < lineEnd ? header.substr(reasonAt + 1, lineEnd - reasonAt - 1) : "";
}

constexpr int kRedirectLimit = 5;

}  // namespace

bool IsHttpUrl(const std::string& text) {
  return StartsNoCase(text, "http:") || StartsNoCase(text, "https:");
}

bool FetchUrl(const std::string& url, const std::function<bool(const char*, size_t)>& sink,
              std::string& error) {
  std::unique_ptr<HttpRequest> request = MakeHttpRequest();
  request->SetRedirectLimit(kRedirectLimit);
  if (!request->Open("Corvane Markweave") || !request->OpenUrl("GET", url) ||
      !request->Send(nullptr, 0, 0) || !request->ReceiveResponse()) {
    error = request->LastError() + " (" + url + ")";
    return false;
  }
  const int status = request->StatusCode();
  // A redirect that was not followed is the final response, so it also fails here with its 3xx
  // status.
  if (status < 200 || status > 299) {
    error = "HTTP " + std::to_string(status) + " " + ReasonOf(request->RawHeaders()) + " from " +
            request->EffectiveUrl();
    return false;
  }
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const long got = request->Read(buffer.data(), buffer.size());
    if (got == 0) return true;
    if (got < 0) {
      error = request->LastError() + " (" + request->EffectiveUrl() + ")";
      return false;
    }
    // When sink declines more data, the fetch still counts as a success; only a failed Read or a
    // non-2xx status returns false.
    if (!sink(buffer.data(), size_t(got))) return true;
  }
}

}  // namespace corvane::platform
