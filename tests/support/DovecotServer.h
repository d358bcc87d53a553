// A private dovecot POP3 server for one test: loopback ports, a passwd-file of users, Maildir
// fixtures.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"
#include "wirelane/sockets/TlsTestSupport.h"

namespace testsupport {

// dovecot (POP3 only) started with a configuration of its own under a
// temporary folder, listening on 127.0.0.1 at a free port (and, with TLS, a
// second port speaking POP3S with the test server certificate). Users and
// their passwords live in a passwd-file; each user's mailbox is a Maildir
// that AddMessage fills (dovecot reads it afresh at every login). Run as
// root, mail is read as "nobody"; otherwise as the calling user. The server
// is stopped by its process id when the object ends. extra is appended to
// the configuration (for instance an auth listener another server uses).
class DovecotServer {
 public:
  struct User {
    std::string name;
    std::string password;
  };

  explicit DovecotServer(const std::vector<User>& users, bool tls = false,
                         const std::string& extra = "")
      : folder_("dovecot"), port_(tlstest::FreePort()), tls_port_(tls ? tlstest::FreePort() : 0) {
    ::chmod(folder_.Path().c_str(), 0755);
    std::string passwd;
    for (const User& user : users) {
      passwd += user.name + ":{PLAIN}" + user.password + "\n";
      for (const char* sub : {"cur", "new", "tmp"})
        std::filesystem::create_directories(MaildirOf(user.name) + "/" + sub);
    }
    folder_.Write("users", passwd);
    folder_.Write("dovecot.conf", Configuration() + extra);
    HandOverMail();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{Program(), "-F", "-c", folder_ / "dovecot.conf"}, "",
        ChildProcess::Options{ChildProcess::Errors::kMerged, false, 3000});
    ready_ = WaitForGreeting(port_) && (tls_port_ == 0 || WaitForPort(tls_port_));
    EXPECT_TRUE(ready_) << "dovecot did not start:\n" << process_->Out() << "\n" << Log();
  }
  ~DovecotServer() { process_.reset(); }
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  int TlsPort() const { return tls_port_; }
  const std::string& Folder() const { return folder_.Path(); }
  std::string Log() const { return folder_.Read("dovecot.log"); }

  // Delivers bytes (a whole message, lines ending in CR LF or LF) into the
  // user's Maildir; messages are numbered in the order they were added.
  void AddMessage(const std::string& user, const std::string& bytes) {
    const std::string name = std::to_string(1000000 + (++delivered_)) + ".fixture";
    const std::string path = MaildirOf(user) + "/new/" + name;
    folder_.Write(path.substr(folder_.Path().size() + 1), bytes);
    HandOverMail();
  }

 private:
  // dovecot lives in /usr/sbin, which a user's PATH may lack.
  static std::string Program() {
    return ::access("/usr/sbin/dovecot", X_OK) == 0 ? "/usr/sbin/dovecot" : "dovecot";
  }

  std::string MaildirOf(const std::string& user) const { return folder_ / ("mail/" + user); }

  std::string Configuration() const {
    const std::string dir = folder_.Path();
    std::string conf =
        "base_dir = " + dir +
        "/run\n"
        "state_dir = " +
        dir +
        "/state\n"
        "log_path = " +
        dir +
        "/dovecot.log\n"
        "protocols = pop3\n"
        "listen = 127.0.0.1\n"
        "disable_plaintext_auth = no\n"
        "auth_mechanisms = plain\n"
        "mail_location = maildir:" +
        dir +
        "/mail/%u\n"
        "pop3_uidl_format = %08Xu%08Xv\n"
        "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " +
        dir +
        "/users\n}\n"
        "userdb {\n  driver = static\n  args = uid=" +
        MailUser() + " gid=" + MailGroup() + " home=" + dir +
        "/mail/%u\n}\n"
        "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n  inet_listener imaps {\n"
        "    port = 0\n  }\n}\n"
        "service submission-login {\n  inet_listener submission {\n    port = 0\n  }\n}\n"
        "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
        std::to_string(port_) +
        "\n  }\n  inet_listener pop3s {\n    address = 127.0.0.1\n    port = " +
        std::to_string(tls_port_) + "\n    ssl = yes\n  }\n}\n";
    if (::getuid() != 0) {
      const std::string self = MailUser();
      conf += "default_login_user = " + self + "\ndefault_internal_user = " + self + "\n";
    }
    if (tls_port_ != 0) {
      const TestCertificates& certificates = TestCertificates::Get();
      conf += "ssl = yes\nssl_cert = <" + certificates.Cert("server") + "\nssl_key = <" +
              certificates.Key("server") + "\n";
    } else {
      conf += "ssl = no\n";
    }
    return conf;
  }

  static std::string MailUser() {
    if (::getuid() == 0) return "nobody";
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? entry->pw_name : "nobody";
  }
  static std::string MailGroup() {
    if (::getuid() == 0) return "nogroup";
    return std::to_string(::getgid());
  }

  // Mail processes run as MailUser(): they must own the Maildirs.
  void HandOverMail() {
    if (::getuid() != 0) return;
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return;
    const std::string root = folder_ / "mail";
    std::error_code ignored;
    if (::chown(root.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
      ADD_FAILURE() << "chown " << root;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
      if (::chown(it->path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        ADD_FAILURE() << "chown " << it->path();
  }

  static int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
  }
  static bool WaitForPort(int port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int fd = Connect(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static bool WaitForGreeting(int port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int fd = Connect(port);
      if (fd >= 0) {
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char greeting[64] = {};
        const ssize_t count = ::recv(fd, greeting, sizeof greeting - 1, 0);
        ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
        ::close(fd);
        if (count > 3 && std::string(greeting).rfind("+OK", 0) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  TempFolder folder_;
  int port_;
  int tls_port_;
  int delivered_ = 0;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
