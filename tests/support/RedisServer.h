// A real redis-server for one test, on a free loopback port, with no persistence; stopped by its pid.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "wirelane/sockets/TlsTestSupport.h"

namespace testsupport {

// redis-server bound to 127.0.0.1 on a port of FreePort(), its files in a
// private folder. Another process may take the port first; the server then
// ends at once and another port is tried.
class RedisServer {
 public:
  RedisServer() { Start(); }

  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  // "redis://127.0.0.1:PORT", with "/database" when database is not 0.
  std::string Url(int database = 0) const {
    return "redis://127.0.0.1:" + std::to_string(port_) +
           (database != 0 ? "/" + std::to_string(database) : "");
  }
  // Stops the server (SIGTERM, then SIGKILL).
  void Stop() { process_.reset(); }
  // Starts it again on the same port.
  bool Restart() {
    Stop();
    return Launch(port_);
  }

  // Runs redis-cli against the server and returns its standard output.
  std::string Cli(const std::vector<std::string>& args) const {
    std::vector<std::string> full = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
    full.insert(full.end(), args.begin(), args.end());
    ChildProcess cli(full, "");
    EXPECT_EQ(0, cli.Wait(10000)) << cli.Err();
    return cli.Out();
  }

 private:
  void Start() {
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) Launch(tlstest::FreePort());
    EXPECT_TRUE(ready_) << "redis-server did not start";
  }

  bool Launch(int port) {
    port_ = port;
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"redis-server", "--port", std::to_string(port), "--bind",
                                 "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                                 folder_.Path(), "--databases", "16"},
        "", ChildProcess::Options{ChildProcess::Errors::kMerged, false, 2000});
    ready_ = process_->WaitForOutput("Ready to accept connections", 5000);
    return ready_;
  }

  TempFolder folder_{"redis"};
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace testsupport
