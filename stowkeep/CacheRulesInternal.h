// Reading lifetimes from rule texts and finding the installation home folder.
#pragma once

#include <string>

#include "stowkeep/StowkeepExport.h"

namespace stowkeep {

// Seconds from decimal text read in the C locale whatever the process's
// locale: leading blanks and a leading double quote are skipped, reading stops
// at the first character that cannot continue the number, and a text without
// a number, "nan", "inf" and values out of range read as 0. Null reads as 0.
STOWKEEP_API double ReadSeconds(const char* text);

// The home folder for an executable at exePath and the value of CORVANE
// (either may be null): the executable's folder's parent when that folder is
// named "bin" or "bin.debug" (any case), else corvaneEnv when set, else "..".
STOWKEEP_API std::string HomeFromExecutable(const char* exePath, const char* corvaneEnv);

// The process's home folder: HomeFromExecutable for /proc/self/exe and
// $CORVANE, computed once (also when threads race) and kept.
STOWKEEP_API const std::string& GetHomeDir();

// The extension of key: the text after its last "." when no "/" or "\"
// follows it; empty otherwise.
std::string KeyExtension(const char* key);

}  // namespace stowkeep
