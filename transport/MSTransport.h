// MSTransport: carries a SOAP request through the SOAP connector of the class table.
#pragma once

#include <string>

#include "transport/Transport.h"

namespace corvane::platform {
class ISoapConnector;
}

// The connector is made from its class id when the transport is built; when
// the class is missing, every Send logs "... MS Connector is not created ..."
// and answers null. Settings (end point, SOAP action, proxy) stay on the
// connector across sends; the reply is replaced by each Send. The reply is
// the body whatever the HTTP status (a SOAP fault arrives with 500).
class TRANSPORT_API MSTransport : public TransportDefaults {
 public:
  MSTransport();
  ~MSTransport() override;

  // Posts *length bytes of body (null: none) to url as "text/xml;
  // charset=utf-8" with the SOAP action; certificate names a client
  // certificate for "https:" addresses. Returns the reply (which may hold
  // zero bytes) with *length its byte count, or null (*length unchanged)
  // when the request was not carried. method is not used.
  const char* Send(const char* url, const char* method, const char* body, unsigned long* length,
                   const char* certificate) override;
  // Sets the connector property name to value; an unquoted "SOAPAction" is
  // quoted. Unknown properties, null texts and line breaks are refused
  // (logged, except null).
  void AddHeader(const char* name, const char* value) override;
  // Empties the reply.
  void Clear() override;
  // The connector's "ProxyServer" and "ProxyPort" (read as unsigned 16-bit),
  // with "ProxyUser" and "ProxyPassword" when given.
  void SetProxy(const char* host, short port, const char* user, const char* password) override;

  // True when the connector was created.
  bool HasConnector() const { return connector_ != nullptr; }

 private:
  // HRESULTs, negative on failure.
  int SendMessage(const char* certificate, const char* url, const char* body, unsigned long length);
  int ReceiveMessage();

  corvane::platform::ISoapConnector* connector_ = nullptr;
  std::string reply_;
};
