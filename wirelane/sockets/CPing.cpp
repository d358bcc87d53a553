// ICMP echo: request building and checksum, waiting for and matching replies, the printed lines.
#include "wirelane/sockets/CPing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/TextFunctions.h"
#include "platform/IcmpSockets.h"
#include "platform/Sockets.h"
#include "platform/SystemError.h"
#include "sealvault/Debug.h"

namespace {

namespace platform = corvane::platform;
using Clock = std::chrono::steady_clock;

// Eight header bytes (type, code, checksum, identifier, sequence), one zero byte, a 4-byte
// millisecond stamp at 9 to 12, and the kDataSize data bytes at 13 to 44.
constexpr int kRequestSize = 45;
constexpr int kDataSize = 32;
constexpr int kReplyLimit = 321 - 20;  // the reply read without its IP header
// Counted from each request's sent_at in WaitForEchoReply, not from the last packet seen.
constexpr auto kWaitLimit = std::chrono::seconds(5);

// Identifier and sequence: one counter feeds both, so they stay equal even
// when several threads ping at once.
std::atomic<std::uint32_t> request_counter{1};

platform::SocketHandle Handle(unsigned int socket) {
  return static_cast<platform::SocketHandle>(socket);
}

// Keeps only the low 32 bits of the steady clock's millisecond count. The value only fills the
// request's stamp bytes; round-trip times are not taken from it.
std::uint32_t MillisecondsSinceStart() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

}  // namespace

// The request on the wire and what its answer must carry.
struct CPing::Request {
  // Set by the ICMP open in Ping. Send, receive and identifier lookup all pass it on so the
  // platform knows which socket kind is in use.
  platform::IcmpSocketKind kind = platform::IcmpSocketKind::kRaw;
  std::uint32_t destination = 0;
  unsigned char bytes[kRequestSize] = {};
  unsigned char identifier[2] = {};  // as the answer carries it
  Clock::time_point sent_at;
  std::int64_t answered_ns = 0;  // arrival of the answer on the same clock as sent_at
  bool sent = false;
};

CPing::CPing() = default;
// A copy shares nothing: current_ keeps its default null, so a copy never points at another
// object's request in flight.
CPing::CPing(const CPing&) {}
// Assignment leaves this object's state as it was.
CPing& CPing::operator=(const CPing&) { return *this; }
CPing::~CPing() = default;

void CPing::PrintLine(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

void CPing::ReportError(const char* what) {
  Debug d;
  d.logerror("\n%s error: %d\n", what, platform::LastSystemError());
}

// Sums 16-bit words copied out with memcpy, so data need not be aligned, and adds an odd last byte
// on its own. Carries are folded back twice: 0x1FFFE becomes 0x1 + 0xFFFE = 0xFFFF, whose
// complement 0 is returned.
unsigned short CPing::in_cksum(unsigned short* data, int length) {
  std::uint32_t sum = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  int left = length;
  for (; left > 1; left -= 2, bytes += 2) {
    unsigned short word;
    std::memcpy(&word, bytes, sizeof word);
    sum += word;
  }
  if (left == 1) sum += *bytes;
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<unsigned short>(~sum);
}

int CPing::SendEchoRequest(unsigned int socket, std::uint32_t destination) {
  Request& request = *current_;
  unsigned char* bytes = request.bytes;
  // Zeroing is needed for the checksum: its field (bytes 2 and 3) and byte 8 must be 0 while the
  // sum is taken.
  std::memset(bytes, 0, kRequestSize);
  // fetch_add gives each call a distinct number, but only its low 16 bits are written, so the
  // values repeat after 65536 requests.
  const std::uint32_t number = request_counter.fetch_add(1);
  bytes[0] = 8;                                          // echo request, code 0
  bytes[4] = static_cast<unsigned char>(number & 0xFF);  // identifier, little-endian
  bytes[5] = static_cast<unsigned char>((number >> 8) & 0xFF);
  bytes[6] = bytes[4];  // sequence: the same number
  bytes[7] = bytes[5];
  const std::uint32_t now = MillisecondsSinceStart();
  for (int i = 0; i < 4; ++i) bytes[9 + i] = static_cast<unsigned char>(now >> (8 * i));
  for (int i = 0; i < kDataSize; ++i) bytes[13 + i] = static_cast<unsigned char>(0x20 + i);
  // The zero-filled 23-word copy gives in_cksum aligned input, and its 46th byte stays 0.
  unsigned short words[(kRequestSize + 1) / 2] = {};
  std::memcpy(words, bytes, kRequestSize);
  const unsigned short checksum = in_cksum(words, kRequestSize);
  // Written last, after every field the checksum covers is in place.
  std::memcpy(bytes + 2, &checksum, sizeof checksum);

  request.destination = destination;
  request.sent_at = Clock::now();
  const int result = platform::IcmpSockets().send_to(Handle(socket), request.kind, bytes,
                                                     kRequestSize, destination);
  // Only a complete 45-byte send counts, and Ping counts sent requests by the same test.
  request.sent = result == kRequestSize;
  if (result < 0) {
    ReportError("sendto()");
    return result;
  }
  // The platform can report the identifier the socket actually puts on the wire. When it returns
  // non-zero, replies are expected to carry the bytes written above.
  if (platform::IcmpSockets().identifier(Handle(socket), request.kind, request.identifier) != 0) {
    request.identifier[0] = bytes[4];
    request.identifier[1] = bytes[5];
  }
  return result;
}

int CPing::WaitForEchoReply(unsigned int socket) {
  // The deadline is fixed at sent_at plus five seconds, so every skipped packet shortens the next
  // wait: a stray packet read 3 s after sending leaves 2000 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(current_->sent_at +
                                                                          kWaitLimit - Clock::now())
                        .count();
  // Past the deadline no wait is made, and 0 reports the time-out.
  if (left <= 0) return 0;
  return platform::Sockets().wait_readable(Handle(socket), static_cast<int>(left));
}

int CPing::RecvEchoReply(unsigned int socket, std::uint32_t* source, unsigned char* ttl) {
  Request& request = *current_;
  unsigned char reply[kReplyLimit];
  platform::IcmpArrival arrival;
  // The test below leaves out bytes 2 and 3, because the checksum changes with the reply's type 0.
  // It checks the identifier against what the socket sent, not against the request bytes.
  const int length =
      platform::IcmpSockets().receive(Handle(socket), request.kind, reply, sizeof reply, &arrival);
  // In Ping a failed receive ends this request's wait, and no time-out line is printed.
  if (length < 0) {
    ReportError("recvfrom()");
    return -1;
  }
  // An answer is an echo reply from the destination that gives back the
  // request's identifier, sequence and bytes; everything else is skipped.
  if (length < kRequestSize || reply[0] != 0 || arrival.source != request.destination ||
      std::memcmp(reply + 4, request.identifier, 2) != 0 ||
      std::memcmp(reply + 6, request.bytes + 6, kRequestSize - 6) != 0)
    return 0;
  *source = arrival.source;
  *ttl = static_cast<unsigned char>(arrival.ttl < 0 ? 0 : arrival.ttl);
  // Ping measures the round trip from sent_at to this stamp.
  request.answered_ns = arrival.arrived_ns;
  return 1;
}

// Same as the full form with no pause between requests and no figures returned.
bool CPing::Ping(const char* host, int count) { return Ping(host, count, 0, nullptr); }

bool CPing::Ping(const char* host, int count, int intervalMs, PingStatistics* statistics) {
  Debug d;
  PingStatistics figures;
  bool result = false;
  const platform::IcmpApi& icmp = platform::IcmpSockets();
  const platform::SocketApi& sockets = platform::Sockets();
  Request request;
  // open also chooses the socket kind and records it in request.kind.
  const platform::SocketHandle socket = icmp.open(&request.kind);
  if (socket == platform::kNoSocket) {
    const int error = platform::LastSystemError();
    ReportError("socket(), Error creating socket.");
    d.logerror("CPing", __LINE__,
               "CPing::Ping - No ICMP socket (%s): allow the group of this process in "
               "net.ipv4.ping_group_range (sysctl net.ipv4.ping_group_range=\"0 2147483647\") "
               "or run it as root or with CAP_NET_RAW (setcap cap_net_raw+ep PROGRAM)\n",
               platform::SystemErrorText(error).c_str());
    // Logging may change the system error, so the open failure's code is put back for the caller.
    platform::SetLastSystemError(error);
    figures.failure = PingStatistics::kPingNoSocket;
    if (statistics != nullptr) *statistics = figures;
    return false;
  }
  figures.unprivileged = request.kind == platform::IcmpSocketKind::kDatagram ? 1 : 0;

  std::uint32_t destination = 0;
  // A null host becomes an empty name, which then goes to the resolver.
  const char* name = host != nullptr ? host : "";
  // Text that looks like an address but does not parse falls through to the resolver as a name.
  const bool dotted = IsIPAddress(name) && sockets.parse_dotted(name, &destination);
  if (!dotted && sockets.resolve(name, &destination, nullptr) != 0) {
    char line[512];
    std::snprintf(line, sizeof line, "Host not found: %s\n", name);
    PrintLine(line);
    sockets.close(socket);
    figures.failure = PingStatistics::kPingHostNotFound;
    if (statistics != nullptr) *statistics = figures;
    return false;
  }
  char dotted_text[platform::kDottedAddressSize];
  sockets.format_dotted(destination, dotted_text);
  char line[512];
  std::snprintf(line, sizeof line, "Pinging %s [%s] with %d bytes of data:\n", name, dotted_text,
                kDataSize);
  PrintLine(line);

  // current_ is set only after every early return and cleared before the end, so it never outlives
  // the local request.
  current_ = &request;
  double total_ms = 0;
  const auto descriptor = static_cast<unsigned int>(socket);
  for (int i = 0; i < count; ++i) {
    // Waiting on no socket serves as a pause of intervalMs before every request except the first.
    if (i > 0 && intervalMs > 0) sockets.wait_readable(platform::kNoSocket, intervalMs);
    // A failed send is not counted, and the wait below still runs until its deadline.
    if (SendEchoRequest(descriptor, destination) == kRequestSize) ++figures.sent;
    int answered = 0;
    bool failed = false;
    // Repeats past skipped packets until an answer arrives, the wait times out or fails, or a
    // receive fails (answered becomes -1).
    while (answered == 0) {
      const int ready = WaitForEchoReply(descriptor);
      if (ready < 0) {
        ReportError("WaitForEchoReply()");
        failed = true;
        break;
      }
      if (ready == 0) break;
      std::uint32_t source = 0;
      unsigned char ttl = 0;
      answered = RecvEchoReply(descriptor, &source, &ttl);
      if (answered < 0) break;  // no line for a receive that failed
      if (answered == 0) continue;
      // From just before the send to the system's arrival stamp, both on the
      // monotonic clock (steady_clock is CLOCK_MONOTONIC on Linux).
      const std::int64_t sent_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(request.sent_at.time_since_epoch())
              .count();
      const double elapsed_ms =
          static_cast<double>(std::max<std::int64_t>(request.answered_ns - sent_ns, 0)) / 1e6;
      char source_text[platform::kDottedAddressSize];
      sockets.format_dotted(source, source_text);
      std::snprintf(line, sizeof line, "Reply from: %s: bytes=%d time=%ldms TTL=%d\n", source_text,
                    kDataSize, static_cast<long>(elapsed_ms), ttl);
      PrintLine(line);
      result = true;
      total_ms += elapsed_ms;
      // The first reply sets the minimum, because min_ms starts at 0.
      figures.min_ms = figures.received == 0 ? elapsed_ms : std::min(figures.min_ms, elapsed_ms);
      figures.max_ms = std::max(figures.max_ms, elapsed_ms);
      ++figures.received;
    }
    if (failed) break;
    // After a failed receive answered is -1, so that request prints neither a reply line nor a
    // time-out line.
    if (answered == 0) PrintLine("TimeOut\n");
  }
  current_ = nullptr;
  sockets.close(socket);
  // Averaged over received replies only, and left at 0 when none came.
  if (figures.received > 0) figures.average_ms = total_ms / figures.received;
  if (statistics != nullptr) *statistics = figures;
  return result;
}
