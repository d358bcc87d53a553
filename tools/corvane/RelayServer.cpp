// The relay server of the corvane program.
#include "RelayServer.h"

#include <chrono>
#include <memory>
#include <thread>

#include "LogText.h"
#include "wirelane/http/HTTPRelay.h"

namespace corvanetool {

RelayServer::RelayServer(Settings settings, std::ostream& log)
    : settings_(std::move(settings)), log_(log) {}

bool RelayServer::Listen(std::string& error) {
  if (listener_.Listen(settings_.address.c_str(), settings_.port) != 0) {
    error = "cannot listen on " + settings_.address + ":" + std::to_string(settings_.port);
    return false;
  }
  return true;
}

int RelayServer::Port() { return listener_.GetLocalPort(); }

void RelayServer::Run() {
  std::vector<std::thread> threads;
  for (int i = 0; i < kMaxClients; ++i) threads.emplace_back([this] { Accept(); });
  for (std::thread& thread : threads) thread.join();
}

void RelayServer::Stop() {
  stopping_ = true;
  // accept() does not end when another thread closes the socket; a
  // connection per thread wakes them.
  for (int i = 0; i < kMaxClients; ++i) {
    CSocket wake;
    wake.Connect("127.0.0.1", Port());
    wake.Close();
  }
}

void RelayServer::Accept() {
  while (!stopping_) {
    std::unique_ptr<CSocket> accepted(listener_.Accept());
    if (!accepted || stopping_) continue;
    const unsigned fd = accepted->GetFd();
    accepted->SetFd(CSocket::kNoDescriptor);
    Serve(fd);
  }
}

void RelayServer::Serve(unsigned fd) {
  const auto start = std::chrono::steady_clock::now();
  HTTPRelay relay(fd, nullptr, static_cast<int>(settings_.maxBody), HTTPSock::Plain, nullptr);
  relay.SetHeaderTimeout(settings_.headerSeconds);
  relay.SetTargetTimeout(settings_.timeoutSeconds);
  for (const auto& [pattern, target] : settings_.rules)
    relay.SetProperty(("Relay." + pattern).c_str(), target.c_str());
  unsigned size = 0;
  relay.ReadHTTPMessage(&size);
  const int bytes = relay.ReadResponse();
  const std::string line = relay.GetRequestLine();
  if (settings_.quiet || line.empty()) return;  // a port probe, the wake-up of Stop
  const std::string request = line.substr(0, line.rfind(' '));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  const std::string target = relay.GetTargetUrl().empty() ? "-" : relay.GetTargetUrl();
  std::lock_guard<std::mutex> hold(log_lock_);
  log_ << relay.PeerAddress() << " \"" << Printable(request) << "\" -> " << Printable(target) << " "
       << relay.GetResponseStatus() << " " << bytes << " " << ms << std::endl;
}

}  // namespace corvanetool
