// Tests of FTPClient against a private pure-ftpd, tinyproxy, and scripted hostile or broken
// servers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempFolder.h"
#include "wirelane/ftp/FTPClient.h"
#include "wirelane/ftp/FtpPeerServers.h"
#include "wirelane/ftp/ScriptedFtpServer.h"

namespace {

using corvane::ftp::kTransferAscii;
using corvane::ftp::kTransferBinary;

using ftptest::PureFtpd;
using ftptest::ScriptedFtpServer;

// Collects the bare names directly inside folder, sorted for comparison; sub-folders count as
// entries and nothing recursed.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PureFtpd::Installed()) << "pure-ftpd is missing: run scripts/setup-deps.sh";
    ASSERT_TRUE(server_.Ready());
  }
  // Logs in as the fixture's virtual user and hands back Connect's result, so a test can assert on
  // it.
  bool Login(FTPClient& client) {
    return client.Connect("127.0.0.1", server_.Port(), PureFtpd::kUser, PureFtpd::kPassword);
  }

  PureFtpd server_;
  testsupport::TempFolder local_{"ftp-client"};
};

TEST_F(FTPClientTest, WrongPasswordFailsAtConnect) {
  FTPClient client;
  EXPECT_FALSE(client.Connect("127.0.0.1", server_.Port(), PureFtpd::kUser, "wrong"));
  // A failed Connect leaves no listing to walk; the next line shows the same object can still log
  // in afterwards.
  EXPECT_FALSE(client.GetNextFileName("*.*"));
  EXPECT_TRUE(Login(client));
}

TEST_F(FTPClientTest, EveryOperationFailsWithoutConnection) {
  FTPClient client;
  local_.Write("f", "f");
  EXPECT_FALSE(client.GetFile("a", (local_ / "a").c_str(), kTransferBinary));
  EXPECT_FALSE(client.PutFile((local_ / "f").c_str(), "f", kTransferBinary));
  EXPECT_FALSE(client.SetCurrentDirectoryA("x"));
  EXPECT_FALSE(client.CreateDirectoryA("x"));
  EXPECT_FALSE(client.RenameFile("a", "b"));
  EXPECT_FALSE(client.DeleteFileA("a"));
  EXPECT_FALSE(client.SendCommand("NOOP", 0, nullptr));
  EXPECT_EQ(nullptr, client.GetNextFileName(nullptr));
  ASSERT_TRUE(Login(client));
  // Even with a live session, a null remote name is refused.
  EXPECT_FALSE(client.GetFile(nullptr, (local_ / "a").c_str(), kTransferBinary));
}

TEST_F(FTPClientTest, SingleTransfersBothWays) {
  // A name with non-ASCII UTF-8 bytes, a space and '#', so the download shows such a name reaches
  // RETR unchanged.
  const std::string name = "r\xc3\xa9sum\xc3\xa9 #1.txt";
  server_.Put(name, "remote bytes\n");
  FTPClient client;
  ASSERT_TRUE(Login(client));
  ASSERT_TRUE(client.GetFile(name.c_str(), (local_ / "copy.txt").c_str(), kTransferBinary));
  EXPECT_EQ("remote bytes\n", local_.Read("copy.txt"));
  local_.Write("up.txt", "line one\r\nline two\r\n");
  // In ASCII mode the local CR LF line ends reach the server as bare LF, as the check below
  // expects.
  ASSERT_TRUE(client.PutFile((local_ / "up.txt").c_str(), "up text.txt", kTransferAscii));
  EXPECT_EQ("line one\nline two\n", local_.ReadFile(server_.PathOf("up text.txt")));
  // A failed download of a missing file leaves the existing copy.txt as it was, which the next
  // line checks.
  EXPECT_FALSE(client.GetFile("missing.txt", (local_ / "copy.txt").c_str(), kTransferBinary));
  EXPECT_EQ("remote bytes\n", local_.Read("copy.txt"));
  // A local source that does not exist fails the upload.
  EXPECT_FALSE(client.PutFile((local_ / "missing").c_str(), "x", kTransferBinary));
}

TEST_F(FTPClientTest, WildcardTransfersEveryMatch) {
  server_.Put("data/a.csv", "a");
  server_.Put("data/b b.csv", "b");
  server_.Put("data/README", "r");
  server_.Put("data/sub/c.csv", "not a match: in a sub-folder");
  FTPClient client;
  ASSERT_TRUE(Login(client));
  // With a pattern, the last part of the local path is not used: each match lands in that folder
  // under its remote name, and data/sub/c.csv is not taken since it lies a level deeper.
  ASSERT_TRUE(client.GetFile("data/*.csv", (local_ / "ignored-name").c_str(), kTransferBinary));
  EXPECT_EQ((std::vector<std::string>{"a.csv", "b b.csv"}), FilesIn(local_.Path()));
  EXPECT_EQ("b", local_.Read("b b.csv"));

  // "*.*" takes names without a dot as well.
  testsupport::TempFolder all("ftp-all");
  ASSERT_TRUE(client.GetFile("data/*.*", (all / "x").c_str(), kTransferBinary));
  // The expected list holds no "sub", so the wildcard download skips folders even though "*.*"
  // matches names without a dot.
  EXPECT_EQ((std::vector<std::string>{"README", "a.csv", "b b.csv"}), FilesIn(all.Path()));

  ASSERT_TRUE(client.CreateDirectoryA("up"));
  // The remote "up/anything" works like the local name above: its last part is dropped and each
  // file keeps its own name inside up.
  ASSERT_TRUE(client.PutFile((local_ / "*.csv").c_str(), "up/anything", kTransferBinary));
  EXPECT_EQ((std::vector<std::string>{"a.csv", "b b.csv"}), FilesIn(server_.PathOf("up")));

  ASSERT_TRUE(client.DeleteFileA("up/*.csv"));
  EXPECT_TRUE(FilesIn(server_.PathOf("up")).empty());
  // A pattern that matches nothing counts as success.
  EXPECT_TRUE(client.GetFile("data/*.none", (local_ / "x").c_str(), kTransferBinary));  // no match
}

// Unlike CInternetFtp, FTPClient ends a wildcard loop at the first failing match, so a3.txt is
// never fetched.
TEST_F(FTPClientTest, WildcardStopsAtTheFirstFailure) {
  server_.Put("a1.txt", "1");
  server_.Put("a2.txt", "2");
  server_.Put("a3.txt", "3");
  // Unreadable for the FTP user: the second match fails.
  ASSERT_EQ(0, ::chown(server_.PathOf("a2.txt").c_str(), 0, 0));
  ASSERT_EQ(0, ::chmod(server_.PathOf("a2.txt").c_str(), 0600));
  FTPClient client;
  ASSERT_TRUE(Login(client));
  // '?' matches exactly one character, so the pattern takes a1, a2 and a3.
  EXPECT_FALSE(client.GetFile("a?.txt", (local_ / "x").c_str(), kTransferBinary));
  EXPECT_EQ((std::vector<std::string>{"a1.txt"}), FilesIn(local_.Path()));
}

TEST_F(FTPClientTest, FoldersRenamesAndFailures) {
  server_.Put("sub/file.txt", "f");
  // "ro" is given to root after Own(), so the FTP user may read it but not create anything in it.
  server_.ReadOnlyFolder("ro");
  FTPClient client;
  ASSERT_TRUE(Login(client));
  // The failed CWD leaves the session in the user's root, which is why the relative "sub" still
  // works next.
  EXPECT_FALSE(client.SetCurrentDirectoryA("nowhere"));
  ASSERT_TRUE(client.SetCurrentDirectoryA("sub"));
  ASSERT_TRUE(client.RenameFile("file.txt", "moved.txt"));
  EXPECT_TRUE(std::filesystem::exists(server_.PathOf("sub/moved.txt")));
  // file.txt was just renamed away, so renaming it again fails.
  EXPECT_FALSE(client.RenameFile("file.txt", "again.txt"));
  // The leading '/' makes the path absolute within the user's root, and MKD inside root-owned ro
  // is refused.
  EXPECT_FALSE(client.CreateDirectoryA("/ro/new"));
  EXPECT_FALSE(client.DeleteFileA("gone.txt"));
  ASSERT_TRUE(client.DeleteFileA("moved.txt"));
  EXPECT_FALSE(std::filesystem::exists(server_.PathOf("sub/moved.txt")));
}

// Whatever pattern is passed, the listing is not filtered: the folder shows up with the files.
// After the null that ends a round, the next call starts a new listing, so both rounds give the
// same three names.
TEST_F(FTPClientTest, GetNextFileNameListsOnceThenStartsAgain) {
  server_.Put("one", "1");
  server_.Put("two.txt", "2");
  server_.Put("folder/inside", "3");
  FTPClient client;
  ASSERT_TRUE(Login(client));
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> names;
    while (const char* name = client.GetNextFileName("ignored")) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"folder", "one", "two.txt"}), names) << round;
  }
}

TEST_F(FTPClientTest, SendCommandWithAndWithoutOutput) {
  server_.Put("listed.txt", "x");
  FTPClient client;
  ASSERT_TRUE(Login(client));
  // With an empty output name the command succeeds, and the check below finds no file written into
  // local_.
  EXPECT_TRUE(client.SendCommand("NOOP", 0, ""));
  EXPECT_TRUE(FilesIn(local_.Path()).empty());
  // An unknown verb gets an error reply, so SendCommand returns false.
  EXPECT_FALSE(client.SendCommand("BOGUS", 0, nullptr));
  // With an output file, the reply's data-connection listing is written into it.
  ASSERT_TRUE(client.SendCommand("NLST", 0, (local_ / "out.txt").c_str()));
  EXPECT_NE(std::string::npos, local_.Read("out.txt").find("listed.txt"));
  // A command that carries CR LF is refused as a whole, so the DELE hidden after the line break
  // never reaches the server and listed.txt survives.
  EXPECT_FALSE(client.SendCommand("NOOP\r\nDELE listed.txt", 0, nullptr));
  EXPECT_TRUE(std::filesystem::exists(server_.PathOf("listed.txt")));
}

TEST_F(FTPClientTest, ThroughAnHttpProxyTunnel) {
  ASSERT_TRUE(peertest::TinyProxy::Installed());
  server_.Put("via-proxy.txt", "tunnelled");
  // The proxy allows the control port and all 41 passive data ports, since the data connections
  // also pass through the proxy.
  std::vector<int> ports{server_.Port()};
  for (int port = server_.PassivePort(); port <= server_.PassivePort() + 40; ++port)
    ports.push_back(port);
  peertest::TinyProxy proxy(ports);
  ASSERT_TRUE(proxy.Ready());
  const std::string address = "127.0.0.1:" + std::to_string(proxy.Port());
  // The client is built with the proxy's "host:port", so the Connect inside Login goes through it.
  FTPClient client(address.c_str());
  ASSERT_TRUE(Login(client));
  ASSERT_TRUE(client.GetFile("via-proxy.txt", (local_ / "got").c_str(), kTransferBinary));
  EXPECT_EQ("tunnelled", local_.Read("got"));
  // A CONNECT in the proxy log shows the session really used a tunnel and did not reach the server
  // directly.
  EXPECT_NE(std::string::npos, proxy.Log().find("CONNECT"));
}

TEST(FTPClientScriptedTest, HostileListingNamesNeverLeaveTheTargetFolder) {
  ScriptedFtpServer::Script script;
  // The MLSD-style listing holds a parent-folder escape, a slash, a backslash, a control character
  // and the "." and ".." entries, with one safe name first.
  script.listing =
      "type=file;size=1; ok.txt\r\n"
      "type=file;size=1; ../escape.txt\r\n"
      "type=file;size=1; a/b.txt\r\n"
      "type=file;size=1; back\\slash.txt\r\n"
      "type=file;size=1; bell\x07.txt\r\n"
      "type=file;size=1; ..\r\n"
      "type=file;size=1; .\r\n";
  // Each hostile name has content on the server, so a refusal must come from the client and not
  // from a 550 reply.
  for (const char* name :
       {"ok.txt", "../escape.txt", "a/b.txt", "back\\slash.txt", "bell\x07.txt", "..", "."})
    script.files[name] = "payload";
  ScriptedFtpServer server(script);
  testsupport::TempFolder root("ftp-hostile");
  std::filesystem::create_directories(root / "target");
  FTPClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), "u", "p"));
  EXPECT_FALSE(client.GetFile("*", (root / "target/x").c_str(), kTransferBinary));
  // Nothing appeared beside target under root, so no name led a write out of the target folder.
  EXPECT_EQ((std::vector<std::string>{"target"}), FilesIn(root.Path()));
  // The stop at the first refused name leaves at most the safe file.
  for (const std::string& name : FilesIn(root / "target")) EXPECT_EQ("ok.txt", name);
  // The client never sent a command naming the escaping file, so that name was refused before any
  // RETR.
  for (const std::string& command : server.Commands())
    EXPECT_EQ(std::string::npos, command.find("escape")) << command;
}

TEST(FTPClientScriptedTest, ServerWithoutMachineListingsIsListedByNlst) {
  ScriptedFtpServer::Script script;
  // FEAT then offers no MLST, so the client has to list with NLST; the "." and ".." lines in the
  // listing are dropped from the names returned, and the order is kept as sent.
  script.mlsd = false;
  script.listing = "one.txt\r\n.\r\n..\r\ntwo words.txt\r\n";
  ScriptedFtpServer server(script);
  FTPClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), "u", "p"));
  std::vector<std::string> names;
  while (const char* name = client.GetNextFileName("*.*")) names.push_back(name);
  EXPECT_EQ((std::vector<std::string>{"one.txt", "two words.txt"}), names);
  const auto commands = server.Commands();
  EXPECT_NE(commands.end(), std::find(commands.begin(), commands.end(), "NLST"));
  EXPECT_EQ(commands.end(), std::find(commands.begin(), commands.end(), "MLSD"));
}

TEST(FTPClientScriptedTest, PassiveReplyNamingAForeignAddressIsIgnored) {
  ScriptedFtpServer::Script script;
  // Refusing EPSV forces the PASV fallback, whose reply names 10,255,255,1 in place of loopback;
  // the download still succeeds, so the client connected to the control connection's host, not the
  // address in the reply.
  script.refuse_epsv = true;
  script.pasv_address = "10,255,255,1";
  script.files["f.txt"] = "from loopback";
  ScriptedFtpServer server(script);
  testsupport::TempFolder local("ftp-pasv");
  FTPClient client;
  client.SetTimeouts(5000, 5000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), "u", "p"));
  ASSERT_TRUE(client.GetFile("f.txt", (local / "f.txt").c_str(), kTransferBinary));
  EXPECT_EQ("from loopback", local.Read("f.txt"));
  const auto commands = server.Commands();
  EXPECT_NE(commands.end(), std::find(commands.begin(), commands.end(), "PASV"));
}

TEST(FTPClientScriptedTest, StalledOrDroppedServerKeepsTheOldLocalFile) {
  ScriptedFtpServer::Script script;
  script.files["stall.bin"] = std::string(100000, 's');
  script.files["drop.bin"] = std::string(100000, 'd');
  // For stall.bin the server sends 150 and then goes silent; for drop.bin it sends half the bytes
  // and closes both connections.
  script.stall_on = "stall.bin";
  script.drop_on = "drop.bin";
  ScriptedFtpServer server(script);
  testsupport::TempFolder local("ftp-broken");
  local.Write("old.bin", "old contents");
  FTPClient client;
  client.SetTimeouts(3000, 2000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), "u", "p"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.GetFile("stall.bin", (local / "old.bin").c_str(), kTransferBinary));
  // The stalled download has to give up within 15 seconds, which the timeouts set above must
  // allow.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_FALSE(client.GetFile("drop.bin", (local / "old.bin").c_str(), kTransferBinary));
  // Both failures leave old.bin with its old contents, and the next line checks that no partial or
  // temporary file was left beside it.
  EXPECT_EQ("old contents", local.Read("old.bin"));
  EXPECT_EQ((std::vector<std::string>{"old.bin"}), FilesIn(local.Path()));
}

}  // namespace
