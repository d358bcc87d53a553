// The COM class table: ProgIDs and class ids mapped to factories, and result-code texts.
#include "platform/ComClasses.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/ComPlugins.h"
#include "platform/SystemError.h"

namespace corvane::platform {

namespace {

struct Table {
  std::mutex mutex;
  std::map<std::string, ComFactory> byProgId;
  std::map<std::string, ComFactory> byClsid;  // upper case
};

// Built on the first call, whatever the order of static initialisation, so a registration made
// from another file's static initialiser still finds a ready table; it is never destroyed before
// such callers are done with it within a normal exit.
Table& Classes() {
  static Table table;
  return table;
}

// The cast to unsigned char keeps std::toupper defined for bytes above 0x7F. Used on every class
// id so that "{abc}" and "{ABC}" name the same entry.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool RegisterComClass(const std::string& progId, const std::string& clsid, ComFactory factory) {
  Table& table = Classes();
  std::lock_guard<std::mutex> lock(table.mutex);
  // Both names are checked before either is inserted, so a refused registration leaves the table
  // as it was.
  if (table.byProgId.count(progId) != 0 || table.byClsid.count(Upper(clsid)) != 0) return false;
  table.byProgId[progId] = factory;
  table.byClsid[Upper(clsid)] = factory;
  return true;
}

ComFactory UnregisterComClass(const std::string& identity) {
  Table& table = Classes();
  std::lock_guard<std::mutex> lock(table.mutex);
  // A leading "{" selects the class-id map; anything else, the empty string included, is looked up
  // as a ProgID.
  const bool byClsid = !identity.empty() && identity[0] == '{';
  auto& map = byClsid ? table.byClsid : table.byProgId;
  const auto found = map.find(byClsid ? Upper(identity) : identity);
  if (found == map.end()) return nullptr;
  const ComFactory factory = found->second;
  // The class's other names go too (a class may have more than one ProgID).
  const auto sameClass = [factory](const auto& entry) { return entry.second == factory; };
  std::erase_if(table.byProgId, sameClass);
  std::erase_if(table.byClsid, sameClass);
  return factory;
}

namespace {

ComFactory FindFactory(const std::string& identity, HRESULT* missing) {
  Table& table = Classes();
  std::lock_guard<std::mutex> lock(table.mutex);
  const bool byClsid = !identity.empty() && identity[0] == '{';
  const auto& map = byClsid ? table.byClsid : table.byProgId;
  const auto found = map.find(byClsid ? Upper(identity) : identity);
  *missing = byClsid ? REGDB_E_CLASSNOTREG : CO_E_CLASSSTRING;
  return found == map.end() ? nullptr : found->second;
}

}  // namespace

HRESULT CreateComObject(const std::string& identity, void** object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  HRESULT missing = S_OK;
  ComFactory factory = FindFactory(identity, &missing);
  if (factory == nullptr) {
    // Registers the class when a host supplies it as a plug-in library.
    if (!LoadComPlugin(identity)) return missing;
    // Looked up again because LoadComPlugin registers through RegisterComClass; the table lock is
    // not held across the plug-in load.
    factory = FindFactory(identity, &missing);
    if (factory == nullptr) return missing;
  }
  *object = factory();
  return *object != nullptr ? S_OK : E_OUTOFMEMORY;
}

bool AddComProgId(const std::string& progId, const std::string& clsid) {
  Table& table = Classes();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto found = table.byClsid.find(Upper(clsid));
  if (found == table.byClsid.end() || table.byProgId.count(progId) != 0) return false;
  table.byProgId[progId] = found->second;
  return true;
}

std::string ComErrorText(HRESULT code) {
  switch (static_cast<std::uint32_t>(code)) {
    case 0x00000000u: return "The operation completed successfully.";
    case 0x80004005u: return "Unspecified error";
    case 0x80070057u: return "The parameter is incorrect.";
    case 0x8007000Eu: return "Not enough memory resources are available to complete this operation.";
    case 0x800401F3u: return "Invalid class string";
    case 0x80040154u: return "Class not registered";
    default: break;
  }
  // Codes whose high half is 0x8007 carry a system error number in the low 16 bits, as
  // HResultFromSystemError builds them: 2 becomes 0x80070002, whose text comes from
  // SystemErrorText(2). The switch above runs first, so its own texts win for E_INVALIDARG and
  // E_OUTOFMEMORY.
  if ((static_cast<std::uint32_t>(code) & 0xFFFF0000u) == 0x80070000u)
    return SystemErrorText(code & 0xFFFF);
  // "Error 0x" plus eight hex digits and the terminator fit easily.
  char text[32];
  std::snprintf(text, sizeof text, "Error 0x%08x", static_cast<unsigned>(code));
  return text;
}

}  // namespace corvane::platform
