// DotNetTransport: forwards every operation to a web transport component that a host plugs in.
#pragma once

#include <string>

#include "transport/Transport.h"

struct CorvaneWebTransport;

// The component "Ambryx.WebTransport" comes from the shared library named by
// CORVANE_WEBTRANSPORT (transport/WebTransportPlugin.h). Without it the
// construction logs "Unable to create Ambryx.WebTransport object, ..." once;
// Send then answers an empty text and the other operations do nothing or
// answer null or false. A component that fails an operation is logged and
// the operation answers the same as without a component. Texts returned
// belong to the transport and stay valid until its next operation.
class TRANSPORT_API DotNetTransport : public TransportDefaults {
 public:
  // user and password are kept (null as empty) but not passed to the component.
  DotNetTransport(const char* user, const char* password);
  ~DotNetTransport() override;

  // Sends *length bytes of body (text) to url (null or empty: the default
  // address) with method; a "Content-Type" of text/xml is added when the
  // component has none. Returns the reply text with *length left as it was;
  // the empty text without a component; null with *length 0 when the
  // component fails. certificate is not used.
  const char* Send(const char* url, const char* method, const char* body, unsigned long* length,
                   const char* certificate) override;
  // "CertFile" (any case) is kept here; an unquoted "SOAPAction" is quoted;
  // pairs with CR or LF are refused (logged); the rest goes to the component.
  void AddHeader(const char* name, const char* value) override;
  void Clear() override;
  void SetProxy(const char* host, short port, const char* user, const char* password) override;
  // The component's value, or null.
  const char* GetHeader(const char* name) override;
  void SetProperty(const char* name, const char* value) override;
  const char* GetProperty(const char* name) override;
  // True when the component added it.
  bool AddAttachment(const char* a, const char* b, const char* c, const char* d) override;

  // True when the component was created.
  bool HasComponent() const { return component_ != nullptr; }
  // The certificate file given through AddHeader("CertFile", ...).
  const std::string& CertificateFile() const { return certificate_file_; }

 private:
  // Keeps a component's answer as the last text; null when it gave none.
  const char* KeepText(bool ok, const std::string& text, bool present);

  CorvaneWebTransport* component_ = nullptr;
  std::string user_;
  std::string password_;
  std::string default_address_;
  std::string certificate_file_;
  std::string last_text_;
};
