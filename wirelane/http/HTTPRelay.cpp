// HTTPRelay: reading a request whole, choosing its target by rules, forwarding it and piping the answer back.
#include "wirelane/http/HTTPRelay.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/NoCase.h"
#include "common/RegexFunctions.h"
#include "platform/RequestQueue.h"
#include "platform/Sockets.h"
#include "sealvault/Debug.h"
#include "wirelane/http/HttpStatus.h"
#include "wirelane/http/RequestFramingInternal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTag = "HTTPRelay";
// Reads of bodies and responses move at most this many bytes per call, so a large announced length
// never makes one allocation of its full size up front.
constexpr size_t kPiece = 1 << 16;         // copies run in pieces of 64 KB
// Bounds a chunk-size line and a trailer line in ReadBody; a longer line comes back without its
// '\n' and is refused as malformed.
constexpr size_t kMaxChunkLine = 4096;

// Fields that describe one connection and never travel further.
constexpr const char* kHopByHop[] = {"Connection", "Keep-Alive",      "Proxy-Connection",
                                     "TE",         "Trailer",         "Upgrade",
                                     "Proxy-Authorization", "Content-Length", "Transfer-Encoding",
                                     "X-Forwarded-For"};

// Leading blanks and tabs are removed, and trailing ones together with CR and LF, so a header line
// keeps none of its line end.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// OR-ing 0x20 folds 'A'..'F' onto 'a'..'f'; for example 'B' gives 11. Returns -1 for any other
// character, which ends hex parsing in the callers.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// The literal "scheme://authority" a replacement begins with, or empty when
// it does not begin with http:// or https:// followed by an authority free
// of group references.
std::string LiteralAuthority(std::string_view replacement) {
  size_t start = 0;
  if (replacement.size() > 7 && corvane::EqualsNoCase(replacement.substr(0, 7), "http://"))
    start = 7;
  else if (replacement.size() > 8 && corvane::EqualsNoCase(replacement.substr(0, 8), "https://"))
    start = 8;
  else
    return {};
  const size_t end = std::min(replacement.find_first_of("/?#", start), replacement.size());
  const std::string_view authority = replacement.substr(start, end - start);
  if (authority.empty() || authority.find_first_of("$@\\ ") != std::string_view::npos) return {};
  return std::string(replacement.substr(0, end));
}

// 0 when the raw target may be relayed, else 400: control characters,
// blanks or dot-segments, also when percent-encoded. *pathQuery gets the
// raw path and query (the path of an absolute form).
int JudgeTarget(std::string_view target, std::string* pathQuery) {
  if (target.empty()) return 400;
  if (target.front() != '/') {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return 400;
    const size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::string decoded;
  for (size_t at = 0; at < target.size(); ++at) {
    const auto c = static_cast<unsigned char>(target[at]);
    // Raw bytes at or below space, DEL and non-ASCII are refused before any decoding.
    if (c <= 0x20 || c >= 0x7F) return 400;
    if (c == '%') {
      // A '%' needs two more characters; "%4" at the end is refused.
      if (at + 2 >= target.size()) return 400;
      const int high = HexValue(target[at + 1]);
      const int low = HexValue(target[at + 2]);
      if (high < 0 || low < 0) return 400;
      const auto byte = static_cast<unsigned char>(high * 16 + low);
      // A decoded control byte is refused as well; for example "%00" or "%0A" gives 400.
      if (byte < 0x20 || byte == 0x7F) return 400;
      decoded += static_cast<char>(byte);
      at += 2;
    } else {
      decoded += static_cast<char>(c);
    }
  }
  // Dot-segments are checked only in the path, on the decoded text. For example, "/a/%2E%2E/b"
  // decodes to "/a/../b" and gives 400.
  const std::string path = decoded.substr(0, decoded.find('?'));
  // The loop runs to at == size so the last segment is checked too. The backslash counts as a
  // separator, so "\..\" is caught as well.
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find_first_of("/\\", at);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment(path.data() + at, end - at);
    if (segment == "." || segment == "..") return 400;
    at = end + 1;
  }
  *pathQuery = std::string(target);
  return 0;
}

}  // namespace

// Compares byte by byte after tolower; when one string is a prefix of the other, the shorter sorts
// first. As the rules_ ordering, patterns differing only in ASCII case are one key, and iteration
// follows this order.
bool HTTPRelay::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const int x = std::tolower(static_cast<unsigned char>(a[i]));
    const int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool HTTPRelay::IsAcceptableTarget(const char* replacement) {
  // Applies the same test that SetProperty applies before it stores a rule.
  return replacement != nullptr && !LiteralAuthority(replacement).empty();
}

std::string HTTPRelay::GetRequestLine() const {
  // Without a '\n', substr takes the whole header; Trim removes the trailing CR.
  return std::string(Trim(std::string_view(header_).substr(0, header_.find('\n'))));
}

std::string HTTPRelay::PeerAddress() {
  // An accepted socket knows its peer; a descriptor handed over does not.
  if (GetIPAddr() != nullptr && *GetIPAddr() != '\0') return GetIPAddr();
  // Zero-filled, so an empty string comes back when peer_endpoint fails.
  char peer[corvane::platform::kDottedAddressSize] = {};
  corvane::platform::Ipv4Endpoint endpoint;
  if (corvane::platform::Sockets().peer_endpoint(static_cast<int>(GetFd()), &endpoint) == 0)
    corvane::platform::Sockets().format_dotted(endpoint.address, peer);
  return peer;
}

HTTPRelay::HTTPRelay(unsigned descriptor, const char* certificate, int maxPostSize,
                     SocketType type, const SocketPropertyMap* properties)
    : HTTPSock(descriptor, certificate, maxPostSize, type, properties) {}

HTTPRelay::~HTTPRelay() { m_pTarget.reset(); }

// At least six characters are required before the prefix compare, so the view never reads past the
// name.
void HTTPRelay::SetProperty(const char* name, const char* value) {
  if (name != nullptr && std::strlen(name) >= 6 &&
      corvane::EqualsNoCase(std::string_view(name, 6), "Relay.")) {
    const std::string replacement = value != nullptr ? value : "";
    // A null value becomes empty and is refused like any replacement without a literal authority.
    if (LiteralAuthority(replacement).empty()) {
      Debug debug("HTTPRelay::SetProperty");
      debug.logerror(kTag, __LINE__,
                     "Relay rule %s refused: its target must begin with a literal http:// or "
                     "https:// host.\n",
                     name + 6);
      return;
    }
    // The pattern is the name after "Relay."; an equal pattern (ignoring case) replaces the
    // earlier rule.
    rules_[name + 6] = replacement;
    return;
  }
  HTTPSock::SetProperty(name, value);
}

void HTTPRelay::Answer(int status) {
  // Recorded so that GetRelayStatus and GetResponseStatus report the relay's own answer.
  relay_status_ = status;
  const std::string page = std::string("<html>") + GetHttpStatusPhrase(status) + "</html>";
  const std::string text = "HTTP/1.1 " + std::to_string(status) + " " +
                           GetHttpStatusPhrase(status) +
                           "\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  Write(text.data(), static_cast<unsigned>(text.size()));
  // Flushed here because every caller returns null right after, and the answer must leave before
  // the connection is dropped.
  GetConnection()->Flush();
}

char* HTTPRelay::ReadHTTPHeader(int* contentLength) {
  Debug debug("HTTPRelay::ReadHTTPHeader");
  // All per-request state is cleared first, so nothing from an earlier request on this object
  // leaks into this one.
  if (contentLength != nullptr) *contentLength = 0;
  relay_status_ = 0;
  response_status_ = 0;
  target_url_.clear();
  header_.clear();
  forwarded_.clear();
  body_.clear();
  m_pTarget.reset();
  // Left uninitialised: zeroing 64 KB per request would cost more than the
  // request.
  std::unique_ptr<char[]> line(new char[kMaxHeaderLine + 1]);
  const unsigned line_size = kMaxHeaderLine + 1;
  // One deadline covers the whole header. Each read gets only the time left: with header_ms_ 10000
  // and 7 s already spent, the next read waits at most 3000 ms.
  const auto deadline = Clock::now() + std::chrono::milliseconds(header_ms_);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      debug.logerror(kTag, __LINE__, "Request header not complete within %d ms.\n", header_ms_);
      Answer(408);
      return nullptr;
    }
    SetTimeOut(corvane::platform::kReceiveTimeoutOption, static_cast<long>(left));
    const int count = HTTPSock::ReadLine(line.get(), line_size);
    if (count <= 0) {
      // A client that sent nothing and closed, or stayed idle, gets no answer.
      if (header_.empty()) return nullptr;  // nothing was asked
      // Other read failures after a partial header end silently; only a passed deadline earns a
      // 408.
      if (Clock::now() >= deadline) {
        debug.logerror(kTag, __LINE__, "Request header not complete within %d ms.\n", header_ms_);
        Answer(408);
      }
      return nullptr;
    }
    const size_t length = static_cast<size_t>(count);
    // The buffer holds kMaxHeaderLine bytes of line, so a full buffer without '\n' means the line
    // did not fit. The sum check caps the header block as a whole.
    if ((length == kMaxHeaderLine && line[length - 1] != '\n') ||
        header_.size() + length > kMaxHeaderBlock) {
      debug.logerror(kTag, __LINE__, "Request header too long; refused.\n");
      Answer(431);
      return nullptr;
    }
    if (header_.empty()) debug.tracing("%s", line.get());
    header_.append(line.get(), length);
    // An empty line ends the header, except when it comes first: then header_.size() equals length
    // and reading goes on.
    if (header_.size() > length && (line[0] == '\r' || line[0] == '\n')) break;
  }
  corvane::platform::RequestHead head;
  // ReadHead is expected to set a nonzero status for malformed framing; that status is sent back
  // as is.
  RequestFraming::ReadHead(header_.data(), header_.size(), &head);
  if (head.status != 0) {
    debug.logerror(kTag, __LINE__, "Malformed request header from %s refused with %d.\n",
                   PeerAddress().c_str(), head.status);
    Answer(head.status);
    return nullptr;
  }
  // Chunked bodies have no length here; ReadBody checks them against the same limit chunk by
  // chunk.
  const long long limit = GetMaxPostSize() > 0 ? GetMaxPostSize() : kMaxBody;
  if (!head.chunked && head.content_length > limit) {
    debug.logerror(kTag, __LINE__,
                   "Request contains %d bytes data, exceeds MaxPostSize %d. Connection terminated.\n",
                   static_cast<int>(std::min<long long>(head.content_length, INT32_MAX)),
                   static_cast<int>(limit));
    Answer(413);
    return nullptr;
  }
  // The cast is bounded, since content_length is at most limit, an int.
  if (contentLength != nullptr) *contentLength = static_cast<int>(head.content_length);
  chunked_ = head.chunked;

  // The fields passed on: every line but the request line, the empty line,
  // hop-by-hop fields (also those the Connection field names) and the
  // framing fields the relay writes itself. X-Forwarded-For is collected.
  std::vector<std::string> named;
  std::vector<std::string_view> lines;
  std::string_view rest(header_);
  // Drops the request line; the lines kept below still carry their own '\n'.
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
  while (!rest.empty()) {
    // A last piece without '\n' is taken whole.
    const size_t end = std::min(rest.find('\n'), rest.size() - 1);
    lines.push_back(rest.substr(0, end + 1));
    rest.remove_prefix(end + 1);
  }
  // First pass: a field "Connection: keep-alive, X-Debug" adds "keep-alive" and "X-Debug" to the
  // names dropped in the second pass.
  for (std::string_view each : lines) {
    const size_t colon = each.find(':');
    if (colon == std::string_view::npos) continue;
    if (corvane::EqualsNoCase(each.substr(0, colon), "Connection")) {
      std::string_view list = Trim(each.substr(colon + 1));
      while (!list.empty()) {
        const size_t comma = std::min(list.find(','), list.size());
        named.emplace_back(Trim(list.substr(0, comma)));
        list.remove_prefix(std::min(comma + 1, list.size()));
      }
    }
  }
  chain_.clear();
  for (std::string_view each : lines) {
    const size_t colon = each.find(':');
    // Lines without a colon are skipped, which includes the empty line ending the header.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = each.substr(0, colon);
    if (corvane::EqualsNoCase(name, "X-Forwarded-For")) {
      const std::string_view value = Trim(each.substr(colon + 1));
      if (!value.empty()) chain_ += std::string(value) + ", ";
      continue;
    }
    bool drop = false;
    for (const char* hop : kHopByHop) drop = drop || corvane::EqualsNoCase(name, hop);
    for (const std::string& extra : named) drop = drop || corvane::EqualsNoCase(name, extra);
    if (drop) continue;
    forwarded_.append(each);
    // A line is passed on with its own line end; one lacking '\n' gets "\r\n".
    if (forwarded_.back() != '\n') forwarded_ += "\r\n";
  }
  return header_.data();
}

bool HTTPRelay::ReadBody(long long length, bool chunked) {
  Debug debug("HTTPRelay::ReadHTTPMessage");
  const long long limit = GetMaxPostSize() > 0 ? GetMaxPostSize() : kMaxBody;
  // Body reads wait up to the target time-out per read, not the header deadline.
  SetTimeOut(corvane::platform::kReceiveTimeoutOption, target_ms_);
  std::vector<char> line(kMaxChunkLine + 1);
  // Reads count bytes onto the body, growing it only by what arrives.
  auto take = [this](long long count) {
    while (count > 0) {
      const size_t piece = static_cast<size_t>(std::min<long long>(count, kPiece));
      const size_t old = body_.size();
      // body_ grows by one piece at a time and is shrunk to what actually arrived. A client
      // announcing 10 MB and sending 100 bytes costs at most one 64 KB step.
      body_.resize(old + piece);
      const int got = Read(body_.data() + old, static_cast<unsigned>(piece));
      body_.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
      // A read failure or close ends take with false; the partial data stays in body_.
      if (got < 1) return false;
      count -= got;
    }
    return true;
  };
  if (!chunked) {
    if (take(length)) return true;
    // A short plain body is logged but not answered; the caller just returns null.
    debug.logerror(kTag, __LINE__, "Request body from %s cut short.\n", PeerAddress().c_str());
    return false;
  }
  for (;;) {
    const int count = HTTPSock::ReadLine(line.data(), static_cast<unsigned>(line.size()));
    long long size = 0;
    size_t at = 0;
    // Hex digits are read until the first other character, so a chunk extension after ';' is
    // ignored. "1a\r\n" gives 26. Once size reaches 2^40 no further digits are added, and such a
    // size then fails the limit check with 413.
    while (count > 0 && at < static_cast<size_t>(count) && HexValue(line[at]) >= 0 && size < (1LL << 40))
      size = size * 16 + HexValue(line[at++]);
    // A size line needs at least one hex digit and must end with '\n'.
    if (count <= 0 || at == 0 || line[count - 1] != '\n') {
      debug.logerror(kTag, __LINE__, "Malformed chunk from %s.\n", PeerAddress().c_str());
      Answer(400);
      return false;
    }
    // A zero-size chunk ends the data; the trailer follows.
    if (size == 0) break;
    // The limit applies to the sum so far plus this chunk, before any of its bytes are read.
    if (static_cast<long long>(body_.size()) + size > limit) {
      debug.logerror(kTag, __LINE__,
                     "Request contains %d bytes data, exceeds MaxPostSize %d. Connection terminated.\n",
                     static_cast<int>(std::min<long long>(body_.size() + size, INT32_MAX)),
                     static_cast<int>(limit));
      Answer(413);
      return false;
    }
    // The data must be followed by an empty line; if take fails, end is 0 and the request is
    // refused as malformed.
    const int end = take(size) ? HTTPSock::ReadLine(line.data(), static_cast<unsigned>(line.size())) : 0;
    if (end <= 0 || (line[0] != '\r' && line[0] != '\n')) {
      debug.logerror(kTag, __LINE__, "Malformed chunk from %s.\n", PeerAddress().c_str());
      Answer(400);
      return false;
    }
  }
  // The trailer: dropped, bounded.
  for (size_t total = 0;;) {
    const int count = HTTPSock::ReadLine(line.data(), static_cast<unsigned>(line.size()));
    // Trailer lines are read and discarded until the empty line; more than kMaxHeaderBlock bytes,
    // or a failed read, returns false without an answer.
    if (count <= 0 || (total += static_cast<size_t>(count)) > kMaxHeaderBlock) return false;
    if (line[0] == '\r' || line[0] == '\n') return true;
  }
}

HTTPSock* HTTPRelay::CreateRelaySocket(const char* requestLine) {
  Debug debug("HTTPRelay::CreateRelaySocket");
  // The earlier target is dropped and connect_failed_ is cleared, so ReadHTTPMessage sees only
  // this call's outcome.
  m_pTarget.reset();
  connect_failed_ = false;
  const std::string_view line = Trim(requestLine != nullptr ? requestLine : "");
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  // The target lies between the first and last space: "GET /x HTTP/1.1" gives method "GET" and
  // target "/x". A line with one space is refused.
  if (first == std::string_view::npos || last == first) return nullptr;
  const std::string method(line.substr(0, first));
  std::string pathQuery;
  if (JudgeTarget(line.substr(first + 1, last - first - 1), &pathQuery) != 0) return nullptr;
  std::string target;
  std::string authority;
  // The first pattern in NoCaseLess order that matches wins; later rules are not tried.
  for (const auto& [pattern, replacement] : rules_) {
    if (!RegexMatch(pathQuery.c_str(), pattern.c_str())) continue;
    RegexReplace(pathQuery.c_str(), pattern.c_str(), replacement.c_str(), target);
    authority = LiteralAuthority(replacement);
    break;
  }
  // The target keeps the rule's literal authority; the request supplies at
  // most the path.
  if (target.empty() || authority.empty() || target.compare(0, authority.size(), authority) != 0 ||
      (target.size() > authority.size() && target[authority.size()] != '/' &&
       target[authority.size()] != '?'))
    return nullptr;
  debug.tracing("Relaying request from %s to %s\n", pathQuery.c_str(), target.c_str());
  target_url_ = target;
  const bool secure = corvane::EqualsNoCase(std::string_view(authority).substr(0, 6), "https:");
  const std::string hostPort = authority.substr(authority.find("://") + 3);
  // rfind finds the port separator: "b:8080" gives host "b" and port 8080. Without ':', the port
  // is 443 for https and 80 otherwise.
  const size_t colon = hostPort.rfind(':');
  const std::string host = hostPort.substr(0, colon);
  const int port = colon == std::string::npos ? (secure ? 443 : 80)
                                              : std::atoi(hostPort.c_str() + colon + 1);
  std::string path = target.substr(authority.size());
  if (path.empty() || path[0] != '/') path = std::string("/").append(path);
  // Auto with no certificate makes HTTPSock::CreateSocket choose a plain socket, so only https
  // targets get SSP.
  auto socket = std::make_unique<HTTPSock>(CSocket::kNoDescriptor, nullptr, -1,
                                           secure ? SSP : Auto, nullptr);
  socket->SetTimeOut(corvane::platform::kReceiveTimeoutOption, target_ms_);
  socket->SetTimeOut(corvane::platform::kSendTimeoutOption, target_ms_);
  if (socket->Connect(host.c_str(), port) != 0) {
    debug.logerror(kTag, __LINE__,
                   "HTTPRelay::Connect - Error connecting to server %s:%d, error code %d.\n",
                   host.c_str(), port, socket->GetConnection()->GetLastError());
    // Marks a reachability failure so the caller answers 502 rather than 404.
    connect_failed_ = true;
    return nullptr;
  }
  const std::string start = method + " " + path + " HTTP/1.0\r\nX-Forwarded-For: " + chain_ +
                            PeerAddress() + "\r\n";
  if (socket->Write(start.data(), static_cast<unsigned>(start.size())) < 1) {
    debug.logerror(kTag, __LINE__, "Error sending HTTP request to target.\n");
    connect_failed_ = true;
    return nullptr;
  }
  // Ownership moves to the relay only after the start line was sent; on any earlier return, the
  // local socket is destroyed.
  m_pTarget = std::move(socket);
  return m_pTarget.get();
}

char* HTTPRelay::ReadHTTPMessage(unsigned* size) {
  Debug debug("HTTPRelay::ReadHTTPMessage");
  if (size != nullptr) *size = 0;
  int length = 0;
  if (ReadHTTPHeader(&length) == nullptr) return nullptr;
  // Kept with its CR; CreateRelaySocket trims it.
  const std::string requestLine = header_.substr(0, header_.find('\n'));
  {
    // Judged before the body is read, so a refused request costs no body.
    const std::string_view line = Trim(requestLine);
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    std::string pathQuery;
    if (JudgeTarget(line.substr(first + 1, last - first - 1), &pathQuery) != 0) {
      debug.logerror(kTag, __LINE__, "Request target refused: control characters, blanks or dot-segments.\n");
      Answer(400);
      return nullptr;
    }
  }
  if (!ReadBody(length, chunked_)) return nullptr;
  if (CreateRelaySocket(requestLine.c_str()) == nullptr) {
    // A null result without connect_failed_ means no rule matched or the target was refused: 404.
    Answer(connect_failed_ ? 502 : 404);
    return nullptr;
  }
  std::string rest = forwarded_;
  // A chunked request, or one that announced a length, gets an explicit length even when empty
  // ("Content-Length: 0"); a request that had no body gets none.
  if (!body_.empty() || chunked_ || length > 0)
    rest += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
  // The empty line after "Connection: close" ends the header sent to the target.
  rest += "Connection: close\r\n\r\n";
  if (m_pTarget->Write(rest.data(), static_cast<unsigned>(rest.size())) < 1) {
    debug.logerror(kTag, __LINE__, "Error sending HTTP request to target.\n");
    m_pTarget.reset();
    Answer(502);
    return nullptr;
  }
  if (!body_.empty() &&
      m_pTarget->Write(body_.data(), static_cast<unsigned>(body_.size())) < 0) {
    debug.logerror(kTag, __LINE__, "Error sending message body to relay target.\n");
    m_pTarget.reset();
    Answer(502);
    return nullptr;
  }
  if (size != nullptr) *size = static_cast<unsigned>(body_.size());
  // For an empty body this points at an empty string, not null, so callers can tell it from a
  // refusal.
  return body_.data();
}

int HTTPRelay::ReadResponse() {
  if (!m_pTarget) return 0;
  Debug debug("HTTPRelay::ReadResponse");
  // This sets the client side's send time-out: a client that stops reading ends the copy after
  // target_ms_.
  SetTimeOut(corvane::platform::kSendTimeoutOption, target_ms_);
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  long long total = 0;
  const auto start = Clock::now();
  for (;;) {
    const int got = m_pTarget->Read(buffer.get(), static_cast<unsigned>(kPiece));
    if (got < 1) {
      if (total == 0) {
        // A failure within 50 ms of the target time-out counts as slow. With target_ms_ 30000, a
        // failure at 29950 ms or later gives 504, and an earlier one gives 502.
        const bool slow = Clock::now() - start >= std::chrono::milliseconds(target_ms_ - 50);
        debug.logerror(kTag, __LINE__, "The target %s.\n",
                       slow ? "did not answer in time" : "closed without an answer");
        Answer(slow ? 504 : 502);
      }
      break;
    }
    // The status is taken only from the first piece. For "HTTP/1.1 200 OK", atoi after the first
    // blank gives 200.
    if (total == 0 && got > 12 && std::strncmp(buffer.get(), "HTTP/", 5) == 0) {
      const char* blank = static_cast<const char*>(std::memchr(buffer.get(), ' ', static_cast<size_t>(got)));
      if (blank != nullptr) response_status_ = std::atoi(blank + 1);
    }
    // A client that stopped reading ends the copy at its send time-out.
    if (Write(buffer.get(), static_cast<unsigned>(got)) < got) {
      debug.logerror(kTag, __LINE__, "The client stopped taking the response.\n");
      break;
    }
    total += got;
  }
  GetConnection()->Flush();
  // The target is released after each response; a later ReadResponse returns 0 without a new
  // ReadHTTPMessage.
  m_pTarget.reset();
  // The total is clamped so a very long copy still fits the int result.
  return static_cast<int>(std::min<long long>(total, INT32_MAX));
}
