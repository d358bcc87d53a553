// The "relay" verb: a reverse proxy that passes requests on to servers chosen by rules.
#pragma once

namespace corvanetool {

// Runs "corvane relay [-l [ADDR:]PORT] -r 'PATTERN=URL'... [options]". Returns
// the exit status: 0 after an interrupt, 1 when it cannot listen, 2 for a bad
// rule or command line.
int RunRelay(int argc, char** argv, int first);

}  // namespace corvanetool
