// The "ini" verb: reading, writing and listing INI-style files through Markweave.
#pragma once

namespace corvanetool {

// Runs "corvane ini get FILE SECTION KEY", "corvane ini set FILE SECTION KEY
// VALUE" or "corvane ini dump FILE" with argv[first..argc). get prints the
// value, dump one "section|key = value" line per key. Returns 0 on success,
// 1 when the key is not found or the file cannot be read or written, 2 for a
// bad command line.
int RunIni(int argc, char** argv, int first);

}  // namespace corvanetool
