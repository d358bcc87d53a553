// Building the COM-object carriers for MakeTransport.
#include "transport/ComCarriersInternal.h"
#include "transport/DotNetTransport.h"
#include "transport/MSTransport.h"
#include "transport/WinHttpTransport.h"

namespace transportinternal {

// Any other kind gives null, so MakeTransport goes on to the message queue, mail and HTTP
// carriers. Only kind 7 receives user and password.
Transport* MakeComCarrier(int kind, const char* user, const char* password) {
  switch (kind) {
    case 1:
      return new MSTransport();
    case 6:
      return new WinHttpTransport();
    case 7:
      return new DotNetTransport(user, password);
    default:
      return nullptr;
  }
}

}  // namespace transportinternal
