// WinHttpTransport: carries a request through the WinHttp request object of the class table.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "transport/Transport.h"

namespace corvane::platform {
class IWinHttpRequest;
}

// The request object is made from its class id when the transport is built;
// when the class is missing, every Send logs "... WinHttp Request object is
// not created ..." and answers null. Replies are appended until Clear, so two
// sends without Clear give the first reply followed by the second. The reply
// status is not examined: any reply body is success. No reply headers and no
// attachments (the shared defaults).
class TRANSPORT_API WinHttpTransport : public TransportDefaults {
 public:
  WinHttpTransport();
  ~WinHttpTransport() override;

  // Sends body (NUL-terminated text, sent as its UTF-8 bytes; null for none)
  // to url with method (null: GET). Returns the collected replies with
  // *length their byte count (they may hold zero bytes), or null when the
  // request could not be opened or sent. certificate is not used.
  const char* Send(const char* url, const char* method, const char* body, unsigned long* length,
                   const char* certificate) override;
  // Appends a request header for the following sends; an unquoted
  // "SOAPAction" is quoted; null texts and pairs with CR or LF are refused
  // (the latter logged).
  void AddHeader(const char* name, const char* value) override;
  // Empties the reply and the request headers.
  void Clear() override;
  // host (with port, read as unsigned 16-bit; 0 keeps the proxy's default)
  // becomes the object's named proxy; user and password, when both given,
  // are the proxy's credentials with a host and the server's without.
  void SetProxy(const char* host, short port, const char* user, const char* password) override;

  // True when the request object was created.
  bool HasRequestObject() const { return request_ != nullptr; }

 private:
  // The request as the object sees it; an HRESULT, negative on failure.
  int SendMessage(const char* method, const char* url, const char* body);

  corvane::platform::IWinHttpRequest* request_ = nullptr;
  std::string reply_;
  std::string proxy_user_;
  std::string proxy_password_;
  std::string server_user_;
  std::string server_password_;
  std::vector<std::pair<std::string, std::string>> headers_;
};
