// Fuzz target for XPath expressions evaluated by Nodequill (through ExecuteXPath) over a fixed document.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "markweave/XmlParsing.h"
#include "sealvault/Debug.h"

namespace {

constexpr const char* kDocument =
    "<?xml version=\"1.0\"?><!DOCTYPE shop [<!ENTITY co \"Corp\">]>"
    "<shop xmlns:p=\"urn:p\" name=\"&co;\"><item id=\"1\" price=\"2.5\">pen<!--c--></item>"
    "<item id=\"2\" price=\"4\"><![CDATA[ink]]></item><p:note xml:lang=\"en\">n<?pi x?></p:note>"
    "<empty/></shop>";

// ExecuteXPath unloads Nodequill after every call; libFuzzer keeps counters
// inside the instrumented library, so the target holds one reference of its
// own for the whole run (Nodequill lies beside Markweave).
bool HoldNodequill() {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&ExecuteXPath), &self) == 0 || self.dli_fname == nullptr)
    return false;
  std::string path = self.dli_fname;
  path.replace(path.rfind('/') + 1, std::string::npos, "libnodequill.so");
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = Debug::SetLogFile("/dev/null");
  static const bool held = HoldNodequill();
  (void)quiet;
  if (!held) __builtin_trap();
  const std::string expression(reinterpret_cast<const char*>(data), size);
  char* result = nullptr;
  const bool ok = ExecuteXPath(const_cast<char*>(kDocument), &result, expression.c_str(),
                               const_cast<char*>("text"));
  // Success and failure alike hand back a terminated text.
  if (result == nullptr) __builtin_trap();
  if (ok && std::strlen(result) > 0 && result[std::strlen(result) - 1] != '\n') __builtin_trap();
  std::free(result);
  return 0;
}
