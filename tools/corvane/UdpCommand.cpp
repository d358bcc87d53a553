// The "udp" verb: "udp send" builds one message from NAME=VALUE operands, "udp recv" prints the
// messages that arrive.
#include "UdpCommand.h"

#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "VerbLifetime.h"
#include "LibraryLog.h"
#include "wirelane/sockets/SocketStartup.h"
#include "wirelane/sockets/UDPHandler.h"

namespace corvanetool {

namespace {

constexpr const char* kUdpUsage =
    "Usage: corvane udp send [options] ADDR:PORT NAME=VALUE...\n"
    "       corvane udp recv [options] [GROUP:]PORT\n"
    "Sends or receives name/value messages, one datagram each, form-encoded and\n"
    "optionally encrypted with a pass phrase. Addresses are dotted IPv4 text.\n"
    "send options:\n"
    "  -k, --key PASS        encrypt the message with this pass phrase\n"
    "  -t, --ttl N           time-to-live of the datagram (1 to 255)\n"
    "  -I, --interface ADDR  send multicasts by the interface with this address\n"
    "recv options:\n"
    "  -k, --key PASS        decrypt messages with this pass phrase (others are refused)\n"
    "  -I, --interface ADDR  join GROUP on the interface with this address\n"
    "  -n, --count N         messages to receive (default 1; 0: until the wait ends)\n"
    "  -w, --wait SECONDS    give up when no message comes for this long (default: never)\n"
    "  -h, --help            this text\n"
    "recv prints '# from ADDR' and the message's NAME=VALUE lines for each message,\n"
    "and says on standard error when it listens.\n"
    "Exit status: 0 success, 1 the send failed or the wait ended before COUNT\n"
    "messages came (with -n 0: before any came), 2 a bad command line.\n";

// Used as the receive size for udp recv.
constexpr int kLargestDatagram = 65536;  // room for any UDP payload and the terminator

// Both subcommands take the same options; each refuses those it has no use for.
const std::vector<OptionSpec> kUdpOptions = {
    {'k', "key", true},   {'t', "ttl", true},  {'I', "interface", true},
    {'n', "count", true}, {'w', "wait", true}, {'h', "help", false},
};

// An empty verb is used for errors found before send or recv is known. These print "corvane udp:
// ..." instead of "corvane udp send: ...".
int Fail(const std::string& verb, const std::string& message, int status) {
  std::cerr << "corvane udp" << (verb.empty() ? "" : " " + verb) << ": " << message << "\n";
  return status;
}

bool IsDottedAddress(const std::string& text) {
  unsigned parts[4];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                  &tail) != 4)
    return false;
  for (unsigned part : parts) {
    if (part > 255) return false;
  }
  return text.find_first_not_of("0123456789.") == std::string::npos;
}

bool IsGroupAddress(const std::string& text) {
  const long first = std::strtol(text.c_str(), nullptr, 10);
  return IsDottedAddress(text) && first >= 224 && first <= 239;
}

// A whole decimal number in [low, high], or nothing.
std::optional<long> ReadNumber(const std::string& text, long low, long high) {
  char* end = nullptr;
  // errno is cleared so that an overflowing text such as "99999999999999999999" shows up as ERANGE
  // and is refused.
  errno = 0;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || number < low || number > high) return {};
  return number;
}

// "ADDR:PORT" or, where allow_bare, "PORT" alone; the address must be dotted.
bool SplitTarget(const std::string& text, bool allow_bare, std::string& address, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos && !allow_bare) return false;
  address = colon == std::string::npos ? "" : text.substr(0, colon);
  const auto number = ReadNumber(text.substr(colon == std::string::npos ? 0 : colon + 1), 1, 65535);
  if (!number || (colon != std::string::npos && !IsDottedAddress(address))) return false;
  port = static_cast<int>(*number);
  return true;
}

int RunSendMessage(const CommandLine& line) {
  // Both subcommands share one option table, so options that belong only to recv are refused here
  // by name.
  for (const char* unused : {"count", "wait"}) {
    if (line.Has(unused))
      return Fail("send", std::string("--") + unused + " is for udp recv (see --help)", 2);
  }
  const std::vector<std::string>& operands = line.Operands();
  std::string address;
  int port = 0;
  // operands[0] is the action "send", so the target is operands[1] and the pairs start at
  // operands[2].
  if (operands.size() < 2 || !SplitTarget(operands[1], false, address, port))
    return Fail("send",
                "expected ADDR:PORT with a dotted IPv4 address and port 1 to 65535 (see --help)",
                2);
  if (operands.size() < 3) return Fail("send", "no NAME=VALUE to send (see --help)", 2);
  for (size_t i = 2; i < operands.size(); ++i) {
    // A name must be non-empty, but the value may be empty ("a=") and may contain '=' itself.
    if (operands[i].find('=') == std::string::npos || operands[i][0] == '=')
      return Fail("send", "expected NAME=VALUE, got '" + operands[i] + "' (see --help)", 2);
  }
  std::optional<long> ttl;
  // ttl is assigned inside the condition. Dereferencing Value is guarded by Has being true.
  if (line.Has("ttl") && !(ttl = ReadNumber(*line.Value("ttl"), 1, 255)))
    return Fail("send", "--ttl: expected 1 to 255, got '" + *line.Value("ttl") + "'", 2);
  const std::string interface_address = line.Value("interface").value_or("");
  // Tests Has rather than emptiness, so an explicit empty -I "" is refused rather than treated as
  // absent.
  if (line.Has("interface") && !IsDottedAddress(interface_address))
    return Fail("send",
                "--interface: expected a dotted IPv4 address, got '" + interface_address + "'", 2);

  SocketLibrary sockets;
  LibraryLog log(true);
  const std::optional<std::string> key = line.Value("key");
  // Sent from any free port: a receiver on this host may hold PORT itself.
  UDPHandler handler(address.c_str(), port, key ? key->c_str() : nullptr, -1, 0);
  if (!interface_address.empty())
    handler.GetSocket()->SetProperty("MulticastInterface", interface_address.c_str());
  // Only runs when -t was given. When the setter fails, the message uses errno.
  if (ttl && !handler.GetSocket()->SetTimeToLive(static_cast<int>(*ttl)))
    return Fail("send", "cannot set the time-to-live: " + std::string(std::strerror(errno)), 1);
  for (size_t i = 2; i < operands.size(); ++i) {
    // Splits at the first '=', so "a=b=c" adds name "a" with value "b=c".
    const size_t equals = operands[i].find('=');
    handler.Add(operands[i].substr(0, equals).c_str(), operands[i].substr(equals + 1).c_str());
  }
  // A negative result means failure, and GetLastError supplies the reason shown.
  if (handler.Send() < 0) {
    const int error = handler.GetLastError();
    return Fail("send", "cannot send to " + operands[1] + ": " + std::strerror(error), 1);
  }
  return 0;
}

void PrintMessage(UDPHandler& handler) {
  // The whole message is built into one string and written with one flush, so each message's lines
  // are emitted together. Entries without a name are skipped, and a missing value prints as empty.
  std::string text = "# from " + std::string(handler.GetSenderAddress()) + "\n";
  const KVMapImp<StringMap>* message = handler.GetInMessage();
  for (unsigned i = 0; message != nullptr && i < message->GetCount(); ++i) {
    const char* name = message->GetKey(i);
    const char* value = message->Get(i);
    if (name != nullptr) text += std::string(name) + "=" + (value != nullptr ? value : "") + "\n";
  }
  std::cout << text << std::flush;
}

int RunReceiveMessages(const CommandLine& line) {
  if (line.Has("ttl")) return Fail("recv", "--ttl is for udp send (see --help)", 2);
  const std::vector<std::string>& operands = line.Operands();
  std::string group;
  int port = 0;
  if (operands.size() != 2 || !SplitTarget(operands[1], true, group, port))
    return Fail("recv", "expected [GROUP:]PORT with port 1 to 65535 (see --help)", 2);
  if (!group.empty() && !IsGroupAddress(group))
    return Fail("recv", "'" + group + "' is no multicast group (224.0.0.0 to 239.255.255.255)", 2);
  // Defaults to one message. With 0, the loop runs until the wait ends or a receive fails.
  std::optional<long> count = 1;
  if (line.Has("count") && !(count = ReadNumber(*line.Value("count"), 0, 1000000000)))
    return Fail("recv",
                "--count: expected a number of messages, got '" + *line.Value("count") + "'", 2);
  int wait_ms = 0;  // no limit
  if (line.Has("wait")) {
    const std::string text = *line.Value("wait");
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // strtod allows fractions, so "0.5" becomes 500 ms. isfinite refuses "inf" and "nan". The
    // 2e6-second ceiling keeps the milliseconds within int.
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 2e6)
      return Fail("recv", "--wait: expected a positive number of seconds, got '" + text + "'", 2);
    // The floor of 1 ms keeps very small waits such as 0.0001 s, which would round to 0, from
    // turning into "no limit".
    wait_ms = std::max(1, static_cast<int>(std::lround(seconds * 1000)));
  }
  const std::string interface_address = line.Value("interface").value_or("");
  if (line.Has("interface") && !IsDottedAddress(interface_address))
    return Fail("recv",
                "--interface: expected a dotted IPv4 address, got '" + interface_address + "'", 2);

  SocketLibrary sockets;
  LibraryLog log(true);
  const std::optional<std::string> key = line.Value("key");
  UDPHandler handler(group.empty() ? "0.0.0.0" : group.c_str(), port, key ? key->c_str() : nullptr,
                     kLargestDatagram);
  UDPSock& socket = *handler.GetSocket();
  if (!interface_address.empty())
    socket.SetProperty("MulticastInterface", interface_address.c_str());
  // A bound port that differs from the requested one is reported as taken, so this fails with
  // status 1 instead of listening elsewhere.
  if (socket.GetLocalPort() != port)
    return Fail("recv", "cannot listen at port " + std::to_string(port) + ": it is taken", 1);
  // Joining only happens after the port check has confirmed the socket holds PORT.
  if (!group.empty() && !handler.JoinMultiCast(nullptr, 1))
    return Fail("recv", "cannot join " + group + ": " + std::strerror(handler.GetLastError()), 1);
  // A receive timeout is set only with -w. It is applied to each Receive, so the clock restarts
  // after every message.
  if (wait_ms > 0) socket.SetTimeOut(SO_RCVTIMEO, wait_ms);
  std::cerr << "corvane udp recv: listening at " << (group.empty() ? "port" : group + " port")
            << " " << port << std::endl;

  long received = 0;
  // With count 0 the condition stays true, and only the returns inside the loop end it.
  while (*count == 0 || received < *count) {
    if (handler.Receive() >= 0) {
      PrintMessage(handler);
      ++received;
      continue;
    }
    const int error = handler.GetLastError();
    // A receive timeout appears as EAGAIN or EWOULDBLOCK. With -n 0 this is success once anything
    // arrived. Otherwise it fails: with -n 3, two messages and then silence exit 1 reporting "(2
    // received)".
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (*count == 0 && received > 0) return 0;
      return Fail("recv",
                  "no message within " + *line.Value("wait") + " s (" + std::to_string(received) +
                      " received)",
                  1);
    }
    // Oversized or undecryptable datagrams are reported and skipped without counting toward -n,
    // and listening continues.
    if (error == EMSGSIZE || error == EBADMSG) {
      std::cerr << "corvane udp recv: refused a datagram from " << handler.GetSenderAddress()
                << ": "
                << (error == EBADMSG ? "it does not decrypt with the key" : std::strerror(error))
                << std::endl;
      continue;
    }
    return Fail("recv", std::string("receive failed: ") + std::strerror(error), 1);
  }
  return 0;
}

}  // namespace

int RunUdp(int argc, char** argv, int first) {
  CommandLine line;
  // Help is checked after parsing but before the action, so "udp send --help" prints the usage
  // without validating operands.
  if (!line.Parse(argc, argv, first, kUdpOptions))
    return Fail("", line.Error() + " (see --help)", 2);
  if (line.Has("help")) {
    std::cout << kUdpUsage;
    return 0;
  }
  // The action is the first operand. Both subcommands read their own operands from index 1 onward.
  const std::string action = line.Operands().empty() ? "" : line.Operands()[0];
  if (action == "send") return RunSendMessage(line);
  if (action == "recv") return RunReceiveMessages(line);
  return Fail("",
              action.empty() ? "expected send or recv (see --help)"
                             : "unknown action '" + action + "' (see --help)",
              2);
}

}  // namespace corvanetool
