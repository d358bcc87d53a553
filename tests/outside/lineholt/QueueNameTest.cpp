// Tests of queue name encoding and message id checks.
#include <gtest/gtest.h>

#include <string>

#include "lineholt/QueueNameInternal.h"

namespace {

using lineholt::DecodeQueueName;
using lineholt::EncodeQueueName;
using lineholt::IsMessageId;

// Letters, digits, '.', '_' and '-' pass through unchanged. Every other byte, including '%' itself
// and each byte of a UTF-8 character, becomes % followed by uppercase hex; for example, '/'
// becomes %2F.
TEST(QueueNameTest, EncodesEveryByteThatCouldFormAPath) {
  const struct {
    std::string name;
    std::string folder;
  } cases[] = {
      {"orders", "orders"},
      {"Orders.v2_x-1", "Orders.v2_x-1"},
      {"../etc", "..%2Fetc"},
      {"/etc/passwd", "%2Fetc%2Fpasswd"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"line\nbreak", "line%0Abreak"},
      {"...", "..."},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {"\\back", "%5Cback"},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto folder = EncodeQueueName(c.name, why);
    ASSERT_TRUE(folder.has_value()) << c.name << ": " << why;
    EXPECT_EQ(c.folder, *folder);
    EXPECT_EQ(std::string::npos, folder->find('/'));
    // Decoding must return the original name, so two different names can never share a folder.
    EXPECT_EQ(c.name, DecodeQueueName(*folder).value_or("<none>"));
  }
}

TEST(QueueNameTest, RefusesNamesThatCannotBeAFolder) {
  // 256 'q' bytes are over the 255-byte limit, and 86 slashes encode to 258 bytes.
  const std::string refused[] = {"", ".", "..", std::string(256, 'q'), std::string(86, '/')};
  for (const std::string& name : refused) {
    std::string why;
    EXPECT_FALSE(EncodeQueueName(name, why).has_value()) << name;
    EXPECT_FALSE(why.empty());
  }
  std::string why;
  EXPECT_TRUE(EncodeQueueName(std::string(255, 'q'), why).has_value());
  EXPECT_TRUE(EncodeQueueName(std::string(85, '/'), why).has_value());  // 255 bytes encoded
}

TEST(QueueNameTest, DecodesOnlyWhatTheEncoderWrites) {
  // Only the encoder's exact output decodes: lowercase hex, a cut-off escape, an escape of a byte
  // the encoder leaves plain (%41, %2E), a slash, ".." and the empty name are all refused.
  for (const char* folder : {"%2f", "%2", "%", "a%zz", "%41", "a/b", "..", "", "%2E"})
    EXPECT_FALSE(DecodeQueueName(folder).has_value()) << folder;
}

TEST(QueueNameTest, MessageIdsAreSingleSafeNames) {
  EXPECT_TRUE(IsMessageId("01765590000.123456789.4242.1"));
  for (const char* id : {"", ".", "..", ".hidden", "../x", "a/b", "a b", "x\n"})
    EXPECT_FALSE(IsMessageId(id)) << id;
  // An id of 129 characters is refused for its length.
  EXPECT_FALSE(IsMessageId(std::string(129, '1')));
}

}  // namespace
