// Test certificates, openssl peer processes and fresh-process isolation for the TLS socket tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestCertificates.h"

extern char** environ;

namespace tlstest {

using Clock = std::chrono::steady_clock;

inline std::string ReadText(const std::string& path) { return testsupport::TempFolder::ReadFile(path); }

using testsupport::TestCertificates;

// The not-after date of a PEM certificate as "Dec 11 10:00:00 2027 GMT",
// read with the openssl program; empty when it fails.
inline std::string ExpiryOf(const std::string& certificate) {
  const std::string out = TestCertificates::Get().Dir() + "/enddate-" + std::to_string(::getpid()) + ".txt";
  const std::string command = "openssl x509 -noout -enddate -in '" + certificate + "' > '" + out + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::string text = ReadText(out);
  const auto equals = text.find('=');
  if (equals != std::string::npos) text.erase(0, equals + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A free loopback port for programs that need a port number up front. It is
// drawn below the kernel's ephemeral range (32768 and up), so the ports that
// listeners bound to 0 receive meanwhile can never take it; a candidate
// counts as free when it can be bound. Test programs run side by side, and
// each starts its server a moment after choosing the port, so two programs
// must not draw the same candidates: each process draws from its own slice
// of ports, chosen by its process id (programs started close together have
// nearby ids and so different slices), and only when its whole slice is
// busy from anywhere in the range.
inline int FreePort() {
  constexpr unsigned kFirst = 20000;
  constexpr unsigned kCount = 12000;
  constexpr unsigned kSlice = 24;
  static const unsigned slice = static_cast<unsigned>(::getpid()) % (kCount / kSlice);
  static std::atomic<unsigned> drawn{0};
  for (unsigned attempt = 0; attempt < kSlice + 200; ++attempt) {
    const unsigned n = drawn.fetch_add(1);
    const unsigned offset =
        attempt < kSlice ? slice * kSlice + n % kSlice : (n * 2654435761u) % kCount;
    const int port = static_cast<int>(kFirst + offset);
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (free) return port;
  }
  return 0;
}

// An outside program (openssl s_server or s_client) started by the test:
// its standard input is a pipe fed with input and kept open until
// CloseInput, standard output and errors are collected together.
class PeerProcess : public testsupport::ChildProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args, const std::string& input = "")
      : ChildProcess(args, input, {Errors::kMerged, /*keep_input_open=*/true, 1000}) {}

  // The exit status, or -1 when it did not end within limit_ms or by a signal.
  int WaitExit(int limit_ms = 5000) { return Wait(limit_ms); }
  const std::string& Output() { return Out(); }
};

// openssl s_server on a free loopback port with the named test certificate,
// answering "GET /" with its status page (which says "New" or "Reused").
class OpensslServer {
 public:
  OpensslServer(const std::string& certificate, const std::string& key,
                const std::vector<std::string>& extra = {})
      : port_(FreePort()), process_(Args(certificate, key, port_, extra)) {
    ready_ = process_.WaitForOutput("ACCEPT");
    EXPECT_TRUE(ready_) << "s_server did not start:\n" << process_.Output();
  }
  int Port() const { return port_; }
  bool Ready() const { return ready_; }
  PeerProcess& Process() { return process_; }

 private:
  static std::vector<std::string> Args(const std::string& certificate, const std::string& key,
                                       int port, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", certificate,
        "-key",    key,        "-www"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  int port_;
  PeerProcess process_;
  bool ready_ = false;
};

// Runs body in a forked child process and expects it to pass. The shared
// OpenSSL context of SSLSocket is made once per process from the first
// socket, so every test that needs its own context settings runs in a
// process of its own. Failures inside are printed by the child; the parent
// fails when the child reports one, crashes or overruns limit_ms.
inline void InFreshProcess(const std::function<void()>& body, int limit_ms = 60000) {
  TestCertificates::Get();  // made by the parent, shared by every child
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << "fork failed";
  if (child == 0) {
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "test process overran " << limit_ms << " ms";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(WIFEXITED(status)) << "test process ended by signal";
  EXPECT_EQ(0, WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "test process reported failures";
}

}  // namespace tlstest
