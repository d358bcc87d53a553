// Mail test peers: a scripted SMTP server in the test process and the aiosmtpd receiver.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "wirelane/sockets/TlsTestSupport.h"

namespace mailtest {

// One accepted connection of the scripted server: line reading with a time-out
// and raw sending. Everything received is also appended to Wire().
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  void Send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return;
      sent += static_cast<std::size_t>(count);
    }
  }
  // The next line with its CR LF, or "" when the client closed or 10 s passed.
  std::string Line() {
    while (true) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        return line;
      }
      if (!Fill()) return "";
    }
  }
  // The data phase up to and including "\r\n.\r\n", as sent.
  std::string Data() {
    while (true) {
      const std::size_t end = pending_.find("\r\n.\r\n");
      if (end != std::string::npos) {
        std::string data = pending_.substr(0, end + 5);
        pending_.erase(0, end + 5);
        return data;
      }
      if (pending_.rfind(".\r\n", 0) == 0) {  // an empty message
        pending_.erase(0, 3);
        return ".\r\n";
      }
      if (!Fill()) return pending_;
    }
  }
  const std::string& Wire() const { return wire_; }

 private:
  bool Fill() {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 10000) <= 0) return false;
    char piece[65536];
    const ssize_t count = ::recv(fd_, piece, sizeof piece, 0);
    if (count <= 0) return false;
    pending_.append(piece, static_cast<std::size_t>(count));
    wire_.append(piece, static_cast<std::size_t>(count));
    return true;
  }
  int fd_;
  std::string pending_;
  std::string wire_;
};

// A loopback server in the test process: each accepted connection runs
// script on the server thread; the object waits for the scripts at its end.
class ScriptedServer {
 public:
  using Script = std::function<void(Peer&)>;
  // port 0: any free port.
  explicit ScriptedServer(Script script, int connections = 1, int port = 0)
      : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "scripted server cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 20000) <= 0) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        Peer peer(fd);
        script_(peer);
        {
          std::lock_guard<std::mutex> hold(lock_);
          wires_.push_back(peer.Wire());
        }
        ::close(fd);
      }
    });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the scripts to end and gives what each connection sent.
  std::vector<std::string> Wires() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> hold(lock_);
    return wires_;
  }

 private:
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> wires_;
};

// A well-behaved server script: 220, 250 to HELO/MAIL/RCPT, 354 to DATA, the
// data phase, then final_code, and 221 to QUIT. replies overrides the reply to
// a command by its first word ("RCPT" -> "550 no\r\n").
inline ScriptedServer::Script Conversation(std::map<std::string, std::string> replies = {},
                                           std::string final_reply = "250 queued\r\n") {
  return [replies, final_reply](Peer& peer) {
    peer.Send("220 test ESMTP\r\n");
    while (true) {
      const std::string line = peer.Line();
      if (line.empty()) return;
      const std::string verb = line.substr(0, line.find_first_of(" \r\n"));
      if (auto found = replies.find(verb); found != replies.end()) {
        peer.Send(found->second);
        if (found->second[0] != '2' && found->second[0] != '3') continue;
        if (verb != "DATA") continue;
      } else if (verb == "DATA") {
        peer.Send("354 go ahead\r\n");
      } else if (verb == "QUIT") {
        peer.Send("221 bye\r\n");
        return;
      } else {
        peer.Send("250 ok\r\n");
        continue;
      }
      peer.Data();
      peer.Send(final_reply);
    }
  };
}

// aiosmtpd on a free loopback port, saving each message into a folder.
class Receiver {
 public:
  explicit Receiver(std::vector<std::string> extra = {})
      : port_(tlstest::FreePort()), folder_("corvane-smtp"), process_(Args(extra), "") {
    ready_ = process_.WaitForOutput("READY", 30000);
    EXPECT_TRUE(ready_) << "aiosmtpd did not start:\n" << process_.Err();
  }
  int Port() const { return port_; }
  bool Ready() const { return ready_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Path of message number (from 1) once it was saved, "" after 10 s.
  std::string Message(int number, int limit_ms = 10000) const {
    const std::string path = folder_.PathOf(std::to_string(number) + ".eml");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(path)) return path;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
  std::string Envelope(int number) const {
    return testsupport::TempFolder::ReadFile(folder_.PathOf(std::to_string(number) + ".env"));
  }
  int Count() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path()))
      count += entry.path().extension() == ".eml";
    return count;
  }

 private:
  std::vector<std::string> Args(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(CORVANE_TEST_DATA_DIR) +
                                                    "/../wirelane/mail/smtp_receiver.py",
                                     std::to_string(port_), folder_.Path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  int port_;
  testsupport::TempFolder folder_;
  testsupport::ChildProcess process_;
  bool ready_ = false;
};

// What Python's email package reads from the mail file at path (see parse_mail.py).
inline std::string ParseMail(const std::string& path) {
  testsupport::ChildProcess parser(
      {"/usr/bin/python3", std::string(CORVANE_TEST_DATA_DIR) + "/../wirelane/mail/parse_mail.py", path}, "");
  parser.Wait(30000);
  return parser.Out();
}

}  // namespace mailtest
