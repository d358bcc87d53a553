// Tests of the datagram entries of the socket table and the ICMP socket table.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/IcmpSockets.h"
#include "platform/Sockets.h"

namespace corvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoopback = 0x7F000001;

// A datagram socket bound to a free loopback port.
struct BoundDatagram {
  BoundDatagram() : socket(Sockets().open_datagram()) {
    EXPECT_NE(kNoSocket, socket);
    EXPECT_EQ(0, Sockets().bind(socket, Ipv4Endpoint{kLoopback, 0}));
    Ipv4Endpoint local;
    EXPECT_EQ(0, Sockets().local_endpoint(socket, &local));
    port = local.port;
  }
  ~BoundDatagram() { Sockets().close(socket); }
  SocketHandle socket;
  std::uint16_t port = 0;
};

TEST(SocketsTest, DatagramsReportTheirSenderAndTruncation) {
  BoundDatagram sender, receiver;
  const SocketApi& api = Sockets();
  const Ipv4Endpoint to{kLoopback, receiver.port};
  ASSERT_EQ(6, api.send_to(sender.socket, "abcdef", 6, to));
  ASSERT_EQ(6, api.send_to(sender.socket, "abcdef", 6, to));
  ASSERT_EQ(0, api.send_to(sender.socket, "", 0, to));

  char buffer[8] = {};
  Ipv4Endpoint from;
  bool truncated = true;
  EXPECT_EQ(6, api.receive_from(receiver.socket, buffer, 6, &from, &truncated));
  EXPECT_FALSE(truncated);  // an exact fit is not a cut
  EXPECT_EQ(kLoopback, from.address);
  EXPECT_EQ(sender.port, from.port);
  EXPECT_EQ(4, api.receive_from(receiver.socket, buffer, 4, nullptr, &truncated));
  EXPECT_TRUE(truncated);
  EXPECT_EQ("abcd", std::string(buffer, 4));
  EXPECT_EQ(0, api.receive_from(receiver.socket, buffer, 0, nullptr, &truncated));
  EXPECT_FALSE(truncated);  // the empty datagram
}

TEST(SocketsTest, WaitReadableTellsInputTimeOutAndPauses) {
  BoundDatagram sender, receiver;
  const SocketApi& api = Sockets();
  auto start = Clock::now();
  EXPECT_EQ(0, api.wait_readable(receiver.socket, 50));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  ASSERT_EQ(1, api.send_to(sender.socket, "x", 1, Ipv4Endpoint{kLoopback, receiver.port}));
  EXPECT_EQ(1, api.wait_readable(receiver.socket, 5000));
  start = Clock::now();
  EXPECT_EQ(0, api.wait_readable(kNoSocket, 30));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
}

TEST(SocketsTest, IpOptionsAndGroupsUseTheSystemsNumbers) {
  BoundDatagram socket;
  const SocketApi& api = Sockets();
  EXPECT_EQ(0, api.set_ip_option(socket.socket, IpOption::kTimeToLive, 9));
  EXPECT_EQ(0, api.set_ip_option(socket.socket, IpOption::kMulticastTimeToLive, 0));
  EXPECT_EQ(0, api.set_ip_option(socket.socket, IpOption::kMulticastLoop, 0));
  EXPECT_EQ(-1, api.set_ip_option(socket.socket, IpOption::kTimeToLive, 300));
  EXPECT_EQ(0, api.set_multicast_interface(socket.socket, kLoopback));
  // Leaving a group never joined fails; no membership is made here, so no
  // report goes to any network.
  EXPECT_EQ(-1, api.multicast_membership(socket.socket, false, 0xEFFF2A63, kLoopback));
  EXPECT_TRUE(IsMulticastAddress(0xE0000001));
  EXPECT_TRUE(IsMulticastAddress(0xEFFFFFFF));
  EXPECT_FALSE(IsMulticastAddress(0xDFFFFFFF));
  EXPECT_FALSE(IsMulticastAddress(0xF0000000));
}

TEST(SocketsTest, NoSystemIdentifierBeforeTheFirstSend) {
  IcmpSocketKind kind = IcmpSocketKind::kDatagram;
  const SocketHandle socket = IcmpSockets().open(&kind);
  if (socket == kNoSocket) GTEST_SKIP() << "no ICMP socket allowed: " << std::strerror(errno);
  unsigned char identifier[2] = {};
  // A raw socket never has one; a datagram socket gets it with its first send.
  EXPECT_EQ(-1, IcmpSockets().identifier(socket, kind, identifier));
  Sockets().close(socket);
}

}  // namespace
}  // namespace corvane::platform
