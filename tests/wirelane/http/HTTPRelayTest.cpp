// Tests of HTTPRelay: requests relayed to nginx and to a recording backend, and the refusals of hostile requests.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sealvault/Debug.h"
#include "support/RawExchange.h"
#include "wirelane/http/HTTPRelay.h"
#include "wirelane/http/HttpPeerServers.h"
#include "wirelane/sockets/SocketTestSupport.h"

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using Clock = std::chrono::steady_clock;

// sin_port is zero from the value-initialisation, so the kernel picks a free loopback port.
// getsockname then reads that port back.
int ListenAny(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  EXPECT_EQ(0, ::listen(fd, 64));
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// A backend that records each request (header and announced body) and
// answers "ok" after delay_ms.
class RecordingBackend {
 public:
  explicit RecordingBackend(int delay_ms = 0) : delay_ms_(delay_ms) {
    // The listener exists before the thread starts, so connections made right after construction
    // queue in the backlog.
    fd_ = ListenAny(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  // stop_ is set first; the shutdown wakes the blocked accept so it fails and Run returns. The
  // descriptor is closed only after join, while no thread still uses it.
  ~RecordingBackend() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Returns a copy taken under the lock, so callers can read while the thread appends.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  // Serves one connection at a time. It reads one request, records it, replies and closes.
  void Run() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      // A 5-second receive limit keeps a sender that never completes its request from holding the
      // thread forever.
      timeval limit{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string text;
      char piece[4096];
      size_t need = std::string::npos;
      // need stays npos until the blank line is seen, then becomes header size plus announced
      // body. Example: "\r\n\r\n" at 60 with "Content-Length: 5" gives 64+5 = 69.
      while (need == std::string::npos || text.size() < need) {
        const ssize_t got = ::recv(client, piece, sizeof piece, 0);
        if (got <= 0) break;
        text.append(piece, static_cast<size_t>(got));
        const size_t end = text.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          const size_t field = text.find("\r\nContent-Length: ");
          // 18 is the length of "\r\nContent-Length: ". The match is case-sensitive, and only a
          // field before the blank line counts, so body text is never taken for a header.
          need = end + 4 + (field != std::string::npos && field < end ? std::stoul(text.substr(field + 18)) : 0);
        }
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(text);
      }
      // The delay comes after recording, so a slow backend still logs the request it received.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
      static const char kReply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ::send(client, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
      ::close(client);
      // stop_ is checked only after a served connection; the shutdown in the destructor covers the
      // case of a thread waiting in accept.
      if (stop_) return;
    }
  }

  int delay_ms_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};

// Serves each accepted connection with a new HTTPRelay holding rules, one
// connection at a time, as a host does.
class RelayHost {
 public:
  explicit RelayHost(std::map<std::string, std::string> rules, int maxPostSize = -1,
                     int targetSeconds = 5)
      : rules_(std::move(rules)), max_post_(maxPostSize), target_seconds_(targetSeconds) {
    listener_ = sockettest::MakeListener();
    thread_ = std::thread([this] { Run(); });
  }
  // Sets stop_, then connects to its own port so the blocked Accept returns and the loop sees the
  // flag.
  ~RelayHost() {
    stop_ = true;
    const int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(wake);
    thread_.join();
  }
  int Port() const { return listener_->GetLocalPort(); }

 private:
  void Run() {
    while (!stop_) {
      std::unique_ptr<CSocket> accepted(listener_->Accept());
      if (!accepted || stop_) continue;
      // The descriptor is detached from the accepted CSocket, which is destroyed at the end of the
      // iteration, and handed to the relay.
      const unsigned fd = accepted->GetFd();
      accepted->SetFd(CSocket::kNoDescriptor);
      HTTPRelay relay(fd, nullptr, max_post_, HTTPSock::Plain, nullptr);
      relay.SetHeaderTimeout(2);
      relay.SetTargetTimeout(target_seconds_);
      // Each rule becomes a "Relay.<pattern>" property. The map supplies them in byte order of the
      // pattern.
      for (const auto& [pattern, target] : rules_)
        relay.SetProperty(("Relay." + pattern).c_str(), target.c_str());
      unsigned size = 0;
      // The request is read first, then ReadResponse relays the target's answer, or an error
      // status, back to the client.
      relay.ReadHTTPMessage(&size);
      relay.ReadResponse();
    }
  }

  std::map<std::string, std::string> rules_;
  int max_post_;
  int target_seconds_;
  std::unique_ptr<CSocket> listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Builds an absolute target URL on the backend's loopback port.
std::string Backend(const RecordingBackend& backend, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(backend.Port()) + path;
}

TEST(HTTPRelayTest, ForwardsTheRewrittenLineOneForwardedForAndTheClientsEndToEndFields) {
  RecordingBackend backend;
  RelayHost relay({{"/app/(.*)", Backend(backend, "/svc/$1")}});
  const std::string reply = testsupport::RawExchange(
      relay.Port(),
      "GET /app/x?y=1 HTTP/1.1\r\nHost: front.example\r\nX-Forwarded-For: 10.0.0.1\r\n"
      "Connection: keep-alive, X-Private\r\nX-Private: p\r\nTE: trailers\r\nKeep-Alive: 5\r\n"
      "Proxy-Authorization: Basic c2VjcmV0\r\nUpgrade: h2c\r\nX-Keep: k\r\n\r\n");
  EXPECT_THAT(reply, EndsWith("\r\n\r\nok"));
  ASSERT_EQ(1u, backend.Requests().size());
  const std::string seen = backend.Requests()[0];
  EXPECT_THAT(seen, StartsWith("GET /svc/x?y=1 HTTP/1.0\r\nX-Forwarded-For: 10.0.0.1, 127.0.0.1\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\nHost: front.example\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\nX-Keep: k\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\nConnection: close\r\n"));
  // Hop-by-hop fields and those listed in Connection are dropped. "keep-alive" also checks that
  // the client's Connection value was replaced, not copied.
  for (const char* gone : {"X-Private", "TE:", "Keep-Alive", "Proxy-Authorization", "Upgrade",
                           "keep-alive"})
    EXPECT_THAT(seen, Not(HasSubstr(gone))) << gone;
}

TEST(HTTPRelayTest, BodiesAreForwardedByLengthChunksUndoneAndNoLengthMeansNone) {
  RecordingBackend backend;
  RelayHost relay({{"^/b/", Backend(backend, "/in/")}});
  // Only the 5 announced bytes "hello" are forwarded. The appended GET is not sent on as a request
  // of its own, as the count of 3 at 389 shows.
  testsupport::RawExchange(relay.Port(), "POST /b/one HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloGET /smuggled HTTP/1.1\r\n\r\n");
  // Chunks of 3 and 4 bytes give 7. The ";x=y" extension and the trailer field are dropped, and
  // the body goes out with Content-Length: 7.
  testsupport::RawExchange(relay.Port(), "PUT /b/two HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3\r\nabc\r\n4;x=y\r\ndefg\r\n0\r\nTrailer-Field: t\r\n\r\n");
  const auto start = Clock::now();
  // A GET without length is forwarded at once, not after a time-out.
  EXPECT_THAT(testsupport::RawExchange(relay.Port(), "GET /b/three HTTP/1.1\r\nHost: a\r\n\r\n"), EndsWith("ok"));
  // The relay's header timeout is 2 s, so waiting for a body that never comes would exceed this
  // bound.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  const std::vector<std::string> seen = backend.Requests();
  ASSERT_EQ(3u, seen.size());
  EXPECT_THAT(seen[0], StartsWith("POST /in/one HTTP/1.0\r\n"));
  EXPECT_THAT(seen[0], HasSubstr("\r\nContent-Length: 5\r\n"));
  EXPECT_THAT(seen[0], EndsWith("\r\n\r\nhello"));
  EXPECT_THAT(seen[1], StartsWith("PUT /in/two HTTP/1.0\r\n"));
  EXPECT_THAT(seen[1], HasSubstr("\r\nContent-Length: 7\r\n"));
  EXPECT_THAT(seen[1], Not(HasSubstr("chunked")));
  EXPECT_THAT(seen[1], EndsWith("\r\n\r\nabcdefg"));
  EXPECT_THAT(seen[2], EndsWith("\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(seen[2], Not(HasSubstr("Content-Length")));
}

TEST(HTTPRelayTest, HostileRequestsAreRefusedAndNeverReachTheTarget) {
  RecordingBackend backend;
  RelayHost relay({{"/app/(.*)", Backend(backend, "/svc/$1")}}, 100);
  // The limit set at 403 is 100 bytes: Content-Length 101 and the hex chunk size 65 (101) are each
  // one over it. 18446744073709551617 exceeds the unsigned 64-bit range.
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET /other HTTP/1.1\r\nHost: a\r\n\r\n", " 404 "},
      {"GET /app/x%0D%0AX-Injected:%201 HTTP/1.1\r\nHost: a\r\n\r\n", " 400 "},
      {"GET /app/%2F..%2F..%2Fetc/passwd HTTP/1.1\r\nHost: a\r\n\r\n", " 400 "},
      {"GET /app/../secret HTTP/1.1\r\nHost: a\r\n\r\n", " 400 "},
      {"GET /app/%2e%2E/secret HTTP/1.1\r\nHost: a\r\n\r\n", " 400 "},
      {"GET /app/a%00b HTTP/1.1\r\nHost: a\r\n\r\n", " 400 "},
      {"GET /app/a b HTTP/1.1\r\nHost: a\r\n\r\n", " 400 "},
      {"POST /app/x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", " 400 "},
      {"POST /app/x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", " 400 "},
      {"POST /app/x HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551617\r\n\r\n", " 400 "},
      {"GET /app/x HTTP/1.1\r\nHost: a\r\nX-Folded: a\r\n b\r\n\r\n", " 400 "},
      {"POST /app/x HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n", " 413 "},
      {"POST /app/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'c') + "\r\n0\r\n\r\n", " 413 "},
      {"GET /app/x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", " 431 "},
  };
  // Only the status line is checked. 428 then shows that no case reached the backend.
  for (const auto& each : cases) {
    SCOPED_TRACE(each.request.substr(0, 80));
    const std::string reply = testsupport::RawExchange(relay.Port(), each.request);
    EXPECT_THAT(reply.substr(0, reply.find("\r\n")), HasSubstr(each.status));
  }
  EXPECT_TRUE(backend.Requests().empty());
}

TEST(HTTPRelayTest, TheClientNeverChoosesTheTargetHost) {
  RecordingBackend backend;
  // The second rule takes its host from the request's own path.
  RelayHost relay({{"/app/(.*)", Backend(backend, "/svc/$1")},
                   {"/open/([^/]*)/(.*)", "http://$1/$2"}});
  // The absolute form's authority is ignored; the rule's host is used.
  EXPECT_THAT(testsupport::RawExchange(relay.Port(), "GET http://elsewhere.invalid/app/x HTTP/1.1\r\nHost: elsewhere.invalid\r\n\r\n"),
              EndsWith("ok"));
  ASSERT_EQ(1u, backend.Requests().size());
  EXPECT_THAT(backend.Requests()[0], StartsWith("GET /svc/x HTTP/1.0\r\n"));
  // A rule whose host comes from the request was refused when set.
  const std::string open = testsupport::RawExchange(relay.Port(), "GET /open/127.0.0.1:" + std::to_string(backend.Port()) +
                                                      "/x HTTP/1.1\r\nHost: a\r\n\r\n");
  // Such a rule is unavailable, so the path answers 404 as if no rule matched, and the backend
  // count stays at 1.
  EXPECT_THAT(open, StartsWith("HTTP/1.1 404 "));
  EXPECT_EQ(1u, backend.Requests().size());
}

TEST(HTTPRelayTest, RulesAreTriedInCaselessPatternOrderAndMethodsKept) {
  RecordingBackend backend;
  // The map passes "/B" first (byte order), yet "/a/B" is rewritten by "/a" to "/from-a/B". This
  // shows the relay orders patterns caselessly; the other two requests keep their methods.
  RelayHost relay({{"/B", Backend(backend, "/from-B")}, {"/a", Backend(backend, "/from-a")}});
  testsupport::RawExchange(relay.Port(), "PATCH /a/B HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nz");
  testsupport::RawExchange(relay.Port(), "HEAD /B HTTP/1.1\r\nHost: a\r\n\r\n");
  testsupport::RawExchange(relay.Port(), "OPTIONS /a HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::vector<std::string> seen = backend.Requests();
  ASSERT_EQ(3u, seen.size());
  EXPECT_THAT(seen[0], StartsWith("PATCH /from-a/B HTTP/1.0\r\n"));
  EXPECT_THAT(seen[1], StartsWith("HEAD /from-B HTTP/1.0\r\n"));
  EXPECT_THAT(seen[2], StartsWith("OPTIONS /from-a HTTP/1.0\r\n"));
}

TEST(HTTPRelayTest, TargetDownGives502AndTooSlowGives504) {
  sockettest::RefusingPort down;
  RecordingBackend slow(2500);
  // A target timeout of 1 s against a backend that answers after 2500 ms.
  RelayHost relay({{"/down", "http://127.0.0.1:" + std::to_string(down.port) + "/"},
                   {"/slow", Backend(slow, "/")}},
                  -1, 1);
  EXPECT_THAT(testsupport::RawExchange(relay.Port(), "GET /down HTTP/1.1\r\nHost: a\r\n\r\n"), StartsWith("HTTP/1.1 502 "));
  const auto start = Clock::now();
  EXPECT_THAT(testsupport::RawExchange(relay.Port(), "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"), StartsWith("HTTP/1.1 504 "));
  // The 504 arrives well before the slow backend's reply would.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2400));
}

TEST(HTTPRelayTest, FilesFromNginxArriveWhole) {
  peertest::Nginx nginx("");
  ASSERT_TRUE(nginx.Ready());
  std::string big;
  // At least 3 MiB (3u << 20 bytes), so the body passes through the relay in many reads.
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  std::ofstream(nginx.Root() + "/big.txt") << big;
  RelayHost relay({{"^/files/(.*)", "http://127.0.0.1:" + std::to_string(nginx.PlainPort()) + "/$1"}});
  const std::string reply = testsupport::RawExchange(relay.Port(), "GET /files/big.txt HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nServer: nginx"));
  ASSERT_NE(std::string::npos, reply.find("\r\n\r\n"));
  EXPECT_EQ(big, reply.substr(reply.find("\r\n\r\n") + 4));
  // nginx saw the HTTP/1.0 request with "/files/" replaced by the rule's "/$1".
  EXPECT_THAT(nginx.AccessLog(), HasSubstr("GET /big.txt HTTP/1.0"));
}

}  // namespace
