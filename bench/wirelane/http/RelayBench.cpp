// Relay in front of nginx against nginx's own proxy to the same backend: 1 KB with 32 clients (rate, p99) and 10 MB (throughput).
//
// One nginx (one worker) holds the backend and the proxy; the relay runs in
// this process as the relay verb serves it (a request queue watching headers
// arrive, a pool of threads relaying complete ones). Servers run on
// core 0, the load generator ab on core 1. Prints the figures and the ratios.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchProcesses.h"
#include "sealvault/Debug.h"
#include "wirelane/http/HTTPRelay.h"
#include "wirelane/http/HttpRequestQueue.h"
#include "wirelane/http/HttpServerRequest.h"
#include "wirelane/sockets/CSocket.h"

namespace {

// What ab measured against url: requests per second, the 99th percentile
// in ms and the transfer rate in KB/s (zeros when ab failed).
struct Figures {
  // From ab's "Requests per second:" line.
  double rate = 0;
  // Milliseconds, from the "  99%" line of ab's percentile table.
  double p99 = 0;
  // ab's "Transfer rate:" in KB/s; main divides by 1024 for MB/s.
  double kbytes = 0;
};

// Runs ab on core 1 with clients concurrent connections and waits for it to end. It then scans
// ab's saved output. A failed start, a nonzero exit or a missing line leaves that field at zero. A
// "Failed requests:" line without " 0" is only reported; the figures still count.
Figures Measure(const std::string& url, int requests, int clients, const std::string& folder) {
  std::vector<std::string> args = {"taskset", "-c", "1", "ab", "-q", "-n", std::to_string(requests),
                                   "-c", std::to_string(clients), url};
  const std::string output = folder + "/ab.txt";
  const pid_t pid = corvanebench::StartProgram(args, output);
  int status = 0;
  Figures figures;
  // pid < 0 means ab never started; otherwise waitpid must return this pid, and ab must exit
  // normally with status 0.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "ab failed against " << url << "\n";
    return figures;
  }
  std::ifstream file(output);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("Failed requests:", 0) == 0 && line.find(" 0") == std::string::npos)
      std::cerr << url << ": " << line << "\n";
    if (line.rfind("Requests per second:", 0) == 0)
      figures.rate = std::atof(line.c_str() + std::strlen("Requests per second:"));
    if (line.rfind("Transfer rate:", 0) == 0)
      figures.kbytes = std::atof(line.c_str() + std::strlen("Transfer rate:"));
    // The percentile line starts with the five characters "  99%", so atof reads from just after
    // them.
    if (line.rfind("  99%", 0) == 0) figures.p99 = std::atof(line.c_str() + 5);
  }
  return figures;
}

// Affinity applies only to the calling thread, so each relay thread calls this itself.
void PinToCoreZero() {
  cpu_set_t core;
  CPU_ZERO(&core);
  CPU_SET(0, &core);
  pthread_setaffinity_np(pthread_self(), sizeof core, &core);
}

// Relays as the relay verb serves them: a request queue watches headers
// arrive and a pool of threads takes over complete ones, each relayed by an
// HTTPRelay.
class RelayHost {
 public:
  // Matches the 32 concurrent clients of the 1 KB run.
  static constexpr int kThreads = 32;

  // Port 0 lets the queue choose; AddHttpQueueUrl returns the port, and Port() gives it out.
  // Threads start last because Run uses queue_.
  explicit RelayHost(std::string target) : target_(std::move(target)) {
    HttpQueueSettings settings;
    settings.peekHeaders = true;
    queue_ = CreateHttpRequestQueue(&settings);
    port_ = AddHttpQueueUrl(queue_, "127.0.0.1", 0, "/");
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { Run(); });
  }
  // Threads leave Run only on result 995. So the queue is closed first, the threads are joined,
  // and only then is the queue destroyed, once no thread can use it.
  ~RelayHost() {
    CloseHttpRequestQueue(queue_);
    for (std::thread& thread : threads_) thread.join();
    DestroyHttpRequestQueue(queue_);
  }
  int Port() { return port_; }

 private:
  // One HttpServerRequest serves every request of this thread. A result other than 0 or 995, or a
  // negative descriptor from DetachHttpRequest, moves on to the next request.
  void Run() {
    PinToCoreZero();
    HttpServerRequest request(queue_);
    for (;;) {
      const int result = request.ReceiveHttpRequest();
      if (result == 995) return;
      if (result != 0) continue;
      // The connection leaves the queue as a plain descriptor, which the HTTPRelay below works on.
      const int fd = DetachHttpRequest(queue_, request.GetRequestId());
      if (fd < 0) continue;
      HTTPRelay relay(static_cast<unsigned>(fd), nullptr, -1, HTTPSock::Plain, nullptr);
      relay.SetProperty("Relay.^/(.*)", (target_ + "/$1").c_str());
      unsigned size = 0;
      // The request is read before ReadResponse; the size it reports is not used.
      relay.ReadHTTPMessage(&size);
      relay.ReadResponse();
    }
  }

  // Backend base URL without a trailing slash; the rewrite rule adds the slash.
  std::string target_;
  // Handle from CreateHttpRequestQueue, shared by all relay threads.
  void* queue_ = nullptr;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace

int main() {
  // Log output is discarded so logging does not weigh on the timings.
  Debug::SetLogFile("/dev/null");
  // Named after the pid, so runs at the same time get separate folders.
  const std::string folder =
      std::filesystem::temp_directory_path() / ("relay-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder + "/www");
  std::ofstream(folder + "/www/small.txt") << std::string(1024, 's');
  // 10u << 20 is 10485760 bytes.
  std::ofstream(folder + "/www/large.bin") << std::string(10u << 20, 'L');

  // Two ports on one nginx: a server block for the backend and one for the proxy.
  const int backend_port = corvanebench::FreePort();
  const int proxy_port = corvanebench::FreePort();
  const std::string backend = "http://127.0.0.1:" + std::to_string(backend_port);
  // All of nginx's temporary paths point into the folder, so it writes nothing elsewhere.
  // proxy_buffering off makes the proxy pass responses on as they arrive.
  std::ofstream(folder + "/nginx.conf")
      << "worker_processes 1;\nerror_log " << folder << "/error.log;\npid " << folder
      << "/nginx.pid;\nevents { worker_connections 4096; }\nhttp {\n access_log off;\n"
      << " client_body_temp_path " << folder << "/body;\n proxy_temp_path " << folder
      << "/proxy;\n fastcgi_temp_path " << folder << "/fastcgi;\n uwsgi_temp_path " << folder
      << "/uwsgi;\n scgi_temp_path " << folder << "/scgi;\n"
      << " server {\n  listen 127.0.0.1:" << backend_port << ";\n  root " << folder << "/www;\n }\n"
      << " server {\n  listen 127.0.0.1:" << proxy_port << ";\n  location / { proxy_pass "
      << backend << "; proxy_buffering off; }\n }\n}\n";
  // daemon off and master_process off keep one server process in the foreground under the returned
  // pid, which the SIGTERM below stops.
  const pid_t nginx = corvanebench::StartProgram({"taskset", "-c", "0", "/usr/sbin/nginx", "-p", folder, "-c",
                             folder + "/nginx.conf", "-g", "daemon off; master_process off;"},
                            folder + "/nginx.out");
  int result = 1;
  // The relay exists only in this scope, so its destructor joins its threads before nginx is
  // stopped.
  if (nginx > 0 && corvanebench::WaitForPort(backend_port) && corvanebench::WaitForPort(proxy_port)) {
    RelayHost relay(backend);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
    const std::string ours = "http://127.0.0.1:" + std::to_string(relay.Port());
    // Warm-up runs; their figures are dropped.
    Measure(proxy + "/small.txt", 2000, 32, folder);  // warm-up
    Measure(ours + "/small.txt", 2000, 32, folder);
    const Figures proxy_small = Measure(proxy + "/small.txt", 10000, 32, folder);
    const Figures ours_small = Measure(ours + "/small.txt", 10000, 32, folder);
    // Few requests and 4 clients for the 10 MB file; this row compares throughput, not rate.
    const Figures proxy_large = Measure(proxy + "/large.bin", 100, 4, folder);
    const Figures ours_large = Measure(ours + "/large.bin", 100, 4, folder);
    std::printf("1 KB, 32 clients: nginx proxy %.0f req/s (p99 %.0f ms), relay %.0f req/s (p99 %.0f ms)\n",
                proxy_small.rate, proxy_small.p99, ours_small.rate, ours_small.p99);
    // Ratios are relay over proxy: a rate ratio of 0.5 is half of nginx's rate, and a p99 ratio of
    // 2 is twice its latency. A zero proxy figure prints 0.
    std::printf("  rate ratio %.2f (target 0.5), p99 ratio %.2f (target at most 2)\n",
                proxy_small.rate > 0 ? ours_small.rate / proxy_small.rate : 0.0,
                proxy_small.p99 > 0 ? ours_small.p99 / proxy_small.p99 : 0.0);
    std::printf("10 MB, 4 clients: nginx proxy %.0f MB/s, relay %.0f MB/s, ratio %.2f (target 0.7)\n",
                proxy_large.kbytes / 1024, ours_large.kbytes / 1024,
                proxy_large.kbytes > 0 ? ours_large.kbytes / proxy_large.kbytes : 0.0);
    // Exit status 0 needs figures from all four runs; the targets do not decide it.
    result = proxy_small.rate > 0 && ours_small.rate > 0 && proxy_large.kbytes > 0 &&
                     ours_large.kbytes > 0
                 ? 0
                 : 1;
  } else {
    std::cerr << "nginx did not start\n";
  }
  if (nginx > 0) {
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }
  // Removes the files, the config, nginx's logs and temp paths, and ab's output.
  std::filesystem::remove_all(folder);
  return result;
}
