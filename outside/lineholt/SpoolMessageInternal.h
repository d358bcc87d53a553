// The bytes of one spooled message file: a short text head, then the label, then the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lineholt/LineholtExport.h"

namespace lineholt {

// A message file reads
//   "corvane-queue 1\n"
//   "label-bytes: N\n"
//   "body-bytes: M\n"
//   "\n"
// followed by exactly N bytes of label (UTF-8) and M bytes of body. The sizes
// make the file self-checking: a file cut short or grown is refused.
struct SpoolHead {
  size_t head_bytes = 0;   // bytes of the text head, blank line included
  uint64_t label_bytes = 0;
  uint64_t body_bytes = 0;
};

// The text head for a label of labelBytes and a body of bodyBytes.
LINEHOLT_API std::string FormatSpoolHead(uint64_t labelBytes, uint64_t bodyBytes);

// Reads the head at the start of bytes (which may hold only the first part of
// a file). False, with why set, when the head is malformed or not complete
// within the bytes given.
LINEHOLT_API bool ParseSpoolHead(std::string_view bytes, SpoolHead& head, std::string& why);

// Reads a whole message file: label and body point into bytes. False, with
// why set, when the head is malformed or the file's size is not exactly the
// head's sizes.
LINEHOLT_API bool ParseSpoolMessage(std::string_view bytes, std::string_view& label,
                                    std::string_view& body, std::string& why);

}  // namespace lineholt
