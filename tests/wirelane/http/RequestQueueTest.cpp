// Tests of the request queue with its framing rules, against curl and raw loopback sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/RequestQueue.h"
#include "wirelane/http/RequestFramingInternal.h"
#include "wirelane/http/HttpServerTestSupport.h"

namespace {

using corvane::platform::kQueueAborted;
using corvane::platform::kQueueEndOfBody;
using corvane::platform::kQueueSuccess;
using corvane::platform::ReceivedRequest;
using corvane::platform::RequestQueue;
using corvane::platform::RequestQueues;
using corvane::platform::RequestQueueSettings;
using servertest::Curl;
using testing::HasSubstr;
using testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Counts the entries in /proc/self/fd. The count includes "." and ".." and the descriptor opened
// here, so it is only meaningful when compared with another call made the same way, as the two
// load tests do before and after their server's scope.
int OpenDescriptors() {
  int count = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  while (::readdir(folder) != nullptr) ++count;
  ::closedir(folder);
  return count;
}

// Both ends of each test connection live in this process: lift the soft
// descriptor limit to the hard one (often 1024 by default).
void RaiseDescriptorLimit() {
  rlimit limit{};
  // Only the soft limit is raised. The hard limit is kept, so this call needs no privilege. If
  // getrlimit fails, nothing changes.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Opens a blocking loopback client to the queue's port and returns its descriptor.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  // The 5 s receive and send timeouts make every later recv or send on this client give up instead
  // of hanging the test when the server never answers or closes.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

void SendText(int fd, const std::string& text) {
  // One send must carry the whole text. MSG_NOSIGNAL turns a write to a connection the server
  // already closed into an error instead of a SIGPIPE that would kill the test process.
  EXPECT_EQ(static_cast<ssize_t>(text.size()), ::send(fd, text.data(), text.size(), MSG_NOSIGNAL));
}

// Everything the server sends until it closes (or 5 s of silence).
std::string ReadToClose(int fd) {
  std::string all;
  char piece[4096];
  ssize_t count;
  while ((count = ::recv(fd, piece, sizeof piece, 0)) > 0) all.append(piece, static_cast<size_t>(count));
  return all;
}

// Reads until text holds `count` complete responses of the echo host.
std::string ReadResponses(int fd, int count) {
  std::string all;
  char piece[4096];
  auto responses = [&] {
    int found = 0;
    // Counts header terminators. Echo bodies hold no CRLF, so each response of the echo host adds
    // exactly one match. For example, four pipelined answers give four.
    for (size_t at = 0; (at = all.find("\r\n\r\n", at)) != std::string::npos; at += 4) ++found;
    return found;
  };
  while (responses() < count) {
    const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    // A close or a timeout stops the wait early, and the caller then finds whatever partial text
    // arrived.
    if (got <= 0) break;
    all.append(piece, static_cast<size_t>(got));
  }
  return all;
}

// A queue on a free loopback port answered by receiving threads that echo
// "<method> <path> <body bytes>" (no body for HEAD).
class QueueServer {
 public:
  // Receiver threads start only after add_url, so each Run call sees the final queue_.
  explicit QueueServer(RequestQueueSettings settings = Defaults(), int threads = 4,
                       const char* prefix = "/") {
    queue_ = RequestQueues().create(settings, RequestFraming::Reader());
    EXPECT_NE(nullptr, queue_);
    // Port 0 lets the system pick a free port; add_url returns the port actually bound.
    port_ = RequestQueues().add_url(queue_, "127.0.0.1", 0, prefix);
    EXPECT_GT(port_, 0);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~QueueServer() {
    // close must come first: it makes each blocked receive return kQueueAborted so the joins below
    // can finish, and destroy runs only once no thread touches queue_.
    RequestQueues().close(queue_);
    for (std::thread& thread : threads_) thread.join();
    RequestQueues().destroy(queue_);
  }
  static RequestQueueSettings Defaults() {
    RequestQueueSettings settings;
    // header_ms of 1500 is the deadline the slow-client test waits out for its 408 answers.
    // max_body of 100000 is why a Content-Length of 100001 is refused with 413.
    settings.header_ms = 1500;
    settings.idle_ms = 3000;
    settings.io_ms = 2000;
    settings.max_body = 100000;
    return settings;
  }
  int Port() const { return port_; }
  int Received() const { return received_; }
  int BrokenBodies() const { return broken_; }
  int Aborted() const { return aborted_; }

 private:
  // Each thread loops until the queue is closed.
  void Run() {
    for (;;) {
      ReceivedRequest request;
      const int result = RequestQueues().receive(queue_, 0, SIZE_MAX, &request);
      if (result == kQueueAborted) {
        ++aborted_;
        return;
      }
      // An unexpected result fails the test and, being an ASSERT in a void function, returns from
      // Run, ending this receiver.
      ASSERT_EQ(kQueueSuccess, result);
      ++received_;
      size_t total = 0;
      char piece[1000];
      size_t read = 0;
      int body = kQueueSuccess;
      // read_body hands out up to 1000 bytes per call while it returns kQueueSuccess. For example,
      // a 5000-byte body arrives in five calls totalling 5000, after which kQueueEndOfBody ends
      // the loop.
      while ((body = RequestQueues().read_body(queue_, request.id, piece, sizeof piece, &read)) ==
             kQueueSuccess)
        total += read;
      // A body that ends in any other way is counted and gets no response, which is why the
      // truncation test reads an empty reply.
      if (body != kQueueEndOfBody) {
        ++broken_;
        continue;
      }
      const std::string echo = request.head.method + " " + request.head.path + " " + std::to_string(total);
      // Content-Length is the echo size even for HEAD. For example, "POST /form 7" is 12 bytes, so
      // the header says 12; a HEAD answer keeps that length but carries no body.
      std::string text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(echo.size()) + "\r\n\r\n";
      if (request.head.method != "HEAD") text += echo;
      size_t sent = 0;
      RequestQueues().send(queue_, request.id, text.data(), text.size(), true, false, &sent);
    }
  }

  RequestQueue* queue_ = nullptr;
  int port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<int> received_{0};
  std::atomic<int> broken_{0};
  std::atomic<int> aborted_{0};
};

TEST(RequestQueueTest, CurlRequestsReachTheHostWithTheirBodies) {
  QueueServer server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  // The query string is dropped from the path the host sees, so "/a/b?x=1" echoes as "/a/b".
  EXPECT_EQ("GET /a/b 0", Curl({base + "/a/b?x=1"}));
  EXPECT_EQ("POST /form 7", Curl({"-d", "a=1&b=2", base + "/form"}));
  // The chunked body is decoded before the host reads it, so the count is the 5 payload bytes, not
  // the chunk framing.
  EXPECT_EQ("PUT /up 5", Curl({"-X", "PUT", "-H", "Transfer-Encoding: chunked", "--data-binary",
                               "hello", base + "/up"}));
  EXPECT_EQ("OPTIONS /o 0", Curl({"-X", "OPTIONS", base + "/o"}));
  EXPECT_THAT(Curl({"-I", base + "/h"}), StartsWith("HTTP/1.1 200 OK"));
  // A body that makes curl wait for 100 Continue.
  const std::string big(5000, 'x');
  // curl waits for the 100 Continue interim answer before sending these 5000 bytes, so this passes
  // only if the queue lets that body flow to read_body.
  EXPECT_EQ("POST /big 5000", Curl({"-H", "Expect: 100-continue", "-d", big, base + "/big"}));
}

TEST(RequestQueueTest, KeptAliveConnectionsServePipelinedRequestsInOrder) {
  QueueServer server;
  const int fd = Connect(server.Port());
  // All four requests go out in one send, so the queue must split them at their framing
  // boundaries, including the 3-byte body of /two.
  SendText(fd, "GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
               "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
               "HEAD /three HTTP/1.1\r\nHost: a\r\n\r\n"
               "GET /four HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string all = ReadResponses(fd, 4);
  const size_t one = all.find("GET /one 0");
  const size_t two = all.find("POST /two 3");
  const size_t four = all.find("GET /four 0");
  ASSERT_NE(std::string::npos, one) << all;
  ASSERT_NE(std::string::npos, two) << all;
  ASSERT_NE(std::string::npos, four) << all;
  EXPECT_LT(one, two);
  EXPECT_LT(two, four);
  // The HEAD answer still counts as one response in ReadResponses, because its header block is
  // sent.
  EXPECT_EQ(std::string::npos, all.find("HEAD /three"));  // no body for HEAD
  // The connection stays usable after the pipelined run.
  SendText(fd, "GET /five HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // Connection: close makes the server end the connection after answering, so ReadToClose returns
  // without waiting for its timeout.
  EXPECT_THAT(ReadToClose(fd), HasSubstr("GET /five 0"));
  ::close(fd);
}

TEST(RequestQueueTest, MalformedRequestsAreAnsweredByTheQueueAndNeverReachTheHost) {
  // The "/app" prefix makes any path outside it, such as /elsewhere, a 404 from the queue.
  QueueServer server(QueueServer::Defaults(), 2, "/app");
  const std::string client_hello("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11);
  const struct {
    std::string bytes;
    const char* status;
  } cases[] = {
      {"\x8f\x11 random \xff\xfe bytes", "400"},
      {client_hello, "400"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "400"},
      {"GET /app HTTP/1.1\rHost: a\r\n\r\n", "400"},
      {"GET /app HTTP/1.1\r\nHost: a\rX: y\r\n\r\n", "400"},
      {std::string("GET /app HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 38), "400"},
      {"POST /app HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"POST /app HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "400"},
      {"POST /app HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", "400"},
      {"POST /app HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", "400"},
      {"POST /app HTTP/1.1\r\nHost: a\r\nContent-Length: -5\r\n\r\n", "400"},
      {"POST /app HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", "400"},
      {"GET /app HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"GET /app HTTP/1.1\r\n\r\n", "400"},
      {"GET /app HTTP/1.1\r\nHost: a\r\nX-Long: a\r\n folded\r\n\r\n", "400"},
      {"POST /app HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", "400"},
      {"GET /app HTTP/1.1 extra\r\nHost: a\r\n\r\n", "400"},
      {"GET app HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"GET /app HTTP/2.0\r\nHost: a\r\n\r\n", "505"},
      {"POST /app HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501"},
      {"POST /app HTTP/1.1\r\nHost: a\r\nContent-Length: 100001\r\n\r\n", "413"},
      {"GET /elsewhere HTTP/1.1\r\nHost: a\r\n\r\n", "404"},
  };
  // Each case uses a fresh connection because the queue answers a malformed request and closes, as
  // ReadToClose relies on.
  for (const auto& each : cases) {
    const int fd = Connect(server.Port());
    SendText(fd, each.bytes);
    EXPECT_THAT(ReadToClose(fd), StartsWith(std::string("HTTP/1.1 ") + each.status))
        << testing::PrintToString(each.bytes);
    ::close(fd);
  }
  // Zero received proves every rejection above was answered by the queue without waking a
  // receiver.
  EXPECT_EQ(0, server.Received());
  // A well-formed request under the prefix still passes.
  const int fd = Connect(server.Port());
  // An HTTP/1.0 request with no Host header is accepted, and its connection ends after the answer
  // so ReadToClose returns.
  SendText(fd, "GET /app/x HTTP/1.0\r\n\r\n");
  EXPECT_THAT(ReadToClose(fd), HasSubstr("GET /app/x 0"));
  ::close(fd);
}

TEST(RequestQueueTest, OneMegabyteHeaderGets431) {
  QueueServer server;
  const int fd = Connect(server.Port());
  // The 1 MiB header is written from another thread because the server may answer 431 and stop
  // reading mid-header. A send on this thread could then block before the reply is ever read. The
  // send result is unchecked because the server may close while it runs.
  std::thread writer([fd] {
    std::string header = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n";
    ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
  });
  EXPECT_THAT(ReadToClose(fd), StartsWith("HTTP/1.1 431"));
  writer.join();
  ::close(fd);
  EXPECT_EQ(0, server.Received());
}

TEST(RequestQueueTest, TruncatedBodiesFailAndAreNeverTakenAsComplete) {
  QueueServer server;
  // The three bodies are a Content-Length of 10 with 3 bytes sent, a chunk of size 5 with 2 bytes
  // sent, and a chunk size that is not hex.
  for (const std::string& request :
       {std::string("POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"),
        std::string("POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"),
        std::string("POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n")}) {
    const int fd = Connect(server.Port());
    SendText(fd, request);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ("", ReadToClose(fd));
    ::close(fd);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Broken bodies are counted by receiver threads after the client side is done, so the count is
  // polled up to a 5 s deadline.
  while (server.BrokenBodies() < 3 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(3, server.BrokenBodies());
}

TEST(RequestQueueTest, SlowClientsAreCutAtTheHeaderDeadlineWhileOthersAreAnswered) {
  RaiseDescriptorLimit();
  const int before = OpenDescriptors();
  {
    QueueServer server(QueueServer::Defaults(), 2);
    std::vector<int> slow;
    // The 500 slow connections each hold a partial request line, which is why the descriptor limit
    // is raised first.
    for (int i = 0; i < 500; ++i) {
      slow.push_back(Connect(server.Port()));
      SendText(slow.back(), "G");
    }
    const auto start = Clock::now();
    // Normal clients are answered promptly while the slow ones dribble.
    for (int round = 0; round < 5; ++round) {
      // MSG_DONTWAIT keeps a full socket buffer from stalling the test. The extra bytes keep each
      // slow header growing without ever completing it.
      for (int fd : slow) ::send(fd, "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      const auto asked = Clock::now();
      const int fd = Connect(server.Port());
      SendText(fd, "GET /quick HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      EXPECT_THAT(ReadToClose(fd), HasSubstr("GET /quick 0"));
      // Each quick request must be answered within 1 s even though 500 incomplete headers are
      // pending on only two receiver threads.
      EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Every slow client is answered 408 and closed once its header time is up.
    for (int fd : slow) {
      EXPECT_THAT(ReadToClose(fd), StartsWith("HTTP/1.1 408"));
      ::close(fd);
    }
    // Five rounds of about 200 ms plus the 1.5 s header deadline fit well inside 8 s.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    // Only the five quick requests reach the host; none of the slow headers does.
    EXPECT_EQ(5, server.Received());
  }
  // Compared after the server is destroyed, so every accepted socket must have been closed by the
  // queue.
  EXPECT_EQ(before, OpenDescriptors());
}

TEST(RequestQueueTest, ManyConcurrentClientsAreAllAnsweredAndDescriptorsReturn) {
  RaiseDescriptorLimit();
  const int before = OpenDescriptors();
  constexpr int kClients = 1000;
  {
    QueueServer server(QueueServer::Defaults(), 4);
    std::vector<int> clients;
    // All 1000 requests are sent before any answer is read, so the queue must hold that many open
    // connections at once.
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(Connect(server.Port()));
      SendText(clients.back(), "GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    int answered = 0;
    for (int i = 0; i < kClients; ++i) {
      const std::string reply = ReadResponses(clients[i], 1);
      // The echoed path ties each reply to its own connection, so a response delivered to the
      // wrong client would not count.
      answered += reply.find("GET /c" + std::to_string(i) + " 0") != std::string::npos;
      ::close(clients[i]);
    }
    EXPECT_EQ(kClients, answered);
  }
  EXPECT_EQ(before, OpenDescriptors());
}

TEST(RequestQueueTest, ClosingTheQueueWakesEveryReceiver) {
  auto server = std::make_unique<QueueServer>(QueueServer::Defaults(), 6);
  // The pause lets all six threads enter receive before the queue is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  // Resetting runs the destructor, whose joins finish only when close wakes every blocked
  // receiver.
  server.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST(RequestQueueTest, PeekingQueueHandsOverConnectionsWithTheHeaderUnread) {
  RequestQueueSettings settings = QueueServer::Defaults();
  // With peek_headers, receive reports the parsed head but leaves the request bytes unread in the
  // socket for whoever detaches it.
  settings.peek_headers = true;
  RequestQueue* queue = RequestQueues().create(settings, RequestFraming::Reader());
  const int port = RequestQueues().add_url(queue, "127.0.0.1", 0, "/");
  ASSERT_GT(port, 0);
  const int client = Connect(port);
  // The header arrives in two pieces; only the whole one is handed over.
  SendText(client, "POST /p HTTP/1.1\r\nHost: a\r\n");
  // The pause makes the two parts of the header arrive separately, so receive must wait for the
  // blank line before handing the request over.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SendText(client, "Content-Length: 3\r\n\r\nabc");
  ReceivedRequest request;
  ASSERT_EQ(kQueueSuccess, RequestQueues().receive(queue, 0, SIZE_MAX, &request));
  EXPECT_EQ("POST", request.head.method);
  // detach hands the connection's descriptor to the caller; a second detach of the same id returns
  // -1.
  const int taken = RequestQueues().detach(queue, request.id);
  ASSERT_GE(taken, 0);
  EXPECT_EQ(-1, RequestQueues().detach(queue, request.id));
  std::string unread;
  char piece[256];
  // 51 is the byte length of the whole request: 18 for the request line, 9 for Host, 19 for
  // Content-Length, 2 for the blank line and 3 for the body.
  while (unread.size() < 51) {
    const ssize_t got = ::recv(taken, piece, sizeof piece, 0);  // blocking again
    if (got <= 0) break;
    unread.append(piece, static_cast<size_t>(got));
  }
  EXPECT_EQ("POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", unread);
  ::close(taken);
  ::close(client);
  // The detached descriptor is closed by the test itself before the queue is closed and destroyed.
  RequestQueues().close(queue);
  RequestQueues().destroy(queue);
}

}  // namespace
