// The mail transports (kinds 2, 4 and 5) delivering to a real SMTP receiver.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/TempFolder.h"
#include "transport/CMCTransport.h"
#include "transport/MAPITransport.h"
#include "transport/SMTPTransport.h"
#include "transport/Transport.h"
#include "transport/TransportTestSupport.h"
#include "wirelane/mail/MailTestSupport.h"
#include "wirelane/sockets/SocketStartup.h"
#include "wirelane/sockets/PrivateNetwork.h"
#include "wirelane/sockets/SocketTestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using transporttest::Made;

// Each test gets its own temporary folder. A test may point CORVANE_PROFILE at a profile written
// there, and TearDown unsets the variable again so that one test's profile cannot reach the next
// test.
class MailTransportTest : public ::testing::Test {
 protected:
  // The mail-service library is built beside Wirelane; installed, it lies
  // beside every Corvane library.
  void SetUp() override {
    // dladdr looks up the shared object that defines WSAStartup. Its file name, cut at the last
    // '/', gives the library folder, which overwrites LD_LIBRARY_PATH. For example,
    // /opt/corvane/lib/libwirelane.so becomes /opt/corvane/lib.
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&WSAStartup), &info), 0);
    const std::string library = info.dli_fname;
    setenv("LD_LIBRARY_PATH", library.substr(0, library.rfind('/')).c_str(), 1);
  }
  // Writes the profile text to profile.ini in the test folder and exports that file's path.
  // Calling this again rewrites the file and resets the variable, which the logon test below
  // relies on.
  void UseProfile(const std::string& text) {
    setenv("CORVANE_PROFILE", folder_.Write("profile.ini", text).c_str(), 1);
  }
  void TearDown() override { unsetenv("CORVANE_PROFILE"); }
  testsupport::TempFolder folder_{"corvane-mailtransport"};
};

TEST_F(MailTransportTest, FactoryBuildsTheMailCarriers) {
  // The profile must enable MAPI and CMC under [Mail] before kinds 4 and 5 are built.
  UseProfile("[Mail]\nMAPI=1\nCMC=1\n");
  Made smtp(2, "ignored", "ignored");
  Made cmc(4);
  Made mapi(5);
  EXPECT_NE(dynamic_cast<SMTPTransport*>(smtp.transport), nullptr);
  EXPECT_NE(dynamic_cast<CMCTransport*>(cmc.transport), nullptr);
  EXPECT_NE(dynamic_cast<MAPITransport*>(mapi.transport), nullptr);
  // Each of the three mail carriers answers the header, property and attachment getters with null.
  for (Transport* transport : {smtp.transport, cmc.transport, mapi.transport}) {
    EXPECT_EQ(transport->GetHeader("anything"), nullptr);
    EXPECT_EQ(transport->GetProperty("anything"), nullptr);
    unsigned long size = 1;
    EXPECT_EQ(transport->GetAttachment(0, size), nullptr);
  }
  // The session carriers refuse AddAttachment; they take files only through the "Attachment"
  // header, as the session tests show.
  EXPECT_FALSE(mapi->AddAttachment("a", "b", "c", "d"));
  EXPECT_FALSE(cmc->AddAttachment("a", "b", "c", "d"));
}

TEST_F(MailTransportTest, SmtpSendsXmlWithSubjectCopiesAndAttachment) {
  // A live SMTP receiver on the loopback; every check depends on Ready() being true.
  mailtest::Receiver receiver;
  ASSERT_TRUE(receiver.Ready());
  const std::string file = folder_.Write("order.xml", "<order id='1'/>");
  Made smtp(2);
  // SMTPServer picks the receiver, SenderAddress the envelope sender and SenderName the From line.
  // "cc" adds an envelope recipient, and a header the transport does not know, such as X-Order, is
  // copied into the message.
  smtp->AddHeader("SMTPServer", receiver.Address().c_str());
  smtp->AddHeader("SenderAddress", "me@x.test");
  smtp->AddHeader("SenderName", "Order Desk <me@x.test>");
  smtp->AddHeader("Subject", "Order");
  smtp->AddHeader("cc", "copy@x.test");
  smtp->AddHeader("X-Order", "1");
  // A path alone is enough to attach a file; the three other arguments may be null.
  EXPECT_TRUE(smtp->AddAttachment(file.c_str(), nullptr, nullptr, nullptr));
  // length starts at 99 so that the zero check proves Send wrote it; the reply is an empty string,
  // not null.
  unsigned long length = 99;
  const char* reply = smtp->Send("to@x.test", "POST", "<request/>", &length, nullptr);
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "");
  EXPECT_EQ(length, 0u);
  const std::string path = receiver.Message(1);
  ASSERT_FALSE(path.empty());
  // Envelope lists the sender first, then each recipient on its own line: the Send address, then
  // the cc copy.
  EXPECT_EQ(receiver.Envelope(1), "me@x.test\nto@x.test\ncopy@x.test\n");
  const std::string received = testsupport::TempFolder::ReadFile(path);
  EXPECT_THAT(received, HasSubstr("\r\nFrom: Order Desk <me@x.test>\r\n"));
  EXPECT_THAT(received, HasSubstr("\r\nX-Order: 1\r\n"));
  // The Send body follows the blank line that ends the text/xml part's headers.
  EXPECT_THAT(received, HasSubstr("Content-Type: text/xml\r\n\r\n<request/>"));
  const std::string parsed = mailtest::ParseMail(path);
  EXPECT_THAT(parsed, HasSubstr("subject: Order\n"));
  EXPECT_THAT(parsed, HasSubstr("attachment: order.xml"));

  // Clear forgets the sender: the next message goes with the empty sender.
  smtp->Clear();
  EXPECT_NE(smtp->Send("to@x.test", nullptr, "<again/>", &length, nullptr), nullptr);
  ASSERT_FALSE(receiver.Message(2).empty());
  EXPECT_EQ(receiver.Envelope(2), "<>\nto@x.test\ncopy@x.test\n");
}

TEST_F(MailTransportTest, SmtpGoesToTheSendersDomainOnPort25) {
  // The test is skipped when no private network is available; InPrivateNetwork runs the body
  // inside one.
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    mailtest::ScriptedServer server(mailtest::Conversation(), 1, 25);
    ASSERT_EQ(server.Port(), 25);
    Made smtp(2);
    smtp->AddHeader("SenderAddress", "me@127.0.0.1");
    unsigned long length = 0;
    EXPECT_NE(smtp->Send("to@x.test", nullptr, "<xml/>", &length, nullptr), nullptr);
    const std::string wire = server.Wires().at(0);
    // The wire shows the exact MAIL command text, with "From" in mixed case.
    EXPECT_THAT(wire, HasSubstr("MAIL From:<me@127.0.0.1>\r\n"));
    EXPECT_THAT(wire, HasSubstr("\r\nContent-Type: text/xml\r\n"));
  });
}

// Runs each TEST_P below once for kind 4 (CMC) and once for kind 5 (MAPI); see the instantiation
// further down.
class SessionTransportTest : public MailTransportTest, public ::testing::WithParamInterface<int> {};

TEST_P(SessionTransportTest, SendsToCollectedRecipientsUntilClear) {
  mailtest::Receiver receiver;
  ASSERT_TRUE(receiver.Ready());
  // This profile uses CRLF line ends while the others use LF; both must be read the same way.
  UseProfile("[Mail]\r\nMAPI=1\r\nCMC=1\r\nSMTPServer=" + receiver.Address() +
             "\r\nSMTPSender=me@x.test\r\n");
  const std::string file = folder_.Write("a.txt", "attached");
  Made made(GetParam());
  // "To" and "TO" both add recipients, so the name is matched without regard to case and repeats
  // add up. "Unknown" is dropped.
  made->AddHeader("To", "one@x.test");
  made->AddHeader("TO", "two@x.test");
  made->AddHeader("bcc", "blind@x.test");
  made->AddHeader("Subject", "Session");
  made->AddHeader("Attachment", file.c_str());
  made->AddHeader("Unknown", "ignored");
  unsigned long length = 5;
  const char* reply = made->Send("three@x.test", nullptr, "the text", &length, nullptr);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(length, 0u);
  ASSERT_FALSE(receiver.Message(1).empty());
  // The order is: profile sender, To recipients in the order added, the Send address, and the bcc
  // recipient last.
  EXPECT_EQ(receiver.Envelope(1), "me@x.test\none@x.test\ntwo@x.test\nthree@x.test\nblind@x.test\n");
  const std::string received = testsupport::TempFolder::ReadFile(receiver.Message(1));
  // The bcc address is on the envelope only, never in the message text.
  EXPECT_THAT(received, Not(HasSubstr("blind@x.test")));
  EXPECT_THAT(mailtest::ParseMail(receiver.Message(1)), HasSubstr("attachment: a.txt"));
  made->Clear();
  ASSERT_NE(made->Send("four@x.test", nullptr, "again", &length, nullptr), nullptr);
  ASSERT_FALSE(receiver.Message(2).empty());
  EXPECT_EQ(receiver.Envelope(2), "me@x.test\nfour@x.test\n");
}

TEST_P(SessionTransportTest, MissingLibraryOrRefusedLogonGivesNull) {
  // With both services disabled, the transport is still built, but Send answers null.
  UseProfile("[Mail]\nMAPI=0\nCMC=0\n");
  {
    Made made(GetParam());
    ASSERT_NE(made.transport, nullptr);
    unsigned long length = 0;
    EXPECT_EQ(made->Send("a@x.test", nullptr, "text", &length, nullptr), nullptr);
  }
  // Enabled, but the profile gives no sender: the service refuses the logon.
  UseProfile("[Mail]\nMAPI=1\nCMC=1\n");
  Made made(GetParam());
  unsigned long length = 0;
  EXPECT_EQ(made->Send("a@x.test", nullptr, "text", &length, nullptr), nullptr);
}

// Titles pair with attachments in the order added. The title, not the .dat file name, decides the
// shown name and the content type: .txt gives text/plain and .xml gives text/xml.
TEST_P(SessionTransportTest, AttachmentsShowUnderTheirTitles) {
  mailtest::Receiver receiver;
  ASSERT_TRUE(receiver.Ready());
  UseProfile("[Mail]\nMAPI=1\nCMC=1\nSMTPServer=" + receiver.Address() + "\nSMTPSender=me@x.test\n");
  const std::string first = folder_.Write("f1.dat", "one");
  const std::string second = folder_.Write("f2.dat", "two");
  Made made(GetParam());
  made->AddHeader("Attachment", first.c_str());
  made->AddHeader("Attachment", second.c_str());
  made->AddHeader("AttachmentTitle", "First Report.txt");
  made->AddHeader("AttachmentTitle", "second.xml");
  unsigned long length = 0;
  ASSERT_NE(made->Send("a@x.test", nullptr, "files", &length, nullptr), nullptr);
  ASSERT_FALSE(receiver.Message(1).empty());
  const std::string parsed = mailtest::ParseMail(receiver.Message(1));
  EXPECT_THAT(parsed, HasSubstr("attachment: First Report.txt text/plain"));
  EXPECT_THAT(parsed, HasSubstr("attachment: second.xml text/xml"));
}

// Supplies kinds 4 and 5 as GetParam() for every SessionTransportTest.
INSTANTIATE_TEST_SUITE_P(Kinds, SessionTransportTest, ::testing::Values(4, 5));

// For the session carriers, SenderName names a logon profile; the two carriers react differently
// to an unknown one.
TEST_F(MailTransportTest, UnknownProfileFailsCmcLogonButMapiFallsBackToDefault) {
  mailtest::Receiver receiver;
  ASSERT_TRUE(receiver.Ready());
  UseProfile("[Mail]\nMAPI=1\nCMC=1\nSMTPServer=" + receiver.Address() + "\nSMTPSender=me@x.test\n");
  unsigned long length = 0;
  Made cmc(4);
  cmc->AddHeader("SenderName", "nosuchprofile");
  // The CMC logon fails with the unknown name, and its session keeps the service's error code for
  // inspection.
  EXPECT_EQ(cmc->Send("a@x.test", nullptr, "text", &length, nullptr), nullptr);
  auto* session = dynamic_cast<CMCTransport*>(cmc.transport);
  EXPECT_EQ(session->GetSession().GetLastError(), 19u);
  Made mapi(5);
  mapi->AddHeader("SenderName", "nosuchprofile");
  // The MAPI carrier still sends with the same unknown name.
  EXPECT_NE(mapi->Send("a@x.test", nullptr, "text", &length, nullptr), nullptr);
}

}  // namespace
