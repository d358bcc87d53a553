// Tests of "corvane ftp" run as a user runs it, against a private pure-ftpd.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/TempFolder.h"
#include "tools/CorvaneProgram.h"
#include "wirelane/ftp/FtpPeerServers.h"

namespace {

using corvanetest::RunCorvane;
using ftptest::PureFtpd;

class CorvaneFtpTest : public ::testing::Test {
 protected:
  // Stops the test when pure-ftpd is missing or not ready; the password variable is cleared so a
  // value left in the caller's environment cannot change the login a test uses.
  void SetUp() override {
    ASSERT_TRUE(PureFtpd::Installed()) << "pure-ftpd is missing: run scripts/setup-deps.sh";
    ASSERT_TRUE(server_.Ready());
    ::unsetenv("CORVANE_FTP_PASSWORD");
  }
  // Joins the server's base URL and a path, e.g. Url("data/") for a folder listing or Url("") for
  // the top folder.
  std::string Url(const std::string& path) const { return server_.Url() + path; }

  PureFtpd server_;
  testsupport::TempFolder local_{"corvane-ftp"};
  // The USER:PASS form that -u takes when the password is given on the command line.
  const std::string login_ = std::string(PureFtpd::kUser) + ":" + PureFtpd::kPassword;
};

TEST_F(CorvaneFtpTest, FetchesToStandardOutputOrAFile) {
  server_.Put("docs/read me.txt", "hello over ftp\n");
  // %20 in the URL stands for the space in the stored file name.
  auto run = RunCorvane({"ftp", "-u", login_, Url("docs/read%20me.txt")});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("hello over ftp\n", run.out);
  // -o with a file path writes the download there instead of to standard output.
  run = RunCorvane({"ftp", "-u", login_, "-o", local_ / "copy.txt", Url("docs/read%20me.txt")});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("hello over ftp\n", local_.Read("copy.txt"));
}

TEST_F(CorvaneFtpTest, ListsAFolderAndFetchesWildcardMatches) {
  server_.Put("data/a.csv", "a");
  server_.Put("data/b.csv", "b");
  server_.Put("data/notes", "n");
  ::setenv("CORVANE_FTP_PASSWORD", PureFtpd::kPassword, 1);
  auto run = RunCorvane({"ftp", "-u", PureFtpd::kUser, Url("data/")});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_NE(std::string::npos, run.out.find("a.csv\n"));
  EXPECT_NE(std::string::npos, run.out.find("notes\n"));
  // With a folder as -o and a wildcard in the URL, only matching names are fetched, so "notes"
  // must not appear locally.
  run = RunCorvane({"ftp", "-u", PureFtpd::kUser, "-o", local_.Path(), Url("data/*.csv")});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("a", local_.Read("a.csv"));
  EXPECT_EQ("b", local_.Read("b.csv"));
  EXPECT_FALSE(std::filesystem::exists(local_ / "notes"));
}

TEST_F(CorvaneFtpTest, UploadsRenamesMakesAndDeletes) {
  local_.Write("up.txt", "sent");
  // --active with -T uploads the local file into the server's top folder.
  auto run = RunCorvane({"ftp", "-u", login_, "--active", "-T", local_ / "up.txt", Url("")});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("sent", local_.ReadFile(server_.PathOf("up.txt")));
  // Several operations in one run: the folder is made before the rename moves the file into it.
  run = RunCorvane({"ftp", "-u", login_, "--mkdir", "new", "--rename", "up.txt", "new/moved.txt",
                    Url("")});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("sent", local_.ReadFile(server_.PathOf("new/moved.txt")));
  run = RunCorvane({"ftp", "-u", login_, "--delete", "*.txt", Url("new/")});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_FALSE(std::filesystem::exists(server_.PathOf("new/moved.txt")));
}

TEST_F(CorvaneFtpTest, FailuresAndBadCommandLines) {
  auto run = RunCorvane({"ftp", "-u", std::string(PureFtpd::kUser) + ":wrong", Url("x")});
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.err.find("corvane ftp: cannot log in")) << run.err;
  // The error must not echo the wrong password.
  EXPECT_EQ(std::string::npos, run.err.find("wrong")) << run.err;
  local_.Write("keep.txt", "old");
  run = RunCorvane({"ftp", "-u", login_, "-o", local_ / "keep.txt", Url("missing.txt")});
  EXPECT_EQ(1, run.status);
  // A failed fetch leaves an existing output file as it was.
  EXPECT_EQ("old", local_.Read("keep.txt"));
  // Status 2 for a URL that is not ftp, an unknown option, -o with -O, and a URL whose encoded CR
  // LF would put a second command on the control connection.
  EXPECT_EQ(2, RunCorvane({"ftp", "http://127.0.0.1/"}).status);
  EXPECT_EQ(2, RunCorvane({"ftp", "--bogus", Url("")}).status);
  EXPECT_EQ(2, RunCorvane({"ftp", "-o", "a", "-O", Url("x")}).status);
  EXPECT_EQ(2, RunCorvane({"ftp", "-u", login_, Url("a%0d%0aDELE%20b")}).status);
  run = RunCorvane({"ftp", "--help"});
  EXPECT_EQ(0, run.status);
  EXPECT_NE(std::string::npos, run.out.find("Usage: corvane ftp"));
}

}  // namespace
