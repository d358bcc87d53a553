// Datagram socket over IPv4 bound to a local port: sends to a group or host, receives with the
// sender, joins and leaves multicast groups.
#pragma once

#include <cstdint>
#include <string>

#include "wirelane/WirelaneExport.h"
#include "wirelane/sockets/CSocket.h"

// A UDP socket bound to every interface at a local port, with a default
// destination (a multicast group or a host, as dotted IPv4 text) at the same
// port. It keeps no stream behaviour of its own: the inherited stream
// operations (Read/Write with unsigned lengths, ReadLine, Connect, Listen)
// stay those of CSocket and are not meant for it.
//
// Results: Send and Receive return a byte count or -1 with the reason in the
// thread's system error (GetLastError()): EINVAL for arguments that are not
// usable (a destination that is not dotted IPv4 text, a negative size),
// EMSGSIZE for a received datagram that did not fit. Nothing is retried.
//
// Multicast on Linux: the socket property "MulticastInterface" (dotted IPv4
// address of a local interface, set with SetProperty before the join or the
// send) selects the interface that joins use and multicasts leave by;
// without it the system chooses (the default route's interface), which on a
// host whose default route leads off the machine means multicasts do not
// stay on loopback. JoinMultiCast switches multicast loop off as hosts
// expect ("do not hand me my own multicasts"); Linux applies that option to
// the sending socket, so multicasts this socket sends reach no local
// receiver through the system's loop. Over the loopback interface (the
// property "127.0.0.1") the interface itself hands every multicast back, so
// there every local member, the sender included when it joined, receives it.
//
// Not thread-safe: one thread uses a socket at a time. Receive blocks until a
// datagram arrives, unless the host sets a receive time-out with
// SetTimeOut(SO_RCVTIMEO, milliseconds).
class WIRELANE_API UDPSock : public CSocket {
 public:
  // address: the default destination and default group, dotted IPv4 text
  // (copied; null is taken as ""). port: the default destination port and,
  // unless localPort says otherwise, the port the socket binds to (low 16
  // bits). localPort: -1 binds to port; any other value binds to that port
  // (0: any free port), for a sender that must not take the port a receiver
  // on the same host listens on (unicast datagrams to a shared port go to one
  // of the sockets bound to it only). The socket is created and bound at
  // once (SO_REUSEADDR and SO_BROADCAST on); a failure is not reported here:
  // the next Send, Receive or JoinMultiCast tries again, or, when only the
  // bind failed, sends from any free port.
  UDPSock(const char* address, int port, int localPort = -1);
  // Closes the socket (leaving every group it joined).
  ~UDPSock() override;
  UDPSock(const UDPSock&) = delete;
  UDPSock& operator=(const UDPSock&) = delete;

  using CSocket::Read;
  using CSocket::Write;

  // Joins group (dotted text; null: the stored address) on the interface of
  // the "MulticastInterface" property (none: any interface), makes that
  // interface the one multicasts leave by, sets the multicast time-to-live to
  // ttl (0 to 255) and switches multicast loop off (see above; its result is
  // ignored). Creates the socket first when there is none. False when the
  // group or the property is not an address or a step fails (logged).
  bool JoinMultiCast(const char* group, int ttl);
  // Leaves group (null: the stored address) on the same interface as the
  // join. False when there is no socket, the group is not an address or the
  // system refuses (the socket had not joined it).
  bool LeaveMultiCast(const char* group);
  // Sets the time-to-live (1 to 255 hops) of the datagrams this socket sends,
  // unicast and multicast alike, without joining anything. Creates the
  // socket first when there is none. False (logged) for a value out of range
  // or when the system refuses.
  bool SetTimeToLive(int ttl);
  // Sends length bytes of data (only read during the call) as one datagram
  // to address (dotted IPv4 text, not resolved; null: the stored address)
  // and port (negative: the stored port; low 16 bits). Creates the socket
  // first when there is none. Returns length, or -1: EINVAL (logged) for a
  // destination that is not dotted IPv4 text, a negative length or null data
  // with a positive length, else the system's reason (EMSGSIZE above 65507
  // bytes, ENETUNREACH for a group without a route, ...). The destination
  // becomes the peer address (GetSenderAddress).
  int Send(const char* data, int length, const char* address, int port);
  // Waits for one datagram and stores at most size bytes of it in buffer,
  // which must hold size + 1 bytes: a NUL follows the bytes. The sender
  // becomes the peer address. Returns the byte count (0 for an empty
  // datagram), or -1: EMSGSIZE when the datagram was longer than size (it is
  // dropped whole; buffer then holds the empty text), EINVAL for a null
  // buffer or a negative size, EAGAIN when a receive time-out set by the
  // host passed, else the system's reason.
  int Receive(char* buffer, int size);
  // The peer address as dotted text: the sender of the last datagram
  // received, or the destination of the last send since. The text lies in a
  // buffer of the calling thread, valid until that thread's next call of
  // this function on any socket.
  char* GetSenderAddress();
  // The peer's port in host order (see GetSenderAddress), 0 before any
  // send or receive.
  int GetSenderPort() const { return peer_.port; }
  // Send(text, strlen(text), null, -1): the terminator is not sent. -1 for
  // null text.
  int Write(const char* text);
  // Send(data, length, null, -1).
  virtual int Write(const char* data, int length);
  // Receive(buffer, size): buffer holds size + 1 bytes.
  virtual int Read(char* buffer, int size);
  // Always the empty text: a datagram socket keeps no error text (the
  // reason of a failure is in GetLastError()). Owned by the socket.
  char* GetErrString(bool refresh = false);
  // Self-test for a console program: joins 234.5.6.7 at port 3456 with a
  // socket of its own (this object is not used), then twenty times
  // multicasts "Message number: N" (unless noSend) and receives one datagram
  // (unless noReceive), printing each step to standard output. Ends the
  // process with exit code 1 when the socket cannot be set up or joined.
  void Test(int noReceive, int noSend);

 protected:
  // Creates the datagram socket (closing one held before), sets
  // SO_REUSEADDR and SO_BROADCAST and binds it to every interface at the
  // local port. False when a step fails (the reason is in GetLastError());
  // after a failed bind the socket stays open, unbound.
  bool InternalInitialize();

 private:
  bool ReadyForUse();
  bool ReadInterface(std::uint32_t* interface_address);
  bool ApplyMulticastInterface();

  std::string address_;
  int port_;
  int local_port_;
  struct {
    std::uint32_t address = 0;  // host byte order
    std::uint16_t port = 0;
  } peer_;
  std::string applied_interface_;  // the "MulticastInterface" value last applied
  char no_error_[1] = {'\0'};
};
