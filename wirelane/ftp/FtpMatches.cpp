// Wildcards, safe names and listings for the FTP clients.
#include "wirelane/ftp/FtpMatchesInternal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "platform/FtpSession.h"

namespace corvane::ftp {

bool HasWildcard(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return leaf.find_first_of("*?") != std::string_view::npos;
}

bool MatchesPattern(std::string_view pattern, std::string_view name) {
  // "*.*" matches every name, including names without a dot such as "README".
  if (pattern == "*.*") return true;
  // Iterative matching with one back-tracking point for the last '*'.
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  // For example, "a*c" against "abc": 'a' matches; '*' sets star=1 and resume=1; 'b' fails against
  // 'c', so p goes back to 2 and n to 2; 'c' matches and the pattern is used up, giving true.
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match an empty rest, so "ab*" matches "ab".
  return p == pattern.size();
}

bool IsSafeName(std::string_view name) {
  // Empty names, "." and ".." are refused because, joined to a folder, they would not name a file
  // inside it.
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f;
  });
}

std::string Printable(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // These are the same control characters and DEL that IsSafeName refuses.
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return text;
}

void SplitPath(std::string_view path, std::string* folder, std::string* leaf) {
  const size_t slash = path.rfind('/');
  // A path without '/' has an empty folder, which JoinPath treats as no folder; "/a" keeps "/" as
  // its folder so the root is not lost.
  if (slash == std::string_view::npos) {
    folder->clear();
    *leaf = path;
    return;
  }
  *folder = slash == 0 ? "/" : std::string(path.substr(0, slash));
  *leaf = path.substr(slash + 1);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  // A folder that already ends in '/' gets no second one: "/" and "a" give "/a".
  if (folder.back() == '/') return std::string(folder) + std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

bool RemoteMatches(platform::FtpSession& session, std::string_view pattern,
                   std::vector<Match>* matches) {
  std::string folder, leaf;
  SplitPath(pattern, &folder, &leaf);
  std::vector<platform::FtpSession::Entry> entries;
  // matches is cleared only after List succeeded, so a failed listing leaves it unchanged.
  if (!session.List(folder, &entries)) return false;
  matches->clear();
  for (const auto& entry : entries) {
    // Folders are skipped; unsafe names are kept with their flag, so callers can report them
    // instead of dropping them silently.
    if (entry.folder || !MatchesPattern(leaf, entry.name)) continue;
    matches->push_back(Match{entry.name, IsSafeName(entry.name)});
  }
  // Sorting by name makes the transfer order independent of the order of the server's listing.
  std::sort(matches->begin(), matches->end(),
            [](const Match& a, const Match& b) { return a.name < b.name; });
  return true;
}

bool LocalMatches(const std::string& pattern, std::vector<std::string>* names) {
  std::string folder, leaf;
  SplitPath(pattern, &folder, &leaf);
  const std::string where = folder.empty() ? "." : folder;
  // The unique_ptr closes the directory on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(where.c_str()), &::closedir);
  if (!dir) return false;
  names->clear();
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !MatchesPattern(leaf, name)) continue;
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is included, while folders, broken
    // links and other types are skipped.
    if (::stat(JoinPath(where, name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    names->push_back(name);
  }
  // readdir gives no defined order; sorting makes the upload order fixed.
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace corvane::ftp
