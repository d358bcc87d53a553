// Internal: ends the blocking waits of one client exchange when its overall time runs out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane::http {

// Per-receive time-outs start again with every byte, so a peer that trickles
// bytes (or interim responses) could hold a client for ever. A watch gives a
// whole exchange one deadline: a thread of its own waits for it and then
// shuts the watched descriptor down, which ends any receive or send waiting
// on it at once (also inside TLS, which reads the same descriptor).
//
// Thread-safety: Watch, Expired and the destructor may be called from the
// exchange's thread while the watch's thread runs; the owner must call
// Watch(-1) before it closes the watched descriptor, so a descriptor number
// reused by another file is never shut down.
class DeadlineWatch {
 public:
  explicit DeadlineWatch(std::chrono::milliseconds limit);
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // The descriptor to shut down at the deadline (-1: none). A descriptor
  // handed over after the deadline passed is shut down at once.
  void Watch(int descriptor);
  // True once the deadline has passed.
  bool Expired();
  // The limit given at construction, in milliseconds.
  long long LimitMs() const { return limit_.count(); }

 private:
  void Run();

  const std::chrono::milliseconds limit_;
  const std::chrono::steady_clock::time_point deadline_;
  std::mutex lock_;
  std::condition_variable wake_;
  int descriptor_ = -1;
  bool expired_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace corvane::http
