// Reading mail for the "pop3" verb: header words, multipart splitting and attachment decoding.
#include "Pop3Attachments.h"

#include <cstring>
#include <string_view>

#include "common/NoCase.h"
#include "partwright/MultipartEntry.h"
#include "partwright/MultipartParser.h"
#include "sealvault/Encoder.h"
#include "wirelane/mail/Pop3QuotedPrintable.h"
#include "wirelane/mail/PopMessage.h"

namespace corvanetool {

namespace {

// Decode needs a NUL-terminated text, so the view is copied first. length goes in as the text size
// and comes back as the decoded size. A null result is treated as text that does not decode.
bool DecodeBase64(std::string_view text, std::string& bytes) {
  Encoder encoder("base64");
  int length = static_cast<int>(text.size());
  const std::string copy(text);
  const unsigned char* decoded = encoder.Decode(copy.c_str(), &length);
  if (decoded == nullptr) return false;
  bytes.assign(reinterpret_cast<const char*>(decoded), static_cast<std::size_t>(length));
  return true;
}

// The value of parameter (name=value or name="value") in a header value, or "".
std::string Parameter(const char* header, const char* name) {
  // Each '=' is tried as the end of the name, after stepping back over spaces. The name must match
  // without regard to case and must start the header or follow ';', a space or a tab, so "name"
  // does not match inside "filename". Example: `attachment; filename="a b.txt"` yields `a b.txt`.
  if (header == nullptr) return {};
  const std::string_view text(header);
  const std::size_t length = std::strlen(name);
  for (std::size_t at = 0; (at = text.find('=', at)) != std::string_view::npos; ++at) {
    std::size_t end = at;
    while (end > 0 && text[end - 1] == ' ') --end;
    // Testing end < length first keeps end - length from wrapping below zero in the substr.
    if (end < length || !corvane::EqualsNoCase(text.substr(end - length, length), name)) continue;
    if (end > length && std::strchr("; \t", text[end - length - 1]) == nullptr) continue;
    std::size_t begin = at + 1;
    while (begin < text.size() && text[begin] == ' ') ++begin;
    // A quoted value runs to the next '"'. If there is none, it runs to the end of the header, so
    // an unclosed quote still yields a value.
    if (begin < text.size() && text[begin] == '"') {
      const std::size_t close = text.find('"', begin + 1);
      return std::string(text.substr(
          begin + 1, close == std::string_view::npos ? std::string_view::npos : close - begin - 1));
    }
    // An unquoted value stops at the first ';', space or tab, or at the end of the header.
    const std::size_t stop = text.find_first_of("; \t", begin);
    return std::string(
        text.substr(begin, stop == std::string_view::npos ? std::string_view::npos : stop - begin));
  }
  return {};
}

// The codings are matched as substrings, without regard to case. Any other or missing coding (for
// example 7bit or binary) copies the raw bytes, so only base64 can fail.
bool DecodeTransfer(const char* coding, std::string_view raw, std::string& bytes) {
  if (coding != nullptr && corvane::ContainsNoCase(coding, "base64"))
    return DecodeBase64(raw, bytes);
  if (coding != nullptr && corvane::ContainsNoCase(coding, "quoted-printable")) {
    bytes = corvane::DecodeQuotedPrintable(raw);
    return true;
  }
  bytes.assign(raw);
  return true;
}

}  // namespace

// after_word records that the last thing written was a decoded word. A gap of only blanks between
// two decoded words is then dropped: "=?UTF-8?Q?a?= =?UTF-8?Q?b?=" becomes "ab", while "x
// =?UTF-8?Q?b?=" keeps "x ".
std::string DecodeHeaderWords(const std::string& value) {
  std::string out;
  std::size_t at = 0;
  bool after_word = false;
  while (at < value.size()) {
    const std::size_t start = value.find("=?", at);
    if (start == std::string::npos) {
      out += value.substr(at);
      break;
    }
    // "=?charset?E?text?=" with E either B or Q.
    const std::size_t q1 = value.find('?', start + 2);
    // q1 is the '?' that ends the charset. q2 must sit exactly two places later, so the encoding
    // is a single letter.
    const std::size_t q2 = q1 == std::string::npos ? q1 : value.find('?', q1 + 1);
    const std::size_t end = q2 == std::string::npos ? q2 : value.find("?=", q2 + 1);
    std::string between = value.substr(at, start - at);
    // A malformed or unclosed word writes only its "=?" literally. The scan then resumes right
    // after it, so the rest of the text is still examined.
    if (end == std::string::npos || q2 != q1 + 2) {
      out += value.substr(at, start + 2 - at);
      at = start + 2;
      after_word = false;
      continue;
    }
    // OR-ing with 0x20 lowers an ASCII letter, so "B" and "b" (or "Q" and "q") are handled alike.
    const char coding = static_cast<char>(value[q1 + 1] | 0x20);
    const std::string text = value.substr(q2 + 1, end - q2 - 1);
    std::string decoded;
    bool ok = false;
    if (coding == 'b') {
      ok = DecodeBase64(text, decoded);
    } else if (coding == 'q') {
      // In Q words '_' stands for a space. It must be turned into a space before quoted-printable
      // decoding, which would otherwise leave it.
      std::string spaced = text;
      for (char& c : spaced)
        if (c == '_') c = ' ';
      decoded = corvane::DecodeQuotedPrintable(spaced);
      ok = true;
    }
    if (!ok) {
      // The whole encoded word is kept as it was, together with the text before it. This covers a
      // word that fails base64 and a word whose letter is neither B nor Q.
      out += value.substr(at, end + 2 - at);
      after_word = false;
    } else {
      if (!(after_word && between.find_first_not_of(" \t\r\n") == std::string::npos))
        out += between;
      out += decoded;
      after_word = true;
    }
    at = end + 2;
  }
  return out;
}

bool IsSafeAttachmentName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Bytes of 0x80 and above are allowed, so names decoded from UTF-8 words pass the check.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

std::vector<Attachment> FindAttachments(PopMessage& message, std::vector<std::string>& problems) {
  std::vector<Attachment> found;
  if (message.GetText() == nullptr) return found;
  // The body runs from the body offset to the end of the message text. Its length is the text
  // length minus that offset.
  const std::string_view body(
      message.GetText() + message.GetTextBodyOffset(),
      static_cast<std::size_t>(message.GetTextLength() - message.GetTextBodyOffset()));
  const char* type = message.GetHeader("Content-Type");
  const std::string boundary = Parameter(type, "boundary");
  // A multipart type without a boundary parameter falls through to the single-part path below,
  // where the whole body is treated as one possible attachment.
  if (type != nullptr && corvane::ContainsNoCase(type, "multipart/") && !boundary.empty()) {
    MultipartParser parser;
    // The parser is given the delimiter as it appears in the body: "--" followed by the boundary.
    parser.SetBoundary(("--" + boundary).c_str());
    // ParseStream takes a mutable pointer, so the body is copied into a string of its own rather
    // than passed from the message's text.
    std::string bytes(body);
    parser.ParseStream(reinterpret_cast<unsigned char*>(bytes.data()),
                       static_cast<unsigned>(bytes.size()));
    for (unsigned index = 0; index < parser.getLength(); ++index) {
      MultipartEntry* part = parser[index];
      std::string name = Parameter(part->GetHeader("Content-Disposition"), "filename");
      // A Content-Disposition filename wins over a Content-Type name. Parts with neither, such as
      // a plain text body, are skipped.
      if (name.empty()) name = Parameter(part->GetHeader("Content-Type"), "name");
      if (name.empty()) continue;
      Attachment attachment{DecodeHeaderWords(name), {}};
      const std::string_view raw(reinterpret_cast<const char*>(part->GetContent()),
                                 static_cast<std::size_t>(part->GetLength()));
      // A part that fails to decode only adds a note to problems. The loop goes on with the next
      // part.
      if (!DecodeTransfer(part->GetHeader("Content-Transfer-Encoding"), raw, attachment.bytes)) {
        problems.push_back("attachment " + attachment.name + " does not decode; not saved");
        continue;
      }
      found.push_back(std::move(attachment));
    }
    return found;
  }
  std::string name = Parameter(message.GetHeader("Content-Disposition"), "filename");
  if (name.empty()) name = Parameter(type, "name");
  if (name.empty()) return found;
  // The single-part case treats the whole body as the attachment, decoded by the message's own
  // Content-Transfer-Encoding.
  Attachment attachment{DecodeHeaderWords(name), {}};
  if (!DecodeTransfer(message.GetHeader("Content-Transfer-Encoding"), body, attachment.bytes))
    problems.push_back("attachment " + attachment.name + " does not decode; not saved");
  else
    found.push_back(std::move(attachment));
  return found;
}

}  // namespace corvanetool
