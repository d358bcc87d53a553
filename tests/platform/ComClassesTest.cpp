// Tests of the COM class table: creation by ProgID and class id, unregistering, result texts.
#include <gtest/gtest.h>

#include <string>

#include "platform/ComClasses.h"

namespace {

using namespace corvane::platform;

int made = 0;
void* MakeThing() {
  ++made;
  static int thing = 42;
  return &thing;
}

TEST(ComClassesTest, CreatesByEitherNameUntilUnregistered) {
  const std::string clsid = "{0A1B2C3D-0000-4000-8000-00000000ABCD}";
  ASSERT_TRUE(RegisterComClass("Test.Thing", clsid, &MakeThing));
  EXPECT_FALSE(
      RegisterComClass("Test.Thing", "{11111111-0000-4000-8000-000000000000}", &MakeThing));
  void* object = nullptr;
  EXPECT_EQ(S_OK, CreateComObject("Test.Thing", &object));
  EXPECT_EQ(42, *static_cast<int*>(object));
  // Class ids are compared without regard to case.
  EXPECT_EQ(S_OK, CreateComObject("{0a1b2c3d-0000-4000-8000-00000000abcd}", &object));
  EXPECT_EQ(2, made);

  // Unregistering by one name removes both; the factory comes back for a restore.
  EXPECT_EQ(&MakeThing, UnregisterComClass(clsid));
  EXPECT_EQ(nullptr, UnregisterComClass("Test.Thing"));
  EXPECT_EQ(CO_E_CLASSSTRING, CreateComObject("Test.Thing", &object));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CreateComObject(clsid, &object));
  EXPECT_EQ("Class not registered", ComErrorText(REGDB_E_CLASSNOTREG));
  EXPECT_TRUE(RegisterComClass("Test.Thing", clsid, &MakeThing));
  EXPECT_EQ(S_OK, CreateComObject("Test.Thing", &object));
  // A further ProgID names the same class and goes with it.
  EXPECT_TRUE(AddComProgId("Test.Thing.1", clsid));
  EXPECT_FALSE(AddComProgId("Test.Thing.1", clsid));
  EXPECT_FALSE(AddComProgId("Test.Other", "{22222222-0000-4000-8000-000000000000}"));
  EXPECT_EQ(S_OK, CreateComObject("Test.Thing.1", &object));
  EXPECT_EQ(&MakeThing, UnregisterComClass("Test.Thing"));
  EXPECT_EQ(CO_E_CLASSSTRING, CreateComObject("Test.Thing.1", &object));
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CreateComObject(clsid, &object));
  EXPECT_TRUE(RegisterComClass("Test.Thing", clsid, &MakeThing));
  EXPECT_EQ(S_OK, CreateComObject("Test.Thing", &object));
  EXPECT_EQ(E_INVALIDARG, CreateComObject("Test.Thing", nullptr));
}

}  // namespace
