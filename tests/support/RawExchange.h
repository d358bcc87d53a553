// One raw exchange with a loopback server: bytes sent as they are, everything the server sends back.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace testsupport {

// Connects to 127.0.0.1:port, sends bytes whole, and returns all that comes
// back until the server closes (or a wait of wait_seconds passes without a
// byte). A connection that cannot be made or bytes that cannot be sent fail
// the test and give what arrived (nothing).
inline std::string RawExchange(int port, const std::string& bytes, int wait_seconds = 10) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{wait_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
    ::close(fd);
    return reply;
  }
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) {
      ADD_FAILURE() << "cannot send to 127.0.0.1:" << port;
      ::close(fd);
      return reply;
    }
    sent += static_cast<size_t>(count);
  }
  char piece[4096];
  for (ssize_t count; (count = ::recv(fd, piece, sizeof piece, 0)) > 0;)
    reply.append(piece, static_cast<size_t>(count));
  ::close(fd);
  return reply;
}

}  // namespace testsupport
