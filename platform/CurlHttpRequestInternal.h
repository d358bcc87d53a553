// CurlHttpRequest: the HttpRequest layer over libcurl, an easy handle driven by a multi handle.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HttpRequest.h"

namespace corvane::platform::curlrequest {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ShareDeleter {
  void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

bool EqualsAscii(std::string_view a, std::string_view b);

// The request target as sent: controls, space and bytes outside ASCII
// percent-encoded; "/" for an empty path.
std::string EncodeTarget(std::string_view path);

// Where one request of a chain goes: the first as opened, the later ones as
// redirects name them. target is the request target as sent.
struct Location {
  bool secure = false;
  std::string host;
  int port = 0;
  std::string target;

  bool SameOrigin(const Location& other) const {
    return secure == other.secure && EqualsAscii(host, other.host) && port == other.port;
  }
  // "scheme://host:port" with an IPv6 literal in brackets.
  std::string Origin() const;
};

// The URL libcurl is given for a request to location (its request line says
// where the request goes; see CurlHttpRequest::SetRequestOptions).
std::string UrlFor(const Location& location);

// Splits an absolute http:// or https:// URL; false for anything else or a
// URL with a user name. The fragment is dropped; the path and query stay as
// written (then encoded as EncodeTarget does).
bool SplitHttpUrl(std::string_view url, Location& location);

class CurlHttpRequest final : public HttpRequest {
 public:
  ~CurlHttpRequest() override { Close(); }

  bool Open(std::string_view agent) override;
  bool Connect(std::string_view host, int port) override;
  bool OpenRequest(std::string_view method, std::string_view path, bool secure) override;
  bool OpenUrl(std::string_view method, std::string_view url) override;
  bool AddHeaders(std::string_view lines) override;
  void SetClientCertificate(const std::string& certificateFile,
                            const std::string& keyFile) override;
  bool SetTimeouts(const Timeouts& timeouts) override;
  void SetVerifyServer(bool verify) override;
  bool SetProxy(ProxyMode mode, std::string_view proxy, std::string_view bypass) override;
  void SetCredentials(AuthTarget target, std::string_view user, std::string_view password) override;
  void SetRedirectLimit(int max) override { redirectLimit_ = max < 0 ? 0 : max; }
  void EnableCookies(bool on) override;
  void SetStatusCallback(StatusCallback callback) override { callback_ = std::move(callback); }

  bool Send(const void* body, size_t length, size_t totalLength) override;
  long Write(const void* data, size_t length) override;
  bool ReceiveResponse() override;
  const std::string& RawHeaders() const override { return rawHeaders_; }
  int StatusCode() const override { return statusCode_; }
  const std::string& EffectiveUrl() const override { return effectiveUrl_; }
  long Read(void* buffer, size_t size) override;
  void Close() override;

  const std::string& LastError() const override { return error_; }
  int LastErrorCode() const override { return errorCode_; }

 private:
  enum class Phase { kSend, kReceive };
  enum class Redirect { kNone, kFollowed, kFailed };
  // How far the connection of the current transfer has come, for events.
  enum class Stage { kNone, kResolving, kResolved, kConnected, kSending };

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnUpload(char* buffer, size_t size, size_t count, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);

  bool Fail(int code, std::string text) {
    errorCode_ = code;
    error_ = std::move(text);
    return false;
  }
  // For the counting operations: records the failure, gives -1.
  static long FailCount(bool) { return -1; }
  // The readable text of a libcurl result: the handle's detailed message when
  // it wrote one, else the generic text of the code.
  bool FailCurl(CURLcode code) {
    return Fail(code, errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(code));
  }
  void Emit(RequestEvent event, std::string_view detail = {}) {
    if (callback_) callback_(event, detail);
  }

  void DropRequest();
  void DropTransfer();
  bool StartTransfer();
  bool AppendLine(const std::string& text);
  bool BuildHeaderList();
  void ApplyTlsOptions();
  bool SetRequestOptions();
  std::string ProxyFor(const Location& location) const;
  bool KeepsWholeBody() const;
  bool SendBody(const char* body, size_t length);
  Redirect FollowRedirect();
  bool WillAnswerChallenge(int status);
  void ReleaseChallenge();
  bool Connected();
  void NoteProgress();
  void ApplyPause();
  template <class Done>
  bool Drive(Done done, Phase phase);

  // Session.
  MultiHandle multi_;
  std::string agent_;
  std::string host_;
  int port_ = 0;
  Timeouts timeouts_;
  bool verify_ = true;
  std::string certificateFile_;
  std::string keyFile_;
  ProxyMode proxyMode_ = ProxyMode::kEnvironment;
  std::string proxy_;
  std::string bypass_;
  std::string serverUser_, serverPassword_;
  std::string proxyUser_, proxyPassword_;
  int redirectLimit_ = 0;
  bool cookiesOn_ = false;
  std::unique_ptr<CURLSH, ShareDeleter> cookies_;  // outlives every easy handle using it
  StatusCallback callback_;

  // The current request, over all transfers of its redirect chain.
  std::string method_;
  Location origin_;   // as opened: credentials go here only
  Location current_;  // where the current transfer goes
  std::vector<std::string> callerLines_;
  std::string bodyCopy_;   // the whole body, kept while it may be sent again
  bool bodyKept_ = false;  // bodyCopy_ holds the whole body (or there is none)
  bool bodyless_ = false;  // GET or HEAD: no Content-Length unless a body is given
  size_t bodyTotal_ = 0;
  int redirects_ = 0;
  int statusCode_ = 0;
  std::string effectiveUrl_;

  // The current transfer.
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  bool sent_ = false;
  bool attached_ = false;  // easy_ is in multi_
  bool done_ = false;      // the transfer ended (result_ says how)
  bool failed_ = false;    // a time-out or error ended the transfer for us
  CURLcode result_ = CURLE_OK;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  Clock::time_point lastProgress_;
  Stage stage_ = Stage::kNone;

  // Response header: the final block, reset by every status line.
  std::string rawHeaders_;
  bool interim_ = false;
  bool headersDone_ = false;
  // A challenge libcurl is expected to answer on its own (it then skips the
  // body and sends the request again): held back until the transfer shows
  // whether it did. Each side's first challenge only; a second one is final.
  std::string heldChallenge_;
  bool serverAuth_ = false, proxyAuth_ = false;  // credentials apply to this transfer
  int serverChallenges_ = 0, proxyChallenges_ = 0;

  // Request body: the bytes being handed over (the caller's only during a
  // call, unless kept in bodyCopy_).
  const char* upload_ = nullptr;
  size_t uploadLeft_ = 0;
  size_t bodySent_ = 0;
  bool uploadPaused_ = false;

  // Response body: the caller's buffer while Read runs, and the rest of the
  // last piece that did not fit (at most one receive buffer).
  char* target_ = nullptr;
  size_t targetSize_ = 0;
  size_t targetFilled_ = 0;
  std::string spill_;
  size_t spillAt_ = 0;
  bool downloadPaused_ = false;

  std::string error_;
  int errorCode_ = 0;
};

}  // namespace corvane::platform::curlrequest
