// CCmcSession: a CMC session over the library named by the profile (the mail-service library by default).
#pragma once

#include <memory>
#include <string>

#include "mailservice/MailServiceApi.h"
#include "transport/MailSession.h"

namespace corvane::platform {
class LoadedLibrary;
}

// Initialize loads the library named by profile setting "CMCDLLNAME32" of
// section "Mail" (the mail-service library when absent) when setting "CMC" is
// not 0, with its five entry points; Logon, Send and Logoff call cmc_logon,
// cmc_send and cmc_logoff. Destruction logs off and releases the library.
class TRANSPORT_API CCmcSession : public MailSession {
 public:
  CCmcSession();
  ~CCmcSession() override;
  int Initialize() override;
  bool Logon(const char* profile, const char* password) override;
  bool Logoff() override;
  int Send(const MailMessage& message) override;

  CCmcSession(const CCmcSession&) = delete;
  CCmcSession& operator=(const CCmcSession&) = delete;

 private:
  void Release();
  std::unique_ptr<corvane::platform::LoadedLibrary> library_;
  CmcLogonFunction logon_ = nullptr;
  CmcLogoffFunction logoff_ = nullptr;
  CmcSendFunction send_ = nullptr;
  CmcLookUpFunction look_up_ = nullptr;
  CmcFreeFunction free_ = nullptr;
};
