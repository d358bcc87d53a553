// VARIANT and one-dimensional SAFEARRAY handling for the COM stand-in.
#include "platform/ComVariant.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Returned by SafeArrayUnaccessData when there is no access left to undo.
constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFu);

// Zero means the type is not supported; SafeArrayCreateVector refuses such a type.
std::uint32_t ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_UI1:
      return 1;
    case VT_BOOL:
      return sizeof(VARIANT_BOOL);
    case VT_I4:
      return sizeof(std::int32_t);
    default:
      return 0;
  }
}

}  // namespace

// Null is ignored. Afterwards VariantClear has nothing to free for this variant.
extern "C" void VariantInit(VARIANT* variant) {
  if (variant == nullptr) return;
  variant->vt = VT_EMPTY;
  variant->wReserved1 = variant->wReserved2 = variant->wReserved3 = 0;
  variant->lVal = 0;
}

// Frees what the variant owns according to vt, then resets it to VT_EMPTY. For an unknown type, or
// a locked array, it returns the failure and leaves the variant untouched, so the caller can
// unlock the array and clear again.
extern "C" HRESULT VariantClear(VARIANT* variant) {
  if (variant == nullptr) return E_INVALIDARG;
  switch (variant->vt) {
    case VT_EMPTY:
    case VT_I2:
    case VT_I4:
    case VT_BOOL:
      break;
    case VT_BSTR:
      SysFreeString(variant->bstrVal);
      break;
    case VT_ARRAY | VT_UI1:
    case VT_ARRAY | VT_I4:
    case VT_ARRAY | VT_BOOL: {
      const HRESULT destroyed = SafeArrayDestroy(variant->parray);
      if (Failed(destroyed)) return destroyed;
      break;
    }
    default:
      return DISP_E_BADVARTYPE;
  }
  VariantInit(variant);
  return S_OK;
}

extern "C" SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, std::int32_t lowerBound,
                                            std::uint32_t count) {
  const std::uint32_t size = ElementSize(vt);
  if (size == 0) return nullptr;
  // Keeps count * size within 0x7FFFFFFF. For VT_I4 (size 4) the largest accepted count is
  // 0x1FFFFFFF.
  if (count > 0x7FFFFFFFu / size) return nullptr;
  auto* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (array == nullptr) return nullptr;
  // calloc(0) may give null; one byte keeps "no data" apart from "no memory".
  array->pvData = std::calloc(count == 0 ? 1 : count, size);
  if (array->pvData == nullptr) {
    std::free(array);
    return nullptr;
  }
  // Arrays made here always have exactly one dimension; the bound functions read only
  // rgsabound[0].
  array->cDims = 1;
  array->cbElements = size;
  array->rgsabound[0].cElements = count;
  array->rgsabound[0].lLbound = lowerBound;
  return array;
}

extern "C" std::uint32_t SafeArrayGetDim(SAFEARRAY* array) {
  return array == nullptr ? 0 : array->cDims;
}

extern "C" HRESULT SafeArrayGetLBound(SAFEARRAY* array, std::uint32_t dimension,
                                      std::int32_t* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  // Dimensions are numbered from 1, so with cDims at 1, only dimension 1 passes.
  if (dimension < 1 || dimension > array->cDims) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

extern "C" HRESULT SafeArrayGetUBound(SAFEARRAY* array, std::uint32_t dimension,
                                      std::int32_t* bound) {
  // Computed in 64 bits, then narrowed. A lower bound of 5 with 3 elements gives 7; an empty array
  // with lower bound 0 gives -1.
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dimension < 1 || dimension > array->cDims) return DISP_E_BADINDEX;
  *bound = static_cast<std::int32_t>(static_cast<std::int64_t>(array->rgsabound[0].lLbound) +
                                     array->rgsabound[0].cElements - 1);
  return S_OK;
}

extern "C" HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (array == nullptr || data == nullptr) return E_INVALIDARG;
  // Each access must be paired with SafeArrayUnaccessData; while cLocks is above zero,
  // SafeArrayDestroy refuses the array.
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

extern "C" HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  if (array->cLocks == 0) return kUnexpected;
  --array->cLocks;
  return S_OK;
}

extern "C" HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  // Destroying null succeeds, so clearing an array variant whose parray is null also succeeds.
  if (array == nullptr) return S_OK;
  if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  std::free(array->pvData);
  std::free(array);
  return S_OK;
}

namespace corvane::platform {

// Each VariantFrom function begins with VariantInit, which overwrites the old contents without
// freeing them; a variant that owned a string or array must be cleared first.
HRESULT VariantFromBool(bool value, VARIANT* variant) {
  VariantInit(variant);
  variant->vt = VT_BOOL;
  variant->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT VariantFromInt(std::int32_t value, VARIANT* variant) {
  VariantInit(variant);
  variant->vt = VT_I4;
  variant->lVal = value;
  return S_OK;
}

HRESULT VariantFromUtf8(std::string_view text, VARIANT* variant) {
  VariantInit(variant);
  BSTR string = BstrFromUtf8(text);
  // An empty text may come back as null, which stands for the empty string.
  if (string == nullptr && !text.empty()) return E_OUTOFMEMORY;
  variant->vt = VT_BSTR;
  variant->bstrVal = string;
  return S_OK;
}

HRESULT VariantFromBytes(std::string_view bytes, VARIANT* variant) {
  VariantInit(variant);
  // The limit for 1-byte elements in SafeArrayCreateVector, and it keeps the narrowing to 32 bits
  // exact.
  if (bytes.size() > 0x7FFFFFFFu) return E_OUTOFMEMORY;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<std::uint32_t>(bytes.size()));
  if (array == nullptr) return E_OUTOFMEMORY;
  // Skipped for empty input, whose data pointer may be null; memcpy requires a valid pointer even
  // for zero bytes.
  if (!bytes.empty()) std::memcpy(array->pvData, bytes.data(), bytes.size());
  variant->vt = VT_ARRAY | VT_UI1;
  variant->parray = array;
  return S_OK;
}

}  // namespace corvane::platform
