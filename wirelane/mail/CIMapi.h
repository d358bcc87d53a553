// CIMapi: sends a mail through the mail-service library's Simple MAPI entry point with SMTPSock's call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mailservice/MailServiceApi.h"
#include "wirelane/WirelaneExport.h"
#include "wirelane/mail/SMTPSock.h"

// Hands a message to MAPISendMail of the mail-service library (loaded by name
// once for all instances, kept while any instance lives) instead of speaking
// SMTP itself; the library logs on with the user's default profile and
// delivers. SendMail returns 1 when the library took the message (or the user
// cancelled), 0 otherwise; note the opposite success value of SMTPSock.
//
// Error numbers (Error() reads and resets them): 1 the library did not load,
// 2 "MAPISendMail" is missing, 3 / 4 / 5 a To, Cc or file record could not be
// added. One thread uses an object at a time; construction and destruction
// may happen on several threads (the shared library handle is locked).
class WIRELANE_API CIMapi : public SMTPSock {
 public:
  CIMapi();
  ~CIMapi() override;

  // Subject (copied) when not null; to, cc, bcc split at ";" and blanks into
  // To, Cc and Bcc (blind) recipients; body (null: empty) as the text.
  // Returns Send(0). Recipients and files are forgotten afterwards.
  int SendMail(const char* subject, const char* to, const char* cc, const char* bcc,
               const char* body) override;
  // Adds each path of files (split at ";" and blanks); contentType is ignored.
  virtual void AddAttach(const char* files, const char* contentType);
  // 1 when profile setting "MAPI" of section "MAIL" is not 0 and the library is
  // found; asked once per process.
  static int HasEmail();

 protected:
  // Copies text as the subject / the originator's name.
  void Subject(const char* text);
  void From(const char* text);
  // Replaces the message text by a copy of text (null: empty).
  void SetText(const char* text);
  // Add a recipient of class 1 (To), 2 (Cc) or 3 (Bcc); 1 on success, 0 (and
  // error 3 or 4) when it cannot be added.
  int To(const char* address);
  int Cc(const char* address);
  int Bcc(const char* address);
  // Adds a file record (path copied; name, the title, copied when given).
  int Attach(const char* path, const char* name);
  // The error number, reset to 0.
  unsigned Error();
  // Hands the message over: files placed at blanks appended to the text,
  // MAPISendMail(0, 0, message, flags | 1, 0); then recipients and files are
  // forgotten. 1 for the library's success or user cancellation, else 0 (a
  // logon failure is a failure).
  int Send(unsigned long flags);

 private:
  int AddRecipient(const char* address, unsigned long recipClass, unsigned error);
  void ReleaseLists();

  MapiMessage message_{};
  MapiRecipDesc originator_{};
  std::string subject_;
  std::string from_;
  std::string text_;
  std::vector<std::unique_ptr<std::string>> names_;
  std::vector<MapiRecipDesc> recipients_;
  std::vector<std::unique_ptr<std::string>> paths_;
  std::vector<MapiFileDesc> files_;
  unsigned error_ = 0;
  MapiSendMailFunction send_ = nullptr;
  bool holds_library_ = false;
};
