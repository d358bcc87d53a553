// CInternetFtp over the platform FTP session: active-mode connections and transfers that go on
// after a failure.
#include "wirelane/ftp/CInternetFtp.h"

#include <vector>

#include "platform/FtpSession.h"
#include "sealvault/Debug.h"
#include "wirelane/ftp/FtpMatchesInternal.h"

using corvane::platform::FtpSession;

namespace {

constexpr const char* kTag = "Internet";

// Maps a null text to an empty one, so null credentials become an empty user and password, and a
// null server can still be printed in the log.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

CInternetFtp::CInternetFtp(const char* user, const char* password)
    : user_(Text(user)), password_(Text(password)) {}

CInternetFtp::~CInternetFtp() = default;

bool CInternetFtp::OpenConnection(const char* server, int port) {
  Debug debug("CInternetFtp::OpenConnection");
  // The session is made and configured only on the first call; later calls reuse it with its proxy
  // from the environment and its active data mode.
  if (!session_) {
    session_ = corvane::platform::MakeFtpSession();
    session_->SetProxy(FtpSession::ProxyMode::kEnvironment);
    session_->SetDataMode(FtpSession::DataMode::kActive);
  }
  // A null server is refused before the session is asked to connect, and the session's last error
  // is printed only when a connect was actually attempted.
  if (server == nullptr || !session_->Connect(server, port, user_, password_)) {
    debug.logerror(kTag, 51, "CInternetFtp::OpenConnection - Failed in connecting to %s.\n",
                   Text(server));
    if (server != nullptr) debug.print("%s\n", session_->LastError().c_str());
  }
  // The result is the session's own connection state, not the value Connect returned.
  return session_->IsConnected();
}

bool CInternetFtp::GetFile(const char* remote, const char* local, unsigned long /*attributes*/) {
  // Without a session, a connection or both paths, this returns false without logging anything.
  if (!session_ || !session_->IsConnected() || remote == nullptr || local == nullptr) return false;
  Debug debug("CInternetFtp::GetFile");
  if (!corvane::ftp::HasWildcard(remote))
    return session_->Download(remote, std::string(local), FtpSession::TransferType::kBinary);
  std::vector<corvane::ftp::Match> matches;
  if (!corvane::ftp::RemoteMatches(*session_, remote, &matches)) {
    debug.logerror(kTag, 84, "Error listing %s - %s\n", remote, session_->LastError().c_str());
    return false;
  }
  std::string remoteFolder, ignored;
  corvane::ftp::SplitPath(remote, &remoteFolder, &ignored);
  bool all = true;
  // Every match is attempted even after a failure; all turns false on any unsafe name or failed
  // download, so one bad file makes the whole call false while the other files still arrive. local
  // is used as the destination folder exactly as given.
  for (const corvane::ftp::Match& match : matches) {
    const std::string name = corvane::ftp::JoinPath(remoteFolder, match.name);
    if (!match.safe) {
      debug.logerror(kTag, 84, "Refused the unsafe name \"%s\" from the server listing\n",
                     corvane::ftp::Printable(match.name).c_str());
      all = false;
      continue;
    }
    const std::string target = corvane::ftp::JoinPath(local, match.name);
    if (session_->Download(name, target, FtpSession::TransferType::kBinary)) {
      debug.print("Get file %s to %s\n", name.c_str(), target.c_str());
    } else {
      debug.logerror(kTag, 84, "CInternetFtp::GetFile - Error geting file %s.\n", target.c_str());
      all = false;
    }
  }
  return all;
}

bool CInternetFtp::PutFile(const char* local, const char* remote, unsigned long flags) {
  if (!session_ || !session_->IsConnected() || remote == nullptr || local == nullptr) return false;
  Debug debug("CInternetFtp::PutFile");
  const FtpSession::TransferType type = corvane::ftp::TransferTypeOf(flags);
  // Without a wildcard, local and remote are passed through as file paths; with one, remote is
  // taken as the destination folder and each matching local name is joined onto it.
  if (!corvane::ftp::HasWildcard(local)) return session_->Upload(local, remote, type);
  std::vector<std::string> names;
  if (!corvane::ftp::LocalMatches(local, &names)) {
    debug.logerror(kTag, 118, "Error listing local files %s\n", local);
    return false;
  }
  std::string localFolder, ignored;
  corvane::ftp::SplitPath(local, &localFolder, &ignored);
  bool all = true;
  for (const std::string& name : names) {
    const std::string target = corvane::ftp::JoinPath(remote, name);
    if (session_->Upload(corvane::ftp::JoinPath(localFolder, name), target, type)) {
      debug.print("Put file %s to %s\n", name.c_str(), target.c_str());
    } else {
      debug.logerror(kTag, 118, "CInternetFtp::PutFile - Error putting file %s.\n", target.c_str());
      all = false;
    }
  }
  return all;
}
