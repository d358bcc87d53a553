// CMapiSession: a Simple MAPI session over the mail-service library's entry points.
#include "transport/CMapiSession.h"

#include <string>
#include <vector>

#include "platform/MailLibrary.h"
#include "platform/ProfileSettings.h"
#include "sealvault/Debug.h"

namespace {

// Tag passed with every error that this file logs through logerror.
constexpr char kLogTag[] = "CMapi";

}  // namespace

CMapiSession::CMapiSession() = default;

// Logoff runs before Release because it needs logoff_, and Release drops the library that logoff_
// points into.
CMapiSession::~CMapiSession() {
  Logoff();
  Release();
}

// After this, every entry point is null, so Logon, Send and ResolveName return early instead of
// calling into an unloaded library.
void CMapiSession::Release() {
  library_.reset();
  logon_ = nullptr;
  logoff_ = nullptr;
  send_ = nullptr;
  resolve_ = nullptr;
  free_ = nullptr;
}

// Returns 1 only when the library is loaded and all five entry points are found; any other outcome
// returns 0 with nothing kept loaded.
int CMapiSession::Initialize() {
  Debug d("CMapiSession::Initialize");
  d.print("Initialize MAPI session...\n");
  const std::string path =
      corvane::platform::FindMailLibrary(corvane::platform::kMailServiceLibrary);
  // GetProfileIntA answers 0 when the setting is absent, so MAPI must be switched on explicitly,
  // and a missing library also stops before any load is tried.
  if (corvane::platform::GetProfileIntA("MAIL", "MAPI", 0) == 0 || path.empty()) {
    d.print("Mapi is not installed on this computer\n");
    return 0;
  }
  library_ = std::make_unique<corvane::platform::LoadedLibrary>(path);
  if (!library_->IsOpen()) {
    d.print("Error loading MAPI32.DLL.\n");
    d.print("%s\n", library_->Error().c_str());
    Release();
    return 0;
  }
  logon_ = reinterpret_cast<MapiLogonFunction>(library_->Symbol("MAPILogon"));
  logoff_ = reinterpret_cast<MapiLogoffFunction>(library_->Symbol("MAPILogoff"));
  send_ = reinterpret_cast<MapiSendMailFunction>(library_->Symbol("MAPISendMail"));
  resolve_ = reinterpret_cast<MapiResolveNameFunction>(library_->Symbol("MAPIResolveName"));
  free_ = reinterpret_cast<MapiFreeBufferFunction>(library_->Symbol("MAPIFreeBuffer"));
  // Any missing symbol fails the whole set, so a session never holds a partial table of entry
  // points.
  if (logon_ && logoff_ && send_ && resolve_ && free_) {
    d.print("MAPI initialized successfully.\n");
    return 1;
  }
  d.print("Failed to get one of the functions pointer in MAPI32.DLL\n");
  Release();
  return 0;
}

bool CMapiSession::Logon(const char* profile, const char* password) {
  Debug d("CMapiSession::Logon");
  d.print("Logging on to MAPI...\n");
  // Closes any earlier session first, so a failed logon leaves session_ at 0 rather than pointing
  // at the old session.
  Logoff();
  if (logon_ == nullptr) return false;
  // A null or empty profile logs on with neither profile nor password.
  const bool named = profile != nullptr && *profile != '\0';
  LHANDLE session = 0;
  unsigned long code = logon_(0, named ? profile : nullptr, named ? password : nullptr,
                              MAPI_NEW_SESSION, 0, &session);
  if (code == SUCCESS_SUCCESS) {
    session_ = session;
    last_error_ = 0;
    d.print("Logged on to MAPI.\n");
    return true;
  }
  // A user cancel is final: the fallback attempt below runs only for other failures.
  if (code == MAPI_USER_ABORT) {
    last_error_ = code;
    return false;
  }
  // Second attempt with no profile, no password and no flags.
  code = logon_(0, nullptr, nullptr, 0, 0, &session);
  if (code == SUCCESS_SUCCESS) {
    session_ = session;
    last_error_ = 0;
    return true;
  }
  last_error_ = code;
  d.logerror(kLogTag, 140, "CMapiSession::Logon - Error logging on to MAPI, Error code:%d\n",
             static_cast<int>(code));
  return false;
}

bool CMapiSession::Logoff() {
  Debug d("CMapiSession::Logoff");
  d.print("Logging off MAPI ...\n");
  // Returns false only when there is no session; a failed logoff still clears session_ and returns
  // true, with the code kept in last_error_.
  if (session_ == 0) return false;
  // With the entry point already released, the logoff counts as a success.
  const unsigned long code = logoff_ != nullptr ? logoff_(session_, 0, 0, 0) : SUCCESS_SUCCESS;
  last_error_ = code;
  if (code != SUCCESS_SUCCESS)
    d.logerror(kLogTag, 180, "CMapiSession::Logoff - Error logging off MAPI, Error:%d",
               static_cast<int>(code));
  session_ = 0;
  return true;
}

bool CMapiSession::ResolveName(const char* name) {
  if (resolve_ == nullptr) return false;
  MapiRecipDesc* recipient = nullptr;
  const unsigned long code = resolve_(session_, 0, name, 0, 0, &recipient);
  if (code != SUCCESS_SUCCESS) {
    last_error_ = code;
    Debug("CMapiSession::ResolveName")
        .print("Failed to resolve the name: %s, Error:%d\n", name, static_cast<int>(code));
  }
  // The resolved record is freed whether or not resolution succeeded, since the library may hand
  // one back in either case.
  if (recipient != nullptr && free_ != nullptr) free_(recipient);
  return code == SUCCESS_SUCCESS;
}

int CMapiSession::Send(const MailMessage& message) {
  Debug d("CMapiSession::Send");
  d.print("Sending MAPI message...\n");
  if (send_ == nullptr) return 0;
  // The record points into these local copies and not into message, and the copies live until
  // send_ returns.
  std::string subject = message.subject;
  std::string text = message.text;
  MapiMessage record{};
  record.lpszSubject = subject.data();
  record.lpszNoteText = text.data();
  // Names stay in these strings while the records point at them.
  std::vector<std::string> names;
  std::vector<unsigned long> classes;
  // Each list is paired with the recipient class it sends: to as 1, cc as 2, bcc as 3.
  const std::pair<const CVector<std::string>*, unsigned long> lists[] = {
      {&message.to, 1}, {&message.cc, 2}, {&message.bcc, 3}};
  for (const auto& [list, recip_class] : lists) {
    for (const std::string* entry : MailMessage::Items(*list)) {
      std::string name = *entry;
      MapiRecipDesc* resolved = nullptr;
      if (resolve_ != nullptr) {
        const unsigned long code = resolve_(session_, 0, name.c_str(), 0, 0, &resolved);
        // On success the resolved display name replaces the given one. On failure the given name
        // is still sent, and only last_error_ and the log record the problem.
        if (code == SUCCESS_SUCCESS && resolved != nullptr) {
          if (resolved->lpszName != nullptr) name = resolved->lpszName;
        } else {
          last_error_ = code;
          d.print("Failed to resolve the name: %s, Error:%d\n", name.c_str(), static_cast<int>(code));
        }
        if (resolved != nullptr && free_ != nullptr) free_(resolved);
      }
      names.push_back(std::move(name));
      classes.push_back(recip_class);
    }
  }
  // Pointers into names are taken only after the last push_back, so no reallocation can move the
  // strings under them.
  std::vector<MapiRecipDesc> recipients(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    recipients[i].ulRecipClass = classes[i];
    recipients[i].lpszName = names[i].data();
  }
  const auto paths = MailMessage::Items(message.attachmentPaths);
  const auto titles = MailMessage::Items(message.attachmentTitles);
  std::vector<std::string> file_texts;
  // The reserve keeps file_texts from reallocating while the file records point into its strings;
  // a reallocation would move short strings and leave the earlier pointers dangling.
  file_texts.reserve(paths.size() * 2);
  std::vector<MapiFileDesc> files(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    file_texts.push_back(*paths[i]);
    files[i].nPosition = static_cast<unsigned long>(-1);
    files[i].lpszPathName = file_texts.back().data();
    // With fewer titles than paths, the remaining files are named by their paths. For example,
    // paths a, b, c with the single title T give the names T, b, c.
    file_texts.push_back(!titles.empty() && i < titles.size() ? *titles[i] : *paths[i]);
    files[i].lpszFileName = file_texts.back().data();
  }
  record.nRecipCount = static_cast<unsigned long>(recipients.size());
  // Empty lists are passed as null pointers with a count of 0 rather than as pointers to empty
  // storage.
  record.lpRecips = recipients.empty() ? nullptr : recipients.data();
  record.nFileCount = static_cast<unsigned long>(files.size());
  record.lpFiles = files.empty() ? nullptr : files.data();
  const unsigned long code = send_(session_, 0, &record, 0, 0);
  last_error_ = code;
  if (code == SUCCESS_SUCCESS) {
    d.print("Message sent successfully.\n");
    return 1;
  }
  d.logerror(kLogTag, 356, "CMapiSession::Send - Error sending MAPI message, Error:%d\n",
             static_cast<int>(code));
  return 0;
}
