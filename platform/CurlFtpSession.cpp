// CurlFtpSession: FtpSession over one libcurl easy handle, which keeps the control connection.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/CurlShared.h"
#include "platform/FileDescriptor.h"
#include "platform/FtpPathInternal.h"
#include "platform/FtpSession.h"  // IWYU pragma: associated
#include "platform/SystemError.h"

namespace corvane::platform {

namespace {

// Large pieces straight from the socket to the file: libcurl's 16 KB default
// moves a 10 MB file at a third of the speed.
constexpr long kTransferBufferSize = 512 * 1024;

// Longest wait between two turns of the transfer loop. libcurl 7.88 sets no
// timer while it turns an EPSV reply into a data connection, so a wait of
// its own choosing lasts a second there (a hundred small files took 200
// times as long as with curl's program).
constexpr int kMaxWaitMs = 1;
// While libcurl names no socket at all (that same step), a loopback data
// connection is ready within microseconds: the loop looks again after this
// pause instead of a whole millisecond, a bounded number of times in a row.
constexpr long kBlindPauseNs = 50'000;
constexpr int kBlindPauses = 40;

// True when libcurl names at least one socket it waits on. Descriptors past
// FD_SETSIZE are not named, so the caller bounds what it does on false.
bool WaitsOnSockets(CURLM* multi) {
  fd_set read;
  fd_set write;
  fd_set other;
  FD_ZERO(&read);
  FD_ZERO(&write);
  FD_ZERO(&other);
  int highest = -1;
  return curl_multi_fdset(multi, &read, &write, &other, &highest) != CURLM_OK || highest >= 0;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A host name or address literal as it may stand in a URL; anything else
// (blanks, '@', '/', controls) could change what the URL means.
bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Writes all of data to fd; false with errno set on failure.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

class CurlFtpSession final : public FtpSession {
 public:
  ~CurlFtpSession() override { Close(); }

  void SetProxy(ProxyMode mode, std::string_view proxy) override {
    proxyMode_ = mode;
    proxy_ = proxy;
    if (mode == ProxyMode::kNamed && proxy_.find("://") == std::string::npos)
      proxy_ = "http://" + proxy_;
  }
  void SetDataMode(DataMode mode) override { dataMode_ = mode; }
  void SetTimeouts(const Timeouts& timeouts) override { timeouts_ = timeouts; }
  void SetProgress(Progress progress) override { progress_ = std::move(progress); }

  bool Connect(std::string_view host, int port, std::string_view user,
               std::string_view password) override;
  bool IsConnected() const override { return connected_; }
  void Close() override {
    // Cleaning up the multi handle sends QUIT on the connection it keeps.
    easy_.reset();
    multi_.reset();
    connected_ = false;
    cwd_ = FtpPath();
    cwdText_.clear();
  }

  bool ChangeFolder(std::string_view folder) override;
  const std::string& CurrentFolder() const override { return cwdText_; }
  bool HasMachineListing() const override { return machineListing_; }
  bool List(std::string_view folder, std::vector<Entry>* entries) override;
  bool Download(std::string_view remote, const std::string& localPath, TransferType type) override;
  bool Download(std::string_view remote, const Sink& sink, TransferType type) override;
  bool Upload(const std::string& localPath, std::string_view remote, TransferType type) override;
  bool Rename(std::string_view from, std::string_view to) override {
    return Quote({"RNFR " + std::string(from), "RNTO " + std::string(to)}, {from, to});
  }
  bool Delete(std::string_view path) override {
    return Quote({"DELE " + std::string(path)}, {path});
  }
  bool MakeFolder(std::string_view folder) override {
    return Quote({"MKD " + std::string(folder)}, {folder});
  }
  bool RemoveFolder(std::string_view folder) override {
    return Quote({"RMD " + std::string(folder)}, {folder});
  }
  bool Command(std::string_view command, const Sink* sink) override;
  const std::string& LastReply() const override { return lastReply_; }

  const std::string& LastError() const override { return error_; }
  int LastErrorCode() const override { return errorCode_; }

 private:
  static size_t OnReply(char* data, size_t size, size_t count, void* self);
  static size_t OnData(char* data, size_t size, size_t count, void* self);
  static size_t OnUpload(char* buffer, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t downTotal, curl_off_t downNow, curl_off_t upTotal,
                        curl_off_t upNow);

  bool Fail(int code, std::string text) {
    errorCode_ = code;
    error_ = std::move(text);
    return false;
  }
  bool FailCurl(CURLcode code) {
    return Fail(code, errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(code));
  }
  bool FailSystem(const std::string& what, int code) {
    return Fail(code, what + ": " + SystemErrorText(code));
  }
  bool RefuseLineBreak() { return Fail(CURLE_BAD_FUNCTION_ARGUMENT, "CR, LF or NUL refused"); }

  // Resets the handle to the session's options for one operation on urlPath.
  bool Prepare(const std::string& urlPath);
  // Runs the prepared operation.
  bool Perform();
  // Resolves path against the current folder; false (with the error set) for
  // a path that may not be sent.
  bool Resolve(std::string_view path, FtpPath* out);
  bool NeedConnection() { return connected_ || Fail(CURLE_FAILED_INIT, "not connected"); }
  // Sends commands in the current folder after entering it; each needs a
  // positive reply. arguments are checked for line breaks first.
  bool Quote(std::initializer_list<std::string> commands,
             std::initializer_list<std::string_view> arguments);
  // Runs a prepared download into sink_.
  bool Fetch(TransferType type);

  std::unique_ptr<CURLM, MultiDeleter> multi_;  // declared first: it outlives easy_
  std::unique_ptr<CURL, EasyDeleter> easy_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};

  // Settings.
  ProxyMode proxyMode_ = ProxyMode::kEnvironment;
  std::string proxy_;
  DataMode dataMode_ = DataMode::kPassive;
  Timeouts timeouts_;
  Progress progress_;

  // The connection.
  std::string baseUrl_;  // "ftp://host:port/"
  std::string user_;
  std::string password_;
  bool connected_ = false;
  bool machineListing_ = false;
  FtpPath cwd_;
  std::string cwdText_;

  // The running operation.
  std::vector<std::string> replies_;
  std::string lastReply_;
  const Sink* sink_ = nullptr;
  int uploadFd_ = -1;
  int uploadError_ = 0;

  std::string error_;
  int errorCode_ = 0;
};

size_t CurlFtpSession::OnReply(char* data, size_t size, size_t count, void* self) {
  auto* session = static_cast<CurlFtpSession*>(self);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A final reply line is three digits and a blank; others continue a reply.
  if (line.size() >= 4 && line[3] == ' ') session->lastReply_ = line;
  session->replies_.push_back(std::move(line));
  return size * count;
}

size_t CurlFtpSession::OnData(char* data, size_t size, size_t count, void* self) {
  auto* session = static_cast<CurlFtpSession*>(self);
  const size_t total = size * count;
  if (session->sink_ == nullptr) return total;
  // In text mode libcurl has already turned the wire's CR LF into LF.
  // A short count makes libcurl end the transfer with a write error.
  return (*session->sink_)(data, total) ? total : 0;
}

size_t CurlFtpSession::OnUpload(char* buffer, size_t size, size_t count, void* self) {
  auto* session = static_cast<CurlFtpSession*>(self);
  for (;;) {
    const ssize_t got = ::read(session->uploadFd_, buffer, size * count);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    session->uploadError_ = errno;
    return CURL_READFUNC_ABORT;
  }
}

int CurlFtpSession::OnProgress(void* self, curl_off_t downTotal, curl_off_t downNow,
                               curl_off_t upTotal, curl_off_t upNow) {
  auto* session = static_cast<CurlFtpSession*>(self);
  if (session->progress_) {
    const bool up = upTotal > 0 || upNow > 0;
    session->progress_(static_cast<uint64_t>(up ? upNow : downNow),
                       static_cast<uint64_t>(up ? upTotal : downTotal));
  }
  return 0;
}

bool CurlFtpSession::Prepare(const std::string& urlPath) {
  if (!easy_) {
    if (!CurlGlobalInit()) return Fail(CURLE_FAILED_INIT, "libcurl could not be initialised");
    easy_.reset(curl_easy_init());
    if (!easy_) return Fail(CURLE_OUT_OF_MEMORY, "libcurl handle could not be made");
  }
  CURL* easy = easy_.get();
  // A reset keeps the live connection, so the next operation reuses it.
  curl_easy_reset(easy);
  errorBuffer_[0] = '\0';
  replies_.clear();
  sink_ = nullptr;
  uploadFd_ = -1;
  uploadError_ = 0;
  const std::string url = baseUrl_ + urlPath;
  const auto seconds = [](long ms) { return ms <= 0 ? 0L : (ms + 999) / 1000; };
  const CURLcode codes[] = {
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_),
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str()),
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp"),
      // No signals: the caller's thread may not be the main one.
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(easy, CURLOPT_USERNAME, user_.empty() ? nullptr : user_.c_str()),
      curl_easy_setopt(easy, CURLOPT_PASSWORD, user_.empty() ? nullptr : password_.c_str()),
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeouts_.connectMs),
      curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds(timeouts_.responseMs)),
      curl_easy_setopt(easy, CURLOPT_ACCEPTTIMEOUT_MS, timeouts_.responseMs),
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeouts_.lowSpeedSeconds),
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, timeouts_.lowSpeedBytes),
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kTransferBufferSize),
      curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBufferSize),
      // Passive: EPSV first, then PASV, whose address is ignored in favour of
      // the control connection's (a hostile or confused server could name
      // another host).
      curl_easy_setopt(easy, CURLOPT_FTP_USE_EPSV, 1L),
      curl_easy_setopt(easy, CURLOPT_FTP_SKIP_PASV_IP, 1L),
      // Active: the address of the control connection's local end.
      curl_easy_setopt(easy, CURLOPT_FTPPORT, dataMode_ == DataMode::kActive ? "-" : nullptr),
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlFtpSession::OnReply),
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, this),
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlFtpSession::OnData),
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, this),
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, progress_ ? 0L : 1L),
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlFtpSession::OnProgress),
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this),
  };
  for (CURLcode code : codes) {
    if (code != CURLE_OK) return FailCurl(code);
  }
  switch (proxyMode_) {
    case ProxyMode::kEnvironment:
      break;  // libcurl reads ftp_proxy, all_proxy and no_proxy itself
    case ProxyMode::kDirect:
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      break;
    case ProxyMode::kNamed:
      // An HTTP proxy would otherwise turn FTP into HTTP requests; the tunnel
      // keeps the FTP conversation end to end.
      curl_easy_setopt(easy, CURLOPT_PROXY, proxy_.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
      break;
  }
  return true;
}

bool CurlFtpSession::Perform() {
  // The multi handle keeps the control connection between operations.
  if (!multi_) multi_.reset(curl_multi_init());
  if (!multi_) return Fail(CURLE_OUT_OF_MEMORY, "libcurl multi handle could not be made");
  CURLM* multi = multi_.get();
  if (curl_multi_add_handle(multi, easy_.get()) != CURLM_OK)
    return Fail(CURLE_FAILED_INIT, "libcurl could not start the operation");
  CURLcode code = CURLE_OK;
  int blind = 0;  // pauses taken while libcurl named no socket
  for (bool done = false; !done;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      code = message->data.result;
      done = true;
    }
    if (done || running == 0) break;
    if (blind < kBlindPauses && !WaitsOnSockets(multi)) {
      ++blind;
      const timespec pause{0, kBlindPauseNs};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    long waitMs = -1;
    curl_multi_timeout(multi, &waitMs);
    if (waitMs < 0 || waitMs > kMaxWaitMs) waitMs = kMaxWaitMs;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
  }
  curl_multi_remove_handle(multi, easy_.get());
  if (code == CURLE_OK) return true;
  if (code == CURLE_LOGIN_DENIED) connected_ = false;
  return FailCurl(code);
}

bool CurlFtpSession::Resolve(std::string_view path, FtpPath* out) {
  if (!ResolveFtpPath(cwd_, path, out)) return RefuseLineBreak();
  return true;
}

bool CurlFtpSession::Connect(std::string_view host, int port, std::string_view user,
                             std::string_view password) {
  Close();
  machineListing_ = false;
  if (HasLineBreak(user) || HasLineBreak(password)) return RefuseLineBreak();
  if (!ValidHost(host)) return Fail(CURLE_URL_MALFORMAT, "invalid server name");
  if (port < 1) port = 21;
  if (port > 65535) return Fail(CURLE_URL_MALFORMAT, "invalid port");
  // An IPv6 literal needs brackets inside a URL.
  const bool literal6 = host.find(':') != std::string_view::npos;
  baseUrl_ = "ftp://" + std::string(literal6 ? "[" : "") + std::string(host) +
             (literal6 ? "]" : "") + ":" + std::to_string(port) + "/";
  user_ = user;
  password_ = password;
  if (!Prepare("")) return false;
  // Logging in and asking for the features shows a wrong password now rather
  // than at the first transfer; "*" lets a server without FEAT pass.
  Slist commands(curl_slist_append(nullptr, "*FEAT"));
  curl_easy_setopt(easy_.get(), CURLOPT_QUOTE, commands.get());
  curl_easy_setopt(easy_.get(), CURLOPT_NOBODY, 1L);
  if (!Perform()) {
    easy_.reset();
    multi_.reset();
    return false;
  }
  for (const std::string& line : replies_) {
    // Feature lines start with a blank: " MLST type*;size*;".
    if (line.rfind(" MLST", 0) == 0 || line.rfind(" MLSD", 0) == 0) machineListing_ = true;
  }
  connected_ = true;
  return true;
}

bool CurlFtpSession::ChangeFolder(std::string_view folder) {
  FtpPath target;
  if (!NeedConnection() || !Resolve(folder, &target) || !Prepare(FtpUrlPath(target, true)))
    return false;
  curl_easy_setopt(easy_.get(), CURLOPT_NOBODY, 1L);
  if (!Perform()) return false;
  cwd_ = std::move(target);
  cwdText_ = FtpPathText(cwd_);
  return true;
}

bool CurlFtpSession::List(std::string_view folder, std::vector<Entry>* entries) {
  FtpPath target;
  if (!NeedConnection() || !Resolve(folder, &target) || !Prepare(FtpUrlPath(target, true)))
    return false;
  std::string listing;
  const Sink collect = [&listing](const char* data, size_t size) {
    listing.append(data, size);
    return true;
  };
  sink_ = &collect;
  if (machineListing_) {
    curl_easy_setopt(easy_.get(), CURLOPT_CUSTOMREQUEST, "MLSD");
  } else {
    curl_easy_setopt(easy_.get(), CURLOPT_DIRLISTONLY, 1L);
  }
  if (!Perform()) return false;
  entries->clear();
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string_view line(listing.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Entry entry;
    if (machineListing_) {
      // "fact=value;fact=value; name": the name follows the first blank.
      const size_t blank = line.find(' ');
      if (blank == std::string_view::npos) continue;
      const std::string facts(line.substr(0, blank));
      std::string lowered;
      for (char c : facts)
        lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lowered.find("type=cdir;") != std::string::npos ||
          lowered.find("type=pdir;") != std::string::npos)
        continue;
      entry.folder = lowered.find("type=dir;") != std::string::npos;
      line = line.substr(blank + 1);
    }
    if (line.empty() || line == "." || line == "..") continue;
    entry.name = line;
    entries->push_back(std::move(entry));
  }
  return true;
}

bool CurlFtpSession::Fetch(TransferType type) {
  curl_easy_setopt(easy_.get(), CURLOPT_TRANSFERTEXT, type == TransferType::kAscii ? 1L : 0L);
  return Perform();
}

bool CurlFtpSession::Download(std::string_view remote, const Sink& sink, TransferType type) {
  FtpPath target;
  if (!NeedConnection() || !Resolve(remote, &target)) return false;
  if (target.segments.empty()) return Fail(CURLE_URL_MALFORMAT, "no remote file named");
  if (!Prepare(FtpUrlPath(target, false))) return false;
  sink_ = &sink;
  return Fetch(type);
}

bool CurlFtpSession::Download(std::string_view remote, const std::string& localPath,
                              TransferType type) {
  FtpPath target;
  if (!NeedConnection() || !Resolve(remote, &target)) return false;
  if (target.segments.empty()) return Fail(CURLE_URL_MALFORMAT, "no remote file named");
  if (localPath.empty()) return Fail(CURLE_BAD_FUNCTION_ARGUMENT, "no local file named");
  // The temporary file lies beside the target so the rename stays on one
  // file system; its mode is the one a new file gets from the umask.
  const size_t slash = localPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : localPath.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? localPath : localPath.substr(slash + 1);
  std::random_device random;
  std::string temporary;
  FileDescriptor file;
  for (int attempt = 0; attempt < 16 && file.Get() < 0; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    temporary = folder + "." + leaf + "." + suffix + ".part";
    file.Adopt(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.Get() < 0 && errno != EEXIST) break;
  }
  if (file.Get() < 0) return FailSystem("cannot create " + temporary, errno);
  int writeError = 0;
  const Sink toFile = [&](const char* data, size_t size) {
    if (WriteAll(file.Get(), data, size)) return true;
    writeError = errno;
    return false;
  };
  bool ok = Prepare(FtpUrlPath(target, false));
  if (ok) {
    sink_ = &toFile;
    ok = Fetch(type);
  }
  if (!ok && writeError != 0) FailSystem("cannot write " + temporary, writeError);
  if (ok && !file.Reset()) ok = FailSystem("cannot write " + temporary, errno);
  if (ok && ::rename(temporary.c_str(), localPath.c_str()) != 0)
    ok = FailSystem("cannot replace " + localPath, errno);
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

bool CurlFtpSession::Upload(const std::string& localPath, std::string_view remote,
                            TransferType type) {
  FtpPath target;
  if (!NeedConnection() || !Resolve(remote, &target)) return false;
  if (target.segments.empty()) return Fail(CURLE_URL_MALFORMAT, "no remote file named");
  FileDescriptor file(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0)
    return FailSystem("cannot open " + localPath, errno);
  if (!S_ISREG(info.st_mode)) return FailSystem("cannot open " + localPath, EISDIR);
  if (!Prepare(FtpUrlPath(target, false))) return false;
  uploadFd_ = file.Get();
  CURL* easy = easy_.get();
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &CurlFtpSession::OnUpload);
  curl_easy_setopt(easy, CURLOPT_READDATA, this);
  curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, type == TransferType::kAscii ? 1L : 0L);
  // Text may change length on the way (line ends), so its size stays unknown.
  if (type == TransferType::kBinary)
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
  const bool ok = Perform();
  if (!ok && uploadError_ != 0) return FailSystem("cannot read " + localPath, uploadError_);
  return ok;
}

bool CurlFtpSession::Quote(std::initializer_list<std::string> commands,
                           std::initializer_list<std::string_view> arguments) {
  if (!NeedConnection()) return false;
  for (std::string_view argument : arguments) {
    if (argument.empty()) return Fail(CURLE_BAD_FUNCTION_ARGUMENT, "empty name");
    if (HasLineBreak(argument)) return RefuseLineBreak();
  }
  if (!Prepare(FtpUrlPath(cwd_, true))) return false;
  Slist list;
  for (const std::string& command : commands) {
    curl_slist* grown = curl_slist_append(list.get(), command.c_str());
    if (grown == nullptr) return Fail(CURLE_OUT_OF_MEMORY, "out of memory");
    list.release();
    list.reset(grown);
  }
  // After the transfer part, which enters the current folder first, so
  // relative names mean what they mean to the caller.
  curl_easy_setopt(easy_.get(), CURLOPT_POSTQUOTE, list.get());
  curl_easy_setopt(easy_.get(), CURLOPT_NOBODY, 1L);
  return Perform();
}

bool CurlFtpSession::Command(std::string_view command, const Sink* sink) {
  if (command.empty()) return Fail(CURLE_BAD_FUNCTION_ARGUMENT, "empty command");
  if (HasLineBreak(command)) return RefuseLineBreak();
  if (sink == nullptr) return Quote({std::string(command)}, {command});
  if (!NeedConnection() || !Prepare(FtpUrlPath(cwd_, true))) return false;
  const std::string text(command);
  sink_ = sink;
  curl_easy_setopt(easy_.get(), CURLOPT_CUSTOMREQUEST, text.c_str());
  return Perform();
}

}  // namespace

std::unique_ptr<FtpSession> MakeFtpSession() { return std::make_unique<CurlFtpSession>(); }

}  // namespace corvane::platform
