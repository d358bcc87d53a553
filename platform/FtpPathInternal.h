// FtpPath: remote FTP paths resolved against a current folder and written as URL paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// A remote path: absolute (from the server's root) or relative to the folder
// the server puts the user in at login. Segments are plain names, never
// empty, "." or "/"; ".." appears only at the front of a relative path.
struct FtpPath {
  bool absolute = false;
  std::vector<std::string> segments;
};

// Whether text holds CR, LF or NUL, which would end or split a command line.
bool HasLineBreak(std::string_view text);

// Resolves path (absolute when it starts with "/", else relative to base)
// into out, folding "." and ".." segments and repeated "/". False (out
// unchanged) when path holds CR, LF or NUL.
bool ResolveFtpPath(const FtpPath& base, std::string_view path, FtpPath* out);

// The path as a URL path after "ftp://host:port/": each segment
// percent-encoded, an absolute path led by "%2F". folder adds a trailing "/"
// (a URL naming a folder); the login folder gives "".
std::string FtpUrlPath(const FtpPath& path, bool folder);

// The path as text: "" for the login folder, "/a/b", "a/b".
std::string FtpPathText(const FtpPath& path);

}  // namespace corvane::platform
