// The INI writer: reads the file, replaces or adds one key line, writes a temporary file and renames
// it into place.
#include "platform/ProfileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/SystemError.h"

namespace corvane::platform {
namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string_view SkipBlanks(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

std::string_view TrimEnd(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
  return text;
}

// The section a header line names, read the way the INI reader reads it: the
// text after "[" up to a blank or "]". False when the line is no header.
bool HeaderName(std::string_view line, std::string_view& name) {
  line = SkipBlanks(line);
  if (line.empty() || line.front() != '[' || line.find(']') == std::string_view::npos) return false;
  line = SkipBlanks(line.substr(1));
  name = line.substr(0, line.find_first_of(" ]\r\n"));
  return true;
}

// The key of a key line ("key = value"); false for other lines.
bool KeyName(std::string_view line, std::string_view& key) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view start = SkipBlanks(line.substr(0, equals));
  if (!start.empty() && start.front() == ';') return false;
  key = TrimEnd(start);
  return true;
}

bool Fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

// Splits text into lines, each keeping its line end.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, next - at));
    at = next;
  }
  return lines;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes content to a temporary file beside path and renames it over path.
bool ReplaceFile(const std::string& path, const std::string& content, std::string* error) {
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  std::string temp = FolderOf(path) + "/.ini-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(error, "cannot create a file beside " + path + ": " +
                                     SystemErrorText(LastSystemError()));
  mode_t mode = 0644;
  if (existed) {
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) done += size_t(wrote);
  }
  ok = ok && ::fsync(fd) == 0;
  const int code = ok ? 0 : LastSystemError();
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  const std::string why = SystemErrorText(code != 0 ? code : LastSystemError());
  ::unlink(temp.c_str());
  return Fail(error, "cannot write " + path + ": " + why);
}

}  // namespace

namespace {

// Why an entry cannot be written, or empty when it can.
std::string Refusal(const ProfileEntry& entry) {
  for (const std::string* text : {&entry.section, &entry.key, &entry.value}) {
    if (text->find_first_of("\r\n") != std::string::npos)
      return "line break in a section, key or value";
  }
  const std::string_view bareSection = SkipBlanks(entry.section);
  const std::string_view bareKey = SkipBlanks(entry.key);
  if (bareSection.empty() || bareKey.empty()) return "empty section or key";
  if (entry.section.find(']') != std::string::npos || entry.key.find('=') != std::string::npos ||
      bareKey.front() == '[' || bareKey.front() == ';')
    return "section or key holds a reserved character";
  return {};
}

// Replaces or adds the key line of entry in lines (each with its line end).
void Apply(std::vector<std::string>& lines, const std::string& eol, const ProfileEntry& entry) {
  const std::string_view bareSection = SkipBlanks(entry.section);
  const std::string_view bareKey = TrimEnd(SkipBlanks(entry.key));
  const std::string line = std::string(TrimEnd(entry.key)) + "=" + entry.value + eol;
  // The section is matched as the reader would name it.
  const std::string_view wantedSection = bareSection.substr(0, bareSection.find_first_of(" \t"));
  int sectionAt = -1;
  int lastFilled = -1;  // last non-empty line of the section
  int keyAt = -1;
  std::string_view name;
  for (int i = 0; i < int(lines.size()) && keyAt < 0; ++i) {
    const std::string& each = lines[size_t(i)];
    if (HeaderName(each, name)) {
      if (sectionAt >= 0) break;  // the section ended before the key
      if (SameNoCase(name, wantedSection)) sectionAt = lastFilled = i;
      continue;
    }
    if (sectionAt < 0) continue;
    if (!TrimEnd(each).empty()) lastFilled = i;
    if (KeyName(each, name) && SameNoCase(name, bareKey)) keyAt = i;
  }
  if (keyAt >= 0) {
    lines[size_t(keyAt)] = line;
  } else if (sectionAt >= 0) {
    std::string& before = lines[size_t(lastFilled)];
    if (before.empty() || before.back() != '\n') before += eol;
    lines.insert(lines.begin() + lastFilled + 1, line);
  } else {
    if (!lines.empty() && lines.back().back() != '\n') lines.back() += eol;
    lines.push_back("[" + entry.section + "]" + eol);
    lines.push_back(line);
  }
}

}  // namespace

bool WriteProfileStrings(const std::string& path, const std::vector<ProfileEntry>& entries,
                         std::vector<std::string>* refused, std::string* error) {
  std::vector<const ProfileEntry*> accepted;
  for (const ProfileEntry& entry : entries) {
    const std::string why = Refusal(entry);
    if (why.empty())
      accepted.push_back(&entry);
    else if (refused != nullptr)
      refused->push_back("[" + entry.section + "] " + entry.key + ": " + why);
  }
  if (accepted.empty()) return Fail(error, entries.empty() ? "nothing to write" : "no entry can be written");
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
    } else if (errno != ENOENT) {
      return Fail(error, "cannot read " + path + ": " + SystemErrorText(errno));
    }
  }
  std::vector<std::string> lines = Lines(text);
  // Keep the line-end style of the file.
  const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  for (const ProfileEntry* entry : accepted) Apply(lines, eol, *entry);
  std::string content;
  content.reserve(text.size() + 64);
  for (const std::string& line : lines) content += line;
  if (!ReplaceFile(path, content, error)) return false;
  return accepted.size() == entries.size() || Fail(error, "some entries were refused");
}

bool WriteProfileString(const std::string& path, const std::string& section,
                        const std::string& key, const std::string& value, std::string* error) {
  const ProfileEntry entry{section, key, value};
  if (const std::string why = Refusal(entry); !why.empty()) return Fail(error, why);
  return WriteProfileStrings(path, {entry}, nullptr, error);
}

}  // namespace corvane::platform
