// The "-w FORMAT" text of "send", in curl's spelling.
#pragma once

#include <functional>
#include <string>

namespace corvanetool {

// Expands format as curl's --write-out does: "%{name}" becomes lookup(name)
// (an unknown name becomes nothing, as curl leaves it), "%%" a percent sign,
// and the escapes "\n", "\r", "\t" and "\\" their characters.
std::string ExpandWriteOut(const std::string& format,
                           const std::function<std::string(const std::string&)>& lookup);

}  // namespace corvanetool
