// The thread that holds a client exchange to its overall deadline.
#include <sys/socket.h>

#include "wirelane/http/DeadlineWatchInternal.h"

namespace corvane::http {

DeadlineWatch::DeadlineWatch(std::chrono::milliseconds limit)
    : limit_(limit),
      deadline_(std::chrono::steady_clock::now() + limit),
      thread_([this] { Run(); }) {}

DeadlineWatch::~DeadlineWatch() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The flag is set under the lock so that Run cannot test it just before the notify and then
    // sleep until the deadline.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DeadlineWatch::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  // wait_until returns the predicate's value, so a destructor that sets stopping_ before the
  // deadline ends the wait with true and nothing is marked expired or shut down; spurious wakeups
  // are checked again by the predicate.
  if (wake_.wait_until(guard, deadline_, [this] { return stopping_; })) return;
  expired_ = true;
  // The shutdown runs under the lock, so once Watch(-1) has returned, this thread can no longer
  // shut down a descriptor number that was closed and then reused.
  if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
}

void DeadlineWatch::Watch(int descriptor) {
  std::lock_guard<std::mutex> guard(lock_);
  descriptor_ = descriptor;
  if (expired_ && descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
}

bool DeadlineWatch::Expired() {
  std::lock_guard<std::mutex> guard(lock_);
  return expired_;
}

}  // namespace corvane::http
