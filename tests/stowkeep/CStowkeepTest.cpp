// Tests of the CStowkeep facade: kinds, process-wide instances and forwarding.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "stowkeep/CFileStowkeep.h"
#include "stowkeep/CMemStowkeep.h"
#include "stowkeep/CStowkeep.h"
#include "stowkeep/StowkeepTestSupport.h"

namespace {

using stowkeeptest::TempFolder;

// Checks CStowkeep, a handle that picks a cache by kind and forwards cache calls to it. Memory
// handles share one process-wide cache, and so do the two file kinds; the first handle to ask
// creates it, and later handles cannot change its folder or rules. An unknown kind has no cache,
// and the calls made on it here return null or do nothing.
TEST(CStowkeepTest, MemoryFacadesShareTheFirstInstanceAndItsSettings) {
  TempFolder first, second;
  CStowkeep a(CStowkeep::kMemory, first.Path().c_str(), "default=60");
  CStowkeep b(CStowkeep::kMemory, second.Path().c_str(), nullptr);
  ASSERT_NE(nullptr, a.GetCache());
  EXPECT_EQ(a.GetCache(), b.GetCache());
  // b's own folder is ignored; the shared cache keeps the first handle's folder.
  EXPECT_STREQ(first.Path().c_str(), b.GetCache()->GetCacheDir());
  a.Add("k", "v", 0, 0, false);  // the first instance's rules give 60 s
  ASSERT_NE(nullptr, b.Find("k"));
  EXPECT_STREQ("v", static_cast<char*>(b.Find("k")->GetValue()));
  // A copy of a handle reaches the same cache, and its remove matches K to k.
  CStowkeep copy(b);
  copy.remove("K");
  EXPECT_EQ(nullptr, a.Find("k"));
}

TEST(CStowkeepTest, FileKindsTwoAndThreeShareOneFileCacheMadeOnceUnderRaces) {
  TempFolder folder;
  std::vector<std::thread> threads;
  std::vector<CStowkeepBase*> seen(6);
  for (int i = 0; i < 6; ++i) {
    // The kinds kFile and kFileToo alternate across threads, yet all six must get one cache.
    threads.emplace_back([&, i] {
      seen[i] = CStowkeep(i % 2 ? CStowkeep::kFile : CStowkeep::kFileToo, folder.Path().c_str(),
                          "default=60", "default=3600")
                    .GetCache();
    });
  }
  for (auto& t : threads) t.join();
  for (CStowkeepBase* cache : seen) EXPECT_EQ(seen[0], cache);
  ASSERT_NE(nullptr, dynamic_cast<CFileStowkeep*>(seen[0]));

  // A handle made with only a kind reaches the file cache already made above.
  CStowkeep file(CStowkeep::kFile);
  // Add with a 0 lifetime still writes the value to a file, so one of the rule sets supplied a
  // default.
  file.Add("doc.txt", "on disk", 0, 0, false);
  EXPECT_EQ("on disk", stowkeeptest::ReadFile(
                           static_cast<CFileStowkeep*>(file.GetCache())->GetFilePath("doc.txt")));
  unsigned long size = 0;
  const std::string local = folder / "local.txt";
  stowkeeptest::WriteFile(local, "local file");
  ASSERT_NE(nullptr, file.LoadFile(local.c_str(), size, nullptr));
  EXPECT_EQ(10u, size);
}

TEST(CStowkeepTest, UnknownKindsDoNothingAndDoNotLeakUnits) {
  // Kind 7 names no cache.
  CStowkeep none(7);
  EXPECT_EQ(nullptr, none.GetCache());
  none.Add("k", new CacheUnit("k", "v", 0, 60));  // destroyed: the leak checker would tell
  none.Add("k", "v", 0, 60, false);
  EXPECT_EQ(nullptr, none.Find("k"));
  unsigned long size = 5;
  // With no cache, LoadFile returns null and resets size, whether or not the file exists.
  EXPECT_EQ(nullptr, none.LoadFile("/etc/hostname", size, nullptr));
  EXPECT_EQ(0u, size);
  none.remove("k");
  none.RemoveAll(true);
  none.SetProxy("proxy", 8080, nullptr, nullptr);
}

}  // namespace
