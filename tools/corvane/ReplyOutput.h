// Where the reply of "send" goes: standard output, or a file replaced whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/IOStream.h"

namespace corvanetool {

// The reply body written as it arrives: to standard output (path empty or
// "-"), straight to a path that is no regular file (a device such as
// /dev/null), or to a regular file by way of a temporary file in the same
// folder that Commit flushes to disk and renames over the name. A stream
// ended without a successful Commit removes its temporary file: a failed or
// interrupted transfer never leaves half a file, and never destroys the file
// that was there. One thread uses a stream.
class ReplyStream : public IOStream {
 public:
  explicit ReplyStream(std::string path);
  ~ReplyStream() override;
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  // Opens the destination. Returns an empty string, or the reason it cannot
  // be written (the stream then refuses every write).
  std::string Open();
  // Called with the bytes written so far after each write (for a meter).
  void OnProgress(std::function<void(std::uint64_t written)> progress) {
    progress_ = std::move(progress);
  }
  // Appends size bytes; returns size, or 0 once a write failed (every later
  // write then fails too, and Commit reports the reason).
  unsigned long WriteStream(const void* data, unsigned long size) override;
  unsigned long WriteStream(const char* text) override;
  unsigned long WriteStreamA(const char* text) override;
  // Nothing is read back from a reply.
  unsigned long ReadStream(void* buffer, unsigned long size) override;
  // Ends the stream: flushes standard output, or closes the device, or
  // flushes the temporary file and renames it into place. Returns an empty
  // string, or the reason the bytes could not be written (nothing is then
  // left under a regular file's name). Later calls return the same answer.
  std::string Commit();
  std::uint64_t Written() const { return written_; }
  // Why the bytes could not be written; empty while all went well.
  const std::string& Problem() const { return problem_; }

 private:
  void Abandon();

  std::string path_;
  std::string temporary_;  // the file renamed over path_, empty when none
  int fd_ = -1;            // -1 for standard output or when not open
  bool to_stdout_ = false;
  bool committed_ = false;
  std::string problem_;  // the first failure, empty while all went well
  std::uint64_t written_ = 0;
  std::function<void(std::uint64_t)> progress_;
};

// Writes bytes whole to path as a ReplyStream does. Returns an empty
// string, or the reason the bytes could not be written.
std::string WriteReply(const std::string& path, const std::string& bytes);

// The last segment of url's path (without query or fragment), the file name
// "-O" saves under; empty when the URL ends in "/" or has no path.
std::string RemoteName(const std::string& url);

}  // namespace corvanetool
