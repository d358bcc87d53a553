// "corvane mail" as a user runs it: send to aiosmtpd, queue into an outbox, flush, bad command lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TempFolder.h"
#include "tools/CorvaneProgram.h"
#include "wirelane/mail/MailTestSupport.h"

namespace {

using corvanetest::RunCorvane;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(CorvaneMailTest, SendsWithCopiesAttachmentAndStandardInput) {
  // A local receiver that records each message and its envelope, numbered from 1.
  mailtest::Receiver receiver;
  ASSERT_TRUE(receiver.Ready());
  testsupport::TempFolder folder("corvane-mailverb");
  const std::string file = folder.Write("report.csv", "a,b\n1,2\n");
  const auto outcome = RunCorvane({"mail", "send", "-s", "Weekly", "-c", "cc@x.test", "-b",
                                   "hidden@x.test", "-a", file, "-f", "me@x.test", "--url",
                                   "smtp://" + receiver.Address(), "to@x.test", "two@x.test"},
                                  "numbers attached\n");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_FALSE(receiver.Message(1).empty());
  // The envelope lists the sender, then the To, Cc and Bcc recipients in that order.
  EXPECT_EQ(receiver.Envelope(1), "me@x.test\nto@x.test\ntwo@x.test\ncc@x.test\nhidden@x.test\n");
  const std::string parsed = mailtest::ParseMail(receiver.Message(1));
  EXPECT_THAT(parsed, HasSubstr("subject: Weekly\n"));
  EXPECT_THAT(parsed, HasSubstr("text: 'numbers attached"));
  EXPECT_THAT(parsed, HasSubstr("attachment: report.csv"));
  // The Bcc address goes into the envelope only, never into the stored message text.
  EXPECT_THAT(testsupport::TempFolder::ReadFile(receiver.Message(1)), Not(HasSubstr("hidden@")));
}

TEST(CorvaneMailTest, QueuesWhenRefusedThenFlushes) {
  mailtest::Receiver receiver;
  ASSERT_TRUE(receiver.Ready());
  testsupport::TempFolder folder("corvane-mailverb");
  const std::string outbox = folder.PathOf("outbox");
  const auto queued = RunCorvane({"mail", "send", "-f", "me@x.test", "-d", "later", "--url",
                                  "127.0.0.1:1", "--outbox", outbox, "to@x.test"});
  EXPECT_EQ(queued.status, 75) << queued.err;
  EXPECT_THAT(queued.err, HasSubstr("queued in " + outbox));
  const auto listed = RunCorvane({"mail", "queue", "--outbox", outbox});
  EXPECT_EQ(listed.status, 0);
  EXPECT_THAT(listed.out, HasSubstr("\t0\tme@x.test\tto@x.test\n"));
  const auto flushed =
      RunCorvane({"mail", "flush", "--outbox", outbox, "--url", "smtp://" + receiver.Address()});
  EXPECT_EQ(flushed.status, 0) << flushed.err;
  EXPECT_THAT(flushed.out, HasSubstr("0 mails left"));
  ASSERT_FALSE(receiver.Message(1).empty());
  // The flushed mail keeps the envelope given at send time.
  EXPECT_EQ(receiver.Envelope(1), "me@x.test\nto@x.test\n");
}

TEST(CorvaneMailTest, FailuresAndBadCommandLines) {
  // Each case pairs arguments with a status and a text the error must contain: 2 for command-line
  // errors, 1 for failures at run time.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"mail"}, 2, "expected send, queue or flush"},
      {{"mail", "post"}, 2, "unknown action"},
      {{"mail", "send", "-f", "me@x.test", "-d", "x"}, 2, "at least one RCPT"},
      {{"mail", "send", "-f", "me@x.test", "--via", "pigeon", "a@x.test"}, 2, "--via"},
      {{"mail", "send", "-f", "me@x.test", "--url", "http://x", "a@x.test"}, 2, "--url"},
      {{"mail", "send", "-f", "me@x.test", "-u", "nopassword", "a@x.test"}, 2, "USER:PASS"},
      {{"mail", "send", "-f", "me@x.test", "-a", "/nonexistent", "-d", "x", "a@x.test"}, 1,
       "cannot read attachment"},
      {{"mail", "send", "-f", "me@x.test", "-d", "x", "--url", "127.0.0.1:1", "a@x.test"}, 1,
       "not sent"},
      {{"mail", "queue"}, 2, "--outbox"},
  };
  for (const Case& c : cases) {
    const auto outcome = RunCorvane(c.args);
    // The expected text is printed with a failure so the cases can be told apart.
    EXPECT_EQ(outcome.status, c.status) << c.message << "\n" << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(c.message));
  }
  EXPECT_EQ(RunCorvane({"mail", "--help"}).status, 0);
}

TEST(CorvaneMailTest, PasswordNeverPrinted) {
  // The scripted server greets, reads one line, answers with a single 250 line and reads one more
  // line.
  mailtest::ScriptedServer server([](mailtest::Peer& peer) {
    peer.Send("220 hi\r\n");
    peer.Line();
    peer.Send("250 hi\r\n");  // no STARTTLS offered: credentials must not go out
    peer.Line();
  });
  const auto outcome = RunCorvane({"mail", "send", "-v", "-u", "sam:TopSecret42", "-f", "me@x.test",
                                   "-d", "x", "--url", server.Address(), "a@x.test"});
  // Status 1 and an error naming STARTTLS, with the password on neither stream.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.err, Not(HasSubstr("TopSecret42")));
  EXPECT_THAT(outcome.out, Not(HasSubstr("TopSecret42")));
  EXPECT_THAT(outcome.err, HasSubstr("STARTTLS"));
}

}  // namespace
