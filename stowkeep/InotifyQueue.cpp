// InotifyQueue: whole reads of the inotify descriptor parsed into events.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stowkeep/InotifyQueueInternal.h"

namespace stowkeep {

bool InotifyQueue::Fill() {
  // Aligned for inotify_event records; 64 KiB holds many events per read.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // On the nonblocking descriptor EAGAIN just means nothing is queued, which counts as success.
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return true;
    // Each record is a header followed by len name bytes; the walk stops when less than a header
    // remains.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event header;
      std::memcpy(&header, buffer + at, sizeof header);
      WatchEvent event;
      event.wd = header.wd;
      event.mask = header.mask;
      event.cookie = header.cookie;
      if (header.len > 0) {
        const char* name = buffer + at + sizeof header;
        // The name is padded with zero bytes up to len; strnlen cuts the padding off.
        event.name.assign(name, strnlen(name, header.len));
      }
      events_.push_back(std::move(event));
      at += static_cast<ssize_t>(sizeof header + header.len);
    }
    // A read under half the buffer is taken as having drained the descriptor; a fuller one, say 40
    // KiB, is followed by another read.
    if (static_cast<size_t>(got) < sizeof buffer / 2) return true;
  }
}

WatchEvent InotifyQueue::Take() {
  WatchEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool InotifyQueue::TakeMovedTo(uint32_t cookie, int waitMs, WatchEvent& to) {
  if (events_.empty()) {
    // The two halves of a rename are queued together; the second may just
    // not have been read yet.
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) > 0) Fill();
  }
  if (events_.empty()) return false;
  const WatchEvent& next = events_.front();
  // Only the front event is checked; anything else stays queued for the caller.
  if ((next.mask & IN_MOVED_TO) == 0 || next.cookie != cookie) return false;
  to = Take();
  return true;
}

}  // namespace stowkeep
