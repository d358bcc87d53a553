// FTPClient: an FTP client in passive mode, optionally through an HTTP proxy, with wildcard
// transfers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wirelane/WirelaneExport.h"
#include "wirelane/ftp/FtpTransferFlags.h"

class IOStream;

namespace corvane::platform {
class FtpSession;
}

// One client holds one session and at most one connection (a new Connect
// replaces it). Every operation blocks on the caller's thread; one thread
// uses a client at a time. Failures are logged (tag "FTPClientImp") and
// reported by the result; nothing throws. Texts given are copied; the text
// returned by GetNextFileName belongs to the client.
//
// Paths use "/"; a remote path without a leading "/" is relative to the
// current remote folder. Transfer flags (FtpTransferFlags.h): kTransferAscii
// (text with local LF line ends), anything else binary; the top bit (reload)
// is accepted and has no effect. CR, LF or NUL in any text sent to the server fail the operation.
//
// Wildcards ('*', '?') act in the last segment of a path; "*.*" matches
// every name. A wildcard transfer stops at the first failure and succeeds
// only when every matching file went through (nothing matching is a
// success). Names from a server listing become local file names only when
// they are plain names (no "/", "\", control characters, not "." or ".."):
// any other counts as a failed file.
class WIRELANE_API FTPClient {
 public:
  // proxy: an HTTP proxy "host:port" reached through a CONNECT tunnel, or
  // null for a direct connection. An unusable proxy text leaves the client
  // without a session (logged "Error initialize WinInet, ..."), and every
  // Connect fails.
  explicit FTPClient(const char* proxy = nullptr);
  // Ends the listing and the connection.
  ~FTPClient();
  FTPClient(const FTPClient&) = delete;
  FTPClient& operator=(const FTPClient&) = delete;

  // Limits for later operations, in milliseconds (0: no limit): connect
  // bounds reaching the server and logging in; response bounds each wait for
  // a server reply and the time a transfer may go without moving a byte.
  // The defaults are 30 and 60 seconds.
  void SetTimeouts(long connectMs, long responseMs);

  // Data connections for the following Connect: passive (the default; the
  // client connects to the server) or active (the server connects back).
  void SetPassive(bool passive);
  // Called during transfers with the bytes moved so far and the total (0
  // when unknown), on the caller's thread; empty for none.
  void SetProgress(std::function<void(uint64_t done, uint64_t total)> progress);

  // Connects in passive mode and logs in; port below 1 means 21. False (logged)
  // when the server cannot be reached or refuses the login.
  bool Connect(const char* server, int port, const char* user, const char* password);

  // Fetches remote into the local file local, or for a wildcard each matching
  // remote file into local's folder under its remote name. A local file is
  // replaced only by a complete download.
  bool GetFile(const char* remote, const char* local, unsigned long flags);
  // Fetches one remote file (no wildcard) into out, which stays owned by the
  // caller. Bytes already written stay written when the transfer fails
  // (logged as GetFile does).
  bool GetFile(const char* remote, IOStream* out, unsigned long flags);
  // Sends local to remote, or for a wildcard each matching local file into
  // remote's folder under its local name.
  bool PutFile(const char* local, const char* remote, unsigned long flags);

  // Enters a remote folder (the current one stays when that fails).
  bool SetCurrentDirectoryA(const char* directory);
  bool CreateDirectoryA(const char* directory);
  bool RenameFile(const char* from, const char* to);
  // Deletes one remote file, or every file matching a wildcard.
  bool DeleteFileA(const char* path);

  // The next name in the current remote folder (files and folders, without
  // "." and ".."), or null at the end, after which the next call lists the
  // folder again. pattern is not used: the listing always holds every name.
  // The text stays valid until the next call.
  const char* GetNextFileName(const char* pattern);

  // Sends a raw command. Without an output path (null or empty) the command
  // needs a positive reply. With one, the command runs over a data
  // connection (LIST, NLST, RETR x) and its data replaces the file there.
  bool SendCommand(const char* command, unsigned long flags, const char* outputPath);

 private:
  bool Connected() const;

  std::unique_ptr<corvane::platform::FtpSession> session_;
  bool connected_ = false;
  std::vector<std::string> listing_;
  size_t listed_ = 0;
  bool listing_open_ = false;
  std::string text_;
};
