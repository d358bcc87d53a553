// Private network namespaces for tests that send multicast, broadcast or ICMP: only loopback, so no
// datagram can leave the machine.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "wirelane/sockets/TlsTestSupport.h"

namespace nettest {

// Moves the calling process into a new network namespace and brings its
// loopback interface up. Returns the empty text on success, else the reason.
inline std::string EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string problem;
  if (::ioctl(probe, SIOCGIFFLAGS, &request) != 0) {
    problem = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(probe, SIOCSIFFLAGS, &request) != 0)
      problem = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  ::close(probe);
  return problem;
}

// Writes value into a file under /proc/sys (a setting of the current
// namespace for the net.* ones). False when it cannot.
inline bool WriteSetting(const std::string& path, const std::string& value) {
  std::ofstream file(path);
  file << value << std::flush;
  return static_cast<bool>(file);
}

// Why private network namespaces cannot be made here, or the empty text when
// they can (found once, in a child process that tries).
inline const std::string& PrivateNetworkUnavailable() {
  static const std::string reason = [] {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
      const std::string problem = EnterPrivateNetwork();
      if (!problem.empty() && ::write(pipe_fds[1], problem.data(), problem.size()) < 0) ::_exit(2);
      ::_exit(problem.empty() ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string problem;
    char piece[256];
    ssize_t count;
    while ((count = ::read(pipe_fds[0], piece, sizeof piece)) > 0)
      problem.append(piece, static_cast<size_t>(count));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
    return problem.empty() ? std::string("cannot make a network namespace") : problem;
  }();
  return reason;
}

// Runs body in a forked child inside a private network namespace with only
// loopback up; the test fails when body reports a failure, crashes or
// overruns limit_ms. Programs body starts stay in that namespace.
inline void InPrivateNetwork(const std::function<void()>& body, int limit_ms = 60000) {
  tlstest::InFreshProcess(
      [&body] {
        const std::string problem = EnterPrivateNetwork();
        if (!problem.empty()) {
          ADD_FAILURE() << problem;
          return;
        }
        body();
      },
      limit_ms);
}

// Skips the current test, naming the reason, when private network
// namespaces cannot be made (an unprivileged container).
#define CORVANE_REQUIRE_PRIVATE_NETWORK()                     \
  do {                                                        \
    if (!::nettest::PrivateNetworkUnavailable().empty())      \
      GTEST_SKIP() << "needs a private network namespace: "   \
                   << ::nettest::PrivateNetworkUnavailable(); \
  } while (0)

}  // namespace nettest
