// Ping round trip on loopback: CPing's mean against the system ping's, 1000 requests 1 ms apart
// each.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "wirelane/sockets/CPing.h"

namespace {

constexpr int kCount = 1000;
constexpr int kIntervalMs = 1;

// CPing without its lines.
class QuietPing : public CPing {
 protected:
  void PrintLine(const char*) override {}
};

// The mean round trip of "ping -c 1000 -i 0.001 -q 127.0.0.1" in milliseconds
// (its "rtt min/avg/max/mdev = a/b/c/d ms" line), or a negative value.
double SystemPingMean() {
  FILE* output = ::popen("ping -c 1000 -i 0.001 -q 127.0.0.1 2>&1", "r");
  if (output == nullptr) return -1;
  std::string text;
  char piece[512];
  while (std::fgets(piece, sizeof piece, output) != nullptr) text += piece;
  ::pclose(output);
  const size_t equals = text.find("= ", text.find("rtt"));
  if (text.find("rtt") == std::string::npos || equals == std::string::npos) {
    std::fprintf(stderr, "system ping said:\n%s", text.c_str());
    return -1;
  }
  double min = 0, average = 0;
  if (std::sscanf(text.c_str() + equals + 2, "%lf/%lf", &min, &average) != 2) return -1;
  return average;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "PingBench compares with the system ping at 1 ms intervals: run it as root\n");
    return 1;
  }
  QuietPing ping;
  // Half of CPing's requests before the system ping and half after it, so
  // that both see the same machine load on average.
  PingStatistics first, second;
  ping.Ping("127.0.0.1", 20, kIntervalMs, nullptr);  // warm-up
  const bool before = ping.Ping("127.0.0.1", kCount / 2, kIntervalMs, &first);
  const double system = SystemPingMean();
  const bool after = ping.Ping("127.0.0.1", kCount - kCount / 2, kIntervalMs, &second);
  PingStatistics figures = first;
  figures.sent += second.sent;
  figures.received += second.received;
  if (!before || !after || system <= 0) {
    std::fprintf(stderr, "a ping failed (CPing received %d of %d)\n", figures.received,
                 figures.sent);
    return 1;
  }
  figures.average_ms =
      (first.average_ms * first.received + second.average_ms * second.received) / figures.received;
  std::printf(
      "ping 127.0.0.1, %d requests %d ms apart: CPing mean %.3f ms (%s socket, %d of %d "
      "answered), system ping mean %.3f ms\n",
      kCount, kIntervalMs, figures.average_ms, figures.unprivileged ? "datagram" : "raw",
      figures.received, figures.sent, system);
  std::printf("CPing / system ping: %.2fx (target: within 1.5x)\n", figures.average_ms / system);
  return 0;
}
