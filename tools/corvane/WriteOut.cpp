// Expanding the "-w FORMAT" text of "send".
#include "WriteOut.h"

namespace corvanetool {

// One pass from left to right: with lookup("code") giving "200", the format "%{code}%%\n" becomes
// "200%" and a newline. A lone "%", an unknown escape such as "\q" and a final backslash are
// copied as they stand.
std::string ExpandWriteOut(const std::string& format,
                           const std::function<std::string(const std::string&)>& lookup) {
  std::string out;
  for (size_t at = 0; at < format.size(); ++at) {
    const char c = format[at];
    if (c == '%' && at + 1 < format.size() && format[at + 1] == '%') {
      out += '%';
      ++at;
    } else if (c == '%' && at + 1 < format.size() && format[at + 1] == '{') {
      // With no closing brace the rest of the format, "%{" included, is copied literally and
      // expansion ends.
      const size_t close = format.find('}', at + 2);
      if (close == std::string::npos) {
        out += format.substr(at);
        break;
      }
      out += lookup(format.substr(at + 2, close - at - 2));
      at = close;
    } else if (c == '\\' && at + 1 < format.size()) {
      const char next = format[at + 1];
      if (next == 'n' || next == 'r' || next == 't' || next == '\\') {
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : '\\';
        ++at;
      } else {
        out += c;
      }
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace corvanetool
