// Tests of the INI writer: replacing and adding keys and sections, refusals, atomic replacement.
#include "platform/ProfileWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace {

using corvane::platform::WriteProfileString;

// Each test gets its own temporary folder holding p.ini; path_ names that file and dir_ the
// folder, so paths of files that do not exist yet can be built.
class ProfileWriterTest : public ::testing::Test {
 protected:
  void Put(const std::string& content) { folder_.Write("p.ini", content); }
  std::string Read() const { return folder_.Read("p.ini"); }
  testsupport::TempFolder folder_{"profile"};
  const std::string dir_ = folder_.Path();
  const std::string path_ = folder_.PathOf("p.ini");
};

TEST_F(ProfileWriterTest, EditsOneKeyAndKeepsEveryOtherByte) {
  // Each case writes k=v and expects this whole file text after. An empty file gets a new section,
  // and a matched key keeps the header's spelling but takes the caller's key spelling. A new key
  // goes after the section's last key and before its blank line, and a missing final newline is
  // added. CR LF endings are reused, commented lines never match, and text after a header's ']' is
  // kept.
  struct Case {
    const char* before;
    const char* section;
    const char* key;
    const char* after;
  } cases[] = {
      {"", "s", "k", "[s]\nk=v\n"},
      {"[s]\nk = old\n", "S", "K", "[s]\nK=v\n"},
      {"[s]\na=1\n\n[t]\nk=1\n", "s", "k", "[s]\na=1\nk=v\n\n[t]\nk=1\n"},
      {"[t]\nk=1", "s", "k", "[t]\nk=1\n[s]\nk=v\n"},
      {"[s]\r\nk=1\r\nz=2\r\n", "s", "k", "[s]\r\nk=v\r\nz=2\r\n"},
      {";k=c\n[s]\n;k=c\n", "s", "k", ";k=c\n[s]\n;k=c\nk=v\n"},
      {"[ s ] x\nk=1\n", "s", "k", "[ s ] x\nk=v\n"},
  };
  for (const Case& c : cases) {
    Put(c.before);
    std::string error;
    EXPECT_TRUE(WriteProfileString(path_, c.section, c.key, "v", &error)) << error;
    EXPECT_EQ(Read(), c.after) << "from: " << c.before;
  }
}

TEST_F(ProfileWriterTest, RefusesTextsThatWouldForgeOtherLines) {
  Put("[s]\nk=1\n");
  // Each triple is section, key, value. Each one would carry a line break, a bracket, '=' or a
  // comment mark into the file, or is empty or blank, and every one must be refused with a reason.
  const char* const bad[][3] = {{"s", "k", "v\n[admin]"}, {"s\r", "k", "v"}, {"s", "k\n", "v"},
                                {"s]", "k", "v"},         {"s", "k=x", "v"}, {"s", "[k", "v"},
                                {"s", ";k", "v"},         {"", "k", "v"},    {"s", " ", "v"}};
  for (const auto& b : bad) {
    std::string error;
    EXPECT_FALSE(WriteProfileString(path_, b[0], b[1], b[2], &error)) << b[0] << b[1] << b[2];
    EXPECT_FALSE(error.empty());
  }
  // Refusals leave the file byte for byte as it was.
  EXPECT_EQ(Read(), "[s]\nk=1\n");
}

TEST_F(ProfileWriterTest, NewFileFollowsTheUmaskAndOldFileKeepsItsMode) {
  // Under umask 027 the new file comes out 0640; the old mask is put back at once so nothing later
  // runs under it.
  const mode_t old = ::umask(027);
  EXPECT_TRUE(WriteProfileString(path_, "s", "k", "v"));
  ::umask(old);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  ::chmod(path_.c_str(), 0604);
  EXPECT_TRUE(WriteProfileString(path_, "s", "k", "w"));
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0604u);
}

TEST_F(ProfileWriterTest, SeveralKeysLandInOneReplacement) {
  Put("[s]\nk=1\n");
  std::vector<std::string> refused;
  std::string error;
  // The batch goes on past the refused entry. The valid ones land, and the later duplicate k=3
  // overwrites k=2, but the call still returns false because one entry was refused.
  EXPECT_FALSE(corvane::platform::WriteProfileStrings(
      path_, {{"s", "k", "2"}, {"t", "bad", "a\nb"}, {"t", "x", "y"}, {"s", "k", "3"}}, &refused,
      &error));
  EXPECT_EQ(Read(), "[s]\nk=3\n[t]\nx=y\n");
  ASSERT_EQ(refused.size(), 1u);
  // Each refusal is reported as '[section] key: reason'.
  EXPECT_EQ(refused[0], "[t] bad: line break in a section, key or value");
  refused.clear();
  EXPECT_TRUE(corvane::platform::WriteProfileStrings(path_, {{"u", "a", "1"}, {"u", "b", "2"}},
                                                     &refused, &error));
  // Keys for a new section are appended under one header, in the order given.
  EXPECT_EQ(Read(), "[s]\nk=3\n[t]\nx=y\n[u]\na=1\nb=2\n");
  EXPECT_TRUE(refused.empty());
}

TEST_F(ProfileWriterTest, MissingFolderFailsWithItsReason) {
  std::string error;
  EXPECT_FALSE(WriteProfileString(dir_ + "/none/p.ini", "s", "k", "v", &error));
  // The system's error text is carried into error.
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
