// SMTPSock: the outbox folder, one file per undelivered message, and its replay.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/KVMapImp.h"
#include "common/SystemFunctions.h"
#include "sealvault/Debug.h"
#include "wirelane/http/URLDecode.h"
#include "wirelane/mail/SMTPSock.h"
#include "wirelane/mail/SmtpTextInternal.h"

namespace {

constexpr char kLogTag[] = "SMTPSock";
constexpr int kNameDigits = 16;
// Bounds the fresh random names PutOutbox tries while names are already taken.
constexpr int kCreateAttempts = 100;

// What a text-mode write puts on disk: every LF becomes CR LF.
std::string ToDisk(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// What a text-mode read gives back: CR LF becomes LF (a bare LF stays).
std::string FromDisk(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A CR only vanishes before LF: "a\r\nb" gives "a\nb", while "a\rb" is kept.
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out += bytes[i];
  }
  return out;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    // EINTR repeats the same write; a zero count counts as failure so the loop cannot spin.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// Writes bytes to a dot-named temporary file in dir, flushes it to disk and
// renames it to final_name. exclusive: the final name must not exist yet
// (link instead of rename, so a file of another process is never replaced).
bool WriteIntoPlace(const std::string& dir, const std::string& final_name, const std::string& bytes,
                    bool exclusive, std::string& error) {
  // The leading "." keeps SendOutbox from replaying a half-written file; O_EXCL makes a name
  // collision fail rather than share a file.
  std::string temporary = dir + "/.m";
  char digits[kNameDigits];
  MakeRandomDigits(digits, kNameDigits);
  temporary += digits;
  temporary += ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // fsync comes before link or rename, so the final name never refers to data not yet on disk.
  const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  if (!written) error = std::strerror(errno);
  ::close(fd);
  bool placed = false;
  if (written) {
    if (exclusive) {
      // link fails with EEXIST when the final name exists, which PutOutbox reads as the cue to
      // pick another name.
      placed = ::link(temporary.c_str(), final_name.c_str()) == 0;
      if (!placed) error = std::strerror(errno);
    } else {
      placed = ::rename(temporary.c_str(), final_name.c_str()) == 0;
      if (!placed) error = std::strerror(errno);
    }
  }
  // After a link both names refer to the file, so the temporary goes in the exclusive case as well
  // as on failure.
  if (!placed || exclusive) ::unlink(temporary.c_str());
  return placed;
}

bool ReadFileBytes(const std::string& path, std::string& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

}  // namespace

bool SMTPSock::PutOutbox(const char* dir, const char* header, const char* body) {
  Debug d("SMTPSock::PutOutbox");
  const std::string folder = dir != nullptr ? dir : ".";
  // The first line is a four-digit try count, a blank and a query string; ReplayFile reads the
  // count with atoi and decodes from the sixth character.
  const std::string first = "0000 sender=" + smtptext::EncodeOutboxValue(GetSender() ? GetSender() : "") +
                            "&recipients=" +
                            smtptext::EncodeOutboxValue(GetRecipients() ? GetRecipients() : "") + "\n";
  const std::string bytes =
      ToDisk(first + (header != nullptr ? header : "") + (body != nullptr ? body : ""));
  std::string path;
  std::string error;
  // Only EEXIST, compared by its strerror text, leads to another random name; any other error
  // stops at once.
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    char digits[kNameDigits];
    MakeRandomDigits(digits, kNameDigits);
    path = folder + "/m" + digits + ".eml";
    if (WriteIntoPlace(folder, path, bytes, true, error)) {
      d.print("Queued undelivered mail as %s\n", path.c_str());
      return true;
    }
    if (error != std::strerror(EEXIST)) break;
  }
  PrintError("SMTPSock::PutOutbox - Unable to open outbox file %s for writting.\n", path.c_str());
  d.logerror(kLogTag, __LINE__, "outbox file %s: %s\n", path.c_str(), error.c_str());
  return false;
}

bool SMTPSock::ReplayFile(const std::string& dir, const std::string& name, const char* postmaster,
                          int maxTries) {
  Debug d("SMTPSock::SendOutbox");
  const std::string path = dir + "/" + name;
  std::string bytes;
  if (!ReadFileBytes(path, bytes)) return false;
  const std::string text = FromDisk(bytes);
  const std::size_t line_end = text.find('\n');
  const std::string first = text.substr(0, line_end);
  // A file without a newline is all first line, with an empty message.
  const std::string message = line_end == std::string::npos ? "" : text.substr(line_end + 1);
  const int tries = std::atoi(first.c_str());
  KVMapImp<StringMap> fields;
  // A first line of five characters or fewer yields no fields, so the file counts as a failed try.
  if (first.size() > 5) URLDecode(first.c_str() + 5, &fields, true);
  const char* sender = fields.Get("sender");
  const char* recipients = fields.Get("recipients");
  bool sent = false;
  if (sender == nullptr || recipients == nullptr) {
    PrintError("Missing sender address or recipients in outgoing email %s.\n", path.c_str());
  } else {
    // Sender and recipients sit on the object during the replay and are cleared afterwards
    // whatever the outcome.
    sender_ = sender;
    recipients_ = recipients;
    if (PrepareMessage(sender, recipients) == 0) {
      // SendEditData takes a writable buffer, hence the copy.
      std::string copy = message;
      sent = SendEditData(copy.data()) == 0;
      LogOff();
    }
  }
  sender_.reset();
  recipients_.reset();
  if (sent) {
    ::unlink(path.c_str());
    return true;
  }
  // With maxTries 3 a file at 0000 is rewritten to 0001, then 0002, and the third failure goes to
  // the postmaster branch.
  if (tries + 1 < maxTries) {
    char count[8];
    std::snprintf(count, sizeof count, "%04d", (tries + 1) % 10000);
    std::string error;
    // The raw bytes keep their CR LF ends; only the four count characters change, and the rename
    // replaces the old file in one step.
    const std::string rewritten = std::string(count) + bytes.substr(std::min<std::size_t>(4, bytes.size()));
    if (!WriteIntoPlace(dir, path, rewritten, false, error))
      d.logerror(kLogTag, __LINE__, "cannot update the try count of %s: %s\n", path.c_str(),
                 error.c_str());
    return false;
  }
  if (postmaster != nullptr && *postmaster != '\0') {
    // The notice goes through the server this client replays to: the
    // postmaster's domain need not run a mail server of its own.
    const std::string server = server_ + ":" + std::to_string(port_);
    // The notice copies TLS settings, credentials and properties so it reaches the server the same
    // way.
    SMTPSock notice(postmaster, server.c_str(), nullptr, certificate_text_ ? certificate_text_->c_str() : nullptr,
                    nullptr);
    notice.SetTls(implicit_tls_, ca_file_.empty() ? nullptr : ca_file_.c_str());
    notice.SetCredentials(user_.c_str(), password_.c_str());
    notice.properties_ = properties_;
    // Without a postmaster, or when the notice fails, the file stays and goes to this branch again
    // on the next replay.
    if (notice.SendMail("Undeliverable Mail", postmaster, "", "", message.c_str()) == 0) {
      ::unlink(path.c_str());
      return false;
    }
  }
  return false;
}

bool SMTPSock::SendOutbox(const char* dir, const char* postmaster, int maxTries) {
  if (dir == nullptr) return true;
  // Names are all collected before any replay, so rewrites and temporaries created meanwhile do
  // not disturb the listing.
  std::vector<std::string> names;
  if (DIR* folder = ::opendir(dir); folder != nullptr) {
    while (const dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] == '.') continue;
      names.emplace_back(entry->d_name);
    }
    ::closedir(folder);
  }
  for (const std::string& name : names) {
    struct stat info {};
    const std::string path = std::string(dir) + "/" + name;
    // Names that vanished or are not regular files are skipped.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    ReplayFile(dir, name, postmaster, maxTries);
  }
  sender_.reset();
  recipients_.reset();
  return true;
}
