// SMTPSock against a private postfix: mail delivered into Maildirs, refusals and
// temporary failures driving the outbox, SMTPS, and a submission port with STARTTLS and AUTH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/PostfixServer.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"
#include "wirelane/mail/MailTestSupport.h"
#include "wirelane/mail/SMTPSock.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::PostfixServer;

// sha256sum prints the 64-character hex digest first, so only that part is kept for matching the
// parser's attachment line.
std::string Sha256(const std::string& path) {
  testsupport::ChildProcess hasher({"sha256sum", path}, "");
  hasher.Wait(10000);
  return hasher.Out().substr(0, 64);
}

std::string ReadDisk(const std::string& path) { return testsupport::TempFolder::ReadFile(path); }

// Lists the entries in directory order, which is unspecified; the tests use it only where a single
// file is expected.
std::vector<std::filesystem::path> FilesOf(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

TEST(SMTPSockPostfixTest, DeliversIntoMaildirWithAttachmentsIntact) {
  // Judging by the later tests, the options are the mailboxes, per-address reply overrides,
  // whether SMTPS is on, and login credentials.
  PostfixServer postfix({{"bob", "carol", "dave"}, {}, false, {}});
  ASSERT_TRUE(postfix.Ready());
  testsupport::TempFolder files("corvane-attach");
  std::string binary;
  // 151 is odd, so the low eight bits of i*151+7 run through all 256 byte values in every 256
  // steps; the attachment must carry NUL and high bytes unchanged.
  for (int i = 0; i < 50000; ++i) binary += static_cast<char>((i * 151 + 7) & 0xFF);
  const std::string bin_path = files.Write("blob.bin", binary);
  std::string body;
  for (int i = 0; i < 30; ++i) body += "line " + std::to_string(i) + "\n";
  // This line has to be dot-stuffed on the wire; the stored copy must show its single dot.
  body += ".a line that starts with a dot\n";
  SMTPSock client("me@example.org", postfix.Address().c_str());
  client.AddAttach(bin_path.c_str(), nullptr);
  ASSERT_EQ(client.SendMail("Delivered", PostfixServer::AddressOf("bob").c_str(),
                            PostfixServer::AddressOf("carol").c_str(),
                            PostfixServer::AddressOf("dave").c_str(), body.c_str()),
            0)
      << postfix.Log();
  // dave's address, the last one passed, must not appear in the stored copies of bob or carol.
  for (const char* mailbox : {"bob", "carol", "dave"}) {
    const std::string path = postfix.WaitForMessage(mailbox, 1);
    // An empty path means no message arrived in that mailbox.
    ASSERT_FALSE(path.empty()) << mailbox << "\n" << postfix.Log();
    const std::string stored = ReadDisk(path);
    EXPECT_THAT(stored, HasSubstr("Return-Path: <me@example.org>"));
    EXPECT_THAT(stored, HasSubstr(".a line that starts with a dot\n"));
    // The blind copy went out in the envelope only.
    if (std::string(mailbox) != "dave") {
      EXPECT_THAT(stored, Not(HasSubstr("dave@")));
    }
    const std::string parsed = mailtest::ParseMail(path);
    EXPECT_THAT(parsed, HasSubstr("subject: Delivered\n"));
    // ParseMail prints what Python's email package reads; zero defects means it found no fault in
    // the MIME structure.
    EXPECT_THAT(parsed, HasSubstr("defects: 0\n"));
    // The digest ties each delivered attachment to the file on disk byte for byte.
    EXPECT_THAT(parsed,
                HasSubstr("attachment: blob.bin application/octet-stream " + Sha256(bin_path)));
  }
}

TEST(SMTPSockPostfixTest, RefusedRecipientIsQueuedAndReplayDelivers) {
  PostfixServer postfix({{"bob"}, {}, false, {}});
  ASSERT_TRUE(postfix.Ready());
  testsupport::TempFolder outbox("corvane-outbox");
  // The fifth argument is an outbox folder, where a failed send leaves the message as a file.
  SMTPSock client("me@example.org", postfix.Address().c_str(), nullptr, nullptr,
                  outbox.Path().c_str());
  // Not a mailbox of the domain: postfix refuses the recipient for good.
  EXPECT_EQ(client.SendMail("Stranger", PostfixServer::AddressOf("nobody-here").c_str(), nullptr,
                            nullptr, "kept for later\n"),
            -1);
  EXPECT_THAT(postfix.WaitForLog("User unknown in virtual mailbox table"),
              HasSubstr("User unknown in virtual mailbox table"));
  const auto queued = FilesOf(outbox.Path());
  ASSERT_EQ(queued.size(), 1u);
  const std::string disk = ReadDisk(queued[0]);
  // The file starts with a four-digit try count, 0000 after the first failure, followed by the
  // envelope as form-style sender and recipients on one CR LF line.
  EXPECT_EQ(disk.rfind("0000 sender=me@example.org&recipients=nobody-here@corvane.test\r\n", 0), 0u)
      << disk;

  // An operator points the queued message at a real mailbox; the replay delivers it.
  std::ofstream(queued[0], std::ios::binary | std::ios::trunc)
      << std::regex_replace(disk, std::regex("recipients=nobody-here"), "recipients=bob");
  SMTPSock replayer(nullptr, postfix.Address().c_str());
  EXPECT_TRUE(replayer.SendOutbox(outbox.Path().c_str(),
                                  PostfixServer::AddressOf("postmaster").c_str(), 3));
  // After a successful replay the file is removed, and the postmaster gets nothing.
  EXPECT_TRUE(std::filesystem::is_empty(outbox.Path()));
  const std::string path = postfix.WaitForMessage("bob", 1);
  ASSERT_FALSE(path.empty()) << postfix.Log();
  const std::string stored = ReadDisk(path);
  EXPECT_THAT(stored, HasSubstr("Return-Path: <me@example.org>"));
  EXPECT_THAT(stored, HasSubstr("Subject: Stranger"));
  // The stored message ends with the header gap and the original body, so the replay added nothing
  // after it.
  EXPECT_THAT(stored, ::testing::EndsWith("\n\nkept for later\n"));
  EXPECT_TRUE(postfix.Delivered("postmaster").empty());
}

TEST(SMTPSockPostfixTest, TemporaryFailureCountsTriesThenNotifiesPostmaster) {
  PostfixServer postfix(
      {{"busy"}, {{"busy@corvane.test", "450 4.2.1 Mailbox busy, try later"}}, false, {}});
  ASSERT_TRUE(postfix.Ready());
  testsupport::TempFolder outbox("corvane-outbox");
  SMTPSock client("me@example.org", postfix.Address().c_str(), nullptr, nullptr,
                  outbox.Path().c_str());
  EXPECT_EQ(client.SendMail("Busy", PostfixServer::AddressOf("busy").c_str(), nullptr, nullptr,
                            "try again\n"),
            -1);
  EXPECT_THAT(postfix.WaitForLog("Mailbox busy, try later"), HasSubstr("Mailbox busy, try later"));
  const auto queued = FilesOf(outbox.Path());
  ASSERT_EQ(queued.size(), 1u);
  const std::string postmaster = PostfixServer::AddressOf("postmaster");
  SMTPSock replayer(nullptr, postfix.Address().c_str());
  // Each failed replay raises the count on the file's first line by one, so the file survives the
  // first two replays under a limit of 3.
  for (const char* count : {"0001", "0002"}) {
    EXPECT_TRUE(replayer.SendOutbox(outbox.Path().c_str(), postmaster.c_str(), 3));
    EXPECT_EQ(ReadDisk(queued[0]).substr(0, 4), count);
  }
  EXPECT_TRUE(postfix.Delivered("postmaster").empty());
  // The third failure gives up: postmaster gets the message back, the file goes.
  EXPECT_TRUE(replayer.SendOutbox(outbox.Path().c_str(), postmaster.c_str(), 3));
  EXPECT_TRUE(std::filesystem::is_empty(outbox.Path()));
  const std::string notice = postfix.WaitForMessage("postmaster", 1);
  ASSERT_FALSE(notice.empty()) << postfix.Log();
  // The notice goes out from the postmaster address and carries the original subject and body
  // inside it.
  EXPECT_THAT(ReadDisk(notice), HasSubstr("Return-Path: <" + postmaster + ">"));
  const std::string parsed = mailtest::ParseMail(notice);
  EXPECT_THAT(parsed, HasSubstr("subject: Undeliverable Mail\n"));
  EXPECT_THAT(parsed, HasSubstr("Subject: Busy"));
  EXPECT_THAT(parsed, HasSubstr("try again"));
  EXPECT_TRUE(postfix.Delivered("busy").empty());
}

TEST(SMTPSockPostfixTest, SmtpsVerifiesPostfixWithTheTestCa) {
  PostfixServer postfix({{"bob"}, {}, true, {}});
  ASSERT_TRUE(postfix.Ready());
  const std::string server = "localhost:" + std::to_string(postfix.SmtpsPort());
  const std::string bob = PostfixServer::AddressOf("bob");
  // Trusting a CA lasts for the process: each client starts in a fresh one.
  tlstest::InFreshProcess([&] {
    // The system's CAs alone do not vouch for the test server: nothing is sent.
    SMTPSock untrusting("me@example.org", server.c_str());
    // TLS starts as soon as the connection opens; with a null CA file the client relies on the
    // system's CAs alone.
    untrusting.SetTls(true, nullptr);
    EXPECT_EQ(untrusting.SendMail("Wrapped", bob.c_str(), nullptr, nullptr, "x\n"), -1);
  });
  tlstest::InFreshProcess([&] {
    SMTPSock client("me@example.org", server.c_str());
    // The test CA file lets the client verify postfix's certificate.
    client.SetTls(true, testsupport::TestCertificates::Get().Cert("ca").c_str());
    EXPECT_EQ(client.SendMail("Wrapped", bob.c_str(), nullptr, nullptr, "over smtps\n"), 0)
        << postfix.Log();
  });
  const std::string path = postfix.WaitForMessage("bob", 1);
  ASSERT_FALSE(path.empty()) << postfix.Log();
  const std::string stored = ReadDisk(path);
  EXPECT_THAT(stored, HasSubstr("over smtps"));
  // postfix notes the TLS session in its Received line.
  EXPECT_THAT(stored, HasSubstr("(using TLS"));
  // Only the trusting client delivered, so bob holds exactly one message.
  EXPECT_EQ(postfix.Delivered("bob").size(), 1u);
}

TEST(SMTPSockPostfixTest, SubmissionPortNeedsStartTlsAndAuth) {
  PostfixServer postfix({{"bob"}, {}, false, {{"sam", "s3cret"}}});
  ASSERT_TRUE(postfix.Ready());
  const auto& certificates = testsupport::TestCertificates::Get();
  const std::string server = "localhost:" + std::to_string(postfix.SubmissionPort());
  const std::string bob = PostfixServer::AddressOf("bob");
  {
    SMTPSock client("sam@example.org", server.c_str());
    // false asks for a plain connection upgraded by STARTTLS, verified against the test CA.
    client.SetTls(false, certificates.Cert("ca").c_str());
    client.SetCredentials("sam", "s3cret");
    ASSERT_EQ(client.SendMail("Submitted", bob.c_str(), nullptr, nullptr, "over starttls\n"), 0)
        << postfix.Log();
    const std::string path = postfix.WaitForMessage("bob", 1);
    ASSERT_FALSE(path.empty()) << postfix.Log();
    const std::string stored = ReadDisk(path);
    EXPECT_THAT(stored, HasSubstr("over starttls"));
    // The log shows postfix accepted the AUTH login as sam.
    EXPECT_THAT(postfix.WaitForLog("sasl_username=sam"), HasSubstr("sasl_username=sam"));
  }
  {
    SMTPSock wrong("sam@example.org", server.c_str());
    wrong.SetTls(false, certificates.Cert("ca").c_str());
    wrong.SetCredentials("sam", "wrong");
    // A wrong password makes the send fail with -1.
    EXPECT_EQ(wrong.SendMail("Submitted", bob.c_str(), nullptr, nullptr, "x\n"), -1);
  }
  {
    // The plain HELO dialogue meets postfix's demand for STARTTLS first.
    SMTPSock plain("sam@example.org", server.c_str());
    EXPECT_EQ(plain.SendMail("Plain", bob.c_str(), nullptr, nullptr, "x\n"), -1);
  }
  // Of the three attempts, only the first, with STARTTLS and correct credentials, reached bob.
  EXPECT_EQ(postfix.Delivered("bob").size(), 1u);
}

}  // namespace
