// HttpServerRequest: receiving a request from the queue and reading its body.
#include "wirelane/http/HttpServerRequest.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/MemoryMapIOHandler.h"
#include "common/NoCase.h"
#include "common/TextFunctions.h"
#include "platform/RequestQueue.h"
#include "platform/Sockets.h"
#include "sealvault/Debug.h"
#include "wirelane/http/HttpServerHeadersInternal.h"
#include "wirelane/http/RequestFramingInternal.h"
#include "wirelane/http/URL.h"

namespace {

using corvane::platform::kQueueEndOfBody;
using corvane::platform::kQueueMoreData;
using corvane::platform::kQueueOutOfMemory;
using corvane::platform::kQueueSuccess;
using corvane::platform::ReceivedRequest;
using corvane::platform::RequestQueue;
using corvane::platform::RequestQueues;

constexpr const char* kTag = "HttpServerRequest";
// The size of the one reused buffer each read_body call fills.
constexpr unsigned kBodyPiece = 65536;

// Compares the part at every offset in turn, ignoring ASCII case: "Multipart/Form-Data;
// boundary=x" contains "multipart/" at offset 0.
bool ContainsNoCase(std::string_view text, std::string_view part) {
  for (size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (corvane::EqualsNoCase(text.substr(at, part.size()), part)) return true;
  }
  return false;
}

// A fresh request structure, or null when memory runs out.
std::unique_ptr<ReceivedRequest> NewStructure() {
  return std::unique_ptr<ReceivedRequest>(new (std::nothrow) ReceivedRequest);
}

}  // namespace

HttpServerRequest::HttpServerRequest(void* queue) : NetInput(nullptr, nullptr), m_hQueue(queue) {
  m_bClient = false;
}

// The copy leaves m_pRequest empty, so it can return an address already cached but never formats a
// new one.
HttpServerRequest::HttpServerRequest(const HttpServerRequest& other)
    : NetInput(other),
      m_nRequestId(other.m_nRequestId),
      m_hQueue(other.m_hQueue),
      m_strClientIp(other.m_strClientIp) {}

// Assignment drops this object's own received request for the same reason; self-assignment returns
// before anything is touched.
HttpServerRequest& HttpServerRequest::operator=(const HttpServerRequest& other) {
  if (this == &other) return *this;
  NetInput::operator=(other);
  m_pRequest.reset();
  m_nRequestId = other.m_nRequestId;
  m_hQueue = other.m_hQueue;
  m_strClientIp = other.m_strClientIp;
  return *this;
}

HttpServerRequest::~HttpServerRequest() { m_pRequest.reset(); }

// Receiving takes two steps. The first receive offers kFirstRoom bytes; kQueueMoreData means the
// header did not fit, and a second receive asks for that same id with the room the queue reported,
// into a fresh structure.
int HttpServerRequest::ReceiveHttpRequest() {
  Debug debug("HttpServerRequest::ReceiveHttpRequest");
  auto* queue = static_cast<RequestQueue*>(m_hQueue);
  if (queue == nullptr) return corvane::platform::kQueueInvalidParameter;
  m_pRequest = NewStructure();
  // Id and address are reset before anything can fail, so a failed receive never reports the
  // previous request's id.
  m_nRequestId = 0;
  m_strClientIp.clear();
  if (!m_pRequest) return kQueueOutOfMemory;
  int result = RequestQueues().receive(queue, 0, kFirstRoom, m_pRequest.get());
  // The id is taken on kQueueMoreData too, because the second receive must name it.
  if (result == kQueueSuccess || result == kQueueMoreData) m_nRequestId = m_pRequest->id;
  if (result == kQueueMoreData) {
    const size_t needed = m_pRequest->size_needed;
    m_pRequest = NewStructure();
    if (!m_pRequest) {
      debug.logerror(kTag, __LINE__, "Out of memory while receiving a message of size %d.\n",
                     static_cast<int>(needed));
      return kQueueOutOfMemory;
    }
    result = RequestQueues().receive(queue, m_nRequestId, needed, m_pRequest.get());
  }
  // When the connection vanished after a request was picked, the id goes back to 0, so
  // GetRequestId reports none and GetClientIp formats nothing.
  if (result == corvane::platform::kQueueConnectionInvalid && m_nRequestId != 0) {
    m_nRequestId = 0;
    debug.logerror(kTag, __LINE__, "Peer closed the connection while reading request message.\n");
  }
  // Only a complete receive refills the message; on any other code the previous request's fields
  // stay as they were.
  if (result == kQueueSuccess) PopulateHeaders();
  return result;
}

void HttpServerRequest::PopulateHeaders() {
  // A request object serves many clients in turn: nothing of the previous
  // request, its cookies included, may show through.
  Clear();
  ClearCookie();
  const std::string& block = m_pRequest->header;
  // The request line ends at the first CR or LF, or at the end of the block.
  const std::string line = block.substr(0, block.find_first_of("\r\n"));
  // The path is split from the query before it is decoded, so an escaped
  // "?" or blank cannot move the split; the query stays raw for the form
  // decoder.
  // The URL parser knows a few method names only; it reads the target and
  // version, and the method is the token as sent.
  const size_t blank = line.find(' ');
  // Everything after the first blank goes to the URL parser, or the whole line when it has none.
  // For "POST /a%20b?x=1 HTTP/1.1" the parser gets "/a%20b?x=1 HTTP/1.1"; the file "/a%20b" is
  // then decoded to "/a b" and the query stays "x=1".
  m_pURL = std::make_unique<URL>(line.substr(blank == std::string::npos ? 0 : blank + 1).c_str());
  if (const char* raw = m_pURL->GetFile()) {
    std::unique_ptr<char[]> decoded(URLUnescape(raw));
    m_pURL->SetFile(decoded.get());
  }
  // The method is the queue's parsed token as sent, so Receive's comparisons see exactly the
  // client's spelling.
  m_pURL->SetMethod(m_pRequest->head.method.c_str());

  KVMapImp<StringMap> fields;
  RequestFraming::ReadFields(block.data(), block.size(), &fields);
  // Known values are gathered per identifier first, so repeated fields are joined before SetHeader
  // stores them once under their table name.
  std::string known[corvane::serverheaders::kRequestHeaderCount];
  bool present[corvane::serverheaders::kRequestHeaderCount] = {};
  for (unsigned slot = 0; slot < fields.GetCount(); ++slot) {
    const char* name = fields.GetKey(slot);
    const char* value = fields.Get(slot);
    if (name == nullptr || value == nullptr) continue;
    const int id = corvane::serverheaders::RequestIdentifier(name);
    if (id < 0) continue;
    // Repeated fields of one name form one comma-separated list.
    if (present[id]) known[id] += id == 25 ? "; " : ", ";
    known[id] += value;
    present[id] = true;
  }
  // Known fields are set in table order, then unknown fields in arrival order, each under its own
  // name.
  for (int id = 0; id < corvane::serverheaders::kRequestHeaderCount; ++id) {
    if (present[id]) SetHeader(corvane::serverheaders::kNames[id], known[id].c_str());
  }
  for (unsigned slot = 0; slot < fields.GetCount(); ++slot) {
    const char* name = fields.GetKey(slot);
    const char* value = fields.Get(slot);
    if (name == nullptr || value == nullptr) continue;
    if (corvane::serverheaders::RequestIdentifier(name) < 0) SetHeader(name, value);
  }
  // Cookies are parsed from the joined Cookie value, after ClearCookie has removed the previous
  // client's.
  if (const char* cookie = GetHeader("Cookie")) ParseCookie(cookie);
}

const char* HttpServerRequest::GetClientIp() {
  // The address is formatted on the first call only, and only while a received request with a
  // non-zero id is held.
  if (m_strClientIp.empty() && m_pRequest && m_nRequestId != 0) {
    char text[corvane::platform::kDottedAddressSize];
    corvane::platform::Sockets().format_dotted(m_pRequest->peer.address, text);
    m_strClientIp = text;
  }
  return m_strClientIp.c_str();
}

// Only the exact uppercase tokens matter: "GET" and any other method except "POST" return 0
// without reading a body.
int HttpServerRequest::Receive() {
  Debug debug("HttpServerRequest::Receive");
  const char* method = m_pURL ? m_pURL->GetMethod() : nullptr;
  const char* url = m_pURL ? m_pURL->GetURL() : "";
  if (method != nullptr && std::strcmp(method, "GET") == 0) {
    debug.tracing("Got a GET request for %s \n", url);
    return 0;
  }
  if (method == nullptr || std::strcmp(method, "POST") != 0) {
    debug.tracing("Got a unknown request for %s \n", url);
    return 0;
  }
  debug.tracing("Got a POST request for %s \n", url);
  // The content holder is created once and emptied for each later POST.
  if (m_pContent)
    m_pContent->Reset();
  else
    m_pContent = std::make_unique<MemoryMapIOHandler>(kHolderSize);
  auto* queue = static_cast<RequestQueue*>(m_hQueue);
  std::unique_ptr<char[]> piece(new char[kBodyPiece]);
  size_t total = 0;
  int result;
  for (;;) {
    size_t read = 0;
    // Reads go on while the queue reports success; kQueueEndOfBody is the only ending taken as a
    // whole body.
    result = RequestQueues().read_body(queue, m_nRequestId, piece.get(), kBodyPiece, &read);
    if (result != kQueueSuccess) break;
    m_pContent->WriteStream(piece.get(), read);
    if (Debug::m_nDebugMode > 4) debug.tracing("%.*s", static_cast<int>(read), piece.get());
    total += read;
  }
  if (result != kQueueEndOfBody) {
    // A body that did not arrive whole is never decoded as if it had.
    debug.logerror(kTag, __LINE__, "The body of the POST request for %s was not received whole.\n",
                   url);
    m_pContent->Reset();
    return -1;
  }
  const char* type = GetHeader("Content-Type");
  // A Content-Type containing "multipart/" in any case is split into parts, after which the raw
  // bytes are dropped.
  if (type != nullptr && ContainsNoCase(type, "multipart/")) {
    DecodeMultipartStream(m_pContent->GetBuffer(), static_cast<int>(total));
    SetMultipartVariables();
    m_pContent->Reset();
  } else if (total > 0) {
    ContentDecoding(m_pContent->GetBuffer(), static_cast<int>(total));
  }
  return static_cast<int>(total);
}
