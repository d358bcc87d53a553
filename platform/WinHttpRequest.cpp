// The WinHttp request object over the platform HTTP request layer, registered in the class table.
#include "platform/WinHttpRequest.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/CertificateStore.h"
#include "platform/ComClasses.h"
#include "platform/HttpRequest.h"

namespace corvane::platform {

namespace {

// Implements the WinHttp request object on top of an HttpRequest from MakeHttpRequest. Open
// records the method and address, SetRequestHeader gathers header lines, and Send hands settings,
// headers and body to the layer, then reads the whole reply into memory. The status, header and
// body getters then answer from stored strings. Proxy, credentials, timeouts, redirects and client
// certificate stay across requests, while Open, Abort and each Send clear the request or response
// parts. RegisterWinHttpRequestClass adds the object's factory to the class table once per
// process.
constexpr const char* kAgent = "Corvane WinHttpRequest/1.0";
// Default number of redirects the layer may follow while redirects are enabled.
constexpr int kDefaultRedirects = 10;
// The body is read in pieces of this size, and the buffer grows by one piece per read.
constexpr size_t kReadPiece = 64 * 1024;
// Bodies announced larger than this are not reserved up front.
constexpr size_t kLargestReservation = 64 * 1024 * 1024;

// Characters that may not appear in a method name.
bool IsBlankOrBreak(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text of a VT_BSTR or VT_EMPTY variant; false for other types.
bool TextOf(const VARIANT& value, std::string* text) {
  // An empty variant counts as empty text, so an omitted optional argument is accepted.
  if (value.vt == VT_EMPTY) {
    text->clear();
    return true;
  }
  if (value.vt != VT_BSTR) return false;
  *text = Utf8FromBstr(value.bstrVal);
  return true;
}

// A number from VT_I4, VT_I2 or VT_BOOL; false for other types.
bool NumberOf(const VARIANT& value, long* number) {
  switch (value.vt) {
    case VT_I4:
      *number = value.lVal;
      return true;
    case VT_I2:
      *number = value.iVal;
      return true;
    // Any non-false VT_BOOL becomes 1, since VARIANT_TRUE itself is -1.
    case VT_BOOL:
      *number = value.boolVal != VARIANT_FALSE ? 1 : 0;
      return true;
    default:
      return false;
  }
}

// Maps the layer's (libcurl's) failure codes to the platform's request errors.
HRESULT ResultOfLayerError(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kWinHttpNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kWinHttpCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return kWinHttpTimeout;
    case CURLE_URL_MALFORMAT:
      return kWinHttpInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kWinHttpUnrecognizedScheme;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return kWinHttpSecureFailure;
    // Every code not listed above becomes a generic connection error.
    default:
      return kWinHttpConnectionError;
  }
}

// Owns one HttpRequest for its whole life. Its state falls into three groups: settings kept across
// requests, the open request, and the stored response. It starts with one reference, which belongs
// to its creator.
class WinHttpRequestObject final : public IWinHttpRequest {
 public:
  WinHttpRequestObject() : http_(MakeHttpRequest()) {}

  HRESULT QueryInterface(const char* iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == nullptr) return E_NOINTERFACE;
    // Compares without regard to case and hands out the same pointer for each of the three ids,
    // adding a reference for the caller.
    for (const char* known : {kIWinHttpRequestId, "{00000000-0000-0000-C000-000000000046}",
                              "{00020400-0000-0000-C000-000000000046}"}) {
      if (::strcasecmp(iid, known) == 0) {
        AddRef();
        *object = static_cast<IWinHttpRequest*>(this);
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }
  unsigned long AddRef() override { return ++references_; }
  // Deletes the object when the count reaches zero. The destructor is private, so Release is the
  // only way to destroy it.
  unsigned long Release() override {
    const unsigned long left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // No type information is offered, so dispatch by name or number is unavailable; the three calls
  // below fail with E_NOTIMPL.
  HRESULT GetTypeInfoCount(unsigned int* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(unsigned int, unsigned long, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const char*, OLECHAR**, unsigned int, unsigned long, long*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(long, const char*, unsigned long, unsigned short, void*, void*, void*,
                 unsigned int*) override {
    return E_NOTIMPL;
  }

  HRESULT SetProxy(long setting, VARIANT server, VARIANT bypass) override {
    std::string serverText, bypassText;
    // Both variants are type-checked before the setting is looked at, so a bad type fails even for
    // a setting that ignores them.
    if (!TextOf(server, &serverText) || !TextOf(bypass, &bypassText)) return E_INVALIDARG;
    switch (setting) {
      case kProxySettingDefault:
        proxyMode_ = ProxyMode::kEnvironment;
        break;
      case kProxySettingDirect:
        proxyMode_ = ProxyMode::kDirect;
        break;
      case kProxySettingProxy:
        if (serverText.empty()) return E_INVALIDARG;
        proxyMode_ = ProxyMode::kNamed;
        break;
      default:
        return E_INVALIDARG;
    }
    // Only the named-proxy setting keeps the server and bypass texts; the other two settings clear
    // them.
    proxy_ = setting == kProxySettingProxy ? serverText : "";
    bypass_ = setting == kProxySettingProxy ? bypassText : "";
    return S_OK;
  }

  HRESULT SetCredentials(BSTR user, BSTR password, long flags) override {
    if (flags != kCredentialsForServer && flags != kCredentialsForProxy) return E_INVALIDARG;
    Credentials& target = flags == kCredentialsForServer ? server_ : proxyUser_;
    target.user = Utf8FromBstr(user);
    // An empty user also clears the password, so the pair is never half set.
    target.password = target.user.empty() ? "" : Utf8FromBstr(password);
    return S_OK;
  }

  HRESULT Open(BSTR method, BSTR url, VARIANT async) override {
    long ignored = 0;
    // The async value is checked for type but otherwise ignored; Send always waits for the whole
    // reply.
    if (async.vt != VT_EMPTY && !NumberOf(async, &ignored)) return E_INVALIDARG;
    std::string verb = Utf8FromBstr(method);
    if (verb.empty()) verb = "GET";
    for (char c : verb)
      if (IsBlankOrBreak(c)) return E_INVALIDARG;
    const std::string address = Utf8FromBstr(url);
    const bool http = ::strncasecmp(address.c_str(), "http://", 7) == 0;
    const bool https = ::strncasecmp(address.c_str(), "https://", 8) == 0;
    // Runs before the address checks, so even a failed Open discards the previous request and
    // response.
    DropRequest();
    if (!http && !https) {
      return Failure(address.find("://") == std::string::npos ? kWinHttpInvalidUrl
                                                              : kWinHttpUnrecognizedScheme,
                     "not an http or https address: " + address);
    }
    const size_t hostStart = https ? 8 : 7;
    if (hostStart >= address.size() || address[hostStart] == '/' || address[hostStart] == ':' ||
        address.find_first_of(" \t\r\n") != std::string::npos) {
      return Failure(kWinHttpInvalidUrl, "no valid server in " + address);
    }
    method_ = verb;
    url_ = address;
    opened_ = true;
    return S_OK;
  }

  HRESULT SetRequestHeader(BSTR name, BSTR value) override {
    if (!opened_) return Failure(kWinHttpCannotCallBeforeOpen, "no request is open");
    const std::string field = Utf8FromBstr(name);
    const std::string text = Utf8FromBstr(value);
    // CR or LF in either part, or a colon in the name, is refused, so one call cannot produce more
    // than one header line.
    if (field.empty() || field.find_first_of("\r\n:") != std::string::npos ||
        text.find_first_of("\r\n") != std::string::npos) {
      return Failure(E_INVALIDARG, "header refused: " + field);
    }
    // The layer counts the body itself; a second length could split the message.
    if (::strcasecmp(field.c_str(), "Content-Length") == 0) return S_OK;
    // Remembered so that Send adds no default Content-Type or User-Agent over the caller's own.
    if (::strcasecmp(field.c_str(), "Content-Type") == 0) hasContentType_ = true;
    if (::strcasecmp(field.c_str(), "User-Agent") == 0) hasAgent_ = true;
    // Lines are kept in call order, and a name set twice is sent twice.
    headers_ += field + ": " + text + "\r\n";
    return S_OK;
  }

  HRESULT GetResponseHeader(BSTR name, BSTR* value) override {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    if (!responded_) return Failure(kWinHttpCannotCallBeforeSend, "no response yet");
    const std::optional<std::string_view> field = FindHeader(Utf8FromBstr(name));
    if (!field) return kWinHttpHeaderNotFound;
    return Text(*field, value);
  }

  HRESULT GetAllResponseHeaders(BSTR* headers) override {
    if (headers == nullptr) return E_POINTER;
    *headers = nullptr;
    if (!responded_) return Failure(kWinHttpCannotCallBeforeSend, "no response yet");
    // Skips the status line. For example, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" gives "A: b\r\n\r\n".
    const size_t first = rawHeaders_.find("\r\n");
    return Text(first == std::string::npos ? "" : rawHeaders_.substr(first + 2), headers);
  }

  HRESULT Send(VARIANT body) override {
    if (!opened_) return Failure(kWinHttpCannotCallBeforeOpen, "no request is open");
    std::string bytes;
    bool textBody = false;
    // Only text (sent as UTF-8), a byte array, or nothing is accepted as a body.
    if (body.vt == VT_BSTR) {
      bytes = Utf8FromBstr(body.bstrVal);
      textBody = true;
    } else if (body.vt == (VT_ARRAY | VT_UI1)) {
      if (!BytesOf(body.parray, &bytes)) return E_INVALIDARG;
    } else if (body.vt != VT_EMPTY) {
      return E_INVALIDARG;
    }
    // The previous response is cleared before the exchange, so after any failure the getters
    // report that no response exists.
    ClearResponse();
    std::string lines = headers_;
    if (textBody && !hasContentType_) lines += "Content-Type: text/plain; charset=UTF-8\r\n";
    if (!hasAgent_) lines += "User-Agent: " + agent_ + "\r\n";
    // Each step runs only if the one before succeeded. The failing step's code and message are
    // taken from the layer. The request stays open afterwards, so Send may be repeated.
    if (!Prepare() || !http_->OpenUrl(method_, url_) || !http_->AddHeaders(lines) ||
        !http_->Send(bytes.data(), bytes.size(), bytes.size()) || !http_->ReceiveResponse()) {
      return LayerFailure();
    }
    rawHeaders_ = http_->RawHeaders();
    status_ = http_->StatusCode();
    ParseStatusText();
    const HRESULT read = ReadBody();
    // On a failed read, responded_ stays false and the partial response is already gone.
    if (Failed(read)) return read;
    // Kept for kOptionUrl, taken as the layer reports it after the exchange.
    effectiveUrl_ = http_->EffectiveUrl();
    responded_ = true;
    return S_OK;
  }

  HRESULT get_Status(long* status) override {
    if (status == nullptr) return E_POINTER;
    if (!responded_) return Failure(kWinHttpCannotCallBeforeSend, "no response yet");
    *status = status_;
    return S_OK;
  }

  HRESULT get_StatusText(BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    if (!responded_) return Failure(kWinHttpCannotCallBeforeSend, "no response yet");
    return Text(statusText_, text);
  }

  HRESULT get_ResponseText(BSTR* body) override {
    if (body == nullptr) return E_POINTER;
    *body = nullptr;
    if (!responded_) return Failure(kWinHttpCannotCallBeforeSend, "no response yet");
    return Text(body_, body);
  }

  HRESULT get_ResponseBody(VARIANT* body) override {
    if (body == nullptr) return E_POINTER;
    VariantInit(body);
    if (!responded_) return Failure(kWinHttpCannotCallBeforeSend, "no response yet");
    return VariantFromBytes(body_, body);
  }

  HRESULT get_ResponseStream(VARIANT* body) override {
    // The variant is emptied when given, so the caller can clear it as usual even though no stream
    // exists.
    if (body != nullptr) VariantInit(body);
    return E_NOTIMPL;
  }

  HRESULT get_Option(long option, VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    switch (option) {
      case kOptionUserAgentString:
        return VariantFromUtf8(agent_, value);
      case kOptionUrl:
        // Before any response this is the opened address; after one it is the address the layer
        // reports.
        return VariantFromUtf8(responded_ ? effectiveUrl_ : url_, value);
      case kOptionSslErrorIgnoreFlags:
        // Only on or off is stored, so any nonzero value that was set reads back as 0x3300.
        return VariantFromInt(verifyServer_ ? 0 : 0x3300, value);
      case kOptionEnableRedirects:
        return VariantFromBool(followRedirects_, value);
      case kOptionMaxAutomaticRedirects:
        return VariantFromInt(maxRedirects_, value);
      default:
        return E_INVALIDARG;
    }
  }

  HRESULT put_Option(long option, VARIANT value) override {
    long number = 0;
    switch (option) {
      case kOptionUserAgentString: {
        std::string text;
        if (!TextOf(value, &text) || text.find_first_of("\r\n") != std::string::npos)
          return E_INVALIDARG;
        agent_ = text;
        return S_OK;
      }
      case kOptionSslErrorIgnoreFlags:
        if (!NumberOf(value, &number)) return E_INVALIDARG;
        // Any nonzero flag value turns server verification off.
        verifyServer_ = number == 0;
        return S_OK;
      case kOptionEnableRedirects:
        if (!NumberOf(value, &number)) return E_INVALIDARG;
        followRedirects_ = number != 0;
        return S_OK;
      case kOptionMaxAutomaticRedirects:
        // Negative limits are refused. A limit of 0 with redirects enabled also means none are
        // followed.
        if (!NumberOf(value, &number) || number < 0) return E_INVALIDARG;
        maxRedirects_ = static_cast<int>(number);
        return S_OK;
      default:
        return E_INVALIDARG;
    }
  }

  // Send already waited for the whole reply, so nothing is awaited here. The result only says
  // whether a response is stored.
  HRESULT WaitForResponse(VARIANT, VARIANT_BOOL* succeeded) override {
    if (succeeded != nullptr) *succeeded = responded_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  HRESULT Abort() override {
    // Clears the request and response; settings and the open session stay.
    DropRequest();
    return S_OK;
  }

  HRESULT SetTimeouts(long resolve, long connect, long send, long receive) override {
    // -1 is accepted along with non-negative values, and all are passed unchanged to the layer in
    // Prepare.
    if (resolve < -1 || connect < -1 || send < -1 || receive < -1) return E_INVALIDARG;
    timeouts_ = {resolve, connect, send, receive};
    return S_OK;
  }

  HRESULT SetClientCertificate(BSTR name) override {
    const std::string text = Utf8FromBstr(name);
    // An empty name clears the certificate.
    if (text.empty()) {
      certificate_ = {};
      return S_OK;
    }
    // The name is resolved now, so a missing certificate fails here rather than in Send. On
    // failure the previous certificate stays.
    const std::optional<CertificateFiles> files = CertificateStore::Resolve(text);
    if (!files) return Failure(kWinHttpCertificateNotFound, "no client certificate " + text);
    certificate_ = *files;
    return S_OK;
  }

  // Accepted and ignored.
  HRESULT SetAutoLogonPolicy(long) override { return S_OK; }

  HRESULT GetErrorText(BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    return Text(error_, text);
  }

 private:
  struct Credentials {
    std::string user;
    std::string password;
  };

  // Closes the layer before http_ is destroyed.
  ~WinHttpRequestObject() { http_->Close(); }

  // Only failures set error_, so GetErrorText keeps showing the last failure even after later
  // successes.
  HRESULT Failure(HRESULT code, std::string text) {
    error_ = std::move(text);
    return code;
  }

  HRESULT LayerFailure() {
    const HRESULT code = ResultOfLayerError(http_->LastErrorCode());
    return Failure(code, http_->LastError());
  }

  static HRESULT Text(std::string_view utf8, BSTR* out) {
    *out = BstrFromUtf8(utf8);
    // A null BSTR counts as out of memory only for non-empty text, since empty text may convert to
    // null.
    return *out != nullptr || utf8.empty() ? S_OK : E_OUTOFMEMORY;
  }

  static bool BytesOf(SAFEARRAY* array, std::string* bytes) {
    std::int32_t lower = 0, upper = -1;
    // Only one-dimensional arrays of one-byte elements are accepted.
    if (SafeArrayGetDim(array) != 1 || Failed(SafeArrayGetLBound(array, 1, &lower)) ||
        Failed(SafeArrayGetUBound(array, 1, &upper)) || array->cbElements != 1) {
      return false;
    }
    void* data = nullptr;
    if (Failed(SafeArrayAccessData(array, &data))) return false;
    // For example, bounds 0..9 give 10 bytes, and an empty array (upper below lower) leaves bytes
    // empty. Data access is released in both cases.
    const std::int64_t count = static_cast<std::int64_t>(upper) - lower + 1;
    if (count > 0) bytes->assign(static_cast<const char*>(data), static_cast<size_t>(count));
    SafeArrayUnaccessData(array);
    return true;
  }

  // Opens the session once (its cookies live as long as it does) and gives
  // the layer this object's settings for the next request.
  bool Prepare() {
    // The session and its cookies are set up on the first Send only. Every later Send reapplies
    // the current settings to the same session.
    if (!sessionOpen_) {
      if (!http_->Open(kAgent)) return false;
      http_->EnableCookies(true);
      sessionOpen_ = true;
    }
    HttpRequest::Timeouts timeouts;
    timeouts.resolveMs = timeouts_.resolve;
    timeouts.connectMs = timeouts_.connect;
    timeouts.sendMs = timeouts_.send;
    timeouts.receiveMs = timeouts_.receive;
    if (!http_->SetTimeouts(timeouts)) return false;
    if (!http_->SetProxy(proxyMode_, proxy_, bypass_)) return false;
    http_->SetCredentials(HttpRequest::AuthTarget::kServer, server_.user, server_.password);
    http_->SetCredentials(HttpRequest::AuthTarget::kProxy, proxyUser_.user, proxyUser_.password);
    // Disabled redirects are sent to the layer as a limit of 0.
    http_->SetRedirectLimit(followRedirects_ ? maxRedirects_ : 0);
    http_->SetVerifyServer(verifyServer_);
    http_->SetClientCertificate(certificate_.certificate, certificate_.key);
    return true;
  }

  void ParseStatusText() {
    // "HTTP/1.1 200 OK": the text after the second blank.
    const std::string line = rawHeaders_.substr(0, rawHeaders_.find("\r\n"));
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    // A line with fewer than two blanks gives empty text. "HTTP/1.1 404 Not Found" gives "Not
    // Found".
    statusText_ = second == std::string::npos ? "" : line.substr(second + 1);
  }

  // The value of the first response header called wanted (any case), trimmed.
  std::optional<std::string_view> FindHeader(const std::string& wanted) const {
    // Starts after the status line and stops at the first empty line or unterminated line. The
    // name must match all of the text before the colon, so "Type" does not match "Content-Type".
    // The view points into rawHeaders_ and is valid until that string changes.
    for (size_t at = rawHeaders_.find("\r\n"); at != std::string::npos;) {
      const size_t start = at + 2;
      const size_t end = rawHeaders_.find("\r\n", start);
      if (end == std::string::npos || end == start) break;
      const std::string_view line(rawHeaders_.data() + start, end - start);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon == wanted.size() &&
          ::strncasecmp(line.data(), wanted.c_str(), colon) == 0) {
        std::string_view field = line.substr(colon + 1);
        while (!field.empty() && (field.front() == ' ' || field.front() == '\t'))
          field.remove_prefix(1);
        while (!field.empty() && (field.back() == ' ' || field.back() == '\t'))
          field.remove_suffix(1);
        return field;
      }
      at = end;
    }
    return std::nullopt;
  }

  HRESULT ReadBody() {
    // Reserving the announced size spares the copies of a growing buffer.
    if (const auto length = FindHeader("Content-Length")) {
      // A malformed value gives 0 and reserves nothing. A value over kLargestReservation is still
      // read, just without reserving.
      const unsigned long long announced = std::strtoull(std::string(*length).c_str(), nullptr, 10);
      if (announced <= kLargestReservation) body_.reserve(static_cast<size_t>(announced));
    }
    for (;;) {
      const size_t had = body_.size();
      // Each pass grows by one piece, reads into the new tail, then trims to the bytes actually
      // got. A 100-byte body is read as 100, trimmed, and the next read returns 0 to end the loop.
      body_.resize(had + kReadPiece);
      const long got = http_->Read(body_.data() + had, kReadPiece);
      body_.resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
      if (got == 0) return S_OK;
      // A failed read discards the partial body and headers along with the rest of the response.
      if (got < 0) {
        const HRESULT failed = LayerFailure();
        ClearResponse();
        return failed;
      }
    }
  }

  void ClearResponse() {
    responded_ = false;
    rawHeaders_.clear();
    body_.clear();
    status_ = 0;
    statusText_.clear();
    effectiveUrl_.clear();
  }

  void DropRequest() {
    ClearResponse();
    opened_ = false;
    headers_.clear();
    // Settings and error_ are left as they are.
    hasContentType_ = hasAgent_ = false;
    method_.clear();
    url_.clear();
  }

  struct TimeoutSettings {
    // Passed to the layer as they stand, in milliseconds.
    long resolve = 0;
    long connect = 60000;
    long send = 30000;
    long receive = 30000;
  };

  // Atomic so that AddRef and Release may be called from several threads.
  std::atomic<unsigned long> references_{1};
  std::unique_ptr<HttpRequest> http_;
  // Set once Prepare has opened the layer's session; never reset.
  bool sessionOpen_ = false;
  // Settings that stay for later requests.
  HttpRequest::ProxyMode proxyMode_ = HttpRequest::ProxyMode::kEnvironment;
  using ProxyMode = HttpRequest::ProxyMode;
  std::string proxy_;
  std::string bypass_;
  Credentials server_;
  Credentials proxyUser_;
  TimeoutSettings timeouts_;
  bool followRedirects_ = true;
  int maxRedirects_ = kDefaultRedirects;
  bool verifyServer_ = true;
  CertificateFiles certificate_;
  std::string agent_ = kAgent;
  // The request.
  bool opened_ = false;
  std::string method_;
  std::string url_;
  std::string headers_;
  bool hasContentType_ = false;
  bool hasAgent_ = false;
  // The response.
  bool responded_ = false;
  std::string rawHeaders_;
  std::string body_;
  long status_ = 0;
  std::string statusText_;
  std::string effectiveUrl_;
  std::string error_;
};

void* MakeWinHttpRequest() {
  // Returns null instead of throwing when memory runs out. The reference made by construction goes
  // to the caller.
  return static_cast<IWinHttpRequest*>(new (std::nothrow) WinHttpRequestObject());
}

}  // namespace

void RegisterWinHttpRequestClass() {
  // call_once makes concurrent first calls register the class exactly once.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterComClass(kWinHttpRequestProgId, kWinHttpRequestClassId, &MakeWinHttpRequest);
  });
}

}  // namespace corvane::platform
