// A small FTP server for the demo: one folder, one user, passive data connections on loopback.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace corvanetool {

// Serves root on 127.0.0.1 to one control connection at a time, for the
// user and password given: folders (CWD, PWD, MKD, RMD), files (SIZE, RETR,
// STOR, DELE), listings (MLSD, NLST) and passive data connections (EPSV,
// PASV). Paths never leave root. Every wait is bounded, so a client that
// stalls loses its connection instead of holding the server. Stopped and
// joined with the object.
class EmbeddedFtpServer {
 public:
  EmbeddedFtpServer(std::string root, std::string user, std::string password);
  ~EmbeddedFtpServer();
  EmbeddedFtpServer(const EmbeddedFtpServer&) = delete;
  EmbeddedFtpServer& operator=(const EmbeddedFtpServer&) = delete;

  // Binds a free loopback port and starts serving. False (Error() says why)
  // when no port could be had.
  bool Start();
  int Port() const { return port_; }
  const std::string& Error() const { return error_; }

 private:
  class Session;

  void Run();

  std::string root_;
  std::string user_;
  std::string password_;
  std::string error_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvanetool
