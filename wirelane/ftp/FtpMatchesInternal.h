// FtpMatches: the wildcard, safe-name and local-listing helpers shared by the FTP clients.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/FtpSession.h"
#include "wirelane/ftp/FtpTransferFlags.h"

namespace corvane::ftp {

// The session's transfer type for a host's flags: ASCII for kTransferAscii
// (the top bits ignored), binary otherwise.
inline platform::FtpSession::TransferType TransferTypeOf(unsigned long flags) {
  return (flags & 0x3) == kTransferAscii ? platform::FtpSession::TransferType::kAscii
                                         : platform::FtpSession::TransferType::kBinary;
}

// Whether the last segment of path holds '*' or '?'.
bool HasWildcard(std::string_view path);

// Whether name matches pattern, where '*' stands for any run of characters
// and '?' for one; "*.*" matches every name (Unix names need no dot).
bool MatchesPattern(std::string_view pattern, std::string_view name);

// Whether a name from a listing may become a local file name or stand for
// one file in the listed folder: not empty, ".", "..", and without "/", "\"
// or control characters.
bool IsSafeName(std::string_view name);

// name with control characters shown as '?', for log lines.
std::string Printable(std::string_view name);

// path split at its last "/": the folder ("" when none; "/" for a name in
// the root) and the last segment.
void SplitPath(std::string_view path, std::string* folder, std::string* leaf);

// folder + "/" + name, or name alone for an empty folder.
std::string JoinPath(std::string_view folder, std::string_view name);

// One name from a listing that matched a pattern, and whether it is safe.
struct Match {
  std::string name;
  bool safe = true;
};

// The files in the remote folder of pattern whose names match its last
// segment, sorted; folders are left out where the listing shows them. False
// when the folder cannot be listed (the session keeps the reason).
bool RemoteMatches(platform::FtpSession& session, std::string_view pattern,
                   std::vector<Match>* matches);

// The regular files in the local folder of pattern (the working folder when
// it names none) whose names match its last segment, sorted. False when the
// folder cannot be read (errno set).
bool LocalMatches(const std::string& pattern, std::vector<std::string>* names);

}  // namespace corvane::ftp
