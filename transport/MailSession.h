// MailSession: the four operations of a mail library session (initialise, log on, send, log off).
#pragma once

#include "transport/MailMessage.h"
#include "transport/TransportExport.h"

// A session over a mail library loaded by name. Results follow the library
// wrappers: Initialize and Send give 1 on success and 0 otherwise; Logon and
// Logoff give true on success. GetLastError is the library's last code (0
// after a success). One thread uses a session at a time.
class TRANSPORT_API MailSession {
 public:
  virtual ~MailSession() = default;
  virtual int Initialize() = 0;
  // profile and password may be null (the library's default profile).
  virtual bool Logon(const char* profile, const char* password) = 0;
  // True when there was a session to end.
  virtual bool Logoff() = 0;
  virtual int Send(const MailMessage& message) = 0;
  unsigned long GetLastError() const { return last_error_; }
  unsigned long GetSession() const { return session_; }

 protected:
  unsigned long session_ = 0;
  unsigned long last_error_ = 0;
};
