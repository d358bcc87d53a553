// Pop3Input: a mail message's name/value map read through the NetInput interface of form input.
#pragma once

#include "common/KVMapImp.h"
#include "wirelane/WirelaneExport.h"
#include "wirelane/http/NetInput.h"

// Lets code written for HTTP form input (Get, GetHeader, Set) process the
// values of a mail message: the map becomes the input's variables. The input
// is never read from a socket. Not thread-safe: one thread uses an input.
class WIRELANE_API Pop3Input : public NetInput {
 public:
  // map: the variables (normally taken from PopMessage::GetMsgBody(true) or
  // GetMsgHeader(true)); the input owns it from now on and deletes it. Null
  // gives an input without variables.
  explicit Pop3Input(KVMapImp<StringMap>* map);
  ~Pop3Input() override;

  // The variable's value, or null (also for a null name or without map).
  const char* GetHeader(const char* name) override;
  // Does nothing and returns 0: the input's values come from its map.
  virtual int Receive(HTTPSock* socket);
  using NetInput::Receive;
};
