// The profile reader: the user's settings file (INI) that stands in for the platform's profile calls.
#include "platform/ProfileSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace corvane::platform {

namespace {

// Strips blanks from both ends, and also a trailing CR, so lines from CR LF files lose their
// carriage return here.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// Lowercases byte by byte; the cast to unsigned char keeps bytes above 0x7F from reaching tolower
// as negative values.
std::string ProfileSettings::Fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

ProfileSettings ProfileSettings::Parse(std::string_view text) {
  ProfileSettings settings;
  // Skips a leading UTF-8 byte-order mark, so it cannot become part of the first section or key
  // name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::map<std::string, std::string>* current = nullptr;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // Drops the line and its LF; when there is no LF, end is npos and the rest of the text is
    // consumed, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        current = nullptr;  // a broken section line hides the keys below it
        continue;
      }
      // operator[] creates the section even if no keys follow, which HasSection relies on; a
      // repeated header adds to the same map. For example, "[ Net ]" becomes "net".
      current = &settings.sections_[Fold(Trim(line.substr(1, close - 1)))];
      continue;
    }
    const std::size_t equals = line.find('=');
    // Key lines before any valid header are dropped. The split is at the first "=", so "a=b=c"
    // gives key "a" and value "b=c".
    if (current == nullptr || equals == std::string_view::npos) continue;
    const std::string key = Fold(Trim(line.substr(0, equals)));
    if (key.empty()) continue;
    // emplace leaves an existing key alone, so the first occurrence in a section wins.
    current->emplace(key, std::string(Trim(line.substr(equals + 1))));
  }
  return settings;
}

ProfileSettings ProfileSettings::Load(const std::string& path, bool* found) {
  // Binary mode keeps CR bytes; Trim removes them during parsing.
  std::ifstream file(path, std::ios::binary);
  if (found != nullptr) *found = static_cast<bool>(file);
  if (!file) return ProfileSettings();
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return Parse(text);
}

// When UserProfilePath returns "", opening fails and the result is empty settings.
ProfileSettings ProfileSettings::User() { return Load(UserProfilePath()); }

std::optional<std::string> ProfileSettings::Get(std::string_view section, std::string_view key) const {
  const auto found = sections_.find(Fold(section));
  if (found == sections_.end()) return std::nullopt;
  const auto value = found->second.find(Fold(key));
  if (value == found->second.end()) return std::nullopt;
  return value->second;
}

bool ProfileSettings::HasSection(std::string_view section) const {
  return sections_.count(Fold(section)) != 0;
}

int ProfileSettings::GetInt(std::string_view section, std::string_view key, int defaultValue) const {
  const std::optional<std::string> value = Get(section, key);
  if (!value) return defaultValue;
  // strtoll stops at the first non-digit, so "12abc" gives 12 and "abc" gives 0. Out-of-range
  // input saturates at LLONG_MIN or LLONG_MAX, which the next lines clamp to the int32 range.
  const long long number = std::strtoll(value->c_str(), nullptr, 10);
  if (number > INT32_MAX) return INT32_MAX;
  if (number < INT32_MIN) return INT32_MIN;
  return static_cast<int>(number);
}

std::string UserProfilePath() {
  if (const char* named = std::getenv("CORVANE_PROFILE"); named != nullptr && *named != '\0')
    return named;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0')
    return std::string(config) + "/corvane/profile.ini";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::string(home) + "/.config/corvane/profile.ini";
  return "";
}

int GetProfileIntA(const char* section, const char* key, int defaultValue) {
  if (section == nullptr || key == nullptr) return defaultValue;
  // Re-reads and re-parses the whole profile file on every call.
  return ProfileSettings::User().GetInt(section, key, defaultValue);
}

unsigned long GetProfileStringA(const char* section, const char* key, const char* defaultValue,
                                char* buffer, unsigned long size) {
  if (section == nullptr || key == nullptr || buffer == nullptr || size == 0) return 0;
  const std::optional<std::string> value = ProfileSettings::User().Get(section, key);
  const std::string text = value ? *value : (defaultValue != nullptr ? defaultValue : "");
  // One byte is kept for the terminator: for value "hello" and size 4, "hel" is copied and 3 is
  // returned.
  const std::size_t count = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
  return static_cast<unsigned long>(count);
}

}  // namespace corvane::platform
