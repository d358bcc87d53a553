// Reading inotify events in order and pairing the two halves of a rename by their cookie.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace stowkeep {

// One event as read from an inotify descriptor.
struct WatchEvent {
  int wd = -1;
  uint32_t mask = 0;
  uint32_t cookie = 0;
  std::string name;  // bytes as the kernel gave them
};

// The events of one inotify descriptor, in order.
class InotifyQueue {
 public:
  explicit InotifyQueue(int fd) : fd_(fd) {}
  // Reads what the descriptor holds now (without waiting). False when the
  // read failed for another reason than "nothing there".
  bool Fill();
  bool Empty() const { return events_.empty(); }
  WatchEvent Take();
  // When the next event is the IN_MOVED_TO of cookie (waiting up to
  // waitMs for it to arrive when the queue is empty), removes and returns
  // it in to. False when the rename's other half does not follow.
  bool TakeMovedTo(uint32_t cookie, int waitMs, WatchEvent& to);

 private:
  int fd_;
  std::deque<WatchEvent> events_;
};

}  // namespace stowkeep
