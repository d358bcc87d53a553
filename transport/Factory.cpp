// MakeTransport and DestroyTransport: the two functions the Transport library exports.
#include <exception>
#include <memory>

#include "sealvault/Debug.h"
#include "transport/CMCTransport.h"
#include "transport/ComCarriersInternal.h"
#include "transport/HTTPTransport.h"
#include "transport/MAPITransport.h"
#include "transport/MQTransport.h"
#include "transport/SMTPTransport.h"
#include "transport/Transport.h"
#include "wirelane/sockets/SocketStartup.h"

namespace {

// Version word requested from WinSock: 2.2, with the minor version in the high byte.
constexpr unsigned short kWinSockVersion = 0x0202;
// Kind 8 builds the HTTP carrier with its "WinSock" property set to "1".
constexpr int kHttpThroughPlatformStack = 8;

constexpr int kMessageQueue = 3;

// The mail carriers (kinds 2, 4 and 5), or null for any other kind.
std::unique_ptr<Transport> MakeMailTransport(int kind) {
  if (kind == 2) return std::make_unique<SMTPTransport>();
  if (kind == 4) return std::make_unique<CMCTransport>();
  if (kind == 5) return std::make_unique<MAPITransport>();
  return nullptr;
}

}  // namespace

extern "C" Transport* MakeTransport(int kind, const char* user, const char* password, int debugMode,
                                    const char* extra) {
  // Only raises the debug mode when none is set yet, so the first caller with a positive mode
  // decides it.
  if (Debug::m_nDebugMode <= 0 && debugMode > 0) {
    Debug::SetDebugMode(debugMode);
    Debug("MakeTransport").print("MakeTransport - Setting DebugMode to %d\n", debugMode);
  }
  Debug debug("MakeTransport");
  // Each successful MakeTransport holds one WinSock startup, which DestroyTransport balances with
  // WSACleanup.
  if (WSAStartup(kWinSockVersion, nullptr) != 0) {
    debug.logerror("Factory", 76, "MakeTransport - Error initializing WinSock\n");
    return nullptr;
  }
  // The order of tests decides the carrier: message queue, COM carriers, mail carriers, and then
  // HTTP for every other kind, including unknown ones.
  try {
    if (kind == kMessageQueue) return std::make_unique<MQTransport>().release();
    if (Transport* carrier = transportinternal::MakeComCarrier(kind, user, password)) return carrier;
    if (auto mail = MakeMailTransport(kind)) return mail.release();
    auto transport = std::make_unique<HTTPTransport>(user, password, extra);
    if (kind == kHttpThroughPlatformStack) transport->SetProperty("WinSock", "1");
    return transport.release();
  } catch (const std::exception&) {
    // A construction that throws releases its startup here, so a null result leaves no startup to
    // balance.
    WSACleanup();
    return nullptr;
  }
}

extern "C" void DestroyTransport(Transport* transport) {
  Debug debug("DestroyTransport");
  // A null transport returns before WSACleanup, which matches MakeTransport's null results that
  // hold no startup.
  if (transport == nullptr) return;
  delete transport;
  WSACleanup();
}
