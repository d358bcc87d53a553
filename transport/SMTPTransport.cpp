// SMTPTransport: delivers the request message as a mail through an SMTPSock of its own.
#include "transport/SMTPTransport.h"

#include <string>

#include "common/NoCase.h"
#include "wirelane/mail/SMTPSock.h"

// All five SMTPSock arguments are null; the sender, server and credentials come later through
// AddHeader.
SMTPTransport::SMTPTransport()
    : client_(std::make_unique<SMTPSock>(nullptr, nullptr, nullptr, nullptr, nullptr)) {}

SMTPTransport::~SMTPTransport() = default;

void SMTPTransport::AddHeader(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return;
  using corvane::EqualsNoCase;
  if (EqualsNoCase(name, "SenderName")) {
    client_->AddHeader("From", value);
  } else if (EqualsNoCase(name, "SenderAddress")) {
    client_->SetSenderAddress(value);
  } else if (EqualsNoCase(name, "Subject")) {
    subject_ = value;
  } else if (EqualsNoCase(name, "cc")) {
    copies_ = value;
  } else if (EqualsNoCase(name, "Attachment")) {
    client_->AddAttach(value, nullptr);
  } else if (EqualsNoCase(name, "SMTPServer")) {
    // A server of our own replaces the sender's domain.
    client_->SetServerAddress(value);
  } else if (EqualsNoCase(name, "SMTPUser")) {
    user_ = value;
    // The credentials are passed again whenever either part changes, so SMTPUser and SMTPPassword
    // may come in any order and the client ends up with both.
    client_->SetCredentials(user_.c_str(), password_.c_str());
  } else if (EqualsNoCase(name, "SMTPPassword")) {
    password_ = value;
    client_->SetCredentials(user_.c_str(), password_.c_str());
  } else {
    client_->AddHeader(name, value);
  }
}

const char* SMTPTransport::Send(const char* recipient, const char* method, const char* body,
                                unsigned long* length, const char* certificate) {
  // text/xml is added only when no Content-Type was set, so a caller's own type wins; the default
  // then stays on the client until its Clear.
  if (client_->GetHeader("Content-Type") == nullptr) client_->AddHeader("Content-Type", "text/xml");
  const std::string text = body != nullptr ? body : "";
  // The fourth argument is the blind copy list, always empty here, and a null body is sent as
  // empty text. A result of 0 means the server accepted the mail.
  const int result = client_->SendMail(subject_.c_str(), recipient, copies_.c_str(), "", text.c_str());
  if (length != nullptr) *length = 0;
  return result == 0 ? "" : nullptr;
}

void SMTPTransport::Clear() {
  client_->Clear();
  // The kept credentials are emptied along with the client's, so a later SMTPUser alone does not
  // bring back the old password.
  user_.clear();
  password_.clear();
}

bool SMTPTransport::AddAttachment(const char* a, const char* b, const char* c, const char* d) {
  client_->AddAttach(a, nullptr);
  return true;
}
