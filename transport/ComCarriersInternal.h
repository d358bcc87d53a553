// The carriers that drive a COM object: the SOAP connector (kind 1), WinHttp (6) and the web
// transport (7).
#pragma once

#include "transport/Transport.h"

namespace transportinternal {

// A new transport of kind 1, 6 or 7 (user and password go to kind 7 only);
// null for every other kind. Raises only when memory runs out.
Transport* MakeComCarrier(int kind, const char* user, const char* password);

}  // namespace transportinternal
