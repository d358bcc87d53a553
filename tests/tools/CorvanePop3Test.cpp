// Tests of "corvane pop3" run as a user runs it, against a private dovecot.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <random>
#include <string>

#include "sealvault/Encoder.h"
#include "support/DovecotServer.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"
#include "tools/CorvaneProgram.h"

namespace {

using corvanetest::Outcome;
using corvanetest::RunCorvane;
using testsupport::DovecotServer;
using testsupport::TempFolder;

// Hex SHA-256 of the bytes, so a mismatch between the saved attachment and the original prints two
// 64-character strings instead of 200 KB of binary.
std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < length; ++i) {
    // Each digest byte becomes two lowercase hex digits; two holds them plus the terminating NUL,
    // hence its size of three.
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::string RandomBytes(std::size_t size) {
  // A fixed seed gives the same attachment on every run, so a failure repeats exactly; only the
  // low eight bits of each draw are kept.
  std::mt19937 generator(11);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string Base64Lines(const std::string& bytes) {
  Encoder encoder("base64");
  int length = static_cast<int>(bytes.size());
  // The encoder is called as taking the input length in length and leaving the output length
  // there, which the next statement relies on.
  const char* text = encoder.Encode(reinterpret_cast<const unsigned char*>(bytes.data()), &length);
  const std::string flat(text, static_cast<std::size_t>(length));
  std::string lines;
  // Cuts the encoded text into 76-character lines, each closed by CRLF, the last possibly shorter;
  // the 200 KB attachment gives 273,068 characters, exactly 3,593 full lines.
  for (std::size_t at = 0; at < flat.size(); at += 76) lines += flat.substr(at, 76) + "\r\n";
  return lines;
}

// A multipart/mixed message of a short text part and one base64 attachment whose name appears both
// as the Content-Type name and as the Content-Disposition filename.
std::string WithAttachment(const std::string& subject, const std::string& name,
                           const std::string& bytes) {
  return "From: sender@example.org\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_b1\"\r\n\r\n"
         "--=_b1\r\nContent-Type: text/plain\r\n\r\nattached\r\n"
         "--=_b1\r\nContent-Type: application/octet-stream; name=\"" +
         name +
         "\"\r\n"
         "Content-Disposition: attachment; filename=\"" +
         name +
         "\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         Base64Lines(bytes) + "--=_b1--\r\n";
}

// The subject is a MIME encoded-word and the body's first line starts with a dot, which POP3
// doubles on the wire; retr below must give these bytes back unchanged.
const std::string kPlain =
    "From: a@example.org\r\nSubject: "
    "=?UTF-8?B?UmVjaG51bmcgw5xiZXJzaWNodA==?=\r\n\r\n.dotted\r\nbody\r\n";

class CorvanePop3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.AddMessage("alice", kPlain);
    server_.AddMessage("alice", WithAttachment("Data", "data.bin", attachment_));
    // The third attachment's name points one folder above the save folder; fetch must refuse it
    // and say so.
    server_.AddMessage("alice", WithAttachment("Evil", "../evil.bin", "owned"));
    // Each test gets a fresh server holding three messages for alice and a fresh state folder, so
    // message numbers 1 to 3 and the count of new messages start the same every time.
    ASSERT_TRUE(server_.Ready());
  }
  Outcome Pop3(const std::vector<std::string>& args,
               const std::string& credentials = "alice:pa55") {
    // Every run uses the same --dir, where the tool keeps what it already fetched; the second
    // fetch of the first test depends on that.
    std::vector<std::string> all = {"pop3", "-u", credentials, "--dir", state_.Path(), url_};
    all.insert(all.end(), args.begin(), args.end());
    return RunCorvane(all);
  }

  const std::string attachment_ = RandomBytes(200 * 1024);
  DovecotServer server_{{{"alice", "pa55"}}};
  TempFolder state_{"pop3state"};
  // Declared after server_, so the server exists and knows its port when the URL is built; members
  // are made in declaration order.
  const std::string url_ = "pop3://127.0.0.1:" + std::to_string(server_.Port());
};

TEST_F(CorvanePop3Test, FetchTakesNewMessagesOnceAndSavesSafeAttachments) {
  TempFolder saved("pop3saved");
  const Outcome first = Pop3({"fetch", "--save", saved.Path()});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Subject: Rechnung \xC3\x9C"
                           "bersicht"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("3 new messages"), std::string::npos) << first.out;
  EXPECT_EQ(Sha256(saved.Read("data.bin")), Sha256(attachment_));
  EXPECT_NE(first.err.find("not a safe file name"), std::string::npos) << first.err;
  // The refused name would have landed one level above the save folder.
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(saved.Path()).parent_path() / "evil.bin"));
  // The password given with -u must not appear in error output.
  EXPECT_EQ(first.err.find("pa55"), std::string::npos);

  // No --save here: the state in --dir alone makes all three messages old.
  const Outcome second = Pop3({"fetch"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("0 new messages"), std::string::npos) << second.out;
}

TEST_F(CorvanePop3Test, SingleCommandsPrintWhatTheServerHolds) {
  const Outcome stat = Pop3({"stat"});
  EXPECT_EQ(stat.status, 0) << stat.err;
  EXPECT_EQ(stat.out.rfind("3 ", 0), 0u) << stat.out;
  const Outcome list = Pop3({"list"});
  // list prints each message number with its size in bytes; message 1 is kPlain itself.
  EXPECT_NE(list.out.find("1 " + std::to_string(kPlain.size()) + "\n"), std::string::npos)
      << list.out;
  const Outcome uidl = Pop3({"uidl"});
  EXPECT_EQ(std::count(uidl.out.begin(), uidl.out.end(), '\n'), 3) << uidl.out;
  const Outcome top = Pop3({"top", "1"});
  // top with only a message number yields the header and the blank line after it, nothing of the
  // body.
  EXPECT_EQ(top.out, kPlain.substr(0, kPlain.find("\r\n\r\n") + 4));

  TempFolder out("pop3out");
  const Outcome retr = Pop3({"retr", "1", "-o", out / "one.eml"});
  EXPECT_EQ(retr.status, 0) << retr.err;
  EXPECT_EQ(out.Read("one.eml"), kPlain);

  // dele runs in a session of its own, so the 2 from the next stat shows the deletion took effect
  // when that session ended.
  EXPECT_EQ(Pop3({"dele", "1"}).status, 0);
  EXPECT_EQ(Pop3({"stat"}).out.rfind("2 ", 0), 0u);
  // Message 9 never existed; the server's refusal becomes exit status 1 with its -ERR reply
  // quoted.
  const Outcome missing = Pop3({"retr", "9"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Error occured during RETR, -ERR"), std::string::npos) << missing.err;
}

TEST_F(CorvanePop3Test, FailuresAndBadCommandLines) {
  const Outcome denied = Pop3({"stat"}, "alice:not-the-password");
  EXPECT_EQ(denied.status, 1);
  EXPECT_NE(denied.err.find("Bad Password Name"), std::string::npos) << denied.err;
  EXPECT_EQ(denied.err.find("not-the-password"), std::string::npos) << denied.err;
  // A refused login is exactly one line on standard error and does not echo the wrong password.
  EXPECT_EQ(std::count(denied.err.begin(), denied.err.end(), '\n'), 1) << denied.err;

  // Malformed command lines: a non-pop3 scheme, top and retr without a message number, no -u, -o
  // with a verb that writes no message, and a port above 65535; each exits 2 with the verb's
  // prefix.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"pop3", "-u", "a:b", "http://x", "stat"},
                                             {"pop3", "-u", "a:b", "pop3://x", "top"},
                                             {"pop3", "-u", "a:b", "pop3://x", "retr", "one"},
                                             {"pop3", "pop3://x", "stat"},
                                             {"pop3", "-u", "a:b", "pop3://x", "stat", "-o", "f"},
                                             {"pop3", "-u", "a:b", "pop3://x:99999", "stat"}}) {
    const Outcome bad = RunCorvane(args);
    EXPECT_EQ(bad.status, 2) << args[3];
    EXPECT_EQ(bad.err.rfind("corvane pop3: ", 0), 0u) << bad.err;
  }
  EXPECT_EQ(RunCorvane({"pop3", "--help"}).status, 0);
}

TEST(CorvanePop3TlsTest, Pop3sWithTheTestCa) {
  const auto& certificates = testsupport::TestCertificates::Get();
  // A server of its own speaking TLS; this test uses no fixture.
  DovecotServer server({{"alice", "pa55"}}, /*tls=*/true);
  server.AddMessage("alice", kPlain);
  ASSERT_TRUE(server.Ready());
  TempFolder state("pop3tls");
  const std::string url = "pop3s://127.0.0.1:" + std::to_string(server.TlsPort());
  // Without --cacert the test CA is unknown, so the server's certificate is refused and the run
  // exits 1.
  const Outcome untrusted =
      RunCorvane({"pop3", "-u", "alice:pa55", "--dir", state.Path(), url, "stat"});
  EXPECT_EQ(untrusted.status, 1);
  const Outcome trusted = RunCorvane({"pop3", "-u", "alice:pa55", "--dir", state.Path(), "--cacert",
                                      certificates.Cert("ca"), url, "stat"});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  // With one message stored, stat prints exactly its count and total size.
  EXPECT_EQ(trusted.out, "1 " + std::to_string(kPlain.size()) + "\n");
}

}  // namespace
