// CMCTransport: delivers the request message as a mail through a CMC session.
#pragma once

#include "transport/CCmcSession.h"
#include "transport/MailSessionTransport.h"

// Kind 4 of MakeTransport. See MailSessionTransport for the operations.
class TRANSPORT_API CMCTransport : public MailSessionTransport {
 public:
  CMCTransport();
};
