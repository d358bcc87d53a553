// MailMessage: the recipients, subject, text and attachments that the MAPI and CMC transports collect.
#include "transport/MailMessage.h"

#include <vector>

void MailMessage::Append(CVector<std::string>& list, const char* value) {
  list.Add(new std::string(value != nullptr ? value : ""));
}

std::vector<const std::string*> MailMessage::Items(const CVector<std::string>& list) {
  std::vector<const std::string*> items;
  for (int i = 0; i < list.GetSlotCount(); ++i)
    if (const std::string* item = list.Get(static_cast<unsigned>(i)); item != nullptr) items.push_back(item);
  return items;
}

void MailMessage::Clear() {
  to.RemoveAll();
  cc.RemoveAll();
  bcc.RemoveAll();
  attachmentPaths.RemoveAll();
  attachmentTitles.RemoveAll();
  subject.clear();
  text.clear();
}
