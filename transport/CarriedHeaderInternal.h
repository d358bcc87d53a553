// How the request carriers prepare a caller's header: SOAPAction quoting and refusal of line
// breaks.
#pragma once

#include <string>

namespace transportinternal {

// A header as a carrier passes it on.
struct CarriedHeader {
  std::string name;
  std::string value;
};

// "SOAPAction" (any case) with a value that does not begin with a double
// quote becomes "SOAPAction" with the value wrapped in double quotes; every
// other pair stays as given. name and value must not be null.
CarriedHeader PrepareHeader(const char* name, const char* value);

// True when name and value may stand in a header line: no CR or LF in
// either and a name that is not empty. A false answer is for the caller to
// log; a line break would let a value start a header (or request) of its own.
bool IsSafeHeader(const char* name, const char* value);

// True when text begins with "https:" in any case.
bool IsHttpsAddress(const char* text);

}  // namespace transportinternal
