// Remote FTP path resolution and URL encoding.
#include "platform/FtpPathInternal.h"

namespace corvane::platform {

// Caller paths are checked for CR, LF and NUL here. The explicit length 3 puts the NUL into the
// search set, since a plain "\r\n\0" literal would end at the NUL.
bool HasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool ResolveFtpPath(const FtpPath& base, std::string_view path, FtpPath* out) {
  if (HasLineBreak(path)) return false;
  FtpPath result = base;
  // A leading "/" drops base's segments and marks the result absolute; any other path extends a
  // copy of base.
  if (!path.empty() && path.front() == '/') {
    result.absolute = true;
    result.segments.clear();
  }
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // For "a//b/" the loop yields "a", "", "b", "". The empty ones are skipped, so repeated and
    // trailing slashes disappear.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // ".." removes the last real name. With relative base "a", "../../b" gives ["..", "b"]; at
      // an absolute root the ".." is dropped.
      if (!result.segments.empty() && result.segments.back() != "..") {
        result.segments.pop_back();
      } else if (!result.absolute) {
        // Above the login folder: only the server knows where that is.
        result.segments.emplace_back("..");
      }
      continue;
    }
    result.segments.emplace_back(segment);
  }
  *out = std::move(result);
  return true;
}

std::string FtpUrlPath(const FtpPath& path, bool folder) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // libcurl takes a leading "%2F" as the root; without it a path starts in
  // the login folder.
  std::string url = path.absolute ? "%2F" : "";
  bool first = true;
  for (const std::string& segment : path.segments) {
    if (!first) url += '/';
    first = false;
    for (unsigned char c : segment) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
      if (plain) {
        url += static_cast<char>(c);
      } else {
        url += '%';
        // A byte outside the unreserved set becomes its high and low nibble in hex, so a space
        // (0x20) gives "%20".
        url += kDigits[c >> 4];
        url += kDigits[c & 0x0f];
      }
    }
  }
  // An empty url means the login folder and stays "" even for a folder.
  if (folder && !url.empty()) url += '/';
  return url;
}

std::string FtpPathText(const FtpPath& path) {
  std::string text = path.absolute ? "/" : "";
  for (size_t i = 0; i < path.segments.size(); ++i) {
    if (i > 0) text += '/';
    text += path.segments[i];
  }
  return text;
}

}  // namespace corvane::platform
