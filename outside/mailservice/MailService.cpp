// The mail service: Simple MAPI and CMC entry points that deliver through SMTPSock with the user's profile.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mailservice/MailServiceApi.h"
#include "platform/ProfileSettings.h"
#include "sealvault/Debug.h"
#include "wirelane/mail/SMTPSock.h"

// C linkage and default visibility export each entry point under its plain name, even when other
// symbols are hidden.
#define MAILSERVICE_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kLogTag[] = "MailService";

// Where and as whom one logged-on session delivers.
struct Delivery {
  std::string server;
  bool implicit_tls = false;
  std::string sender;
  std::string from;
  std::string user;
  std::string password;
  std::string ca_file;
  std::string outbox;
};

// Guards g_sessions and g_next_session, which every logon, logoff and send touches.
std::mutex g_lock;
std::map<unsigned long, Delivery> g_sessions;
// Ids start at 1, so 0 is never a live session. MAPISendMail reads 0 as "no session".
unsigned long g_next_session = 1;

std::string Setting(const corvane::platform::ProfileSettings& settings, const std::string& section,
                    const char* key) {
  // The profile's own section wins. Otherwise the "Mail" section supplies the key, and a key
  // missing from both reads as empty.
  if (auto value = settings.Get(section, key)) return *value;
  if (auto value = settings.Get("Mail", key)) return *value;
  return "";
}

// The delivery settings of profile (null or empty: section "Mail"). False
// when a named profile has no section, or no sender is configured.
bool LoadDelivery(const char* profile, const char* password, Delivery& out) {
  Debug d("MailService::Logon");
  const auto settings = corvane::platform::ProfileSettings::User();
  std::string section = "Mail";
  // A null or empty profile uses "Mail" directly. A named one must exist as a section.
  if (profile != nullptr && *profile != '\0') {
    if (!settings.HasSection(profile)) {
      d.logerror(kLogTag, __LINE__, "no mail profile named %s in %s\n", profile,
                 corvane::platform::UserProfilePath().c_str());
      return false;
    }
    section = profile;
  }
  std::string server = Setting(settings, section, "SMTPServer");
  if (server.rfind("smtps://", 0) == 0) {
    out.implicit_tls = true;
    server.erase(0, 8);
    if (server.find(':') == std::string::npos) server += ":465";
  } else if (server.rfind("smtp://", 0) == 0) {
    server.erase(0, 7);
  }
  while (!server.empty() && server.back() == '/') server.pop_back();
  out.server = server;
  out.sender = Setting(settings, section, "SMTPSender");
  out.from = Setting(settings, section, "SMTPFrom");
  out.user = Setting(settings, section, "SMTPUser");
  // A password passed at logon overrides the profile's SMTPPassword only when it is non-empty.
  out.password = password != nullptr && *password != '\0' ? password
                                                          : Setting(settings, section, "SMTPPassword");
  out.ca_file = Setting(settings, section, "SMTPCAFile");
  out.outbox = Setting(settings, section, "SMTPOutbox");
  // The sender is the one required setting. Every other value may stay empty.
  if (out.sender.empty()) {
    d.logerror(kLogTag, __LINE__, "mail profile %s has no SMTPSender\n", section.c_str());
    return false;
  }
  return true;
}

struct Recipients {
  std::string to, cc, bcc;
  // The address is preferred over the name. An "SMTP:" prefix in any case is stripped, as
  // MAPIResolveName adds one. Role 0 is To, 1 is Cc and any other value Bcc, with entries joined
  // by commas.
  void Add(int role, const char* name, const char* address) {
    std::string text = address != nullptr && *address != '\0' ? address : (name != nullptr ? name : "");
    if (text.size() >= 5 && strncasecmp(text.c_str(), "SMTP:", 5) == 0) text.erase(0, 5);
    if (text.empty()) return;
    std::string& list = role == 0 ? to : role == 1 ? cc : bcc;
    if (!list.empty()) list += ",";
    list += text;
  }
  bool Empty() const { return to.empty() && cc.empty() && bcc.empty(); }
};

// 0 when the server accepted the message, 1 when a file is missing, 2 when
// delivery failed.
// A file to attach and the title it is shown under ("" for its own name).
struct File {
  std::string path;
  std::string title;
};

int Deliver(const Delivery& delivery, const char* subject, const char* text,
            const Recipients& recipients, const std::vector<File>& files) {
  Debug d("MailService::Send");
  // Every attachment is checked before the client is built, so a missing file returns 1 without
  // contacting the server.
  for (const File& file : files) {
    if (::access(file.path.c_str(), R_OK) != 0) {
      d.logerror(kLogTag, __LINE__, "attachment %s cannot be read\n", file.path.c_str());
      return 1;
    }
  }
  // Empty settings are passed as null rather than as empty text.
  SMTPSock client(delivery.sender.c_str(), delivery.server.empty() ? nullptr : delivery.server.c_str(),
                  delivery.from.empty() ? nullptr : delivery.from.c_str(), nullptr,
                  delivery.outbox.empty() ? nullptr : delivery.outbox.c_str());
  client.SetTls(delivery.implicit_tls, delivery.ca_file.empty() ? nullptr : delivery.ca_file.c_str());
  if (!delivery.user.empty()) client.SetCredentials(delivery.user.c_str(), delivery.password.c_str());
  // Marks the plain-text body as UTF-8.
  client.AddHeader("Content-Type", "text/plain; charset=UTF-8");
  for (const File& file : files) {
    // A title that is the path itself adds nothing over the file's own name.
    const bool titled = !file.title.empty() && file.title != file.path;
    client.AddAttachment(file.path.c_str(), titled ? file.title.c_str() : nullptr, nullptr);
  }
  const int result = client.SendMail(subject, recipients.to.c_str(), recipients.cc.c_str(),
                                     recipients.bcc.c_str(), text != nullptr ? text : "");
  // Any non-zero result from SendMail becomes 2.
  return result == 0 ? 0 : 2;
}

// Copies the session under the lock, so the caller works on its own copy after the lock is
// released. Changes to that copy, such as a new from, do not reach the stored session.
bool FindSession(unsigned long session, Delivery& out) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto found = g_sessions.find(session);
  if (found == g_sessions.end()) return false;
  out = found->second;
  return true;
}

unsigned long OpenSession(const Delivery& delivery) {
  std::lock_guard<std::mutex> hold(g_lock);
  const unsigned long id = g_next_session++;
  g_sessions[id] = delivery;
  return id;
}

bool CloseSession(unsigned long session) {
  std::lock_guard<std::mutex> hold(g_lock);
  // False for an unknown id or one already closed.
  return g_sessions.erase(session) != 0;
}

}  // namespace

// Simple MAPI ------------------------------------------------------------------

MAILSERVICE_API unsigned long MAPILogon(unsigned long, const char* profile, const char* password,
                                        FLAGS, unsigned long, LHANDLE* session) {
  if (session == nullptr) return MAPI_E_FAILURE;
  *session = 0;
  Delivery delivery;
  // On failure *session stays 0.
  if (!LoadDelivery(profile, password, delivery)) return MAPI_E_LOGIN_FAILURE;
  *session = OpenSession(delivery);
  return SUCCESS_SUCCESS;
}

MAILSERVICE_API unsigned long MAPILogoff(LHANDLE session, unsigned long, FLAGS, unsigned long) {
  return CloseSession(session) ? SUCCESS_SUCCESS : MAPI_E_INVALID_SESSION;
}

MAILSERVICE_API unsigned long MAPISendMail(LHANDLE session, unsigned long, MapiMessage* message,
                                           FLAGS, unsigned long) {
  if (message == nullptr) return MAPI_E_INVALID_MESSAGE;
  Delivery delivery;
  // Session 0 loads the default profile for this message only and opens no session.
  if (session == 0) {
    // No session: log on with the default profile for this one message.
    if (!LoadDelivery(nullptr, nullptr, delivery)) return MAPI_E_LOGIN_FAILURE;
  } else if (!FindSession(session, delivery)) {
    return MAPI_E_INVALID_SESSION;
  }
  // The originator's name, when the caller set one, is the display form of
  // the "From:" header; the envelope sender stays the profile's.
  if (message->lpOriginator != nullptr && message->lpOriginator->lpszName != nullptr &&
      *message->lpOriginator->lpszName != '\0')
    delivery.from = message->lpOriginator->lpszName;
  Recipients recipients;
  for (unsigned long i = 0; i < message->nRecipCount && message->lpRecips != nullptr; ++i) {
    const MapiRecipDesc& recip = message->lpRecips[i];
    // Classes 1 to 3 become Add's roles 0 to 2. Other classes are skipped.
    if (recip.ulRecipClass < 1 || recip.ulRecipClass > 3) continue;
    recipients.Add(static_cast<int>(recip.ulRecipClass) - 1, recip.lpszName, recip.lpszAddress);
  }
  // Also reached when every recipient was skipped or had no text.
  if (recipients.Empty()) return MAPI_E_INVALID_RECIPS;
  std::vector<File> files;
  for (unsigned long i = 0; i < message->nFileCount && message->lpFiles != nullptr; ++i) {
    const MapiFileDesc& file = message->lpFiles[i];
    // Entries without a path are skipped. A missing title becomes empty, which Deliver reads as
    // the file's own name.
    if (file.lpszPathName != nullptr)
      files.push_back({file.lpszPathName, file.lpszFileName != nullptr ? file.lpszFileName : ""});
  }
  // Maps Deliver's 0, 1 and 2 onto the MAPI codes.
  switch (Deliver(delivery, message->lpszSubject, message->lpszNoteText, recipients, files)) {
    case 0:
      return SUCCESS_SUCCESS;
    case 1:
      return MAPI_E_ATTACHMENT_NOT_FOUND;
    default:
      return MAPI_E_FAILURE;
  }
}

MAILSERVICE_API unsigned long MAPIResolveName(LHANDLE, unsigned long, const char* name, FLAGS,
                                              unsigned long, MapiRecipDesc** recipient) {
  if (name == nullptr || recipient == nullptr) return MAPI_E_FAILURE;
  *recipient = nullptr;
  // Only mail addresses resolve: there is no address book behind the service.
  if (std::strchr(name, '@') == nullptr) return MAPI_E_UNKNOWN_RECIPIENT;
  // Example: "a@b" has length 3. The name takes 4 bytes and "SMTP:a@b" with its end takes 9, so 13
  // bytes follow the record, within the 2 * length + 8 allocated.
  const std::size_t length = std::strlen(name);
  // One block holds the record and both texts, so MAPIFreeBuffer frees it whole.
  auto* block = static_cast<char*>(std::calloc(1, sizeof(MapiRecipDesc) + 2 * length + 8));
  if (block == nullptr) return MAPI_E_INSUFFICIENT_MEMORY;
  auto* record = reinterpret_cast<MapiRecipDesc*>(block);
  char* text = block + sizeof(MapiRecipDesc);
  std::memcpy(text, name, length + 1);
  char* address = text + length + 1;
  std::memcpy(address, "SMTP:", 5);
  std::memcpy(address + 5, name, length + 1);
  // calloc left every other field zero. The resolved name is returned as class 1, a To recipient
  // in MapiSendMail's numbering.
  record->ulRecipClass = 1;
  record->lpszName = text;
  record->lpszAddress = address;
  *recipient = record;
  return SUCCESS_SUCCESS;
}

MAILSERVICE_API unsigned long MAPIFreeBuffer(void* memory) {
  // Matches the calloc in MAPIResolveName, which puts the record and its texts in one block.
  std::free(memory);
  return SUCCESS_SUCCESS;
}

// CMC ---------------------------------------------------------------------------

MAILSERVICE_API CMC_return_code cmc_logon(const char*, const char* user, const char* password,
                                          const void*, CMC_ui_id, std::uint16_t, CMC_flags,
                                          CMC_session_id* session, CMC_extension*) {
  if (session == nullptr) return CMC_E_INVALID_PARAMETER;
  *session = 0;
  Delivery delivery;
  // The CMC user name is used as the profile section name.
  if (!LoadDelivery(user, password, delivery)) return CMC_E_LOGON_FAILURE;
  *session = OpenSession(delivery);
  return CMC_SUCCESS;
}

MAILSERVICE_API CMC_return_code cmc_logoff(CMC_session_id session, CMC_ui_id, CMC_flags,
                                           CMC_extension*) {
  return CloseSession(session) ? CMC_SUCCESS : CMC_E_INVALID_SESSION_ID;
}

MAILSERVICE_API CMC_return_code cmc_send(CMC_session_id session, CMC_message* message, CMC_flags,
                                         CMC_ui_id, CMC_extension*) {
  // A recipient array is required here, so the loop below can read its first entry.
  if (message == nullptr || message->recipients == nullptr) return CMC_E_INVALID_PARAMETER;
  Delivery delivery;
  // Unlike MAPISendMail, there is no sending without a logged-on session.
  if (!FindSession(session, delivery)) return CMC_E_INVALID_SESSION_ID;
  Recipients recipients;
  // The array is walked until the entry that carries the last-element flag, which is processed
  // too.
  for (const CMC_recipient* recip = message->recipients;; ++recip) {
    // The role value is used directly as Add's role. Roles above CMC_ROLE_BCC are skipped.
    if (recip->role <= CMC_ROLE_BCC)
      recipients.Add(static_cast<int>(recip->role), recip->name, recip->address);
    if ((recip->recip_flags & CMC_RECIP_LAST_ELEMENT) != 0) break;
  }
  if (recipients.Empty()) return CMC_E_INVALID_PARAMETER;
  std::vector<File> files;
  if (message->attachments != nullptr) {
    // Attachments follow the same last-element rule. An entry without a file name is skipped but
    // still ends the walk when flagged.
    for (const CMC_attachment* attachment = message->attachments;; ++attachment) {
      if (attachment->attach_filename != nullptr)
        files.push_back({attachment->attach_filename,
                         attachment->attach_title != nullptr ? attachment->attach_title : ""});
      if ((attachment->attach_flags & CMC_ATT_LAST_ELEMENT) != 0) break;
    }
  }
  switch (Deliver(delivery, message->subject, message->text_note, recipients, files)) {
    case 0:
      return CMC_SUCCESS;
    case 1:
      return CMC_E_ATTACHMENT_NOT_FOUND;
    default:
      return CMC_E_FAILURE;
  }
}

MAILSERVICE_API CMC_return_code cmc_look_up(CMC_session_id, CMC_recipient*, CMC_flags, CMC_ui_id,
                                            std::uint32_t* count, CMC_recipient** recipient_out,
                                            CMC_extension*) {
  if (count != nullptr) *count = 0;
  if (recipient_out != nullptr) *recipient_out = nullptr;
  // There is no address book, so lookup always reports no results.
  return CMC_E_NOT_SUPPORTED;
}

MAILSERVICE_API CMC_return_code cmc_free(void* memory) {
  // Frees with std::free.
  std::free(memory);
  return CMC_SUCCESS;
}
