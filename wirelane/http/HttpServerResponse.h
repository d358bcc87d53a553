// HttpServerResponse: the answer to a request received from a server request queue.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "wirelane/WirelaneExport.h"
#include "wirelane/http/NetOutput.h"

// A NetOutput whose Send(1, keepAlive, ...) hands the response to the request
// queue instead of a socket: the header map is converted into a response
// structure (status, reason, the known general and entity header slots 0-19
// looked up by the names of the known-header table, every other field as a
// named header of its own) and sent with the body in one call.
//
// The writer answers "HTTP/1.1" (to HTTP/1.0 clients too, as the version it
// speaks; they get "Connection: keep-alive" or "close" spelled out), writes Content-Length from the bytes really sent (a Content-Length or
// Transfer-Encoding set by the host is replaced; HEAD and 304 keep a length
// the host set), sends no body for HEAD, 1xx, 204 and 304, adds Date unless
// set, writes each Set-Cookie field as a line of its own, and keeps the
// connection open only when the request allows it and the host's Connection
// field does not say "close". A name, value or reason holding CR, LF or NUL
// refuses the response with a log line; the client then gets 500 and the
// connection is closed. Errors are logged with the tag "HttpServerResponse".
//
// The queue is not owned and must outlive the response. One thread uses a
// response at a time; a request is answered once.
class WIRELANE_API HttpServerResponse : public NetOutput {
 public:
  // An empty response (status 200) to request requestId of queue.
  HttpServerResponse(void* queue, unsigned long long requestId);
  ~HttpServerResponse() override;
  HttpServerResponse(const HttpServerResponse&) = delete;
  HttpServerResponse& operator=(const HttpServerResponse&) = delete;

  unsigned long long GetRequestId() const { return m_nRequestId; }
  // Answers another request with the same object (after Clear).
  void SetRequestId(unsigned long long requestId) { m_nRequestId = requestId; }

 protected:
  // SendHeader when header is not null, then SendBody. Returns SendBody's
  // result; -1 for a piece without header (chunks are not supported: a
  // response is sent in one call).
  int InternalSend(const char* header, int headerLength, const char* body,
                   int bodyLength) override;
  // Converts the header map into the response structure; header itself is
  // not used. Returns 0.
  virtual int SendHeader(const char* header, int headerLength);
  // Sends the converted response with body (may be null) through the queue.
  // Returns the bytes sent (0 when nothing was sent, with a log line).
  virtual int SendBody(const char* data, int length);
  // Empties the response structure and sets status and reason.
  void InitializeResponse(int status, const char* reason);

 private:
  // Answers 500 and closes the connection after a refused response.
  void SendRefusal();

  void* m_hQueue;
  unsigned long long m_nRequestId;
  bool m_bPrepared = false;
  int m_nStatusCode = 200;
  std::string m_strReason;
  // Values of the known response header slots, by identifier.
  std::string m_known[20];
  bool m_hasKnown[20] = {};
  // Fields without slot, in the order of the header map.
  std::vector<std::pair<std::string, std::string>> m_unknown;
};
