// The "pop3" verb: reads a POP3 mailbox through CPop3Client (stat, list, uidl, top, retr, dele,
// fetch).
#pragma once

namespace corvanetool {

// Runs "corvane pop3 [-u USER:PASS] [--dir DIR] pop3[s]://HOST[:PORT]
// COMMAND [ARGS]" with argv[first..argc). Commands: stat, list, uidl,
// top N [L], retr N [-o FILE], dele N, fetch [--save DIR] (only messages not
// fetched before, by unique id). Returns 0 on success, 1 when the server,
// the connection or a file failed, 2 for a bad command line.
int RunPop3(int argc, char** argv, int first);

}  // namespace corvanetool
