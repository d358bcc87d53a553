// FTPClient against the curl program on one private pure-ftpd: large gets and puts, and 100 small
// files in one session.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BenchProcesses.h"
#include "wirelane/ftp/FTPClient.h"

namespace {

using corvane::ftp::kTransferBinary;

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;  // the best of these runs counts
// curl's program makes several transfers per run, so its start-up (about a
// tenth of a second, mostly loading the CA bundle) is shared among them.
constexpr int kCurlRepeats = 4;
// These 100 files of 2000 bytes each measure per-file overhead rather than transfer speed.
constexpr int kSmallFiles = 100;

// Runs a program to its end; true when it exited with 0.
bool RunProgram(const std::vector<std::string>& args) {
  // The program's output goes to /dev/null. A start failure skips waitpid because of the pid > 0
  // check.
  const pid_t pid = corvanebench::StartProgram(args, "/dev/null");
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The shortest of kRounds runs of work, in seconds; negative when a run failed.
template <class Work>
double Best(Work work) {
  // One failed run ends the measurement with -1, even if earlier rounds succeeded.
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    if (!work()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void Report(const char* what, double ours, double curl, double target) {
  // A zero or negative time means a failure or a run too short to time, and no ratio is computed
  // for it.
  if (ours <= 0 || curl <= 0) {
    std::printf("%-28s failed (ours %.3f s, curl %.3f s)\n", what, ours, curl);
    return;
  }
  const double ratio = curl / ours;  // throughput ratio: time of curl over ours
  // For example, curl at 1.00 s and FTPClient at 1.05 s give a ratio of 0.95, which is marked ok
  // against a 0.9 target.
  std::printf("%-28s FTPClient %8.3f s  curl %8.3f s  ratio %.2fx (target %.1fx) %s\n", what, ours,
              curl, ratio, target, ratio >= target ? "ok" : "BELOW");
}

}  // namespace

int main() {
  // Both clients, the server and curl share one core: the cores of these
  // machines may differ in speed by up to 2x.
  cpu_set_t one;
  // Only CPU 0 is allowed. Child processes such as pure-ftpd and curl inherit this mask when they
  // are started.
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  ::sched_setaffinity(0, sizeof one, &one);

  char pattern[] = "/tmp/corvane-ftpbench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string root = dir + "/root";
  const std::string local = dir + "/local";
  std::filesystem::create_directories(root + "/small");
  std::filesystem::create_directories(local);
  // The 10 MB and 100 MB files are written as whole blocks of 1 MiB.
  for (int size : {10, 100}) {
    std::ofstream file(root + "/" + std::to_string(size) + "mb.bin", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < size; ++i) file << block;
  }
  for (int i = 0; i < kSmallFiles; ++i)
    std::ofstream(root + "/small/f" + std::to_string(i) + ".txt") << std::string(2000, 's');
  // openssl passwd -6 gives a SHA-512 crypt hash of the password "bench"; only the first line of
  // its output is read.
  std::system(("openssl passwd -6 bench > " + dir + "/hash").c_str());
  std::string hash;
  std::getline(std::ifstream(dir + "/hash"), hash);
  // User and group are 65534 to match the chown of root below.
  std::ofstream(dir + "/passwd") << "bench:" << hash << ":65534:65534::" << root
                                 << "/./::::::::::::\n";
  std::system(
      ("pure-pw mkdb " + dir + "/users.pdb -f " + dir + "/passwd && chown -R 65534:65534 " + root)
          .c_str());
  const int port = corvanebench::FreePort();
  // This is a second probed free port. The passive range runs up to 60 ports above it, and those
  // are not checked for being free.
  const int passive = corvanebench::FreePort();
  const pid_t server = corvanebench::StartProgram(
      {"/usr/sbin/pure-ftpd", "-S", "127.0.0.1," + std::to_string(port), "-l",
       "puredb:" + dir + "/users.pdb", "-E", "-A", "-H", "-c", "50", "-p",
       std::to_string(passive) + ":" + std::to_string(passive + 60)},
      dir + "/server.log");
  // Failure means the spawn failed or the port did not accept a connection within about five
  // seconds.
  if (server <= 0 || !corvanebench::WaitForPort(port)) {
    std::printf("pure-ftpd did not start (run scripts/setup-deps.sh; needs root)\n");
    return 1;
  }
  const std::string url = "ftp://127.0.0.1:" + std::to_string(port) + "/";

  // The client is held by pointer so the session can be ended explicitly before the server is
  // stopped.
  auto session = std::make_unique<FTPClient>();
  FTPClient& client = *session;
  // This single login serves every FTPClient transfer below, so its timings exclude connecting and
  // logging in, which each curl run pays anew.
  if (!client.Connect("127.0.0.1", port, "bench", "bench")) {
    std::printf("cannot log in to pure-ftpd\n");
    ::kill(server, SIGTERM);
    return 1;
  }
  for (int size : {10, 100}) {
    const std::string name = std::to_string(size) + "mb.bin";
    const double ours = Best([&] {
      // Success also requires the exact size: 10 MB is 10 * (1 << 20) = 10485760 bytes.
      return client.GetFile(name.c_str(), (local + "/ours.bin").c_str(), kTransferBinary) &&
             std::filesystem::file_size(local + "/ours.bin") == size * (1u << 20);
    });
    // The best run's time is divided by kCurlRepeats to give time per transfer; 4 gets in 2.0 s
    // count as 0.5 s. A failure stays negative after the division.
    const double curl = Best([&] {
                          std::vector<std::string> args = {"curl", "-s", "-u", "bench:bench"};
                          for (int i = 0; i < kCurlRepeats; ++i)
                            args.insert(args.end(), {"-o", local + "/curl.bin", url + name});
                          return RunProgram(args);
                        }) /
                        kCurlRepeats;
    Report(("get " + std::to_string(size) + " MB").c_str(), ours, curl, 0.9);
  }
  for (int size : {10, 100}) {
    const std::string name = std::to_string(size) + "mb.bin";
    const std::string source = root + "/" + name;
    const double ours = Best([&] {
      // Uploads land under root, so their size is checked directly in the server's folder.
      return client.PutFile(source.c_str(), ("up-ours-" + name).c_str(), kTransferBinary) &&
             std::filesystem::file_size(root + "/up-ours-" + name) ==
                 std::filesystem::file_size(source);
    });
    const double curl = Best([&] {
                          std::vector<std::string> args = {"curl", "-s", "-u", "bench:bench"};
                          for (int i = 0; i < kCurlRepeats; ++i)
                            args.insert(args.end(), {"-T", source, url + "up-curl-" + name});
                          return RunProgram(args);
                        }) /
                        kCurlRepeats;
    Report(("put " + std::to_string(size) + " MB").c_str(), ours, curl, 0.9);
  }
  const double ours = Best([&] {
    for (int i = 0; i < kSmallFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      if (!client.GetFile(("small/" + name).c_str(), (local + "/" + name).c_str(), kTransferBinary))
        return false;
    }
    return true;
  });
  // One curl process fetches all 100 files, so its start-up is paid once per run and the time is
  // not divided.
  const double curl = Best([&] {
    std::vector<std::string> args = {"curl", "-s", "-u", "bench:bench"};
    for (int i = 0; i < kSmallFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      args.insert(args.end(), {"-o", local + "/curl-" + name, url + "small/" + name});
    }
    return RunProgram(args);
  });
  Report("100 small files, 1 session", ours, curl, 0.8);

  // The session ends first: the server waits for its sessions when it stops.
  session.reset();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  // This removes the server's files along with the downloads and the server log.
  std::filesystem::remove_all(dir);
  return 0;
}
