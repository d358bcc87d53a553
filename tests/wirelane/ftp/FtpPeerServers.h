// Real FTP peers for the tests: a private pure-ftpd on free loopback ports with one virtual user.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "wirelane/http/HttpPeerServers.h"

namespace ftptest {

// pure-ftpd in the foreground on 127.0.0.1 with the virtual user "tester"
// (password "secret", stored with a fast SHA-512 crypt so a login costs
// milliseconds) shut into Root(), and passive ports of its own. The user
// runs as "nobody": Own() hands the files a test put into Root() to it, and
// a folder left to root stays read-only for the user. Stopped by its pid.
class PureFtpd {
 public:
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "secret";
  static constexpr int kNobody = 65534;

  PureFtpd() : port_(tlstest::FreePort()), passive_(tlstest::FreePort()), dir_("corvane-ftpd") {
    std::filesystem::create_directories(Root());
    const std::string passwd = Dir() + "/passwd";
    const std::string hash = Hash(kPassword);
    std::ofstream(passwd) << kUser << ":" << hash << ":" << kNobody << ":" << kNobody
                          << "::" << Root() << "/./::::::::::::\n";
    const std::string mkdb =
        "pure-pw mkdb '" + Dir() + "/users.pdb' -f '" + passwd + "' > /dev/null 2>&1";
    EXPECT_EQ(0, std::system(mkdb.c_str()));
    Own();
    process_ = std::make_unique<tlstest::PeerProcess>(std::vector<std::string>{
        "/usr/sbin/pure-ftpd", "-S", "127.0.0.1," + std::to_string(port_), "-l",
        "puredb:" + Dir() + "/users.pdb", "-E", "-A", "-H",
        "-p", std::to_string(passive_) + ":" + std::to_string(passive_ + 40)});
    ready_ = peertest::WaitForPort(port_);
    EXPECT_TRUE(ready_) << "pure-ftpd did not start:\n" << process_->Output();
  }
  ~PureFtpd() { process_.reset(); }

  static bool Installed() { return ::access("/usr/sbin/pure-ftpd", X_OK) == 0; }
  int Port() const { return port_; }
  // The first of the 41 passive data ports.
  int PassivePort() const { return passive_; }
  bool Ready() const { return ready_; }
  const std::string& Dir() const { return dir_.Path(); }
  // The user's root folder on the local disk.
  std::string Root() const { return Dir() + "/root"; }
  std::string PathOf(const std::string& name) const { return Root() + "/" + name; }
  // "ftp://127.0.0.1:<port>/"
  std::string Url() const { return "ftp://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Writes a file below Root() (making its folders) owned by the user.
  void Put(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path path(PathOf(name));
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    Own();
  }
  // A folder below Root() that the user may read but not change.
  void ReadOnlyFolder(const std::string& name) const {
    std::filesystem::create_directories(PathOf(name));
    Own();
    EXPECT_EQ(0, ::chown(PathOf(name).c_str(), 0, 0));
  }
  // Gives everything below Root() to the user.
  void Own() const {
    const std::string command = "chown -R " + std::to_string(kNobody) + ":" +
                                std::to_string(kNobody) + " '" + Root() + "'";
    EXPECT_EQ(0, std::system(command.c_str()));
  }

 private:
  static std::string Hash(const std::string& password) {
    const std::string out = ::testing::TempDir() + "ftpd-hash-" + std::to_string(::getpid());
    const std::string command = "openssl passwd -6 '" + password + "' > '" + out + "'";
    EXPECT_EQ(0, std::system(command.c_str()));
    std::string hash = tlstest::ReadText(out);
    std::filesystem::remove(out);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    return hash;
  }

  int port_;
  int passive_;
  peertest::TempFolder dir_;
  std::unique_ptr<tlstest::PeerProcess> process_;
  bool ready_ = false;
};

}  // namespace ftptest
