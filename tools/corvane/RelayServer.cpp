// The relay server of the corvane program.
#include "RelayServer.h"

#include <chrono>
#include <memory>
#include <thread>

#include "LogText.h"
#include "wirelane/http/HTTPRelay.h"
#include "wirelane/http/HttpRequestQueue.h"
#include "wirelane/http/HttpServerRequest.h"

namespace corvanetool {

// settings are moved in. log is borrowed and must outlive the server.
RelayServer::RelayServer(Settings settings, std::ostream& log)
    : settings_(std::move(settings)), log_(log) {}

RelayServer::~RelayServer() { DestroyHttpRequestQueue(queue_); }

bool RelayServer::Listen(std::string& error) {
  HttpQueueSettings limits;
  limits.headerSeconds = settings_.headerSeconds;
  limits.maxBodyBytes = settings_.maxBody;
  limits.peekHeaders = true;
  queue_ = CreateHttpRequestQueue(&limits);
  // The URL is added only when the queue was created. port_ takes the port that was bound, which
  // matters when settings_.port is 0.
  if (queue_ != nullptr) port_ = AddHttpQueueUrl(queue_, settings_.address.c_str(), settings_.port, "/");
  // A missing queue and a negative port both lead to the same message, which names the address and
  // port that were asked for.
  if (queue_ == nullptr || port_ < 0) {
    error = "cannot listen on " + settings_.address + ":" + std::to_string(settings_.port);
    return false;
  }
  return true;
}

int RelayServer::Port() { return port_; }

void RelayServer::Run() {
  std::vector<std::thread> threads;
  // Each of the kMaxClients (64) threads serves one client at a time, so at most 64 connections
  // are relayed at once.
  for (int i = 0; i < kMaxClients; ++i) threads.emplace_back([this] { Receive(); });
  for (std::thread& thread : threads) thread.join();
}

void RelayServer::Stop() { CloseHttpRequestQueue(queue_); }

void RelayServer::Receive() {
  HttpServerRequest request(queue_);
  for (;;) {
    const int result = request.ReceiveHttpRequest();
    if (result == 995) return;  // the queue was closed
    // Any other non-zero result is dropped, and the thread waits for the next request.
    if (result != 0) continue;
    const int fd = DetachHttpRequest(queue_, request.GetRequestId());
    // Only a non-negative descriptor is served; this thread is busy with it until Serve returns.
    if (fd >= 0) Serve(static_cast<unsigned>(fd));
  }
}

void RelayServer::Serve(unsigned fd) {
  const auto start = std::chrono::steady_clock::now();
  HTTPRelay relay(fd, nullptr, static_cast<int>(settings_.maxBody), HTTPSock::Plain, nullptr);
  relay.SetHeaderTimeout(settings_.headerSeconds);
  relay.SetTargetTimeout(settings_.timeoutSeconds);
  // Each rule becomes a "Relay.<pattern>" property whose value is the target URL.
  for (const auto& [pattern, target] : settings_.rules)
    relay.SetProperty(("Relay." + pattern).c_str(), target.c_str());
  unsigned size = 0;
  relay.ReadHTTPMessage(&size);
  const int bytes = relay.ReadResponse();
  const std::string line = relay.GetRequestLine();
  if (settings_.quiet || line.empty()) return;
  // Drops the last word, the HTTP version. Example: "GET /x?y=1 HTTP/1.1" becomes "GET /x?y=1".
  const std::string request = line.substr(0, line.rfind(' '));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  const std::string target = relay.GetTargetUrl().empty() ? "-" : relay.GetTargetUrl();
  // The lock covers only the write, so each thread's line stays whole while the relaying itself
  // runs unlocked.
  std::lock_guard<std::mutex> hold(log_lock_);
  log_ << relay.PeerAddress() << " \"" << Printable(request) << "\" -> " << Printable(target) << " "
       << relay.GetResponseStatus() << " " << bytes << " " << ms << std::endl;
}

}  // namespace corvanetool
