// CInternetFtp: a reduced FTP client with stored credentials, active-mode connections and wildcard
// transfers.
#pragma once

#include <memory>
#include <string>

#include "wirelane/WirelaneExport.h"
#include "wirelane/ftp/FtpTransferFlags.h"

namespace corvane::platform {
class FtpSession;
}

// The session is made by the first OpenConnection (proxies from the
// environment: ftp_proxy, all_proxy, no_proxy); every OpenConnection makes a
// new connection in active mode (the server connects back for data). Every
// operation blocks on the caller's thread; one thread uses an object at a
// time. Operations without a connection fail silently; others log failures
// (tag "Internet") and report them by the result; nothing throws.
//
// Paths use "/". Wildcards ('*', '?') act in the last segment; "*.*"
// matches every name. A wildcard transfer attempts every matching file and
// succeeds only when all went through (nothing matching is a success).
// Names from a server listing become local file names only when they are
// plain names; any other counts as a failed file. A local file is replaced
// only by a complete download.
class WIRELANE_API CInternetFtp {
 public:
  // user and password are copied; null means empty (anonymous login).
  CInternetFtp(const char* user, const char* password);
  // Ends the connection.
  virtual ~CInternetFtp();
  CInternetFtp(const CInternetFtp&) = delete;
  CInternetFtp& operator=(const CInternetFtp&) = delete;

  // Connects and logs in; port below 1 means 21. Returns whether a
  // connection exists (failure logged "CInternetFtp::OpenConnection - Failed
  // in connecting to <server>.").
  bool OpenConnection(const char* server, int port);
  // Fetches remote into the file local in binary mode, or for a wildcard each
  // matching remote file into the folder local. attributes (file attribute
  // bits of other systems) are accepted and not used: new files get the mode
  // the umask gives.
  bool GetFile(const char* remote, const char* local, unsigned long attributes);
  // Sends local to remote, or for a wildcard each matching local file into
  // the remote folder remote. flags kTransferAscii (1): ASCII,
  // otherwise binary.
  bool PutFile(const char* local, const char* remote, unsigned long flags);

 private:
  std::unique_ptr<corvane::platform::FtpSession> session_;
  std::string user_;
  std::string password_;
};
