// Requests per second of a request-queue server against nginx for the same 1 KB file, with and without keep-alive.
//
// Both servers run on core 0 (nginx with one worker, the queue's receiving
// threads pinned there), the load generator ab on core 1, so the two
// servers get the same core. Prints the rates and the ratios.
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchProcesses.h"
#include "sealvault/Debug.h"
#include "wirelane/http/HttpRequestQueue.h"
#include "wirelane/http/HttpServerRequest.h"
#include "wirelane/http/HttpServerResponse.h"

namespace {

// With 32 clients, each client makes about 625 requests.
constexpr int kRequests = 20000;
constexpr int kClients = 32;
// Receiving threads, pinned to core 0 with nginx.
constexpr int kReceivers = 2;

// Requests per second that ab measured against url, or 0.
double Measure(const std::string& url, bool keepAlive, const std::string& folder) {
  std::vector<std::string> args = {"taskset", "-c", "1", "ab", "-q", "-n", std::to_string(kRequests),
                                   "-c", std::to_string(kClients)};
  // -k goes in before the URL, which stays the last argument.
  if (keepAlive) args.push_back("-k");
  args.push_back(url);
  const std::string output = folder + "/ab.txt";
  const pid_t pid = corvanebench::StartProgram(args, output);
  int status = 0;
  // A failed start, wait or nonzero exit returns 0, which main counts as a failed run.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "ab failed against " << url << "\n";
    return 0;
  }
  std::ifstream file(output);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("Failed requests:", 0) == 0 && line.find(" 0") == std::string::npos)
      std::cerr << url << ": " << line << "\n";
    // Returns at the first rate line. A "Failed requests:" line without " 0" is reported, but the
    // rate still counts.
    if (line.rfind("Requests per second:", 0) == 0)
      return std::atof(line.c_str() + std::strlen("Requests per second:"));
  }
  return 0;
}

// Reads the whole file in binary mode; a missing file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Answers every request with the file, read for each request as nginx does.
void Receive(void* queue, const std::string& path) {
  cpu_set_t core;
  CPU_ZERO(&core);
  CPU_SET(0, &core);
  pthread_setaffinity_np(pthread_self(), sizeof core, &core);
  HttpServerRequest request(queue);
  for (;;) {
    const int result = request.ReceiveHttpRequest();
    if (result == 995) return;
    if (result != 0) continue;
    request.Receive();
    HttpServerResponse response(queue, request.GetRequestId());
    // Read again for every request, not cached, to match nginx serving the file from disk.
    const std::string bytes = ReadFile(path);
    response.AddHeader("Content-Type", "text/plain");
    response.Write(bytes.data(), static_cast<int>(bytes.size()));
    response.Send(1, true, nullptr, nullptr);
  }
}

}  // namespace

int main() {
  Debug::SetLogFile("/dev/null");
  // The pid in the name keeps runs at the same time apart.
  const std::string folder = std::filesystem::temp_directory_path() / ("queue-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder + "/www");
  std::ofstream(folder + "/www/file.txt") << std::string(1024, 'k');

  // nginx with one worker on core 0.
  const int nginx_port = corvanebench::FreePort();
  // keepalive_requests 1000000 stops nginx from closing a keep-alive connection mid-run, where
  // each of 32 clients makes about 625 requests.
  std::ofstream(folder + "/nginx.conf")
      << "worker_processes 1;\nerror_log " << folder << "/error.log;\npid " << folder
      << "/nginx.pid;\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
      << " client_body_temp_path " << folder << "/body;\n proxy_temp_path " << folder
      << "/proxy;\n fastcgi_temp_path " << folder << "/fastcgi;\n uwsgi_temp_path " << folder
      << "/uwsgi;\n scgi_temp_path " << folder << "/scgi;\n keepalive_requests 1000000;\n"
      << " server {\n  listen 127.0.0.1:" << nginx_port << ";\n  root " << folder
      << "/www;\n }\n}\n";
  // daemon off and master_process off make the started process the server itself, so the SIGTERM
  // below stops it.
  const pid_t nginx = corvanebench::StartProgram({"taskset", "-c", "0", "/usr/sbin/nginx", "-p", folder, "-c",
                             folder + "/nginx.conf", "-g", "daemon off; master_process off;"},
                            folder + "/nginx.out");
  // The queue server in this process.
  void* queue = CreateHttpRequestQueue(nullptr);
  // Port 0 lets the queue choose; a result of 0 or less fails the check below.
  const int queue_port = AddHttpQueueUrl(queue, "127.0.0.1", 0, "/");
  std::vector<std::thread> receivers;
  // Receivers start whatever the check below finds, so the cleanup always closes the queue and
  // joins them.
  for (int i = 0; i < kReceivers; ++i)
    receivers.emplace_back(Receive, queue, folder + "/www/file.txt");

  int result = 1;
  // Only nginx's port is waited for; the queue's port was opened by this process.
  if (nginx > 0 && queue_port > 0 && corvanebench::WaitForPort(nginx_port)) {
    const std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/file.txt";
    const std::string queue_url = "http://127.0.0.1:" + std::to_string(queue_port) + "/file.txt";
    // A short warm-up of each, then the measured runs in turn.
    Measure(nginx_url, true, folder);
    Measure(queue_url, true, folder);
    // Keep-alive runs first, then the runs with a new connection per request, nginx and the queue
    // in turn.
    const double nginx_keep = Measure(nginx_url, true, folder);
    const double queue_keep = Measure(queue_url, true, folder);
    const double nginx_close = Measure(nginx_url, false, folder);
    const double queue_close = Measure(queue_url, false, folder);
    std::printf("1 KB file, %d clients, %d requests, servers on one core\n", kClients, kRequests);
    // Ratios are queue over nginx; a zero nginx rate prints 0 instead of dividing.
    std::printf("keep-alive:    nginx %.0f req/s, request queue %.0f req/s, ratio %.2f (target 0.5)\n",
                nginx_keep, queue_keep, nginx_keep > 0 ? queue_keep / nginx_keep : 0.0);
    std::printf("no keep-alive: nginx %.0f req/s, request queue %.0f req/s, ratio %.2f (target 0.6)\n",
                nginx_close, queue_close, nginx_close > 0 ? queue_close / nginx_close : 0.0);
    // Exit status 0 needs all four rates above 0; the targets do not decide it.
    result = nginx_keep > 0 && queue_keep > 0 && nginx_close > 0 && queue_close > 0 ? 0 : 1;
  } else {
    std::cerr << "the servers did not start\n";
  }
  // Receivers return only on 995, so the queue is closed before the joins and destroyed after
  // them.
  CloseHttpRequestQueue(queue);
  for (std::thread& receiver : receivers) receiver.join();
  DestroyHttpRequestQueue(queue);
  if (nginx > 0) {
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }
  // Removes the file, the config, nginx's logs and ab's output.
  std::filesystem::remove_all(folder);
  return result;
}
