// The COM string and result-code stand-in: length-prefixed UTF-16 strings (BSTR) and HRESULT codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// These functions are part of every deliverable's interface that hands BSTRs
// to hosts (a host frees what it receives with SysFreeString), so they keep
// default visibility; every copy behaves the same and allocates with malloc.
#define CORVANE_COM_API __attribute__((visibility("default")))

// A BSTR points at UTF-16 code units that are followed by a zero unit and
// preceded by a 32-bit byte count. Null stands for the empty string.
using OLECHAR = char16_t;
using BSTR = OLECHAR*;
using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
// The code of a system error number (errno), as the platform makes them.
constexpr HRESULT HResultFromSystemError(int code) {
  return code <= 0 ? static_cast<HRESULT>(code)
                   : static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu));
}
constexpr bool Succeeded(HRESULT result) { return result >= 0; }
constexpr bool Failed(HRESULT result) { return result < 0; }

// A new BSTR holding text up to its zero unit; null for null text. Null when
// memory runs out.
extern "C" CORVANE_COM_API BSTR SysAllocString(const OLECHAR* text);
// A new BSTR holding length units of text (which may be null: the units are
// then zero). Null when memory runs out.
extern "C" CORVANE_COM_API BSTR SysAllocStringLen(const OLECHAR* text, unsigned int length);
// Frees a BSTR made by the functions here; null is ignored.
extern "C" CORVANE_COM_API void SysFreeString(BSTR text);
// The number of UTF-16 units of text (0 for null).
extern "C" CORVANE_COM_API unsigned int SysStringLen(BSTR text);

namespace corvane::platform {

// A new BSTR holding the UTF-8 text converted to UTF-16; invalid bytes become
// U+FFFD. Null when memory runs out. Freed with SysFreeString.
CORVANE_COM_API BSTR BstrFromUtf8(std::string_view text);
// The UTF-8 form of a BSTR (empty for null); unpaired surrogates become U+FFFD.
CORVANE_COM_API std::string Utf8FromBstr(BSTR text);

}  // namespace corvane::platform
