// Classes of the COM table that a host supplies as a shared library named in the environment.
#pragma once

#include <string>

#include "platform/ComString.h"

namespace corvane::platform {

// The one class that may come from a plug-in: the web transport component.
// A host names its library in CORVANE_WEBTRANSPORT; the library exports the
// C factory named by kWebTransportFactory (see transport/WebTransportPlugin.h).
inline constexpr const char* kWebTransportProgId = "Ambryx.WebTransport";
inline constexpr const char* kWebTransportClassId = "{5D3C2B61-7E84-4F0A-9C1D-2A6B8E4F7031}";
inline constexpr const char* kWebTransportVariable = "CORVANE_WEBTRANSPORT";
inline constexpr const char* kWebTransportFactory = "CorvaneCreateWebTransport";

// When identity (ProgID or class id) names a plug-in class and its variable
// names a library: loads the library (it stays loaded for the life of the
// process), takes its factory and registers the class. True when the class
// is now registered; false otherwise, with the reason in ComPluginProblem.
// Thread-safe.
bool LoadComPlugin(const std::string& identity);

// Why the last LoadComPlugin on this thread failed ("" when it did not, or
// the identity is no plug-in class): the variable is unset, or the loader's
// own text for a library or factory that cannot be found.
CORVANE_COM_API std::string ComPluginProblem();

}  // namespace corvane::platform
