// nginx started by a benchmark on a free loopback port, serving files from a private folder,
// plain or over TLS with a certificate made for the run; stopped by its pid.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/BenchProcesses.h"


namespace corvanebench {

// Bytes that are not all alike, so a body mixed up on the way shows.
inline std::string FileBytes(size_t size) {
  std::string bytes(size, '\0');
  unsigned state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

// nginx (one process, no access log) in a private temporary folder serving
// the given files on 127.0.0.1. With tls, it speaks HTTPS with a certificate
// for "localhost" and 127.0.0.1 signed by a CA made for the run (CaFile()).
// server_lines go into the server block (locations, ...).
class LocalNginx {
 public:
  explicit LocalNginx(const std::vector<std::pair<std::string, std::string>>& files,
                      bool tls = false, std::string server_lines = "")
      : port_(FreePort()), tls_(tls), server_lines_(std::move(server_lines)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/www");
    for (const auto& [name, bytes] : files)
      std::ofstream(dir_ + "/www/" + name, std::ios::binary) << bytes;
    if (tls_ && !MakeCertificates()) return;
    std::ofstream(dir_ + "/nginx.conf") << Config();
    const std::vector<std::string> args = {"/usr/sbin/nginx", "-p", dir_, "-e", dir_ + "/error.log",
                                           "-c", dir_ + "/nginx.conf", "-g",
                                           "daemon off; pid " + dir_ + "/nginx.pid;"};
    pid_ = Spawn(args);
    ready_ = pid_ > 0 && corvanebench::WaitForPort(port_);
  }
  ~LocalNginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  LocalNginx(const LocalNginx&) = delete;
  LocalNginx& operator=(const LocalNginx&) = delete;

  bool Ready() const { return ready_; }
  std::string Url(const std::string& name, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + "/" +
           name;
  }
  // The CA that signed the TLS certificate (PEM file).
  std::string CaFile() const { return dir_ + "/ca.pem"; }

 private:
  static pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static bool Run(const std::vector<std::string>& args) {
    const pid_t pid = Spawn(args);
    int status = -1;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  bool MakeCertificates() const {
    const std::string d = dir_ + "/";
    std::ofstream(d + "san.cnf") << "subjectAltName = DNS:localhost,IP:127.0.0.1\n";
    return Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "ca.key", "-out", d + "ca.pem",
                "-days", "2", "-subj", "/CN=corvane bench CA"}) &&
           Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=localhost"}) &&
           Run({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey",
                d + "ca.key", "-CAcreateserial", "-out", d + "server.pem", "-days", "2",
                "-extfile", d + "san.cnf"});
  }

  std::string Config() const {
    const std::string temp = " " + dir_ + "/tmp-";
    std::string listen = "    listen 127.0.0.1:" + std::to_string(port_) + " backlog=1024";
    if (tls_) {
      listen += " ssl;\n    ssl_certificate " + dir_ + "/server.pem;\n    ssl_certificate_key " +
                dir_ + "/server.key;\n    ssl_session_cache shared:bench:1m;\n";
    } else {
      listen += ";\n";
    }
    return "master_process off;\nerror_log " + dir_ + "/error.log;\n" +
           "events { worker_connections 256; }\n"
           "http {\n  access_log off;\n  sendfile on;\n" +
           "  client_body_temp_path" + temp + "body;\n  proxy_temp_path" + temp + "proxy;\n" +
           "  fastcgi_temp_path" + temp + "fastcgi;\n  uwsgi_temp_path" + temp + "uwsgi;\n" +
           "  scgi_temp_path" + temp + "scgi;\n  root " + dir_ + "/www;\n" +
           "  server {\n" + listen + server_lines_ + "  }\n}\n";
  }

  int port_;
  bool tls_;
  std::string server_lines_;
  pid_t pid_ = -1;
  std::string dir_;
  bool ready_ = false;
};

}  // namespace corvanebench
