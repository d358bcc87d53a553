// The demo's POP3 step: a saved mailbox data file read back into messages with their values.
#pragma once

#include <string>

namespace corvanetool {

// Writes a POP3 data file (one saved RETR reply: a dot-stuffed line and a
// quoted-printable body) under folder, reads it back with CPop3Client and
// checks the header and body values and the decoded body. Returns the
// details line; sets failure when a check fails.
std::string RunPop3DemoStep(const std::string& folder, std::string& failure);

}  // namespace corvanetool
