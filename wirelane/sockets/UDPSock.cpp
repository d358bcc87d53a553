// Datagram socket: set-up, multicast membership, sending to dotted addresses and receiving with
// the sender.
#include "wirelane/sockets/UDPSock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Sockets.h"
#include "platform/SystemError.h"
#include "sealvault/Debug.h"
#include "wirelane/sockets/SocketStartup.h"

namespace {

namespace platform = corvane::platform;

// Every socket call in this file goes through the platform socket table.
const platform::SocketApi& Api() { return platform::Sockets(); }

// CSocket stores the descriptor as unsigned int. This turns it back into the platform handle type.
platform::SocketHandle Handle(unsigned int descriptor) {
  return static_cast<platform::SocketHandle>(descriptor);
}

// The socket property that selects the multicast interface.
constexpr const char* kInterfaceProperty = "MulticastInterface";

// The group and port of the self-test.
constexpr const char* kTestGroup = "234.5.6.7";
// Test uses this port both to bind and as the destination.
constexpr int kTestPort = 3456;
// Messages the self-test numbers, shared by every run in the process.
std::atomic<int> test_counter{1};

// Logs a refused argument and leaves EINVAL as the thread's error.
int Refuse(const char* format, const char* text) {
  // It returns -1 so that Send, Receive and Write can return its result directly, and EINVAL is
  // left for LastSystemError.
  Debug d("UDPSock");
  d.logerror("UDPSock", __LINE__, format, text != nullptr ? text : "(null)");
  platform::SetLastSystemError(EINVAL);
  return -1;
}

}  // namespace

UDPSock::UDPSock(const char* address, int port, int localPort)
    : CSocket(WithoutStreamSocket{}),
      address_(address != nullptr ? address : ""),
      port_(port),
      local_port_(localPort == -1 ? port : localPort) {
  // The result is ignored. If no descriptor could be made, ReadyForUse tries again on the next
  // use. If the options or the bind fail, the descriptor is kept and no retry happens.
  InternalInitialize();
}

UDPSock::~UDPSock() = default;

bool UDPSock::InternalInitialize() {
  // An existing descriptor is closed first, so calling this again, as Test does, makes a fresh
  // socket without keeping the old one open.
  if (IsOpen()) {
    Api().close(Handle(GetFd()));
    SetFd(kNoDescriptor);
  }
  const platform::SocketHandle created = Api().open_datagram();
  if (created == platform::kNoSocket) return false;
  SetFd(static_cast<unsigned int>(created));
  // The new socket has no multicast interface set yet, so the cache is reset and
  // ApplyMulticastInterface will apply the property again.
  applied_interface_.clear();
  if (Api().set_socket_option(created, platform::kReuseAddressOption, 1) != 0 ||
      Api().set_socket_option(created, platform::kBroadcastOption, 1) != 0)
    return false;
  // Address 0 binds to every local IPv4 address on local_port_.
  const platform::Ipv4Endpoint local{0, static_cast<std::uint16_t>(local_port_)};
  return Api().bind(created, local) == 0;
}

// The set-up is repeated only when there is no descriptor at all.
bool UDPSock::ReadyForUse() {
  if (!IsOpen()) InternalInitialize();
  return IsOpen();
}

// The "MulticastInterface" property as an address; 0 without the property.
bool UDPSock::ReadInterface(std::uint32_t* interface_address) {
  *interface_address = 0;
  // A missing or empty property yields 0 and succeeds. Only text that does not parse as a dotted
  // address fails.
  const char* text = GetProperty(kInterfaceProperty);
  if (text == nullptr || *text == '\0') return true;
  if (Api().parse_dotted(text, interface_address)) return true;
  Refuse("UDPSock - MulticastInterface %s is not an IPv4 address\n", text);
  return false;
}

// Applies the "MulticastInterface" property to sending when it changed
// since it was last applied.
bool UDPSock::ApplyMulticastInterface() {
  const char* text = GetProperty(kInterfaceProperty);
  const std::string wanted = text != nullptr ? text : "";
  // The property text is compared with the last text applied, which avoids a socket option call on
  // every multicast Send.
  if (wanted == applied_interface_) return true;
  std::uint32_t interface_address = 0;
  if (!ReadInterface(&interface_address)) return false;
  if (Api().set_multicast_interface(Handle(GetFd()), interface_address) != 0) return false;
  // The text is recorded only after the option was set, so a failure is tried again on the next
  // call.
  applied_interface_ = wanted;
  return true;
}

bool UDPSock::JoinMultiCast(const char* group, int ttl) {
  Debug d("UDPSock::JoinMultiCast");
  // The range is checked before ReadyForUse or any join, so a refused time-to-live changes nothing
  // on the socket.
  if (ttl < 0 || ttl > 255) {
    // Refused before joining, so a failed call leaves no membership behind.
    Refuse("UDPSock::JoinMultiCast - %s\n", "the time-to-live must be 0 to 255");
    return false;
  }
  if (!ReadyForUse()) return false;
  // A null group means the address given to the constructor.
  if (group == nullptr) group = address_.c_str();
  std::uint32_t group_address = 0;
  std::uint32_t interface_address = 0;
  if (!Api().parse_dotted(group, &group_address)) {
    Refuse("UDPSock::JoinMultiCast - %s is not an IPv4 address\n", group);
    return false;
  }
  if (!ReadInterface(&interface_address)) return false;
  const platform::SocketHandle socket = Handle(GetFd());
  if (Api().multicast_membership(socket, true, group_address, interface_address) != 0) {
    const int error = platform::LastSystemError();
    d.logerror("UDPSock", __LINE__, "UDPSock::JoinMultiCast - Cannot join %s: %s\n", group,
               platform::SystemErrorText(error).c_str());
    platform::SetLastSystemError(error);
    return false;
  }
  // After joining, the same property also selects the interface used for outgoing multicast.
  if (!ApplyMulticastInterface()) return false;
  if (Api().set_ip_option(socket, platform::IpOption::kMulticastTimeToLive, ttl) != 0) {
    const int error = platform::LastSystemError();
    d.logerror("UDPSock", __LINE__, "UDPSock::JoinMultiCast - Invalid time-to-live %d: %s\n", ttl,
               platform::SystemErrorText(error).c_str());
    platform::SetLastSystemError(error);
    return false;
  }
  // Outgoing multicast is not looped back to this host, and a failure of this option is ignored.
  Api().set_ip_option(socket, platform::IpOption::kMulticastLoop, 0);
  return true;
}

bool UDPSock::SetTimeToLive(int ttl) {
  // Unlike JoinMultiCast this refuses 0, and it sets both the unicast and the multicast
  // time-to-live.
  if (ttl < 1 || ttl > 255) {
    Refuse("UDPSock::SetTimeToLive - %s\n", "the time-to-live must be 1 to 255");
    return false;
  }
  if (!ReadyForUse()) return false;
  const platform::SocketHandle socket = Handle(GetFd());
  return Api().set_ip_option(socket, platform::IpOption::kTimeToLive, ttl) == 0 &&
         Api().set_ip_option(socket, platform::IpOption::kMulticastTimeToLive, ttl) == 0;
}

bool UDPSock::LeaveMultiCast(const char* group) {
  // No socket is created here, because without a descriptor there is no membership to leave.
  if (!IsOpen()) return false;
  if (group == nullptr) group = address_.c_str();
  std::uint32_t group_address = 0;
  std::uint32_t interface_address = 0;
  if (!Api().parse_dotted(group, &group_address)) {
    Refuse("UDPSock::LeaveMultiCast - %s is not an IPv4 address\n", group);
    return false;
  }
  if (!ReadInterface(&interface_address)) return false;
  return Api().multicast_membership(Handle(GetFd()), false, group_address, interface_address) == 0;
}

int UDPSock::Send(const char* data, int length, const char* address, int port) {
  // Null data with length 0 is accepted and sends an empty datagram.
  if (length < 0 || (data == nullptr && length > 0)) {
    Refuse("UDPSock::Send - %s\n", "no data to send");
    return -1;
  }
  if (address == nullptr) address = address_.c_str();
  std::uint32_t destination = 0;
  // Only dotted text is taken: a host name is not resolved, and must not
  // end up as the broadcast address either.
  if (!Api().parse_dotted(address, &destination))
    return Refuse("UDPSock::Send - %s is not a dotted IPv4 address\n", address);
  if (!ReadyForUse()) return -1;
  // The interface property is applied only when the destination is a multicast address.
  if (platform::IsMulticastAddress(destination) && !ApplyMulticastInterface()) return -1;
  // peer_ is overwritten with the destination, so GetSenderAddress reports it until the next
  // Receive.
  peer_.address = destination;
  peer_.port = static_cast<std::uint16_t>(port < 0 ? port_ : port);
  return Api().send_to(Handle(GetFd()), data, static_cast<std::size_t>(length),
                       platform::Ipv4Endpoint{peer_.address, peer_.port});
}

int UDPSock::Receive(char* buffer, int size) {
  // The terminator is written at buffer[length], so callers pass one less than the buffer's
  // capacity, as UDPHandler and Test do.
  if (buffer == nullptr || size < 0) return Refuse("UDPSock::Receive - %s\n", "no usable buffer");
  buffer[0] = '\0';
  if (!ReadyForUse()) return -1;
  platform::Ipv4Endpoint sender;
  bool truncated = false;
  const int length = Api().receive_from(Handle(GetFd()), buffer, static_cast<std::size_t>(size),
                                        &sender, &truncated);
  if (length < 0) return -1;
  // The sender is recorded even for a datagram refused as truncated, so the log can name it.
  peer_.address = sender.address;
  peer_.port = sender.port;
  if (truncated) {
    // A cut message would decode as a different one; the datagram is refused.
    buffer[0] = '\0';
    platform::SetLastSystemError(EMSGSIZE);
    return -1;
  }
  buffer[length] = '\0';
  return length;
}

char* UDPSock::GetSenderAddress() {
  // The text is thread_local and is shared by every UDPSock used on that thread. The next call on
  // that thread overwrites it.
  thread_local char text[platform::kDottedAddressSize];
  Api().format_dotted(peer_.address, text);
  return text;
}

int UDPSock::Write(const char* text) {
  if (text == nullptr) return Refuse("UDPSock::Write - %s\n", "no text to send");
  return Send(text, static_cast<int>(std::strlen(text)), nullptr, -1);
}

int UDPSock::Write(const char* data, int length) { return Send(data, length, nullptr, -1); }

int UDPSock::Read(char* buffer, int size) { return Receive(buffer, size); }

char* UDPSock::GetErrString(bool) { return no_error_; }

// Each round sends all 30 bytes of message. With a counter of 7 that is "Message number: 7", a
// terminator, spaces up to byte 28 and a final terminator, and the receiver prints it as "Message
// number: 7".
void UDPSock::Test(int noReceive, int noSend) {
  if (WSAStartup(0x0202, nullptr) != 0) {
    std::printf("WSAStartup failed: Err: %d\r\n", platform::LastSystemError());
    std::exit(1);
  }
  UDPSock socket(kTestGroup, kTestPort);
  // This call closes the descriptor made by the constructor and opens and binds a new one.
  if (!socket.InternalInitialize()) {
    std::printf("socket() failed, Error: %s\n", socket.GetErrString());
    std::exit(1);
  }
  if (!socket.JoinMultiCast(kTestGroup, 2)) {
    std::printf("Socket Error: %s\n", socket.GetErrString());
    std::exit(1);
  }
  char message[30] = "Message number: ";
  std::memset(message + 16, ' ', 13);
  message[29] = '\0';
  std::vector<char> received(1025);
  for (int round = 0; round < 20; ++round) {
    if (noSend == 0) {
      std::snprintf(message + 16, sizeof message - 16, "%d", test_counter.fetch_add(1));
      if (socket.Send(message, sizeof message, kTestGroup, kTestPort) < 0)
        std::printf("sendto() failed, Error: %s\n", socket.GetErrString());
      else
        std::printf("Multicasted to %s\n", kTestGroup);
    }
    if (noReceive == 0) {
      received[0] = '\0';
      // 1024 leaves the last byte of the 1025-byte vector for the terminator.
      if (socket.Receive(received.data(), 1024) < 0)
        std::printf("receive() failed, Error: %s\n", socket.GetErrString());
      std::printf("From host:%s port:%d, %s\n", socket.GetSenderAddress(), socket.GetSenderPort(),
                  received.data());
    }
  }
  std::fflush(stdout);
  WSACleanup();
}
