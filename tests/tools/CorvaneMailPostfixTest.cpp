// "corvane mail send" as a user runs it against a private postfix: submission with STARTTLS
// and AUTH, SMTPS, and a temporary refusal that leaves the mail in the outbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/PostfixServer.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"
#include "tools/CorvaneProgram.h"
#include "wirelane/mail/MailTestSupport.h"

namespace {

using corvanetest::RunCorvane;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::PostfixServer;

TEST(CorvaneMailPostfixTest, SubmitsWithStartTlsAndAuthIntoTheMaildir) {
  PostfixServer postfix({{"bob"}, {}, false, {{"sam", "pa55word"}}});
  ASSERT_TRUE(postfix.Ready());
  testsupport::TempFolder folder("corvane-mailverb");
  const std::string file = folder.Write("report.csv", "a,b\n1,2\n");
  const std::string ca = testsupport::TestCertificates::Get().Cert("ca");
  const std::string url = "smtp://localhost:" + std::to_string(postfix.SubmissionPort());
  // The body comes from standard input; -a attaches the file, --cacert names the test authority
  // for the TLS connection and -u gives the login.
  const auto sent =
      RunCorvane({"mail", "send", "-s", "Report", "-a", file, "-f", "sam@example.org", "-u",
                  "sam:pa55word", "--cacert", ca, "--url", url, PostfixServer::AddressOf("bob")},
                 "see the numbers\n");
  EXPECT_EQ(sent.status, 0) << sent.err << "\n" << postfix.Log();
  // Neither output stream may show the password.
  EXPECT_THAT(sent.out + sent.err, Not(HasSubstr("pa55word")));
  // An empty path means no message reached the maildir in time, and the server log is printed to
  // explain it.
  const std::string path = postfix.WaitForMessage("bob", 1);
  ASSERT_FALSE(path.empty()) << postfix.Log();
  const std::string parsed = mailtest::ParseMail(path);
  EXPECT_THAT(parsed, HasSubstr("subject: Report\n"));
  EXPECT_THAT(parsed, HasSubstr("defects: 0\n"));
  EXPECT_THAT(parsed, HasSubstr("attachment: report.csv"));
  // The server log must show that the submission was authenticated as sam.
  EXPECT_THAT(postfix.WaitForLog("sasl_username=sam"), HasSubstr("sasl_username=sam"));

  // A wrong password fails the send (exit 1) and delivers nothing.
  const auto refused =
      RunCorvane({"mail", "send", "-f", "sam@example.org", "-u", "sam:wrong", "--cacert", ca,
                  "--url", url, "-d", "x", PostfixServer::AddressOf("bob")});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_THAT(refused.out + refused.err, Not(HasSubstr("wrong")));
  // Still only the one message from the first send.
  EXPECT_EQ(postfix.Delivered("bob").size(), 1u);
}

TEST(CorvaneMailPostfixTest, SendsOverSmtps) {
  // The same flow over SMTPS, with TLS from the first byte on its own port.
  PostfixServer postfix({{"bob"}, {}, true, {}});
  ASSERT_TRUE(postfix.Ready());
  const std::string ca = testsupport::TestCertificates::Get().Cert("ca");
  const auto sent = RunCorvane({"mail", "send", "-s", "Wrapped", "-f", "me@example.org", "-d",
                                "over smtps", "--cacert", ca, "--url",
                                "smtps://localhost:" + std::to_string(postfix.SmtpsPort()),
                                PostfixServer::AddressOf("bob")});
  EXPECT_EQ(sent.status, 0) << sent.err << "\n" << postfix.Log();
  const std::string path = postfix.WaitForMessage("bob", 1);
  ASSERT_FALSE(path.empty()) << postfix.Log();
  EXPECT_THAT(testsupport::TempFolder::ReadFile(path), HasSubstr("over smtps"));
}

TEST(CorvaneMailPostfixTest, TemporaryRefusalQueuesInTheOutbox) {
  // The server answers this one recipient with a 451 temporary refusal.
  PostfixServer postfix(
      {{"busy"}, {{"busy@corvane.test", "451 4.3.0 Try again later"}}, false, {}});
  ASSERT_TRUE(postfix.Ready());
  testsupport::TempFolder folder("corvane-mailverb");
  const std::string outbox = folder.PathOf("outbox");
  const std::string url = "smtp://" + postfix.Address();
  const auto queued = RunCorvane({"mail", "send", "-f", "me@example.org", "-d", "later", "--url",
                                  url, "--outbox", outbox, PostfixServer::AddressOf("busy")});
  // Status 75 goes with a mail kept in the outbox; a lost mail is status 1.
  EXPECT_EQ(queued.status, 75) << queued.err;
  EXPECT_THAT(queued.err, HasSubstr("queued in " + outbox));
  const auto listed = RunCorvane({"mail", "queue", "--outbox", outbox});
  EXPECT_EQ(listed.status, 0);
  // The queue listing is tab-separated, and the 0 before the sender is the count of tries so far,
  // which the flush below raises to 1.
  EXPECT_THAT(listed.out, HasSubstr("\t0\tme@example.org\tbusy@corvane.test\n"));
  // Still refused: the flush counts the try and keeps the mail.
  const auto flushed = RunCorvane({"mail", "flush", "--outbox", outbox, "--url", url});
  // A flush that keeps the mail still exits 0 and reports how many remain.
  EXPECT_EQ(flushed.status, 0) << flushed.err;
  EXPECT_THAT(flushed.out, HasSubstr("1 mail left in " + outbox));
  EXPECT_THAT(RunCorvane({"mail", "queue", "--outbox", outbox}).out,
              HasSubstr("\t1\tme@example.org\tbusy@corvane.test\n"));
  EXPECT_TRUE(postfix.Delivered("busy").empty());
}

}  // namespace
