// CIMapi through the mail-service library and the user's profile to a real SMTP receiver.
#include "wirelane/mail/CIMapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/TempFolder.h"
#include "wirelane/mail/MailTestSupport.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

class CIMapiTest : public ::testing::Test {
 protected:
  // Writes the profile into the temporary folder and points CORVANE_PROFILE at it, replacing any
  // earlier value; TearDown removes the variable so later tests start without it.
  void UseProfile(const std::string& text) {
    setenv("CORVANE_PROFILE", folder_.Write("profile.ini", text).c_str(), 1);
  }
  void TearDown() override { unsetenv("CORVANE_PROFILE"); }
  testsupport::TempFolder folder_{"corvane-mapi"};
};

// Opens Subject and From for the test.
class OpenCIMapi : public CIMapi {
 public:
  using CIMapi::Error;
  using CIMapi::From;
  using CIMapi::Subject;
};

// The envelope must list the sender first, then the To, Cc and Bcc recipients in that order, while
// the Bcc address must not appear anywhere in the received text.
TEST_F(CIMapiTest, SendsToEveryListWithBlindCopiesHidden) {
  mailtest::Receiver receiver;
  ASSERT_TRUE(receiver.Ready());
  UseProfile("[Mail]\r\nMAPI=1\r\nSMTPServer=" + receiver.Address() + "\r\nSMTPSender=me@x.test\r\n");
  EXPECT_EQ(CIMapi::HasEmail(), 1);
  const std::string one = folder_.Write("one.txt", "first file");
  const std::string two = folder_.Write("two.bin", std::string("\0\1\2", 3));
  OpenCIMapi mapi;
  EXPECT_EQ(mapi.Error(), 0u);
  std::string subject = "Report";
  // Reassigning the strings after Subject and From lets the test check that the sent message still
  // carries the values given at the call.
  mapi.Subject(subject.c_str());
  subject = "changed after the call";
  std::string from = "Report Robot <me@x.test>";
  mapi.From(from.c_str());
  from = "changed too";
  // The list is split at "; " into two files; the type argument has no effect on anything the test
  // checks.
  mapi.AddAttach((one + "; " + two).c_str(), "ignored/type");
  EXPECT_EQ(mapi.SendMail(nullptr, "a@x.test; b@x.test", "c@x.test", "d@x.test", "0123456789"), 1);
  const std::string path = receiver.Message(1);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(receiver.Envelope(1), "me@x.test\na@x.test\nb@x.test\nc@x.test\nd@x.test\n");
  const std::string received = testsupport::TempFolder::ReadFile(path);
  EXPECT_THAT(received, Not(HasSubstr("d@x.test")));
  const std::string parsed = mailtest::ParseMail(path);
  EXPECT_THAT(parsed, HasSubstr("subject: Report\n"));
  EXPECT_THAT(parsed, HasSubstr("from: Report Robot <me@x.test>\n"));
  // Each attachment takes one blank appended to the text.
  EXPECT_THAT(parsed, HasSubstr("text: '0123456789  "));
  EXPECT_THAT(parsed, HasSubstr("attachment: one.txt"));
  EXPECT_THAT(parsed, HasSubstr("attachment: two.bin"));

  // A second message goes only to its own recipients, without the files.
  EXPECT_EQ(mapi.SendMail("Again", "e@x.test", nullptr, nullptr, "second"), 1);
  ASSERT_FALSE(receiver.Message(2).empty());
  EXPECT_EQ(receiver.Envelope(2), "me@x.test\ne@x.test\n");

  // The answer about mail is kept for the process.
  UseProfile("[Mail]\nMAPI=0\n");
  EXPECT_EQ(CIMapi::HasEmail(), 1);
}

// One CIMapi object is reused across profiles: a logon refused for lack of a sender gives 0, a
// recipient the receiver refuses gives 0, and the next good send gives 1, so an earlier failure
// does not stick.
TEST_F(CIMapiTest, LogonFailureAndRefusedDeliveryAreFailures) {
  UseProfile("[Mail]\nMAPI=1\n");  // no sender: the service refuses to log on
  CIMapi mapi;
  EXPECT_EQ(mapi.SendMail("s", "a@x.test", nullptr, nullptr, "text"), 0);
  mailtest::Receiver receiver;
  ASSERT_TRUE(receiver.Ready());
  UseProfile("[Mail]\nSMTPServer=" + receiver.Address() + "\nSMTPSender=me@x.test\n");
  EXPECT_EQ(mapi.SendMail("s", "reject@x.test", nullptr, nullptr, "text"), 0);
  EXPECT_EQ(mapi.SendMail("s", "ok@x.test", nullptr, nullptr, "text"), 1);
}

// Destroying the first instance while the second exists must leave the mail library usable through
// the second.
TEST_F(CIMapiTest, LibraryStaysWhileAnyInstanceLives) {
  mailtest::Receiver receiver;
  ASSERT_TRUE(receiver.Ready());
  UseProfile("[Mail]\nSMTPServer=" + receiver.Address() + "\nSMTPSender=me@x.test\n");
  auto first = std::make_unique<CIMapi>();
  CIMapi second;
  first.reset();
  EXPECT_EQ(second.SendMail("s", "ok@x.test", nullptr, nullptr, "still loaded"), 1);
}

}  // namespace
