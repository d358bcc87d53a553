// EmbeddedFtpServer: the demo's FTP peer, a folder served over a loopback control connection.
#include "EmbeddedFtpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/FileDescriptor.h"

namespace corvanetool {

using corvane::platform::FileDescriptor;

namespace {

constexpr int kPollSliceMs = 100;     // how often waits look at the stop flag
constexpr int kIdleLimitMs = 30'000;  // a silent control connection is dropped
constexpr int kDataWaitMs = 10'000;   // a data connection not opened in time fails
constexpr size_t kLineLimit = 1024;   // longer command lines end the session

// A listening TCP socket on a free loopback port, or -1.
int ListenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// Waits until fd is readable; false when the limit passed or stop was set.
bool WaitReadable(int fd, int limitMs, const std::atomic<bool>& stop) {
  // Counts poll slices rather than measured time, so a 10,000 ms limit means up to 100 polls of
  // 100 ms, and stop is seen within about one slice. Any event poll reports, including a hang-up
  // or error, returns true; the caller's following recv or accept then sees it.
  for (int waited = 0; waited < limitMs && !stop; waited += kPollSliceMs) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, kPollSliceMs) == 1) return true;
  }
  return false;
}

// Sends to a client that stops reading give up after a while instead of
// holding the server (and the demo waiting to stop it).
int LimitSends(int fd) {
  if (fd >= 0) {
    // kDataWaitMs / 1000 gives a 10 second send timeout. A negative fd passes through unchanged,
    // so accept4 results can be wrapped directly.
    const timeval limit{kDataWaitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Partial sends loop
    // on the rest, and any zero or negative result, a send timeout included, ends with false.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

}  // namespace

// One control connection: its login, current folder and passive listener.
class EmbeddedFtpServer::Session {
 public:
  Session(const EmbeddedFtpServer& server, int control)
      : server_(server), control_(control), root_(server.root_) {}

  // Each pass reads one line and splits it at the first space. Only the verb is uppercased; the
  // argument keeps its case and any further spaces. For example, "retr My File.txt" gives verb
  // RETR and argument "My File.txt", and a line without a space gives an empty argument.
  void Serve() {
    Reply("220 Corvane demo FTP server ready");
    for (;;) {
      const std::optional<std::string> line = ReadLine();
      if (!line) return;
      const size_t blank = line->find(' ');
      std::string verb = line->substr(0, blank);
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::string argument = blank == std::string::npos ? "" : line->substr(blank + 1);
      // Handled here rather than in Answer because it ends the session even when the reply was
      // sent.
      if (verb == "QUIT") {
        Reply("221 Goodbye.");
        return;
      }
      if (!Answer(verb, argument)) return;
    }
  }

 private:
  // False when the session must end.
  bool Answer(const std::string& verb, const std::string& argument) {
    if (verb == "USER") {
      user_ = argument;
      // A new USER always drops the login, so PASS must follow it again.
      loggedIn_ = false;
      return Reply("331 Password required for " + argument + ".");
    }
    if (verb == "PASS") {
      loggedIn_ = user_ == server_.user_ && argument == server_.password_;
      return Reply(loggedIn_ ? "230 Logged in." : "530 Login incorrect.");
    }
    // A multi-line reply: "211-" opens it and the line starting "211 " closes it.
    if (verb == "FEAT")
      return Reply("211-Features:\r\n MLST type*;size*;\r\n SIZE\r\n EPSV\r\n211 End");
    if (verb == "SYST") return Reply("215 UNIX Type: L8");
    if (verb == "NOOP" || verb == "TYPE" || verb == "OPTS") return Reply("200 OK.");
    // Every command above this line is answered without a login; all those below need a successful
    // PASS.
    if (!loggedIn_) return Reply("530 Please log in first.");
    if (verb == "PWD") return Reply("257 \"" + cwd_ + "\" is the current folder.");
    if (verb == "CWD") return ChangeFolder(argument);
    if (verb == "CDUP") return ChangeFolder("..");
    // EPSV reports only the port. PASV splits it into high and low bytes, so port 50000 is sent as
    // 195,80 (195 * 256 + 80).
    if (verb == "EPSV" || verb == "PASV") return OpenPassive(verb == "EPSV");
    if (verb == "SIZE") return SizeOf(argument);
    if (verb == "RETR") return SendFile(argument);
    if (verb == "STOR") return ReceiveFile(argument);
    if (verb == "MLSD") return SendListing(argument, Listing::kMachine);
    if (verb == "NLST") return SendListing(argument, Listing::kNames);
    // Options of ls ("LIST -a") are not paths; they list the current folder.
    if (verb == "LIST") return SendListing(argument[0] == '-' ? "" : argument, Listing::kLong);
    if (verb == "DELE" || verb == "RMD" || verb == "MKD") return ChangeEntry(verb, argument);
    return Reply("502 " + verb + " is not implemented here.");
  }

  // The CRLF is appended here. A false result means the control connection failed, and every
  // command handler passes that back so Serve ends.
  bool Reply(const std::string& text) { return SendAll(control_, text + "\r\n"); }

  // A command line without its line end, or nothing when the client left,
  // stayed silent too long, sent an over-long line, or the server stops.
  std::optional<std::string> ReadLine() {
    // Bytes after the first line end stay in pending_ for the next call, so several commands
    // arriving in one read are answered one by one. The length limit is checked only while no line
    // end is buffered.
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (pending_.size() > kLineLimit) return std::nullopt;
      if (!WaitReadable(control_, kIdleLimitMs, server_.stop_)) return std::nullopt;
      char buffer[512];
      const ssize_t got = ::recv(control_, buffer, sizeof buffer, 0);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

  // The folder path (always starting with "/") that argument names from the
  // current folder, or nothing when it would climb above the root.
  std::optional<std::string> Virtual(const std::string& argument) const {
    // open and rename take C strings, which would end at an embedded NUL and name a different
    // path.
    if (argument.find('\0') != std::string::npos) return std::nullopt;
    std::vector<std::string> segments;
    // rfind('/', 0) == 0 tests for a leading slash. Such paths start from the root; others are
    // joined to cwd_.
    const std::string whole = argument.rfind('/', 0) == 0 ? argument : cwd_ + "/" + argument;
    size_t start = 0;
    // The <= bound also handles the final segment after the last slash. For example, cwd "/a" with
    // "../b/./c" gives whole "/a/../b/./c", then segments [a], [], [b], [b, c], so the result is
    // "/b/c". ".." at "/" fails.
    while (start <= whole.size()) {
      const size_t slash = std::min(whole.find('/', start), whole.size());
      const std::string segment = whole.substr(start, slash - start);
      if (segment == "..") {
        if (segments.empty()) return std::nullopt;
        segments.pop_back();
      } else if (!segment.empty() && segment != ".") {
        segments.push_back(segment);
      }
      start = slash + 1;
    }
    std::string path;
    for (const std::string& segment : segments) path += "/" + segment;
    return path.empty() ? "/" : path;
  }

  std::optional<std::filesystem::path> Real(const std::string& argument) const {
    const std::optional<std::string> path = Virtual(argument);
    if (!path) return std::nullopt;
    // Virtual "/" maps to root_ itself; every other path is appended to it.
    return std::filesystem::path(root_ + (*path == "/" ? "" : *path));
  }

  bool ChangeFolder(const std::string& argument) {
    const std::optional<std::string> path = Virtual(argument);
    std::error_code error;
    if (!path || !std::filesystem::is_directory(root_ + *path, error))
      return Reply("550 " + argument + ": no such folder.");
    cwd_ = *path;
    return Reply("250 Folder changed to " + cwd_ + ".");
  }

  bool OpenPassive(bool extended) {
    int port = 0;
    // Adopt replaces any earlier listener, so each EPSV or PASV opens a fresh port.
    passive_.Adopt(ListenOnLoopback(&port));
    if (passive_.Get() < 0) return Reply("425 No data port could be opened.");
    if (extended)
      return Reply("229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
    return Reply("227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                 std::to_string(port % 256) + ")");
  }

  // The data connection the client opens to the passive listener, or -1.
  int AcceptData() {
    // Release moves the listener out of passive_, so it closes when this returns. Without a
    // preceding EPSV or PASV the result is -1, and the client has kDataWaitMs to connect.
    FileDescriptor listener(passive_.Release());  // one data connection per passive command
    if (listener.Get() < 0 || !WaitReadable(listener.Get(), kDataWaitMs, server_.stop_)) return -1;
    return LimitSends(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  bool SizeOf(const std::string& argument) {
    const auto file = Real(argument);
    std::error_code error;
    if (!file || !std::filesystem::is_regular_file(*file, error))
      return Reply("550 " + argument + ": no such file.");
    return Reply("213 " + std::to_string(std::filesystem::file_size(*file, error)));
  }

  bool SendFile(const std::string& argument) {
    const auto file = Real(argument);
    std::error_code error;
    // The regular-file test makes folders fail with 550. The file is opened before the data
    // connection is awaited, so a missing file is refused without waiting.
    FileDescriptor input(file && std::filesystem::is_regular_file(*file, error)
                             ? ::open(file->c_str(), O_RDONLY | O_CLOEXEC)
                             : -1);
    if (input.Get() < 0) return Reply("550 " + argument + ": no such file.");
    FileDescriptor data(AcceptData());
    if (data.Get() < 0) return Reply("425 No data connection.");
    if (!Reply("150 Opening data connection for " + argument + ".")) return false;
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(input.Get(), buffer, sizeof buffer);
      if (got == 0) break;
      if (got < 0 || !SendAll(data.Get(), std::string_view(buffer, static_cast<size_t>(got))))
        return Reply("426 Transfer aborted.");
    }
    // Closing the data connection first lets the client see the end of the file before the 226
    // reply.
    data.Reset();
    return Reply("226 Transfer complete.");
  }

  // The upload lands in a temporary file beside the target, renamed into
  // place only when the data connection ended normally.
  bool ReceiveFile(const std::string& argument) {
    const auto file = Real(argument);
    // An empty file name means the path names no file.
    if (!file || file->filename().empty()) return Reply("553 " + argument + ": not a file name.");
    std::string leaf = ".";
    // The temporary file is named ".<name>.upload", for example ".a.txt.upload". Its leading dot
    // keeps it out of listings.
    leaf.append(file->filename().string()).append(".upload");
    const std::string temporary = (file->parent_path() / leaf).string();
    FileDescriptor output(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (output.Get() < 0) return Reply("553 " + argument + " cannot be written.");
    FileDescriptor data(AcceptData());
    // whole tracks success throughout. Without a data connection, or if the 150 reply fails,
    // nothing is read.
    bool whole = data.Get() >= 0 && Reply("150 Ready to receive " + argument + ".");
    char buffer[64 * 1024];
    while (whole) {
      // A sender that stalls for kIdleLimitMs, or a server stop, counts as a failed upload.
      if (!WaitReadable(data.Get(), kIdleLimitMs, server_.stop_)) {
        whole = false;
        break;
      }
      const ssize_t got = ::recv(data.Get(), buffer, sizeof buffer, 0);
      // The client closing the data connection is the normal end of the upload.
      if (got == 0) break;
      // A short write or a receive error marks the upload as failed.
      whole = got > 0 && ::write(output.Get(), buffer, static_cast<size_t>(got)) == got;
    }
    // Flushed before the rename, so the name never shows a file only partly
    // on disk.
    if (whole) whole = ::fsync(output.Get()) == 0;
    // A failing close also discards the upload.
    if (!output.Reset()) whole = false;
    std::error_code error;
    // On any failure the target is left untouched and the temporary file is removed. The reply is
    // 425 when no data connection came, and 426 otherwise.
    if (!whole || ::rename(temporary.c_str(), file->c_str()) != 0) {
      std::filesystem::remove(temporary, error);
      return Reply(data.Get() < 0 ? "425 No data connection." : "426 Transfer aborted.");
    }
    return Reply("226 Transfer complete.");
  }

  enum class Listing { kNames, kMachine, kLong };

  // One listing line per entry: the bare name (NLST), facts and name (MLSD),
  // or the long form of ls (LIST), which clients read loosely.
  static std::string ListingLine(const std::filesystem::directory_entry& entry,
                                 const std::string& name, Listing kind) {
    std::error_code ignored;
    // Errors are ignored here; a failing entry is listed as a file.
    const bool folder = entry.is_directory(ignored);
    const std::string size = folder ? "0" : std::to_string(entry.file_size(ignored));
    switch (kind) {
      case Listing::kNames:
        return name + "\r\n";
      case Listing::kMachine:
        // Folders get only a type fact; files also get their size.
        return (folder ? "type=dir; " : "type=file;size=" + size + "; ") + name + "\r\n";
      case Listing::kLong:
        break;
    }
    // Permissions, owner, link count and date are fixed values; only the type letter, size and
    // name vary.
    return std::string(folder ? "drwx------" : "-rw-------") + " 1 demo demo " + size +
           " Jan  1 00:00 " + name + "\r\n";
  }

  bool SendListing(const std::string& argument, Listing kind) {
    const auto folder = Real(argument);
    std::error_code error;
    if (!folder || !std::filesystem::is_directory(*folder, error))
      return Reply("550 " + argument + ": no such folder.");
    std::string listing;
    // The listing is built before the data connection is accepted. With the error_code form, an
    // iterator that fails yields an empty listing.
    for (const auto& entry : std::filesystem::directory_iterator(*folder, error)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] == '.') continue;  // uploads in progress, hidden files
      listing += ListingLine(entry, name, kind);
    }
    FileDescriptor data(AcceptData());
    if (data.Get() < 0) return Reply("425 No data connection.");
    if (!Reply("150 Here comes the listing.")) return false;
    const bool sent = SendAll(data.Get(), listing);
    data.Reset();
    return Reply(sent ? "226 Listing sent." : "426 Transfer aborted.");
  }

  bool ChangeEntry(const std::string& verb, const std::string& argument) {
    const auto path = Real(argument);
    std::error_code error;
    bool done = false;
    // The root itself is never created or removed. MKD on an existing folder returns false and so
    // answers 550.
    if (path && *path != std::filesystem::path(root_)) {
      if (verb == "MKD")
        done = std::filesystem::create_directory(*path, error);
      else if (verb == "RMD")
        done = std::filesystem::is_directory(*path, error) && std::filesystem::remove(*path, error);
      else
        done =
            std::filesystem::is_regular_file(*path, error) && std::filesystem::remove(*path, error);
    }
    if (!done) return Reply("550 " + verb + " " + argument + " failed.");
    // The MKD reply echoes the argument as given, not the resolved path.
    return Reply(verb == "MKD" ? "257 \"" + argument + "\" created." : "250 " + verb + " done.");
  }

  const EmbeddedFtpServer& server_;
  int control_;
  std::string root_;
  // cwd_ is always a virtual path from Virtual, starting with "/".
  std::string cwd_ = "/";
  std::string user_;
  bool loggedIn_ = false;
  // pending_ holds bytes received but not yet returned as a line.
  std::string pending_;
  // passive_ holds the listener from EPSV or PASV until the next data command takes it.
  FileDescriptor passive_;
};

EmbeddedFtpServer::EmbeddedFtpServer(std::string root, std::string user, std::string password)
    : root_(std::move(root)), user_(std::move(user)), password_(std::move(password)) {}

// stop_ is set before the join so that Run and any wait inside a session end within a poll slice.
// The listener is closed only after the join, because Run still uses it.
EmbeddedFtpServer::~EmbeddedFtpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

bool EmbeddedFtpServer::Start() {
  listener_ = ListenOnLoopback(&port_);
  if (listener_ < 0) {
    error_ = "the FTP server found no free loopback port";
    return false;
  }
  // Start should be called once; the thread uses this object until the destructor joins it.
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Serves one control connection at a time; other clients wait in the listen backlog of 4 until the
// current session ends.
void EmbeddedFtpServer::Run() {
  while (!stop_) {
    if (!WaitReadable(listener_, kPollSliceMs, stop_)) continue;
    FileDescriptor control(LimitSends(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)));
    if (control.Get() < 0) continue;
    // The control socket closes when control leaves scope after Serve returns, whatever ended the
    // session.
    Session(*this, control.Get()).Serve();
  }
}

}  // namespace corvanetool
