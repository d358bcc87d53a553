// CIMapi: sends a mail through the mail-service library's Simple MAPI entry point with SMTPSock's call.
#include "wirelane/mail/CIMapi.h"

#include <atomic>
#include <mutex>

#include "common/TextFunctions.h"
#include "platform/MailLibrary.h"
#include "platform/ProfileSettings.h"
#include "sealvault/Debug.h"

namespace {

// The library handle shared by all instances, with the number of instances
// that hold it: the last one to go closes it.
std::mutex g_library_lock;
// Created by the first constructor whose load succeeds, and reset when g_library_users drops back
// to 0. Both are read and changed only under g_library_lock.
std::unique_ptr<corvane::platform::LoadedLibrary> g_library;
int g_library_users = 0;
// -1 means the question has not been asked yet; HasEmail then stores 0 or 1. Threads racing on the
// first call compute the same value, so the later store does no harm.
std::atomic<int> g_mail_available{-1};

}  // namespace

// message_ keeps a pointer to this object's own originator_, so a later From changes the message
// without touching message_ again.
CIMapi::CIMapi() : SMTPSock(nullptr, nullptr, nullptr, nullptr, nullptr) {
  message_.lpOriginator = &originator_;
  std::lock_guard<std::mutex> hold(g_library_lock);
  if (!g_library) {
    const std::string path = corvane::platform::FindMailLibrary(corvane::platform::kMailServiceLibrary);
    auto library = std::make_unique<corvane::platform::LoadedLibrary>(path);
    // Returning here, before the object counts itself, leaves holds_library_ false, so the
    // destructor does not decrement. send_ also stays null, so Send returns 0.
    if (path.empty() || !library->IsOpen()) {
      Debug("CIMapi").logerror("CIMapi", __LINE__, "cannot load %s: %s\n",
                               corvane::platform::kMailServiceLibrary,
                               path.empty() ? "not found" : library->Error().c_str());
      error_ = 1;
      return;
    }
    g_library = std::move(library);
  }
  // The object is counted even when the symbol is missing (error 2), so the destructor's decrement
  // always matches this increment.
  ++g_library_users;
  holds_library_ = true;
  send_ = reinterpret_cast<MapiSendMailFunction>(g_library->Symbol("MAPISendMail"));
  if (send_ == nullptr) error_ = 2;
}

CIMapi::~CIMapi() {
  ReleaseLists();
  if (!holds_library_) return;
  std::lock_guard<std::mutex> hold(g_library_lock);
  if (--g_library_users == 0) g_library.reset();
}

int CIMapi::HasEmail() {
  int known = g_mail_available.load();
  if (known >= 0) return known;
  // When the setting is 0, the library is never searched for, and 0 is remembered for the rest of
  // the process.
  const bool wanted = corvane::platform::GetProfileIntA("MAIL", "MAPI", 0) != 0;
  known = wanted && !corvane::platform::FindMailLibrary(corvane::platform::kMailServiceLibrary).empty()
              ? 1
              : 0;
  g_mail_available.store(known);
  return known;
}

void CIMapi::Subject(const char* text) {
  subject_ = text != nullptr ? text : "";
  // The message points into subject_, which stays valid until the next call replaces the string.
  message_.lpszSubject = subject_.data();
}

void CIMapi::From(const char* text) {
  from_ = text != nullptr ? text : "";
  originator_.ulRecipClass = 0;
  originator_.lpszName = from_.data();
}

void CIMapi::SetText(const char* text) { text_ = text != nullptr ? text : ""; }

int CIMapi::AddRecipient(const char* address, unsigned long recipClass, unsigned error) {
  try {
    // Each address gets its own heap string, so its data() pointer survives when names_ grows. A
    // plain vector of strings could move short strings' characters and leave lpszName dangling.
    names_.push_back(std::make_unique<std::string>(address != nullptr ? address : ""));
    MapiRecipDesc record{};
    record.ulRecipClass = recipClass;
    record.lpszName = names_.back()->data();
    recipients_.push_back(record);
  } catch (const std::bad_alloc&) {
    error_ = error;
    return 0;
  }
  return 1;
}

int CIMapi::To(const char* address) { return AddRecipient(address, 1, 3); }
int CIMapi::Cc(const char* address) { return AddRecipient(address, 2, 4); }
int CIMapi::Bcc(const char* address) { return AddRecipient(address, 3, 4); }

int CIMapi::Attach(const char* path, const char* name) {
  try {
    MapiFileDesc record{};
    paths_.push_back(std::make_unique<std::string>(path != nullptr ? path : ""));
    record.lpszPathName = paths_.back()->data();
    // The title is stored as a second entry of paths_, right after its path, for the same
    // pointer-stability reason.
    if (name != nullptr) {
      paths_.push_back(std::make_unique<std::string>(name));
      record.lpszFileName = paths_.back()->data();
    }
    files_.push_back(record);
  } catch (const std::bad_alloc&) {
    error_ = 5;
    return 0;
  }
  return 1;
}

unsigned CIMapi::Error() {
  const unsigned error = error_;
  error_ = 0;
  return error;
}

void CIMapi::AddAttach(const char* files, const char* contentType) {
  std::string path;
  // Tokens are split at ';' and blanks, and empty tokens are skipped. The loop stops when
  // SplitToken returns null or an empty rest.
  for (const char* rest = files; rest != nullptr && *rest != '\0';) {
    rest = SplitToken(rest, path, "; ", true);
    if (!path.empty()) Attach(path.c_str(), nullptr);
  }
}

int CIMapi::SendMail(const char* subject, const char* to, const char* cc, const char* bcc,
                     const char* body) {
  if (subject != nullptr) Subject(subject);
  const auto add_all = [this](const char* list, int (CIMapi::*add)(const char*)) {
    std::string address;
    for (const char* rest = list; rest != nullptr && *rest != '\0';) {
      rest = SplitToken(rest, address, "; ", true);
      if (!address.empty()) (this->*add)(address.c_str());
    }
  };
  add_all(to, &CIMapi::To);
  add_all(cc, &CIMapi::Cc);
  add_all(bcc, &CIMapi::Bcc);
  SetText(body);
  // With flags 0, MAPISendMail is called with only MAPI_LOGON_UI.
  return Send(0);
}

int CIMapi::Send(unsigned long flags) {
  Debug d("CIMapi::Send");
  // One blank per file is appended, and each file's nPosition points at its blank. For example,
  // text "Hi" (n = 2) with two files becomes "Hi  ", with positions 2 and 3.
  const std::size_t n = text_.size();
  text_.append(files_.size(), ' ');
  for (std::size_t i = 0; i < files_.size(); ++i) files_[i].nPosition = static_cast<unsigned long>(n + i);
  // The pointers are set only now because the vectors may have reallocated while entries were
  // added.
  message_.lpszNoteText = text_.data();
  message_.nRecipCount = static_cast<unsigned long>(recipients_.size());
  message_.lpRecips = recipients_.empty() ? nullptr : recipients_.data();
  message_.nFileCount = static_cast<unsigned long>(files_.size());
  message_.lpFiles = files_.empty() ? nullptr : files_.data();
  unsigned long result = MAPI_E_FAILURE;
  if (send_ != nullptr) result = send_(0, 0, &message_, flags | MAPI_LOGON_UI, 0);
  // Recipients and files are dropped whatever the result. Subject, text and originator stay for
  // the next message.
  ReleaseLists();
  if (result != SUCCESS_SUCCESS && result != MAPI_USER_ABORT)
    d.print("MAPISendMail returned %lu\n", result);
  // A user cancellation counts as success, like SUCCESS_SUCCESS.
  return result == SUCCESS_SUCCESS || result == MAPI_USER_ABORT ? 1 : 0;
}

// The counts and pointers in message_ are cleared together with the vectors, so message_ never
// points into freed storage.
void CIMapi::ReleaseLists() {
  recipients_.clear();
  names_.clear();
  files_.clear();
  paths_.clear();
  message_.nRecipCount = 0;
  message_.lpRecips = nullptr;
  message_.nFileCount = 0;
  message_.lpFiles = nullptr;
}
