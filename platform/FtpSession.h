// FtpSession: a synchronous FTP connection standing in for the platform's FTP service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// One object carries one FTP connection to one server: Connect logs in (a
// wrong user or password fails there), and every later operation goes over
// the same control connection, which is reopened and logged in again when
// the server dropped it. Every call blocks on the caller's thread and is
// bounded by the time-outs; an object is used by one thread at a time.
//
// Paths: "/" separates folders; a path starting with "/" is absolute, any
// other is relative to the current folder (CurrentFolder), which starts at
// the folder the server puts the user in. "." and ".." segments are resolved
// here where the path allows it. Names reach the server exactly as given
// (blanks, '#', '?', '%', ';' and non-ASCII bytes included).
//
// Text that would reach the control connection (host, user, password, paths,
// commands) must not hold CR, LF or NUL: such calls fail before anything is
// sent. The password never appears in LastError or any other text.
//
// Failures return false and leave a readable text in LastError and a number
// in LastErrorCode (the library's code; 0 when none); nothing throws.
class FtpSession {
 public:
  enum class ProxyMode {
    kEnvironment,  // ftp_proxy / all_proxy / no_proxy, as the user set them
    kDirect,       // never a proxy
    kNamed,        // the HTTP proxy given, reached through a CONNECT tunnel
  };
  enum class DataMode { kPassive, kActive };
  // Binary moves bytes unchanged. Ascii asks the server for TYPE A and
  // stores downloaded text with LF line ends (CR LF from the wire become LF).
  enum class TransferType { kBinary, kAscii };

  // Time-outs; 0 means "no limit".
  struct Timeouts {
    long connectMs = 30000;        // name resolution, TCP connect and login
    long responseMs = 60000;       // each wait for a server reply
    long lowSpeedSeconds = 60;     // a transfer slower than lowSpeedBytes a
    long lowSpeedBytes = 1;        // second for this long is abandoned
  };

  struct Entry {
    std::string name;
    bool folder = false;  // known only from MLSD listings; NLST names are files
  };

  // Called during transfers with the bytes moved so far and the total (0 when
  // unknown). Runs on the caller's thread.
  using Progress = std::function<void(uint64_t done, uint64_t total)>;
  // Receives downloaded bytes; false stops the transfer (which then fails).
  using Sink = std::function<bool(const char* data, size_t size)>;

  virtual ~FtpSession() = default;

  // Settings used by the following Connect (and its reconnections).
  // proxy is "host:port" or "http://host:port" for kNamed.
  virtual void SetProxy(ProxyMode mode, std::string_view proxy = {}) = 0;
  virtual void SetDataMode(DataMode mode) = 0;
  virtual void SetTimeouts(const Timeouts& timeouts) = 0;
  // Replaces the progress callback (empty: none).
  virtual void SetProgress(Progress progress) = 0;

  // Drops any earlier connection, connects and logs in. port below 1 means
  // 21; an empty user logs in as "anonymous". False when the server cannot be
  // reached or refuses the login.
  virtual bool Connect(std::string_view host, int port, std::string_view user,
                       std::string_view password) = 0;
  // Whether Connect succeeded and Close was not called since.
  virtual bool IsConnected() const = 0;
  // Ends the connection (QUIT); settings stay.
  virtual void Close() = 0;

  // Enters folder (checked on the server with CWD); the current folder stays
  // as it was when that fails.
  virtual bool ChangeFolder(std::string_view folder) = 0;
  // The current folder as a path ("" for the login folder, "/a/b" absolute,
  // "a/b" relative to the login folder).
  virtual const std::string& CurrentFolder() const = 0;
  // Whether the server offers MLSD (from its FEAT reply at Connect).
  virtual bool HasMachineListing() const = 0;
  // The names in folder ("" for the current folder) without "." and "..":
  // by MLSD when the server offers it, else by NLST. entries is replaced.
  virtual bool List(std::string_view folder, std::vector<Entry>* entries) = 0;

  // Fetches remote into the local file localPath. The bytes go to a new
  // temporary file in the same folder that replaces localPath only when the
  // whole file arrived; on failure localPath is left as it was.
  virtual bool Download(std::string_view remote, const std::string& localPath,
                        TransferType type) = 0;
  // Fetches remote into sink.
  virtual bool Download(std::string_view remote, const Sink& sink, TransferType type) = 0;
  // Stores the local file localPath as remote, replacing a remote file.
  virtual bool Upload(const std::string& localPath, std::string_view remote,
                      TransferType type) = 0;

  virtual bool Rename(std::string_view from, std::string_view to) = 0;
  virtual bool Delete(std::string_view path) = 0;
  virtual bool MakeFolder(std::string_view folder) = 0;
  virtual bool RemoveFolder(std::string_view folder) = 0;
  // Sends a raw command in the current folder. Without sink the command only
  // needs a positive reply (below 400). With sink it is sent in place of a
  // listing command over a data connection ("LIST -a", "NLST", "RETR x") and
  // the data goes to sink.
  virtual bool Command(std::string_view command, const Sink* sink) = 0;
  // The last reply line of the server ("250 OK"), for logs.
  virtual const std::string& LastReply() const = 0;

  virtual const std::string& LastError() const = 0;
  virtual int LastErrorCode() const = 0;
};

// An FTP session carried by libcurl. Never null.
std::unique_ptr<FtpSession> MakeFtpSession();

}  // namespace corvane::platform
