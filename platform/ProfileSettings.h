// The profile reader: the user's settings file (INI) that stands in for the platform's profile calls.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// The settings of one INI text: "[section]" lines open sections, "key=value"
// lines set keys (blanks around both trimmed; the first line of a key in a
// section wins, as the platform's reader does), lines starting with ";" or "#"
// and lines without "=" are ignored. Section and key names are compared
// without regard to ASCII letter case. CR LF and LF line ends and a UTF-8
// byte-order mark are accepted; NUL bytes end nothing (they are kept).
// Immutable after parsing; safe to read from several threads.
class ProfileSettings {
 public:
  // Parses text (any bytes; never fails).
  static ProfileSettings Parse(std::string_view text);
  // Reads and parses the file at path; an unreadable or missing file gives
  // empty settings and found false (when found is given).
  static ProfileSettings Load(const std::string& path, bool* found = nullptr);
  // The user's profile: Load(UserProfilePath()).
  static ProfileSettings User();

  // The value of key in section, or nothing when either is absent.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // True when the section occurs (even without keys).
  bool HasSection(std::string_view section) const;
  // The decimal value of key (leading blanks, optional sign, digits; 0 when
  // the value does not start with a number); defaultValue when absent.
  int GetInt(std::string_view section, std::string_view key, int defaultValue) const;

 private:
  static std::string Fold(std::string_view text);
  std::map<std::string, std::map<std::string, std::string>> sections_;
};

// $CORVANE_PROFILE, else $XDG_CONFIG_HOME/corvane/profile.ini, else
// $HOME/.config/corvane/profile.ini ("" when none of them is set).
std::string UserProfilePath();

// The platform's two profile calls over the user's profile, read at each call.
// GetProfileIntA: the integer value of key, or defaultValue when absent.
int GetProfileIntA(const char* section, const char* key, int defaultValue);
// GetProfileStringA: copies the value (or defaultValue when the key is absent;
// null counts as "") into buffer (size bytes, always terminated when size > 0,
// cut to fit) and returns the number of characters copied. 0 for a null section
// or key, or a null buffer.
unsigned long GetProfileStringA(const char* section, const char* key, const char* defaultValue,
                                char* buffer, unsigned long size);

}  // namespace corvane::platform
