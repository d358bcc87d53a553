// HTTPTransport: carries a request over HTTP(S) through a NetClient and exposes its reply.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "transport/Transport.h"

class IOStream;
class NetClient;
class NetInput;

// Adds to the client a default XML content type, the quoting of "SOAPAction"
// and a certificate file (set with AddHeader("CertFile", path)) that applies
// to "https:" addresses only. Replies belong to the client and stay valid
// until the next Send, Clear or destruction.
class TRANSPORT_API HTTPTransport : public Transport {
 public:
  HTTPTransport(const char* user, const char* password, const char* extra);
  ~HTTPTransport() override;

  // Returns the reply body with *length its length, or for a reply in parts
  // (multipart or DIME) its first part with *length that part's own length;
  // null with *length 0 when the exchange failed or the reply had no body.
  // A body handed to the stream of SetBodyTarget gives an empty text with
  // *length the bytes the stream took.
  const char* Send(const char* url, const char* method, const char* body, unsigned long* length,
                   const char* certificate) override;
  // "CertFile" stores the certificate file; an unquoted "SOAPAction" value is
  // quoted; everything else becomes a request header. Null texts are ignored.
  void AddHeader(const char* name, const char* value) override;
  void Clear() override;
  // port is read as an unsigned 16-bit number (0 keeps the port in host or the last one).
  void SetProxy(const char* host, short port, const char* user, const char* password) override;
  // The client's Get: "ResponseHeader", "header|Name", "cookie|Name", ...
  const char* GetHeader(const char* name) override;
  // "Timeout" (any case) sets the client's time-out in milliseconds; other
  // pairs become client properties ("MaxTime" in seconds bounds each Send
  // as a whole, see NetClient).
  void SetProperty(const char* name, const char* value) override;
  // A client property; after a failed Send "TransferError" may say why
  // ("closed": the reply's body was cut short, "timeout": MaxTime passed).
  const char* GetProperty(const char* name) override;
  bool AddAttachment(const char* path, const char* id, const char* type,
                     const char* container) override;
  unsigned char* GetAttachment(int index, unsigned long& size) override;
  unsigned char* GetAttachment(const char* name, unsigned long& size) override;
  const char* GetAttachmentProperty(int index, const char* property) override;
  const char* GetAttachmentProperty(const char* name, const char* property) override;

  // Not part of Transport: where the final reply body of later Sends goes
  // as it arrives, instead of memory, so a body of any size costs no more
  // than a read buffer. chooser is called once the final reply's header is
  // in (GetHeader answers for it then) and returns the stream (not owned; it
  // must outlive the Send) or null to keep that body in memory. A Send that
  // fails after the stream took bytes (the body cut short, MaxTime passed)
  // returns null: the caller discards what the stream got. Empty: memory.
  using BodyTarget = std::function<IOStream*(NetInput& reply)>;
  void SetBodyTarget(BodyTarget chooser);

 private:
  std::unique_ptr<NetClient> client_;
  std::string user_;
  std::string password_;
  std::string default_address_;
  std::string certificate_file_;
};
