// Tests of "corvane send --kind 3" and "corvane queue" as a user runs them, on a private spool folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TempFolder.h"
#include "tools/CorvaneProgram.h"

namespace {

using corvanetest::RunCorvane;
using testing::HasSubstr;
using testing::MatchesRegex;

// A private spool folder named by CORVANE_SPOOL for the programs the test runs.
class CorvaneQueueTest : public testing::Test {
 protected:
  // Every program the test starts finds its spool through CORVANE_SPOOL; CORVANE_QUEUE_URL is
  // removed so a value in the test's own environment cannot redirect them.
  void SetUp() override {
    ::setenv("CORVANE_SPOOL", folder_.Path().c_str(), 1);
    ::unsetenv("CORVANE_QUEUE_URL");
  }
  // Keeps the path of a folder that is removed with the fixture from reaching later tests.
  void TearDown() override { ::unsetenv("CORVANE_SPOOL"); }

  // The lines of "corvane queue ls QUEUE".
  std::vector<std::string> Lines(const std::string& queue) {
    const auto listed = RunCorvane({"queue", "ls", queue});
    EXPECT_EQ(0, listed.status) << listed.err;
    std::vector<std::string> lines;
    // Splits the listing at each newline; an empty listing gives no lines, which the --all check
    // at the end relies on.
    for (size_t at = 0; at < listed.out.size();) {
      const size_t end = listed.out.find('\n', at);
      lines.push_back(listed.out.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  testsupport::TempFolder folder_{"queue-cli"};
};

TEST_F(CorvaneQueueTest, SendKindThreeThenListPeekAndRemove) {
  // The length is given so the string holds all 17 bytes, the control byte and 0xFF included; 17
  // reappears as the size column and the Bytes field below.
  const std::string body("<order>\x01\xFF</order>", 17);
  // -d @- takes the body from standard input, which RunCorvane feeds with body; the label value
  // carries a tab.
  const auto sent =
      RunCorvane({"send", "--kind", "3", "-H", "MessageLabel: urgent\tone", "-d", "@-", "orders"},
                 body);
  ASSERT_EQ(0, sent.status) << sent.err;
  EXPECT_EQ("", sent.out);
  ASSERT_EQ(0, RunCorvane({"send", "--kind", "3", "-d", "second", "orders"}).status);

  const auto queues = RunCorvane({"queue", "ls"});
  // Each queue line is its message count, a tab, and its name.
  EXPECT_EQ("2\torders\n", queues.out);
  const std::vector<std::string> lines = Lines("orders");
  ASSERT_EQ(2u, lines.size());
  // Columns are id, size, UTC time and label; the tab inside the label is printed as \x09 so it
  // cannot be taken for a column break.
  EXPECT_THAT(lines[0], MatchesRegex("[0-9.]+\t17\t20[0-9-]+T[0-9:]+Z\turgent\\\\x09one"));
  const std::string first = lines[0].substr(0, lines[0].find('\t'));

  // peek without an id shows the oldest message, the one sent first.
  const auto peeked = RunCorvane({"queue", "peek", "orders"});
  EXPECT_EQ(0, peeked.status);
  EXPECT_EQ(body, peeked.out);
  const auto included = RunCorvane({"queue", "peek", "-i", "orders", first});
  // -i puts the id, label and size before a blank line and then the body.
  EXPECT_EQ("Id: " + first + "\nLabel: urgent\\x09one\nBytes: 17\n\n" + body, included.out);

  const auto removed = RunCorvane({"queue", "rm", "orders", first});
  EXPECT_EQ(0, removed.status) << removed.err;
  EXPECT_EQ("removed 1 of 1 messages\n", removed.out);
  // Only the first message was removed, so the second is now the oldest.
  EXPECT_EQ("second", RunCorvane({"queue", "peek", "orders"}).out);
  EXPECT_EQ(0, RunCorvane({"queue", "rm", "--all", "orders"}).status);
  EXPECT_TRUE(Lines("orders").empty());
}

TEST_F(CorvaneQueueTest, FailuresAndBadCommandLines) {
  // Each case pairs a command line with its exit status, 1 for a refused operation and 2 for a bad
  // command line, and text its error output must contain.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* error;
  } cases[] = {
      {{"send", "--kind", "3", "-d", "x", ".."}, 1, "the queue name \"..\" is refused"},
      {{"queue", "peek", "empty"}, 1, "empty: the queue is empty"},
      {{"queue", "peek", "orders", "../../etc/passwd"}, 1, "not a message id"},
      {{"queue", "rm", "orders", "00000000001.1.1.1"}, 1, "no such message"},
      {{"queue"}, 2, "no sub-verb given"},
      {{"queue", "list"}, 2, "unknown sub-verb 'list'"},
      {{"queue", "rm", "orders"}, 2, "no id given (or --all)"},
      {{"queue", "ls", "--all"}, 2, "--all belongs to rm"},
      {{"queue", "peek"}, 2, "no queue given"},
      {{"queue", "ls", "--dir="}, 2, "--dir: empty folder name"},
  };
  for (const auto& c : cases) {
    const auto outcome = RunCorvane(c.args);
    EXPECT_EQ(c.status, outcome.status) << c.args.back();
    EXPECT_THAT(outcome.err, HasSubstr(c.error));
  }
  // No case, the refused ".." name included, may have written into the spool.
  EXPECT_TRUE(std::filesystem::is_empty(folder_.Path())) << "nothing was stored";
}

TEST_F(CorvaneQueueTest, HelpNamesTheSubVerbsAndTheSendKind) {
  const auto help = RunCorvane({"queue", "--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_THAT(help.out, HasSubstr("Usage: corvane queue ls"));
  EXPECT_THAT(help.out, HasSubstr("Exit status: 0 success, 1"));
  EXPECT_THAT(RunCorvane({"send", "--help"}).out, HasSubstr("3: a message queue"));
  EXPECT_THAT(RunCorvane({"--help"}).out, HasSubstr("queue "));
}

// CORVANE_SPOOL is switched to another folder for the send only, then back.
TEST_F(CorvaneQueueTest, DirOptionNamesAnotherSpool) {
  testsupport::TempFolder other{"queue-cli-other"};
  ::setenv("CORVANE_SPOOL", other.Path().c_str(), 1);
  ASSERT_EQ(0, RunCorvane({"send", "--kind", "3", "-d", "elsewhere", "q"}).status);
  ::setenv("CORVANE_SPOOL", folder_.Path().c_str(), 1);
  EXPECT_EQ("", RunCorvane({"queue", "ls"}).out);
  // --dir overrides CORVANE_SPOOL for one run.
  EXPECT_EQ("elsewhere", RunCorvane({"queue", "peek", "--dir", other.Path(), "q"}).out);
}

}  // namespace
