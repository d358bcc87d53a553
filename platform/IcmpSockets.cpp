// The ICMP socket table over Linux's unprivileged ICMP datagram sockets and raw sockets.
#include "platform/IcmpSockets.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/SystemError.h"

namespace corvane::platform {

namespace {

constexpr std::size_t kIpHeaderSize = 20;  // without options
constexpr std::size_t kIcmpHeaderSize = 8;
// Larger than any echo reply the ping reads, with room for IP options.
constexpr std::size_t kPacketLimit = 4096;

std::int64_t Nanoseconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

SocketHandle Open(IcmpSocketKind* kind) {
  SocketHandle socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (socket >= 0) {
    // A datagram socket carries no IP header; the TTL comes as ancillary data.
    int on = 1;
    ::setsockopt(socket, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    *kind = IcmpSocketKind::kDatagram;
  } else {
    socket = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (socket < 0) return kNoSocket;
    *kind = IcmpSocketKind::kRaw;
    // Only echo replies are queued: the host's own requests (seen on
    // loopback) and other ICMP traffic are dropped by the system instead of
    // waking the caller. Best effort; the caller checks every packet anyway.
    icmp_filter filter{};
    filter.data = ~(1u << ICMP_ECHOREPLY);
    ::setsockopt(socket, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  }
  // The arrival time stamped by the system, so the time the process takes to
  // wake up is not counted as part of the round trip.
  int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return socket;
}

// The system's arrival stamp (real-time clock) moved onto the monotonic clock.
std::int64_t MonotonicArrival(const timespec& stamp) {
  const std::int64_t monotonic_now = Nanoseconds(CLOCK_MONOTONIC);
  const std::int64_t real_now = Nanoseconds(CLOCK_REALTIME);
  const std::int64_t arrived = static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 +
                               stamp.tv_nsec - (real_now - monotonic_now);
  // A stamp from the future (the real-time clock was set back meanwhile) is not used.
  return arrived <= monotonic_now ? arrived : monotonic_now;
}

int SendTo(SocketHandle socket, IcmpSocketKind, const unsigned char* message, std::size_t size,
           std::uint32_t destination) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(destination);
  ssize_t sent;
  do {
    sent = ::sendto(socket, message, size, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (sent < 0 && LastSystemError() == EINTR);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

int Receive(SocketHandle socket, IcmpSocketKind kind, unsigned char* buffer, std::size_t size,
            IcmpArrival* arrival) {
  unsigned char packet[kPacketLimit];
  sockaddr_in address{};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))];
  iovec piece{packet, sizeof packet};
  msghdr message{};
  message.msg_name = &address;
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  ssize_t length;
  do {
    message.msg_namelen = sizeof address;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    length = ::recvmsg(socket, &message, 0);
  } while (length < 0 && LastSystemError() == EINTR);
  if (length < 0) return -1;

  IcmpArrival found;
  found.source = ntohl(address.sin_addr.s_addr);
  found.arrived_ns = -1;
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
       item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_TTL) {
      int ttl = 0;
      std::memcpy(&ttl, CMSG_DATA(item), sizeof ttl);
      found.ttl = ttl;
    } else if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
      found.arrived_ns = MonotonicArrival(stamp);
    }
  }
  if (found.arrived_ns < 0) found.arrived_ns = Nanoseconds(CLOCK_MONOTONIC);
  std::size_t offset = 0;
  if (kind == IcmpSocketKind::kRaw) {
    // The header's length is its own IHL field (options make it longer than
    // 20 bytes); a packet that cannot hold what it claims is dropped.
    if (static_cast<std::size_t>(length) < kIpHeaderSize) return 0;
    offset = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    if (offset < kIpHeaderSize) return 0;
    found.ttl = packet[8];
  }
  if (static_cast<std::size_t>(length) < offset + kIcmpHeaderSize) return 0;
  const std::size_t icmp_length = static_cast<std::size_t>(length) - offset;
  const std::size_t stored = icmp_length < size ? icmp_length : size;
  std::memcpy(buffer, packet + offset, stored);
  if (arrival != nullptr) *arrival = found;
  return static_cast<int>(stored);
}

int Identifier(SocketHandle socket, IcmpSocketKind kind, unsigned char bytes[2]) {
  if (kind != IcmpSocketKind::kDatagram) return -1;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.sin_port == 0) return -1;  // not bound yet: no request sent
  // The system keeps the identifier where a UDP socket keeps its port, in
  // network byte order, and writes it into requests the same way.
  std::memcpy(bytes, &address.sin_port, 2);
  return 0;
}

constexpr IcmpApi kLinuxIcmp = {
    .open = Open,
    .send_to = SendTo,
    .receive = Receive,
    .identifier = Identifier,
};

}  // namespace

const IcmpApi& IcmpSockets() { return kLinuxIcmp; }

}  // namespace corvane::platform
