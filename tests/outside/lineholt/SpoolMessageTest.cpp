// Tests of the spooled message file format: round trips and refused damage.
#include <gtest/gtest.h>

#include <string>

#include "lineholt/SpoolMessageInternal.h"

namespace {

using lineholt::FormatSpoolHead;
using lineholt::ParseSpoolMessage;

std::string File(const std::string& label, const std::string& body) {
  // No separator follows the head: the label and body sizes it records are what mark where the
  // label ends.
  return FormatSpoolHead(label.size(), body.size()) + label + body;
}

TEST(SpoolMessageTest, ReadsBackLabelAndBodyByteForByte) {
  const std::string label("dispatch \xC3\xA9\n", 11);
  const std::string body("binary\0body\r\nwith\xFF bytes", 24);
  const std::string file = File(label, body);
  // The head is four lines: the format line, the label size, the body size, and an empty line.
  EXPECT_EQ(0u, file.find("corvane-queue 1\nlabel-bytes: 11\nbody-bytes: 24\n\n"));
  std::string_view got_label, got_body;
  std::string why;
  ASSERT_TRUE(ParseSpoolMessage(file, got_label, got_body, why)) << why;
  EXPECT_EQ(label, got_label);
  EXPECT_EQ(body, got_body);
  // An empty label and an empty body still make a valid file.
  ASSERT_TRUE(ParseSpoolMessage(File("", ""), got_label, got_body, why)) << why;
  EXPECT_TRUE(got_label.empty());
  EXPECT_TRUE(got_body.empty());
}

TEST(SpoolMessageTest, RefusesDamagedFiles) {
  const std::string whole = File("label", "body");
  // Damage covered: empty, one byte short, one byte too many, format 2, a leading zero, a negative
  // size, no blank line, fields out of order, a label size of the largest 64-bit value that would
  // overflow when added, one past that value, and a body size of the largest value.
  const std::string damaged[] = {
      "",
      whole.substr(0, whole.size() - 1),                 // cut short
      whole + "x",                                       // grown
      "corvane-queue 2\nlabel-bytes: 5\nbody-bytes: 4\n\nlabelbody",
      "corvane-queue 1\nlabel-bytes: 05\nbody-bytes: 4\n\nlabelbody",
      "corvane-queue 1\nlabel-bytes: -5\nbody-bytes: 4\n\nlabelbody",
      "corvane-queue 1\nlabel-bytes: 5\nbody-bytes: 4\nlabelbody",
      "corvane-queue 1\nbody-bytes: 4\nlabel-bytes: 5\n\nlabelbody",
      "corvane-queue 1\nlabel-bytes: 18446744073709551615\nbody-bytes: 1\n\nx",
      "corvane-queue 1\nlabel-bytes: 18446744073709551616\nbody-bytes: 0\n\n",
      "corvane-queue 1\nlabel-bytes: 9\nbody-bytes: 18446744073709551615\n\nlabelbody",
  };
  for (const std::string& file : damaged) {
    std::string_view label, body;
    std::string why;
    EXPECT_FALSE(ParseSpoolMessage(file, label, body, why)) << file;
    // Every refusal comes with a reason.
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
