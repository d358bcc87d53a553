// The "ping" verb: ICMP echo requests to a host through CPing, with a summary line.
#pragma once

namespace corvanetool {

// Runs "corvane ping [-c COUNT] [-i SECONDS] [-q] HOST" with
// argv[first..argc): the library's lines (unless -q), then "N sent, M
// received, X% loss" and the round-trip times on standard output. Returns
// the exit status: 0 when a reply came, 1 when none did, 2 for a bad command
// line, a host that does not resolve or no permission for ICMP sockets.
int RunPing(int argc, char** argv, int first);

}  // namespace corvanetool
