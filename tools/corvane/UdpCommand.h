// The "udp" verb: name/value messages sent and received as datagrams through UDPHandler.
#pragma once

namespace corvanetool {

// Runs "corvane udp send|recv [options] ..." with argv[first..argc).
// send: one message to ADDR:PORT; recv: messages at [GROUP:]PORT, each
// printed as a "# from ADDR" line and its NAME=VALUE lines on standard
// output. Failures are one line on standard error. Returns the exit status:
// 0 success, 1 the send failed or the wait ended before enough messages
// came, 2 a bad command line.
int RunUdp(int argc, char** argv, int first);

}  // namespace corvanetool
