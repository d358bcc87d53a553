// InfoFile: the line rules of INI-style files (sections, key lines, comments, continuations).
#include "markweave/InfoFile.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/NoCase.h"

namespace {

// kBlanks separates words within a line; kSpace also takes the line end that fgets keeps.
constexpr const char* kBlanks = " \t";
constexpr const char* kSpace = " \t\r\n";

// strchr also matches the terminating zero of drop, so zero bytes at the end of text are dropped
// as well.
std::string_view TrimEnd(std::string_view text, const char* drop) {
  while (!text.empty() && std::strchr(drop, text.back()) != nullptr) text.remove_suffix(1);
  return text;
}

// Empty lines and comment lines.
bool IsSkipped(const char* line) {
  if (line[0] == '\0' || line[0] == '\r' || line[0] == '\n') return true;
  const char* first = line + std::strspn(line, kSpace);
  return *first == ';' || *first == '\0';
}

// "[name]": the name after "[" (blanks skipped) up to a blank, "]" or line end.
bool ParseHeader(const char* line, std::string& name) {
  const char* first = line + std::strspn(line, kBlanks);
  // Needs a "]" somewhere after the "["; "[ a b]" names "a", while "[ab" is not a header.
  if (*first != '[' || std::strchr(first, ']') == nullptr) return false;
  const char* start = first + 1 + std::strspn(first + 1, kBlanks);
  name.assign(start, std::strcspn(start, " ]\n\r"));
  return true;
}

// "key = value"; false for a line without "=".
bool ParseKeyLine(const char* line, std::string& key, std::string_view& value) {
  const char* equals = std::strchr(line, '=');
  if (equals == nullptr) return false;
  const char* start = line + std::strspn(line, kBlanks);
  // The key runs to the first "=", so a value may hold "="; " Name = x=1 \r\n" gives key "Name"
  // and value "x=1".
  key = TrimEnd(std::string_view(start, size_t(equals - start)), kSpace);
  const char* after = equals + 1 + std::strspn(equals + 1, kSpace);
  value = TrimEnd(after, kSpace);
  return true;
}

// A line that begins a new key: its first word is followed by "=".
bool StartsKey(const char* line) {
  const char* word = line + std::strspn(line, kBlanks);
  // "key = v" starts a key, but "a b = c" does not, because after "a" and its blanks comes "b".
  const char* end = word + std::strcspn(word, " \t=\r\n");
  end += std::strspn(end, kBlanks);
  return *end == '=';
}

}  // namespace

InfoFile::InfoFile(const char* path) : path_(path ? path : "") {}

InfoFile::~InfoFile() { Close(); }

bool InfoFile::Open() {
  // An open file stays where it is, so NextValue and GetSection go on from their last position;
  // the line buffer is made once and kept.
  if (file_ != nullptr) return true;
  file_ = std::fopen(path_.c_str(), "r");
  if (file_ == nullptr) return false;
  if (!line_) line_ = std::make_unique<char[]>(kLineSize);
  reread_ = false;
  finished_ = false;
  section_.clear();
  return true;
}

void InfoFile::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  reread_ = false;
}

bool InfoFile::ReadLine() {
  // line_ still holds the line that was put back.
  if (reread_) {
    reread_ = false;
    return true;
  }
  return file_ != nullptr && std::fgets(line_.get(), kLineSize, file_) != nullptr;
}

bool InfoFile::FindSection(const char* wanted) {
  std::string name;
  while (ReadLine()) {
    if (IsSkipped(line_.get()) || !ParseHeader(line_.get(), name)) continue;
    section_ = name;
    if (std::strcmp(wanted, "*") == 0 || corvane::EqualsNoCase(name, wanted)) return true;
  }
  return false;
}

bool InfoFile::FindKey(const std::string& wanted) {
  const bool any = wanted == "*";
  std::string name;
  std::string_view value;
  while (ReadLine()) {
    const char* line = line_.get();
    if (IsSkipped(line)) continue;
    if (ParseHeader(line, name)) {
      if (!any) {
        // The header is put back so that a later search starts with it.
        Unread();
        return false;
      }
      section_ = name;
      continue;
    }
    if (!ParseKeyLine(line, name, value)) continue;
    // Whichever comes first in the section answers: the wanted key or a DEFAULT line.
    if (any || corvane::EqualsNoCase(name, wanted) || corvane::EqualsNoCase(name, "DEFAULT")) {
      key_ = name;
      value_.assign(value);
      if (continuation_) ReadContinuation();
      return true;
    }
  }
  return false;
}

void InfoFile::ReadContinuation() {
  std::string name;
  while (ReadLine()) {
    const char* line = line_.get();
    // Headers and key lines are checked before comments, so a comment inside a continuation is
    // skipped without ending it.
    if (ParseHeader(line, name) || StartsKey(line)) {
      Unread();
      return;
    }
    if (IsSkipped(line)) continue;
    // Leading blanks stay: "a = x" followed by "  y" gives "x  y".
    value_.append(TrimEnd(line, kSpace));
  }
}

const char* InfoFile::GetValue(const char* section, const char* key) {
  if (key == nullptr) return GetSection(section);
  if (section == nullptr) return nullptr;
  // Closing first makes every lookup start at the top, even in the middle of a NextValue walk.
  Close();
  const std::string wanted(TrimEnd(key, kSpace));
  const bool found = Open() && FindSection(section) && FindKey(wanted);
  Close();
  return found ? value_.c_str() : nullptr;
}

int InfoFile::GetValue(const char* section, const char* key, char* out, size_t outSize) {
  const char* value = GetValue(section, key);
  if (out != nullptr && outSize > 0) {
    // For "hello" and outSize 3, out becomes "he".
    const size_t size = value != nullptr ? std::min(std::strlen(value), outSize - 1) : 0;
    if (size > 0) std::memcpy(out, value, size);
    out[size] = '\0';
  }
  return value != nullptr ? 0 : 1;
}

const char* InfoFile::GetSection(const char* section) {
  // GetSection does not close the file, so repeated calls walk the matching sections in turn.
  if (section == nullptr || !Open()) return nullptr;
  if (!FindSection(section)) {
    Close();
    return nullptr;
  }
  value_.clear();
  std::string name;
  while (ReadLine()) {
    const char* line = line_.get();
    if (ParseHeader(line, name)) {
      Unread();
      break;
    }
    if (!IsSkipped(line)) value_.append(line);
  }
  return value_.c_str();
}

const char* InfoFile::NextValue() {
  // Only Open clears finished_, so after the end NextValue returns null until GetValue or
  // GetSection opens the file again; the next walk then starts at the top.
  if (file_ == nullptr && (finished_ || !Open())) return nullptr;
  if (FindKey("*")) return value_.c_str();
  Close();
  finished_ = true;
  return nullptr;
}
