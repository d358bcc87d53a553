// The "ping" verb: echo requests through CPing and a ping-style summary.
#include "PingCommand.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "VerbLifetime.h"
#include "LibraryLog.h"
#include "wirelane/sockets/CPing.h"
#include "wirelane/sockets/SocketStartup.h"

namespace corvanetool {

namespace {

constexpr const char* kPingUsage =
    "Usage: corvane ping [options] HOST\n"
    "Sends ICMP echo requests to HOST (dotted IPv4 address or name), waiting up to\n"
    "5 s for each reply, and prints a line per reply and a summary.\n"
    "  -c, --count N         requests to send (default 4)\n"
    "  -i, --interval SECS   pause between one reply (or time-out) and the next request\n"
    "                        (default 1; 0 for none)\n"
    "  -q, --quiet           print only the summary\n"
    "  -h, --help            this text\n"
    "ICMP sockets need the caller's group inside net.ipv4.ping_group_range, or root\n"
    "or CAP_NET_RAW.\n"
    "Exit status: 0 when a reply came, 1 when none did, 2 for a bad command line, a\n"
    "host that does not resolve or no permission for ICMP sockets.\n";

const std::vector<OptionSpec> kPingOptions = {
    {'c', "count", true}, {'i', "interval", true}, {'q', "quiet", false}, {'h', "help", false}};

int Fail(const std::string& message, int status) {
  std::cerr << "corvane ping: " << message << "\n";
  return status;
}

// CPing whose lines go to standard output unless the user asked for quiet.
class QuietablePing : public CPing {
 public:
  explicit QuietablePing(bool quiet) : quiet_(quiet) {}

 protected:
  // Only the library's per-reply lines are silenced. The summary below is written with printf
  // directly, so -q still prints it.
  void PrintLine(const char* line) override {
    if (!quiet_) CPing::PrintLine(line);
  }

 private:
  bool quiet_;
};

}  // namespace

int RunPing(int argc, char** argv, int first) {
  CommandLine line;
  if (!line.Parse(argc, argv, first, kPingOptions)) return Fail(line.Error() + " (see --help)", 2);
  if (line.Has("help")) {
    std::cout << kPingUsage;
    return 0;
  }
  if (line.Operands().size() != 1) return Fail("expected one HOST (see --help)", 2);
  const std::string host = line.Operands()[0];
  const std::string count_text = line.Value("count").value_or("4");
  char* end = nullptr;
  // strtol alone would accept "4x" as 4, so the whole text must be used (*end is '\0'). An empty
  // text is rejected separately, because strtol leaves end on its terminating '\0'. The range
  // check also keeps the later static_cast<int> within int.
  const long count = std::strtol(count_text.c_str(), &end, 10);
  if (count_text.empty() || *end != '\0' || count < 1 || count > 1000000)
    return Fail("--count: expected 1 to 1000000, got '" + count_text + "'", 2);
  const std::string interval_text = line.Value("interval").value_or("1");
  const double interval = std::strtod(interval_text.c_str(), &end);
  // strtod accepts "inf" and "nan", so isfinite rejects them before the range test. Without it,
  // "nan" would fail neither comparison and would get through.
  if (interval_text.empty() || *end != '\0' || !std::isfinite(interval) || interval < 0 ||
      interval > 3600)
    return Fail("--interval: expected 0 to 3600 seconds, got '" + interval_text + "'", 2);

  SocketLibrary sockets;
  LibraryLog log(true);
  QuietablePing ping(line.Has("quiet"));
  PingStatistics figures;
  // The interval becomes whole milliseconds, rounded: 1.5 becomes 1500 and 0.0004 becomes 0. The
  // figures come back through the PingStatistics out-parameter; the return value only says whether
  // any reply came.
  const bool answered = ping.Ping(host.c_str(), static_cast<int>(count),
                                  static_cast<int>(std::lround(interval * 1000)), &figures);
  // Both setup failures return status 2 before any summary is printed. Any other outcome falls
  // through to the summary and to status 0 or 1.
  if (figures.failure == PingStatistics::kPingNoSocket)
    return Fail(
        "no permission for ICMP sockets: put the group in net.ipv4.ping_group_range "
        "or run as root (or with CAP_NET_RAW)",
        2);
  if (figures.failure == PingStatistics::kPingHostNotFound)
    return Fail("cannot resolve " + host, 2);
  // The loss is truncated to an integer percentage: 3 sent and 2 received give 33. When nothing
  // was sent it counts as 100.
  const int loss = figures.sent > 0
                       ? static_cast<int>(100.0 * (figures.sent - figures.received) / figures.sent)
                       : 100;
  std::printf("%d sent, %d received, %d%% loss", figures.sent, figures.received, loss);
  if (figures.received > 0)
    std::printf(", rtt min/avg/max %.3f/%.3f/%.3f ms", figures.min_ms, figures.average_ms,
                figures.max_ms);
  std::printf("\n");
  // The flush pushes the summary out before the process exits, in case standard output is a pipe
  // and therefore buffered.
  std::fflush(stdout);
  return answered ? 0 : 1;
}

}  // namespace corvanetool
