// Where the reply of "send" goes: standard output, or a file replaced whole.
#pragma once

#include <string>

namespace corvanetool {

// Writes bytes to standard output (path empty or "-"), straight to a path
// that is no regular file (a device such as /dev/null), or to a regular file
// by way of a temporary file in the same folder that is flushed to disk and
// renamed over the name: a failed or interrupted write never leaves half a
// file, and never destroys the file that was there. Returns an empty string,
// or the reason the bytes could not be written.
std::string WriteReply(const std::string& path, const std::string& bytes);

// The last segment of url's path (without query or fragment), the file name
// "-O" saves under; empty when the URL ends in "/" or has no path.
std::string RemoteName(const std::string& url);

}  // namespace corvanetool
