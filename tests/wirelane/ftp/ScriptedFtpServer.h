// A small FTP server inside the test process that plays hostile or broken peers on a loopback port.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ftptest {

// Answers one control connection at a time on 127.0.0.1 (any user and
// password log in) from a script: the listing sent for MLSD or NLST, the
// files RETR serves, and the faults to play. Data connections are passive
// (EPSV, or PASV naming pasv_address in place of its own). Commands received
// are kept in order (Commands()). Stopped and joined with the object.
class ScriptedFtpServer {
 public:
  struct Script {
    bool mlsd = true;                        // FEAT offers MLST; else NLST is used
    std::string listing;                     // raw listing bytes, lines ending in CR LF
    std::map<std::string, std::string> files;
    bool refuse_epsv = false;                // 500 to EPSV, so the client falls back to PASV
    std::string pasv_address = "127,0,0,1";  // the address the PASV reply names
    std::string stall_on;                    // RETR of this name: 150, then silence
    std::string drop_on;                     // RETR of this name: half the bytes, then both closed
  };

  explicit ScriptedFtpServer(Script script) : script_(std::move(script)) {
    listener_ = Listen(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedFtpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  int Port() const { return port_; }
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

 private:
  static int Listen(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "scripted FTP server cannot listen";
    *port = ntohs(address.sin_port);
    return fd;
  }
  // Waits for a connection on fd while the server runs; -1 when stopped.
  int Accept(int fd, int limit_ms = 10000) {
    for (int waited = 0; !stop_ && waited < limit_ms; waited += 100) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) == 1) return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
  }
  static void Send(int fd, const std::string& text) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // One command line, or "" when the client left or the server stops.
  std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    while (!stop_) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) != 1) continue;
      if (::recv(fd, &c, 1, 0) != 1) return "";
      if (c == '\n') break;
      if (c != '\r') line += c;
    }
    return line;
  }

  void Run() {
    while (!stop_) {
      const int control = Accept(listener_, 1 << 30);
      if (control < 0) continue;
      Serve(control);
      ::close(control);
    }
  }

  void Serve(int control) {
    Send(control, "220 scripted\r\n");
    int data = -1;
    for (;;) {
      const std::string line = ReadLine(control);
      if (line.empty()) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(line);
      }
      const size_t blank = line.find(' ');
      std::string verb = line.substr(0, blank);
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
      if (verb == "USER") {
        Send(control, "331 password please\r\n");
      } else if (verb == "PASS") {
        Send(control, "230 logged in\r\n");
      } else if (verb == "PWD") {
        Send(control, "257 \"/\"\r\n");
      } else if (verb == "FEAT") {
        Send(control, script_.mlsd ? "211-Features:\r\n MLST type*;size*;\r\n211 End\r\n"
                                   : "211-Features:\r\n SIZE\r\n211 End\r\n");
      } else if (verb == "EPSV" || verb == "PASV") {
        if (verb == "EPSV" && script_.refuse_epsv) {
          Send(control, "500 no EPSV here\r\n");
          continue;
        }
        if (data >= 0) ::close(data);
        int port = 0;
        data = Listen(&port);
        Send(control, verb == "EPSV" ? "229 Entering Extended Passive Mode (|||" +
                                           std::to_string(port) + "|)\r\n"
                                     : "227 Entering Passive Mode (" + script_.pasv_address +
                                           "," + std::to_string(port / 256) + "," +
                                           std::to_string(port % 256) + ")\r\n");
      } else if (verb == "MLSD" || verb == "NLST" || verb == "LIST") {
        Transfer(control, &data, script_.listing, false);
      } else if (verb == "SIZE") {
        const auto file = script_.files.find(argument);
        Send(control, file == script_.files.end()
                          ? "550 no such file\r\n"
                          : "213 " + std::to_string(file->second.size()) + "\r\n");
      } else if (verb == "RETR") {
        const auto file = script_.files.find(argument);
        if (file == script_.files.end()) {
          Send(control, "550 no such file\r\n");
        } else if (argument == script_.stall_on) {
          Send(control, "150 here it comes\r\n");
          while (!stop_ && !ReadLine(control).empty()) {
          }
          break;
        } else if (argument == script_.drop_on) {
          const int connection = Accept(data);
          Send(control, "150 here it comes\r\n");
          Send(connection, file->second.substr(0, file->second.size() / 2));
          ::close(connection);
          break;
        } else {
          Transfer(control, &data, file->second, false);
        }
      } else if (verb == "QUIT") {
        Send(control, "221 bye\r\n");
        break;
      } else if (verb == "CWD" || verb == "TYPE" || verb == "NOOP" || verb == "DELE" ||
                 verb == "MKD") {
        Send(control, "250 ok\r\n");
      } else {
        Send(control, "500 unknown\r\n");
      }
    }
    if (data >= 0) ::close(data);
  }

  void Transfer(int control, int* data, const std::string& bytes, bool) {
    if (*data < 0) {
      Send(control, "425 no data connection\r\n");
      return;
    }
    const int connection = Accept(*data);
    ::close(*data);
    *data = -1;
    Send(control, "150 opening data connection\r\n");
    Send(connection, bytes);
    ::close(connection);
    Send(control, "226 done\r\n");
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
};

}  // namespace ftptest
