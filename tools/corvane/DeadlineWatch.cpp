// The deadline watch of the embedded server.
#include "DeadlineWatch.h"

#include <sys/socket.h>

#include <algorithm>

namespace corvanetool {

// thread_ is the last member declared, so the lock, condition and map exist before Run starts.
DeadlineWatch::DeadlineWatch() : thread_([this] { Run(); }) {}

DeadlineWatch::~DeadlineWatch() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // stopping_ is set under the lock and then signalled, so Run cannot miss it between its check
    // and its wait.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

uint64_t DeadlineWatch::Arm(int descriptor, std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> guard(lock_);
  // Tickets start at 1 and only increase, so a stale Disarm cannot erase a newer entry.
  const uint64_t ticket = nextTicket_++;
  entries_[ticket] = Entry{descriptor, std::chrono::steady_clock::now() + limit};
  // The signal wakes Run so it can shorten its wait if this deadline is the earliest.
  changed_.notify_all();
  return ticket;
}

void DeadlineWatch::Disarm(uint64_t ticket) {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.erase(ticket);
}

void DeadlineWatch::ShutdownAll() {
  std::lock_guard<std::mutex> guard(lock_);
  // Every watched descriptor is shut down but stays in the map until its Disarm or its deadline.
  for (const auto& [ticket, entry] : entries_) ::shutdown(entry.descriptor, SHUT_RDWR);
}

void DeadlineWatch::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    // Expired entries are shut down and removed, and the rest give the earliest remaining
    // deadline.
    for (auto at = entries_.begin(); at != entries_.end();) {
      if (at->second.deadline <= now) {
        // Shut down under the lock: Disarm cannot return meanwhile, so the
        // descriptor is still the connection it was armed for.
        ::shutdown(at->second.descriptor, SHUT_RDWR);
        at = entries_.erase(at);
      } else {
        next = std::min(next, at->second.deadline);
        ++at;
      }
    }
    // With nothing watched, Run sleeps until signalled. Otherwise it wakes at the earliest
    // deadline, and an early wake only causes a rescan.
    if (next == std::chrono::steady_clock::time_point::max())
      changed_.wait(guard);
    else
      changed_.wait_until(guard, next);
  }
}

}  // namespace corvanetool
