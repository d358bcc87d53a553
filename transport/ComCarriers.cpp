// Building the COM-object carriers for MakeTransport.
#include "transport/ComCarriersInternal.h"

#include "transport/DotNetTransport.h"

namespace transportinternal {

Transport* MakeComCarrier(int kind, const char* user, const char* password) {
  switch (kind) {
    case 7: return new DotNetTransport(user, password);
    default: return nullptr;
  }
}

}  // namespace transportinternal
