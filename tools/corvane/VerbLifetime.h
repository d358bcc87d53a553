// What long-running verbs hold for their whole run: socket start-up and the stop signals.
#pragma once

#include <pthread.h>

#include <csignal>

#include "wirelane/sockets/SocketStartup.h"

namespace corvanetool {

// Socket start-up held for the life of the verb.
struct SocketLibrary {
  SocketLibrary() { WSAStartup(0x0202, nullptr); }
  ~SocketLibrary() { WSACleanup(); }
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
};

// SIGINT and SIGTERM taken synchronously by the thread that waits for them:
// blocked when this is made, before any serving thread starts (threads
// inherit the mask), then awaited with Wait. No handler runs in the middle of
// the library's calls.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  // Blocks until one of the two arrives; returns its name.
  const char* Wait() {
    int received = 0;
    sigwait(&signals_, &received);
    return received == SIGINT ? "SIGINT" : "SIGTERM";
  }

 private:
  sigset_t signals_;
};

}  // namespace corvanetool
