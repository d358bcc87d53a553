// A file being downloaded: written beside its final name and renamed into place once whole.
#pragma once

#include <string>

#include "common/IOStream.h"

namespace corvane::http {

// Bytes written go to a new temporary file in the target's folder
// ("<path>.<pid>-<n>.part", created exclusively, mode 0666 before the
// umask). Commit flushes it to disk and renames it over path; a target
// destroyed without a successful Commit removes the temporary file, so a
// failed or cut-short download never leaves a partial file under path and
// never destroys the file that was there. Used by one thread.
class DownloadTarget : public IOStream {
 public:
  explicit DownloadTarget(const char* path);
  ~DownloadTarget() override;
  DownloadTarget(const DownloadTarget&) = delete;
  DownloadTarget& operator=(const DownloadTarget&) = delete;

  // True when the temporary file could be made.
  bool IsOpen() const { return fd_ >= 0; }
  // Appends size bytes; returns size, or 0 once a write failed (every later
  // write then fails too, and Commit refuses).
  unsigned long WriteStream(const void* data, unsigned long size) override;
  unsigned long WriteStream(const char* text) override;
  unsigned long WriteStreamA(const char* text) override;
  // Nothing is read back from a download.
  unsigned long ReadStream(void* buffer, unsigned long size) override;
  // Flushes, closes and renames the file into place. False (the temporary
  // file removed) when a write, the flush or the rename failed.
  bool Commit();
  // Bytes written so far.
  unsigned long long Written() const { return written_; }

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  bool failed_ = false;
  unsigned long long written_ = 0;
};

}  // namespace corvane::http
