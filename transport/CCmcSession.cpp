// CCmcSession: a CMC session over the library named by the profile (the mail-service library by default).
#include "transport/CCmcSession.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/MailLibrary.h"
#include "platform/ProfileSettings.h"
#include "sealvault/Debug.h"

namespace {

// Tag passed to logerror when cmc_logoff fails.
constexpr char kLogTag[] = "CCmc";
// The buffer holds one more byte than this limit for the terminating NUL.
constexpr unsigned long kLibraryNameLimit = 260;

}  // namespace

CCmcSession::CCmcSession() = default;

// Logoff runs before Release so that logoff_ still points into the loaded library when the session
// is closed.
CCmcSession::~CCmcSession() {
  Logoff();
  Release();
}

// Drops the library and clears all five entry points, so later calls find null pointers and return
// without calling out; session_ is left untouched.
void CCmcSession::Release() {
  library_.reset();
  logon_ = nullptr;
  logoff_ = nullptr;
  send_ = nullptr;
  look_up_ = nullptr;
  free_ = nullptr;
}

// Returns 1 only when the library opens and all five functions are found, otherwise 0. The MAIL
// section's CMC value must be non-zero, the library name comes from CMCDLLNAME32 or the default
// name, and FindMailLibrary must resolve it to a path.
int CCmcSession::Initialize() {
  Debug d("CCmcSession::Initialize");
  d.print("Initialize CMC Session.\n");
  if (corvane::platform::GetProfileIntA("MAIL", "CMC", 0) == 0) return 0;
  char name[kLibraryNameLimit + 1];
  // A zero result, meaning no name was read, falls back to the default name, which snprintf cuts
  // to the buffer size.
  if (corvane::platform::GetProfileStringA("Mail", "CMCDLLNAME32", "", name, sizeof name) == 0)
    std::snprintf(name, sizeof name, "%s", corvane::platform::kMailServiceLibrary);
  const std::string path = corvane::platform::FindMailLibrary(name);
  if (path.empty()) {
    d.print("CMC is not installed on this computer\n");
    return 0;
  }
  library_ = std::make_unique<corvane::platform::LoadedLibrary>(path);
  if (!library_->IsOpen()) {
    Release();
    return 0;
  }
  logon_ = reinterpret_cast<CmcLogonFunction>(library_->Symbol("cmc_logon"));
  logoff_ = reinterpret_cast<CmcLogoffFunction>(library_->Symbol("cmc_logoff"));
  send_ = reinterpret_cast<CmcSendFunction>(library_->Symbol("cmc_send"));
  look_up_ = reinterpret_cast<CmcLookUpFunction>(library_->Symbol("cmc_look_up"));
  free_ = reinterpret_cast<CmcFreeFunction>(library_->Symbol("cmc_free"));
  // All five are required; if any is missing everything is released, so no partial set of entry
  // points remains.
  if (logon_ && logoff_ && send_ && look_up_ && free_) {
    d.print("CMC session initialized successfully.\n");
    return 1;
  }
  d.print("Failed to get one of the CMC functions pointers in %s\n", name);
  Release();
  return 0;
}

// Any current session is ended first. A null or empty profile sends null for both profile and
// password; the return code is kept in last_error_ whether or not the logon succeeds.
bool CCmcSession::Logon(const char* profile, const char* password) {
  Debug d("CCmcSession::Logon");
  Logoff();
  if (logon_ == nullptr) return false;
  const bool named = profile != nullptr && *profile != '\0';
  CMC_session_id session = 0;
  const CMC_return_code code = logon_(nullptr, named ? profile : nullptr, named ? password : nullptr,
                                      nullptr, 0, 100, 0, &session, nullptr);
  last_error_ = code;
  if (code == CMC_SUCCESS) {
    session_ = session;
    d.print("CMC logon was successful.\n");
    return true;
  }
  d.print("Error logon CMC using profile %s, error code %d\n", named ? profile : "(null)",
          static_cast<int>(code));
  return false;
}

bool CCmcSession::Logoff() {
  // Without a session this returns false and leaves last_error_ as it was. Otherwise session_ is
  // cleared and true is returned even when cmc_logoff fails; after Release, with no logoff_, the
  // session is just dropped.
  if (session_ == 0) return false;
  const CMC_return_code code = logoff_ != nullptr ? logoff_(session_, 0, 0, nullptr) : CMC_SUCCESS;
  last_error_ = code;
  if (code != CMC_SUCCESS)
    Debug("CCmcSession::Logoff")
        .logerror(kLogTag, 174, "Failed in call to cmc_logoff, Error:%d", static_cast<int>(code));
  session_ = 0;
  return true;
}

// Returns 1 on success and 0 on failure, with the return code in last_error_; it returns 0 without
// calling out when there is no send_.
int CCmcSession::Send(const MailMessage& message) {
  Debug d("CCmcSession::Send");
  d.print("Sending CMC message...\n");
  if (send_ == nullptr) return 0;
  // Copies, because the record's fields take writable char pointers.
  std::string subject = message.subject;
  std::string text = message.text;
  CMC_message record{};
  record.subject = subject.data();
  record.text_note = text.data();
  // Recipients are gathered in the order to, cc, bcc, with one role per name at the same index.
  std::vector<std::string> names;
  std::vector<CMC_enum> roles;
  const std::pair<const CVector<std::string>*, CMC_enum> lists[] = {
      {&message.to, CMC_ROLE_TO}, {&message.cc, CMC_ROLE_CC}, {&message.bcc, CMC_ROLE_BCC}};
  for (const auto& [list, role] : lists) {
    for (const std::string* entry : MailMessage::Items(*list)) {
      names.push_back(*entry);
      roles.push_back(role);
    }
  }
  // Without recipients no array is passed: there is no record to mark last.
  std::vector<CMC_recipient> recipients(names.size());
  // The pointers are taken only once names is complete, so no later growth of the vector can move
  // the strings they point to.
  for (std::size_t i = 0; i < names.size(); ++i) {
    recipients[i].name = names[i].data();
    recipients[i].role = roles[i];
  }
  if (!recipients.empty()) recipients.back().recip_flags = CMC_RECIP_LAST_ELEMENT;
  record.recipients = recipients.empty() ? nullptr : recipients.data();
  const auto paths = MailMessage::Items(message.attachmentPaths);
  const auto titles = MailMessage::Items(message.attachmentTitles);
  std::vector<std::string> texts;
  // Reserving two strings per attachment keeps push_back from reallocating, which would leave the
  // earlier title and file-name pointers dangling; three attachments reserve six strings.
  texts.reserve(paths.size() * 2);
  std::vector<CMC_attachment> attachments(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Titles pair with paths by index; with two paths and one title, the second attachment uses
    // its path as its title.
    texts.push_back(!titles.empty() && i < titles.size() ? *titles[i] : *paths[i]);
    attachments[i].attach_title = texts.back().data();
    texts.push_back(*paths[i]);
    attachments[i].attach_filename = texts.back().data();
  }
  if (!attachments.empty()) attachments.back().attach_flags = CMC_ATT_LAST_ELEMENT;
  record.attachments = attachments.empty() ? nullptr : attachments.data();
  const CMC_return_code code = send_(session_, &record, 0, 0, nullptr);
  last_error_ = code;
  if (code == CMC_SUCCESS) {
    d.print("Message sent successfully.\n");
    return 1;
  }
  d.print("Failed to send mail message, Error:%d\n", static_cast<int>(code));
  return 0;
}
