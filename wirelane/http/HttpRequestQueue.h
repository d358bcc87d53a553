// HttpRequestQueue: the host's side of a server request queue (creating it, adding URLs, closing it).
#pragma once

#include "wirelane/WirelaneExport.h"

// Limits of a request queue. A request header must arrive whole within
// headerSeconds (else 408) and hold at most maxHeaderBytes (else 431); a body
// may hold at most maxBodyBytes (else 413; at most INT_MAX); a kept-alive connection that sends
// no new request within idleSeconds is closed; each wait while a body is read
// or a response written ends after ioSeconds; connections beyond
// maxConnections are closed at once.
struct HttpQueueSettings {
  int headerSeconds = 10;
  int idleSeconds = 15;
  int ioSeconds = 30;
  int maxHeaderBytes = 65536;
  long long maxBodyBytes = 16LL << 20;
  int maxConnections = 4096;
  // The queue only watches headers arrive (they stay unread in the
  // connection) and the host takes each connection over with
  // DetachHttpRequest once its header is complete: for hosts, such as a
  // relay, that read requests from the connection themselves.
  bool peekHeaders = false;
};

extern "C" {
// A new queue with the given limits (null: the defaults above). Receive from
// it with HttpServerRequest and answer with HttpServerResponse, on as many
// threads as the host likes: the queue has no threads of its own. Null when
// it cannot be made. Release it with DestroyHttpRequestQueue.
WIRELANE_API void* CreateHttpRequestQueue(const HttpQueueSettings* settings);
// Listens on host:port (port 0: a free port; host "" or "*": every address)
// and takes requests whose raw path begins with prefix (ASCII case ignored).
// Returns the port, or -1 with a log line and the reason in errno.
WIRELANE_API int AddHttpQueueUrl(void* queue, const char* host, int port, const char* prefix);
// Takes the connection of received request requestId out of the queue and
// returns its descriptor, which the caller then owns (with peekHeaders the
// request header is still unread in it); -1 for an unknown request.
WIRELANE_API int DetachHttpRequest(void* queue, unsigned long long requestId);
// Stops the queue: waiting receivers return 995 (aborted); requests already
// received may still be answered. Thread-safe.
WIRELANE_API void CloseHttpRequestQueue(void* queue);
// Releases a closed queue once no thread uses it any more; null is ignored.
WIRELANE_API void DestroyHttpRequestQueue(void* queue);
}
