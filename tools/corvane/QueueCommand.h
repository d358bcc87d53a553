// The "queue" verb: lists, shows and removes the messages of the spool folder that kind 3 writes.
#pragma once

namespace corvanetool {

// Runs "corvane queue ls|peek|rm ..." with argv[first..argc). Returns 0 on
// success, 1 when the operation failed (no such message, an empty queue, a
// folder that cannot be read), 2 for a bad command line.
int RunQueue(int argc, char** argv, int first);

}  // namespace corvanetool
