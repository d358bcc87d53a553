// Tests of InfoFile and of InfoMap's Load and Save over real files.
#include "markweave/InfoFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "markweave/InfoMap.h"
#include "support/TempFolder.h"

namespace {

// Each test gets a fresh folder, and `Write` returns the full path of the file it made. `dir_` is
// declared after `folder_`, so `folder_` already exists when `dir_` is set.
class InfoFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return folder_.Write(name, content);
  }
  static std::string Read(const std::string& path) { return testsupport::TempFolder::ReadFile(path); }
  static std::string Text(InfoMap& map, const char* path) {
    const char* text = static_cast<const char*>(map.Get(path));
    return text ? text : "<none>";
  }

  testsupport::TempFolder folder_{"infofile"};
  const std::string dir_ = folder_.Path();
};

// "top" comes before any section. "2" continues a's value, making "12". The indented comment and
// the empty line are skipped. b carries trailing blanks and CRLF. The header "[ S2 ] trailing"
// names the section "S2".
constexpr const char* kSample =
    "; settings\n"
    "top = before\n"
    "[s1]\n"
    "a = 1\n"
    "2\n"
    "   ; comment inside\n"
    "b=3   \r\n"
    "\n"
    "[ S2 ] trailing\n"
    "c = x y\n";

TEST_F(InfoFileTest, ValuesAreFoundBySectionAndKeyWithContinuations) {
  InfoFile file(Write("a.ini", kSample).c_str());
  EXPECT_STREQ(file.GetValue("s1", "a"), "12");
  // Section and key are matched ignoring letter case, and trailing white space on the asked key is
  // dropped.
  EXPECT_STREQ(file.GetValue("S1", "B \t\r\n"), "3");
  EXPECT_STREQ(file.GetValue("s2", "c"), "x y");
  EXPECT_EQ(file.GetValue("s1", "c"), nullptr);  // the next header ends the search
  EXPECT_EQ(file.GetValue("s3", "a"), nullptr);
  EXPECT_STREQ(file.GetValue("*", "a"), "12");  // the first section of any name
  EXPECT_EQ(file.GetValue("*", "c"), nullptr);
  // With 3 bytes of room, "x y" is cut to "x " plus the terminator, and the call returns 0. A
  // missing key returns 1 and leaves the buffer empty.
  char out[3] = "zz";
  EXPECT_EQ(file.GetValue("s2", "c", out, sizeof out), 0);
  EXPECT_STREQ(out, "x ");  // cut to the room given
  EXPECT_EQ(file.GetValue("s2", "none", out, sizeof out), 1);
  EXPECT_STREQ(out, "");
}

TEST_F(InfoFileTest, DefaultKeyAnswersForAnyKeyAndEmptyValuesAreFound) {
  // DEFAULT answers for keys that come after it ("later" gives "d"), while "empty", which comes
  // before it, keeps its own empty value. "*" takes the first key, and LastKey names it.
  InfoFile file(Write("d.ini", "[s]\nempty=\nDEFAULT = d\nlater = l\n").c_str());
  EXPECT_STREQ(file.GetValue("s", "empty"), "");
  EXPECT_STREQ(file.GetValue("s", "later"), "d");
  EXPECT_STREQ(file.GetValue("s", "*"), "");
  EXPECT_STREQ(file.LastKey(), "empty");
}

TEST_F(InfoFileTest, SectionsComeBackWholeOneAfterAnother) {
  InfoFile file(Write("s.ini", kSample).c_str());
  // A section's text is its raw lines, CRLF included, without the comment and empty lines. "top",
  // which lies before any header, is in no section. A null key returns the whole section text.
  EXPECT_STREQ(file.GetSection("*"), "a = 1\n2\nb=3   \r\n");
  EXPECT_STREQ(file.CurrentSection(), "s1");
  EXPECT_STREQ(file.GetSection("*"), "c = x y\n");
  EXPECT_STREQ(file.CurrentSection(), "S2");
  EXPECT_EQ(file.GetSection("*"), nullptr);
  EXPECT_STREQ(file.GetValue("s2", nullptr), "c = x y\n");
}

TEST_F(InfoFileTest, MissingFileGivesNothing) {
  InfoFile file((dir_ + "/missing.ini").c_str());
  EXPECT_EQ(file.GetValue("s", "k"), nullptr);
  EXPECT_EQ(file.GetSection("*"), nullptr);
  EXPECT_EQ(file.NextValue(), nullptr);
  InfoMap map;
  // Loading a missing file still reports success; it just adds nothing.
  EXPECT_TRUE(map.Load("p", (dir_ + "/missing.ini").c_str(), false, false));
  EXPECT_EQ(map.Count(), 0);
}

TEST_F(InfoFileTest, LongLinesArriveInPieces) {
  const std::string longValue(5000, 'v');
  InfoFile file(Write("long.ini", "[s]\nk=" + longValue + "\n").c_str());
  // The first 3999 bytes form the key line, the rest continues its value.
  EXPECT_EQ(std::string(file.GetValue("s", "k")), longValue);
}

TEST_F(InfoFileTest, LoadByKeyAndBySection) {
  const std::string path =
      Write("load.ini", "[s1]\na = 1\nb = 2\n[s2]\nc = 3\n");
  InfoMap byKey;
  // With the third argument false, items are stored as prefix|section|key. With it true, each
  // section's whole text is stored as prefix|section.
  EXPECT_TRUE(byKey.Load("p", path.c_str(), false, false));
  EXPECT_EQ(Text(byKey, "p|s1|a"), "1");
  EXPECT_EQ(Text(byKey, "p|s1|b"), "2");
  EXPECT_EQ(Text(byKey, "p|s2|c"), "3");

  InfoMap bySection;
  EXPECT_TRUE(bySection.Load("p", path.c_str(), true, false));
  EXPECT_EQ(Text(bySection, "p|s1"), "a = 1\nb = 2\n");
  EXPECT_EQ(Text(bySection, "p|s2"), "c = 3\n");

  InfoMap noPrefix;
  noPrefix.Load(nullptr, path.c_str(), false, false);
  // A null or empty prefix adds no leading part. Because the fourth argument replaces, loading
  // twice still leaves s1 with 2 items, not 4.
  noPrefix.Load("", path.c_str(), false, true);  // replace: no repeats
  EXPECT_EQ(Text(noPrefix, "s1|a"), "1");
  EXPECT_EQ(static_cast<InfoMap*>(noPrefix.Get("s1"))->Count(), 2);
}

TEST_F(InfoFileTest, SaveWritesEveryKeyOfEverySectionAndKeepsOtherLines) {
  const std::string path = Write("save.ini", "; mine\n[s]\nk1 = old\nother=o\n\n[t]\nx=1\n");
  ::chmod(path.c_str(), 0600);
  InfoMap map;
  map.Add("s|k1", "new");
  map.Add("s|k2", "two");
  map.Add("u|k", "added");
  map.Add("loose", "not a section");
  EXPECT_TRUE(map.Save(nullptr, path.c_str()));
  // Known keys are rewritten in place as "k=v". A new key of an existing section follows that
  // section's last key line. A new section goes at the end. Comments and unknown lines are kept,
  // and "loose", which has no section, is not written.
  EXPECT_EQ(Read(path),
            "; mine\n[s]\nk1=new\nother=o\nk2=two\n\n[t]\nx=1\n[u]\nk=added\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  InfoMap back;
  back.Load(nullptr, path.c_str(), false, false);
  EXPECT_EQ(Text(back, "s|k1"), "new");
  EXPECT_EQ(Text(back, "s|k2"), "two");
  EXPECT_EQ(Text(back, "u|k"), "added");
  // Nothing is left behind beside the file.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(InfoFileTest, SaveCreatesAMissingFileAndIgnoresAFolderItCannotWrite) {
  const std::string path = dir_ + "/new.ini";
  InfoMap map;
  map.Add("s|k", "v");
  EXPECT_TRUE(map.Save(nullptr, path.c_str()));
  EXPECT_EQ(Read(path), "[s]\nk=v\n");
  // A path in a folder that does not exist still makes Save return true.
  EXPECT_TRUE(map.Save(nullptr, (dir_ + "/no/such/folder/x.ini").c_str()));
}

}  // namespace
