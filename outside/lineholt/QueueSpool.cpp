// Reading the spool folder: queue folders, whole messages in new/, checked message files, removal.
#include "lineholt/QueueSpool.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "lineholt/QueueNameInternal.h"
#include "lineholt/SpoolMessageInternal.h"
#include "platform/SystemError.h"
#include "sealvault/Debug.h"

namespace {

// Bytes read to find a message's head; FormatSpoolHead writes at most about 80.
constexpr size_t kHeadProbe = 128;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Must be called straight after the failing call, before anything else can change the system
// error.
std::string SystemReason() {
  return corvane::platform::SystemErrorText(corvane::platform::LastSystemError());
}

// The names in a folder (but "." and ".."), sorted; false when it cannot be read.
bool FolderNames(const std::string& path, std::vector<std::string>& names, std::string& why) {
  // Cleared first so a failed read or a missing folder leaves no stale names behind.
  names.clear();
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.c_str()), ::closedir);
  if (!folder) {
    // A missing folder counts as empty, which is how a queue never sent to lists as empty rather
    // than failing.
    if (errno == ENOENT) return true;
    why = "cannot read " + path + ": " + SystemReason();
    return false;
  }
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // List walks ids in this sorted order, and Peek takes the first of them.
  std::sort(names.begin(), names.end());
  return true;
}

// Reads up to limit bytes of the regular file at path (all of it for
// limit 0), never following a link. False (why set) when it cannot.
bool ReadMessageFile(const std::string& path, size_t limit, std::string& bytes, struct stat& info,
                     std::string& why) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // waiting on a FIFO placed in the folder; fstat below then refuses anything not regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    why = errno == ENOENT ? "no such message" : "cannot open " + path + ": " + SystemReason();
    return false;
  }
  // fstat on the open descriptor checks the very file that is read, not whatever the path names
  // later.
  bool read_all = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (!read_all) why = path + " is not a regular file";
  if (read_all) {
    const auto size = static_cast<size_t>(info.st_size);
    // E.g. a 1000-byte file read with limit 128 gives 128 bytes; limit 0 asks for all 1000.
    bytes.resize(limit == 0 ? size : std::min(size, limit));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t count = ::read(fd, bytes.data() + got, bytes.size() - got);
      // An interrupted read is retried; 0 means end of file and stops the loop.
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      got += static_cast<size_t>(count);
    }
    // A file that shrank while read is reported short, so the size check fails.
    bytes.resize(got);
    // A short read is a failure only when the whole file was asked for; a probe that got fewer
    // bytes still succeeds.
    if (limit == 0 && got != size) {
      why = "cannot read " + path + " whole";
      read_all = false;
    }
  }
  ::close(fd);
  return read_all;
}

}  // namespace

QueueSpool::QueueSpool(const char* folder)
    : folder_(folder != nullptr && *folder != '\0' ? folder : DefaultFolder()) {}

std::string QueueSpool::DefaultFolder() {
  if (const std::string spool = Env("CORVANE_SPOOL"); !spool.empty()) return spool;
  // A relative XDG_STATE_HOME is ignored, so the folder never depends on the current directory.
  if (const std::string state = Env("XDG_STATE_HOME"); !state.empty() && state[0] == '/')
    return state + "/corvane/queues";
  std::string home = Env("HOME");
  if (home.empty()) {
    // The account's home from the password database is used only when HOME is empty or unset.
    const passwd* account = ::getpwuid(::getuid());
    if (account != nullptr && account->pw_dir != nullptr) home = account->pw_dir;
  }
  return home + "/.local/state/corvane/queues";
}

std::vector<std::string> QueueSpool::Queues() const {
  std::vector<std::string> folders, queues;
  std::string why;
  // A failure is ignored here: an unreadable spool simply yields no queues.
  FolderNames(folder_, folders, why);
  for (const std::string& folder : folders) {
    // Folders DecodeQueueName refuses, i.e. ones EncodeQueueName cannot have made, are skipped
    // silently.
    if (auto name = lineholt::DecodeQueueName(folder)) queues.push_back(std::move(*name));
  }
  // Sorted again because decoding can change the order: "a%7E" sorts before "a-", but "a~" sorts
  // after it.
  std::sort(queues.begin(), queues.end());
  return queues;
}

bool QueueSpool::List(const char* queue, std::vector<Entry>& entries, std::string& why) const {
  entries.clear();
  // A null queue name is treated as empty and so refused by EncodeQueueName.
  const auto encoded = lineholt::EncodeQueueName(queue != nullptr ? queue : "", why);
  if (!encoded) return false;
  // Only new/ is read, so messages still being written elsewhere are never listed.
  const std::string fresh = folder_ + "/" + *encoded + "/new/";
  std::vector<std::string> ids;
  if (!FolderNames(fresh, ids, why)) return false;
  Debug debug("QueueSpool::List");
  for (const std::string& id : ids) {
    // Entries failing IsMessageId, such as dotfiles, are never opened.
    if (!lineholt::IsMessageId(id)) continue;
    std::string bytes, problem;
    struct stat info {};
    lineholt::SpoolHead head;
    // A message removed by another reader since the folder was listed is skipped without a log
    // line.
    if (!ReadMessageFile(fresh + id, kHeadProbe, bytes, info, problem)) {
      if (problem != "no such message")  // taken by another reader meanwhile
        debug.logerror("Spool", __LINE__, "QueueSpool - %s\n", problem.c_str());
      continue;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    // size is checked against head_bytes before the subtractions and label_bytes before the last
    // one, so none wraps; e.g. a 150-byte file with a 40-byte head and 10-byte label must have a
    // body of exactly 100.
    if (!lineholt::ParseSpoolHead(bytes, head, problem) || size < head.head_bytes ||
        head.label_bytes > size - head.head_bytes ||
        head.body_bytes != size - head.head_bytes - head.label_bytes) {
      debug.logerror("Spool", __LINE__, "QueueSpool - %s%s: %s\n", fresh.c_str(), id.c_str(),
                     problem.empty() ? "size does not match its head" : problem.c_str());
      continue;
    }
    // The file's modification time serves as the time the message was stored.
    Entry entry{id, head.body_bytes, {}, info.st_mtime};
    // The label follows the head; read it on its own when the probe missed part of it.
    if (head.head_bytes + head.label_bytes <= bytes.size()) {
      // The probe already holds the whole label.
      entry.label = bytes.substr(head.head_bytes, static_cast<size_t>(head.label_bytes));
    } else {
      std::string whole;
      // The second read asks for exactly head plus label; a failure skips the entry quietly.
      if (!ReadMessageFile(fresh + id, static_cast<size_t>(head.head_bytes + head.label_bytes),
                           whole, info, problem))
        continue;
      // min guards against a file that shrank between the two reads.
      entry.label = whole.substr(std::min(whole.size(), head.head_bytes));
    }
    entries.push_back(std::move(entry));
  }
  return true;
}

bool QueueSpool::Peek(const char* queue, const char* id, std::string& label, std::string& body,
                      std::string& why) const {
  label.clear();
  body.clear();
  const auto encoded = lineholt::EncodeQueueName(queue != nullptr ? queue : "", why);
  if (!encoded) return false;
  // A null or empty id means the oldest message, taken as the first entry of List.
  std::string chosen = id != nullptr ? id : "";
  if (chosen.empty()) {
    std::vector<Entry> entries;
    if (!List(queue, entries, why)) return false;
    if (entries.empty()) {
      why = "the queue is empty";
      return false;
    }
    chosen = entries.front().id;
  } else if (!lineholt::IsMessageId(chosen)) {
    why = "not a message id";
    return false;
  }
  std::string bytes;
  struct stat info {};
  // Limit 0 reads the whole file, and the read fails if it cannot be read whole.
  if (!ReadMessageFile(folder_ + "/" + *encoded + "/new/" + chosen, 0, bytes, info, why))
    return false;
  std::string_view label_bytes, body_bytes;
  // label_bytes and body_bytes point into bytes, so they are copied out before bytes is destroyed.
  if (!lineholt::ParseSpoolMessage(bytes, label_bytes, body_bytes, why)) return false;
  label.assign(label_bytes);
  body.assign(body_bytes);
  return true;
}

bool QueueSpool::Remove(const char* queue, const char* id, std::string& why) const {
  const auto encoded = lineholt::EncodeQueueName(queue != nullptr ? queue : "", why);
  if (!encoded) return false;
  // The id is checked before it is joined into the path passed to unlink.
  if (id == nullptr || !lineholt::IsMessageId(id)) {
    why = "not a message id";
    return false;
  }
  const std::string fresh = folder_ + "/" + *encoded + "/new";
  // ENOENT gives the same "no such message" text that List and Peek use.
  if (::unlink((fresh + "/" + id).c_str()) != 0) {
    why = errno == ENOENT ? "no such message" : "cannot remove " + fresh + "/" + id + ": " +
                                                    SystemReason();
    return false;
  }
  // The removal is durable too, so a crash does not bring the message back.
  const int folder = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Once unlink has succeeded the result is true whether or not the folder could be opened or
  // flushed.
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}
