// Decoding of quoted-printable text (RFC 2045) as mail bodies and parts carry it.
#pragma once

#include <string>
#include <string_view>

#include "wirelane/WirelaneExport.h"

namespace corvane {

// Returns the bytes that text encodes: "=XX" (hexadecimal, either case)
// becomes the byte XX; "=" followed by blanks or tabs and a line end (CR LF
// or LF) is a soft line break and disappears with that line end; any other
// "=" is dropped. Everything else, hard line ends included, is kept as it
// is. Thread-safe.
WIRELANE_API std::string DecodeQuotedPrintable(std::string_view text);

}  // namespace corvane
