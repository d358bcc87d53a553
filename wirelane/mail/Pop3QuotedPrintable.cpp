// Decoding of quoted-printable text: escapes become bytes, soft line breaks disappear.
#include "wirelane/mail/Pop3QuotedPrintable.h"

namespace corvane {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodeQuotedPrintable(std::string_view source) {
  std::string decoded;
  decoded.reserve(source.size());
  for (std::size_t at = 0; at < source.size();) {
    const std::size_t equals = source.find('=', at);
    if (equals == std::string_view::npos) {
      decoded.append(source.substr(at));
      break;
    }
    decoded.append(source.substr(at, equals - at));
    at = equals + 1;
    const int high = at < source.size() ? HexValue(source[at]) : -1;
    const int low = at + 1 < source.size() ? HexValue(source[at + 1]) : -1;
    if (high >= 0 && low >= 0) {
      decoded += static_cast<char>(high * 16 + low);
      at += 2;
      continue;
    }
    // A soft line break may carry transport padding (blanks) before its line end.
    std::size_t after = at;
    while (after < source.size() && (source[after] == ' ' || source[after] == '\t')) ++after;
    if (after < source.size() && source[after] == '\r') ++after;
    if (after < source.size() && source[after] == '\n') at = after + 1;
  }
  return decoded;
}

}  // namespace corvane
