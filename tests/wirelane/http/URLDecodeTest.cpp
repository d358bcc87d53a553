// Tests of form decoding into maps.
#include "wirelane/http/URLDecode.h"

#include <gtest/gtest.h>

namespace {

// %4a and %A4 decode in either case, + becomes a space, the quotes around c's value are dropped, a
// truncated %2 stays literal and d, which has no '=', is not stored; the test expects %4z to give
// byte 4 and %zz to stay as is, for 7 entries.
TEST(URLDecodeTest, DecodesHexEscapesInEitherCase) {
  KVMapImp<StringMap> map;
  URLDecode("a=%4a&b=%A4&c=\"q\"&d&e=x+y%2&f=Z%c3%bcrich&g=%4z&h=%zz", &map, false);
  EXPECT_STREQ("J", map.Get("a"));
  EXPECT_STREQ("\xA4", map.Get("b"));
  EXPECT_STREQ("Z\xC3\xBCrich", map.Get("f"));  // as this library's own encoder writes it
  EXPECT_STREQ("\x04", map.Get("g"));
  EXPECT_STREQ("%zz", map.Get("h"));
  EXPECT_STREQ("q", map.Get("c"));
  EXPECT_EQ(nullptr, map.Get("d"));
  EXPECT_STREQ("x y%2", map.Get("e"));
  EXPECT_EQ(7u, map.GetItemCount());
}

// Without replacement, a repeated name is stored again under name[1]; with replacement the last
// value wins and one entry remains.
TEST(URLDecodeTest, RepeatedNamesAreKeptOrReplaced) {
  KVMapImp<StringMap> kept;
  URLDecode("x=1&x=2", &kept, false);
  EXPECT_STREQ("1", kept.Get("x"));
  EXPECT_STREQ("2", kept.Get("x[1]"));

  KVMapImp<StringMap> replaced;
  URLDecode("x=1&x=2", &replaced, true);
  EXPECT_STREQ("2", replaced.Get("x"));
  EXPECT_EQ(1u, replaced.GetItemCount());
}

// Only 3 entries: q keeps the decoded & but loses the CR LF, the entry with an empty name is
// skipped, and v splits at its first '=' only.
TEST(URLDecodeTest, EncodedAmpersandDoesNotCutAndLineEndsAreDropped) {
  KVMapImp<StringMap> map;
  URLDecode("q=a%26b\r\n&=nameless&v=1=2&w=\"", &map, false);
  EXPECT_STREQ("a&b", map.Get("q"));
  EXPECT_STREQ("1=2", map.Get("v"));
  EXPECT_STREQ("\"", map.Get("w"));
  EXPECT_EQ(3u, map.GetItemCount());
}

// Null input, empty input and a null map each leave the map untouched.
TEST(URLDecodeTest, NothingHappensForMissingInput) {
  KVMapImp<StringMap> map;
  URLDecode(nullptr, &map, false);
  URLDecode("", &map, false);
  URLDecode("a=1", nullptr, false);
  EXPECT_EQ(0u, map.GetItemCount());
}

}  // namespace
