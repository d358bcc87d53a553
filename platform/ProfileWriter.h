// The INI writer: one key written or replaced in one section of a settings file.
#pragma once

#include <string>
#include <vector>

namespace corvane::platform {

// Writes "key=value" into section of the INI file at path:
// - an existing key line of that section (keys and section names compared
//   without regard to ASCII letter case, the first such line) is replaced;
// - otherwise the line is added after the last non-empty line of the section;
// - a missing section is added at the end of the file as "[section]";
// - a missing file is created (mode 0644 less the umask).
// Every other line stays byte for byte as it was. The new content goes to a
// temporary file in the same folder, which is synced and renamed over the
// old one, so readers see either the old or the new file, never a part; an
// existing file keeps its permission bits.
//
// Returns true when the file holds the new value. False, with nothing
// changed and the reason in *error (may be null), when section, key or value
// holds a line break (it would split the line and could forge other keys or
// sections), section holds "]", key holds "=" or begins with "[" or ";", key
// or section is empty (after leading blanks), or the folder cannot be
// written. Safe to call from several threads for different files; two
// writers of one file at once may lose one of the two updates.
bool WriteProfileString(const std::string& path, const std::string& section,
                        const std::string& key, const std::string& value,
                        std::string* error = nullptr);

// One key of one section, for WriteProfileStrings.
struct ProfileEntry {
  std::string section;
  std::string key;
  std::string value;
};

// Writes several keys in one replacement of the file: the same as calling
// WriteProfileString for each entry in order, except that the file is read
// and replaced once, so either every accepted entry lands or none does.
// Entries WriteProfileString would refuse are skipped, each described in
// *refused (may be null) as "[section] key: reason". True when every entry
// was written; false when one was refused (the others are written) or the
// file cannot be written (nothing is), with the reason in *error.
bool WriteProfileStrings(const std::string& path, const std::vector<ProfileEntry>& entries,
                         std::vector<std::string>* refused, std::string* error = nullptr);

}  // namespace corvane::platform
