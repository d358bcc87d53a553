// NetInput: lifetime, variables, cookies, request and response lines, and message text.
#include "wirelane/http/NetInput.h"

#include <cstring>
#include <string>

#include "common/NoCase.h"
#include "common/TextFunctions.h"
#include "partwright/MultipartParser.h"
#include "sealvault/Debug.h"
#include "wirelane/http/CookieText.h"
#include "wirelane/http/NetInputInternal.h"
#include "wirelane/http/URLDecode.h"

using corvane::netinput::ContentWriter;

// Stores a copy of key only when it is given, so a null key leaves m_strKey empty and encrypted
// bodies stay as received.
NetInput::NetInput(HTTPSock* socket, const char* key) : m_pSocket(socket) {
  if (key != nullptr) m_strKey = key;
}

// Members start from their default initializers, so the Clear() inside Clone has nothing to drop
// here.
NetInput::NetInput(const NetInput& other) { Clone(other); }

NetInput& NetInput::operator=(const NetInput& other) {
  if (this != &other) Clone(other);
  return *this;
}

NetInput::~NetInput() { Clear(); }

// Not copied: multipart parser and DIME message (dropped by Clear), HEAD flag, body-sink chooser,
// sink flag, header arrival time and the cached framing fields.
void NetInput::Clone(const NetInput& other) {
  Clear();
  m_pCookie.reset();
  if (other.m_pBody) m_pBody = std::make_unique<KVMapImp<StringMap>>(*other.m_pBody);
  if (other.m_pHeader) m_pHeader = std::make_unique<KVMapImp<StringMap>>(*other.m_pHeader);
  // Only an empty holder is made; the other message's text is not copied, and
  // ReconstructRequestHeader builds a new one anyway.
  if (other.m_pMessage) m_pMessage = std::make_unique<MemoryMapIOHandler>(kHolderSize);
  // An empty key in other leaves this message's key in place, so assignment from a keyless message
  // keeps the pass phrase.
  if (!other.m_strKey.empty()) m_strKey = other.m_strKey;
  if (other.m_pContent) {
    // A copy of the bytes, not a second view of the same section.
    m_pContent = std::make_unique<MemoryMapIOHandler>(kHolderSize);
    const unsigned long length = other.m_pContent->GetLength();
    ContentWriter writer(*m_pContent);
    // Reserving the whole length first lets Append copy the bytes in one step; Terminate adds the
    // NUL that GetContent's callers expect after the bytes.
    writer.Reserve(length);
    writer.Append(other.m_pContent->GetBuffer(), length);
    writer.Terminate();
  }
  if (other.m_pURL) m_pURL = std::make_unique<URL>(*other.m_pURL);
  m_pSocket = other.m_pSocket;
  m_bClient = other.m_bClient;
  m_bTruncated = other.m_bTruncated;
}

// Cookies, key, socket and flags survive; resetting m_fields makes GetContentLength and Fields
// read the header map again instead of pointers into a deleted map.
void NetInput::Clear() {
  m_pBody.reset();
  m_pHeader.reset();
  m_pMessage.reset();
  m_pContent.reset();
  m_pURL.reset();
  m_pMultipart.reset();
  m_pDime.reset();
  m_fields.reset();
}

// Created on first use, so calling Body() or Header() makes IsEmpty() false even if nothing is
// stored.
KVMapImp<StringMap>& NetInput::Body() {
  if (!m_pBody) m_pBody = std::make_unique<KVMapImp<StringMap>>();
  return *m_pBody;
}

KVMapImp<StringMap>& NetInput::Header() {
  if (!m_pHeader) m_pHeader = std::make_unique<KVMapImp<StringMap>>();
  return *m_pHeader;
}

KVMapImp<StringMap>& NetInput::Cookies() {
  if (!m_pCookie) m_pCookie = std::make_unique<KVMapImp<StringMap>>();
  return *m_pCookie;
}

MemoryMapIOHandler& NetInput::Content() {
  if (!m_pContent) m_pContent = std::make_unique<MemoryMapIOHandler>(kHolderSize);
  return *m_pContent;
}

void NetInput::ReplaceContent(const char* data, size_t length) {
  // data may point into the current content, so the new holder is filled
  // before the old one goes.
  auto fresh = std::make_unique<MemoryMapIOHandler>(kHolderSize);
  ContentWriter writer(*fresh);
  writer.Reserve(length);
  writer.Append(data, length);
  writer.Terminate();
  m_pContent = std::move(fresh);
  // Callers take GetContentLength() as the length of GetContent().
  Header().Set("Content-Length", std::to_string(length).c_str());
  // Set may have replaced the stored text that a cached Content-Length pointer referred to, so the
  // fields are looked up again while Receive runs.
  RefreshFields("Content-Length");
}

char* NetInput::GetContent() { return m_pContent ? m_pContent->GetBuffer() : nullptr; }

unsigned NetInput::GetContentLength() {
  // While Receive runs the field is known; afterwards the host may have changed it.
  const char* field = m_fields ? m_fields->length
                      : m_pHeader ? m_pHeader->Get("Content-Length")
                                  : nullptr;
  if (field != nullptr) {
    // 0xFFFFFFFF means "not given", so larger numbers stop just below it.
    constexpr unsigned long long kLargest = 0xFFFFFFFEull;
    unsigned long long value = 0;
    // Digits are read until the first non-digit: "12abc" gives 12, " 12" or "" gives 0 without
    // falling back to the content. The cap is checked after each digit, so value never nears
    // overflow: "5000000000" passes 4294967294 at its tenth digit and yields 4294967294.
    for (const char* at = field; *at >= '0' && *at <= '9'; ++at) {
      value = value * 10 + static_cast<unsigned>(*at - '0');
      if (value > kLargest) return static_cast<unsigned>(kLargest);
    }
    return static_cast<unsigned>(value);
  }
  // An empty content holder counts as no content and falls through to the request/response
  // decision.
  if (m_pContent && m_pContent->GetLength() > 0)
    return static_cast<unsigned>(m_pContent->GetLength());
  const bool response = m_fields ? m_fields->status != nullptr
                                 : m_pHeader && m_pHeader->Get("HTTPStatus") != nullptr;
  if (response) return 0xFFFFFFFFu;
  return 0;
}

// Body() creates the variables map for every mode.
void NetInput::Set(const char* name, const char* value, int mode) {
  switch (mode) {
    case 1:
      Body().Add(name, value);
      break;
    case 2:
      Body().Append(name, value);
      break;
    default:
      Body().Set(name, value);
      break;
  }
}

// Without a variables map there is nothing to remove, and none is created.
void NetInput::remove(const char* name) {
  if (m_pBody) m_pBody->remove(name);
}

int NetInput::Append(const char* name, const char* value) {
  // Unlike Set, this does not create the map.
  return m_pBody ? m_pBody->Append(name, value) : -1;
}

void NetInput::SetHeader(const char* name, const char* value) {
  if (name != nullptr && corvane::EqualsNoCase(name, "Set-Cookie"))
    Header().Add(name, value);
  else
    Header().Set(name, value);
  RefreshFields(name);
}

// Example with nameEnd "=" and pairEnd ";": "a=1; b=2" stores a="1" and b="2". A value keeps
// trailing blanks ("a=1 ;" gives "1 "), and a pair with no nameEnd character runs into the next
// one: "x; b=2" stores "x; b"="2". An empty nameEnd makes the whole rest a name with an empty
// value, so nothing is stored.
void NetInput::Parse(const char* text, const char* nameEnd, const char* pairEnd) {
  if (text == nullptr) return;
  const char* name_end = nameEnd != nullptr ? nameEnd : "";
  const char* pair_end = pairEnd != nullptr ? pairEnd : "";
  std::string name;
  std::string value;
  const char* at = text + std::strspn(text, pair_end);
  while (*at != '\0') {
    at += std::strspn(at, " \t");
    const size_t name_length = std::strcspn(at, name_end);
    name.assign(at, name_length);
    at += name_length;
    at += std::strspn(at, name_end);
    at += std::strspn(at, " \t");
    const size_t value_length = std::strcspn(at, pair_end);
    value.assign(at, value_length);
    at += value_length;
    at += std::strspn(at, pair_end);
    if (!value.empty()) Body().Set(name.c_str(), value.c_str());
  }
}

void NetInput::URLDecode(char* text) { ::URLDecode(text, &Body(), false); }

int NetInput::ParseCookie(const char* text) {
  if (text == nullptr) return -1;
  ParseCookieText(text, &Cookies());
  return 0;
}

void NetInput::ReadSetCookies() {
  // One cookie per field: the first name=value pair; attributes after it
  // (Path, Expires, ...) are not cookies. Only the slots known to hold such
  // fields are visited.
  const FramingFields fields = Fields();
  for (unsigned slot = fields.first_set_cookie; slot < fields.end_set_cookie; ++slot) {
    const char* key = m_pHeader->GetKey(slot);
    const char* text = m_pHeader->Get(slot);
    if (key == nullptr || text == nullptr ||
        !(corvane::EqualsNoCase(key, "Set-Cookie") || corvane::EqualsNoCase(key, "Set-Cookie2")))
      continue;
    // Separators left before the pair are skipped, so " ;sid=abc" still finds the name "sid".
    text += std::strspn(text, " ,;");
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr) continue;
    std::string name(text, equals);
    // A leading '$' is removed, so "$Version=1" is stored as "Version".
    if (!name.empty() && name.front() == '$') name.erase(0, 1);
    // strlen(equals) counts the '=' plus the rest of the field, which leaves room for the token
    // and its NUL. Example: "sid=abc; Path=/" stores sid="abc", and c_str() ends at the first NUL.
    std::string value(std::strlen(equals), '\0');
    GetToken(equals + 1, value.data(), ";");
    Cookies().Set(name.c_str(), value.c_str());
  }
}

const char* NetInput::GetCookie(const char* name) {
  if (!m_pCookie || name == nullptr) return nullptr;
  // Hosts written against this interface read the whole map through "all".
  if (corvane::EqualsNoCase(name, "all")) return reinterpret_cast<const char*>(m_pCookie.get());
  return m_pCookie->Get(name);
}

void NetInput::ClearCookie() {
  if (m_pCookie) m_pCookie->RemoveAll();
}

bool NetInput::IsCookieClient() {
  if (m_pCookie && m_pCookie->GetItemCount() > 0) return true;
  const char* agent = m_pHeader ? m_pHeader->Get("User-Agent") : nullptr;
  return agent != nullptr && std::strstr(agent, "Corvane") == nullptr;
}

bool NetInput::ParseRequestLine() {
  if (!m_pURL) return false;
  const char* path = m_pURL->GetFile();
  if (path == nullptr || path[0] != '/') return false;
  // Empty segments end the walk, and repeated slashes are skipped. "/run//db/sel/7/x" sets
  // _Action=run, DataSource=db, SQLStatement=sel and RowId=7, and ignores "x". Segments are stored
  // as they appear in the path, without URL decoding.
  static constexpr const char* kSegmentNames[] = {"_Action", "DataSource", "SQLStatement", "RowId"};
  const char* at = path;
  for (const char* segment_name : kSegmentNames) {
    at += std::strspn(at, "/");
    const size_t length = std::strcspn(at, "/");
    if (length == 0) break;
    Set(segment_name, std::string(at, length).c_str(), 0);
    at += length;
  }
  const char* query = m_pURL->GetParam();
  if (query != nullptr) DecodeSenderFields(query, "query");
  return true;
}

bool NetInput::ParseResponseHeader(const char* line) {
  if (line == nullptr) {
    if (!m_pURL) return false;
    line = m_pURL->GetURL();
    // A URL without a copied line counts as success with no fields set.
    if (line == nullptr) return true;
  }
  const std::string_view text(line);
  constexpr const char* kSeparators = " \r\n\t";
  size_t at = text.find_first_not_of(kSeparators);
  // Example: "HTTP/1.1 404 Not Found\r\n" gives HTTPVersion "HTTP/1.1", HTTPStatus "404" and
  // HTTPReason "Not Found". If the first token does not begin with "http/", no version is set, but
  // the second token still becomes the status.
  for (int token = 0; token < 2 && at != std::string_view::npos; ++token) {
    size_t end;
    if (text[at] == '"') {
      end = text.find('"', at + 1);
      end = end == std::string_view::npos ? text.size() : end + 1;
    } else {
      end = std::min(text.find_first_of(kSeparators, at), text.size());
    }
    std::string word(text.substr(at, end - at));
    // Quotes are removed only when both ends are quoted. An unclosed quote runs to the end of the
    // line and is kept.
    if (word.size() >= 2 && word.front() == '"' && word.back() == '"')
      word = word.substr(1, word.size() - 2);
    if (token == 0 && word.size() >= 5 && corvane::EqualsNoCase(word.substr(0, 5), "http/"))
      SetHeader("HTTPVersion", word.c_str());
    if (token == 1) SetHeader("HTTPStatus", word.c_str());
    at = text.find_first_not_of(kSeparators, end);
  }
  if (at != std::string_view::npos) {
    std::string reason(text.substr(at));
    TrimRight(reason.data(), "\r\n \t");
    SetHeader("HTTPReason", reason.c_str());
  }
  return true;
}

char* NetInput::GetRequestLine() {
  // The line is composed in the URL's scratch buffer; the interface hands it
  // out as char* for hosts written against it.
  return m_pURL ? const_cast<char*>(m_pURL->ToString()) : nullptr;
}

char* NetInput::ReconstructRequestHeader() {
  if (!m_pURL) return nullptr;
  const unsigned content_length = m_pContent ? static_cast<unsigned>(m_pContent->GetLength()) : 0;
  // Each call replaces the message holder, so text returned by an earlier call is gone. Capacity
  // includes the content length so GetMessageString can append the body without growing.
  m_pMessage = std::make_unique<MemoryMapIOHandler>(content_length + kHolderSize);
  ContentWriter writer(*m_pMessage);
  const char* line = m_pURL->ToString();
  writer.Append(line, std::strlen(line));
  if (m_pHeader) {
    std::string fields;
    m_pHeader->ToString(fields, ": ", "\r\n", nullptr);
    // The extra CR LF ends the header block. Without a header map, no blank line is written here.
    fields += "\r\n";
    writer.Append(fields.data(), fields.size());
  }
  writer.Terminate();
  return m_pMessage->GetBuffer();
}

char* NetInput::GetMessageString() {
  if (ReconstructRequestHeader() == nullptr) return nullptr;
  // The writer continues after the header text just composed, so content follows the blank line.
  ContentWriter writer(*m_pMessage);
  if (m_pContent) {
    writer.Append(m_pContent->GetBuffer(), m_pContent->GetLength());
    writer.Append("\r\n\r\n", 4);
  } else {
    writer.Append("\r\n", 2);
  }
  writer.Terminate();
  return m_pMessage->GetBuffer();
}

void NetInput::SetMsg(const char* line, KVMapImp<StringMap>* header, KVMapImp<StringMap>* body,
                      const char* content) {
  if (line != nullptr) m_pURL = std::make_unique<URL>(line);
  // The maps are adopted: previous ones are deleted, and a null argument leaves the message
  // without that map. A null line keeps the current URL.
  m_pHeader.reset(header);
  m_pBody.reset(body);
  if (content != nullptr) {
    // Content is appended after any existing content, not replaced.
    ContentWriter writer(Content());
    writer.Append(content, std::strlen(content));
    writer.Terminate();
  }
}
