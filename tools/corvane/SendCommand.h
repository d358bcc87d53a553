// The "send" verb: one message through MakeTransport, the reply body on standard output.
#pragma once

namespace corvanetool {

// Runs "corvane send [options] URL" with argv[first..argc): the reply body
// goes to standard output (or the -o/-O file), a failure as one line to
// standard error (none with -s unless -S). Returns the exit status, in
// curl's numbers where curl has one: 0 when a reply came back (whatever its
// HTTP status, unless -f), 1 when none did, 2 for a bad command line or a
// file that cannot be read, 18 when the reply's body ended before its
// announced length, 22 with -f for a status of 400 or more, 23 when the body
// could not be written, 28 when the time of -m/--max-time ran out.
int RunSend(int argc, char** argv, int first);

}  // namespace corvanetool
