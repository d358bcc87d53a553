// SOAPAction quoting and header-line checks shared by the request carriers.
#include <strings.h>

#include <cstring>

#include "transport/CarriedHeaderInternal.h"

namespace transportinternal {

CarriedHeader PrepareHeader(const char* name, const char* value) {
  // Example: ("soapaction", "urn:x") gives ("SOAPAction", "\"urn:x\""). An empty value is wrapped
  // too and gives two quote characters.
  if (::strcasecmp(name, "SOAPAction") != 0 || value[0] == '"') return {name, value};
  return {"SOAPAction", std::string("\"") + value + "\""};
}

bool IsSafeHeader(const char* name, const char* value) {
  if (name == nullptr || value == nullptr || name[0] == '\0') return false;
  // strpbrk finds the first CR or LF anywhere in the text.
  return std::strpbrk(name, "\r\n") == nullptr && std::strpbrk(value, "\r\n") == nullptr;
}

bool IsHttpsAddress(const char* text) {
  // Text shorter than six characters fails at its terminator.
  return text != nullptr && ::strncasecmp(text, "https:", 6) == 0;
}

}  // namespace transportinternal
