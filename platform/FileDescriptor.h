// FileDescriptor: a file or socket descriptor closed with its owner.
#pragma once

#include <unistd.h>

namespace corvane::platform {

// Holds one descriptor (or none, -1) and closes it when destroyed. Not
// copyable; one thread uses an object at a time.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { Reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }
  // Takes fd in place of the one held (which is closed).
  void Adopt(int fd) {
    Reset();
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; false (errno set) when the close reported an error.
  bool Reset() {
    const int fd = Release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace corvane::platform
