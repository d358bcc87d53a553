// Writing the reply of "send": standard output, devices, or regular files replaced whole.
#include "ReplyOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace corvanetool {

namespace {

// The error number is passed in rather than read here, so the errno of the failing call is the one
// reported.
std::string SystemReason(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

bool WriteAll(int fd, const char* bytes, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t written = ::write(fd, bytes + done, size - done);
    // A write interrupted by a signal is retried.
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin forever.
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

ReplyStream::ReplyStream(std::string path) : path_(std::move(path)) {}

ReplyStream::~ReplyStream() { Abandon(); }

// Can run more than once: fd_ and temporary_ are reset, so the destructor after a failed write or
// Commit has nothing left to do.
void ReplyStream::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

std::string ReplyStream::Open() {
  if (path_.empty() || path_ == "-") {
    to_stdout_ = true;
    return {};
  }
  struct stat info;
  // A path that does not exist fails stat. It then takes the temporary-file route below, as a
  // regular file does.
  if (::stat(path_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    if (S_ISDIR(info.st_mode)) return problem_ = "cannot write " + path_ + ": it is a folder";
    // There is no O_CREAT or O_TRUNC: the device already exists and is written in place.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) problem_ = SystemReason("cannot open " + path_, errno);
    return problem_;
  }
  const std::filesystem::path target(path_);
  const std::string folder =
      target.has_parent_path() ? target.parent_path().string() : std::string(".");
  // Example: "out/a.bin" gives "out/.a.bin.corvane-XXXXXX", and "a.bin" gives
  // "./.a.bin.corvane-XXXXXX". Keeping the temporary in the same folder keeps the final rename on
  // one file system.
  std::string temporary = folder + "/." + target.filename().string() + ".corvane-XXXXXX";
  // mkstemp replaces the XXXXXX in place, so temporary holds the real name afterwards.
  fd_ = ::mkstemp(temporary.data());
  if (fd_ < 0) return problem_ = SystemReason("cannot create a file in " + folder, errno);
  temporary_ = std::move(temporary);
  // New files get the usual mode (mkstemp makes them owner-only).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
  return {};
}

unsigned long ReplyStream::WriteStream(const void* data, unsigned long size) {
  // Once a problem is recorded or the stream is committed, every write returns 0.
  if (!problem_.empty() || committed_ || (fd_ < 0 && !to_stdout_)) return 0;
  const char* bytes = static_cast<const char*>(data);
  if (to_stdout_) {
    if (std::fwrite(bytes, 1, size, stdout) != size) {
      problem_ = SystemReason("cannot write the reply", errno);
      return 0;
    }
  } else if (!WriteAll(fd_, bytes, size)) {
    problem_ = SystemReason("cannot write " + path_, errno);
    Abandon();
    return 0;
  }
  // written_ is the running total over all writes, which is what the progress callback receives.
  written_ += size;
  if (progress_) progress_(written_);
  return size;
}

unsigned long ReplyStream::WriteStream(const char* text) {
  return WriteStream(text, static_cast<unsigned long>(std::strlen(text)));
}

unsigned long ReplyStream::WriteStreamA(const char* text) { return WriteStream(text); }

unsigned long ReplyStream::ReadStream(void*, unsigned long) { return 0; }

std::string ReplyStream::Commit() {
  if (committed_ || !problem_.empty()) return problem_;
  committed_ = true;
  if (to_stdout_) {
    if (std::fflush(stdout) != 0) problem_ = SystemReason("cannot write the reply", errno);
    return problem_;
  }
  // Reached for a file path when Open was never called.
  if (fd_ < 0) return problem_ = "cannot write " + path_;
  // No temporary file means a device opened in place, where only close can report a write error.
  if (temporary_.empty()) {
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) problem_ = SystemReason("cannot write " + path_, errno);
    return problem_;
  }
  // fsync comes before rename, so the name is never switched to bytes not yet on disk.
  // std::exchange sets fd_ to -1 before close, so Abandon will not close the descriptor again. The
  // rename replaces the old file in one step.
  if (::fsync(fd_) != 0 || ::close(std::exchange(fd_, -1)) != 0 ||
      ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    problem_ = SystemReason("cannot write " + path_, errno);
    Abandon();
    return problem_;
  }
  // Cleared so the destructor's Abandon does not unlink a name the file no longer has.
  temporary_.clear();
  return {};
}

std::string WriteReply(const std::string& path, const std::string& bytes) {
  ReplyStream stream(path);
  if (std::string problem = stream.Open(); !problem.empty()) return problem;
  // An empty reply still goes through Commit, which leaves an empty file at path.
  if (!bytes.empty()) stream.WriteStream(bytes.data(), static_cast<unsigned long>(bytes.size()));
  return stream.Commit();
}

std::string RemoteName(const std::string& url) {
  std::string rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest.erase(0, scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return {};
  const size_t last = rest.rfind('/');
  return rest.substr(last + 1);
}

}  // namespace corvanetool
