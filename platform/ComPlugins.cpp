// Loading plug-in classes of the COM table with dlopen and registering their factories.
#include "platform/ComPlugins.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <iterator>
#include <mutex>

#include "platform/ComClasses.h"

namespace corvane::platform {

namespace {

struct PluginClass {
  const char* progId;
  const char* clsid;
  const char* variable;
  const char* symbol;
};

constexpr PluginClass kPlugins[] = {
    {kWebTransportProgId, kWebTransportClassId, kWebTransportVariable, kWebTransportFactory},
};

// The factories taken from loaded libraries, one slot per plug-in class; the
// table's factories take no context, so each slot has a trampoline of its own.
using PluginFactory = void* (*)();
PluginFactory loaded[std::size(kPlugins)] = {};

template <size_t Index>
void* Trampoline() {
  return loaded[Index]();
}

constexpr ComFactory kTrampolines[] = {&Trampoline<0>};
static_assert(std::size(kTrampolines) == std::size(kPlugins));

thread_local std::string problem;
std::mutex loading;

}  // namespace

bool LoadComPlugin(const std::string& identity) {
  problem.clear();
  for (size_t index = 0; index < std::size(kPlugins); ++index) {
    const PluginClass& plugin = kPlugins[index];
    if (identity != plugin.progId && ::strcasecmp(identity.c_str(), plugin.clsid) != 0) continue;
    const char* path = std::getenv(plugin.variable);
    if (path == nullptr || *path == '\0') {
      problem = std::string(plugin.variable) + " names no library";
      return false;
    }
    std::lock_guard<std::mutex> lock(loading);
    if (loaded[index] == nullptr) {
      // RTLD_LOCAL: the plug-in's own symbols never replace ours. The library
      // stays loaded: objects it made may outlive any handle we could close.
      void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) {
        const char* text = ::dlerror();
        problem = text != nullptr ? text : "cannot load " + std::string(path);
        return false;
      }
      void* symbol = ::dlsym(library, plugin.symbol);
      if (symbol == nullptr) {
        problem = std::string(path) + " has no " + plugin.symbol;
        ::dlclose(library);
        return false;
      }
      loaded[index] = reinterpret_cast<PluginFactory>(symbol);
    }
    // Another thread may have registered it meanwhile; either way it is there.
    RegisterComClass(plugin.progId, plugin.clsid, kTrampolines[index]);
    return true;
  }
  return false;
}

std::string ComPluginProblem() { return problem; }

}  // namespace corvane::platform
