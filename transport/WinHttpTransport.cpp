// WinHttpTransport: open, credentials, headers, send and the byte-array reply of the request
// object.
#include "transport/WinHttpTransport.h"

#include <cstdint>
#include <cstdio>

#include "platform/ComClasses.h"
#include "platform/ComVariant.h"
#include "platform/WinHttpRequest.h"
#include "sealvault/Debug.h"
#include "transport/CarriedHeaderInternal.h"

namespace {

using corvane::platform::OwnedBstr;
using corvane::platform::Variant;

// The access type passed to the request object's SetProxy, together with the server text and an
// empty bypass list.
constexpr long kNamedProxy = 2;

// Logs the object's own text for a failure, when it has one.
void LogDetail(Debug& debug, corvane::platform::IWinHttpRequest* request, int line) {
  OwnedBstr text;
  // Nothing is logged when the object has no text or when GetErrorText fails.
  if (Succeeded(request->GetErrorText(text.out())) && text.get() != nullptr) {
    debug.logerror("WinHttpTransport", line, "WinHttpTransport::SendMessage - %s\n",
                   text.Utf8().c_str());
  }
}

}  // namespace

// When creation fails, request_ stays null; SendMessage then logs and fails, and SetProxy does
// nothing.
WinHttpTransport::WinHttpTransport() {
  corvane::platform::RegisterWinHttpRequestClass();
  void* object = nullptr;
  if (Succeeded(
          corvane::platform::CreateComObject(corvane::platform::kWinHttpRequestClassId, &object))) {
    request_ = static_cast<corvane::platform::IWinHttpRequest*>(object);
  }
}

WinHttpTransport::~WinHttpTransport() {
  if (request_ != nullptr) request_->Release();
}

const char* WinHttpTransport::Send(const char* url, const char* method, const char* body,
                                   unsigned long* length, const char* /*certificate*/) {
  // certificate is not passed on; on failure null is returned and *length is left as it was.
  if (Failed(SendMessage(method, url, body))) return nullptr;
  if (length != nullptr) *length = reply_.size();
  return reply_.c_str();
}

int WinHttpTransport::SendMessage(const char* method, const char* url, const char* body) {
  Debug debug("WinHttpTransport::SendMessage");
  debug.tracing("Sending Message:\n%s\n", body != nullptr ? body : "");
  if (request_ == nullptr) {
    debug.logerror("WinHttpTransport", 105,
                   "WinHttpTransport::SendMessage - WinHttp Request object is not created, please "
                   "make sure the connector is installed.\n");
    return E_FAIL;
  }
  const char* address = url != nullptr ? url : "";
  Variant async;
  // The open is synchronous, so Send below returns only once the reply has arrived and the
  // response body can be read right after it.
  corvane::platform::VariantFromBool(false, async.get());
  HRESULT result = request_->Open(OwnedBstr(method != nullptr ? method : "").get(),
                                  OwnedBstr(address).get(), *async);
  if (Failed(result)) {
    debug.logerror("WinHttpTransport", 179,
                   "WinHttpTransport::SendMessage - Error connecting to end point: %s. %x\n",
                   address, static_cast<unsigned>(result));
    LogDetail(debug, request_, 179);
    return result;
  }
  // Credentials and headers are applied after Open on every send, from what SetProxy and AddHeader
  // stored.
  if (!server_user_.empty()) {
    request_->SetCredentials(OwnedBstr(server_user_).get(), OwnedBstr(server_password_).get(),
                             corvane::platform::kCredentialsForServer);
  }
  if (!proxy_user_.empty()) {
    request_->SetCredentials(OwnedBstr(proxy_user_).get(), OwnedBstr(proxy_password_).get(),
                             corvane::platform::kCredentialsForProxy);
  }
  for (const auto& [name, value] : headers_) {
    const HRESULT added = request_->SetRequestHeader(OwnedBstr(name).get(), OwnedBstr(value).get());
    // A refused header is logged and skipped; the request still goes out.
    if (Failed(added)) {
      debug.logerror("WinHttpTransport", __LINE__,
                     "WinHttpTransport::SendMessage - header %s not added. %x\n", name.c_str(),
                     static_cast<unsigned>(added));
    }
  }
  Variant content;
  // Only a non-null body is converted; otherwise content is sent as constructed.
  if (body != nullptr) corvane::platform::VariantFromUtf8(body, content.get());
  result = request_->Send(*content);
  if (Failed(result)) {
    debug.logerror("WinHttpTransport", 176,
                   "WinHttpTransport::SendMessage - Error sending request to end point: %s. %x\n",
                   address, static_cast<unsigned>(result));
    LogDetail(debug, request_, 176);
    return result;
  }
  Variant reply;
  result = request_->get_ResponseBody(reply.get());
  if (Succeeded(result)) {
    // Only a one-dimensional byte array is read; any other type or shape makes the send fail with
    // E_FAIL.
    SAFEARRAY* array = (*reply).vt == (VT_ARRAY | VT_UI1) ? (*reply).parray : nullptr;
    std::int32_t lower = 0, upper = -1;
    void* data = nullptr;
    if (array != nullptr && SafeArrayGetDim(array) == 1 &&
        Succeeded(SafeArrayGetLBound(array, 1, &lower)) &&
        Succeeded(SafeArrayGetUBound(array, 1, &upper)) &&
        Succeeded(SafeArrayAccessData(array, &data))) {
      // Computed in 64 bits so bounds at the ends of the 32-bit range cannot overflow; bounds 0
      // and 99 give 100 bytes, and an empty array (upper one below lower) gives 0, so nothing is
      // appended.
      const std::int64_t count = static_cast<std::int64_t>(upper) - lower + 1;
      // The bytes are appended, and only Clear empties reply_, so it holds the bodies of every
      // successful send since the last Clear.
      if (count > 0) reply_.append(static_cast<const char*>(data), static_cast<size_t>(count));
      SafeArrayUnaccessData(array);
    } else {
      result = E_FAIL;
    }
  }
  if (Succeeded(result)) debug.tracing("Received response:\n%s\n", reply_.c_str());
  return result;
}

void WinHttpTransport::AddHeader(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return;
  if (!transportinternal::IsSafeHeader(name, value)) {
    Debug("WinHttpTransport::AddHeader")
        .logerror("WinHttpTransport", __LINE__,
                  "WinHttpTransport::AddHeader - header %s refused: empty name or a line break\n",
                  name);
    return;
  }
  // Stored in order and set on the request at each later send until Clear.
  transportinternal::CarriedHeader header = transportinternal::PrepareHeader(name, value);
  headers_.emplace_back(std::move(header.name), std::move(header.value));
}

void WinHttpTransport::Clear() {
  reply_.clear();
  headers_.clear();
}

void WinHttpTransport::SetProxy(const char* host, short port, const char* user,
                                const char* password) {
  if (request_ == nullptr) return;
  if (host != nullptr) {
    char server[256];
    // The port travels as a signed 16-bit number; ports above 32767 are the
    // same bits read without sign.
    const unsigned number = static_cast<std::uint16_t>(port);
    // Port 0 leaves the port out and passes the host alone; a port of -1 becomes 65535 and gives
    // host:65535.
    if (number != 0) {
      // snprintf cuts a host longer than the buffer short.
      std::snprintf(server, sizeof server, "%s:%u", host, number);
    } else {
      std::snprintf(server, sizeof server, "%s", host);
    }
    Variant proxy, bypass;
    corvane::platform::VariantFromUtf8(server, proxy.get());
    corvane::platform::VariantFromUtf8("", bypass.get());
    const HRESULT set = request_->SetProxy(kNamedProxy, *proxy, *bypass);
    if (Failed(set)) {
      Debug("WinHttpTransport::SetProxy")
          .logerror("WinHttpTransport", __LINE__,
                    "WinHttpTransport::SetProxy - proxy %s refused. %x\n", server,
                    static_cast<unsigned>(set));
    }
  }
  // Both user and password are needed; with a host they become proxy credentials, without one they
  // become server credentials, applied at the next send.
  if (user != nullptr && password != nullptr) {
    (host != nullptr ? proxy_user_ : server_user_) = user;
    (host != nullptr ? proxy_password_ : server_password_) = password;
  }
}
