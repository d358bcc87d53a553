// SMTPSock against aiosmtpd: what a real server receives, parsed by Python's email package.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/TempFolder.h"
#include "support/TestCertificates.h"
#include "wirelane/mail/MailTestSupport.h"
#include "wirelane/mail/SMTPSock.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the sha256sum tool on the file and keeps the first 64 characters of its output, which are
// the hex digest that comes before the file name.
std::string Sha256(const std::string& path) {
  testsupport::ChildProcess hasher({"sha256sum", path}, "");
  hasher.Wait(10000);
  return hasher.Out().substr(0, 64);
}

std::string ReadDisk(const std::string& path) { return testsupport::TempFolder::ReadFile(path); }

// The body uses bare LF line ends and has a line that starts with a dot. The stored copy must
// equal the body with each LF turned into CR LF, and the dot line must arrive with a single dot.
TEST(SMTPSockReceiverTest, KilobyteBodyWithBareLineFeedsArrivesWhole) {
  mailtest::Receiver receiver;
  ASSERT_TRUE(receiver.Ready());
  std::string body;
  // Forty lines, each ending in a lone LF, so the body is over a kilobyte.
  for (int i = 0; i < 40; ++i) body += "line " + std::to_string(i) + " of a body built with LF\n";
  body += ".dot line\n";
  SMTPSock client("me@example.org", receiver.Address().c_str());
  ASSERT_EQ(client.SendMail("Bare", "you@example.net", nullptr, nullptr, body.c_str()), 0);
  const std::string path = receiver.Message(1);
  ASSERT_FALSE(path.empty());
  const std::string received = ReadDisk(path);
  std::string expected = body;
  // Each LF becomes CR LF, so "…with LF\n" is expected as "…with LF\r\n".
  expected = std::regex_replace(expected, std::regex("\n"), "\r\n");
  // The empty line (CR LF CR LF) ends the headers, and the converted body must follow it up to the
  // end of the stored message.
  EXPECT_THAT(received, ::testing::EndsWith("\r\n\r\n" + expected));
  // The receiver's envelope record lists the MAIL sender and then each RCPT recipient, one per
  // line.
  EXPECT_EQ(receiver.Envelope(1), "me@example.org\nyou@example.net\n");
  const std::string parsed = mailtest::ParseMail(path);
  EXPECT_THAT(parsed, HasSubstr("subject: Bare\n"));
  // ParseMail reports the email package's defect count; zero means the message parsed without any
  // complaint.
  EXPECT_THAT(parsed, HasSubstr("defects: 0\n"));
}

// Two attachments, a Cc and a Bcc. All three recipients must reach the envelope, but the Bcc
// address must appear nowhere in the delivered bytes.
TEST(SMTPSockReceiverTest, AttachmentsParseIntactAndBlindCopiesStayHidden) {
  mailtest::Receiver receiver;
  ASSERT_TRUE(receiver.Ready());
  testsupport::TempFolder files("corvane-attach");
  std::string binary;
  // 70000 bytes whose values step by 131. Because 131 is odd, every byte value from 0 to 255
  // occurs.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 131) & 0xFF);
  const std::string bin_path = files.Write("data.bin", binary);
  const std::string text_path = files.Write("notes.txt", "plain notes\n.with a dot\n");
  SMTPSock client("me@example.org", receiver.Address().c_str());
  client.AddHeader("Content-Type", "text/plain; charset=utf-8");
  client.AddHeader("Content-Transfer-Encoding", "quoted-printable");
  // Several attachment paths go in one string, separated by semicolons.
  client.AddAttach((bin_path + ";" + text_path).c_str(), nullptr);
  ASSERT_EQ(client.SendMail("Files", "to@example.net", "cc@example.net", "hidden@example.net",
                            "caf\xC3\xA9 = price\n"),
            0);
  const std::string path = receiver.Message(1);
  ASSERT_FALSE(path.empty());
  // The envelope order is sender, To, Cc, then Bcc.
  EXPECT_EQ(receiver.Envelope(1),
            "me@example.org\nto@example.net\ncc@example.net\nhidden@example.net\n");
  const std::string received = ReadDisk(path);
  EXPECT_THAT(received, Not(HasSubstr("hidden@example.net")));
  // The multipart message itself is not declared quoted-printable.
  EXPECT_THAT(received.substr(0, received.find("\r\n\r\n")),
              Not(HasSubstr("Content-Transfer-Encoding")));
  // The body text holds non-ASCII bytes and an '='. The parser must decode the quoted-printable
  // text part back to exactly what was passed.
  const std::string parsed = mailtest::ParseMail(path);
  EXPECT_THAT(parsed, HasSubstr("defects: 0\n"));
  EXPECT_THAT(parsed, HasSubstr("text: 'caf\xC3\xA9 = price"));
  // The parser hashes each decoded attachment. That digest must match the file on disk, so a
  // single changed byte fails the test.
  EXPECT_THAT(parsed, HasSubstr("attachment: data.bin application/octet-stream " + Sha256(bin_path)));
  EXPECT_THAT(parsed, HasSubstr("attachment: notes.txt text/plain " + Sha256(text_path)));
  // Every CR LF-terminated line, base64 and quoted-printable lines included, must stay within the
  // 998-character SMTP line limit.
  std::size_t start = 0;
  for (std::size_t end; (end = received.find("\r\n", start)) != std::string::npos; start = end + 2)
    ASSERT_LE(end - start, 998u);
}

// When the server refuses a recipient, SendMail returns -1 and writes the message to the outbox.
// After the file's recipient is edited, SendOutbox delivers it and empties the outbox.
TEST(SMTPSockReceiverTest, RejectedRecipientQueuesAndReplayDelivers) {
  mailtest::Receiver receiver;
  ASSERT_TRUE(receiver.Ready());
  testsupport::TempFolder outbox("corvane-outbox");
  SMTPSock client("me+tag@example.org", receiver.Address().c_str(), nullptr, nullptr,
                  outbox.Path().c_str());
  EXPECT_EQ(client.SendMail("Later", "reject@example.net", nullptr, nullptr, "queued text\n"), -1);
  std::vector<std::filesystem::path> queued;
  for (const auto& entry : std::filesystem::directory_iterator(outbox.Path()))
    queued.push_back(entry.path());
  ASSERT_EQ(queued.size(), 1u);
  // The queued file name is 'm', then fifteen digits, then ".eml".
  EXPECT_TRUE(std::regex_match(queued[0].filename().string(), std::regex("m\\d{15}\\.eml")));
  const std::string disk = ReadDisk(queued[0]);
  // The file starts with a four-digit try counter at 0000. Next come the sender and recipients as
  // query-style fields, with '+' percent-encoded as %2B, and then the message headers, starting
  // with Date.
  EXPECT_EQ(disk.rfind("0000 sender=me%2Btag@example.org&recipients=reject@example.net\r\nDate: ", 0),
            0u)
      << disk;
  // Written as a text-mode file: every LF of the message became CR LF.
  EXPECT_THAT(disk, ::testing::EndsWith("\r\r\n\r\r\nqueued text\r\n"));
  // No LF remains without a CR in front of it.
  EXPECT_EQ(std::regex_search(disk, std::regex("[^\r]\n")), false);

  // Point the queued message at an address that is accepted, as an operator would.
  std::string fixed = std::regex_replace(disk, std::regex("recipients=reject"), "recipients=ok");
  // Binary mode writes the edited text back unchanged, so the CR CR LF sequences stay as they
  // were.
  std::ofstream(queued[0], std::ios::binary | std::ios::trunc) << fixed;
  // The replayer has no sender of its own; the envelope check below shows the sender is taken from
  // the queued file.
  SMTPSock replayer(nullptr, receiver.Address().c_str());
  EXPECT_TRUE(replayer.SendOutbox(outbox.Path().c_str(), "postmaster@example.org", 3));
  EXPECT_TRUE(std::filesystem::is_empty(outbox.Path()));
  const std::string path = receiver.Message(1);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(receiver.Envelope(1), "me+tag@example.org\nok@example.net\n");
  // Each CR CR LF in the file goes out as a single line end, so the delivered body matches the one
  // first given to SendMail.
  EXPECT_THAT(ReadDisk(path), ::testing::EndsWith("\r\n\r\nqueued text\r\n"));
  // Replaying does not give the replayer a sender.
  EXPECT_EQ(replayer.GetSender(), nullptr);
}

// A temporary failure also queues the message. Each failing SendOutbox run raises the file's
// counter (0001, then 0002). The third run, at the limit of 3, deletes the file and mails a notice
// to the postmaster address instead.
TEST(SMTPSockReceiverTest, TemporaryFailuresCountTriesThenNotifyPostmaster) {
  mailtest::Receiver receiver;
  ASSERT_TRUE(receiver.Ready());
  testsupport::TempFolder outbox("corvane-outbox");
  SMTPSock client("me@example.org", receiver.Address().c_str(), nullptr, nullptr,
                  outbox.Path().c_str());
  EXPECT_EQ(client.SendMail("Busy", "busy@example.net", nullptr, nullptr, "try again\n"), -1);
  // Returns the last outbox entry seen, or an empty path when the folder is empty.
  const auto only_file = [&] {
    std::filesystem::path found;
    for (const auto& entry : std::filesystem::directory_iterator(outbox.Path())) found = entry.path();
    return found;
  };
  const std::filesystem::path file = only_file();
  ASSERT_FALSE(file.empty());
  // postmaster@ a domain without a mail server: the notice goes through the replaying server.
  SMTPSock replayer(nullptr, receiver.Address().c_str());
  for (const char* count : {"0001", "0002"}) {
    replayer.SendOutbox(outbox.Path().c_str(), "postmaster@nowhere.invalid", 3);
    EXPECT_EQ(ReadDisk(file).substr(0, 4), count);
  }
  // Neither failing replay delivered anything.
  EXPECT_EQ(receiver.Count(), 0);
  replayer.SendOutbox(outbox.Path().c_str(), "postmaster@nowhere.invalid", 3);
  EXPECT_TRUE(std::filesystem::is_empty(outbox.Path()));
  const std::string notice = receiver.Message(1);
  ASSERT_FALSE(notice.empty());
  // The notice goes from the postmaster address to the postmaster address.
  EXPECT_EQ(receiver.Envelope(1), "postmaster@nowhere.invalid\npostmaster@nowhere.invalid\n");
  const std::string parsed = mailtest::ParseMail(notice);
  EXPECT_THAT(parsed, HasSubstr("subject: Undeliverable Mail\n"));
  // The notice carries the original subject and body, which the parser output shows.
  EXPECT_THAT(parsed, HasSubstr("Subject: Busy"));
  EXPECT_THAT(parsed, HasSubstr("try again"));
}

// A queued file without sender or recipient fields is kept and not sent. Its counter goes from
// 0000 to 0001 without any connection, and a missing outbox folder also returns true.
TEST(SMTPSockReceiverTest, OutboxFileWithoutAddressesIsKept) {
  testsupport::TempFolder outbox("corvane-outbox");
  outbox.Write("m000000000000001.eml", "0000 nothing=here\r\nSubject: x\r\n\r\nbody\r\n");
  // Any connection to this server fails the test.
  mailtest::ScriptedServer server([](mailtest::Peer&) { ADD_FAILURE() << "connected"; }, 0);
  SMTPSock replayer(nullptr, server.Address().c_str());
  EXPECT_TRUE(replayer.SendOutbox(outbox.Path().c_str(), nullptr, 5));
  EXPECT_EQ(outbox.Read("m000000000000001.eml").substr(0, 4), "0001");
  EXPECT_TRUE(replayer.SendOutbox((outbox.Path() + "/missing").c_str(), nullptr, 5));
}

// The server demands STARTTLS and AUTH. The right credentials deliver, wrong ones fail, and no
// credentials fail, so exactly one message arrives.
TEST(SMTPSockReceiverTest, CredentialsUseStartTlsThenAuth) {
  const auto& certificates = testsupport::TestCertificates::Get();
  mailtest::Receiver receiver({"--starttls", certificates.Cert("server"), certificates.Key("server"),
                               "--auth", "sam:s3cret"});
  ASSERT_TRUE(receiver.Ready());
  const std::string server = "localhost:" + std::to_string(receiver.Port());
  {
    SMTPSock client("me@example.org", server.c_str());
    // False asks for STARTTLS on a plain connection rather than the implicit TLS used with --smtps
    // below. The server certificate is checked against the test CA.
    client.SetTls(false, certificates.Cert("ca").c_str());
    client.SetCredentials("sam", "s3cret");
    EXPECT_EQ(client.SendMail("Secure", "you@example.net", nullptr, nullptr, "over tls\n"), 0);
    ASSERT_FALSE(receiver.Message(1).empty());
  }
  {
    SMTPSock wrong("me@example.org", server.c_str());
    wrong.SetTls(false, certificates.Cert("ca").c_str());
    wrong.SetCredentials("sam", "wrong");
    EXPECT_EQ(wrong.SendMail("Secure", "you@example.net", nullptr, nullptr, "x\n"), -1);
  }
  {
    // Without credentials the plain HELO dialogue meets the server's STARTTLS demand.
    SMTPSock plain("me@example.org", server.c_str());
    EXPECT_EQ(plain.SendMail("Plain", "you@example.net", nullptr, nullptr, "x\n"), -1);
  }
  EXPECT_EQ(receiver.Count(), 1);
}

// Implicit TLS delivers when the given CA signed the server's certificate. Against a certificate
// from another CA, SendMail returns -1 and nothing arrives.
TEST(SMTPSockReceiverTest, ImplicitTlsVerifiesTheServerWithTheGivenCa) {
  const auto& certificates = testsupport::TestCertificates::Get();
  mailtest::Receiver receiver({"--smtps", certificates.Cert("server"), certificates.Key("server")});
  ASSERT_TRUE(receiver.Ready());
  const std::string server = "localhost:" + std::to_string(receiver.Port());
  SMTPSock client("me@example.org", server.c_str());
  client.SetTls(true, certificates.Cert("ca").c_str());
  EXPECT_EQ(client.SendMail("Wrapped", "you@example.net", nullptr, nullptr, "over smtps\n"), 0);
  ASSERT_FALSE(receiver.Message(1).empty());
  EXPECT_THAT(testsupport::TempFolder::ReadFile(receiver.Message(1)), HasSubstr("over smtps"));
  // A certificate from a CA nobody trusts fails the handshake; nothing is sent.
  mailtest::Receiver rogue({"--smtps", certificates.Cert("rogue"), certificates.Key("rogue")});
  ASSERT_TRUE(rogue.Ready());
  SMTPSock untrusting("me@example.org", ("localhost:" + std::to_string(rogue.Port())).c_str());
  untrusting.SetTls(true, certificates.Cert("ca").c_str());
  EXPECT_EQ(untrusting.SendMail("Wrapped", "you@example.net", nullptr, nullptr, "x\n"), -1);
  EXPECT_EQ(rogue.Count(), 0);
}

// The scripted server offers AUTH right after HELO and never offers STARTTLS. The client's next
// line must not be AUTH, and SendMail fails.
TEST(SMTPSockReceiverTest, CredentialsAreNeverSentWithoutStartTls) {
  mailtest::ScriptedServer server([](mailtest::Peer& peer) {
    peer.Send("220 hi\r\n");
    peer.Line();
    peer.Send("250-hi\r\n250 AUTH PLAIN LOGIN\r\n");
    const std::string next = peer.Line();
    EXPECT_THAT(next, Not(HasSubstr("AUTH"))) << next;
  });
  SMTPSock client("me@example.org", server.Address().c_str());
  client.SetCredentials("sam", "s3cret");
  EXPECT_EQ(client.SendMail("s", "a@x.test", nullptr, nullptr, "x"), -1);
  client.Close();
  // Wires() holds, for each connection, the bytes the client sent; nowhere in the first may AUTH
  // appear.
  EXPECT_THAT(server.Wires().at(0), Not(HasSubstr("AUTH")));
}

}  // namespace
