// PopMessage: reading reply lines into the message's texts and maps, and decoding its body.
#include "wirelane/mail/PopMessage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/NoCase.h"
#include "common/TextFunctions.h"
#include "sealvault/Debug.h"
#include "sealvault/Encoder.h"
#include "wirelane/http/NetInput.h"
#include "wirelane/http/URLDecode.h"
#include "wirelane/mail/Pop3QuotedPrintable.h"

namespace {

// Names longer than this are cut, as the pair reader has always done.
constexpr std::size_t kMaxNameLength = 899;

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         corvane::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first two tokens of a listing line ("3 1200", "3 uid-xyz"); second is
// empty when the line has only one.
void SplitListing(const char* line, std::string& first, std::string& second) {
  std::string out(std::strlen(line) + 1, '\0');
  const char* rest = GetToken(line, out.data(), " ");
  first = out.c_str();
  second.clear();
  if (rest != nullptr && *rest != '\0') {
    GetToken(rest, out.data(), " ");
    second = out.c_str();
  }
}

}  // namespace

PopMessage::PopMessage(int id) : m_nId(id) {}

PopMessage::~PopMessage() = default;

// Two lengths are kept. raw drops only the trailing CR and LF; length also drops trailing blanks.
// For "a = 1  \r\n", raw is 7 and length is 5. raw feeds the message text and the lone-"." test,
// while length feeds the content and the name/value pairs.
bool PopMessage::Parse(const char* line, int step, bool inHeader) {
  if (line == nullptr) return true;
  std::size_t raw = std::strlen(line);
  while (raw > 0 && (line[raw - 1] == '\r' || line[raw - 1] == '\n')) --raw;
  std::size_t length = raw;
  while (length > 0 &&
         (line[length - 1] == ' ' || line[length - 1] == '\r' || line[length - 1] == '\n'))
    --length;

  // The flag is cleared before the line is inspected. Only one line per expected reply can be a
  // status line, even when that line turns out to be neither "+OK" nor "-ERR" and so falls through
  // as an ordinary line.
  if (expect_status_) {
    expect_status_ = false;
    const std::string_view status(line, length);
    // An error reply empties the texts and the body map and reopens the body state. The id, size,
    // unique id and header map stay as they were.
    if (StartsNoCase(status, "-ERR")) {
      if (m_pBody) m_pBody->RemoveAll();
      m_content.Clear();
      m_text.clear();
      m_bodyOffset = 0;
      m_inBody = false;
      m_closed = false;
      Changed();
      return true;
    }
    if (StartsNoCase(status, "+OK")) {
      m_content.Clear();
      m_content.Append(line, static_cast<int>(length));
      Changed();
      if (step == kRetrieve || step == kTop) {
        // StartsNoCase has matched, so line has at least three bytes. atoi skips the blank after
        // "+OK": "+OK 1200 octets" gives 1200, and a status without a number gives 0.
        m_nSize = std::atoi(line + 3);
        // A new reply for this message replaces what an earlier one left.
        m_closed = false;
        m_text.clear();
        // Only a count from 1 up to just under 64 MiB is reserved in advance, so a negative or
        // very large count allocates nothing early.
        if (m_nSize > 0 && m_nSize < (64 << 20)) m_text.reserve(static_cast<std::size_t>(m_nSize));
        m_bodyOffset = 0;
        m_inBody = false;
      }
      return true;
    }
  }

  // Listing lines never reach m_text. For "3 1200" under LIST, first is "3" and second is "1200",
  // giving id 3 and size 1200. A one-token line sets neither.
  if (step == kList || step == kUidl) {
    const std::string trimmed(line, length);
    std::string first, second;
    SplitListing(trimmed.c_str(), first, second);
    if (step == kList) {
      m_content += trimmed.c_str();
      Changed();
    }
    if (!second.empty()) {
      m_nId = std::atoi(first.c_str());
      if (step == kList)
        m_nSize = std::atoi(second.c_str());
      else
        m_uniqueId = second.c_str();
    }
    return true;
  }

  // Any message line invalidates the joined content and body, so the next GetContent or GetBody
  // rebuilds them from m_text.
  Changed();
  // raw is used here, so only a lone "." closes the reply. ". " with a trailing blank is a stuffed
  // message line holding one blank.
  if (raw == 1 && line[0] == '.') {  // the closing line of the reply
    m_closed = true;
    return true;
  }
  // Dot-stuffing: a message line that starts with "." came with one more.
  if (raw > 0 && line[0] == '.') {
    ++line;
    --raw;
    // length is shifted along with line so that raw and length keep measuring the same unstuffed
    // text.
    length = length > 0 ? length - 1 : 0;
  }
  // The text keeps the line with its trailing blanks (raw), while the pair reader sees it trimmed
  // (length).
  ParseMessageLine(line, raw, inHeader);
  SetPair(std::string_view(line, length), inHeader);
  return true;
}

void PopMessage::ParseMessageLine(const char* line, std::size_t length, bool inHeader) {
  // m_inBody turns true only once per reply; a "+OK" or "-ERR" status resets it. If the first
  // non-header line is the blank separator, it is kept in the text and the body starts after its
  // CR LF. Otherwise the body starts at that line.
  if (!inHeader && !m_inBody) {
    m_inBody = true;
    if (length == 0) {  // the blank line that ends the header
      m_text += "\r\n";
      m_bodyOffset = m_text.size();
      return;
    }
    m_bodyOffset = m_text.size();
  }
  m_text.append(line, length);
  m_text += "\r\n";
}

// For "  Subject : Hello", the name is "Subject" and the value is "Hello". A line with no ':' or
// '=' after its name, blanks aside, adds nothing.
void PopMessage::SetPair(std::string_view line, bool inHeader) {
  std::size_t at = 0;
  while (at < line.size() && IsBlank(line[at])) ++at;
  // The line's bytes are followed by its line end and a NUL, so the C
  // scanner (far faster than find_first_of here) may run to that NUL.
  const std::size_t name_end =
      std::min(at + std::strcspn(line.data() + at, " =:"), line.size());
  // A line that is empty or starts with ' ', '=' or ':' after its leading blanks has no name and
  // sets nothing.
  if (name_end == at) return;
  std::size_t next = name_end;
  while (next < line.size() && line[next] == ' ') ++next;
  if (next >= line.size() || (line[next] != ':' && line[next] != '=')) return;
  ++next;
  while (next < line.size() && line[next] == ' ') ++next;
  // Names are cut to kMaxNameLength bytes; values are kept whole.
  const std::string name(line.substr(at, std::min(name_end - at, kMaxNameLength)));
  const std::string value(line.substr(next));
  if (inHeader)
    AddHeader(name.c_str(), value.c_str());
  else
    Add(name.c_str(), value.c_str());
}

void PopMessage::ContentDecoding() {
  // The header value has its trailing blanks dropped and is compared without case, so "Base64 "
  // matches "base64".
  const char* coding = GetHeader("Content-Transfer-Encoding");
  if (coding == nullptr) return;
  std::string_view name(coding);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  if (corvane::EqualsNoCase(name, "quoted-printable")) {
    DecodeQuotedPrintable(nullptr);
  } else if (corvane::EqualsNoCase(name, "base64")) {
    // Base64 decodes the joined body, whose line ends are already gone. Body() builds that body
    // first if needed, and an empty body is left untouched.
    if (Body().GetLength() == 0) return;
    Encoder encoder("base64");
    int length = m_body.GetLength();
    // length goes in as the encoded byte count, and its value afterwards is the count appended
    // below.
    const unsigned char* bytes = encoder.Decode(m_body.GetBuffer(), &length);
    if (bytes == nullptr) {
      Debug d("PopMessage::ContentDecoding");
      d.logerror("pop3client", __LINE__,
                 "PopMessage::ContentDecoding - message %d: the body is not valid Base64; kept as "
                 "received.\n",
                 m_nId);
      return;
    }
    m_body.Clear();
    m_body.Append(bytes, length);
    // Marking the body built keeps Body() from rebuilding it from the raw lines, so the decoded
    // bytes survive until the next Parse calls Changed.
    m_bodyBuilt = true;
  }
}

void PopMessage::DecodeQuotedPrintable(const char* text) {
  std::string_view source;
  if (text != nullptr)
    source = text;
  else if (m_bodyOffset <= m_text.size())
    source = std::string_view(m_text).substr(m_bodyOffset);
  const std::string decoded = corvane::DecodeQuotedPrintable(source);
  m_body.Clear();
  m_body.Append(decoded.data(), static_cast<int>(decoded.size()));
  m_bodyBuilt = true;
}

void PopMessage::Changed() {
  // Both caches are dropped together. A decoded body is therefore lost once another line is
  // parsed.
  m_joinedFresh = false;
  m_bodyBuilt = false;
}

// Splits on CR LF, trims trailing blanks and CR from each piece, and appends the pieces with no
// separator: "a \r\nb\r\n" gives "ab". The last piece makes at pass m_text.size(), ending the
// loop.
void PopMessage::JoinLines(std::size_t from, CBuffer& out) const {
  for (std::size_t at = from; at < m_text.size();) {
    std::size_t end = m_text.find("\r\n", at);
    if (end == std::string::npos) end = m_text.size();
    std::size_t length = end - at;
    while (length > 0 && (m_text[at + length - 1] == ' ' || m_text[at + length - 1] == '\r'))
      --length;
    out.Append(m_text.data() + at, static_cast<int>(length));
    at = end + 2;
  }
}

const CBuffer& PopMessage::Body() {
  if (!m_bodyBuilt) {
    m_body.Clear();
    // Before the header's blank line has been seen there is no body, so the body stays empty.
    if (m_inBody) JoinLines(m_bodyOffset, m_body);
    m_bodyBuilt = true;
  }
  return m_body;
}

char* PopMessage::GetContent() {
  if (!m_joinedFresh) {
    // The joined content is the status (or listing) text, then every message line from offset 0
    // (header and body), then "." once the reply has closed.
    m_joined = m_content;
    JoinLines(0, m_joined);
    if (m_closed) m_joined += ".";
    m_joinedFresh = true;
  }
  return const_cast<char*>(m_joined.GetBuffer());
}

char* PopMessage::GetBody() { return const_cast<char*>(Body().GetBuffer()); }

int PopMessage::GetBodyLength() { return Body().GetLength(); }
char* PopMessage::GetUIDL() { return const_cast<char*>(m_uniqueId.GetBuffer()); }
char* PopMessage::GetStringId() { return GetUIDL(); }

char* PopMessage::GetHeader(const char* name) {
  if (!m_pHeader || name == nullptr) return nullptr;
  return const_cast<char*>(m_pHeader->Get(name));
}

char* PopMessage::GetValue(const char* name) {
  // A header field wins over a body value of the same name.
  if (char* header = GetHeader(name)) return header;
  if (!m_pBody || name == nullptr) return nullptr;
  return const_cast<char*>(m_pBody->Get(name));
}

KVMapImp<StringMap>* PopMessage::GetMsgBody(bool detach) {
  // After a detach, the next Add or URLDecode creates a fresh body map, and a "-ERR" status no
  // longer empties the released one.
  return detach ? m_pBody.release() : m_pBody.get();
}

KVMapImp<StringMap>* PopMessage::GetMsgHeader(bool detach) {
  return detach ? m_pHeader.release() : m_pHeader.get();
}

void PopMessage::AddHeader(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return;
  // The header map is created on first use, and Set replaces an earlier value of the same name.
  if (!m_pHeader) m_pHeader = std::make_unique<KVMapImp<StringMap>>();
  m_pHeader->Set(name, value);
}

void PopMessage::Add(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return;
  BodyMap().Set(name, value);
}

KVMapImp<StringMap>& PopMessage::BodyMap() {
  if (!m_pBody) m_pBody = std::make_unique<KVMapImp<StringMap>>();
  return *m_pBody;
}

void PopMessage::URLDecode(const char* text, bool replace) {
  ::URLDecode(text, &BodyMap(), replace);
}

void PopMessage::ParseParam(const char* text, const char* nameDelimiters,
                            const char* valueDelimiters) {
  // The same pair reading as form input, gathered apart and then set here.
  NetInput pairs;
  // The pairs are read into a local NetInput and then copied by slot into the body map before
  // pairs goes out of scope. Slots with a null name or value are skipped.
  pairs.Parse(text, nameDelimiters, valueDelimiters);
  KVMapImp<StringMap>& body = BodyMap();
  if (KVMapImp<StringMap>* read = pairs.GetMsgBody()) {
    for (unsigned slot = 0; slot < read->GetCount(); ++slot) {
      const char* name = read->GetKey(slot);
      if (name != nullptr && read->Get(slot) != nullptr) body.Set(name, read->Get(slot));
    }
  }
}

bool PopMessage::Write(FILE* file, int step) {
  if (file == nullptr) return false;
  switch (step) {
    case kList:
      std::fprintf(file, "%d \n", m_nId);
      break;
    case kUidl:
      std::fprintf(file, "%s \n", m_uniqueId.GetBuffer() != nullptr ? m_uniqueId.GetBuffer() : "");
      break;
    case kRetrieve:
    case kTop:
      // GetContent is called for its rebuild of m_joined, which is then written with its exact
      // length.
      if (GetContent() != nullptr)
        std::fwrite(m_joined.GetBuffer(), 1, static_cast<std::size_t>(m_joined.GetLength()), file);
      break;
    default:
      break;
  }
  // The result is false for every step, including an unknown step, which writes nothing.
  return false;
}

void PopMessage::Dump() {
  std::printf("Msg Id   : %d\n", m_nId);
  std::printf("Msg UIDL : %s\n", m_uniqueId.GetBuffer() != nullptr ? m_uniqueId.GetBuffer() : "");
  std::printf("Msg Size : %d\n", m_nSize);
  std::printf("Content  : %s\n", GetContent() != nullptr ? GetContent() : "");
}
