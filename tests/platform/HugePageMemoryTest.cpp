// Tests of the huge page aligned anonymous mappings.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "platform/HugePageMemory.h"

namespace {

using corvane::platform::kHugePageSize;
using corvane::platform::MapHugePageRegion;
using corvane::platform::UnmapHugePageRegion;

// For one and three huge pages, an accessible mapping starts on a huge page boundary, reads as
// zero at both ends and can be written everywhere.
TEST(HugePageMemoryTest, AccessibleRegionsStartOnAHugePageAndReadAsZeros) {
  for (const size_t size : {kHugePageSize, 3 * kHugePageSize}) {
    char* region = MapHugePageRegion(size, true);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region) % kHugePageSize, 0u);
    EXPECT_EQ(region[0], 0);
    EXPECT_EQ(region[size - 1], 0);
    std::memset(region, 'a', size);  // every byte is writable
    EXPECT_EQ(region[size / 2], 'a');
    UnmapHugePageRegion(region, size);
  }
}

TEST(HugePageMemoryTest, AReservationOpensWhereItIsMadeAccessible) {
  const size_t size = 4 * kHugePageSize;
  // With false, the region is only reserved. Here only its first huge page is opened with mprotect
  // before writing.
  char* region = MapHugePageRegion(size, false);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(region) % kHugePageSize, 0u);
  ASSERT_EQ(::mprotect(region, kHugePageSize, PROT_READ | PROT_WRITE), 0);
  region[kHugePageSize - 1] = 'z';
  EXPECT_EQ(region[kHugePageSize - 1], 'z');
  UnmapHugePageRegion(region, size);
  UnmapHugePageRegion(nullptr, size);  // nothing to give back
}

}  // namespace
