// The "watch" verb: one line per change in a folder until interrupted.
#pragma once

namespace corvanetool {

// Runs "corvane watch [-r] DIR" with the words of argv from first. Returns
// the exit status: 0 when interrupted, 1 when the folder cannot be watched
// or goes away, 2 a bad command line.
int RunWatch(int argc, char** argv, int first);

}  // namespace corvanetool
