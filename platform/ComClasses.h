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

// The table is one per process, as the platform's is: these functions keep
// default visibility, so every deliverable that carries a copy of them binds
// to the same one.

// Registers factory under progId and clsid ("{...}", compared without regard
// to letter case). False when either is already taken. Thread-safe.
CORVANE_COM_API bool RegisterComClass(const std::string& progId, const std::string& clsid,
                                      ComFactory factory);

// Removes the class known by identity (its ProgID or class id) under every
// name it has and returns its factory, or null when it was not registered; later
// creation fails as for a class never registered. Thread-safe.
CORVANE_COM_API ComFactory UnregisterComClass(const std::string& identity);

// Creates an object of the class named by identity: a ProgID, or a class id
// when it begins with "{". S_OK with *object set; CO_E_CLASSSTRING for a
// ProgID that is not registered, REGDB_E_CLASSNOTREG for an unknown class
// id, E_OUTOFMEMORY when the factory gives nothing. A class that a host may
// supply as a plug-in library (ComPlugins.h) is loaded on first use. Thread-safe.
CORVANE_COM_API HRESULT CreateComObject(const std::string& identity, void** object);

// Adds progId as a further name of the class registered under clsid. False
// when the class is not registered or progId is taken. Thread-safe.
CORVANE_COM_API bool AddComProgId(const std::string& progId, const std::string& clsid);

// The message for a result code, as the platform words it ("Class not
// registered", system error texts for codes made from errno).
CORVANE_COM_API std::string ComErrorText(HRESULT code);

}  // namespace corvane::platform
