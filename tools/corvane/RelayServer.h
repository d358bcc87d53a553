// The relay server of the corvane program: accepting clients and passing their requests on with HTTPRelay.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>


namespace corvanetool {

// A request queue watches clients send their headers (a slow client costs a
// descriptor, not a thread; one whose header does not arrive within
// headerSeconds gets 408); kMaxClients threads each take over a connection
// whose header is complete and serve it with an HTTPRelay holding the rules,
// until Stop.
// Logs one line per request (unless quiet):
// <peer> "<method> <target>" -> <URL or -> <status> <bytes> <ms>, control
// characters, backslashes and double quotes written as \xNN.
class RelayServer {
 public:
  struct Settings {
    std::string address = "127.0.0.1";
    int port = 8080;  // 0: a free port
    std::vector<std::pair<std::string, std::string>> rules;  // pattern, target URL
    long maxBody = 16L << 20;
    int headerSeconds = 10;
    int timeoutSeconds = 30;
    bool quiet = false;
  };
  static constexpr int kMaxClients = 64;

  RelayServer(Settings settings, std::ostream& log);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Starts listening; false (with the reason in error) when it cannot.
  bool Listen(std::string& error);
  int Port();
  // Serves until Stop; returns once every thread has finished its client.
  void Run();
  // Makes Run return (callable from another thread).
  void Stop();

 private:
  void Receive();
  void Serve(unsigned fd);

  Settings settings_;
  std::ostream& log_;
  void* queue_ = nullptr;
  int port_ = 0;
  std::mutex log_lock_;
};

}  // namespace corvanetool
