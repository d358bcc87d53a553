// Tests of CPing: the raw path as root on loopback, the unprivileged path and forged replies in
// private networks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "wirelane/sockets/CPing.h"
#include "wirelane/sockets/PrivateNetwork.h"
#include "wirelane/sockets/SocketTestSupport.h"

namespace {

using sockettest::LogCapture;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::MatchesRegex;

// CPing keeping its lines and showing its checksum.
class RecordingPing : public CPing {
 public:
  using CPing::in_cksum;
  std::string lines;

 protected:
  void PrintLine(const char* line) override { lines += line; }
};

int OpenDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return count;
}

// Drops root for nobody (its group and no others); false when not allowed.
bool BecomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
         ::setresuid(65534, 65534, 65534) == 0;
}

// Big-endian sum of the bytes as the wire carries them, for comparison.
uint16_t ReferenceChecksum(const std::vector<uint8_t>& bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2)
    sum += static_cast<uint32_t>(bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

TEST(CPingTest, ChecksumIsTheInternetChecksumOnTheWire) {
  RecordingPing ping;
  for (const std::vector<uint8_t>& bytes :
       {std::vector<uint8_t>{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7},
        std::vector<uint8_t>{0x45, 0xff, 0x10}, std::vector<uint8_t>(45, 0xff)}) {
    std::vector<uint16_t> words((bytes.size() + 1) / 2, 0);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    const uint16_t stored = ping.in_cksum(words.data(), static_cast<int>(bytes.size()));
    const uint8_t* wire = reinterpret_cast<const uint8_t*>(&stored);
    EXPECT_EQ(ReferenceChecksum(bytes), static_cast<uint16_t>(wire[0] << 8 | wire[1]));
  }
}

TEST(CPingTest, RawPathAnswersOnLoopbackAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "raw ICMP sockets need root";
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    // No group may use ICMP datagram sockets here, so the raw socket is taken.
    ASSERT_TRUE(nettest::WriteSetting("/proc/sys/net/ipv4/ping_group_range", "1 0"));
    RecordingPing ping;
    PingStatistics figures;
    const int before = OpenDescriptors();
    EXPECT_TRUE(ping.Ping("127.0.0.1", 2, 0, &figures));
    EXPECT_EQ(before, OpenDescriptors());
    EXPECT_THAT(ping.lines,
                MatchesRegex("Pinging 127.0.0.1 \\[127.0.0.1\\] with 32 bytes of data:\n"
                             "(Reply from: 127.0.0.1: bytes=32 time=[0-9]+ms TTL=64\n){2}"));
    EXPECT_EQ(0, figures.unprivileged);
    EXPECT_EQ(2, figures.sent);
    EXPECT_EQ(2, figures.received);
    EXPECT_LE(figures.min_ms, figures.average_ms);
    EXPECT_LE(figures.average_ms, figures.max_ms);
    EXPECT_GT(figures.min_ms, 0.0);
  });
}

TEST(CPingTest, LoopbackAnswersInTheHostsOwnNetwork) {
  // Whichever socket this host allows; only loopback is addressed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root or a ping group range that includes ours";
  RecordingPing ping;
  PingStatistics figures;
  EXPECT_TRUE(ping.Ping("127.0.0.1", 1, 0, &figures));
  EXPECT_EQ(1, figures.received);
}

TEST(CPingTest, NoRequestsForACountOfZero) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    RecordingPing ping;
    PingStatistics figures;
    EXPECT_FALSE(ping.Ping("127.0.0.1", 0, 0, &figures));
    EXPECT_EQ("Pinging 127.0.0.1 [127.0.0.1] with 32 bytes of data:\n", ping.lines);
    EXPECT_EQ(0, figures.sent);
  });
}

TEST(CPingTest, UnresolvableHostClosesTheSocketAndSendsNothing) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {  // no resolver can be reached from here
    RecordingPing ping;
    PingStatistics figures;
    const int before = OpenDescriptors();
    EXPECT_FALSE(ping.Ping("no-such-host.invalid", 3, 0, &figures));
    EXPECT_EQ(before, OpenDescriptors());
    EXPECT_EQ("Host not found: no-such-host.invalid\n", ping.lines);
    EXPECT_EQ(PingStatistics::kPingHostNotFound, figures.failure);
    EXPECT_EQ(0, figures.sent);
  });
}

// A raw ICMP socket of the test that sees every ICMP packet in the namespace.
class Sniffer {
 public:
  Sniffer() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
  }
  ~Sniffer() { ::close(fd_); }
  // The ICMP part of the next packet of the given type, empty after limit_ms.
  std::vector<uint8_t> Next(uint8_t type, int limit_ms = 6000) {
    const auto deadline = tlstest::Clock::now() + std::chrono::milliseconds(limit_ms);
    while (tlstest::Clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      uint8_t packet[2048];
      const ssize_t length = ::recv(fd_, packet, sizeof packet, 0);
      if (length < 20) continue;
      const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
      if (static_cast<size_t>(length) > header && packet[header] == type)
        return std::vector<uint8_t>(packet + header, packet + length);
    }
    return {};
  }

 private:
  int fd_;
};

TEST(CPingTest, RequestsCarryTheCountersTheTimeAndTheDataBytes) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    Sniffer sniffer;
    RecordingPing ping;
    std::vector<std::vector<uint8_t>> requests;
    std::thread watcher([&] {
      for (int i = 0; i < 4; ++i) requests.push_back(sniffer.Next(8));
    });
    EXPECT_TRUE(ping.Ping("127.0.0.1", 4, 0, nullptr));
    watcher.join();
    // The counters are process-wide and shared with the tests that ran
    // before in this process: the numbers follow on from the first one.
    ASSERT_EQ(45u, requests[0].size());
    const int first = requests[0][4] | requests[0][5] << 8;
    EXPECT_GE(first, 1);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const std::vector<uint8_t>& request = requests[static_cast<size_t>(i)];
      ASSERT_EQ(45u, request.size());
      EXPECT_EQ(0, request[1]);                            // code
      EXPECT_EQ(first + i, request[4] | request[5] << 8);  // identifier, little-endian
      EXPECT_EQ(first + i, request[6] | request[7] << 8);  // sequence
      EXPECT_EQ(0, request[8]);
      EXPECT_EQ(0, ReferenceChecksum(request));  // a checksum that sums to zero
      for (int b = 0; b < 32; ++b) EXPECT_EQ(0x20 + b, request[13 + static_cast<size_t>(b)]);
    }
  });
}

// Sends a hand-made IPv4 packet (protocol ICMP) with the given header
// fields and header options, through a raw socket that writes its own IP header.
void SendForged(uint32_t source, uint8_t ttl, const std::vector<uint8_t>& options,
                const std::vector<uint8_t>& icmp) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<uint8_t> packet(20 + options.size());
  packet[0] = static_cast<uint8_t>(0x40 | (packet.size() / 4));
  const uint16_t total = htons(static_cast<uint16_t>(packet.size() + icmp.size()));
  std::memcpy(&packet[2], &total, 2);
  packet[8] = ttl;
  packet[9] = IPPROTO_ICMP;
  const uint32_t from = htonl(source);
  const uint32_t to = htonl(INADDR_LOOPBACK);
  std::memcpy(&packet[12], &from, 4);
  std::memcpy(&packet[16], &to, 4);
  std::copy(options.begin(), options.end(), packet.begin() + 20);
  packet.insert(packet.end(), icmp.begin(), icmp.end());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = to;
  EXPECT_EQ(static_cast<ssize_t>(packet.size()),
            ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address))
      << std::strerror(errno);
  ::close(fd);
}

// The echo reply a host would give to request, with its checksum.
std::vector<uint8_t> ReplyTo(std::vector<uint8_t> request) {
  request[0] = 0;
  request[2] = request[3] = 0;
  const uint16_t checksum = htons(ReferenceChecksum(request));
  std::memcpy(&request[2], &checksum, 2);
  return request;
}

TEST(CPingTest, OnlyTheMatchingEchoReplyCounts) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork(
      [] {
        // The namespace's own stack stays silent; every reply comes from the test.
        ASSERT_TRUE(nettest::WriteSetting("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
        const uint32_t loopback = INADDR_LOOPBACK;
        Sniffer sniffer;
        std::thread forger([&] {
          // First request: only packets that must not count.
          std::vector<uint8_t> request = sniffer.Next(8);
          ASSERT_EQ(45u, request.size());
          std::vector<uint8_t> other_id = ReplyTo(request);
          other_id[4] ^= 0x55;
          std::vector<uint8_t> other_sequence = ReplyTo(request);
          other_sequence[6] ^= 0x01;
          std::vector<uint8_t> other_bytes = ReplyTo(request);
          other_bytes[30] ^= 0x01;
          std::vector<uint8_t> cut = ReplyTo(request);
          cut.resize(20);
          SendForged(loopback, 50, {}, other_id);
          SendForged(loopback, 50, {}, other_sequence);
          SendForged(loopback, 50, {}, other_bytes);
          SendForged(loopback, 50, {}, cut);
          SendForged(loopback, 50, {}, {0x00, 0x00});          // shorter than a header
          SendForged(loopback + 1, 50, {}, ReplyTo(request));  // from 127.0.0.2
          // Second request: the right reply a quarter of a second late,
          // behind IP options that make the header 24 bytes long.
          request = sniffer.Next(8);
          ASSERT_EQ(45u, request.size());
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          SendForged(loopback, 99, {0x01, 0x01, 0x01, 0x00}, ReplyTo(request));
        });
        RecordingPing ping;
        PingStatistics figures;
        EXPECT_FALSE(ping.Ping("127.0.0.1", 1, 0, &figures));
        EXPECT_THAT(ping.lines, HasSubstr("\nTimeOut\n"));
        ping.lines.clear();
        EXPECT_TRUE(ping.Ping("127.0.0.1", 1, 0, &figures));
        forger.join();
        EXPECT_THAT(ping.lines,
                    ContainsRegex("\nReply from: 127.0.0.1: bytes=32 time=[0-9]+ms TTL=99\n$"));
        EXPECT_EQ(1, figures.received);
        EXPECT_GE(figures.average_ms, 250.0);  // timed by this process, not by the echo
        EXPECT_LT(figures.average_ms, 5000.0);
      },
      30000);
}

TEST(CPingTest, ConcurrentPingsCountOnlyTheirOwnReplies) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    // Raw sockets see each other's replies; each ping must take only its own.
    constexpr int kThreads = 3;
    constexpr int kCount = 20;
    PingStatistics figures[kThreads];
    bool answered[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        RecordingPing ping;
        answered[i] = ping.Ping("127.0.0.1", kCount, 0, &figures[i]);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_TRUE(answered[i]);
      EXPECT_EQ(kCount, figures[i].sent);
      EXPECT_EQ(kCount, figures[i].received);
    }
  });
}

TEST(CPingTest, UnprivilegedPathInsideThePingGroupRange) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    ASSERT_TRUE(nettest::WriteSetting("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"));
    ASSERT_TRUE(BecomeNobody()) << std::strerror(errno);
    RecordingPing ping;
    PingStatistics figures;
    EXPECT_TRUE(ping.Ping("127.0.0.1", 2, 0, &figures));
    EXPECT_EQ(1, figures.unprivileged);
    EXPECT_EQ(2, figures.received);
    EXPECT_THAT(ping.lines,
                MatchesRegex("Pinging 127.0.0.1 \\[127.0.0.1\\] with 32 bytes of data:\n"
                             "(Reply from: 127.0.0.1: bytes=32 time=[0-9]+ms TTL=64\n){2}"));
  });
}

TEST(CPingTest, WithoutEitherPermissionTheErrorNamesBothWays) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    ASSERT_TRUE(nettest::WriteSetting("/proc/sys/net/ipv4/ping_group_range", "1 0"));
    ASSERT_TRUE(BecomeNobody()) << std::strerror(errno);
    LogCapture log;
    RecordingPing ping;
    PingStatistics figures;
    EXPECT_FALSE(ping.Ping("127.0.0.1", 1, 0, &figures));
    EXPECT_EQ("", ping.lines);
    EXPECT_EQ(PingStatistics::kPingNoSocket, figures.failure);
    EXPECT_THAT(log.Text(), HasSubstr("socket(), Error creating socket. error: 1"));
    EXPECT_THAT(log.Text(), HasSubstr("net.ipv4.ping_group_range"));
    EXPECT_THAT(log.Text(), HasSubstr("CAP_NET_RAW"));
  });
}

}  // namespace
