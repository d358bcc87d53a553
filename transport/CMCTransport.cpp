// CMCTransport: delivers the request message as a mail through a CMC session.
#include "transport/CMCTransport.h"

#include <memory>

CMCTransport::CMCTransport() : MailSessionTransport(std::make_unique<CCmcSession>()) {}
