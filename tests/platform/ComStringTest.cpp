// Tests of the BSTR stand-in: allocation, lengths, and the UTF-8 conversions.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/ComString.h"

namespace {

using corvane::platform::BstrFromUtf8;
using corvane::platform::Utf8FromBstr;

TEST(ComStringTest, AllocationKeepsLengthAndEmbeddedZeros) {
  const char16_t text[] = u"ab\0cd";
  BSTR s = SysAllocStringLen(text, 5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 5u);
  EXPECT_EQ(s[2], 0);
  EXPECT_EQ(s[5], 0);
  SysFreeString(s);
  BSTR plain = SysAllocString(u"hello");
  EXPECT_EQ(SysStringLen(plain), 5u);
  SysFreeString(plain);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST(ComStringTest, LongTextsConvertAlikeWhereverTheirFirstNonAsciiCharacterStands) {
  // ASCII runs are copied in blocks: a character beyond ASCII just before,
  // at and after a block edge, and none at all, must all come out whole.
  const std::string euro = "\xE2\x82\xAC";
  for (const size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, size_t{32},
                          size_t{47}, size_t{48}}) {
    std::string text(48, 'a');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    if (at < 48) text.replace(at, 1, euro);
    BSTR s = BstrFromUtf8(text);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(SysStringLen(s), 48u) << at;
    for (size_t i = 0; i < 48; ++i) {
      const char16_t expected = i == at ? char16_t{0x20AC} : char16_t('a' + i % 26);
      ASSERT_EQ(s[i], expected) << "unit " << i << ", euro at " << at;
    }
    EXPECT_EQ(Utf8FromBstr(s), text) << at;
    SysFreeString(s);
  }
}

TEST(ComStringTest, Utf8RoundTripsAndInvalidBytesBecomeReplacements) {
  const struct {
    std::string in;
    std::string out;
    unsigned units;
  } cases[] = {
      {"plain", "plain", 5},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", 6},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 2},  // a surrogate pair
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       3},                                                          // invalid byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                  // overlong form
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                  // cut short
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // encoded surrogate
      {"", "", 0},
  };
  for (const auto& c : cases) {
    BSTR s = BstrFromUtf8(c.in);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), c.units) << c.in;
    EXPECT_EQ(Utf8FromBstr(s), c.out) << c.in;
    SysFreeString(s);
  }
  // Surrogates without their partner: a lead in the middle or at the end, a
  // trail alone.
  for (const auto& [units, utf8] :
       {std::pair<const char16_t*, std::string>{u"x\xD800y", "x\xEF\xBF\xBDy"},
        {u"z\xD83D", "z\xEF\xBF\xBD"},
        {u"\xDC00\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"}}) {
    BSTR lone = SysAllocString(units);
    EXPECT_EQ(Utf8FromBstr(lone), utf8);
    SysFreeString(lone);
  }
}

}  // namespace
