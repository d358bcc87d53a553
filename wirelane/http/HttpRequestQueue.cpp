// HttpRequestQueue: queues made with the header parser's framing rules and the library's log.
#include "wirelane/http/HttpRequestQueue.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/RequestQueue.h"
#include "platform/SystemError.h"
#include "sealvault/Debug.h"
#include "wirelane/http/RequestFramingInternal.h"

namespace {

using corvane::platform::RequestQueue;
using corvane::platform::RequestQueues;

// The log hook handed to every queue as limits.log: each refusal line the queue reports is written
// under the tag "HttpRequestQueue" with a newline added.
void LogRefusal(const char* line) {
  Debug debug("HttpRequestQueue");
  debug.logerror("HttpRequestQueue", __LINE__, "%s\n", line);
}

}  // namespace

// Null settings take the HttpQueueSettings defaults; each time limit is raised to at least one
// second and turned into milliseconds, so headerSeconds 0 or -5 gives 1000 ms and 10 gives 10000
// ms.
void* CreateHttpRequestQueue(const HttpQueueSettings* settings) {
  const HttpQueueSettings given = settings != nullptr ? *settings : HttpQueueSettings();
  corvane::platform::RequestQueueSettings limits;
  limits.header_ms = std::max(1, given.headerSeconds) * 1000;
  limits.idle_ms = std::max(1, given.idleSeconds) * 1000;
  limits.io_ms = std::max(1, given.ioSeconds) * 1000;
  // Header room is at least 1024 bytes: a maxHeaderBytes of 512 becomes 1024.
  limits.max_header = static_cast<std::size_t>(std::max(1024, given.maxHeaderBytes));
  // Bodies are handed to the decoders with int lengths.
  limits.max_body = std::clamp(given.maxBodyBytes, 0LL, static_cast<long long>(INT_MAX));
  // At least one connection is allowed, so zero or a negative count becomes 1.
  limits.max_connections = static_cast<std::size_t>(std::max(1, given.maxConnections));
  limits.peek_headers = given.peekHeaders;
  limits.log = LogRefusal;
  return RequestQueues().create(limits, RequestFraming::Reader());
}

// A null host becomes "" and a null prefix becomes "/", so every path matches.
int AddHttpQueueUrl(void* queue, const char* host, int port, const char* prefix) {
  const int result = RequestQueues().add_url(static_cast<RequestQueue*>(queue),
                                             host != nullptr ? host : "", port,
                                             prefix != nullptr ? prefix : "/");
  if (result < 0) {
    // The error is read before anything is logged and set again afterwards, so the caller reads
    // the listen failure's reason and not whatever the logging left behind.
    const int error = corvane::platform::LastSystemError();
    Debug debug("AddHttpQueueUrl");
    debug.logerror("HttpRequestQueue", __LINE__, "Cannot listen on %s:%d: %s\n",
                   host != nullptr ? host : "", port,
                   corvane::platform::SystemErrorText(error).c_str());
    // The caller may read the reason too.
    corvane::platform::SetLastSystemError(error);
  }
  return result;
}

// These last entry points only cast the handle and forward it to the process-wide queue registry.
int DetachHttpRequest(void* queue, unsigned long long requestId) {
  return RequestQueues().detach(static_cast<RequestQueue*>(queue), requestId);
}

void CloseHttpRequestQueue(void* queue) {
  RequestQueues().close(static_cast<RequestQueue*>(queue));
}

void DestroyHttpRequestQueue(void* queue) {
  RequestQueues().destroy(static_cast<RequestQueue*>(queue));
}
