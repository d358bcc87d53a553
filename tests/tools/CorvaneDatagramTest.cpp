// Tests of "corvane udp" and "corvane ping" run as a user runs them, inside private network
// namespaces so that no datagram leaves the machine.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/CorvaneProgram.h"
#include "wirelane/sockets/PrivateNetwork.h"
#include "wirelane/sockets/UdpTestSupport.h"

namespace {

using corvanetest::Outcome;
using corvanetest::Program;
using corvanetest::RunCorvane;
using testing::EndsWith;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;
using udptest::kGroup;

// Counts newline characters only, so a message ending in one newline counts as one line and text
// with no final newline counts one fewer; the tests use it to demand single-line error messages.
size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// "corvane udp recv" with args, once it says it listens.
std::unique_ptr<Program> StartReceiver(const std::vector<std::string>& args) {
  // The fixed "udp recv" words come first and the caller's options and port follow, so {"-w", "5",
  // "4000"} becomes udp recv -w 5 4000.
  std::vector<std::string> full = {"udp", "recv"};
  full.insert(full.end(), args.begin(), args.end());
  auto program = std::make_unique<Program>(full);
  // Waiting up to 5000 ms for "listening at" on standard error keeps a test from sending before
  // the socket is bound, when the datagram would be lost; a timeout only records a failure and the
  // program is still returned.
  EXPECT_TRUE(program->WaitForError("listening at", 5000)) << program->Err();
  return program;
}

TEST(CorvaneDatagramTest, UdpExplainsItselfOnStandardOutput) {
  // All three help forms, the subcommand ones included, must print the same usage text, beginning
  // with the send usage, on standard output with status 0 and nothing on standard error.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"udp", "--help"},
                                               {"udp", "send", "--help"},
                                               {"udp", "recv", "-h"}}) {
    const Outcome outcome = RunCorvane(args);
    EXPECT_EQ(0, outcome.status);
    EXPECT_THAT(outcome.out, StartsWith("Usage: corvane udp send"));
    EXPECT_THAT(outcome.out, HasSubstr("Exit status: 0 success, 1"));
    EXPECT_EQ("", outcome.err);
  }
  // The top-level help must also list the udp verb.
  EXPECT_THAT(RunCorvane({"--help"}).out, HasSubstr("  udp "));
}

TEST(CorvaneDatagramTest, BadUdpCommandLinesGiveOneLineAndStatusTwo) {
  // Each case must be refused with status 2, nothing on standard output and exactly one error
  // line; among them are ports 0 and 65536, a TTL of 0 and 256, a wait of -1 or "soon", a name
  // instead of an address and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {"udp"},
      {"udp", "listen", "9"},
      {"udp", "send", "127.0.0.1", "a=1"},
      {"udp", "send", "127.0.0.1:0", "a=1"},
      {"udp", "send", "127.0.0.1:65536", "a=1"},
      {"udp", "send", "localhost:9", "a=1"},
      {"udp", "send", "127.0.0.1:9"},
      {"udp", "send", "127.0.0.1:9", "novalue"},
      {"udp", "send", "127.0.0.1:9", "=1"},
      {"udp", "send", "-t", "0", "127.0.0.1:9", "a=1"},
      {"udp", "send", "-t", "256", "127.0.0.1:9", "a=1"},
      {"udp", "send", "-I", "lo", "239.1.1.1:9", "a=1"},
      {"udp", "send", "-w", "1", "127.0.0.1:9", "a=1"},
      {"udp", "recv"},
      {"udp", "recv", "127.0.0.1:9"},
      {"udp", "recv", "9", "10"},
      {"udp", "recv", "-n", "x", "9"},
      {"udp", "recv", "-w", "-1", "9"},
      {"udp", "recv", "-w", "soon", "9"},
      {"udp", "recv", "-t", "3", "9"},
      {"udp", "recv", "--bogus", "9"},
  };
  for (const auto& args : cases) {
    // SCOPED_TRACE adds the printed argument list to any failure in this iteration, so a failing
    // case can be told from the others.
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome outcome = RunCorvane(args);
    EXPECT_EQ(2, outcome.status);
    EXPECT_EQ("", outcome.out);
    EXPECT_EQ(1u, LineCount(outcome.err)) << outcome.err;
    EXPECT_THAT(outcome.err, StartsWith("corvane udp"));
  }
}

TEST(CorvaneDatagramTest, MessagesBetweenSendAndRecv) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    // One port is picked and shared by the receiver and both senders.
    const std::string port = std::to_string(udptest::FreeUdpPort());
    // The receiver is started before either send so that both datagrams find a bound socket; it is
    // expected to exit with status 0 after the two sends below.
    auto receiver = StartReceiver({"-n", "2", "-w", "5", port});
    // The sender shares the host with the receiver and still reaches it.
    EXPECT_EQ(0, RunCorvane({"udp", "send", "127.0.0.1:" + port, "a=1", "b=x y&z"}).status);
    EXPECT_EQ(0, RunCorvane({"udp", "send", "-t", "2", "127.0.0.1:" + port, "n=1", "n=2"}).status);
    EXPECT_EQ(0, receiver->Wait());
    // Each datagram prints a "# from" line with the sender's address, then one line per field in
    // the order sent; "b=x y&z" comes back with its space and ampersand intact, so the fields
    // survive encoding and decoding.
    EXPECT_EQ("# from 127.0.0.1\na=1\nb=x y&z\n# from 127.0.0.1\nn=1\nn=2\n", receiver->Out());
  });
}

TEST(CorvaneDatagramTest, MulticastWithSocatBothWays) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    // Kept as an int because SocatReceiver takes the number, and the target text is built from it.
    const int port = udptest::FreeUdpPort();
    const std::string target = std::string(kGroup) + ":" + std::to_string(port);
    {
      // Scoping socat to this block ends its lifetime before the second half binds the same group
      // and port.
      udptest::SocatReceiver socat(port, kGroup);
      const Outcome sent =
          RunCorvane({"udp", "send", "-I", "127.0.0.1", target, "name=John Doe", "n=42"});
      EXPECT_EQ(0, sent.status) << sent.err;
      // The fields travel URL-encoded, with a space as + and fields joined by &, and 18 is the
      // exact byte length of that expected text, so Received reads just that many bytes.
      EXPECT_EQ("name=John+Doe&n=42", socat.Received(18));
    }
    auto receiver = StartReceiver({"-I", "127.0.0.1", "-w", "5", target});
    // The other direction: socat reads the encoded text from its standard input and sends it to
    // the group out of the loopback address.
    tlstest::PeerProcess socat(
        {"socat", "-u", "STDIN", "UDP4-DATAGRAM:" + target + ",ip-multicast-if=127.0.0.1"},
        "place=New+York%2c+NY&empty=");
    socat.CloseInput();
    EXPECT_EQ(0, receiver->Wait());
    // %2c decodes to a comma and + to a space, and a field with an empty value still prints as
    // "empty=".
    EXPECT_EQ("# from 127.0.0.1\nplace=New York, NY\nempty=\n", receiver->Out());
  });
}

TEST(CorvaneDatagramTest, KeysMustMatch) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    const std::string port = std::to_string(udptest::FreeUdpPort());
    {
      // Both sides use the same key, so the datagram decrypts and prints as usual.
      auto receiver = StartReceiver({"-k", "open sesame", "-w", "5", port});
      EXPECT_EQ(
          0, RunCorvane({"udp", "send", "-k", "open sesame", "127.0.0.1:" + port, "x=1"}).status);
      EXPECT_EQ(0, receiver->Wait());
      EXPECT_EQ("# from 127.0.0.1\nx=1\n", receiver->Out());
    }
    // The port is reused after the first receiver has exited, and -w 1 keeps the expected failure
    // short.
    auto receiver = StartReceiver({"-k", "other", "-w", "1", port});
    // The sender still succeeds, since sending a datagram gives it no word of whether the receiver
    // accepted it.
    EXPECT_EQ(0,
              RunCorvane({"udp", "send", "-k", "open sesame", "127.0.0.1:" + port, "x=1"}).status);
    // A datagram that does not decrypt does not stop the receiver: it reports the refusal, keeps
    // waiting, and exits 1 when the wait ends with zero messages received.
    EXPECT_EQ(1, receiver->Wait());
    EXPECT_EQ("", receiver->Out());
    EXPECT_THAT(receiver->Err(),
                HasSubstr("refused a datagram from 127.0.0.1: it does not decrypt with the key\n"));
    EXPECT_THAT(receiver->Err(), EndsWith("no message within 1 s (0 received)\n"));
  });
}

TEST(CorvaneDatagramTest, WaitsEndAndFailuresAreOneLineWithStatusOne) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    const std::string port = std::to_string(udptest::FreeUdpPort());
    {
      // With no sender, a 0.3 s wait ends in status 1 and one line naming the wait and the count
      // received.
      auto receiver = StartReceiver({"-w", "0.3", port});
      EXPECT_EQ(1, receiver->Wait());
      EXPECT_EQ("", receiver->Out());
      EXPECT_THAT(receiver->Err(),
                  EndsWith("corvane udp recv: no message within 0.3 s (0 received)\n"));
    }
    {
      // The wait has to outlast the start of the sender, a new process that may be slow on a
      // loaded machine.
      auto receiver = StartReceiver({"-n", "0", "-w", "3", port});
      // With -n 0 the receiver is expected to exit 0 after this single message.
      EXPECT_EQ(0, RunCorvane({"udp", "send", "127.0.0.1:" + port, "only=one"}).status);
      EXPECT_EQ(0, receiver->Wait());
      EXPECT_EQ("# from 127.0.0.1\nonly=one\n", receiver->Out());
    }
    // No route for the group and no interface named: the send fails.
    const Outcome failed = RunCorvane({"udp", "send", std::string(kGroup) + ":" + port, "a=1"});
    // Status 1 rather than 2: the command line is valid and the failure comes from sending; the
    // message names the target and ends with the system's error text.
    EXPECT_EQ(1, failed.status);
    EXPECT_EQ("corvane udp send: cannot send to " + std::string(kGroup) + ":" + port +
                  ": Network is unreachable\n",
              failed.err);
  });
}

// Drops root for nobody (its group and no others); false when not allowed.
bool BecomeNobody() {
  // The order matters: supplementary groups and the group ids must be dropped while still root,
  // since once setresuid gives up root they can no longer be changed; && stops at the first call
  // that fails.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
         ::setresuid(65534, 65534, 65534) == 0;
}

// A regular expression, not plain text: the brackets around the address are escaped, the reply
// line must occur exactly twice, and times and round-trip figures may be any digits.
const char* const kTwoReplies =
    "Pinging 127.0.0.1 \\[127.0.0.1\\] with 32 bytes of data:\n"
    "(Reply from: 127.0.0.1: bytes=32 time=[0-9]+ms TTL=64\n){2}"
    "2 sent, 2 received, 0% loss, rtt min/avg/max [0-9.]+/[0-9.]+/[0-9.]+ ms\n";

TEST(CorvaneDatagramTest, PingExplainsItselfAndRefusesBadCommandLines) {
  const Outcome help = RunCorvane({"ping", "--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_THAT(help.out, StartsWith("Usage: corvane ping [options] HOST"));
  // Each case must be refused with status 2 and one error line: no host, two hosts, a count of 0
  // or "many", an interval of -1 or "x", and the -W option.
  const std::vector<std::vector<std::string>> cases = {
      {"ping"},
      {"ping", "127.0.0.1", "127.0.0.2"},
      {"ping", "-c", "0", "127.0.0.1"},
      {"ping", "-c", "many", "127.0.0.1"},
      {"ping", "-i", "-1", "127.0.0.1"},
      {"ping", "-i", "x", "127.0.0.1"},
      {"ping", "-W", "1", "127.0.0.1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome outcome = RunCorvane(args);
    EXPECT_EQ(2, outcome.status);
    EXPECT_EQ("", outcome.out);
    EXPECT_EQ(1u, LineCount(outcome.err)) << outcome.err;
    EXPECT_THAT(outcome.err, StartsWith("corvane ping: "));
  }
}

TEST(CorvaneDatagramTest, PingAsRootOnLoopback) {
  // Skips rather than fails when the effective user is not root, since this test opens raw ICMP
  // sockets.
  if (::geteuid() != 0) GTEST_SKIP() << "raw ICMP sockets need root";
  const Outcome outcome = RunCorvane({"ping", "-c", "2", "-i", "0.01", "127.0.0.1"});
  EXPECT_EQ(0, outcome.status) << outcome.err;
  EXPECT_THAT(outcome.out, MatchesRegex(kTwoReplies));
  // -q leaves only the summary line, and -i 0 is taken as a valid interval, unlike -1.
  const Outcome quiet = RunCorvane({"ping", "-q", "-c", "3", "-i", "0", "127.0.0.1"});
  EXPECT_EQ(0, quiet.status);
  // [0-9./]+ lets the three round-trip figures and their slashes match as one run.
  EXPECT_THAT(quiet.out,
              MatchesRegex("3 sent, 3 received, 0% loss, rtt min/avg/max [0-9./]+ ms\n"));
}

TEST(CorvaneDatagramTest, PingWithoutRootInsideThePingGroupRange) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    // The range covers all groups and is written inside the private namespace, so the unprivileged
    // ping below may open an ICMP datagram socket there.
    ASSERT_TRUE(nettest::WriteSetting("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"));
    // Must follow WriteSetting, because once root is dropped the setting can no longer be written;
    // errno explains a failure.
    ASSERT_TRUE(BecomeNobody()) << std::strerror(errno);
    const Outcome outcome = RunCorvane({"ping", "-c", "2", "-i", "0", "127.0.0.1"});
    EXPECT_EQ(0, outcome.status) << outcome.err;
    EXPECT_THAT(outcome.out, MatchesRegex(kTwoReplies));
  });
}

TEST(CorvaneDatagramTest, PingWithoutPermissionOrNameIsStatusTwo) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    // Resolution is tested first, while still root; an unknown host is status 2, like a
    // command-line error.
    const Outcome unknown = RunCorvane({"ping", "-c", "1", "no-such-host.invalid"});
    EXPECT_EQ(2, unknown.status);
    EXPECT_EQ("corvane ping: cannot resolve no-such-host.invalid\n", unknown.err);
    // "1 0" is an empty range, low above high, so no group may open ICMP sockets after root is
    // dropped.
    ASSERT_TRUE(nettest::WriteSetting("/proc/sys/net/ipv4/ping_group_range", "1 0"));
    ASSERT_TRUE(BecomeNobody()) << std::strerror(errno);
    const Outcome refused = RunCorvane({"ping", "-c", "1", "127.0.0.1"});
    EXPECT_EQ(2, refused.status);
    EXPECT_EQ("", refused.out);
    EXPECT_THAT(refused.err, StartsWith("corvane ping: no permission for ICMP sockets"));
    EXPECT_THAT(refused.err, HasSubstr("ping_group_range"));
    EXPECT_EQ(1u, LineCount(refused.err));
  });
}

TEST(CorvaneDatagramTest, PingWithoutReplyIsStatusOne) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    // With echo requests ignored in this namespace, the single ping times out and the run ends
    // with status 1 and 100% loss.
    ASSERT_TRUE(nettest::WriteSetting("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
    const Outcome outcome = RunCorvane({"ping", "-c", "1", "127.0.0.1"});
    EXPECT_EQ(1, outcome.status);
    EXPECT_THAT(outcome.out, testing::EndsWith("TimeOut\n1 sent, 0 received, 100% loss\n"));
  });
}

}  // namespace
