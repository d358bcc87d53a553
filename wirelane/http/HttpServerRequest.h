// HttpServerRequest: a request received from a server request queue, read like any NetInput.
#pragma once

#include <memory>
#include <string>

#include "wirelane/WirelaneExport.h"
#include "wirelane/http/NetInput.h"

namespace corvane::platform {
struct ReceivedRequest;
}

// A NetInput filled from a request queue (CreateHttpRequestQueue) instead of
// a socket: URL, method, header fields (known fields under the names of the
// known-header table, such as "CacheControl" and "If-NoneMatch"), cookies,
// and on Receive the body of a POST, decoded as NetInput decodes bodies.
// Everything else (names, variables, multipart, DIME) is NetInput's.
//
// Results are the queue's codes: 0 success, 8 out of memory, 38 end of the
// body, 87 invalid parameter, 234 more room needed, 995 queue closed, 1229
// connection gone. Refusals are logged with the tag "HttpServerRequest".
//
// The queue is not owned and must outlive the request. One thread uses a
// request at a time; several threads may receive from one queue, each with
// its own request object. Answer each received request exactly once with an
// HttpServerResponse for GetRequestId().
class WIRELANE_API HttpServerRequest : public NetInput {
 public:
  // Room of the first receive; a request with a longer header is fetched by
  // a second receive with the room the queue reports.
  static constexpr unsigned kFirstRoom = 2520;

  // An empty request of queue (a handle from CreateHttpRequestQueue, not
  // owned); request id 0.
  explicit HttpServerRequest(void* queue);
  // The NetInput part, request id, queue and client address; the copy holds
  // no received request of its own.
  HttpServerRequest(const HttpServerRequest& other);
  HttpServerRequest& operator=(const HttpServerRequest& other);
  ~HttpServerRequest() override;

  // Waits for the next request of the queue and fills the message from it
  // (the previous message is cleared, cookies kept). Returns 0, 8 when the
  // request structure cannot be allocated, 995 once the queue is closed, 87
  // without queue; any other queue code as it comes.
  int ReceiveHttpRequest();
  // Reads the body: for a POST the whole body (form fields, multipart parts
  // and DIME records decoded) and returns its byte count; 0 for other
  // methods, whose bodies the queue skips. -1 when the body is cut short,
  // malformed or too large: its bytes are then not decoded.
  int Receive() override;

  // The id of the request received (0 when none).
  unsigned long long GetRequestId() const { return m_nRequestId; }
  // The queue given at construction.
  void* GetRequestQueue() const { return m_hQueue; }
  // The client's address in dotted form, computed once (owned by the
  // request); empty before the first request.
  const char* GetClientIp();
  // A socket whose settings the body decoding follows (its MaxPostSize bounds
  // decoded bodies, its "AttachFolder" property keeps multipart files); it
  // is never read from or written to. Not owned; must outlive the request.
  // Null (the default): NetInput's own limits.
  void SetSettingsSocket(HTTPSock* settings) { m_pSocket = settings; }

 private:
  // Fills URL, method, header fields and cookies from the received request.
  void PopulateHeaders();

  std::unique_ptr<corvane::platform::ReceivedRequest> m_pRequest;
  unsigned long long m_nRequestId = 0;
  void* m_hQueue = nullptr;
  std::string m_strClientIp;
};
