// The corvane program run as a user runs it, for the tests of its verbs.
#pragma once

#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace corvanetest {

constexpr int kLimitMs = 20000;  // no single run of the program may take longer

// The corvane program run once: standard input fed and closed, standard
// output and standard error kept apart. Killed by its pid if still running
// when the object ends.
class Program : public testsupport::ChildProcess {
 public:
  explicit Program(const std::vector<std::string>& args, const std::string& input = "")
      : ChildProcess(WithProgram(args), input, {Errors::kApart, false, /*stop_grace_ms=*/0}) {}

  bool WaitForError(const std::string& text, int limit_ms = kLimitMs) {
    return ChildProcess::WaitForError(text, limit_ms);
  }
  bool WaitForOutput(const std::string& text, int limit_ms = kLimitMs) {
    return ChildProcess::WaitForOutput(text, limit_ms);
  }
  // The exit status once the program ended (its output read to the end);
  // -1 when it ended by a signal or overran limit_ms.
  int Wait(int limit_ms = kLimitMs) { return ChildProcess::Wait(limit_ms); }

 private:
  static std::vector<std::string> WithProgram(const std::vector<std::string>& args) {
    std::vector<std::string> full = {CORVANE_PROGRAM};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

inline Outcome RunCorvane(const std::vector<std::string>& args, const std::string& input = "") {
  Program program(args, input);
  const int status = program.Wait();
  return {status, program.Out(), program.Err()};
}

}  // namespace corvanetest
