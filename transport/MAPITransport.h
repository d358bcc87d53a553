// MAPITransport: delivers the request message as a mail through a Simple MAPI session.
#pragma once

#include "transport/CMapiSession.h"
#include "transport/MailSessionTransport.h"

// Kind 5 of MakeTransport. See MailSessionTransport for the operations.
class TRANSPORT_API MAPITransport : public MailSessionTransport {
 public:
  MAPITransport();
};
