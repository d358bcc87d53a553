// MAPITransport: delivers the request message as a mail through a Simple MAPI session.
#include "transport/MAPITransport.h"

#include <memory>

MAPITransport::MAPITransport() : MailSessionTransport(std::make_unique<CMapiSession>()) {}
