// DownloadTarget: a download written to a temporary file and renamed into place once whole.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wirelane/http/DownloadTargetInternal.h"

namespace corvane::http {

DownloadTarget::DownloadTarget(const char* path) {
  // fd_ stays -1 here, so IsOpen is false, every write fails and Commit returns false.
  if (path == nullptr || *path == '\0') return;
  static std::atomic<unsigned> counter{0};
  path_ = path;
  // The pid and a process-wide counter give each target its own name, e.g. "a.bin.4242-0.part";
  // O_EXCL then refuses a file already there instead of writing into it.
  temporary_ = path_ + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
  // 0666 before the umask, as fopen would create it.
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

DownloadTarget::~DownloadTarget() {
  // fd_ is still open only when Commit did not run, since Commit always sets it to -1.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temporary_.c_str());
  }
}

unsigned long DownloadTarget::WriteStream(const void* data, unsigned long size) {
  if (fd_ < 0 || failed_ || (data == nullptr && size > 0)) {
    failed_ = true;
    return 0;
  }
  const char* bytes = static_cast<const char*>(data);
  for (unsigned long done = 0; done < size;) {
    const ssize_t count = ::write(fd_, bytes + done, size - done);
    // A write cut by a signal is retried, and a short write loops for the rest.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      failed_ = true;
      return 0;
    }
    done += static_cast<unsigned long>(count);
  }
  written_ += size;
  return size;
}

unsigned long DownloadTarget::WriteStream(const char* text) {
  return text != nullptr ? WriteStream(text, std::strlen(text)) : 0;
}

unsigned long DownloadTarget::WriteStreamA(const char* text) { return WriteStream(text); }

unsigned long DownloadTarget::ReadStream(void*, unsigned long) { return 0; }

bool DownloadTarget::Commit() {
  if (fd_ < 0) return false;
  // The data is flushed before the rename, and close's own result counts too; close runs even when
  // the flush failed.
  bool whole = !failed_ && ::fsync(fd_) == 0;
  whole = ::close(fd_) == 0 && whole;
  fd_ = -1;
  // The rename replaces path in one step; on any failure the temporary file is removed and the
  // file at path is left as it was.
  if (!whole || std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    ::unlink(temporary_.c_str());
    return false;
  }
  return true;
}

}  // namespace corvane::http
