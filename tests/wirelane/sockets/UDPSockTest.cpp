// Tests of UDPSock: datagrams over loopback, multicast with socat inside a private network, the
// self-test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "wirelane/sockets/PrivateNetwork.h"
#include "wirelane/sockets/SocketTestSupport.h"
#include "wirelane/sockets/UDPSock.h"
#include "wirelane/sockets/UdpTestSupport.h"

namespace {

using sockettest::LogCapture;
using testing::HasSubstr;
using udptest::kGroup;
using udptest::kWaitMs;

// A receiver on a free loopback port and a sender bound elsewhere that
// sends to it by default.
struct Pair {
  // The receiver binds port 0 so the system picks a free port. Its time-out is set before anything
  // reads, so a lost datagram fails a test after kWaitMs instead of blocking it.
  Pair() : receiver("127.0.0.1", 0) {
    receiver.SetTimeOut(SO_RCVTIMEO, kWaitMs);
    // The port is read back after binding. The first test asserts it is above 0 before relying on
    // it.
    port = receiver.GetLocalPort();
    // The sender lives behind a pointer because it can only be built once the receiver's port is
    // known. It is given that port as its default destination, and the trailing 0 leaves it bound
    // to a port of its own.
    sender = std::make_unique<UDPSock>("127.0.0.1", port, 0);
  }
  UDPSock receiver;
  int port = 0;
  std::unique_ptr<UDPSock> sender;
};

// Write sends to the sender's default destination. The reported sender port must equal the
// sender's own local port, which shows the sender was bound and not sending from an unbound
// socket.
TEST(UDPSockTest, DatagramArrivesWithItsSenderAndATerminator) {
  Pair pair;
  ASSERT_GT(pair.port, 0);
  EXPECT_EQ(5, pair.sender->Write("hello"));
  char buffer[101];
  // Filling the buffer with 'x' makes STREQ fail unless Receive wrote a terminator right after the
  // 5 bytes.
  std::memset(buffer, 'x', sizeof buffer);
  // A size of 100 in a 101-byte buffer leaves the spare byte for that terminator.
  EXPECT_EQ(5, pair.receiver.Receive(buffer, 100));
  EXPECT_STREQ("hello", buffer);
  EXPECT_STREQ("127.0.0.1", pair.receiver.GetSenderAddress());
  EXPECT_EQ(pair.sender->GetLocalPort(), pair.receiver.GetSenderPort());
  // After a successful receive the error text is expected to be empty.
  EXPECT_STREQ("", pair.receiver.GetErrString(true));
}

// Open descriptors of this process.
int OpenDescriptors() {
  // Counts descriptors 0 to 1023 for which F_GETFD succeeds. Descriptors at 1024 or above are not
  // seen.
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return count;
}

// Exactly one more descriptor while the socket lives, and none after its scope ends, means
// construction opens a single socket and destruction closes it.
TEST(UDPSockTest, HoldsOneDatagramSocketAndNoStreamSocket) {
  const int before = OpenDescriptors();
  {
    UDPSock socket("127.0.0.1", 0);
    EXPECT_EQ(before + 1, OpenDescriptors());
    int type = 0;
    socklen_t length = sizeof type;
    // SO_TYPE reports the kernel's type of the descriptor, so a stream socket would show
    // SOCK_STREAM here.
    ASSERT_EQ(0,
              ::getsockopt(static_cast<int>(socket.GetFd()), SOL_SOCKET, SO_TYPE, &type, &length));
    EXPECT_EQ(SOCK_DGRAM, type);
    EXPECT_GT(socket.GetLocalPort(), 0);
  }
  EXPECT_EQ(before, OpenDescriptors());
}

// Each socket sends to its own address, so its "sender address" is its last destination. The test
// expects the returned text to belong to the calling thread: another thread's call leaves this
// thread's text unchanged and uses different storage.
TEST(UDPSockTest, SenderAddressTextBelongsToTheCallingThread) {
  UDPSock first("127.0.0.1", 0);
  UDPSock second("127.0.0.2", 0);
  // Port 9 only serves as a destination. The test needs the destination recorded, not delivered.
  EXPECT_EQ(1, first.Send("a", 1, "127.0.0.1", 9));
  EXPECT_EQ(1, second.Send("b", 1, "127.0.0.2", 9));
  const char* mine = first.GetSenderAddress();
  std::string theirs;
  const char* their_text = nullptr;
  std::thread other([&] {
    their_text = second.GetSenderAddress();
    // The text is copied inside the thread, before the thread ends.
    theirs = their_text;
  });
  other.join();
  EXPECT_EQ("127.0.0.2", theirs);
  EXPECT_STREQ("127.0.0.1", mine);  // untouched by the other thread's call
  EXPECT_NE(static_cast<const void*>(mine), static_cast<const void*>(their_text));
}

TEST(UDPSockTest, SizesAtAndAroundTheBuffer) {
  // Each case gives the bytes sent, the size passed to Read, and the count Read is expected to
  // return.
  struct Case {
    std::string datagram;
    int size;
    int expected;
  };
  // For example, "toolong" is 7 bytes against a size of 6, so Read returns -1 with EMSGSIZE rather
  // than handing back the first 6 bytes.
  const Case cases[] = {
      {"", 10, 0},                         // an empty datagram is a datagram
      {"exact", 5, 5},                     // fills the buffer without being cut
      {"toolong", 6, -1},                  // one byte too many: refused, not cut
      {std::string("a\0b\xff", 4), 8, 4},  // binary bytes pass unchanged
  };
  Pair pair;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datagram);
    EXPECT_EQ(static_cast<int>(c.datagram.size()),
              pair.sender->Write(c.datagram.data(), static_cast<int>(c.datagram.size())));
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    // The 16-byte buffer is larger than any size passed, so the terminator the test expects at
    // buffer[count] stays in bounds. In the "exact" case it lands at index 5, just past the 5
    // bytes allowed.
    const int count = pair.receiver.Read(buffer, c.size);
    EXPECT_EQ(c.expected, count);
    if (count >= 0) {
      EXPECT_EQ(c.datagram, std::string(buffer, static_cast<size_t>(count)));
      EXPECT_EQ('\0', buffer[count]);
    } else {
      // A refused datagram still leaves an empty string in the buffer and records EMSGSIZE as the
      // last error.
      EXPECT_EQ(EMSGSIZE, pair.receiver.GetLastError());
      EXPECT_EQ('\0', buffer[0]);
    }
  }
}

TEST(UDPSockTest, HostNamesAreRefusedInsteadOfBroadcast) {
  Pair pair;
  LogCapture log;
  // A host name, an empty string and an address with an octet of 300 each fail the dotted IPv4
  // check.
  for (const char* address : {"localhost", "", "10.1.2.300"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(-1, pair.sender->Send("x", 1, address, pair.port));
    EXPECT_EQ(EINVAL, pair.sender->GetLastError());
  }
  EXPECT_THAT(log.Text(), HasSubstr("localhost is not a dotted IPv4 address"));
  // The shorter time-out keeps the "nothing arrived" check to 200 ms. EAGAIN is the error a
  // receive time-out gives.
  pair.receiver.SetTimeOut(SO_RCVTIMEO, 200);
  char buffer[8];
  EXPECT_EQ(-1, pair.receiver.Receive(buffer, 7));  // nothing was sent anywhere
  EXPECT_EQ(EAGAIN, pair.receiver.GetLastError());
}

TEST(UDPSockTest, BadArgumentsFailWithoutTouchingMemory) {
  // A null address with port 0 gives a socket whose stored destination is empty.
  UDPSock socket(nullptr, 0);
  EXPECT_EQ(-1, socket.Receive(nullptr, 10));
  char buffer[4];
  EXPECT_EQ(-1, socket.Receive(buffer, -1));
  EXPECT_EQ(-1, socket.Send(nullptr, 3, "127.0.0.1", 9));
  EXPECT_EQ(-1, socket.Send("abc", -1, "127.0.0.1", 9));
  // The cast selects the C-string overload of Write, with a null pointer.
  EXPECT_EQ(-1, socket.Write(static_cast<const char*>(nullptr)));
  EXPECT_EQ(-1, socket.Write("abc"));  // the stored address is empty
}

TEST(UDPSockTest, TimeToLiveCoversUnicastAndMulticast) {
  UDPSock socket("127.0.0.1", 0);
  // 0 and 256 are refused and 7 is accepted, which brackets the accepted range at 1 to 255.
  EXPECT_FALSE(socket.SetTimeToLive(0));
  EXPECT_FALSE(socket.SetTimeToLive(256));
  ASSERT_TRUE(socket.SetTimeToLive(7));
  const int fd = static_cast<int>(socket.GetFd());
  int unicast = 0;
  // IP_MULTICAST_TTL is read into one byte and IP_TTL into an int, each with its own length.
  unsigned char multicast = 0;
  socklen_t length = sizeof unicast;
  ::getsockopt(fd, IPPROTO_IP, IP_TTL, &unicast, &length);
  length = sizeof multicast;
  ::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &multicast, &length);
  EXPECT_EQ(7, unicast);
  EXPECT_EQ(7, multicast);
}

// The plain socket binds port 0 on loopback with no sharing option, and getsockname then yields
// the port the system chose.
TEST(UDPSockTest, PortTakenWithoutSharingStillSendsFromAnotherPort) {
  // A receiver that did not allow sharing its port: the socket cannot bind
  // there, but it can still send to it.
  const int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(plain, reinterpret_cast<sockaddr*>(&address), sizeof address));
  socklen_t length = sizeof address;
  ::getsockname(plain, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  // Given that taken port, the socket is still expected to open, on a different local port, and to
  // deliver to it.
  UDPSock sender("127.0.0.1", port);
  EXPECT_TRUE(sender.IsOpen());
  EXPECT_NE(port, sender.GetLocalPort());
  EXPECT_EQ(4, sender.Write("ping"));
  // The zero-filled buffer ends the 4 received bytes for STREQ.
  char buffer[8] = {};
  // A 5-second receive time-out turns a lost datagram into a failed check instead of a hang.
  timeval limit{5, 0};
  ::setsockopt(plain, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(4, ::recv(plain, buffer, sizeof buffer, 0));
  EXPECT_STREQ("ping", buffer);
  ::close(plain);
}

// Multicast and broadcast: only inside a private network.

TEST(UDPSockTest, MulticastReachesSocatExactly) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    // The port must be fixed before socat starts, since socat is told it and the sender targets
    // the same number.
    const int port = udptest::FreeUdpPort();
    udptest::SocatReceiver socat(port, kGroup);
    UDPSock sender(kGroup, port);
    // Naming the loopback interface sends the group's datagram where socat joined it.
    sender.SetProperty("MulticastInterface", "127.0.0.1");
    // The explicit length of 24 keeps the trailing control byte.
    const std::string message("name=value&bytes=%00%ff\x01", 24);
    EXPECT_EQ(24, sender.Write(message.data(), 24));
    // Received polls socat's output file until 24 bytes are there or kWaitMs passes.
    EXPECT_EQ(message, socat.Received(24));
    EXPECT_STREQ(kGroup, sender.GetSenderAddress());  // the last destination
  });
}

TEST(UDPSockTest, JoinedSocketReceivesSocatsMulticastAndLeaves) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    const int port = udptest::FreeUdpPort();
    UDPSock receiver(kGroup, port);
    receiver.SetProperty("MulticastInterface", "127.0.0.1");
    receiver.SetTimeOut(SO_RCVTIMEO, kWaitMs);
    // The join uses a null group and a time to live of 1. The test later expects a datagram to
    // that socket's group to arrive.
    ASSERT_TRUE(receiver.JoinMultiCast(nullptr, 1));
    const std::string target = std::string(kGroup) + ":" + std::to_string(port);
    // socat reads its standard input and sends it as one datagram to the group, leaving by
    // loopback.
    tlstest::PeerProcess socat(
        {"socat", "-u", "STDIN", "UDP4-DATAGRAM:" + target + ",ip-multicast-if=127.0.0.1"},
        "a=1&b=two");
    // Closing socat's input ends its input, so it sends and exits. WaitExit then expects status 0.
    socat.CloseInput();
    char buffer[64];
    EXPECT_EQ(9, receiver.Receive(buffer, 63));
    EXPECT_STREQ("a=1&b=two", buffer);
    EXPECT_STREQ("127.0.0.1", receiver.GetSenderAddress());
    EXPECT_EQ(0, socat.WaitExit());

    EXPECT_TRUE(receiver.LeaveMultiCast(nullptr));
    // A second leave fails, so leaving removed the membership.
    EXPECT_FALSE(receiver.LeaveMultiCast(nullptr));  // no longer a member
  });
}

TEST(UDPSockTest, JoinRefusesWhatIsNoAddressOrTimeToLive) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    LogCapture log;
    UDPSock socket(kGroup, udptest::FreeUdpPort());
    EXPECT_FALSE(socket.JoinMultiCast("not.a.group", 1));
    // 300 is outside the 1 to 255 range that SetTimeToLive accepts.
    EXPECT_FALSE(socket.JoinMultiCast(nullptr, 300));
    EXPECT_FALSE(socket.LeaveMultiCast(nullptr));  // the refused join left no membership
    // A name rather than a dotted address makes both the join and the write fail. The write
    // reports EINVAL and the log names the property.
    socket.SetProperty("MulticastInterface", "loopback");
    EXPECT_FALSE(socket.JoinMultiCast(nullptr, 1));
    EXPECT_EQ(-1, socket.Write("x"));
    EXPECT_EQ(EINVAL, socket.GetLastError());
    EXPECT_THAT(log.Text(), HasSubstr("MulticastInterface loopback is not an IPv4 address"));
    UDPSock other(kGroup, udptest::FreeUdpPort());
    EXPECT_FALSE(other.LeaveMultiCast(nullptr));  // never joined
  });
}

TEST(UDPSockTest, WithoutAnInterfaceAMulticastNeedsARoute) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    // The private network has no default route, so the system has no
    // interface to send the group's datagrams by unless one is named.
    UDPSock sender(kGroup, udptest::FreeUdpPort());
    // With no interface named and no route, the write fails with ENETUNREACH. Naming the loopback
    // interface makes the same write succeed.
    EXPECT_EQ(-1, sender.Write("x"));
    EXPECT_EQ(ENETUNREACH, sender.GetLastError());
    sender.SetProperty("MulticastInterface", "127.0.0.1");
    EXPECT_EQ(1, sender.Write("x"));
  });
}

TEST(UDPSockTest, BroadcastIsAllowed) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    const int port = udptest::FreeUdpPort();
    UDPSock receiver("127.0.0.1", port);
    receiver.SetTimeOut(SO_RCVTIMEO, kWaitMs);
    UDPSock sender("127.255.255.255", port, 0);
    EXPECT_EQ(5, sender.Write("hello"));
    char buffer[16];
    EXPECT_EQ(5, receiver.Receive(buffer, 15));
    EXPECT_STREQ("hello", buffer);
  });
}

TEST(UDPSockTest, SelfTestMulticastsAndReceivesTwentyNumberedMessages) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    // The self-test names no interface: a route sends the groups over loopback.
    ASSERT_EQ(0, std::system("ip route add 224.0.0.0/4 dev lo src 127.0.0.1"));
    const std::string out = ::testing::TempDir() + "udp-selftest-" + std::to_string(::getpid());
    // Flushing before freopen keeps earlier buffered output out of the capture file. The duplicate
    // made next lets the real standard output be restored with dup2.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_NE(nullptr, std::freopen(out.c_str(), "w", stdout));
    // The socket exists only to call Test on. The self-test reports on standard output, which is
    // captured here.
    UDPSock unused("127.0.0.1", 0);
    unused.Test(0, 0);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    const std::string text = tlstest::ReadText(out);
    ::unlink(out.c_str());
    EXPECT_THAT(text, HasSubstr("Multicasted to 234.5.6.7\n"));
    EXPECT_THAT(text, HasSubstr("From host:127.0.0.1 port:3456, Message number: 1\n"));
    EXPECT_THAT(text, HasSubstr("From host:127.0.0.1 port:3456, Message number: 20\n"));
    EXPECT_THAT(text, testing::Not(HasSubstr("failed")));
  });
}

}  // namespace
