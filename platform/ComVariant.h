// The OLE Automation VARIANT and SAFEARRAY stand-in, as far as the request objects use them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ComString.h"

// Variant types in use: nothing, booleans, strings, 32-bit integers, and
// one-dimensional byte arrays (VT_ARRAY | VT_UI1, 8209).
using VARTYPE = std::uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_ARRAY = 0x2000;

using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000Du);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);

// One bound of an array dimension.
struct SAFEARRAYBOUND {
  std::uint32_t cElements;
  std::int32_t lLbound;
};

// A counted array of elements of one size. Only one-dimensional arrays are
// made here; pvData is locked (cLocks > 0) while AccessData is outstanding,
// and a locked array cannot be destroyed.
struct SAFEARRAY {
  std::uint16_t cDims;
  std::uint16_t fFeatures;
  std::uint32_t cbElements;
  std::uint32_t cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

// A tagged value. The variant owns its string (SysFreeString) or array
// (SafeArrayDestroy) and releases it in VariantClear.
struct VARIANT {
  VARTYPE vt;
  std::uint16_t wReserved1;
  std::uint16_t wReserved2;
  std::uint16_t wReserved3;
  union {
    std::int32_t lVal;
    std::int16_t iVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    SAFEARRAY* parray;
  };
};

// Like the BSTR functions, these keep default visibility: a host frees a
// variant it receives with the VariantClear of whichever copy it finds.
extern "C" {
// Sets the type to VT_EMPTY without releasing anything.
CORVANE_COM_API void VariantInit(VARIANT* variant);
// Releases what the variant owns and leaves it VT_EMPTY. S_OK, E_INVALIDARG
// for null, DISP_E_BADVARTYPE for a type not listed above (nothing released),
// DISP_E_ARRAYISLOCKED for an array with outstanding AccessData.
CORVANE_COM_API HRESULT VariantClear(VARIANT* variant);
// A new one-dimensional array of count elements of type vt (VT_UI1, VT_I4 or
// VT_BOOL), zero-filled, indexed from lowerBound; null for another type or
// when memory runs out. Freed with SafeArrayDestroy.
CORVANE_COM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, std::int32_t lowerBound,
                                                 std::uint32_t count);
// The number of dimensions (0 for null).
CORVANE_COM_API std::uint32_t SafeArrayGetDim(SAFEARRAY* array);
// The lower and upper bound of dimension (from 1). E_INVALIDARG for null
// arguments, DISP_E_BADINDEX for a dimension the array lacks. An empty array
// has an upper bound one below its lower bound.
CORVANE_COM_API HRESULT SafeArrayGetLBound(SAFEARRAY* array, std::uint32_t dimension,
                                           std::int32_t* bound);
CORVANE_COM_API HRESULT SafeArrayGetUBound(SAFEARRAY* array, std::uint32_t dimension,
                                           std::int32_t* bound);
// Locks the array and gives its element storage; each successful call needs
// one SafeArrayUnaccessData. E_INVALIDARG for null arguments.
CORVANE_COM_API HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
// Ends one AccessData. E_UNEXPECTED (0x8000FFFF) when the array is not locked.
CORVANE_COM_API HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// Frees the array and its storage. S_OK for null, DISP_E_ARRAYISLOCKED while
// it is locked (nothing freed).
CORVANE_COM_API HRESULT SafeArrayDestroy(SAFEARRAY* array);
}

namespace corvane::platform {

// Further result codes of the COM objects here.
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);

// Helpers that fill an initialised (or cleared) variant; each returns
// E_OUTOFMEMORY when the allocation fails (the variant stays VT_EMPTY).
CORVANE_COM_API HRESULT VariantFromBool(bool value, VARIANT* variant);
CORVANE_COM_API HRESULT VariantFromInt(std::int32_t value, VARIANT* variant);
CORVANE_COM_API HRESULT VariantFromUtf8(std::string_view text, VARIANT* variant);
// A VT_ARRAY | VT_UI1 variant holding a copy of the bytes, indexed from 0.
CORVANE_COM_API HRESULT VariantFromBytes(std::string_view bytes, VARIANT* variant);

// Owns a BSTR for C++ callers and frees it when it goes.
class OwnedBstr {
 public:
  OwnedBstr() = default;
  explicit OwnedBstr(std::string_view utf8) : text_(BstrFromUtf8(utf8)) {}
  ~OwnedBstr() { SysFreeString(text_); }
  OwnedBstr(const OwnedBstr&) = delete;
  OwnedBstr& operator=(const OwnedBstr&) = delete;
  BSTR get() const { return text_; }
  // For out arguments: frees any text held and gives the slot to fill.
  BSTR* out() {
    SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }
  std::string Utf8() const { return Utf8FromBstr(text_); }

 private:
  BSTR text_ = nullptr;
};

// Owns a VARIANT for C++ callers and clears it when it goes.
class Variant {
 public:
  Variant() { VariantInit(&value_); }
  ~Variant() { VariantClear(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &value_; }
  const VARIANT& operator*() const { return value_; }

 private:
  VARIANT value_;
};

}  // namespace corvane::platform
