// MailSessionTransport: the one-way mail transport over a mail library session, shared by MAPI and CMC.
#pragma once

#include <memory>
#include <string>

#include "transport/MailMessage.h"
#include "transport/MailSession.h"
#include "transport/Transport.h"

// Collects the message with AddHeader ("SenderName" is the logon profile,
// "Password", "Subject", "To", "cc", "bcc", "Attachment", "AttachmentTitle";
// names compared without regard to case, other names and null values
// ignored), and on Send logs on and hands the message to the session. The
// session is initialised by the constructor; a missing library makes every
// Send return null. Replies are empty texts owned by the transport.
class TRANSPORT_API MailSessionTransport : public TransportDefaults {
 public:
  ~MailSessionTransport() override;
  // recipient (when not empty) joins the To list; body becomes the text;
  // *length is set to 0. "" when the logon and the send succeeded, else null.
  // The message keeps its recipients until Clear.
  const char* Send(const char* recipient, const char* method, const char* body,
                   unsigned long* length, const char* certificate) override;
  void AddHeader(const char* name, const char* value) override;
  // Logs off and empties the message (lists, subject and text).
  void Clear() override;
  // The session (owned by the transport).
  MailSession& GetSession() { return *session_; }
  const MailMessage& GetMessage() const { return message_; }

 protected:
  explicit MailSessionTransport(std::unique_ptr<MailSession> session);

 private:
  std::unique_ptr<MailSession> session_;
  MailMessage message_;
  std::string profile_;
  std::string password_;
};
