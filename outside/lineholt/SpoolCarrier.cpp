// The spool carrier: each message written to tmp/, flushed, renamed into new/, the folder flushed.
#include "lineholt/SpoolCarrierInternal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "lineholt/QueueNameInternal.h"
#include "lineholt/SpoolMessageInternal.h"
#include "platform/SystemError.h"

namespace lineholt {

namespace {

// Queues whose folders stay open between messages; past this many all are
// closed and opened again as used, so a host sending to many queues does not
// run out of descriptors.
constexpr size_t kMostOpenQueues = 64;

std::string Reason(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " +
         corvane::platform::SystemErrorText(corvane::platform::LastSystemError());
}

// A file left in tmp/ this long is the remains of a sender that died while
// writing (a live sender renames or removes its file within moments); the
// same age that mail folders of this layout use.
constexpr time_t kLeftoverAge = 36 * 60 * 60;

// Removes the leftovers older than kLeftoverAge from the open tmp/ folder.
void RemoveLeftovers(int tmp) {
  const int listing = ::openat(tmp, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (folder == nullptr) {
    if (listing >= 0) ::close(listing);
    return;
  }
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(folder)) {
    struct stat info {};
    if (entry->d_name[0] != '.' &&
        ::fstatat(tmp, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && now - info.st_mtime > kLeftoverAge)
      ::unlinkat(tmp, entry->d_name, 0);
  }
  ::closedir(folder);
}

// Flushes the folder's entries (a new name in it) to disk.
bool FlushFolder(int folder) { return ::fsync(folder) == 0; }

bool FlushFolder(const std::string& path) {
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const bool flushed = FlushFolder(folder);
  ::close(folder);
  return flushed;
}

// Writes every byte of the pieces, going on after short writes and signals.
bool WriteAll(int fd, iovec* pieces, int count) {
  while (count > 0) {
    const ssize_t written = ::writev(fd, pieces, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(written);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return true;
}

// Renames tmp/id to new/id without replacing a message already there.
bool RenameIntoPlace(int from, int to, const char* id) {
  if (::renameat2(from, id, to, id, RENAME_NOREPLACE) == 0) return true;
  // File systems without the flag: ids are unique per process and time, so a
  // plain rename cannot meet an existing message in practice.
  if (errno == EINVAL || errno == ENOSYS) return ::renameat(from, id, to, id) == 0;
  return false;
}

}  // namespace

std::string NewMessageId() {
  static std::atomic<unsigned long long> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char id[96];
  std::snprintf(id, sizeof id, "%011lld.%09ld.%d.%llu", static_cast<long long>(now.tv_sec),
                now.tv_nsec, static_cast<int>(::getpid()), ++counter);
  return id;
}

bool MakeFolders(const std::string& folder, std::string& why) {
  if (folder.empty()) {
    why = "no spool folder";
    return false;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    why = folder + " is not a folder";
    return false;
  }
  // Make each missing part from the top down.
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string part = folder.substr(0, end);
    if (!part.empty() && part.back() != '/') {
      if (::mkdir(part.c_str(), 0700) == 0) {
        const size_t slash = part.find_last_of('/');
        FlushFolder(slash == 0 ? "/" : slash == std::string::npos ? "." : part.substr(0, slash));
      } else if (errno != EEXIST) {
        why = Reason("cannot make the folder", part);
        return false;
      }
    }
    if (end == std::string::npos) break;
  }
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    why = folder + " is not a folder";
    return false;
  }
  return true;
}

SpoolCarrier::SpoolCarrier(std::string folder) : folder_(std::move(folder)) {}

SpoolCarrier::~SpoolCarrier() { CloseAll(); }

void SpoolCarrier::CloseAll() {
  for (auto& [name, folders] : open_) {
    ::close(folders.tmp);
    ::close(folders.fresh);
  }
  open_.clear();
}

bool SpoolCarrier::OpenQueue(const std::string& encoded, QueueFolders& folders, std::string& why) {
  const std::string base = folder_ + "/" + encoded;
  if (!MakeFolders(base + "/tmp", why) || !MakeFolders(base + "/new", why)) return false;
  folders.tmp = ::open((base + "/tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  folders.fresh = ::open((base + "/new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (folders.tmp < 0 || folders.fresh < 0) {
    why = Reason("cannot open the queue folder", base);
    if (folders.tmp >= 0) ::close(folders.tmp);
    if (folders.fresh >= 0) ::close(folders.fresh);
    return false;
  }
  RemoveLeftovers(folders.tmp);
  return true;
}

SpoolCarrier::Outcome SpoolCarrier::WriteOne(const QueueFolders& folders, std::string_view label,
                                             std::string_view body, std::string& why) {
  const std::string id = NewMessageId();
  const int fd = ::openat(folders.tmp, id.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = Reason("cannot make", "tmp/" + id);
    return Outcome::kNoFile;
  }
  std::string head = FormatSpoolHead(label.size(), body.size());
  iovec pieces[3] = {{head.data(), head.size()},
                     {const_cast<char*>(label.data()), label.size()},
                     {const_cast<char*>(body.data()), body.size()}};
  bool stored = WriteAll(fd, pieces, 3);
  if (!stored) why = Reason("cannot write", "tmp/" + id);
  if (stored && ::fdatasync(fd) != 0) {
    why = Reason("cannot flush", "tmp/" + id);
    stored = false;
  }
  if (::close(fd) != 0 && stored) {
    why = Reason("cannot close", "tmp/" + id);
    stored = false;
  }
  if (stored && !RenameIntoPlace(folders.tmp, folders.fresh, id.c_str())) {
    why = Reason("cannot move into new/", id);
    stored = false;
  }
  if (!stored) {
    ::unlinkat(folders.tmp, id.c_str(), 0);
    return Outcome::kFailed;
  }
  if (!FlushFolder(folders.fresh)) {
    // The message is in new/ but may not survive a crash: it stays (a reader
    // may take it) and the sender is told it was not stored for sure.
    why = Reason("cannot flush the folder new/ after", id);
    return Outcome::kFailed;
  }
  return Outcome::kStored;
}

bool SpoolCarrier::Deliver(std::string_view queue, std::string_view label, std::string_view body,
                           std::string& why) {
  const auto encoded = EncodeQueueName(queue, why);
  if (!encoded) return false;
  auto found = open_.find(*encoded);
  const bool reused = found != open_.end();
  if (!reused) {
    if (open_.size() >= kMostOpenQueues) CloseAll();
    QueueFolders folders;
    if (!OpenQueue(*encoded, folders, why)) return false;
    found = open_.emplace(*encoded, folders).first;
  }
  const Outcome outcome = WriteOne(found->second, label, body, why);
  if (outcome == Outcome::kStored) return true;
  if (!reused || outcome != Outcome::kNoFile) return false;
  // The folders kept open may have been removed since: open them again once
  // and retry (nothing of the message was written yet).
  ::close(found->second.tmp);
  ::close(found->second.fresh);
  open_.erase(found);
  QueueFolders folders;
  if (!OpenQueue(*encoded, folders, why)) return false;
  found = open_.emplace(*encoded, folders).first;
  return WriteOne(found->second, label, body, why) == Outcome::kStored;
}

}  // namespace lineholt
