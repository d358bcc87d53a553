// The corvane program run as a user runs it, for the tests of its verbs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvanetest {

using Clock = std::chrono::steady_clock;

constexpr int kLimitMs = 20000;  // no single run of the program may take longer

// The corvane program run once: standard input fed and closed, standard
// output and standard error kept apart. Killed by its pid if still running
// when the object ends.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args, const std::string& input = "") {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> full = {CORVANE_PROGRAM};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : full) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    EXPECT_GT(pid_, 0) << "cannot start " << CORVANE_PROGRAM;
    if (!input.empty() &&
        ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      ADD_FAILURE() << "cannot feed the program";
    ::close(in[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads until standard error holds text or limit_ms passed.
  bool WaitForError(const std::string& text, int limit_ms = kLimitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (streams_[1].find(text) == std::string::npos) {
      if (Clock::now() > deadline || !ReadSome(deadline)) return false;
    }
    return true;
  }
  void Signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // The exit status once the program ended (its output read to the end);
  // -1 when it ended by a signal or overran limit_ms.
  int Wait(int limit_ms = kLimitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (ReadSome(deadline)) {
    }
    int status = 0;
    while (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Out() const { return streams_[0]; }
  const std::string& Err() const { return streams_[1]; }

 private:
  // Reads what either stream offers; false once both ended or at the deadline.
  bool ReadSome(Clock::time_point deadline) {
    pollfd ready[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(ready, 2, static_cast<int>(left)) <= 0) return false;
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
  int fds_[2] = {-1, -1};
  std::string streams_[2];
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunCorvane(const std::vector<std::string>& args, const std::string& input = "") {
  Program program(args, input);
  const int status = program.Wait();
  return {status, program.Out(), program.Err()};
}

}  // namespace corvanetest
