// The "watch" verb: FileChangeNotifier events printed one per line until SIGINT or SIGTERM.
#include "WatchCommand.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "CommandLine.h"
#include "LibraryLog.h"
#include "stowkeep/FileChangeNotifier.h"

namespace corvanetool {

namespace {

// Shown by --help on standard output with exit 0; the verbs and exit codes it describes match what
// RunWatch returns below.
constexpr const char* kWatchUsage =
    "Usage: corvane watch [-r] DIR\n"
    "Prints one line per change of the entries of DIR until interrupted:\n"
    "  added NAME, removed NAME, modified NAME, renamed OLD -> NEW, overflow\n"
    "(overflow: changes were lost; the watch goes on). With -r, folders created,\n"
    "removed or renamed anywhere below DIR are printed too, with a trailing \"/\".\n"
    "Control characters and backslashes in names are written as \\xNN.\n"
    "Exit status: 0 when interrupted (SIGINT, SIGTERM), 1 when DIR cannot be\n"
    "watched or goes away, 2 a bad command line.\n";

// Each byte below 0x20, the byte 0x7f and the backslash become "\x" plus two upper-case hex
// digits, so a tab becomes "\x09" and a backslash "\x5C"; bytes from 0x80 up pass unchanged, so
// UTF-8 names print as they are.
std::string Escaped(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      // Four characters ("\x" and two digits) plus the terminating NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Turns the notifier's callbacks into printed lines; the only state kept between callbacks is
// old_, the escaped old name of a rename that is waiting for its new name.
class Printer : public FileChangeNotifier {
 public:
  explicit Printer(bool folders) : folders_(folders) {}
  void OnFileNameChange(const char*, const char* file, unsigned long action) override {
    Print(file, action, "");
  }
  // Folder events print only with -r and get a trailing "/", so "added docs/" tells a folder from
  // a file.
  void OnFolderNameChange(const char*, const char* name, unsigned long action) override {
    if (folders_) Print(name, action, "/");
  }

 private:
  // Action 4 only stores the old name and action 5 pairs it with the new one: renaming a to b
  // gives (4, "a") then (5, "b") and prints "renamed a -> b". Any action above 5 prints nothing.
  void Print(const std::string& name, unsigned long action, const char* suffix) {
    std::string line;
    switch (action) {
      case 0:
        line = "overflow";
        break;
      case 1:
        line = "added " + Escaped(name) + suffix;
        break;
      case 2:
        line = "removed " + Escaped(name) + suffix;
        break;
      case 3:
        line = "modified " + Escaped(name) + suffix;
        break;
      case 4:
        old_ = Escaped(name) + suffix;
        return;  // its new name follows at once
      case 5:
        line = "renamed " + old_ + " -> " + Escaped(name) + suffix;
        break;
      default:
        return;
    }
    // Flushed after each line so a reader on a pipe sees each change at once rather than when the
    // buffer fills.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  bool folders_;
  std::string old_;
};

}  // namespace

int RunWatch(int argc, char** argv, int first) {
  CommandLine line;
  if (!line.Parse(argc, argv, first, {{'r', "recursive", false}, {'h', "help", false}})) {
    std::cerr << "corvane watch: " << line.Error() << " (see --help)\n";
    return 2;
  }
  if (line.Has("help")) {
    std::cout << kWatchUsage;
    return 0;
  }
  if (line.Operands().size() != 1) {
    std::cerr << "corvane watch: "
              << (line.Operands().empty() ? "no folder given" : "more than one folder given")
              << " (see --help)\n";
    return 2;
  }
  const std::string folder = line.Operands()[0];
  // The folder is checked before any watching starts: a missing path reports the strerror text and
  // an existing non-folder "not a folder", both with exit 1.
  struct stat st {};
  const bool found = ::stat(folder.c_str(), &st) == 0;
  if (!found || !S_ISDIR(st.st_mode)) {
    std::cerr << "corvane watch: cannot watch " << folder << ": "
              << (found ? "not a folder" : std::strerror(errno)) << "\n";
    return 1;
  }
  // The signals are taken by one thread that stops the loop, so the loop
  // ends between two notifications and every line is whole.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked in this thread before the waiter and any library thread start, so every later thread
  // inherits the mask and sigwait in the waiter is the only receiver.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  LibraryLog log(true);
  Printer printer(line.Has("recursive"));
  std::atomic<bool> interrupted{false};
  // The waiter records that a signal came, then calls Stop so that MonitorDirectory returns in the
  // main thread.
  std::thread waiter([&] {
    int number = 0;
    sigwait(&signals, &number);
    interrupted = number != 0;
    printer.Stop();
  });
  const bool stopped = printer.MonitorDirectory(folder.c_str());
  // When the watch ended on its own the waiter is still inside sigwait; a SIGTERM sent to that
  // thread, which has it blocked, is taken by that sigwait, so join below can return.
  if (!interrupted) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  // A false result from MonitorDirectory is reported as the folder going away, with exit 1 even
  // when a signal also came.
  if (!stopped) {
    std::cerr << "corvane watch: " << folder << " can no longer be watched\n";
    return 1;
  }
  return 0;
}

}  // namespace corvanetool
