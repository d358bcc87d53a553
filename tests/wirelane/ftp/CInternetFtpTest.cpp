// Tests of CInternetFtp against a private pure-ftpd in active mode.
#include "wirelane/ftp/CInternetFtp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempFolder.h"
#include "wirelane/ftp/FtpPeerServers.h"

namespace {

using ftptest::PureFtpd;

// Collects only the bare names of the entries directly inside folder, sub-folders included and
// nothing recursed, then sorts them so a test can compare against a fixed vector whatever order
// the directory iterator yields.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class CInternetFtpTest : public ::testing::Test {
 protected:
  // Stops each test before it runs when the pure-ftpd binary is absent or the server never opened
  // its port, so a later failure points at the client and not at the fixture.
  void SetUp() override {
    ASSERT_TRUE(PureFtpd::Installed()) << "pure-ftpd is missing: run scripts/setup-deps.sh";
    ASSERT_TRUE(server_.Ready());
  }
  PureFtpd server_;
  testsupport::TempFolder local_{"inet-ftp"};
};

TEST_F(CInternetFtpTest, OpenConnectionChecksTheLogin) {
  CInternetFtp wrong(PureFtpd::kUser, "wrong");
  EXPECT_FALSE(wrong.OpenConnection("127.0.0.1", server_.Port()));
  // After a refused login the object holds no usable session, so a transfer on it fails instead of
  // reaching the server.
  EXPECT_FALSE(wrong.GetFile("a", (local_ / "a").c_str(), 0));
  CInternetFtp right(PureFtpd::kUser, PureFtpd::kPassword);
  EXPECT_TRUE(right.OpenConnection("127.0.0.1", server_.Port()));
  EXPECT_TRUE(right.OpenConnection("127.0.0.1", server_.Port()));  // a new connection each call
  // Nothing listens on port 1, so this third call fails; the GetFile below shows that the failed
  // call also dropped the connection the previous call had opened.
  EXPECT_FALSE(right.OpenConnection("127.0.0.1", 1));
  EXPECT_FALSE(right.GetFile("a", (local_ / "a").c_str(), 0));  // the old one is gone
}

TEST_F(CInternetFtpTest, ActiveTransfersBothWays) {
  server_.Put("in/one.txt", "one");
  CInternetFtp ftp(PureFtpd::kUser, PureFtpd::kPassword);
  ASSERT_TRUE(ftp.OpenConnection("127.0.0.1", server_.Port()));
  ASSERT_TRUE(ftp.GetFile("in/one.txt", (local_ / "one.txt").c_str(), 0));
  EXPECT_EQ("one", local_.Read("one.txt"));
  ASSERT_TRUE(ftp.PutFile((local_ / "one.txt").c_str(), "back.txt", 0));
  // The upload is checked on the server's own disk through PathOf, not read back over FTP.
  EXPECT_EQ("one", testsupport::TempFolder::ReadFile(server_.PathOf("back.txt")));
}

TEST_F(CInternetFtpTest, WildcardLoopsGoOnAfterAFailure) {
  server_.Put("src/a1.dat", "1");
  server_.Put("src/a2.dat", "2");
  server_.Put("src/a3.dat", "3");
  // Handing a2.dat to root with mode 0600 makes it unreadable for the server's user, so only the
  // middle match of the pattern fails; both calls need the test to run as root.
  ASSERT_EQ(0, ::chown(server_.PathOf("src/a2.dat").c_str(), 0, 0));
  ASSERT_EQ(0, ::chmod(server_.PathOf("src/a2.dat").c_str(), 0600));
  CInternetFtp ftp(PureFtpd::kUser, PureFtpd::kPassword);
  ASSERT_TRUE(ftp.OpenConnection("127.0.0.1", server_.Port()));
  std::filesystem::create_directories(local_ / "got");
  // The wildcard download reports false because of a2.dat, yet it goes on past that failure:
  // a1.dat and a3.dat still arrive.
  EXPECT_FALSE(ftp.GetFile("src/a*.dat", (local_ / "got").c_str(), 0));
  EXPECT_EQ((std::vector<std::string>{"a1.dat", "a3.dat"}), FilesIn(local_ / "got"));

  // Uploads: a folder named a2.dat stands in the way of that one, the
  // others go.
  local_.Write("got/a2.dat", "2");
  // A folder already named a2.dat in dst blocks just that upload; Own() then gives dst to the
  // server's user so the other two files can be written.
  std::filesystem::create_directories(server_.PathOf("dst/a2.dat"));
  server_.Own();
  EXPECT_FALSE(ftp.PutFile((local_ / "got/*.dat").c_str(), "dst", 0));
  EXPECT_EQ("1", testsupport::TempFolder::ReadFile(server_.PathOf("dst/a1.dat")));
  EXPECT_EQ("3", testsupport::TempFolder::ReadFile(server_.PathOf("dst/a3.dat")));
}

}  // namespace
