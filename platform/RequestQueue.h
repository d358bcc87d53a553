// The HTTP request queue a server host receives requests from: listeners, framing and connections, driven by the caller's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Sockets.h"

namespace corvane::platform {

// Result codes of the queue operations, the numbers server code compares with.
inline constexpr int kQueueSuccess = 0;
inline constexpr int kQueueOutOfMemory = 8;
inline constexpr int kQueueEndOfBody = 38;          // the request body has been read whole
inline constexpr int kQueueInvalidParameter = 87;   // unknown request id, null argument
inline constexpr int kQueueMoreData = 234;          // the caller's room is too small
inline constexpr int kQueueAborted = 995;           // the queue was closed
inline constexpr int kQueueConnectionInvalid = 1229;  // the peer went away, cut short or too slow

// What a header reader makes of one request header. The queue answers
// `status` itself when it is not 0 and the request never reaches the host.
struct RequestHead {
  int status = 0;                // 0, or 400, 413, 431, 501, 505
  long long content_length = 0;  // body bytes announced (0 when none)
  bool chunked = false;          // the body comes in chunks
  bool keep_alive = false;       // the connection may carry a further request
  bool expect_continue = false;  // "Expect: 100-continue": answer 100 before the body
  bool http11 = false;           // the client speaks HTTP/1.1
  std::string method;            // the method token as sent
  std::string path;              // the raw target's path (no query, not decoded)
};

// The framing rules as the layer above implements them with its header
// parser. Both entries are called on the queue's receiving threads, several
// at once, and must not keep the texts.
struct RequestHeadReader {
  // Looks at the first size bytes of a request whose header is not complete
  // yet: 0 while they can still begin a request, else the status to answer
  // (400 for bytes that are no request line, such as a TLS hello).
  int (*check_start)(const char* data, std::size_t size);
  // Reads a complete header block (request line up to and including the
  // empty line) into *head.
  void (*read_head)(const char* block, std::size_t size, RequestHead* head);
};

// Limits of one queue.
struct RequestQueueSettings {
  int header_ms = 10000;               // a request header must arrive whole within this (408)
  int idle_ms = 15000;                 // a kept-alive connection without a new request is closed after this
  int io_ms = 30000;                   // each wait of a body read or response write
  std::size_t max_header = 65536;      // longer header blocks get 431
  long long max_body = 16LL << 20;     // longer bodies get 413
  std::size_t max_connections = 4096;  // connections beyond this are closed at once
  // The queue only looks at arriving headers (peeking; the bytes stay in the
  // socket) and receivers take connections over whole with detach, for hosts
  // that read requests themselves once they are complete.
  bool peek_headers = false;
  // Receives one log line (without line end) for every refusal; may be null.
  // Called on receiving threads, several at once.
  void (*log)(const char* line) = nullptr;
};

// Room a received request takes besides its header text, for receivers that
// size their room as a request structure (see receive).
inline constexpr std::size_t kRequestStructureSize = 1024;

// One request handed to a receiver.
struct ReceivedRequest {
  std::size_t size_needed = 0;  // kRequestStructureSize + header size
  std::uint64_t id = 0;    // names the request in read_body and send
  std::string header;      // the header block as received
  RequestHead head;        // what the reader made of it
  Ipv4Endpoint peer;       // the client's address
  Ipv4Endpoint local;      // the address the client connected to
};

struct RequestQueue;  // opaque

// The request queue operations. A queue listens on every host:port of its
// URLs. A receive call waits for the next request whose header is complete:
// one receiving thread at a time waits for readiness of the listeners and of
// every connection whose header is still arriving (so a slow client costs a
// descriptor and some memory, never a thread); the others wait for it to
// hand them requests. The queue has no threads of its own: nothing happens
// while no thread receives. A received request belongs to its receiver until
// its last send; its body is read and its response written on the
// receiver's thread, each wait bounded by io_ms. After the last send the
// connection goes back to the queue with any bytes the client sent ahead
// (pipelining), unless the request or the sender asked to close it.
//
// The queue answers by itself: 404 for paths no URL prefix covers, and the
// status the reader gives for malformed headers; 408 for a header that did
// not arrive within header_ms; 431 for a header longer than max_header; 413
// for a body longer than max_body. Such requests never reach a receiver.
// All entries may be called from several threads at once.
struct RequestQueueApi {
  // A new queue with no URLs (the reader's entries are copied). Null when
  // memory or descriptors run out.
  RequestQueue* (*create)(const RequestQueueSettings& settings, const RequestHeadReader& reader);
  // Adds a URL: listens on host:port (the first URL for that pair opens the
  // listener; port 0 takes a free port) and serves requests whose raw path
  // begins with prefix (ASCII case ignored; "/" covers all). Returns the port
  // listened on, or -1 with the reason in the thread's system error.
  int (*add_url)(RequestQueue* queue, const char* host, int port, const char* prefix);
  // With id 0, waits for the next request and fills *request. When the
  // request needs more than room bytes (size_needed), only id and
  // size_needed are filled and the result is kQueueMoreData: the request is
  // the caller's all the same, and a further call with its id and a large
  // enough room fills the rest. kQueueSuccess, or kQueueAborted once the
  // queue is closed (also for receivers already waiting),
  // kQueueInvalidParameter for null arguments or an unknown id.
  int (*receive)(RequestQueue* queue, std::uint64_t id, std::size_t room,
                 ReceivedRequest* request);
  // Copies the head of received request id into *head (for the response
  // writer); keep_alive is false once the connection cannot be kept (a
  // client still waiting for 100 Continue). kQueueSuccess or
  // kQueueInvalidParameter.
  int (*describe)(RequestQueue* queue, std::uint64_t id, RequestHead* head);
  // Reads up to size bytes of the body of request id (chunks undone; a 100
  // Continue goes out first when the client waits for it). kQueueSuccess
  // with *read > 0; kQueueEndOfBody when the body has been read whole;
  // kQueueConnectionInvalid when the client closed early, sent a malformed
  // chunk or stayed silent for io_ms (the connection is then closed), or
  // when a chunked body passes max_body (413 is then answered).
  int (*read_body)(RequestQueue* queue, std::uint64_t id, char* buffer, std::size_t size,
                   std::size_t* read);
  // Writes size bytes of the response to request id. last: this is the end
  // of the response; close: the connection ends after it (whatever the
  // request asked). kQueueSuccess with *sent = size, or
  // kQueueConnectionInvalid (the connection is then closed and the request
  // finished). Unread body bytes are read and dropped before the connection
  // is reused (up to max_body; beyond, it is closed).
  int (*send)(RequestQueue* queue, std::uint64_t id, const char* data, std::size_t size, bool last,
              bool close, std::size_t* sent);
  // Takes the connection of received request id out of the queue (whose
  // header is then still unread in it, when peek_headers is set) and hands
  // its descriptor, blocking again, to the caller, who closes it. -1 for an
  // unknown id.
  int (*detach)(RequestQueue* queue, std::uint64_t id);
  // Stops the queue: listeners and waiting connections are closed, and every
  // receiver returns kQueueAborted. Requests already received may still be
  // answered; their connections are then closed.
  void (*close)(RequestQueue* queue);
  // Releases a closed queue. No call on it may be running or follow.
  void (*destroy)(RequestQueue* queue);
};

// The table carried by epoll. Lives for the whole process.
const RequestQueueApi& RequestQueues();

}  // namespace corvane::platform
