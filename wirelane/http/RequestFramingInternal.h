// RequestFraming: the framing rules a request header must pass before a server queue hands it on.
#pragma once

#include <cstddef>

#include "platform/RequestQueue.h"
#include "wirelane/WirelaneExport.h"
#include "wirelane/http/HTTPSock.h"

// Judges request headers for the request queue with the socket's own header
// parser (ParseHttpHeader), adding the checks a server must make before it
// trusts a header to frame a body: one request line of method, target and
// version (blanks inside the target are tolerated); no NUL, no CR without LF, no control characters, no folded lines,
// field names without blanks; at most one Content-Length (decimal, no sign),
// never together with Transfer-Encoding; "chunked" as the only transfer
// coding; one Host field (required from HTTP/1.1 clients). Results:
// 400 for a malformed header, 501 for an unknown transfer coding, 505 for a
// major version other than 1. Thread-safe: every call uses objects of its own.
class WIRELANE_API RequestFraming : private HTTPSock {
 public:
  // The two entries the request queue calls (CheckStart, ReadHead).
  static const corvane::platform::RequestHeadReader& Reader();
  // 0 while size bytes of data can still begin a request header, else 400.
  static int CheckStart(const char* data, std::size_t size);
  // Judges the complete header block of size bytes into *head.
  static void ReadHead(const char* block, std::size_t size, corvane::platform::RequestHead* head);
  // Parses the fields of a header block (already judged) into fields, in
  // the order received, as the socket's header reader does (a request without
  // Content-Length and Transfer-Encoding gets "Content-Length: 0"). False
  // when the block holds no line.
  static bool ReadFields(const char* block, std::size_t size, KVMapImp<StringMap>* fields);

 private:
  RequestFraming();
  void Judge(const char* block, std::size_t size, corvane::platform::RequestHead* head);
};
