// ICMP sockets for echo requests, one table of operations over the unprivileged datagram kind
// and the raw kind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Sockets.h"

namespace corvane::platform {

// How an ICMP socket was opened; the operations below take it along.
enum class IcmpSocketKind {
  // SOCK_DGRAM/IPPROTO_ICMP: allowed when the caller's group lies inside
  // net.ipv4.ping_group_range. The system sets the identifier of echo
  // requests (to the socket's own number) and their checksum, and hands the
  // socket only the echo replies that carry that identifier.
  kDatagram,
  // SOCK_RAW/IPPROTO_ICMP: needs root or CAP_NET_RAW. Sees every ICMP packet
  // that reaches the host, the host's own outgoing requests on loopback
  // included.
  kRaw,
};

// What arrived with an ICMP message besides its bytes.
struct IcmpArrival {
  std::uint32_t source = 0;  // host byte order
  int ttl = -1;              // the IP time-to-live, -1 when the system did not say
  // When the system took the packet in, on the monotonic clock
  // (CLOCK_MONOTONIC, as std::chrono::steady_clock counts it) in
  // nanoseconds; the time of the receive call when the system gave none.
  std::int64_t arrived_ns = 0;
};

// Every entry that returns int gives -1 on failure with the reason in the
// thread's system error (LastSystemError()). Wait for input and close the
// socket with the entries of Sockets(). All entries may be called from
// several threads at once.
struct IcmpApi {
  // Opens an ICMP socket for echo requests, closed on exec: the datagram
  // kind when the system allows it, else the raw kind. *kind tells which.
  // kNoSocket when neither can be opened; the thread's error is then that
  // of the raw attempt (EPERM without the privilege).
  SocketHandle (*open)(IcmpSocketKind* kind);
  // Sends size bytes of an ICMP message (from its type byte on) to
  // destination (host byte order). Returns size or -1.
  int (*send_to)(SocketHandle socket, IcmpSocketKind kind, const unsigned char* message,
                 std::size_t size, std::uint32_t destination);
  // Receives one packet and stores its ICMP message (from the type byte on,
  // after the IP header of a raw packet, whose length comes from the
  // packet's own header) in buffer, at most size bytes. Returns the bytes
  // stored; 0 for a packet too short to hold its IP header and an ICMP
  // header (it is dropped); -1 on failure.
  int (*receive)(SocketHandle socket, IcmpSocketKind kind, unsigned char* buffer, std::size_t size,
                 IcmpArrival* arrival);
  // For a datagram socket after its first send: the identifier the system
  // puts into its echo requests and expects in replies, as the two bytes 4
  // and 5 of the message carry it. -1 for a raw socket (the message's own
  // identifier goes out unchanged) or before the first send.
  int (*identifier)(SocketHandle socket, IcmpSocketKind kind, unsigned char bytes[2]);
};

// The table carried by the C library. Lives for the whole process.
const IcmpApi& IcmpSockets();

}  // namespace corvane::platform
