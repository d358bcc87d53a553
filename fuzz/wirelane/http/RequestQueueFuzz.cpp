// Fuzz target: arbitrary bytes sent as one client's whole input to a request queue with its framing rules.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/RequestQueue.h"
#include "sealvault/Debug.h"
#include "wirelane/http/RequestFramingInternal.h"

namespace {

using corvane::platform::ReceivedRequest;
using corvane::platform::RequestQueue;
using corvane::platform::RequestQueues;

RequestQueue* queue = nullptr;
int port = 0;

// Answers every request after reading its body, as a host would.
void Serve() {
  for (;;) {
    ReceivedRequest request;
    if (RequestQueues().receive(queue, 0, SIZE_MAX, &request) != corvane::platform::kQueueSuccess) return;
    char piece[4096];
    size_t read = 0;
    int result;
    while ((result = RequestQueues().read_body(queue, request.id, piece, sizeof piece, &read)) ==
           corvane::platform::kQueueSuccess) {
    }
    if (result != corvane::platform::kQueueEndOfBody) continue;
    static const char kReply[] = "HTTP/1.1 204 No Content\r\n\r\n";
    size_t sent = 0;
    RequestQueues().send(queue, request.id, kReply, sizeof kReply - 1, true, false, &sent);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Debug::SetLogFile("/dev/null");
  corvane::platform::RequestQueueSettings settings;
  settings.max_body = 65536;
  settings.io_ms = 1000;
  queue = RequestQueues().create(settings, RequestFraming::Reader());
  port = RequestQueues().add_url(queue, "127.0.0.1", 0, "/");
  std::thread(Serve).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The judging functions on their own, on an exactly sized copy.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  corvane::platform::RequestHead head;
  RequestFraming::CheckStart(bytes.data(), bytes.size());
  RequestFraming::ReadHead(bytes.data(), bytes.size(), &head);
  if (size > 65536 || port <= 0) return 0;
  // The same bytes as a client's whole input: the write side ends after
  // them, so an incomplete request ends at once instead of at its deadline.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
  ::close(fd);
  return 0;
}
