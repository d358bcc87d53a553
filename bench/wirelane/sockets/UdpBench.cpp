// UDP ping-pong of one name/value message over loopback: UDPHandler plain and encrypted against a
// plain sendto/recvfrom loop carrying the same bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "wirelane/http/FormEncoding.h"
#include "wirelane/sockets/UDPHandler.h"

namespace {

constexpr int kIdleMs = 5000;  // a lost datagram ends the run instead of hanging it

// Fills handler's out-message with a typical small message.
void AddFields(UDPHandler& handler) {
  handler.Add("Action", "StatusUpdate");
  handler.Add("Node", "worker-17.example.net");
  handler.Add("Load", 42);
  handler.Add("Message", "all queues drained & idle");
}

// The same message as the form text UDPHandler puts on the wire.
std::string MessageText() {
  KVMapImp<StringMap> fields;
  fields.Add("Action", "StatusUpdate");
  fields.Add("Node", "worker-17.example.net");
  fields.Add("Load", 42);
  fields.Add("Message", "all queues drained & idle");
  return EncodeFormData(&fields);
}

// A loopback port free at the moment.
int FreePort() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

int PlainSocket(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  timeval limit{0, kIdleMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Both ends of a ping-pong driven by one thread: the message goes from A to
// B and back. On loopback a datagram is queued at its receiver before the
// send returns, so no receive waits and no thread switch blurs the figures.
class Pair {
 public:
  virtual ~Pair() = default;
  // One round trip; false when a message did not arrive.
  virtual bool RoundTrip() = 0;
};

// Two plain sockets carrying the form text as it is.
class PlainPair : public Pair {
 public:
  PlainPair() : message_(MessageText()) {
    const int port_a = FreePort();
    const int port_b = FreePort();
    a_ = PlainSocket(port_a);
    b_ = PlainSocket(port_b);
    to_a_ = Loopback(port_a);
    to_b_ = Loopback(port_b);
  }
  ~PlainPair() override {
    ::close(a_);
    ::close(b_);
  }
  bool RoundTrip() override { return Pass(a_, to_b_, b_) && Pass(b_, to_a_, a_); }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  bool Pass(int from, const sockaddr_in& to, int receiver) {
    ::sendto(from, message_.data(), message_.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    return ::recvfrom(receiver, buffer_, sizeof buffer_ - 1, 0,
                      reinterpret_cast<sockaddr*>(&sender), &length) > 0;
  }

  std::string message_;
  int a_ = -1;
  int b_ = -1;
  sockaddr_in to_a_{};
  sockaddr_in to_b_{};
  char buffer_[4096];
};

// Two handlers, with or without a pass phrase, each sending the same fields.
class HandlerPair : public Pair {
 public:
  explicit HandlerPair(const char* key) {
    const int port_a = FreePort();
    const int port_b = FreePort();
    a_ = std::make_unique<UDPHandler>("127.0.0.1", port_b, key, -1, port_a);
    b_ = std::make_unique<UDPHandler>("127.0.0.1", port_a, key, -1, port_b);
    a_->GetSocket()->SetTimeOut(SO_RCVTIMEO, kIdleMs);
    b_->GetSocket()->SetTimeOut(SO_RCVTIMEO, kIdleMs);
    AddFields(*a_);
    AddFields(*b_);
  }
  bool RoundTrip() override {
    return a_->Send() > 0 && b_->Receive() > 0 && b_->Send() > 0 && a_->Receive() > 0 &&
           a_->Get("Load") != nullptr;
  }

 private:
  std::unique_ptr<UDPHandler> a_;
  std::unique_ptr<UDPHandler> b_;
};

// Round trips side makes in about milliseconds, and the time they took.
struct Tally {
  long trips = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? trips / seconds : 0; }
};

bool Measure(Pair& side, int milliseconds, Tally& tally) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(milliseconds);
  long trips = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 64; ++i) {
      if (!side.RoundTrip()) return false;
      ++trips;
    }
  }
  tally.trips += trips;
  tally.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  return true;
}

}  // namespace

int main() {
  PlainPair plain;
  HandlerPair handler(nullptr);
  HandlerPair encrypted("bench pass phrase");
  // Short turns taken in rotation, so that all three see the same load on a
  // shared machine.
  constexpr int kRounds = 15;
  constexpr int kTurnMs = 200;
  Tally plain_tally, handler_tally, encrypted_tally;
  for (int round = 0; round < kRounds; ++round) {
    if (!Measure(plain, kTurnMs, plain_tally) || !Measure(handler, kTurnMs, handler_tally) ||
        !Measure(encrypted, kTurnMs, encrypted_tally)) {
      std::fprintf(stderr, "an echo did not come back\n");
      return 1;
    }
  }
  std::printf(
      "UDP ping-pong of a %zu-byte name/value message over loopback, %d turns of %d ms each\n",
      MessageText().size(), kRounds, kTurnMs);
  std::printf("round trips per second: sendto/recvfrom %.0f, UDPHandler %.0f, encrypted %.0f\n",
              plain_tally.Rate(), handler_tally.Rate(), encrypted_tally.Rate());
  std::printf(
      "UDPHandler / plain: %.2fx (target: at least 0.6x), encrypted %.2fx (target: at "
      "least 0.3x)\n",
      handler_tally.Rate() / plain_tally.Rate(), encrypted_tally.Rate() / plain_tally.Rate());
  return 0;
}
