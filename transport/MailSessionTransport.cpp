// MailSessionTransport: the one-way mail transport over a mail library session, shared by MAPI and CMC.
#include "transport/MailSessionTransport.h"

#include <algorithm>

#include "common/NoCase.h"

// The result of Initialize is not kept; a session that failed to start shows up later, when Logon
// in Send fails.
MailSessionTransport::MailSessionTransport(std::unique_ptr<MailSession> session)
    : session_(std::move(session)) {
  session_->Initialize();
}

MailSessionTransport::~MailSessionTransport() {
  // Overwrites the password's bytes before the string frees them.
  std::fill(password_.begin(), password_.end(), '\0');
}

void MailSessionTransport::AddHeader(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return;
  using corvane::EqualsNoCase;
  if (EqualsNoCase(name, "SenderName"))
    profile_ = value;
  else if (EqualsNoCase(name, "Password"))
    password_ = value;
  else if (EqualsNoCase(name, "Subject"))
    message_.subject = value;
  else if (EqualsNoCase(name, "To"))
    MailMessage::Append(message_.to, value);
  else if (EqualsNoCase(name, "cc"))
    MailMessage::Append(message_.cc, value);
  else if (EqualsNoCase(name, "bcc"))
    MailMessage::Append(message_.bcc, value);
  else if (EqualsNoCase(name, "Attachment"))
    MailMessage::Append(message_.attachmentPaths, value);
  else if (EqualsNoCase(name, "AttachmentTitle"))
    MailMessage::Append(message_.attachmentTitles, value);
}

const char* MailSessionTransport::Send(const char* recipient, const char* method, const char* body,
                                       unsigned long* length, const char* certificate) {
  // Each Send adds its recipient to To again, so two Sends to the same address without Clear put
  // that address in the list twice.
  if (recipient != nullptr && *recipient != '\0') MailMessage::Append(message_.to, recipient);
  message_.text = body != nullptr ? body : "";
  if (length != nullptr) *length = 0;
  // Logon runs on every Send with the profile and password from AddHeader; when they were never
  // set, empty texts are passed, not null.
  if (!session_->Logon(profile_.c_str(), password_.c_str())) return nullptr;
  // The session's Send gives 1 on success; any other value is a failure.
  return session_->Send(message_) == 1 ? "" : nullptr;
}

void MailSessionTransport::Clear() {
  // Logoff comes first, then the message is emptied; the profile and password stay for the next
  // Send.
  session_->Logoff();
  message_.Clear();
}
