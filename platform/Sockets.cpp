// The socket operation table over POSIX sockets and getaddrinfo.
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/SystemError.h"

namespace corvane::platform {

// Fills the socket operation table with thin IPv4-only wrappers over POSIX calls. Each wrapper
// converts Ipv4Endpoint values to and from sockaddr_in in network byte order. Calls that fail with
// EINTR are restarted, except connect, and every failure becomes -1 with errno left for
// LastSystemError. Counts are clamped to INT_MAX so they fit the table's int results. The wrappers
// share no state, and Sockets() hands out one constant table for the whole process.
const int kReceiveTimeoutOption = SO_RCVTIMEO;
const int kSendTimeoutOption = SO_SNDTIMEO;
const int kReuseAddressOption = SO_REUSEADDR;
const int kReceiveBufferOption = SO_RCVBUF;
const int kReceiveLowMarkOption = SO_RCVLOWAT;
const int kBroadcastOption = SO_BROADCAST;

namespace {

// Converts a host-order endpoint to network order. For example, port 8080 (0x1F90) is stored as
// the bytes 1F 90 whatever the host's endianness.
sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.address);
  return address;
}

// The inverse of ToSockaddr: both fields come back in host byte order.
Ipv4Endpoint FromSockaddr(const sockaddr_in& address) {
  return Ipv4Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// True only for a failed call (negative result) whose errno is EINTR, so the retry loops restart
// after a signal and stop on any other outcome.
bool Interrupted(long result) { return result < 0 && LastSystemError() == EINTR; }

// A count above INT_MAX cannot be returned as int, so it is reported as INT_MAX.
int ClampCount(ssize_t count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }

// Caps a request at INT_MAX bytes before it reaches the system, so the count that comes back
// always fits an int. A caller passing 3 GiB gets at most INT_MAX bytes per call and must loop for
// the rest.
std::size_t ClampSize(std::size_t size) {
  return size > static_cast<std::size_t>(INT_MAX) ? static_cast<std::size_t>(INT_MAX) : size;
}

// SOCK_CLOEXEC is applied as the socket is created, with no separate fcntl step.
SocketHandle OpenStream() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

// The two timeout options take milliseconds and need a timeval. For example, 2500 becomes tv_sec 2
// and tv_usec 500000. Every other option is passed as a plain int.
int SetSocketOption(SocketHandle socket, int option, int value) {
  if (option == SO_RCVTIMEO || option == SO_SNDTIMEO) {
    // A negative limit has no timeval meaning, so it fails as EINVAL with nothing set.
    if (value < 0) {
      SetLastSystemError(EINVAL);
      return -1;
    }
    timeval limit{};
    limit.tv_sec = value / 1000;
    limit.tv_usec = (value % 1000) * 1000;
    return ::setsockopt(socket, SOL_SOCKET, option, &limit, sizeof limit);
  }
  return ::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value);
}

int SetNoDelay(SocketHandle socket, bool on) {
  int value = on ? 1 : 0;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

int Connect(SocketHandle socket, const Ipv4Endpoint& peer) {
  const sockaddr_in address = ToSockaddr(peer);
  int result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // An interrupted connect goes on in the background; it must not be restarted
  // (that gives EALREADY), so report it like any other failure.
  return result < 0 ? -1 : 0;
}

int Bind(SocketHandle socket, const Ipv4Endpoint& local) {
  const sockaddr_in address = ToSockaddr(local);
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ? -1 : 0;
}

int Listen(SocketHandle socket) { return ::listen(socket, SOMAXCONN) < 0 ? -1 : 0; }

SocketHandle Accept(SocketHandle socket, Ipv4Endpoint* peer) {
  sockaddr_in address{};
  SocketHandle accepted;
  do {
    // The length is reset before each try because accept4 overwrites it. The accepted descriptor
    // also gets SOCK_CLOEXEC.
    socklen_t length = sizeof address;
    accepted = ::accept4(socket, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  } while (Interrupted(accepted));
  // On failure *peer is left untouched.
  if (accepted < 0) return kNoSocket;
  if (peer != nullptr) *peer = FromSockaddr(address);
  return accepted;
}

int Send(SocketHandle socket, const char* data, std::size_t size) {
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE failure instead of a SIGPIPE
    // signal.
    sent = ::send(socket, data, ClampSize(size), MSG_NOSIGNAL);
  } while (Interrupted(sent));
  return sent < 0 ? -1 : ClampCount(sent);
}

// Shared by Receive and Peek, which differ only in flags (0 or MSG_PEEK). A result of 0 means the
// peer has closed.
int ReceiveWith(SocketHandle socket, char* buffer, std::size_t size, int flags) {
  ssize_t received;
  do {
    received = ::recv(socket, buffer, ClampSize(size), flags);
  } while (Interrupted(received));
  return received < 0 ? -1 : ClampCount(received);
}

int Receive(SocketHandle socket, char* buffer, std::size_t size) {
  return ReceiveWith(socket, buffer, size, 0);
}

int Peek(SocketHandle socket, char* buffer, std::size_t size) {
  return ReceiveWith(socket, buffer, size, MSG_PEEK);
}

int ShutdownSend(SocketHandle socket) { return ::shutdown(socket, SHUT_WR) < 0 ? -1 : 0; }

// Not looped on EINTR. Retrying close could release a descriptor number that another thread has
// meanwhile been given.
int Close(SocketHandle socket) { return ::close(socket) < 0 ? -1 : 0; }

int PeerEndpoint(SocketHandle socket, Ipv4Endpoint* peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) < 0) return -1;
  if (peer != nullptr) *peer = FromSockaddr(address);
  return 0;
}

int LocalEndpoint(SocketHandle socket, Ipv4Endpoint* local) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) < 0) return -1;
  // A descriptor of another address family is refused with EAFNOSUPPORT rather than misread as
  // IPv4.
  if (address.sin_family != AF_INET) {
    SetLastSystemError(EAFNOSUPPORT);
    return -1;
  }
  if (local != nullptr) *local = FromSockaddr(address);
  return 0;
}

int Resolve(const char* name, std::uint32_t* address, std::string* error) {
  // The AF_INET hint makes every result a sockaddr_in. Only the first address found is used, and
  // the list is freed on both paths.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name, nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    if (error != nullptr) {
      // EAI_SYSTEM is the one resolver failure whose reason sits in errno.
      *error = status == EAI_SYSTEM ? SystemErrorText(LastSystemError())
                                    : std::string(::gai_strerror(status));
    }
    if (found != nullptr) ::freeaddrinfo(found);
    return -1;
  }
  const auto* first = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  if (address != nullptr) *address = ntohl(first->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return 0;
}

int HostName(char* buffer, std::size_t size) {
  // With size 0 there is no room even for the terminator, so the call fails as EINVAL.
  if (buffer == nullptr || size == 0) {
    SetLastSystemError(EINVAL);
    return -1;
  }
  if (::gethostname(buffer, size) < 0) return -1;
  buffer[size - 1] = '\0';  // gethostname need not terminate a cut name
  return 0;
}

bool ParseDotted(const char* text, std::uint32_t* address) {
  in_addr parsed{};
  // inet_aton also accepts the shorter forms it knows, so "10.1" parses as 10.0.0.1.
  if (text == nullptr || ::inet_aton(text, &parsed) == 0) return false;
  if (address != nullptr) *address = ntohl(parsed.s_addr);
  return true;
}

void FormatDotted(std::uint32_t address, char* text) {
  in_addr value{};
  value.s_addr = htonl(address);
  // On failure the text becomes empty rather than left undefined.
  if (::inet_ntop(AF_INET, &value, text, kDottedAddressSize) == nullptr) text[0] = '\0';
}

SocketHandle OpenDatagram() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }

int SendTo(SocketHandle socket, const char* data, std::size_t size, const Ipv4Endpoint& peer) {
  const sockaddr_in address = ToSockaddr(peer);
  ssize_t sent;
  do {
    // One datagram per call, restarted on EINTR like Send.
    sent = ::sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    sizeof address);
  } while (Interrupted(sent));
  return sent < 0 ? -1 : ClampCount(sent);
}

int ReceiveFrom(SocketHandle socket, char* buffer, std::size_t size, Ipv4Endpoint* sender,
                bool* truncated) {
  sockaddr_in address{};
  ssize_t length;
  do {
    socklen_t address_length = sizeof address;
    // MSG_TRUNC makes the result the datagram's real length, so a datagram
    // that did not fit is told apart from one that filled the buffer exactly.
    length = ::recvfrom(socket, buffer, ClampSize(size), MSG_TRUNC,
                        reinterpret_cast<sockaddr*>(&address), &address_length);
  } while (Interrupted(length));
  if (length < 0) return -1;
  if (sender != nullptr) *sender = FromSockaddr(address);
  // For example, a 1500-byte datagram into a 1024-byte buffer makes recvfrom return 1500: cut is
  // true, and 1024 is returned as the bytes stored.
  const bool cut = static_cast<std::size_t>(length) > size;
  if (truncated != nullptr) *truncated = cut;
  return cut ? ClampCount(static_cast<ssize_t>(ClampSize(size))) : ClampCount(length);
}

int SetIpOption(SocketHandle socket, IpOption option, int value) {
  int name = 0;
  // Maps the enum to the system's option number. Each of the three takes its value as an int.
  switch (option) {
    case IpOption::kMulticastTimeToLive:
      name = IP_MULTICAST_TTL;
      break;
    case IpOption::kMulticastLoop:
      name = IP_MULTICAST_LOOP;
      break;
    case IpOption::kTimeToLive:
      name = IP_TTL;
      break;
  }
  return ::setsockopt(socket, IPPROTO_IP, name, &value, sizeof value) < 0 ? -1 : 0;
}

int MulticastMembership(SocketHandle socket, bool join, std::uint32_t group,
                        std::uint32_t interface_address) {
  ip_mreq request{};
  // Group and interface arrive in host order and are converted for ip_mreq.
  request.imr_multiaddr.s_addr = htonl(group);
  request.imr_interface.s_addr = htonl(interface_address);
  const int name = join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP;
  return ::setsockopt(socket, IPPROTO_IP, name, &request, sizeof request) < 0 ? -1 : 0;
}

int SetMulticastInterface(SocketHandle socket, std::uint32_t interface_address) {
  in_addr address{};
  address.s_addr = htonl(interface_address);
  return ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) < 0 ? -1 : 0;
}

// Polls against a fixed steady-clock deadline, so a restart after EINTR waits only for the time
// left. With 1000 ms and a signal at 400 ms, the next poll gets about 600 ms. A negative limit
// passes -1, which makes poll wait without end. poll ignores a negative descriptor, so kNoSocket
// just lets the time pass.
int WaitReadable(SocketHandle socket, int limit_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms);
  for (;;) {
    int left = -1;
    if (limit_ms >= 0) {
      const auto remaining =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = remaining > 0 ? static_cast<int>(remaining) : 0;
    }
    pollfd ready{socket, POLLIN, 0};
    const int result = ::poll(&ready, 1, left);
    if (result > 0) return 1;
    if (result == 0) return 0;
    // Only EINTR loops; any other poll failure is reported.
    if (LastSystemError() != EINTR) return -1;
  }
}

// Designated initializers must follow the struct's member order, so peer_endpoint comes last here
// as it does in SocketApi.
constexpr SocketApi kPosixSockets = {
    .open_stream = OpenStream,
    .set_socket_option = SetSocketOption,
    .set_no_delay = SetNoDelay,
    .connect = Connect,
    .bind = Bind,
    .listen = Listen,
    .accept = Accept,
    .send = Send,
    .receive = Receive,
    .peek = Peek,
    .shutdown_send = ShutdownSend,
    .close = Close,
    .local_endpoint = LocalEndpoint,
    .resolve = Resolve,
    .host_name = HostName,
    .parse_dotted = ParseDotted,
    .format_dotted = FormatDotted,
    .open_datagram = OpenDatagram,
    .send_to = SendTo,
    .receive_from = ReceiveFrom,
    .set_ip_option = SetIpOption,
    .multicast_membership = MulticastMembership,
    .set_multicast_interface = SetMulticastInterface,
    .wait_readable = WaitReadable,
    .peer_endpoint = PeerEndpoint,
};

}  // namespace

// The table holds no state, so every caller and thread shares this one instance.
const SocketApi& Sockets() { return kPosixSockets; }

}  // namespace corvane::platform
