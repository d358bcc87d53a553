// A program started by a test: argv, standard input text, standard output and error collected.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// One child process run by a test. argv[0] is looked up on PATH unless it
// holds a slash. Standard input is a pipe fed with the given text and then
// closed (or kept open until CloseInput when asked); standard output and
// standard error are read through pipes, apart or merged into Out(). The
// process is stopped by its pid when the object ends: SIGTERM and, after
// the grace time, SIGKILL (a grace of 0 kills at once). Not thread-safe:
// one test thread drives one object.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Errors { kApart, kMerged };

  struct Options {
    Errors errors = Errors::kApart;
    bool keep_input_open = false;  // CloseInput ends the program's input
    int stop_grace_ms = 1000;      // SIGTERM to SIGKILL at destruction
  };

  ChildProcess(const std::vector<std::string>& args, const std::string& input)
      : ChildProcess(args, input, Options()) {}
  ChildProcess(const std::vector<std::string>& args, const std::string& input, Options options)
      : grace_ms_(options.stop_grace_ms) {
    const bool merged = options.errors == Errors::kMerged;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (args.empty() || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        (!merged && ::pipe2(err, O_CLOEXEC) != 0)) {
      ADD_FAILURE() << "cannot start a child process: no arguments or no pipe";
      for (int fd : {in[0], in[1], out[0], out[1]})
        if (fd >= 0) ::close(fd);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, merged ? out[1] : err[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (!merged) ::close(err[1]);
    fds_[0] = out[0];
    fds_[1] = merged ? -1 : err[0];
    input_fd_ = in[1];
    if (pid_ <= 0) ADD_FAILURE() << "cannot start " << args[0];
    if (!input.empty() &&
        ::write(input_fd_, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      ADD_FAILURE() << "cannot feed " << args[0];
    if (!options.keep_input_open) CloseInput();
  }
  ~ChildProcess() {
    Stop(grace_ms_);
    CloseInput();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0 || exited_; }
  // Whether the program still runs (an ended one is reaped).
  bool Running() {
    if (pid_ > 0) Wait(0);
    return pid_ > 0;
  }
  pid_t Pid() const { return pid_; }

  // Ends the program's input (some programs wait for it).
  void CloseInput() {
    if (input_fd_ >= 0) ::close(input_fd_);
    input_fd_ = -1;
  }

  // Collects output until standard output (or the merged stream) holds text
  // or limit_ms passed.
  bool WaitForOutput(const std::string& text, int limit_ms = 5000) {
    return WaitForText(0, text, limit_ms);
  }
  // Collects output until standard error holds text or limit_ms passed.
  bool WaitForError(const std::string& text, int limit_ms = 5000) {
    return WaitForText(1, text, limit_ms);
  }

  void Signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }

  // Waits up to limit_ms for the program to end, collecting its output to
  // the end. Returns its exit status, or -1 when it ended by a signal or did
  // not end in time (it then keeps running).
  int Wait(int limit_ms = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return -1;
      if (!ReadSome(std::min<int>(20, static_cast<int>(left.count()))))
        std::this_thread::sleep_for(std::chrono::milliseconds(fds_[0] < 0 && fds_[1] < 0 ? 10 : 0));
    }
    // What the program wrote before it ended; a descendant holding the pipes
    // open cannot stall this for long.
    while (ReadSome(200)) {
    }
    return exited_ ? status_ : -1;
  }

  // Stops the program by its pid: SIGTERM, then SIGKILL after grace_ms.
  void Stop(int grace_ms = 1000) {
    if (pid_ <= 0) return;
    bool reaped = false;
    if (grace_ms > 0) {
      ::kill(pid_, SIGTERM);
      const auto deadline = Clock::now() + std::chrono::milliseconds(grace_ms);
      while (!(reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // What the program wrote so far (read without waiting).
  const std::string& Out() {
    while (ReadSome(0)) {
    }
    return streams_[0];
  }
  const std::string& Err() {
    while (ReadSome(0)) {
    }
    return streams_[1];
  }

 private:
  bool WaitForText(int stream, const std::string& text, int limit_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (streams_[stream].find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Reads what either stream offers within limit_ms; false once both ended
  // or nothing came.
  bool ReadSome(int limit_ms) {
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    pollfd ready[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (::poll(ready, 2, limit_ms) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || ready[i].revents == 0) continue;
      char piece[8192];
      const ssize_t count = ::read(fds_[i], piece, sizeof piece);
      if (count > 0) {
        streams_[i].append(piece, static_cast<size_t>(count));
      } else {
        ::close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  int grace_ms_ = 1000;
  int input_fd_ = -1;
  int fds_[2] = {-1, -1};
  std::string streams_[2];
};

}  // namespace testsupport
