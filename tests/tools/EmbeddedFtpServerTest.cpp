// Tests of the demo's FTP server with curl as the client, and raw control connections for the
// hostile cases: paths outside the folder, bad logins, over-long lines, silent clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "EmbeddedFtpServer.h"
#include "support/ChildProcess.h"
#include "support/RawExchange.h"
#include "support/TempFolder.h"

namespace {

using testsupport::ChildProcess;
using testsupport::RawExchange;

// Members are initialised in declaration order, so folder_ already exists when server_ is built
// from folder_.PathOf("root"). root_ is only filled in SetUp, so it could not be used there.
class EmbeddedFtpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.PathOf("root");
    std::filesystem::create_directories(root_);
    // Beside the served folder, where no path may reach.
    folder_.Write("secret.txt", "not for clients");
    // The server starts only after its root folder and the outside secret file exist. A failure
    // stops the test and shows the server's own error text.
    ASSERT_TRUE(server_.Start()) << server_.Error();
  }

  std::string Url(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(server_.Port()) + "/" + path;
  }

  // curl with the server's user; its exit status, standard output in out.
  int Curl(std::vector<std::string> args, std::string* out = nullptr,
           const std::string& login = "demo:pw") {
    // -s hides curl's meter while -S still prints its errors. --max-time 20 makes curl give up
    // before the 30 second wait below runs out.
    args.insert(args.begin(), {"curl", "-s", "-S", "--max-time", "20", "-u", login});
    ChildProcess curl(args, "");
    const int status = curl.Wait(30000);
    if (out != nullptr) *out = curl.Out();
    return status;
  }

  std::string Login() const { return "USER demo\r\nPASS pw\r\n"; }

  testsupport::TempFolder folder_;
  std::string root_;
  corvanetool::EmbeddedFtpServer server_{folder_.PathOf("root"), "demo", "pw"};
};

TEST_F(EmbeddedFtpServerTest, CurlStoresListsFetchesAndDeletes) {
  const std::string bytes(200000, 'b');
  folder_.Write("upload.bin", bytes);
  // --ftp-create-dirs makes curl create "orders" on the server before storing the file in it.
  ASSERT_EQ(Curl({"--ftp-create-dirs", "-T", folder_.PathOf("upload.bin"), Url("orders/a.bin")}),
            0);
  EXPECT_EQ(testsupport::TempFolder::ReadFile(root_ + "/orders/a.bin"), bytes);

  std::string listing;
  ASSERT_EQ(Curl({"-l", Url("orders/")}, &listing), 0);
  EXPECT_EQ(listing, "a.bin\n");  // an ASCII transfer: curl writes local line ends
  std::string fetched;
  ASSERT_EQ(Curl({Url("orders/a.bin")}, &fetched), 0);
  EXPECT_EQ(fetched, bytes);
  std::string root_listing;
  // A command given to -Q with a leading "-" is sent after the transfer. Fetching Url("") lists
  // the root, so this one call both deletes the file and returns the long listing checked next.
  ASSERT_EQ(Curl({"-Q", "-DELE orders/a.bin", Url("")}, &root_listing), 0);
  // The line carries mode, size 0, the login name as owner and group, and a fixed date.
  EXPECT_NE(root_listing.find("drwx------ 1 demo demo 0 Jan  1 00:00 orders"), std::string::npos)
      << root_listing;
  EXPECT_FALSE(std::filesystem::exists(root_ + "/orders/a.bin"));
  // Nothing of the upload is left beside it either.
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/orders"));
}

TEST_F(EmbeddedFtpServerTest, WrongPasswordIsRefusedAndNothingIsServed) {
  folder_.Write("root/file.txt", "x");
  EXPECT_EQ(Curl({Url("file.txt")}, nullptr, "demo:wrong"), 67);  // curl: login denied
  // After the refused PASS, the RETR must get "please log in" rather than any file data.
  const std::string replies =
      RawExchange(server_.Port(), "USER demo\r\nPASS wrong\r\nRETR file.txt\r\nQUIT\r\n");
  EXPECT_NE(replies.find("530 Login incorrect."), std::string::npos) << replies;
  EXPECT_NE(replies.find("530 Please log in first."), std::string::npos) << replies;
}

TEST_F(EmbeddedFtpServerTest, PathsNeverLeaveTheServedFolder) {
  // Each path tries to climb out of the root through "..", once behind a leading "/". No SIZE may
  // succeed (no 213 reply), and PWD must still be "/". The secret file must outlive DELE, and MKD
  // must create nothing beside the root.
  const std::string replies =
      RawExchange(server_.Port(), Login() +
                                      "CWD ..\r\nSIZE ../secret.txt\r\nSIZE /../secret.txt\r\n"
                                      "RETR ../secret.txt\r\nDELE ../secret.txt\r\nMKD ../made\r\n"
                                      "PWD\r\nQUIT\r\n");
  EXPECT_NE(replies.find("550 ..: no such folder."), std::string::npos) << replies;
  EXPECT_EQ(replies.find("213 "), std::string::npos) << replies;
  EXPECT_NE(replies.find("257 \"/\""), std::string::npos) << replies;
  EXPECT_TRUE(std::filesystem::exists(folder_.PathOf("secret.txt")));
  EXPECT_FALSE(std::filesystem::exists(folder_.PathOf("made")));
}

TEST_F(EmbeddedFtpServerTest, OverlongLineEndsTheSessionAndTheNextClientIsServed) {
  // The 5000 bytes carry no line end. Only the greeting comes back, so the overlong line got no
  // reply before the session ended. The next exchange shows the server still accepts and serves
  // clients.
  const std::string replies = RawExchange(server_.Port(), "USER " + std::string(5000, 'u'), 5);
  EXPECT_EQ(replies, "220 Corvane demo FTP server ready\r\n");
  const std::string next = RawExchange(server_.Port(), Login() + "PWD\r\nQUIT\r\n");
  EXPECT_NE(next.find("230 Logged in."), std::string::npos) << next;
  EXPECT_NE(next.find("221 Goodbye."), std::string::npos) << next;
}

TEST(EmbeddedFtpServerStopTest, StopsPromptlyWhileAClientStaysSilent) {
  testsupport::TempFolder folder;
  auto server = std::make_unique<corvanetool::EmbeddedFtpServer>(folder.Path(), "demo", "pw");
  ASSERT_TRUE(server->Start());
  // A client that connects and never sends a byte holds the only session.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server->Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  char greeting[64] = {};
  // Reading the greeting shows the session is running before the server is destroyed. So the
  // timing covers a live session blocked waiting for a command, not an unanswered connect.
  ASSERT_GT(::recv(fd, greeting, sizeof greeting - 1, 0), 0);  // the session is being served
  ASSERT_EQ(std::string(greeting).rfind("220 ", 0), 0u) << greeting;
  const auto start = std::chrono::steady_clock::now();
  // Destroying the server must stop it, the silent session included, in under two seconds.
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ::close(fd);
}

}  // namespace
