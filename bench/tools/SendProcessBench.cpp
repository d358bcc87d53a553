// Times the whole "corvane send -o /dev/null URL" process against "curl -s -o /dev/null URL" on a
// 10 MB file from a local nginx, the two run alternately, and prints the ratio of their medians.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/BenchProcesses.h"
#include "bench/support/LocalNginx.h"

namespace {

constexpr size_t kBodySize = 10u << 20;
constexpr int kDefaultRounds = 30;

// Runs args to its end; the wall time in milliseconds, or a negative value
// when it could not start or did not exit with 0.
double TimedRun(const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = corvanebench::StartProgram(args, "/dev/null");
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  corvanebench::LocalNginx nginx({{"large.bin", corvanebench::FileBytes(kBodySize)}});
  if (!nginx.Ready()) {
    std::fprintf(stderr, "SendProcessBench: nginx did not start\n");
    return 1;
  }
  const std::string url = nginx.Url("large.bin");
  const std::vector<std::string> corvane = {CORVANE_PROGRAM, "send", "-s", "-o", "/dev/null", url};
  const std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null", url};
  // One unmeasured run each warms the page cache and the loader.
  if (TimedRun(corvane) < 0 || TimedRun(curl) < 0) {
    std::fprintf(stderr, "SendProcessBench: a first download failed\n");
    return 1;
  }
  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    const double one = TimedRun(corvane);
    const double other = TimedRun(curl);
    if (one < 0 || other < 0) {
      std::fprintf(stderr, "SendProcessBench: a download failed in round %d\n", round);
      return 1;
    }
    ours.push_back(one);
    theirs.push_back(other);
  }
  const double ours_ms = Median(ours), theirs_ms = Median(theirs);
  std::printf("10 MB to /dev/null, median of %d alternate runs: corvane send %.2f ms, curl %.2f ms\n",
              rounds, ours_ms, theirs_ms);
  std::printf("corvane send / curl time (target: at most 1.1x): %.2fx\n", ours_ms / theirs_ms);
  return 0;
}
