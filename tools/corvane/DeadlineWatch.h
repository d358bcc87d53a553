// Cuts connections that take longer than their deadline, from a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace corvanetool {

// A blocking read has only a time-out per receive, which a client sending a
// byte at a time renews for ever. The watch ends such reads: when a deadline
// passes, the connection is shut down, so the blocked read returns at once
// (end of stream) and its owner closes the connection as usual. Thread-safe;
// the descriptor stays owned by the caller, who disarms before closing it (so
// a shut-down never reaches a descriptor number that was reused).
class DeadlineWatch {
 public:
  DeadlineWatch();
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Watches descriptor until Disarm; shuts it down when limit has passed.
  // Returns the ticket for Disarm.
  uint64_t Arm(int descriptor, std::chrono::milliseconds limit);
  // Stops watching the ticket's descriptor. Once it returns, the watch will
  // not touch that descriptor.
  void Disarm(uint64_t ticket);
  // Shuts down every watched descriptor now (used when the server stops).
  void ShutdownAll();

 private:
  struct Entry {
    int descriptor;
    std::chrono::steady_clock::time_point deadline;
  };
  void Run();

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<uint64_t, Entry> entries_;
  uint64_t nextTicket_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvanetool
