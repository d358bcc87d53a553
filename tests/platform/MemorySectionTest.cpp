// Tests of the mapped memory sections: anonymous growth, sharing between views and read-only file
// views.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/StreamTestFiles.h"
#include "platform/MemorySection.h"

namespace corvane::platform {
namespace {

using corvane::test::PatternBytes;
using corvane::test::ScratchFolder;

// Copies count bytes starting at offset. The callers keep offset + count within Size().
std::string Bytes(const MemorySection& section, size_t offset, size_t count) {
  return std::string(section.Data() + offset, count);
}

TEST(MemorySectionTest, SharedRegionStartsZeroFilledAndWritable) {
  // A size of 0 gives no section.
  EXPECT_EQ(MemorySection::CreateShared(0, true), nullptr);
  auto section = MemorySection::CreateShared(10000, true);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->Size(), 10000u);
  EXPECT_TRUE(section->IsWritable());
  EXPECT_FALSE(section->IsFile());
  // 10000 is not a page multiple. Size still reports it exactly, and every byte up to it reads as
  // zero.
  EXPECT_EQ(Bytes(*section, 0, 10000), std::string(10000, '\0'));
  section->Data()[9999] = 'z';
  EXPECT_EQ(section->Data()[9999], 'z');
}

TEST(MemorySectionTest, GrowingKeepsEveryByteAndZeroFillsTheRest) {
  const std::string pattern = PatternBytes(100000);
  auto section = MemorySection::CreateShared(pattern.size(), true);
  ASSERT_NE(section, nullptr);
  std::memcpy(section->Data(), pattern.data(), pattern.size());

  // 3 << 20 is 3145728 bytes. The first 100000 keep the pattern, and the bytes after them must
  // read as zero.
  ASSERT_TRUE(section->Remap(3 << 20, true));
  EXPECT_EQ(section->Size(), size_t{3} << 20);
  EXPECT_EQ(Bytes(*section, 0, pattern.size()), pattern);
  EXPECT_EQ(Bytes(*section, pattern.size(), 4096), std::string(4096, '\0'));
  // Writing the last byte shows that the whole grown size is mapped writable.
  section->Data()[(3 << 20) - 1] = 'e';

  ASSERT_TRUE(section->Remap(50000, true));
  EXPECT_EQ(Bytes(*section, 0, 50000), pattern.substr(0, 50000));
  // A failed Remap leaves the previous 50000-byte view in place.
  EXPECT_FALSE(section->Remap(0, true));
  EXPECT_EQ(section->Size(), 50000u);
}

TEST(MemorySectionTest, ChangingAccessKeepsTheBytes) {
  auto section = MemorySection::CreateShared(4096, true);
  ASSERT_NE(section, nullptr);
  std::memcpy(section->Data(), "abc", 3);
  // A read-only Remap keeps the contents. The later writable Remap at the same size makes byte
  // 8191 writable again.
  ASSERT_TRUE(section->Remap(8192, false));
  EXPECT_FALSE(section->IsWritable());
  EXPECT_EQ(Bytes(*section, 0, 3), "abc");
  ASSERT_TRUE(section->Remap(8192, true));
  section->Data()[8191] = 'q';
  EXPECT_EQ(Bytes(*section, 0, 3), "abc");
}

// Duplicate gives a second view at another address over the same store. A write through either
// view shows up in the other.
TEST(MemorySectionTest, DuplicatesShareBytesAndOutliveTheOriginal) {
  auto original = MemorySection::CreateShared(8192, true);
  ASSERT_NE(original, nullptr);
  auto copy = original->Duplicate();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->Data(), original->Data());
  EXPECT_EQ(copy->Size(), 8192u);

  std::memcpy(original->Data(), "one", 3);
  std::memcpy(copy->Data() + 100, "two", 3);
  EXPECT_EQ(Bytes(*copy, 0, 3), "one");
  EXPECT_EQ(Bytes(*original, 100, 3), "two");

  // Shrinking one view must not cut the store under the other's tail.
  ASSERT_TRUE(original->Remap(4096, true));
  copy->Data()[8191] = 'x';
  EXPECT_EQ(copy->Data()[8191], 'x');

  // The 1 MiB grow is through the original, but offset 200 is within the copy's 8192 bytes, so the
  // copy sees the write.
  ASSERT_TRUE(original->Remap(1 << 20, true));
  std::memcpy(original->Data() + 200, "three", 5);
  EXPECT_EQ(Bytes(*copy, 200, 5), "three");
  // After the original is gone, the copy still holds the store and its bytes.
  original.reset();
  EXPECT_EQ(Bytes(*copy, 0, 3), "one");
}

TEST(MemorySectionTest, FileViewIsReadOnlyAndBoundedByTheFile) {
  ScratchFolder folder;
  ASSERT_TRUE(folder.IsReady());
  const std::string content = PatternBytes(5000);
  const std::string path = folder.Write("data.bin", content);

  // length starts at 99 so the check can show that MapFile overwrote it with the file size.
  uint64_t length = 99;
  auto view = MemorySection::MapFile(path.c_str(), UINT64_MAX, &length);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(length, 5000u);
  EXPECT_TRUE(view->IsFile());
  EXPECT_FALSE(view->IsWritable());
  EXPECT_EQ(Bytes(*view, 0, 5000), content);

  // A file view never becomes writable and cannot grow past the 5000-byte file. Shrinking it
  // read-only is allowed.
  EXPECT_FALSE(view->Remap(5000, true));
  EXPECT_FALSE(view->Remap(5001, false));
  ASSERT_TRUE(view->Remap(100, false));
  EXPECT_EQ(Bytes(*view, 0, 100), content.substr(0, 100));

  // A duplicate of a file view is itself a file view of the same 100 bytes.
  auto copy = view->Duplicate();
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->IsFile());
  EXPECT_EQ(Bytes(*copy, 0, 100), content.substr(0, 100));
}

TEST(MemorySectionTest, PrivateCopyOfAFileIsWritableAndKnowsItsSource) {
  ScratchFolder folder;
  ASSERT_TRUE(folder.IsReady());
  const std::string path = folder.Write("source.bin", "source bytes");
  const std::string other = folder.Write("other.bin", "other");
  uint64_t length = 0;
  auto view = MemorySection::MapFile(path.c_str(), UINT64_MAX, &length);
  ASSERT_NE(view, nullptr);

  // The copy is 8192 bytes, larger than the 12-byte file. It is an anonymous writable section, and
  // its writes never reach the file.
  auto copy = view->PrivateCopy(8192);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->IsWritable());
  EXPECT_FALSE(copy->IsFile());
  EXPECT_EQ(Bytes(*copy, 0, 12), "source bytes");
  copy->Data()[0] = 'S';
  EXPECT_EQ(ScratchFolder::Read(path), "source bytes");

  view.reset();
  // RemoveSourceFile deletes only the path the copy was made from. Any other path is refused, and
  // that file is left in place.
  EXPECT_FALSE(copy->RemoveSourceFile(other.c_str()));
  EXPECT_TRUE(copy->RemoveSourceFile(path.c_str()));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(other));
  // A section created with CreateShared has no source file, so it refuses any path.
  EXPECT_FALSE(MemorySection::CreateShared(16, true)->RemoveSourceFile(other.c_str()));
}

// Every case gives no view. length is 0 in all of them except the 5-byte file with a limit of 4,
// which still reports its size of 5.
TEST(MemorySectionTest, FilesThatCannotBeMappedGiveNoView) {
  ScratchFolder folder;
  ASSERT_TRUE(folder.IsReady());
  const std::string empty = folder.Write("empty.bin", "");
  const std::string small = folder.Write("small.bin", "12345");
  const std::string missing = folder.PathOf("missing.bin");
  const std::string directory = folder.PathOf("");
  struct Case {
    const char* path;
    uint64_t max_length;
    uint64_t expected_length;
  };
  const Case cases[] = {
      {nullptr, UINT64_MAX, 0},         {"", UINT64_MAX, 0},
      {missing.c_str(), UINT64_MAX, 0}, {directory.c_str(), UINT64_MAX, 0},
      {empty.c_str(), UINT64_MAX, 0},   {small.c_str(), 4, 5},
  };
  for (const Case& c : cases) {
    uint64_t length = 77;
    EXPECT_EQ(MemorySection::MapFile(c.path, c.max_length, &length), nullptr)
        << (c.path ? c.path : "(null)");
    EXPECT_EQ(length, c.expected_length) << (c.path ? c.path : "(null)");
  }
}

}  // namespace
}  // namespace corvane::platform

namespace corvane::platform {
namespace {

// Freed small regions are reused; a reused one must look exactly like a new
// one, also after it grows again, and duplicated regions are never handed out.
TEST(MemorySectionTest, ReusedRegionsComeBackZeroFilled) {
  // Each round creates an 8192-byte store, fills it with 'x' and frees it at the end of the loop
  // body.
  for (int round = 0; round < 3; ++round) {
    auto dirty = MemorySection::CreateShared(8192, true);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty->Data(), 'x', 8192);
  }
  auto reused = MemorySection::CreateShared(1000, true);
  ASSERT_NE(reused, nullptr);
  // The reused region must be zero over 1000 bytes. Growing it to 8192 must also show none of the
  // 'x' bytes a former owner left beyond that.
  EXPECT_EQ(Bytes(*reused, 0, 1000), std::string(1000, '\0'));
  ASSERT_TRUE(reused->Remap(8192, true));
  EXPECT_EQ(Bytes(*reused, 0, 8192), std::string(8192, '\0'));

  auto original = MemorySection::CreateShared(4096, true);
  ASSERT_NE(original, nullptr);
  auto copy = original->Duplicate();
  ASSERT_NE(copy, nullptr);
  // The original is freed while its duplicate still maps the store. The next same-size
  // CreateShared must not get that store.
  original.reset();
  auto next = MemorySection::CreateShared(4096, true);
  ASSERT_NE(next, nullptr);
  std::memset(next->Data(), 'y', 4096);
  EXPECT_EQ(copy->Data()[0], '\0');  // the duplicate's store was not given away
}

// A reused region keeps the pages of a larger store; what a former owner left
// there reads as zeros once a view grows over it: writable, read-only, or
// through a duplicate, without one view zeroing what the other wrote.
TEST(MemorySectionTest, GrowingAReusedRegionShowsZerosWhereAFormerOwnerWrote) {
  // Only the store left dirty here is large enough for the smaller view, so
  // that is the one handed out again.
  constexpr size_t kLarge = size_t{4} << 20;
  // kSmaller is 4194304 - 10000 = 4184304 bytes. This leaves a 10000-byte dirty tail past the
  // smaller view.
  constexpr size_t kSmaller = kLarge - 10000;
  const std::string zeros(kLarge, '\0');
  // ASSERT_NE here returns only from the lambda. The section is freed when the lambda returns,
  // leaving its 'x' bytes for the next CreateShared.
  auto leave_dirty_store = [] {
    auto dirty = MemorySection::CreateShared(kLarge, true);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty->Data(), 'x', kLarge);
  };

  leave_dirty_store();
  auto grown = MemorySection::CreateShared(kSmaller, true);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(Bytes(*grown, 0, kSmaller), zeros.substr(0, kSmaller));
  std::memset(grown->Data(), 'a', kSmaller);
  // Growing to kLarge + 4096 keeps the 'a' bytes. The 14096 bytes after kSmaller must read as
  // zero, including the dirty tail.
  ASSERT_TRUE(grown->Remap(kLarge + 4096, true));
  EXPECT_EQ(Bytes(*grown, 0, kSmaller), std::string(kSmaller, 'a'));
  EXPECT_EQ(Bytes(*grown, kSmaller, kLarge + 4096 - kSmaller),
            std::string(kLarge + 4096 - kSmaller, '\0'));
  grown.reset();

  leave_dirty_store();
  auto read_only = MemorySection::CreateShared(kSmaller, true);
  ASSERT_NE(read_only, nullptr);
  // A read-only grow over the dirty tail also shows zeros.
  ASSERT_TRUE(read_only->Remap(kLarge, false));
  EXPECT_EQ(Bytes(*read_only, 0, kLarge), zeros);
  read_only.reset();

  leave_dirty_store();
  auto original = MemorySection::CreateShared(kSmaller, true);
  ASSERT_NE(original, nullptr);
  auto copy = original->Duplicate();
  ASSERT_NE(copy, nullptr);
  // The copy grows first and sees zeros. When the original grows later, it must see the copy's 'c'
  // at the last byte instead of zeroing it again.
  ASSERT_TRUE(copy->Remap(kLarge, true));
  EXPECT_EQ(Bytes(*copy, 0, kLarge), zeros);
  copy->Data()[kLarge - 1] = 'c';
  ASSERT_TRUE(original->Remap(kLarge, true));
  EXPECT_EQ(original->Data()[kLarge - 1], 'c');
  EXPECT_EQ(Bytes(*original, 0, kLarge - 1), zeros.substr(1));
}

}  // namespace
// This region is 12345 bytes past kPrivateRegionThreshold, so the tests below work on large
// regions.
constexpr size_t kLarge = MemorySection::kPrivateRegionThreshold + 12345;

TEST(MemorySectionTest, LargeRegionsStartZeroFilledAndGrowInPlace) {
  auto section = MemorySection::CreateShared(kLarge, true);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->Size(), kLarge);
  EXPECT_EQ(Bytes(*section, kLarge - 4096, 4096), std::string(4096, '\0'));
  const std::string pattern = PatternBytes(kLarge);
  std::memcpy(section->Data(), pattern.data(), pattern.size());
  char* const address = section->Data();

  // Growing to three times the size keeps the pattern. The new bytes must read as zero, and the
  // last byte must be writable.
  ASSERT_TRUE(section->Remap(3 * kLarge, true));
  EXPECT_EQ(section->Data(), address) << "views of a large region never move";
  EXPECT_EQ(Bytes(*section, 0, kLarge), pattern);
  EXPECT_EQ(Bytes(*section, kLarge, 8192), std::string(8192, '\0'));
  section->Data()[3 * kLarge - 1] = 'e';
  // Shrinking to 1000 bytes read-only keeps the first 1000 bytes of the pattern.
  ASSERT_TRUE(section->Remap(1000, false));
  EXPECT_FALSE(section->IsWritable());
  EXPECT_EQ(Bytes(*section, 0, 1000), pattern.substr(0, 1000));
  // A view one byte over kMaxViewSize is refused, both by Remap and by CreateShared.
  EXPECT_FALSE(section->Remap(MemorySection::kMaxViewSize + 1, true));
  EXPECT_EQ(MemorySection::CreateShared(MemorySection::kMaxViewSize + 1, true), nullptr);
}

TEST(MemorySectionTest, DuplicatesOfALargeRegionShareItsBytesAndGrowth) {
  auto original = MemorySection::CreateShared(kLarge, true);
  ASSERT_NE(original, nullptr);
  auto copy = original->Duplicate();
  ASSERT_NE(copy, nullptr);
  std::memcpy(original->Data(), "one", 3);
  std::memcpy(copy->Data() + kLarge - 3, "two", 3);
  EXPECT_EQ(Bytes(*copy, 0, 3), "one");
  EXPECT_EQ(Bytes(*original, kLarge - 3, 3), "two");

  // One view growing and shrinking leaves the other's bytes and tail in place.
  ASSERT_TRUE(original->Remap(2 * kLarge, true));
  std::memcpy(original->Data() + 2 * kLarge - 5, "three", 5);
  ASSERT_TRUE(copy->Remap(2 * kLarge, true));
  EXPECT_EQ(Bytes(*copy, 2 * kLarge - 5, 5), "three");
  ASSERT_TRUE(original->Remap(10, false));  // a read-only view takes nothing from the other
  copy->Data()[2 * kLarge - 1] = 'x';
  original.reset();
  EXPECT_EQ(Bytes(*copy, 0, 3), "one");
  EXPECT_EQ(copy->Data()[2 * kLarge - 1], 'x');
}

// Freed large regions are handed out again with their pages: what a former
// owner wrote reads as zeros, at creation and as a view grows over it, and a
// region still mapped by a duplicate is not handed out.
TEST(MemorySectionTest, LargeRegionsMadeAgainShowNoFormerOwnersBytes) {
  // Six rounds each free a dirty store three times kLarge, so a later large CreateShared may get
  // one of them back.
  for (int round = 0; round < 6; ++round) {
    auto dirty = MemorySection::CreateShared(3 * kLarge, true);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty->Data(), 'x', 3 * kLarge);
  }
  auto again = MemorySection::CreateShared(kLarge, true);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Bytes(*again, 0, kLarge), std::string(kLarge, '\0'));
  std::memset(again->Data(), 'a', kLarge);
  // Growing to 4 * kLarge keeps the 'a' prefix. The next 3 * kLarge bytes, which cover the former
  // owner's 'x' area, must read as zero.
  ASSERT_TRUE(again->Remap(4 * kLarge, true));
  EXPECT_EQ(Bytes(*again, 0, kLarge), std::string(kLarge, 'a'));
  EXPECT_EQ(Bytes(*again, kLarge, 3 * kLarge), std::string(3 * kLarge, '\0'));

  // kept still maps the region after again is freed, so the new section must get a different
  // store. Its 'o' bytes must not show through kept.
  auto kept = again->Duplicate();
  ASSERT_NE(kept, nullptr);
  again.reset();
  auto other = MemorySection::CreateShared(kLarge, true);
  ASSERT_NE(other, nullptr);
  std::memset(other->Data(), 'o', kLarge);
  EXPECT_EQ(Bytes(*kept, 0, kLarge), std::string(kLarge, 'a'));
}

TEST(MemorySectionTest, SmallRegionsGrowingPastTheThresholdKeepTheirBytes) {
  const std::string pattern = PatternBytes(100000);
  auto section = MemorySection::CreateShared(pattern.size(), true);
  ASSERT_NE(section, nullptr);
  std::memcpy(section->Data(), pattern.data(), pattern.size());
  // Growing from 100000 bytes past the threshold keeps the pattern, and everything after it reads
  // as zero.
  ASSERT_TRUE(section->Remap(kLarge, true));
  EXPECT_EQ(Bytes(*section, 0, pattern.size()), pattern);
  EXPECT_EQ(Bytes(*section, pattern.size(), kLarge - pattern.size()),
            std::string(kLarge - pattern.size(), '\0'));

  // A region another view maps stays shared memory, so both keep seeing it.
  auto shared = MemorySection::CreateShared(4096, true);
  ASSERT_NE(shared, nullptr);
  auto other = shared->Duplicate();
  ASSERT_NE(other, nullptr);
  // The region grows past the threshold while a duplicate maps it, and the 4-byte write still
  // shows up in the duplicate.
  ASSERT_TRUE(shared->Remap(kLarge, true));
  std::memcpy(shared->Data(), "seen", 4);
  EXPECT_EQ(Bytes(*other, 0, 4), "seen");
}

}  // namespace corvane::platform
