// Text helpers of the mail sender: line ends, control characters, header folding, encodings.
#include <cstdio>

#include "wirelane/mail/SmtpTextInternal.h"

namespace smtptext {

namespace {

// RFC 5322 2.1.1: a line is at most 998 characters without its CR LF.
constexpr std::size_t kHeaderLineLimit = 998;
// Counted characters per body line before AppendQuotedPrintable inserts the soft break "=\r\n".
constexpr int kQuotedLineLimit = 72;
constexpr std::size_t kBase64LineLength = 76;
// Upper-case digits for two-character escapes: a byte's high nibble picks the first digit and its
// low nibble the second, so '=' (0x3D) is written as "3D".
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes in this set are copied as they stand in quoted-printable and every other byte becomes =XX.
// '=' is outside the set, so each '=' in the output starts an escape or a soft break. CR and LF
// stay literal, which keeps the text's own line breaks.
bool IsQuotedLiteral(unsigned char c) {
  return c == '\n' || c == '\r' || c == ' ' || (c >= 37 && c <= 60) || c == 62 || c == 63 ||
         (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string WithoutLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

bool HasControl(std::string_view text) {
  for (unsigned char c : text)
    if (c < 32 || c == 127) return true;
  return false;
}

std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 32 || c == 127) {
      char escaped[8];
      // A control byte takes four characters, for example LF becomes \x0A, and the 8-byte buffer
      // holds them plus the terminator.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Set by the first CR or LF of a run, so the rest of the run adds nothing: "a\r\n\r\nb" gives "a
  // b".
  bool in_break = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!in_break) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    out += c;
  }
  return out;
}

std::string FoldHeaderLine(std::string_view line) {
  std::string out;
  while (line.size() > kHeaderLineLimit) {
    // rfind from position 998 finds the last blank at index 998 or before. The first piece
    // therefore has at most 998 characters, and the blank moves to the next line as its leading
    // blank. Example: 1500 characters with a blank at index 900 give a 900-character line, then a
    // 600-character line that starts with that blank.
    std::size_t cut = line.rfind(' ', kHeaderLineLimit);
    // A blank at the very start would leave an empty first line.
    if (cut == std::string_view::npos || cut == 0) cut = kHeaderLineLimit;
    out.append(line.substr(0, cut));
    out += "\n";
    line.remove_prefix(cut);
    // After a hard cut the rest has no leading blank, so one is added to mark the line as a
    // continuation.
    if (line.empty() || line.front() != ' ') out += ' ';
  }
  out.append(line);
  out += "\n";
  return out;
}

void AppendQuotedPrintable(std::string& out, std::string_view text) {
  int counted = 0;
  for (unsigned char c : text) {
    if (counted >= kQuotedLineLimit) {
      out += "=\r\n";
      counted = 0;
    }
    if (IsQuotedLiteral(c)) {
      out += static_cast<char>(c);
      // A literal LF starts a new line, so the count restarts.
      counted = c == '\n' ? 0 : counted + 1;
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      counted += 2;
    }
  }
}

void AppendBase64Lines(std::string& out, std::string_view data) {
  std::size_t column = 0;
  auto put = [&](char c) {
    out += c;
    if (++column == kBase64LineLength) {
      out += '\n';
      column = 0;
    }
  };
  std::size_t i = 0;
  const auto byte = [&data](std::size_t at) { return static_cast<unsigned char>(data[at]); };
  // Each 3 bytes become 4 characters: "Man" gives "TWFu".
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned value = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    put(kBase64[(value >> 18) & 63]);
    put(kBase64[(value >> 12) & 63]);
    put(kBase64[(value >> 6) & 63]);
    put(kBase64[value & 63]);
  }
  // One or two bytes remain: "M" gives "TQ==" and "Ma" gives "TWE=", with padding filling the
  // group to four characters.
  if (i < data.size()) {
    const bool two = i + 1 < data.size();
    const unsigned value = (byte(i) << 16) | (two ? byte(i + 1) << 8 : 0u);
    put(kBase64[(value >> 18) & 63]);
    put(kBase64[(value >> 12) & 63]);
    put(two ? kBase64[(value >> 6) & 63] : '=');
    put('=');
  }
  // Ends the last, shorter line. Nothing is added when the output ended exactly at column 76 or
  // data was empty.
  if (column != 0) out += '\n';
}

std::string DataPhase(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      // A run of CR, with or without a following LF, and a bare LF each end
      // one line: "CR CR LF" is one line end, not two.
      if (c == '\r') {
        while (i + 1 < message.size() && message[i + 1] == '\r') ++i;
        if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
      }
      out += "\r\n";
      line_start = true;
      continue;
    }
    // Dot-stuffing doubles a leading '.' so the receiver cannot take the line for the end-of-data
    // line: "a\n.b" gives "a\r\n..b".
    if (c == '.' && line_start) out += '.';
    out += c;
    line_start = false;
  }
  // A message that already ended on a line end needs only ".\r\n". Otherwise the last line is
  // closed first. An empty message gives "\r\n.\r\n".
  out += line_start && !out.empty() ? ".\r\n" : "\r\n.\r\n";
  return out;
}

std::string EncodeOutboxValue(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // '%' is escaped as well so decoding stays unambiguous, and bytes 128 and above pass
    // unchanged: "a=b" gives "a%3Db".
    if (c == '%' || c == '+' || c == '&' || c == '=' || c < 32 || c == 127) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace smtptext
