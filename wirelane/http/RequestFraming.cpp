// RequestFraming: request headers judged for the request queue with the socket's header parser.
#include "wirelane/http/RequestFramingInternal.h"

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "common/NoCase.h"

namespace {

using corvane::platform::RequestHead;

// RFC 9110 token characters (method and field names).
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A request target: visible ASCII and inner blanks only (no control, no
// 8-bit byte), starting with a visible character.
bool IsTarget(std::string_view text) {
  if (text.empty() || text.front() == ' ') return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Whether the comma-separated list holds token (ASCII case ignored).
bool ListHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (corvane::EqualsNoCase(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A Content-Length value: decimal digits only, at most 18 of them; -1 otherwise.
long long LengthOf(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.size() > 18) return -1;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The raw path of a request target: origin form up to '?', the path of an
// absolute form, or "*".
std::string PathOf(std::string_view target) {
  if (target.front() != '/' && target != "*") {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::string();
    const size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find_first_of("?#")));
}

// The request line's three parts; status 0, 400 or 505.
int ReadRequestLine(std::string_view line, RequestHead* head) {
  // The version is the last word; blanks inside the target are tolerated as
  // older servers did (they cannot change how the message is framed).
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return 400;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (!IsToken(method) || !IsTarget(target)) return 400;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
    return 400;
  // The HTTP/2 connection preface is no HTTP/1 request at all.
  if (method == "PRI" && target == "*") return 400;
  if (version[5] != '1') return 505;
  if (target.front() != '/' && target != "*" && target.find("://") == std::string_view::npos)
    return 400;
  head->method = std::string(method);
  head->http11 = version[7] != '0';
  head->path = PathOf(target);
  return head->path.empty() ? 400 : 0;
}

}  // namespace

RequestFraming::RequestFraming() : HTTPSock(nullptr, Plain, -1) {}

const corvane::platform::RequestHeadReader& RequestFraming::Reader() {
  static const corvane::platform::RequestHeadReader reader{CheckStart, ReadHead};
  return reader;
}

int RequestFraming::CheckStart(const char* data, std::size_t size) {
  if (data == nullptr) return 400;
  size_t method = 0;
  for (size_t at = 0; at < size; ++at) {
    const auto c = static_cast<unsigned char>(data[at]);
    if (c == '\n') return 0;
    if (c == '\r') {
      if (at + 1 < size && data[at + 1] != '\n') return 400;
      continue;
    }
    if (c == ' ') {
      if (at == 0) return 400;
      method = SIZE_MAX;
      continue;
    }
    if (c < 0x20 || c >= 0x7F) return 400;
    // Method names are short tokens: a long run of bytes without a blank is
    // some other protocol.
    if (method != SIZE_MAX && (!IsTokenChar(c) || ++method > 32)) return 400;
  }
  return 0;
}

void RequestFraming::ReadHead(const char* block, std::size_t size, RequestHead* head) {
  if (head == nullptr) return;
  *head = RequestHead();
  if (block == nullptr) {
    head->status = 400;
    return;
  }
  RequestFraming framing;
  framing.Judge(block, size, head);
}

bool RequestFraming::ReadFields(const char* block, std::size_t size, KVMapImp<StringMap>* fields) {
  if (block == nullptr || fields == nullptr) return false;
  RequestFraming framing;
  return framing.ParseHttpHeader(std::string(block, size).c_str(), fields);
}

void RequestFraming::Judge(const char* block, std::size_t size, RequestHead* head) {
  const std::string_view text(block, size);
  // Lines as sent: every check that the map parser would smooth over.
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (const char c : line) {
      const auto u = static_cast<unsigned char>(c);
      // NUL, a CR without LF and other controls but tab end the request.
      if ((u < 0x20 && u != '\t') || u == 0x7F) {
        head->status = 400;
        return;
      }
    }
    if (first) {
      first = false;
      head->status = ReadRequestLine(line, head);
      if (head->status != 0) return;
      continue;
    }
    if (line.empty()) break;
    const size_t colon = line.find(':');
    // Folded lines and names with blanks before the colon are how requests
    // get read differently by two servers in a row.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      head->status = 400;
      return;
    }
  }
  KVMapImp<StringMap> fields;
  if (!ParseHttpHeader(std::string(text).c_str(), &fields)) {
    head->status = 400;
    return;
  }
  int lengths = 0;
  int codings = 0;
  int hosts = 0;
  long long length = 0;
  std::string_view coding;
  bool close = false;
  bool keep = false;
  for (unsigned slot = 0; slot < fields.GetCount(); ++slot) {
    const char* name = fields.GetKey(slot);
    const char* value = fields.Get(slot);
    if (name == nullptr || value == nullptr) continue;
    if (corvane::EqualsNoCase(name, "Content-Length")) {
      ++lengths;
      length = LengthOf(value);
    } else if (corvane::EqualsNoCase(name, "Transfer-Encoding")) {
      ++codings;
      coding = Trim(value);
    } else if (corvane::EqualsNoCase(name, "Host")) {
      ++hosts;
    } else if (corvane::EqualsNoCase(name, "Connection")) {
      close = close || ListHas(value, "close");
      keep = keep || ListHas(value, "keep-alive");
    } else if (corvane::EqualsNoCase(name, "Expect")) {
      head->expect_continue = corvane::EqualsNoCase(Trim(value), "100-continue");
    }
  }
  // The parser adds "Content-Length: 0" to requests without length or coding.
  if (lengths > 1 || length < 0 || hosts > 1 || (head->http11 && hosts == 0) || codings > 1 ||
      (codings == 1 && (lengths > 0 || !head->http11))) {
    head->status = 400;
    return;
  }
  if (codings == 1) {
    if (!corvane::EqualsNoCase(coding, "chunked")) {
      head->status = 501;
      return;
    }
    head->chunked = true;
  } else {
    head->content_length = length;
  }
  head->keep_alive = !close && (head->http11 || keep);
}
