// The request queue over non-blocking sockets and epoll, driven entirely by the receiving threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/RequestQueue.h"
#include "platform/SystemError.h"

namespace corvane::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadPiece = 16384;
constexpr std::size_t kMaxChunkLine = 4096;    // chunk-size line with extensions
constexpr std::size_t kMaxTrailer = 16384;     // trailer fields after the last chunk
constexpr std::size_t kMaxDrain = 1 << 20;     // bytes dropped after a refusal before closing
constexpr int kDrainMs = 1000;                 // time a refused client gets to read the answer
constexpr int kPollMs = 100;                   // the waiting thread looks at deadlines this often
constexpr std::uint64_t kWakeTag = 0;          // epoll data of the wake-up event descriptor

enum class State { kReading, kReady, kHanded, kDraining };

struct Connection {
  int fd = -1;
  Ipv4Endpoint peer;
  Ipv4Endpoint local;
  std::size_t listener = 0;
  State state = State::kReading;
  bool registered = false;  // in the epoll set
  bool idle = false;        // kept alive, no byte of the next request yet
  Clock::time_point deadline;
  std::string buffer;       // received, not yet consumed
  std::size_t drained = 0;

  // The request being received or answered.
  std::string header;
  RequestHead head;
  std::uint64_t id = 0;
  long long body_left = 0;   // length mode: bytes still to read; chunked: of the current chunk
  long long body_total = 0;  // chunked: bytes of all chunks so far
  bool body_done = true;
  bool chunk_data = false;   // chunked: inside a chunk's data
  bool continue_sent = false;
};

struct Listener {
  int fd = -1;
  std::uint32_t address = 0;
  int port = 0;
};

struct Url {
  std::size_t listener = 0;
  std::string prefix;
};

}  // namespace

struct RequestQueue {
  RequestQueueSettings settings;
  RequestHeadReader reader{};
  int epoll_fd = -1;
  int wake_fd = -1;

  std::mutex lock;
  std::condition_variable changed;
  bool closed = false;
  bool polling = false;
  bool shut = false;  // listeners and waiting connections released
  std::vector<Listener> listeners;
  std::vector<Url> urls;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections;
  std::deque<Connection*> ready;
  std::unordered_map<std::uint64_t, Connection*> handed;
  std::uint64_t next_id = 1;
  Clock::time_point last_sweep;
};

namespace {

void Log(RequestQueue& queue, const std::string& line) {
  if (queue.settings.log != nullptr) queue.settings.log(line.c_str());
}

std::string PeerText(const Connection& connection) {
  char text[kDottedAddressSize];
  Sockets().format_dotted(connection.peer.address, text);
  return std::string(text) + ":" + std::to_string(connection.peer.port);
}

const char* ReasonOf(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// Waits until fd can be read (or written); false after limit_ms or on error.
bool WaitFor(int fd, short events, int limit_ms) {
  pollfd ready{fd, events, 0};
  for (;;) {
    const int result = ::poll(&ready, 1, limit_ms);
    if (result > 0) return true;
    if (result == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Writes everything; waits up to limit_ms each time the socket is full.
bool WriteAll(int fd, const char* data, std::size_t size, int limit_ms) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, limit_ms))
      continue;
    return false;
  }
  return true;
}

// Receives what the socket holds into the connection's buffer (at most
// limit bytes in all). 1: bytes came; 0: the peer closed; -1: nothing
// there now; -2: error.
int ReceiveSome(Connection& connection, std::size_t limit) {
  const std::size_t room = std::min(kReadPiece, limit > connection.buffer.size()
                                                    ? limit - connection.buffer.size()
                                                    : std::size_t{1});
  const std::size_t old = connection.buffer.size();
  connection.buffer.resize(old + room);
  ssize_t got;
  do {
    got = ::recv(connection.fd, connection.buffer.data() + old, room, 0);
  } while (got < 0 && errno == EINTR);
  connection.buffer.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
  if (got > 0) return 1;
  if (got == 0) return 0;
  return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
}

// Receives into the buffer on a receiving thread, waiting up to io_ms.
bool FillBuffer(RequestQueue& queue, Connection& connection, std::size_t limit) {
  for (;;) {
    const int result = ReceiveSome(connection, limit);
    if (result == 1) return true;
    if (result != -1) return false;
    if (!WaitFor(connection.fd, POLLIN, queue.settings.io_ms)) return false;
  }
}

// Where the header block in text ends (after its empty line), or 0.
std::size_t HeaderEnd(const std::string& text) {
  std::size_t at = 0;
  while ((at = text.find('\n', at)) != std::string::npos) {
    ++at;
    if (at < text.size() && text[at] == '\n') return at + 1;
    if (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n') return at + 2;
  }
  return 0;
}

bool PrefixCovers(const std::string& prefix, const std::string& path) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(prefix[i]);
    const auto b = static_cast<unsigned char>(path[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

void Unregister(RequestQueue& queue, Connection& connection);

// Removes the connection from the queue and closes it. Called under the lock.
void Release(RequestQueue& queue, Connection* connection) {
  if (connection->id != 0) queue.handed.erase(connection->id);
  // Closing alone does not leave the epoll set while a child process being
  // started still holds a copy of the descriptor; its events would then
  // name a connection that is gone.
  Unregister(queue, *connection);
  ::close(connection->fd);
  queue.connections.erase(connection);
}

void Register(RequestQueue& queue, Connection& connection) {
  if (connection.registered) return;
  epoll_event event{};
  // Peeked bytes stay readable: only new arrivals may wake the loop then.
  const bool peeking = queue.settings.peek_headers && connection.state == State::kReading;
  event.events = EPOLLIN | EPOLLRDHUP | (peeking ? EPOLLET : 0u);
  event.data.ptr = &connection;
  if (::epoll_ctl(queue.epoll_fd, EPOLL_CTL_ADD, connection.fd, &event) == 0)
    connection.registered = true;
}

void Unregister(RequestQueue& queue, Connection& connection) {
  if (!connection.registered) return;
  ::epoll_ctl(queue.epoll_fd, EPOLL_CTL_DEL, connection.fd, nullptr);
  connection.registered = false;
}

// Answers status for the queue, ends the sending side and keeps the
// connection a moment to drop what the client still sends, so the answer is
// not lost to a reset. Called by the connection's owner, under the lock.
void Refuse(RequestQueue& queue, Connection& connection, int status, const std::string& why) {
  Log(queue, "Request from " + PeerText(connection) + " refused with " + std::to_string(status) +
                 ": " + why);
  const std::string body = std::string("<html>") + ReasonOf(status) + "</html>";
  const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) +
                           "\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // The answer is small: it fits the socket's send buffer, so waiting is
  // bounded by a short time only.
  WriteAll(connection.fd, text.data(), text.size(), 200);
  ::shutdown(connection.fd, SHUT_WR);
  connection.state = State::kDraining;
  connection.buffer.clear();
  connection.buffer.shrink_to_fit();
  connection.drained = 0;
  connection.deadline = Clock::now() + std::chrono::milliseconds(kDrainMs);
  Register(queue, connection);
}

enum class Verdict { kIncomplete, kReady, kRefused };

// Looks at the buffered bytes of a connection whose header is arriving: a
// complete header becomes the request (state kReady), bad bytes are refused.
// Called by the connection's owner, under the lock.
Verdict Examine(RequestQueue& queue, Connection& connection) {
  if (connection.buffer.empty()) return Verdict::kIncomplete;
  if (connection.idle) {
    connection.idle = false;
    connection.deadline = Clock::now() + std::chrono::milliseconds(queue.settings.header_ms);
  }
  const std::size_t end = HeaderEnd(connection.buffer);
  if (end == 0 || end > queue.settings.max_header) {
    if (connection.buffer.size() > queue.settings.max_header || end > queue.settings.max_header) {
      Refuse(queue, connection, 431, "header longer than " +
                                         std::to_string(queue.settings.max_header) + " bytes");
      return Verdict::kRefused;
    }
    const int status = queue.reader.check_start(connection.buffer.data(), connection.buffer.size());
    if (status != 0) {
      Refuse(queue, connection, status, "bytes that begin no request line");
      return Verdict::kRefused;
    }
    return Verdict::kIncomplete;
  }
  RequestHead head;
  queue.reader.read_head(connection.buffer.data(), end, &head);
  if (head.status != 0) {
    Refuse(queue, connection, head.status, "malformed request header");
    return Verdict::kRefused;
  }
  if (!head.chunked && head.content_length > queue.settings.max_body) {
    Refuse(queue, connection, 413,
           "body of " + std::to_string(head.content_length) + " bytes announced");
    return Verdict::kRefused;
  }
  bool covered = false;
  for (const Url& url : queue.urls)
    covered = covered || (url.listener == connection.listener && PrefixCovers(url.prefix, head.path));
  if (!covered) {
    Refuse(queue, connection, 404, "no URL covers " + head.path.substr(0, 200));
    return Verdict::kRefused;
  }
  connection.header.assign(connection.buffer, 0, end);
  connection.buffer.erase(0, end);
  connection.head = std::move(head);
  connection.body_done = !connection.head.chunked && connection.head.content_length == 0;
  connection.body_left = connection.head.chunked ? 0 : connection.head.content_length;
  connection.body_total = 0;
  connection.chunk_data = false;
  connection.continue_sent = false;
  connection.state = State::kReady;
  Unregister(queue, connection);
  queue.ready.push_back(&connection);
  queue.changed.notify_one();
  return Verdict::kReady;
}

// Closes listeners and every connection nobody is answering. Under the lock,
// with no thread polling.
void ShutDown(RequestQueue& queue) {
  if (queue.shut) return;
  queue.shut = true;
  for (Listener& listener : queue.listeners) {
    ::epoll_ctl(queue.epoll_fd, EPOLL_CTL_DEL, listener.fd, nullptr);
    ::close(listener.fd);
  }
  queue.ready.clear();
  std::vector<Connection*> idle;
  for (auto& [pointer, owned] : queue.connections) {
    if (pointer->state != State::kHanded) idle.push_back(pointer);
  }
  for (Connection* connection : idle) Release(queue, connection);
}

void AcceptAll(RequestQueue& queue, std::size_t index) {
  const int listener = queue.listeners[index].fd;
  for (;;) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        Log(queue, std::string("Cannot accept a connection: ") + SystemErrorText(errno));
      return;
    }
    std::lock_guard<std::mutex> hold(queue.lock);
    if (queue.connections.size() >= queue.settings.max_connections) {
      ::close(fd);
      Log(queue, "Connection refused: " + std::to_string(queue.connections.size()) +
                     " connections open");
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->peer = Ipv4Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length);
    connection->local = Ipv4Endpoint{ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
    connection->listener = index;
    connection->deadline = Clock::now() + std::chrono::milliseconds(queue.settings.header_ms);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Connection* pointer = connection.get();
    queue.connections.emplace(pointer, std::move(connection));
    Register(queue, *pointer);
  }
}

// Reads what arrived on a connection in the waiting set. Called by the
// polling thread.
void OnReadable(RequestQueue& queue, Connection& connection) {
  if (connection.state == State::kDraining) {
    for (;;) {
      char sink[kReadPiece];
      const ssize_t got = ::recv(connection.fd, sink, sizeof sink, 0);
      if (got > 0) {
        connection.drained += static_cast<std::size_t>(got);
        if (connection.drained <= kMaxDrain) continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      std::lock_guard<std::mutex> hold(queue.lock);
      Release(queue, &connection);
      return;
    }
  }
  int result;
  // A little beyond the header limit, so an over-long header is recognised.
  const std::size_t limit = queue.settings.max_header + kReadPiece;
  if (queue.settings.peek_headers) {
    // Everything the socket holds, left in it for the host.
    connection.buffer.resize(limit);
    ssize_t got;
    do {
      got = ::recv(connection.fd, connection.buffer.data(), limit, MSG_PEEK);
    } while (got < 0 && errno == EINTR);
    connection.buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    result = got > 0 ? 1 : got == 0 ? 0 : (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
  } else {
    while ((result = ReceiveSome(connection, limit)) == 1 && connection.buffer.size() < limit) {
    }
  }
  std::lock_guard<std::mutex> hold(queue.lock);
  const Verdict verdict = Examine(queue, connection);
  if (verdict == Verdict::kIncomplete && (result == 0 || result == -2)) Release(queue, &connection);
}

// Refuses or closes the connections whose deadline passed. Called by the
// polling thread, under the lock.
void Sweep(RequestQueue& queue) {
  const auto now = Clock::now();
  if (now - queue.last_sweep < std::chrono::milliseconds(kPollMs / 2)) return;
  queue.last_sweep = now;
  std::vector<Connection*> late;
  for (auto& [pointer, owned] : queue.connections) {
    if ((pointer->state == State::kReading || pointer->state == State::kDraining) &&
        pointer->deadline <= now)
      late.push_back(pointer);
  }
  for (Connection* connection : late) {
    if (connection->state == State::kReading && !connection->buffer.empty()) {
      Refuse(queue, *connection, 408,
             "header not complete within " + std::to_string(queue.settings.header_ms) + " ms");
    } else {
      Release(queue, connection);
    }
  }
}

// One round of waiting for readiness, by the one polling thread.
void PollOnce(RequestQueue& queue) {
  epoll_event events[64];
  const int count = ::epoll_wait(queue.epoll_fd, events, 64, kPollMs);
  for (int i = 0; i < count; ++i) {
    const std::uint64_t tag = events[i].data.u64;
    if (tag == kWakeTag) {
      std::uint64_t value;
      [[maybe_unused]] const ssize_t got = ::read(queue.wake_fd, &value, sizeof value);
      continue;
    }
    if ((tag & 1) != 0) {
      AcceptAll(queue, static_cast<std::size_t>(tag >> 1));
      continue;
    }
    OnReadable(queue, *static_cast<Connection*>(events[i].data.ptr));
  }
  std::lock_guard<std::mutex> hold(queue.lock);
  Sweep(queue);
}

RequestQueue* Create(const RequestQueueSettings& settings, const RequestHeadReader& reader) {
  if (reader.check_start == nullptr || reader.read_head == nullptr) return nullptr;
  auto queue = std::unique_ptr<RequestQueue>(new (std::nothrow) RequestQueue);
  if (!queue) return nullptr;
  queue->settings = settings;
  queue->reader = reader;
  queue->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  queue->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (queue->epoll_fd < 0 || queue->wake_fd < 0) {
    if (queue->epoll_fd >= 0) ::close(queue->epoll_fd);
    if (queue->wake_fd >= 0) ::close(queue->wake_fd);
    return nullptr;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeTag;
  ::epoll_ctl(queue->epoll_fd, EPOLL_CTL_ADD, queue->wake_fd, &event);
  return queue.release();
}

int AddUrl(RequestQueue* queue, const char* host, int port, const char* prefix) {
  if (queue == nullptr || host == nullptr || prefix == nullptr || port < 0 || port > 65535) {
    SetLastSystemError(EINVAL);
    return -1;
  }
  std::uint32_t address = 0;
  if (*host != '\0' && std::strcmp(host, "*") != 0 && std::strcmp(host, "+") != 0 &&
      Sockets().resolve(host, &address, nullptr) != 0) {
    SetLastSystemError(EADDRNOTAVAIL);
    return -1;
  }
  std::lock_guard<std::mutex> hold(queue->lock);
  if (queue->closed) {
    SetLastSystemError(EBADF);
    return -1;
  }
  std::size_t index = queue->listeners.size();
  for (std::size_t i = 0; i < queue->listeners.size(); ++i) {
    if (queue->listeners[i].address == address && port != 0 && queue->listeners[i].port == port)
      index = i;
  }
  if (index == queue->listeners.size()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    local.sin_addr.s_addr = htonl(address);
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      const int error = errno;
      ::close(fd);
      SetLastSystemError(error);
      return -1;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = (static_cast<std::uint64_t>(index) << 1) | 1;
    ::epoll_ctl(queue->epoll_fd, EPOLL_CTL_ADD, fd, &event);
    queue->listeners.push_back(Listener{fd, address, ntohs(local.sin_port)});
  }
  queue->urls.push_back(Url{index, prefix});
  return queue->listeners[index].port;
}

// Fills *request from a handed-out connection, or only its id and size
// when room is too small.
int Fill(Connection& connection, std::size_t room, ReceivedRequest* request) {
  request->id = connection.id;
  request->size_needed = kRequestStructureSize + connection.header.size();
  if (request->size_needed > room) return kQueueMoreData;
  request->header = connection.header;
  request->head = connection.head;
  request->peer = connection.peer;
  request->local = connection.local;
  return kQueueSuccess;
}

int Receive(RequestQueue* queue, std::uint64_t id, std::size_t room, ReceivedRequest* request) {
  if (queue == nullptr || request == nullptr) return kQueueInvalidParameter;
  std::unique_lock<std::mutex> hold(queue->lock);
  if (id != 0) {
    const auto found = queue->handed.find(id);
    return found == queue->handed.end() ? kQueueInvalidParameter : Fill(*found->second, room, request);
  }
  for (;;) {
    if (queue->closed) {
      if (!queue->polling) ShutDown(*queue);
      return kQueueAborted;
    }
    if (!queue->ready.empty()) {
      Connection* connection = queue->ready.front();
      queue->ready.pop_front();
      connection->state = State::kHanded;
      connection->id = queue->next_id++;
      queue->handed.emplace(connection->id, connection);
      // Someone else takes over the waiting.
      queue->changed.notify_one();
      return Fill(*connection, room, request);
    }
    if (!queue->polling) {
      queue->polling = true;
      hold.unlock();
      PollOnce(*queue);
      hold.lock();
      queue->polling = false;
      continue;
    }
    queue->changed.wait(hold);
  }
}

int Describe(RequestQueue* queue, std::uint64_t id, RequestHead* head) {
  if (queue == nullptr || head == nullptr) return kQueueInvalidParameter;
  std::lock_guard<std::mutex> hold(queue->lock);
  const auto found = queue->handed.find(id);
  if (found == queue->handed.end()) return kQueueInvalidParameter;
  const Connection& connection = *found->second;
  *head = connection.head;
  // A client still waiting for "100 Continue" is answered and closed (see
  // Finish), so the writer must not promise the connection.
  if (connection.head.expect_continue && !connection.continue_sent && !connection.body_done)
    head->keep_alive = false;
  return kQueueSuccess;
}

// The handed-out connection of request id, or null.
Connection* Handed(RequestQueue* queue, std::uint64_t id) {
  std::lock_guard<std::mutex> hold(queue->lock);
  const auto found = queue->handed.find(id);
  return found == queue->handed.end() ? nullptr : found->second;
}

// Ends a request whose connection cannot go on.
void Drop(RequestQueue* queue, Connection* connection) {
  std::lock_guard<std::mutex> hold(queue->lock);
  Release(*queue, connection);
}

// Reads one chunk-size line (or trailer line) from the buffer into line.
bool TakeLine(RequestQueue& queue, Connection& connection, std::string& line, std::size_t limit) {
  for (;;) {
    const std::size_t end = connection.buffer.find('\n');
    if (end != std::string::npos) {
      if (end >= limit) return false;
      line.assign(connection.buffer, 0, end);
      connection.buffer.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (connection.buffer.size() >= limit) return false;
    if (!FillBuffer(queue, connection, connection.buffer.size() + limit)) return false;
  }
}

// Starts the next chunk: its size line, or at the last chunk the trailer.
// 1: inside a chunk; 0: the body ended; -1: malformed or cut; -2: too large.
int NextChunk(RequestQueue& queue, Connection& connection) {
  std::string line;
  if (!TakeLine(queue, connection, line, kMaxChunkLine)) return -1;
  std::size_t at = 0;
  long long size = 0;
  while (at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at]))) {
    if (size > (1LL << 40)) return -2;
    size = size * 16 + (std::isdigit(static_cast<unsigned char>(line[at]))
                            ? line[at] - '0'
                            : std::tolower(static_cast<unsigned char>(line[at])) - 'a' + 10);
    ++at;
  }
  if (at == 0 || (at < line.size() && line[at] != ';' && line[at] != ' ' && line[at] != '\t'))
    return -1;
  if (size == 0) {
    std::size_t trailer = 0;
    for (;;) {
      if (!TakeLine(queue, connection, line, kMaxChunkLine)) return -1;
      if (line.empty()) return 0;
      trailer += line.size();
      if (trailer > kMaxTrailer) return -1;
    }
  }
  connection.body_total += size;
  if (connection.body_total > queue.settings.max_body) return -2;
  connection.body_left = size;
  connection.chunk_data = true;
  return 1;
}

int ReadBody(RequestQueue* queue, std::uint64_t id, char* buffer, std::size_t size,
             std::size_t* read) {
  if (read != nullptr) *read = 0;
  if (queue == nullptr || buffer == nullptr || read == nullptr || size == 0)
    return kQueueInvalidParameter;
  Connection* connection = Handed(queue, id);
  if (connection == nullptr) return kQueueInvalidParameter;
  if (connection->body_done) return kQueueEndOfBody;
  if (connection->head.expect_continue && !connection->continue_sent) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    connection->continue_sent = true;
    if (!WriteAll(connection->fd, kContinue, sizeof kContinue - 1, queue->settings.io_ms)) {
      Drop(queue, connection);
      return kQueueConnectionInvalid;
    }
  }
  if (connection->head.chunked && !connection->chunk_data) {
    const int next = NextChunk(*queue, *connection);
    if (next == 0) {
      connection->body_done = true;
      return kQueueEndOfBody;
    }
    if (next < 0) {
      std::lock_guard<std::mutex> hold(queue->lock);
      if (next == -2) {
        connection->id = 0;
        queue->handed.erase(id);
        Refuse(*queue, *connection, 413, "chunked body longer than " +
                                             std::to_string(queue->settings.max_body) + " bytes");
      } else {
        Log(*queue, "Request body from " + PeerText(*connection) + " malformed or cut short");
        Release(*queue, connection);
      }
      return kQueueConnectionInvalid;
    }
  }
  const std::size_t want =
      static_cast<std::size_t>(std::min<long long>(static_cast<long long>(size), connection->body_left));
  std::size_t got = 0;
  if (!connection->buffer.empty()) {
    got = std::min(want, connection->buffer.size());
    std::memcpy(buffer, connection->buffer.data(), got);
    connection->buffer.erase(0, got);
  } else {
    for (;;) {
      const ssize_t count = ::recv(connection->fd, buffer, want, 0);
      if (count > 0) {
        got = static_cast<std::size_t>(count);
        break;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          WaitFor(connection->fd, POLLIN, queue->settings.io_ms))
        continue;
      Log(*queue, "Request body from " + PeerText(*connection) +
                      (count == 0 ? " cut short" : " not received in time"));
      Drop(queue, connection);
      return kQueueConnectionInvalid;
    }
  }
  connection->body_left -= static_cast<long long>(got);
  if (connection->body_left == 0) {
    if (!connection->head.chunked) {
      connection->body_done = true;
    } else {
      connection->chunk_data = false;
      std::string line;
      if (!TakeLine(*queue, *connection, line, 3) || !line.empty()) {
        Log(*queue, "Request body from " + PeerText(*connection) + " has a malformed chunk");
        Drop(queue, connection);
        return kQueueConnectionInvalid;
      }
    }
  }
  *read = got;
  return kQueueSuccess;
}

// Reads and drops what is left of the request body; false when it cannot be
// done within the body limit.
bool SkipBody(RequestQueue* queue, Connection* connection) {
  char sink[kReadPiece];
  long long skipped = 0;
  for (;;) {
    std::size_t read = 0;
    const int result = ReadBody(queue, connection->id, sink, sizeof sink, &read);
    if (result == kQueueEndOfBody) return true;
    if (result != kQueueSuccess) return false;
    skipped += static_cast<long long>(read);
    if (skipped > queue->settings.max_body) return false;
  }
}

// Gives the connection of a finished request back to the waiting set, or
// closes it gracefully.
void Finish(RequestQueue* queue, Connection* connection, bool keep) {
  const std::uint64_t id = connection->id;
  // A client still waiting for "100 Continue" has not sent its body; an
  // interim answer now would arrive after the final one.
  if (connection->head.expect_continue && !connection->continue_sent && !connection->body_done)
    keep = false;
  if (keep && !connection->body_done && !SkipBody(queue, connection)) {
    // SkipBody has released a connection it found broken.
    if (Handed(queue, id) == nullptr) return;
    keep = false;
  }
  std::lock_guard<std::mutex> hold(queue->lock);
  queue->handed.erase(connection->id);
  connection->id = 0;
  if (queue->closed) {
    Release(*queue, connection);
    return;
  }
  if (!keep) {
    ::shutdown(connection->fd, SHUT_WR);
    connection->state = State::kDraining;
    connection->buffer.clear();
    connection->drained = 0;
    connection->deadline = Clock::now() + std::chrono::milliseconds(kDrainMs);
    Register(*queue, *connection);
    return;
  }
  connection->state = State::kReading;
  connection->idle = true;
  connection->header.clear();
  connection->deadline = Clock::now() + std::chrono::milliseconds(queue->settings.idle_ms);
  if (Examine(*queue, *connection) == Verdict::kIncomplete) Register(*queue, *connection);
}

int Send(RequestQueue* queue, std::uint64_t id, const char* data, std::size_t size, bool last,
         bool close, std::size_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (queue == nullptr || (data == nullptr && size > 0)) return kQueueInvalidParameter;
  Connection* connection = Handed(queue, id);
  if (connection == nullptr) return kQueueInvalidParameter;
  if (size > 0 && !WriteAll(connection->fd, data, size, queue->settings.io_ms)) {
    Log(*queue, "Response to " + PeerText(*connection) + " not taken: " +
                    SystemErrorText(errno == 0 ? ETIMEDOUT : errno));
    Drop(queue, connection);
    return kQueueConnectionInvalid;
  }
  if (sent != nullptr) *sent = size;
  if (last) Finish(queue, connection, !close && connection->head.keep_alive);
  return kQueueSuccess;
}

int Detach(RequestQueue* queue, std::uint64_t id) {
  if (queue == nullptr) return -1;
  std::lock_guard<std::mutex> hold(queue->lock);
  const auto found = queue->handed.find(id);
  if (found == queue->handed.end()) return -1;
  Connection* connection = found->second;
  queue->handed.erase(found);
  Unregister(*queue, *connection);
  const int fd = connection->fd;
  queue->connections.erase(connection);
  // The new owner reads with blocking calls and time-outs of its own.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void Close(RequestQueue* queue) {
  if (queue == nullptr) return;
  std::lock_guard<std::mutex> hold(queue->lock);
  queue->closed = true;
  if (!queue->polling) ShutDown(*queue);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t put = ::write(queue->wake_fd, &one, sizeof one);
  queue->changed.notify_all();
}

void Destroy(RequestQueue* queue) {
  if (queue == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(queue->lock);
    queue->closed = true;
    ShutDown(*queue);
    std::vector<Connection*> rest;
    for (auto& [pointer, owned] : queue->connections) rest.push_back(pointer);
    for (Connection* connection : rest) Release(*queue, connection);
  }
  ::close(queue->epoll_fd);
  ::close(queue->wake_fd);
  delete queue;
}

const RequestQueueApi kEpollQueue = {
    Create, AddUrl, Receive, Describe, ReadBody, Send, Detach, Close, Destroy,
};

}  // namespace

const RequestQueueApi& RequestQueues() { return kEpollQueue; }

}  // namespace corvane::platform
