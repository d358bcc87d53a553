// Tests of the FTP session layer against a private pure-ftpd, and of its path resolution.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/FtpPathInternal.h"
#include "platform/FtpSession.h"
#include "support/TempFolder.h"
#include "wirelane/ftp/FtpPeerServers.h"

namespace corvane::platform {
namespace {

using ftptest::PureFtpd;
using Type = FtpSession::TransferType;

// Each case resolves path against base, then checks the plain text form and the URL form of the
// result. The cases show several rules: ".." drops one segment of a non-empty base, but stays as
// text when the base is empty. Empty and "." segments vanish. A leading "/" discards the base. The
// result of ".." from the base {true, {}} is "/". Reserved characters and each non-ASCII byte are
// percent-escaped in uppercase hex, for example a space as %20 and "%" as %25.
TEST(FtpPathTest, ResolvesAgainstTheCurrentFolder) {
  struct Case {
    FtpPath base;
    const char* path;
    const char* text;
    const char* url;
  };
  // The last member of each case is the expected FtpUrlPath output with false as the second
  // argument. An absolute result starts with "%2F", for example "/c/d" becomes "%2Fc/d".
  const Case cases[] = {
      {{}, "a.txt", "a.txt", "a.txt"},
      {{false, {"sub"}}, "a b#?%;.txt", "sub/a b#?%;.txt", "sub/a%20b%23%3F%25%3B.txt"},
      {{false, {"sub"}}, "../x", "x", "x"},
      {{}, "../x", "../x", "../x"},
      {{false, {"a", "b"}}, "/c//./d/", "/c/d", "%2Fc/d"},
      {{true, {}}, "..", "/", "%2F"},
      {{}, "caf\xc3\xa9", "caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const Case& c : cases) {
    FtpPath out;
    // ASSERT stops at the first path that fails to resolve, so the two checks below never read an
    // out that was not filled in.
    ASSERT_TRUE(ResolveFtpPath(c.base, c.path, &out)) << c.path;
    EXPECT_EQ(c.text, FtpPathText(out)) << c.path;
    EXPECT_EQ(c.url, FtpUrlPath(out, false)) << c.path;
  }
  FtpPath out;
  EXPECT_EQ("", FtpUrlPath(out, true));
  // A CR LF inside a name is refused, so a name cannot carry a second command line.
  EXPECT_FALSE(ResolveFtpPath({}, "a\r\nDELE b", &out));
  // The explicit length 3 keeps the embedded NUL. Building from the literal alone would stop at
  // the "\0" and give just "a".
  EXPECT_FALSE(ResolveFtpPath({}, std::string("a\0b", 3), &out));
}

// Each test gets a fresh server, an empty local scratch folder and a new unconnected session.
// SetUp forces direct connections, so no proxy setting applies to the loopback server.
class CurlFtpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PureFtpd::Installed()) << "pure-ftpd is missing: run scripts/setup-deps.sh";
    ASSERT_TRUE(server_.Ready());
    session_->SetProxy(FtpSession::ProxyMode::kDirect);
  }
  // Logs in with the server's fixed test account. The tests call this after any per-test setup
  // such as SetDataMode.
  bool Login() {
    return session_->Connect("127.0.0.1", server_.Port(), PureFtpd::kUser, PureFtpd::kPassword);
  }
  // Names lists folder, or the current folder when it is empty. Folders get a trailing "/" and the
  // result is sorted, so comparisons do not depend on the server's listing order.
  std::vector<std::string> Names(std::string_view folder = "") {
    std::vector<FtpSession::Entry> entries;
    EXPECT_TRUE(session_->List(folder, &entries)) << session_->LastError();
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name + (entry.folder ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }

  PureFtpd server_;
  testsupport::TempFolder local_{"ftp-session"};
  // Members are destroyed in reverse order, so session_ closes before server_ stops.
  std::unique_ptr<FtpSession> session_ = MakeFtpSession();
};

TEST_F(CurlFtpSessionTest, WrongPasswordFailsAtConnect) {
  EXPECT_FALSE(session_->Connect("127.0.0.1", server_.Port(), PureFtpd::kUser, "wrong"));
  EXPECT_FALSE(session_->IsConnected());
  EXPECT_EQ(67, session_->LastErrorCode());  // login denied
  // The error text must not echo the password that was passed in.
  EXPECT_EQ(std::string::npos, session_->LastError().find("wrong"));
  // The same session object can log in after a failed attempt.
  EXPECT_TRUE(Login()) << session_->LastError();
  EXPECT_TRUE(session_->HasMachineListing());
}

TEST_F(CurlFtpSessionTest, ListsAndMovesFilesWithAwkwardNames) {
  const std::string awkward = "a b#?%;caf\xc3\xa9.txt";
  server_.Put("sub/" + awkward, "awkward bytes");
  // The file is 3 * 1024 * 1024 + 7 = 3145735 bytes, so the download spans many reads and ends on
  // an odd count.
  server_.Put("top.bin", std::string(3 * 1024 * 1024 + 7, '\x5a'));
  ASSERT_TRUE(Login()) << session_->LastError();
  EXPECT_EQ((std::vector<std::string>{"sub/", "top.bin"}), Names());
  EXPECT_EQ((std::vector<std::string>{awkward}), Names("sub"));

  // After this call, relative names in the calls below resolve against "sub".
  ASSERT_TRUE(session_->ChangeFolder("sub")) << session_->LastError();
  EXPECT_EQ("sub", session_->CurrentFolder());
  ASSERT_TRUE(session_->Download(awkward, local_ / "got.txt", Type::kBinary))
      << session_->LastError();
  EXPECT_EQ("awkward bytes", local_.Read("got.txt"));
  // The leading "/" reaches the root file even though the current folder is "sub".
  ASSERT_TRUE(session_->Download("/top.bin", local_ / "top.bin", Type::kBinary));
  EXPECT_EQ(std::filesystem::file_size(server_.PathOf("top.bin")),
            std::filesystem::file_size(local_ / "top.bin"));

  local_.Write("up load.txt", "uploaded\n");
  // Upload does not create missing folders on the way to its target.
  ASSERT_TRUE(session_->Upload(local_ / "up load.txt", "new dir#1/up load.txt", Type::kBinary) ==
              false);  // the folder does not exist yet
  ASSERT_TRUE(session_->MakeFolder("new dir#1")) << session_->LastError();
  ASSERT_TRUE(session_->Upload(local_ / "up load.txt", "new dir#1/up load.txt", Type::kBinary))
      << session_->LastError();
  // The server-side path shows that the relative target was placed under the current folder "sub".
  EXPECT_EQ("uploaded\n", testsupport::TempFolder::ReadFile(server_.PathOf("sub/new dir#1/up load.txt")));
  // The new name is resolved against the current folder, not the source's folder, so the file
  // moves from "sub/new dir#1" up into "sub".
  ASSERT_TRUE(session_->Rename("new dir#1/up load.txt", "renamed.txt")) << session_->LastError();
  EXPECT_TRUE(std::filesystem::exists(server_.PathOf("sub/renamed.txt")));
  // The folder is empty again after the rename, so removing it succeeds.
  ASSERT_TRUE(session_->RemoveFolder("new dir#1")) << session_->LastError();
  ASSERT_TRUE(session_->Delete("renamed.txt")) << session_->LastError();
  // The listing of the current folder "sub" is back to its starting content.
  EXPECT_EQ((std::vector<std::string>{awkward}), Names());
}

TEST_F(CurlFtpSessionTest, FailedChangeFolderKeepsTheCurrentOne) {
  server_.Put("sub/x", "x");
  ASSERT_TRUE(Login());
  ASSERT_TRUE(session_->ChangeFolder("sub"));
  // After the refusal, the current folder and the listing still reflect "sub".
  EXPECT_FALSE(session_->ChangeFolder("missing"));
  EXPECT_EQ("sub", session_->CurrentFolder());
  EXPECT_EQ((std::vector<std::string>{"x"}), Names());
  // ".." from "sub" returns to the root, which CurrentFolder reports as an empty string.
  ASSERT_TRUE(session_->ChangeFolder(".."));
  EXPECT_EQ("", session_->CurrentFolder());
}

TEST_F(CurlFtpSessionTest, FailedDownloadLeavesTheLocalFile) {
  ASSERT_TRUE(Login());
  local_.Write("keep.txt", "old contents");
  EXPECT_FALSE(session_->Download("missing.txt", local_ / "keep.txt", Type::kBinary));
  EXPECT_EQ("old contents", local_.Read("keep.txt"));
  // No temporary file stays behind.
  int files = 0;
  // This counts every entry in the scratch folder. Only keep.txt may exist, so a partial download
  // left under any name fails the count.
  for (const auto& entry : std::filesystem::directory_iterator(local_.Path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(1, files);
}

TEST_F(CurlFtpSessionTest, ReadOnlyFolderRefusesChanges) {
  server_.ReadOnlyFolder("ro");
  ASSERT_TRUE(Login());
  local_.Write("f.txt", "f");
  EXPECT_FALSE(session_->Upload(local_ / "f.txt", "ro/f.txt", Type::kBinary));
  EXPECT_FALSE(session_->MakeFolder("ro/d"));
  // After three refusals in a row, LastErrorCode still reports a failure code.
  EXPECT_FALSE(session_->Delete("ro"));
  EXPECT_NE(0, session_->LastErrorCode());
  // The connection stays usable after refusals.
  EXPECT_TRUE(session_->Upload(local_ / "f.txt", "f.txt", Type::kBinary)) << session_->LastError();
}

TEST_F(CurlFtpSessionTest, AsciiTransfersUseLocalLineEnds) {
  // The server keeps text with LF; the wire carries CR LF in text mode.
  local_.Write("crlf.txt", "one\r\ntwo\r\n");
  ASSERT_TRUE(Login());
  // The same CR LF file is uploaded in both modes. Only the text-mode copy is stored with bare LF
  // on the server.
  ASSERT_TRUE(session_->Upload(local_ / "crlf.txt", "ascii.txt", Type::kAscii));
  ASSERT_TRUE(session_->Upload(local_ / "crlf.txt", "binary.txt", Type::kBinary));
  EXPECT_EQ("one\ntwo\n", testsupport::TempFolder::ReadFile(server_.PathOf("ascii.txt")));
  EXPECT_EQ("one\r\ntwo\r\n", testsupport::TempFolder::ReadFile(server_.PathOf("binary.txt")));
  // Downloading in text mode yields LF line ends locally, matching what the server stored.
  ASSERT_TRUE(session_->Download("ascii.txt", local_ / "back.txt", Type::kAscii));
  EXPECT_EQ("one\ntwo\n", local_.Read("back.txt"));
}

TEST_F(CurlFtpSessionTest, ActiveModeTransfers) {
  server_.Put("a.txt", "active bytes");
  // The mode is set before connecting. Both the download and the listing below then run over
  // active data connections.
  session_->SetDataMode(FtpSession::DataMode::kActive);
  ASSERT_TRUE(Login());
  ASSERT_TRUE(session_->Download("a.txt", local_ / "a.txt", Type::kBinary)) << session_->LastError();
  EXPECT_EQ("active bytes", local_.Read("a.txt"));
  EXPECT_EQ((std::vector<std::string>{"a.txt"}), Names());
}

TEST_F(CurlFtpSessionTest, RawCommandsWithAndWithoutData) {
  server_.Put("a.txt", "a");
  ASSERT_TRUE(Login());
  // A null sink means the command opens no data connection.
  EXPECT_TRUE(session_->Command("NOOP", nullptr)) << session_->LastError();
  // rfind with start position 0 checks only whether the reply begins with "200".
  EXPECT_EQ(0u, session_->LastReply().rfind("200", 0)) << session_->LastReply();
  EXPECT_FALSE(session_->Command("NOSUCHCOMMAND", nullptr));
  std::string data;
  // The sink appends each chunk to data and returns true for every chunk.
  const FtpSession::Sink sink = [&data](const char* bytes, size_t size) {
    data.append(bytes, size);
    return true;
  };
  ASSERT_TRUE(session_->Command("NLST", &sink)) << session_->LastError();
  EXPECT_NE(std::string::npos, data.find("a.txt"));
}

TEST_F(CurlFtpSessionTest, LineBreaksNeverReachTheServer) {
  server_.Put("victim.txt", "v");
  ASSERT_TRUE(Login());
  // Each call below puts a CR, LF or NUL before a second command. Every call must be refused, and
  // victim.txt must still exist afterwards.
  EXPECT_FALSE(session_->Command("NOOP\r\nDELE victim.txt", nullptr));
  // The length 17 is 1 for "x", 1 for the NUL and 15 for "DELE victim.txt". This keeps the NUL
  // that a plain literal would cut off.
  EXPECT_FALSE(session_->Delete(std::string("x\0DELE victim.txt", 17)));
  EXPECT_FALSE(session_->Rename("victim.txt", "y\nDELE victim.txt"));
  local_.Write("f", "f");
  EXPECT_FALSE(session_->Upload(local_ / "f", "z\rDELE victim.txt", Type::kBinary));
  EXPECT_TRUE(std::filesystem::exists(server_.PathOf("victim.txt")));
  // A line break in the user name is refused at Connect as well.
  EXPECT_FALSE(session_->Connect("127.0.0.1", server_.Port(), "tester\r\nSITE x", "secret"));
}

// No Connect is made, so each call fails. LastError then holds the text from the last one.
TEST_F(CurlFtpSessionTest, OperationsFailWithoutConnection) {
  std::vector<FtpSession::Entry> entries;
  EXPECT_FALSE(session_->List("", &entries));
  EXPECT_FALSE(session_->Download("a", local_ / "a", Type::kBinary));
  EXPECT_FALSE(session_->Command("NOOP", nullptr));
  EXPECT_EQ("not connected", session_->LastError());
}

}  // namespace
}  // namespace corvane::platform
