// SMTPTransport: delivers the request message as a mail through an SMTPSock of its own.
#pragma once

#include <memory>
#include <string>

#include "transport/Transport.h"

class SMTPSock;

// Kind 2 of MakeTransport. Parameters come through AddHeader: "SenderName"
// (the whole "From:" header), "SenderAddress" (envelope sender; without a
// server the mail goes to that address's domain, port 25), "Subject", "cc",
// "Attachment" (a list of paths), and for the delivery server "SMTPServer"
// (host[:port]), "SMTPUser" and "SMTPPassword" (STARTTLS and AUTH); any other
// name becomes a header line of the mail. Names are compared without regard to
// case; null texts are ignored. One thread at a time.
class TRANSPORT_API SMTPTransport : public TransportDefaults {
 public:
  SMTPTransport();
  ~SMTPTransport() override;
  // Sends body to recipient (with the copy list as Cc, no blind copies), as
  // "text/xml" unless a "Content-Type" was given. *length becomes 0. "" when
  // the server accepted the mail, else null.
  const char* Send(const char* recipient, const char* method, const char* body,
                   unsigned long* length, const char* certificate) override;
  void AddHeader(const char* name, const char* value) override;
  // The client's Clear: sender, headers, attachments and credentials are
  // forgotten; subject and copy list stay.
  void Clear() override;
  // The client's AddAttach(a, null); true.
  bool AddAttachment(const char* a, const char* b, const char* c, const char* d) override;
  // The client (owned by the transport).
  SMTPSock& GetClient() { return *client_; }

 private:
  std::unique_ptr<SMTPSock> client_;
  std::string subject_;
  std::string copies_;
  std::string user_;
  std::string password_;
};
