// HttpServerResponse: converting the header map and writing the response through the queue.
#include "wirelane/http/HttpServerResponse.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "common/NoCase.h"
#include "platform/RequestQueue.h"
#include "sealvault/Debug.h"
#include "wirelane/http/HttpServerHeadersInternal.h"
#include "wirelane/http/HttpStatus.h"

namespace {

using corvane::platform::RequestQueue;
using corvane::platform::RequestQueues;
namespace headers = corvane::serverheaders;

constexpr const char* kTag = "HttpServerResponse";
// Identifiers in the shared table: Connection 1, Date 2, Transfer-Encoding 6, Content-Length 11.
constexpr int kConnection = 1;
constexpr int kDate = 2;
constexpr int kTransferEncoding = 6;
constexpr int kContentLength = 11;
// Bodies up to this many bytes are copied behind the header and sent in one write.
constexpr size_t kJoinLimit = 65536;

// CR, LF or NUL inside a reason, name or value would end a header line or the header early, so any
// of them refuses the whole response.
bool HasControl(std::string_view text) {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  for (size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (corvane::EqualsNoCase(text.substr(at, part.size()), part)) return true;
  }
  return false;
}

// Formats the current UTC time as an HTTP date; the 40-byte buffer holds the 29-character result.
std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace

HttpServerResponse::HttpServerResponse(void* queue, unsigned long long requestId)
    : NetOutput(nullptr, nullptr, nullptr), m_hQueue(queue), m_nRequestId(requestId) {}

HttpServerResponse::~HttpServerResponse() = default;

// Resets status, reason and both field stores, so nothing of an earlier response carries over.
void HttpServerResponse::InitializeResponse(int status, const char* reason) {
  m_nStatusCode = status;
  m_strReason = reason != nullptr ? reason : "";
  for (int id = 0; id < headers::kResponseHeaderCount; ++id) {
    m_known[id].clear();
    m_hasKnown[id] = false;
  }
  m_unknown.clear();
}

// The header is converted first when one is given. A piece arriving without a header, either in
// this call or since the last SendBody, is refused with -1, because SendBody clears m_bPrepared.
int HttpServerResponse::InternalSend(const char* header, int headerLength, const char* body,
                                     int bodyLength) {
  if (header != nullptr) SendHeader(header, headerLength);
  if (!m_bPrepared) {
    Debug debug("HttpServerResponse::InternalSend");
    debug.logerror(kTag, __LINE__,
                   "A response is sent in one piece; a piece without header was not sent.\n");
    return -1;
  }
  return SendBody(body, bodyLength);
}

int HttpServerResponse::SendHeader(const char* header, int headerLength) {
  // Status and phrase are read from NetOutput each time; a known field that repeats keeps its last
  // value, while unknown fields keep every entry in order.
  InitializeResponse(GetStatus(), GetHttpStatusPhrase(GetStatus()));
  if (KVMapImp<StringMap>* fields = GetHeader()) {
    for (unsigned slot = 0; slot < fields->GetCount(); ++slot) {
      const char* name = fields->GetKey(slot);
      const char* value = fields->Get(slot);
      if (name == nullptr) continue;
      const int id = headers::ResponseIdentifier(name);
      if (id >= 0) {
        m_known[id] = value != nullptr ? value : "";
        m_hasKnown[id] = true;
      } else {
        m_unknown.emplace_back(name, value != nullptr ? value : "");
      }
    }
  }
  m_bPrepared = true;
  return 0;
}

// A fixed 500 with zero length that closes the connection. The two true flags sit where SendBody
// passes "together" and "close", so this one write completes the response; its result is not
// checked.
void HttpServerResponse::SendRefusal() {
  static constexpr char kRefusal[] =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  RequestQueues().send(static_cast<RequestQueue*>(m_hQueue), m_nRequestId, kRefusal,
                       sizeof kRefusal - 1, true, true, &sent);
}

int HttpServerResponse::SendBody(const char* data, int length) {
  Debug debug("HttpServerResponse::SendBody");
  // Cleared first, so every return path below requires a new header before the next body.
  m_bPrepared = false;
  auto* queue = static_cast<RequestQueue*>(m_hQueue);
  corvane::platform::RequestHead request;
  // Fetches the request's method, keep-alive and version; when this fails, 0 is returned and
  // nothing is written.
  int result = RequestQueues().describe(queue, m_nRequestId, &request);
  if (result != corvane::platform::kQueueSuccess) {
    debug.logerror(kTag, __LINE__,
                   "Error sending response message using HttpSendHttpResponse, error code is %lu \n",
                   static_cast<unsigned long>(result));
    return 0;
  }
  bool refused = HasControl(m_strReason);
  for (int id = 0; id < headers::kResponseHeaderCount; ++id)
    refused = refused || (m_hasKnown[id] && HasControl(m_known[id]));
  for (const auto& [name, value] : m_unknown) refused = refused || HasControl(name) || HasControl(value);
  if (refused) {
    debug.logerror(kTag, __LINE__,
                   "A response field or reason holding CR, LF or NUL was refused; 500 sent.\n");
    SendRefusal();
    return 0;
  }

  const int status = m_nStatusCode;
  const bool head = request.method == "HEAD";
  // 1xx and 204 carry neither length nor body; HEAD and 304 carry a length but no body. A HEAD
  // answered with 10 bytes of data states Content-Length 10, unless the host gave a length, and
  // sends no body bytes.
  const bool no_length = status < 200 || status == 204;
  const bool no_body = head || no_length || status == 304;
  // The connection stays open only when the request allows keep-alive and the host's Connection
  // value does not contain "close" in any case.
  const bool keep = request.keep_alive &&
                    !(m_hasKnown[kConnection] && ContainsNoCase(m_known[kConnection], "close"));
  const size_t body_length = data != nullptr && length > 0 ? static_cast<size_t>(length) : 0;

  // The status line names the version this server speaks, also to HTTP/1.0
  // clients; what a 1.0 client may rely on (no chunks, a closing or
  // announced keep-alive connection) is kept below.
  std::string text = "HTTP/1.1 ";
  text += std::to_string(status);
  text += ' ';
  text += m_strReason;
  text += "\r\n";
  for (int id = 0; id < headers::kResponseHeaderCount; ++id) {
    // The host's Connection, Transfer-Encoding and Content-Length are never copied: the length and
    // connection lines are written below, and no Transfer-Encoding is ever sent, so bodies are
    // framed by length alone.
    if (!m_hasKnown[id] || id == kConnection || id == kTransferEncoding || id == kContentLength)
      continue;
    text += headers::kWireNames[id];
    text += ": ";
    text += m_known[id];
    text += "\r\n";
  }
  // A Date line is added only when the host set none.
  if (!m_hasKnown[kDate]) text += "Date: " + HttpDate() + "\r\n";
  for (const auto& [name, value] : m_unknown) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  if (!no_length) {
    // HEAD and 304 describe the body a GET would get; a length the host
    // gave for it stands, otherwise the bytes at hand count.
    const bool hostLength = (head || status == 304) && m_hasKnown[kContentLength];
    text += "Content-Length: ";
    text += hostLength ? m_known[kContentLength] : std::to_string(body_length);
    text += "\r\n";
  }
  // A 1.1 client keeps the connection by default; a 1.0 client must be told keep-alive explicitly.
  if (!keep)
    text += "Connection: close\r\n";
  else if (!request.http11)
    text += "Connection: keep-alive\r\n";
  text += "\r\n";
  const size_t sent_body = no_body ? 0 : body_length;
  // Small bodies go out with the header in one write; large ones are not
  // copied.
  const bool together = sent_body <= kJoinLimit;
  if (together && sent_body > 0) text.append(data, sent_body);
  size_t sent = 0;
  // Both sends carry the close flag when the connection is not kept.
  result = RequestQueues().send(queue, m_nRequestId, text.data(), text.size(), together, !keep,
                                &sent);
  if (result == corvane::platform::kQueueSuccess && !together) {
    size_t body_sent = 0;
    result = RequestQueues().send(queue, m_nRequestId, data, sent_body, true, !keep, &body_sent);
    sent += body_sent;
  }
  if (result != corvane::platform::kQueueSuccess) {
    debug.logerror(kTag, __LINE__,
                   "Error sending response message using HttpSendHttpResponse, error code is %lu \n",
                   static_cast<unsigned long>(result));
  }
  // The count includes the header bytes, and after a failure only what went out before it.
  return static_cast<int>(sent);
}
