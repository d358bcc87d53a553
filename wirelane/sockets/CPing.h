// ICMP echo ("ping"): sends echo requests to a host and prints one line per answer or time-out.
#pragma once

#include <cstdint>

#include "wirelane/WirelaneExport.h"

// What one Ping call did, for hosts that print their own summary.
struct PingStatistics {
  // Why Ping ended before sending anything (kPingOk when it did not).
  enum Failure { kPingOk = 0, kPingNoSocket = 1, kPingHostNotFound = 2 };

  int sent = 0;           // echo requests handed to the system
  int received = 0;       // echo replies that matched a request
  double min_ms = 0;      // round-trip times of the replies (monotonic clock),
  double average_ms = 0;  // 0 when none came
  double max_ms = 0;
  int unprivileged = 0;  // 1 when the ICMP datagram socket was used, 0 for the raw one
  Failure failure = kPingOk;
};

// Sends 45-byte ICMP echo requests (type 8, identifier and sequence from two
// process-wide counters, the send time in milliseconds, 32 data bytes 0x20
// to 0x3F) and waits up to five seconds for each answer, printing
// "Pinging HOST [ADDR] with 32 bytes of data:", then per request
// "Reply from: ADDR: bytes=32 time=Nms TTL=N" or "TimeOut".
//
// Only an echo reply (type 0) from the destination that carries the
// request's identifier, sequence and bytes counts as an answer; anything
// else arriving meanwhile (other hosts' replies, the request itself as a
// raw socket sees it on loopback, short packets) is skipped. Round-trip
// times come from this process's monotonic clock, never from the echoed
// bytes.
//
// ICMP sockets: an unprivileged ICMP datagram socket is used when the
// caller's group lies inside net.ipv4.ping_group_range, else a raw socket
// (root or CAP_NET_RAW). With the datagram socket the system replaces the
// identifier by the socket's own number. When neither can be opened, Ping
// logs the error with a hint naming both ways to allow it.
//
// Lines go to PrintLine (standard output unless a subclass says otherwise),
// failures to the log. The counters are shared by all objects and atomic;
// one object may be used by one thread at a time, different objects by
// different threads.
class WIRELANE_API CPing {
 public:
  CPing();
  CPing(const CPing& other);
  CPing& operator=(const CPing& other);
  virtual ~CPing();

  // Sends count requests to host (dotted IPv4 text or a name, resolved
  // through the system resolver), one after the other. Returns true when at
  // least one answer came. False at once, without sending, when no ICMP
  // socket can be opened or host does not resolve ("Host not found: HOST"
  // is printed); false after the "Pinging" line when count is 0 or less.
  bool Ping(const char* host, int count);
  // As above, with intervalMs milliseconds of pause between one request's
  // end (answer or time-out) and the next request, and the figures of the
  // call in *statistics (may be null).
  bool Ping(const char* host, int count, int intervalMs, PingStatistics* statistics);

 protected:
  // Builds the next echo request and sends it to destination (host byte
  // order) over socket. Returns what the send gave (45, or -1 after
  // ReportError("sendto()")).
  int SendEchoRequest(unsigned int socket, std::uint32_t destination);
  // Waits until socket has input or the current request's five seconds are
  // over: 1 input, 0 time-out, -1 failure.
  int WaitForEchoReply(unsigned int socket);
  // Reads one packet from socket. Returns 1 when it is the answer to the
  // current request (*source and *ttl then set), 0 when it is something
  // else (skipped), -1 when the receive failed (after ReportError("recvfrom()")).
  int RecvEchoReply(unsigned int socket, std::uint32_t* source, unsigned char* ttl);
  // Logs "\n<what> error: <errno>\n".
  void ReportError(const char* what);
  // The Internet checksum (RFC 1071) of length bytes at data, summed in host
  // byte order and stored unchanged it gives the right bytes on the wire.
  unsigned short in_cksum(unsigned short* data, int length);
  // Where the printed lines go (each ends with a line end): standard output,
  // flushed. Subclasses may keep them.
  virtual void PrintLine(const char* line);

 private:
  struct Request;
  Request* current_ = nullptr;  // the request being answered; points into Ping's frame
};
