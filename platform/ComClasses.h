// The COM class table stand-in: creating objects by ProgID or class id, and the texts of result codes.
#pragma once

#include <string>

#include "platform/ComString.h"

namespace corvane::platform {

inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

// Makes a new object of a registered class; the caller owns it and knows its
// type from the identity it asked for.
using ComFactory = void* (*)();

// Registers factory under progId and clsid ("{...}", compared without regard
// to letter case). False when either is already taken. Thread-safe.
bool RegisterComClass(const std::string& progId, const std::string& clsid, ComFactory factory);

// Creates an object of the class named by identity: a ProgID, or a class id
// when it begins with "{". S_OK with *object set; CO_E_CLASSSTRING for a
// ProgID that is not registered, REGDB_E_CLASSNOTREG for an unknown class
// id, E_OUTOFMEMORY when the factory gives nothing. Thread-safe.
HRESULT CreateComObject(const std::string& identity, void** object);

// Adds progId as a further name of the class registered under clsid. False
// when the class is not registered or progId is taken. Thread-safe.
bool AddComProgId(const std::string& progId, const std::string& clsid);
// Removes the class registered under clsid and every ProgID naming it.
// False when it was not registered. Thread-safe.
bool UnregisterComClass(const std::string& clsid);

// The message for a result code, as the platform words it ("Class not
// registered", system error texts for codes made from errno).
std::string ComErrorText(HRESULT code);

}  // namespace corvane::platform
