// MailMessage: the recipients, subject, text and attachments that the MAPI and CMC transports collect.
#pragma once

#include <string>
#include <vector>

#include "common/CVector.h"
#include "transport/TransportExport.h"

// Filled by AddHeader and Send of the MAPI and CMC transports and read by
// their sessions. Lists own their strings. One thread at a time.
struct TRANSPORT_API MailMessage {
  CVector<std::string> to;
  CVector<std::string> cc;
  CVector<std::string> bcc;
  std::string subject;
  std::string text;
  CVector<std::string> attachmentPaths;
  CVector<std::string> attachmentTitles;

  // Appends a copy of value to list.
  static void Append(CVector<std::string>& list, const char* value);
  // The strings of list in slot order (free slots skipped).
  static std::vector<const std::string*> Items(const CVector<std::string>& list);
  // Empties every list; subject and text become empty.
  void Clear();
};
