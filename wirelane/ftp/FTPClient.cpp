// FTPClient over the platform FTP session: transfers, folders, listings and raw commands.
#include "wirelane/ftp/FTPClient.h"

#include <cerrno>

#include "common/IOStream.h"
#include "platform/FtpPathInternal.h"
#include "platform/FtpSession.h"
#include "platform/SystemError.h"
#include "sealvault/Debug.h"
#include "wirelane/ftp/FtpMatchesInternal.h"
#include "wirelane/http/DownloadTargetInternal.h"

using corvane::platform::FtpSession;

namespace {

constexpr const char* kTag = "FTPClientImp";

// Null texts become empty ones, both for log lines and for an empty user or password.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

FTPClient::FTPClient(const char* proxy) {
  Debug debug("FTPClient::FTPClient");
  auto session = corvane::platform::MakeFtpSession();
  if (proxy != nullptr) {
    const std::string text = proxy;
    // An empty proxy text, or one holding a space, tab or line break, returns before session_ is
    // set, so the client stays without a session and every later operation fails.
    if (text.empty() || text.find_first_of(" \t") != std::string::npos ||
        corvane::platform::HasLineBreak(text)) {
      debug.logerror(kTag, 15, "Error initialize WinInet, %s\n", "invalid proxy address");
      return;
    }
    session->SetProxy(FtpSession::ProxyMode::kNamed, text);
  } else {
    session->SetProxy(FtpSession::ProxyMode::kDirect);
  }
  // Passive is only the starting data mode; SetPassive can change it before Connect.
  session->SetDataMode(FtpSession::DataMode::kPassive);
  // session_ is set only here, after the proxy text was accepted.
  session_ = std::move(session);
}

FTPClient::~FTPClient() = default;

void FTPClient::SetTimeouts(long connectMs, long responseMs) {
  if (!session_) return;
  FtpSession::Timeouts timeouts;
  // Zero and negative values both become 0.
  timeouts.connectMs = connectMs > 0 ? connectMs : 0;
  timeouts.responseMs = responseMs > 0 ? responseMs : 0;
  // The low-speed limit is the response limit rounded up to whole seconds: 1500 ms gives (1500 +
  // 999) / 1000 = 2 and 1000 ms gives 1. With no response limit it is 0 as well.
  timeouts.lowSpeedSeconds = responseMs > 0 ? (responseMs + 999) / 1000 : 0;
  session_->SetTimeouts(timeouts);
}

void FTPClient::SetPassive(bool passive) {
  if (session_)
    session_->SetDataMode(passive ? FtpSession::DataMode::kPassive : FtpSession::DataMode::kActive);
}

void FTPClient::SetProgress(std::function<void(uint64_t done, uint64_t total)> progress) {
  if (session_) session_->SetProgress(std::move(progress));
}

// connected_ is set only by a successful Connect, and the session must still report a connection,
// so a dropped connection also counts as not connected.
bool FTPClient::Connected() const { return session_ && connected_ && session_->IsConnected(); }

bool FTPClient::Connect(const char* server, int port, const char* user, const char* password) {
  Debug debug("FTPClient::Connect");
  // Both flags are cleared first, so a failed reconnect leaves the client not connected, and the
  // next GetNextFileName lists the folder again instead of continuing an earlier listing.
  listing_open_ = false;
  connected_ = false;
  // For example, port 0 or -5 becomes 21 before it is used or logged.
  if (port < 1) port = 21;
  if (!session_) {
    debug.logerror(kTag, 48, "Error connect to %s:%d - %s\n", Text(server), port, "no session");
    return false;
  }
  if (server == nullptr || !session_->Connect(server, port, Text(user), Text(password))) {
    debug.logerror(kTag, 48, "Error connect to %s:%d - %s\n", Text(server), port,
                   server == nullptr ? "no server named" : session_->LastError().c_str());
    return false;
  }
  connected_ = true;
  return true;
}

bool FTPClient::GetFile(const char* remote, const char* local, unsigned long flags) {
  Debug debug("FTPClient::GetFile");
  // Null paths get the same "not connected" message as a missing connection.
  if (!Connected() || remote == nullptr || local == nullptr) {
    debug.logerror(kTag, 100, "FTPClient::GetFile failed, not connected.\n");
    return false;
  }
  const FtpSession::TransferType type = corvane::ftp::TransferTypeOf(flags);
  if (!corvane::ftp::HasWildcard(remote)) {
    if (session_->Download(remote, std::string(local), type)) return true;
    debug.logerror(kTag, 93, "Error transfer remote file %s to %s - %s\n", remote, local,
                   session_->LastError().c_str());
    return false;
  }
  std::vector<corvane::ftp::Match> matches;
  if (!corvane::ftp::RemoteMatches(*session_, remote, &matches)) {
    debug.logerror(kTag, 84, "Error listing %s - %s\n", remote, session_->LastError().c_str());
    return false;
  }
  // For local, only the folder is used: "out/x.dat" sends each match into "out", and a local path
  // without "/" gives an empty folder, so JoinPath leaves the bare name and files land in the
  // current folder.
  std::string remoteFolder, pattern, localFolder, ignored;
  corvane::ftp::SplitPath(remote, &remoteFolder, &pattern);
  corvane::ftp::SplitPath(local, &localFolder, &ignored);
  // Matches arrive sorted by name; the loop stops at the first unsafe name or failed download, and
  // files fetched before that stay in place.
  for (const corvane::ftp::Match& match : matches) {
    const std::string target = corvane::ftp::JoinPath(localFolder, match.name);
    if (!match.safe) {
      debug.logerror(kTag, 84, "Refused the unsafe name \"%s\" from the server listing\n",
                     corvane::ftp::Printable(match.name).c_str());
      return false;
    }
    const std::string name = corvane::ftp::JoinPath(remoteFolder, match.name);
    if (!session_->Download(name, target, type)) {
      debug.logerror(kTag, 84, "FTPClient::GetFile - Error geting file %s.\n", target.c_str());
      return false;
    }
    debug.print("Get file %s to %s\n", name.c_str(), target.c_str());
  }
  return true;
}

bool FTPClient::GetFile(const char* remote, IOStream* out, unsigned long flags) {
  Debug debug("FTPClient::GetFile");
  if (!Connected() || remote == nullptr || out == nullptr) {
    debug.logerror(kTag, 100, "FTPClient::GetFile failed, not connected.\n");
    return false;
  }
  const FtpSession::Sink sink = [out](const char* data, size_t size) {
    // Comparing the stream's count with the chunk size reports a partial write as false to the
    // session.
    return out->WriteStream(data, static_cast<unsigned long>(size)) == size;
  };
  if (session_->Download(remote, sink, corvane::ftp::TransferTypeOf(flags))) return true;
  debug.logerror(kTag, 93, "Error transfer remote file %s to %s - %s\n", remote, "a stream",
                 session_->LastError().c_str());
  return false;
}

bool FTPClient::PutFile(const char* local, const char* remote, unsigned long flags) {
  Debug debug("FTPClient::PutFile");
  if (!Connected() || remote == nullptr || local == nullptr) {
    debug.logerror(kTag, 145, "FTPClient::PutFile failed, not connected.\n");
    return false;
  }
  const FtpSession::TransferType type = corvane::ftp::TransferTypeOf(flags);
  if (!corvane::ftp::HasWildcard(local)) {
    if (session_->Upload(local, remote, type)) return true;
    debug.logerror(kTag, 138, "Error transfer local file %s to %s - %s.\n", local, remote,
                   session_->LastError().c_str());
    return false;
  }
  std::vector<std::string> names;
  if (!corvane::ftp::LocalMatches(local, &names)) {
    debug.logerror(kTag, 129, "Error listing local files %s\n", local);
    return false;
  }
  // Only the folders of both paths are used, so remote "in/x" sends each local match into "in"
  // under its local name.
  std::string localFolder, remoteFolder, ignored;
  corvane::ftp::SplitPath(local, &localFolder, &ignored);
  corvane::ftp::SplitPath(remote, &remoteFolder, &ignored);
  // Uploads go in sorted name order and stop at the first failure, leaving earlier uploads on the
  // server.
  for (const std::string& name : names) {
    const std::string target = corvane::ftp::JoinPath(remoteFolder, name);
    if (!session_->Upload(corvane::ftp::JoinPath(localFolder, name), target, type)) {
      debug.logerror(kTag, 129, "FTPClient::PutFile - Error putting file %s.\n", target.c_str());
      return false;
    }
    debug.print("Put file %s to %s\n", target.c_str(), name.c_str());
  }
  return true;
}

bool FTPClient::SetCurrentDirectoryA(const char* directory) {
  Debug debug("FTPClient::SetCurrentDirectory");
  if (!Connected() || directory == nullptr) {
    debug.logerror(kTag, 162, "FTPClient::SetCurrentDirectory failed, not connected.\n");
    return false;
  }
  if (session_->ChangeFolder(directory)) return true;
  debug.logerror(kTag, 156, "Error set current directory to %s - %s\n", directory,
                 session_->LastError().c_str());
  return false;
}

bool FTPClient::CreateDirectoryA(const char* directory) {
  Debug debug("FTPClient::CreateDirectory");
  if (!Connected() || directory == nullptr) {
    debug.logerror(kTag, 291, "FTPClient::CreateDirectory failed, not connected.\n");
    return false;
  }
  if (session_->MakeFolder(directory)) return true;
  debug.logerror(kTag, 285, "Error CreateDirectory  %s - %s\n", directory,
                 session_->LastError().c_str());
  return false;
}

bool FTPClient::RenameFile(const char* from, const char* to) {
  Debug debug("FTPClient::RenameFile");
  if (!Connected() || from == nullptr || to == nullptr) {
    debug.logerror(kTag, 233, "FTPClient::RenameFile failed, not connected.\n");
    return false;
  }
  if (session_->Rename(from, to)) return true;
  debug.logerror(kTag, 227, "Error rename file %s to %s - %s\n", from, to,
                 session_->LastError().c_str());
  return false;
}

bool FTPClient::DeleteFileA(const char* path) {
  Debug debug("FTPClient::DeleteFile");
  if (!Connected() || path == nullptr) {
    debug.logerror(kTag, 274, "FTPClient::DeleteFile failed, not connected.\n");
    return false;
  }
  if (!corvane::ftp::HasWildcard(path)) {
    if (session_->Delete(path)) return true;
    debug.logerror(kTag, 267, "Error delete file %s - %s\n", path, session_->LastError().c_str());
    return false;
  }
  std::vector<corvane::ftp::Match> matches;
  if (!corvane::ftp::RemoteMatches(*session_, path, &matches)) {
    debug.logerror(kTag, 258, "Error listing %s - %s\n", path, session_->LastError().c_str());
    return false;
  }
  std::string folder, ignored;
  corvane::ftp::SplitPath(path, &folder, &ignored);
  for (const corvane::ftp::Match& match : matches) {
    // A name that is not a plain name could reach outside the folder listed.
    const std::string name = corvane::ftp::JoinPath(folder, match.name);
    // Printable replaces control characters, so a name from the server cannot break the log line.
    debug.print("Deleting file %s\n", corvane::ftp::Printable(name).c_str());
    // An unsafe name fails the whole call before any delete of it is sent; files deleted earlier
    // in the loop stay deleted.
    if (!match.safe || !session_->Delete(name)) {
      debug.logerror(kTag, 258, "FTPClient::DeleteFile - Error deleting file %s.\n",
                     corvane::ftp::Printable(name).c_str());
      return false;
    }
  }
  return true;
}

const char* FTPClient::GetNextFileName(const char* /*pattern*/) {
  Debug debug("FTPClient::GetNextFileName");
  // text_ is cleared at the start of every call, so the name returned by the previous call is no
  // longer held.
  text_.clear();
  // A pass lists the current folder once (an empty folder argument) and caches only the names;
  // later calls hand them out by the index listed_.
  if (!listing_open_) {
    std::vector<FtpSession::Entry> entries;
    if (!Connected() || !session_->List("", &entries)) {
      debug.logerror(kTag, 184, "Error in FindFristFile - %s\n",
                     Connected() ? session_->LastError().c_str() : "not connected");
      return nullptr;
    }
    listing_.clear();
    for (auto& entry : entries) listing_.push_back(std::move(entry.name));
    listed_ = 0;
    listing_open_ = true;
  }
  if (listed_ < listing_.size()) {
    // Copying into text_ keeps the returned pointer valid until the next call, even after listing_
    // is cleared at the end of the pass.
    text_ = listing_[listed_++];
    return text_.c_str();
  }
  debug.print("FTPClient::GetNextFileName: No more files.\n");
  // Reaching the end closes the pass, so the next call lists the folder again; an empty folder
  // gives null on the first call.
  listing_open_ = false;
  listing_.clear();
  return nullptr;
}

bool FTPClient::SendCommand(const char* command, unsigned long /*flags*/, const char* outputPath) {
  Debug debug("FTPClient::SendCommand");
  if (!Connected() || command == nullptr) {
    debug.logerror(kTag, 344, "FTPClient::SendCommand failed, not connected.\n");
    return false;
  }
  // An empty path is treated like null: the command is sent without a data sink.
  if (outputPath == nullptr || *outputPath == '\0') {
    if (session_->Command(command, nullptr)) return true;
    debug.logerror(kTag, 304, "Error execute FTP command  %s - %s\n",
                   corvane::ftp::Printable(command).c_str(), session_->LastError().c_str());
    return false;
  }
  // The data arrives while the command runs, so the file is made first; it
  // replaces an earlier file only once the whole output arrived.
  corvane::http::DownloadTarget file(outputPath);
  if (!file.IsOpen()) {
    debug.logerror(kTag, 334, "Error opening file %s - %s\n", outputPath,
                   corvane::platform::SystemErrorText(errno).c_str());
    return false;
  }
  // Command returns false both when the server fails and when the sink refuses data; this flag
  // lets the log tell a local write error apart from a failed command.
  bool writeFailed = false;
  const FtpSession::Sink sink = [&](const char* data, size_t size) {
    // The flag holds the result of the latest chunk; a short write sets it, and the false return
    // goes back to the session.
    writeFailed = file.WriteStream(data, static_cast<unsigned long>(size)) != size;
    return !writeFailed;
  };
  if (!session_->Command(command, &sink)) {
    if (writeFailed) {
      debug.logerror(kTag, 326, "Error writting into file %s - %s\n", outputPath,
                     session_->LastError().c_str());
    } else {
      debug.logerror(kTag, 304, "Error execute FTP command  %s - %s\n",
                     corvane::ftp::Printable(command).c_str(), session_->LastError().c_str());
    }
    return false;
  }
  // A failed commit is logged as a write error with a fixed reason instead of a session error.
  if (!file.Commit()) {
    debug.logerror(kTag, 326, "Error writting into file %s - %s\n", outputPath,
                   "cannot complete the file");
    return false;
  }
  debug.print("Finished reading command output file.\n");
  return true;
}
