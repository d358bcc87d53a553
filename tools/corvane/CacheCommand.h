// The "cache" verb: fetch through the HTTP cache, list it and purge it.
#pragma once

namespace corvanetool {

// Runs "corvane cache get|ls|purge ..." with the words of argv from first
// (the sub-verb). Returns the exit status: 0 success, 1 the operation
// failed, 2 a bad command line.
int RunCache(int argc, char** argv, int first);

}  // namespace corvanetool
