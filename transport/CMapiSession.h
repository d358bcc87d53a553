// CMapiSession: a Simple MAPI session over the mail-service library's entry points.
#pragma once

#include <memory>

#include "mailservice/MailServiceApi.h"
#include "transport/MailSession.h"

namespace corvane::platform {
class LoadedLibrary;
}

// Initialize loads the library (when profile setting "MAPI" of section "MAIL"
// is not 0 and the library is found) and its five entry points; Logon tries the
// given profile and, unless the user cancelled, once more the default one;
// Send resolves each recipient name and hands the message over. Destruction
// logs off and releases the library.
class TRANSPORT_API CMapiSession : public MailSession {
 public:
  CMapiSession();
  ~CMapiSession() override;
  int Initialize() override;
  bool Logon(const char* profile, const char* password) override;
  bool Logoff() override;
  int Send(const MailMessage& message) override;
  // True when name resolves; the library's code is kept as the last error.
  bool ResolveName(const char* name);

  CMapiSession(const CMapiSession&) = delete;
  CMapiSession& operator=(const CMapiSession&) = delete;

 private:
  void Release();
  std::unique_ptr<corvane::platform::LoadedLibrary> library_;
  MapiLogonFunction logon_ = nullptr;
  MapiLogoffFunction logoff_ = nullptr;
  MapiSendMailFunction send_ = nullptr;
  MapiResolveNameFunction resolve_ = nullptr;
  MapiFreeBufferFunction free_ = nullptr;
};
