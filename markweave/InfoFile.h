// InfoFile: reads sections, keys and values out of an INI-style file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "markweave/MarkweaveExport.h"

// The file format, line by line (a line longer than 3999 bytes is read in
// pieces, each taken as a line):
// - empty lines and lines whose first non-blank character is ";" are skipped;
// - "[name]" starts a section; the name ends at the first blank or "]";
// - "key = value" is a key line (blanks around key and value dropped);
// - a line that is neither a key line, a comment nor a section header
//   continues the value above it and is appended to it without separator.
// Sections and keys compare without regard to ASCII letter case; a key line
// "DEFAULT" answers for any key of its section; "*" names any section or key.
//
// The file is opened when first needed (read-only) and closed by GetValue,
// at the end of the file, or by the destructor. Texts returned belong to the
// object and stay valid until its next call. Failures to open give "not
// found" results. One thread uses an object at a time.
class MARKWEAVE_API InfoFile {
 public:
  // path is copied; the file is not opened yet.
  explicit InfoFile(const char* path);
  virtual ~InfoFile();
  InfoFile(const InfoFile&) = delete;
  InfoFile& operator=(const InfoFile&) = delete;

  // The value of key in section, read from the top of the file, or null. A
  // null key gives GetSection(section). With key "*" the first key line of
  // the section answers and its key is given by LastKey.
  virtual const char* GetValue(const char* section, const char* key);
  // The same lookup copied into out (at most outSize - 1 bytes and a zero;
  // empty when not found). Returns 0 when the value was found, 1 when not.
  virtual int GetValue(const char* section, const char* key, char* out, size_t outSize);
  // The text of the next section called section ("*": any section) after the
  // current position: its lines as they stand, line ends included, up to the
  // next section header. The empty text for a section without lines; null
  // when no further section matches (the file is then closed).
  virtual const char* GetSection(const char* section);

  // Reads on from the current position (the top of the file at first) to the
  // next key line of any section and returns its value, or null at the end
  // of the file. CurrentSection and LastKey then name where it stands; key
  // lines before the first section header have an empty section name.
  const char* NextValue();
  // The name of the last section header read; empty before the first.
  const char* CurrentSection() const { return section_.c_str(); }
  // The key of the last key line that answered.
  const char* LastKey() const { return key_.c_str(); }

 private:
  static constexpr int kLineSize = 4000;

  bool Open();
  void Close();
  // The next line into line_; a line put back with Unread comes again first.
  bool ReadLine();
  void Unread() { reread_ = true; }
  // Reads up to the header of the wanted section ("*": any). False at the end.
  bool FindSection(const char* wanted);
  // Reads on to the wanted key within the current section (rule: a header
  // ends the search, except for "*"); the value is left in value_.
  bool FindKey(const std::string& wanted);
  // Appends continuation lines to value_.
  void ReadContinuation();

  std::string path_;
  FILE* file_ = nullptr;
  std::unique_ptr<char[]> line_;
  bool reread_ = false;
  std::string section_;
  std::string key_;
  std::string value_;  // the value or section text last assembled
  bool finished_ = false;  // NextValue reached the end of the file
  bool continuation_ = true;
};
