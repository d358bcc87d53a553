// A private postfix mail server for one test: loopback ports, virtual Maildirs, access rules,
// SMTPS and a submission port with STARTTLS and AUTH.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/DovecotServer.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"
#include "wirelane/sockets/TlsTestSupport.h"

namespace testsupport {

// postfix's master started directly (in the foreground, in a session of its
// own) with a configuration, queue, data folder and log file of its own under
// a temporary folder: the system's instance and /etc/postfix are never
// touched. It accepts mail for the domain kDomain on 127.0.0.1 at a free
// port and delivers it with the virtual delivery agent into one Maildir per
// mailbox (owned by "nobody"); unknown addresses are refused with 550 and
// mail for any other domain fails at once (nothing ever leaves the machine).
// Options add access rules (recipient -> action, e.g. "450 4.2.1 busy"), a
// port speaking SMTPS with the test server certificate, and a submission
// port that demands STARTTLS and then AUTH against users of a private
// dovecot (its auth service only serves this server). master must run as
// root. Everything is stopped by process id when the object ends: master
// takes its whole process group with it.
class PostfixServer {
 public:
  static constexpr const char* kDomain = "corvane.test";

  struct Options {
    std::vector<std::string> mailboxes;                       // local parts in kDomain
    std::vector<std::pair<std::string, std::string>> access;  // recipient -> action
    bool smtps = false;
    std::vector<DovecotServer::User> submission_users;  // none: no submission port
  };

  explicit PostfixServer(Options options) : options_(std::move(options)), folder_("postfix") {
    if (::geteuid() != 0) {
      ADD_FAILURE() << "postfix's master runs only as root";
      return;
    }
    if (!options_.submission_users.empty()) {
      sasl_ = std::make_unique<DovecotServer>(options_.submission_users, false,
                                              AuthListener(folder_ / "sasl-auth"));
      if (!sasl_->Ready()) return;
    }
    MakeQueue();
    MakeMailboxes();
    std::string access;
    for (const auto& [recipient, action] : options_.access)
      access += recipient + " " + action + "\n";
    folder_.Write("access", access);
    // A port that was free when chosen may be taken by another test's server
    // before master binds it; master then ends at once, and new ports help.
    for (int attempt = 1; attempt <= 3 && !ready_; ++attempt) {
      ready_ = Start();
      if (!ready_ && attempt < 3)
        std::cerr << "postfix did not start (attempt " << attempt << "), trying new ports:\n"
                  << process_->Out() << "\n"
                  << Log() << std::endl;
    }
    EXPECT_TRUE(ready_) << "postfix did not start:\n" << process_->Out() << "\n" << Log();
  }
  ~PostfixServer() { process_.reset(); }
  PostfixServer(const PostfixServer&) = delete;
  PostfixServer& operator=(const PostfixServer&) = delete;

  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  int SmtpsPort() const { return smtps_port_; }
  int SubmissionPort() const { return submission_port_; }
  // "127.0.0.1:port" of the plain SMTP port.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // "mailbox@corvane.test".
  static std::string AddressOf(const std::string& mailbox) { return mailbox + "@" + kDomain; }
  // What postfix logged so far.
  std::string Log() const { return folder_.Read("maillog"); }
  // The log once it holds text (postfix's logger writes a little after the
  // SMTP reply went out), or as it is after limit_ms.
  std::string WaitForLog(const std::string& text, int limit_ms = 10000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      std::string log = Log();
      if (log.find(text) != std::string::npos || std::chrono::steady_clock::now() >= deadline)
        return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  // Paths of the messages delivered into mailbox, oldest first.
  std::vector<std::string> Delivered(const std::string& mailbox) const {
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(MaildirOf(mailbox) + "/new", ignored))
      found.emplace_back(entry.last_write_time(ignored), entry.path().string());
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& item : found) paths.push_back(std::move(item.second));
    return paths;
  }
  // The path of the number-th message (from 1) delivered into mailbox once
  // it arrived, "" after limit_ms.
  std::string WaitForMessage(const std::string& mailbox, std::size_t number,
                             int limit_ms = 15000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (true) {
      const std::vector<std::string> paths = Delivered(mailbox);
      if (paths.size() >= number) return paths[number - 1];
      if (std::chrono::steady_clock::now() >= deadline) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

 private:
  // Starts master on newly chosen ports (stopping an earlier master) and
  // tells whether every port answers.
  bool Start() {
    process_.reset();
    port_ = tlstest::FreePort();
    smtps_port_ = options_.smtps ? tlstest::FreePort() : 0;
    submission_port_ = options_.submission_users.empty() ? 0 : tlstest::FreePort();
    folder_.Write("conf/main.cf", MainCf());
    folder_.Write("conf/master.cf", MasterCf());
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/setsid", "/usr/lib/postfix/sbin/master", "-c",
                                 folder_ / "conf", "-d"},
        "", ChildProcess::Options{ChildProcess::Errors::kMerged, false, 5000});
    return WaitForGreeting(port_) && (smtps_port_ == 0 || WaitForPort(smtps_port_)) &&
           (submission_port_ == 0 || WaitForGreeting(submission_port_));
  }

  std::string MaildirOf(const std::string& mailbox) const { return folder_ / ("mail/" + mailbox); }

  static std::string AuthListener(const std::string& socket) {
    return "auth_mechanisms = plain login\n"
           "service auth {\n  unix_listener " +
           socket + " {\n    mode = 0666\n  }\n}\n";
  }

  // The queue folders master expects, owned as postfix's own installation
  // owns them.
  void MakeQueue() {
    const passwd* owner = ::getpwnam("postfix");
    const group* postdrop = ::getgrnam("postdrop");
    if (owner == nullptr || postdrop == nullptr) {
      ADD_FAILURE() << "no postfix user or postdrop group";
      return;
    }
    const auto make = [&](const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
      const std::string path = folder_ / name;
      std::filesystem::create_directories(path);
      if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << "cannot prepare " << path;
    };
    make("conf", 0, 0, 0755);
    make("queue", 0, 0, 0755);
    make("queue/pid", 0, 0, 0755);
    for (const char* name : {"incoming", "active", "deferred", "defer", "bounce", "trace", "flush",
                             "hold", "corrupt", "saved", "private"})
      make(std::string("queue/") + name, owner->pw_uid, 0, 0700);
    make("queue/public", owner->pw_uid, postdrop->gr_gid, 0710);
    make("queue/maildrop", owner->pw_uid, postdrop->gr_gid, 01730);
    make("data", owner->pw_uid, 0, 0700);
  }

  // Maildirs made up front and handed to the delivery user; the notices
  // postfix itself sends go to postmaster.
  void MakeMailboxes() {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
      ADD_FAILURE() << "no user nobody";
      return;
    }
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    if (std::find(options_.mailboxes.begin(), options_.mailboxes.end(), "postmaster") ==
        options_.mailboxes.end())
      options_.mailboxes.push_back("postmaster");
    std::string map;
    const std::string root = folder_ / "mail";
    std::filesystem::create_directories(root);
    std::vector<std::string> owned = {root};
    for (const std::string& mailbox : options_.mailboxes) {
      map += AddressOf(mailbox) + " " + mailbox + "/\n";
      owned.push_back(MaildirOf(mailbox));
      for (const char* sub : {"cur", "new", "tmp"}) {
        std::filesystem::create_directories(MaildirOf(mailbox) + "/" + sub);
        owned.push_back(MaildirOf(mailbox) + "/" + sub);
      }
    }
    for (const std::string& path : owned)
      if (::chown(path.c_str(), uid_, gid_) != 0) ADD_FAILURE() << "chown " << path;
    folder_.Write("mailboxes", map);
  }

  std::string MainCf() const {
    const std::string dir = folder_.Path();
    std::string conf =
        "compatibility_level = 3.6\n"
        "queue_directory = " +
        dir +
        "/queue\n"
        "data_directory = " +
        dir +
        "/data\n"
        "maillog_file = " +
        dir +
        "/maillog\n"
        "maillog_file_prefixes = " +
        dir +
        "\n"
        "myhostname = mx." +
        kDomain +
        "\n"
        "mydomain = " +
        kDomain +
        "\n"
        "myorigin = " +
        kDomain +
        "\n"
        "mydestination =\n"
        "inet_interfaces = 127.0.0.1\n"
        "inet_protocols = ipv4\n"
        "mynetworks = 127.0.0.0/8\n"
        "alias_maps =\n"
        "alias_database =\n"
        "local_recipient_maps =\n"
        "smtputf8_enable = no\n"
        "biff = no\n"
        "delay_warning_time = 0\n"
        // Nothing leaves the machine: any other domain fails at once.
        "default_transport = error:mail leaves no test machine\n"
        "relay_transport = error:mail leaves no test machine\n"
        "virtual_mailbox_domains = " +
        kDomain +
        "\n"
        "virtual_mailbox_base = " +
        dir +
        "/mail\n"
        "virtual_mailbox_maps = texthash:" +
        dir +
        "/mailboxes\n"
        "virtual_uid_maps = static:" +
        std::to_string(uid_) +
        "\n"
        "virtual_gid_maps = static:" +
        std::to_string(gid_) +
        "\n"
        "smtpd_recipient_restrictions = check_recipient_access texthash:" +
        dir + "/access, permit_mynetworks, permit_sasl_authenticated, reject_unauth_destination\n";
    if (smtps_port_ != 0 || submission_port_ != 0) {
      const TestCertificates& certificates = TestCertificates::Get();
      conf += "smtpd_tls_cert_file = " + certificates.Cert("server") +
              "\n"
              "smtpd_tls_key_file = " +
              certificates.Key("server") +
              "\n"
              "smtpd_tls_security_level = may\n"
              "smtpd_tls_loglevel = 1\n"
              "smtpd_tls_received_header = yes\n";
    }
    if (submission_port_ != 0)
      conf += "smtpd_sasl_type = dovecot\nsmtpd_sasl_path = " + (folder_ / "sasl-auth") + "\n";
    return conf;
  }

  std::string MasterCf() const {
    std::string conf = "127.0.0.1:" + std::to_string(port_) + " inet n - n - - smtpd\n";
    if (smtps_port_ != 0)
      conf += "127.0.0.1:" + std::to_string(smtps_port_) +
              " inet n - n - - smtpd\n"
              "  -o smtpd_tls_wrappermode=yes\n"
              "  -o smtpd_tls_security_level=encrypt\n";
    if (submission_port_ != 0)
      conf += "127.0.0.1:" + std::to_string(submission_port_) +
              " inet n - n - - smtpd\n"
              "  -o smtpd_tls_security_level=encrypt\n"
              "  -o smtpd_tls_auth_only=yes\n"
              "  -o smtpd_sasl_auth_enable=yes\n"
              "  -o smtpd_client_restrictions=permit_sasl_authenticated,reject\n"
              "  -o smtpd_relay_restrictions=permit_sasl_authenticated,reject\n"
              "  -o smtpd_recipient_restrictions=permit_sasl_authenticated,reject\n";
    // The services delivery needs, none of them chrooted.
    conf +=
        "cleanup   unix n - n - 0 cleanup\n"
        "qmgr      unix n - n 300 1 qmgr\n"
        "tlsmgr    unix - - n 1000? 1 tlsmgr\n"
        "rewrite   unix - - n - - trivial-rewrite\n"
        "bounce    unix - - n - 0 bounce\n"
        "defer     unix - - n - 0 bounce\n"
        "trace     unix - - n - 0 bounce\n"
        "verify    unix - - n - 1 verify\n"
        "flush     unix n - n 1000? 0 flush\n"
        "proxymap  unix - - n - - proxymap\n"
        "showq     unix n - n - - showq\n"
        "error     unix - - n - - error\n"
        "retry     unix - - n - - error\n"
        "discard   unix - - n - - discard\n"
        "virtual   unix - n n - - virtual\n"
        "anvil     unix - - n - 1 anvil\n"
        "scache    unix - - n - 1 scache\n"
        "postlog   unix-dgram n - n - 1 postlogd\n";
    return conf;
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
  bool WaitForPort(int port) {
    for (int attempt = 0; attempt < 300 && process_->Running(); ++attempt) {
      const int fd = Connect(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool WaitForGreeting(int port) {
    for (int attempt = 0; attempt < 300 && process_->Running(); ++attempt) {
      const int fd = Connect(port);
      if (fd >= 0) {
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char greeting[128] = {};
        const ssize_t count = ::recv(fd, greeting, sizeof greeting - 1, 0);
        ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
        ::close(fd);
        if (count > 3 && std::string(greeting).rfind("220", 0) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  Options options_;
  TempFolder folder_;
  int port_ = 0;
  int smtps_port_ = 0;
  int submission_port_ = 0;
  uid_t uid_ = 65534;
  gid_t gid_ = 65534;
  bool ready_ = false;
  std::unique_ptr<DovecotServer> sasl_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
