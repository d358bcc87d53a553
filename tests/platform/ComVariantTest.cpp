// Tests of the VARIANT and SAFEARRAY stand-in: ownership, bounds, locking.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/ComVariant.h"

namespace {

using corvane::platform::Variant;

TEST(ComVariantTest, ClearReleasesWhatTheVariantOwns) {
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(VT_EMPTY, value.vt);
  EXPECT_EQ(S_OK, VariantClear(&value));

  ASSERT_EQ(S_OK, corvane::platform::VariantFromUtf8("caf\xC3\xA9", &value));
  EXPECT_EQ(VT_BSTR, value.vt);
  EXPECT_EQ(4u, SysStringLen(value.bstrVal));
  EXPECT_EQ(S_OK, VariantClear(&value));  // ASan reports a leak otherwise
  EXPECT_EQ(VT_EMPTY, value.vt);

  ASSERT_EQ(S_OK, corvane::platform::VariantFromBool(true, &value));
  EXPECT_EQ(VT_BOOL, value.vt);
  EXPECT_EQ(VARIANT_TRUE, value.boolVal);
  ASSERT_EQ(S_OK, corvane::platform::VariantFromInt(-7, &value));
  EXPECT_EQ(VT_I4, value.vt);
  EXPECT_EQ(-7, value.lVal);

  value.vt = 0x4000;  // a by-reference type this stand-in never makes
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&value));
  EXPECT_EQ(E_INVALIDARG, VariantClear(nullptr));
}

TEST(ComVariantTest, ByteArraysKeepEveryByteAndTheirBounds) {
  const std::string bytes("a\0b\xff", 4);
  Variant value;
  ASSERT_EQ(S_OK, corvane::platform::VariantFromBytes(bytes, value.get()));
  ASSERT_EQ(VT_ARRAY | VT_UI1, (*value).vt);
  EXPECT_EQ(8209, (*value).vt);
  SAFEARRAY* array = (*value).parray;
  EXPECT_EQ(1u, SafeArrayGetDim(array));
  std::int32_t lower = -1, upper = -1;
  EXPECT_EQ(S_OK, SafeArrayGetLBound(array, 1, &lower));
  EXPECT_EQ(S_OK, SafeArrayGetUBound(array, 1, &upper));
  EXPECT_EQ(0, lower);
  EXPECT_EQ(3, upper);
  EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetUBound(array, 2, &upper));
  EXPECT_EQ(E_INVALIDARG, SafeArrayGetLBound(nullptr, 1, &lower));
  void* data = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(array, &data));
  EXPECT_EQ(0, std::memcmp(data, bytes.data(), bytes.size()));
  // Locked storage is never freed under a reader.
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(array));
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, VariantClear(value.get()));
  EXPECT_EQ(S_OK, SafeArrayUnaccessData(array));
  EXPECT_EQ(corvane::platform::E_UNEXPECTED, SafeArrayUnaccessData(array));
}

TEST(ComVariantTest, VectorsOfOtherTypesAndEmptyVectors) {
  struct Case {
    VARTYPE type;
    std::int32_t lower;
    std::uint32_t count;
    std::uint32_t element;  // 0: refused
  } cases[] = {{VT_UI1, 0, 0, 1},  {VT_UI1, 5, 3, 1},  {VT_I4, -2, 4, 4},
               {VT_BOOL, 1, 2, 2}, {VT_BSTR, 0, 1, 0}, {VT_EMPTY, 0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SAFEARRAY* array = SafeArrayCreateVector(c.type, c.lower, c.count);
    if (c.element == 0) {
      EXPECT_EQ(nullptr, array);
      continue;
    }
    ASSERT_NE(nullptr, array);
    EXPECT_EQ(c.element, array->cbElements);
    std::int32_t lower = 0, upper = 0;
    EXPECT_EQ(S_OK, SafeArrayGetLBound(array, 1, &lower));
    EXPECT_EQ(S_OK, SafeArrayGetUBound(array, 1, &upper));
    EXPECT_EQ(c.lower, lower);
    // An empty vector ends one below where it starts.
    EXPECT_EQ(c.lower + static_cast<std::int32_t>(c.count) - 1, upper);
    EXPECT_EQ(S_OK, SafeArrayDestroy(array));
  }
  EXPECT_EQ(S_OK, SafeArrayDestroy(nullptr));
  EXPECT_EQ(0u, SafeArrayGetDim(nullptr));
}

}  // namespace
