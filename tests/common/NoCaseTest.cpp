// Tests of the case-insensitive text helpers: only ASCII letters fold, other bytes compare as they are.
#include "common/NoCase.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(NoCaseTest, ContainsFindsPartsAnywhereWithoutRegardToAsciiCase) {
  struct Case {
    std::string_view text;
    std::string_view part;
    bool found;
  } cases[] = {
      {"gzip, Chunked", "chunked", true},  // at the end
      {"CHUNKED", "chunked", true},        // the whole text
      {"a; version=1", "Version", true},   // in the middle
      {"server.PEM", ".pem", true},
      {"chunke", "chunked", false},        // part longer than text
      {"", "x", false},
      {"anything", "", true},              // the empty part occurs everywhere
      {"", "", true},
      {"\xC3\x84rger", "\xC3\xA4", false},  // UTF-8 letters do not fold
      {"x@y", "`", false},                  // '@' and '`' are not letters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.part));
    EXPECT_EQ(c.found, corvane::ContainsNoCase(c.text, c.part));
  }
}

TEST(NoCaseTest, EqualsAndCompareFoldOnlyAsciiLetters) {
  EXPECT_TRUE(corvane::EqualsNoCase(std::string_view("Content-Type"), "content-type"));
  EXPECT_FALSE(corvane::EqualsNoCase(std::string_view("Content-Typ"), "content-type"));
  EXPECT_TRUE(corvane::EqualsNoCase("HOST", "host"));
  EXPECT_FALSE(corvane::EqualsNoCase(static_cast<const char*>(nullptr), ""));
  EXPECT_FALSE(corvane::EqualsNoCase("hostx", "host"));
  EXPECT_EQ(0, corvane::CompareNoCase("ABC", "abc"));
  EXPECT_LT(corvane::CompareNoCase("abc", "ABD"), 0);
  EXPECT_GT(corvane::CompareNoCase("b", "A"), 0);
}

}  // namespace
