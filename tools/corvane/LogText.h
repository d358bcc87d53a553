// Text made safe for one-line log entries of the corvane verbs.
#pragma once

#include <string>

namespace corvanetool {

// The text with control characters, backslashes and double quotes written as
// "\xNN", so a log line stays one line and its quoted part unambiguous.
std::string Printable(const std::string& text);

}  // namespace corvanetool
