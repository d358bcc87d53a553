// Tests of CacheUnit and ObjectCacheUnit: values, lifetimes and file changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <type_traits>

#include "stowkeep/CacheUnit.h"
#include "stowkeep/ObjectCacheUnit.h"
#include "stowkeep/StowkeepTestSupport.h"

namespace {

using namespace std::chrono_literals;
using stowkeeptest::TempFolder;

// With a nonzero length the constructor copies exactly that many bytes, the embedded NUL included,
// and the test still expects a NUL at index 3, one past the size. With length 0 the value is read
// as text up to its NUL, so "hello" gives size 5. A null name reads back as "".
TEST(CacheUnitTest, CopiesValuesByLengthOrAsText) {
  const char bytes[] = {'a', '\0', 'b'};
  CacheUnit binary("k", bytes, 3, 0);
  ASSERT_EQ(3u, binary.GetSize());
  EXPECT_EQ(0, std::memcmp(binary.GetValue(), bytes, 3));
  EXPECT_EQ('\0', static_cast<char*>(binary.GetValue())[3]);

  CacheUnit text(nullptr, "hello", 0, 0);
  EXPECT_STREQ("", text.GetName());
  EXPECT_EQ(5u, text.GetSize());
  EXPECT_STREQ("hello", static_cast<char*>(text.GetValue()));

  EXPECT_TRUE(text.Write("ignored", "xy", 2));
  EXPECT_STREQ("xy", static_cast<char*>(text.GetValue()));
  // Unlike the constructor, Write with length 0 is expected to leave an empty value of size 0, not
  // to measure "xy" as text.
  EXPECT_TRUE(text.Write(nullptr, "xy", 0));
  EXPECT_EQ(0u, text.GetSize());
  EXPECT_STREQ("", static_cast<char*>(text.GetValue()));

  // The copy must own its own buffer: the size matches but the value pointers differ.
  CacheUnit copy(binary);
  EXPECT_EQ(3u, copy.GetSize());
  EXPECT_NE(copy.GetValue(), binary.GetValue());
}

// Both units live 0.4 s. Four 150 ms sleeps add up to 600 ms, yet the touched unit is never
// expired, because IsExpired(true) restarts its lifetime and at most 150 ms passes between checks.
// The untouched one has run 600 ms, more than 400, and is expired.
TEST(CacheUnitTest, TouchRestartsTheLifetimeAndNoTouchLetsItRunOut) {
  CacheUnit touched("t", "v", 0, 0.4);
  CacheUnit untouched("u", "v", 0, 0.4);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(touched.IsExpired(true)) << i;
  }
  EXPECT_TRUE(untouched.IsExpired(false));

  CacheUnit forever("f", "v", 0, -1);
  EXPECT_FALSE(forever.IsExpired(false));
}

// Leading spaces, quotes and a trailing "s" are tolerated. Words, nan, the infinities, an
// overflowing 1e999, empty text and a null pointer all give 0.
TEST(CacheUnitTest, AgeTextIsReadInTheCLocale) {
  CacheUnit unit("n", "v", 0, 5);
  const std::pair<const char*, double> cases[] = {
      {"12.5", 12.5}, {"  30", 30}, {"\"45\"", 45}, {"7s", 7},    {"abc", 0},
      {"nan", 0},     {"inf", 0},   {"-inf", 0},    {"1e999", 0}, {"", 0}};
  for (const auto& [text, seconds] : cases) {
    unit.SetAge(text);
    EXPECT_DOUBLE_EQ(seconds, unit.GetAge()) << text;
  }
  unit.SetAge(static_cast<const char*>(nullptr));
  EXPECT_DOUBLE_EQ(0, unit.GetAge());
}

TEST(CacheUnitTest, ARewriteWithinOneTickOrAReplaceByRenameIsAChange) {
  TempFolder folder;
  const std::string path = folder / "doc.xml";
  stowkeeptest::WriteFile(path, "<a/>");

  CacheUnit rewritten(path.c_str(), "x", 0, 0);
  // With lifetime 0 the fresh unit is not expired, so here only a change to the named file can
  // expire it.
  EXPECT_FALSE(rewritten.IsExpired(false));
  // Same mtime forced back: only the size tells.
  struct stat before {};
  ASSERT_EQ(0, ::stat(path.c_str(), &before));
  stowkeeptest::WriteFile(path, "<ab/>");
  // The old access and modification times are restored, so only the size tells the change: "<a/>"
  // is 4 bytes and "<ab/>" is 5.
  const timespec same[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), same, 0));
  EXPECT_TRUE(rewritten.IsExpired(false));

  // Same size and mtime, another inode.
  CacheUnit renamed(path.c_str(), "x", 0, 0);
  ASSERT_EQ(0, ::stat(path.c_str(), &before));
  const std::string other = folder / "other.xml";
  // "<cd/>" has the same 5 bytes, and it gets the same times. The rename then puts a different
  // inode at the path.
  stowkeeptest::WriteFile(other, "<cd/>");
  const timespec copy[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, other.c_str(), copy, 0));
  ASSERT_EQ(0, std::rename(other.c_str(), path.c_str()));
  EXPECT_TRUE(renamed.IsExpired(false));

  // A deleted file is no change.
  CacheUnit deleted(path.c_str(), "x", 0, 0);
  ASSERT_EQ(0, std::remove(path.c_str()));
  EXPECT_FALSE(deleted.IsExpired(false));
}

// The destructor counts through the pointer, so the test can see whether the unit deleted its
// object.
struct Tracked {
  explicit Tracked(int* count) : count_(count) {}
  virtual ~Tracked() { ++*count_; }
  int* count_;
};

TEST(ObjectCacheUnitTest, OwnsItsObjectAndIsNotCopyable) {
  static_assert(!std::is_copy_constructible_v<ObjectCacheUnit<Tracked>>);
  static_assert(!std::is_copy_assignable_v<ObjectCacheUnit<Tracked>>);
  int destroyed = 0;
  {
    auto* object = new Tracked(&destroyed);
    // The unit takes ownership: leaving the scope must delete the object exactly once. GetValue
    // and GetObject both return it, and the size stays 0.
    ObjectCacheUnit<Tracked> unit("x.xml", object, 6000);
    EXPECT_EQ(object, unit.GetValue());
    EXPECT_EQ(object, unit.GetObject());
    EXPECT_EQ(0u, unit.GetSize());
  }
  EXPECT_EQ(1, destroyed);
}

}  // namespace
