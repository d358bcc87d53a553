// Pop3Input: a mail message's map as the variables of a NetInput.
#include "wirelane/mail/Pop3Input.h"

Pop3Input::Pop3Input(KVMapImp<StringMap>* map) : NetInput(nullptr, nullptr) { m_pBody.reset(map); }

Pop3Input::~Pop3Input() = default;

const char* Pop3Input::GetHeader(const char* name) {
  KVMapImp<StringMap>* variables = GetMsgBody();
  if (variables == nullptr || name == nullptr) return nullptr;
  return variables->Get(name);
}

int Pop3Input::Receive(HTTPSock* /*socket*/) { return 0; }
