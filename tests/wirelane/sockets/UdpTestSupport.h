// socat as a UDP peer and small helpers shared by the datagram tests.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "wirelane/http/HttpPeerServers.h"
#include "wirelane/sockets/PrivateNetwork.h"
#include "wirelane/sockets/TlsTestSupport.h"
#include "wirelane/sockets/UDPSock.h"

namespace udptest {

// The group the tests use; only ever sent inside a private network.
constexpr const char* kGroup = "239.255.42.99";
constexpr int kWaitMs = 5000;

// A UDP port no socket is bound to at the moment (any port is private inside
// a private network; outside one, callers bind to 0 instead).
inline int FreeUdpPort() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// socat receiving one datagram at port (joined to group on loopback when
// group is not empty) and writing its bytes to a file.
class SocatReceiver {
 public:
  SocatReceiver(int port, const std::string& group) : dir_("corvane-socat") {
    std::string address = "UDP4-RECV:" + std::to_string(port) + ",reuseaddr";
    if (!group.empty()) address += ",ip-add-membership=" + group + ":127.0.0.1";
    process_ = std::make_unique<tlstest::PeerProcess>(
        std::vector<std::string>{"socat", "-u", "-d", "-d", address, "CREATE:" + Path()});
    EXPECT_TRUE(process_->WaitForOutput("starting data transfer loop")) << process_->Output();
  }
  // The bytes received so far, once at least size of them arrived or the
  // wait ended.
  std::string Received(size_t size) {
    const auto deadline = tlstest::Clock::now() + std::chrono::milliseconds(kWaitMs);
    std::string bytes;
    while ((bytes = tlstest::ReadText(Path())).size() < size && tlstest::Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return bytes;
  }
  std::string Path() const { return dir_.Path() + "/received"; }

 private:
  peertest::TempFolder dir_;
  std::unique_ptr<tlstest::PeerProcess> process_;
};

}  // namespace udptest
