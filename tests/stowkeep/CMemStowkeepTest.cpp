// Tests of CMemStowkeep: rules, local files, removal, hostile files and threads racing on one key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stowkeep/CMemStowkeep.h"
#include "stowkeep/StowkeepTestSupport.h"

namespace {

using namespace std::chrono_literals;
using stowkeeptest::TempFolder;
using stowkeeptest::Value;

// Checks CMemStowkeep, an in-memory cache whose names match without regard to case, through its
// public calls. Add stores a value under a lifetime taken from its arguments or from a rules
// string given at construction, Find returns the held unit, and remove, RemoveAll and PurgeExpired
// drop entries. LoadFile reads a local file into an entry and reads it again after the file
// changes. Tests that never load files build their cache on a folder that does not exist. The last
// tests run threads against the process-wide instance and against one key, checking that the
// instance is made once and that no value is seen half-written.
TEST(CMemStowkeepTest, NamesIgnoreCase) {
  CMemStowkeep cache("/nonexistent", nullptr);
  cache.Add("A.xml", "one", 0, 60, true);
  EXPECT_EQ("one", Value(cache.Find("a.XML")));
  cache.Add("a.xml", "two", 0, 60, true);
  EXPECT_EQ("two", Value(cache.Find("A.XML")));
  // The second Add used a name that differs only in case, so it replaced the first entry instead
  // of adding one.
  EXPECT_EQ(1u, cache.GetCount());
  // A null name finds nothing instead of failing.
  EXPECT_EQ(nullptr, cache.Find(nullptr));
}

TEST(CMemStowkeepTest, AddWithoutLifetimeStoresNothingAndUrlValuesNeedAUrlRule) {
  CMemStowkeep none("/nonexistent", nullptr);
  // The lifetime argument is 0 and this cache has no rules to supply one, so nothing is stored.
  none.Add("k.txt", "v", 0, 0, false);
  EXPECT_EQ(nullptr, none.Find("k.txt"));

  CMemStowkeep withDefault("/nonexistent", "default=60");
  // Here the default rule turns the 0 lifetime into 60 seconds, so the value is kept.
  withDefault.Add("k.txt", "v", 0, 0, false);
  EXPECT_EQ("v", Value(withDefault.Find("k.txt")));
  // The default rule is not applied to this http key, so it is not stored.
  withDefault.Add("http://h/u.txt", "v", 0, 0, true);
  EXPECT_EQ(nullptr, withDefault.Find("http://h/u.txt"));

  CMemStowkeep withUrl("/nonexistent", "url=1&default=60");
  // Once a url rule is present, the same http key is stored.
  withUrl.Add("http://h/u.txt", "v", 0, 0, true);
  EXPECT_EQ("v", Value(withUrl.Find("http://h/u.txt")));

  // A negative lifetime never runs out.
  none.Add("neg", "v", 0, -1, true);
  EXPECT_EQ("v", Value(none.Find("neg")));
}

TEST(CMemStowkeepTest, AddingBackTheHeldUnitKeepsItAndNullUnitsAreIgnored) {
  CMemStowkeep cache("/nonexistent", nullptr);
  // The test never deletes this unit; it is left to the cache.
  auto* unit = new CacheUnit("k", "v", 0, 60);
  cache.Add("k", unit);
  // Adding the very unit that is already held must keep it alive, not free it as a replaced entry.
  cache.Add("k", unit);
  ASSERT_EQ(unit, cache.Find("k"));
  EXPECT_EQ("v", Value(unit));  // still alive: the sanitizer would object otherwise
  // A null unit leaves the existing entry in place.
  cache.Add("k", nullptr);
  EXPECT_EQ(unit, cache.Find("k"));
  cache.Add(nullptr, new CacheUnit("x", "v", 0, 60));  // destroyed, not leaked
  // The null-named Add stored nothing, so only k remains.
  EXPECT_EQ(1u, cache.GetCount());
}

TEST(CMemStowkeepTest, RemoveByExactNameOrCaseInsensitivePrefix) {
  CMemStowkeep cache("/nonexistent", nullptr);
  for (const char* name : {"DOCS/a.xml", "docs/b.xml", "doc.xml", "docsx"})
    cache.Add(name, "v", 0, 60, true);
  // With length 5, docs/ matches both case variants under docs/, but not doc.xml, whose fifth
  // character is x, nor docsx, whose fifth character is also x.
  cache.remove("docs/", 5);
  EXPECT_EQ(nullptr, cache.Find("DOCS/a.xml"));
  EXPECT_EQ(nullptr, cache.Find("docs/b.xml"));
  EXPECT_NE(nullptr, cache.Find("doc.xml"));
  EXPECT_NE(nullptr, cache.Find("docsx"));
  // A prefix length beyond the name is clamped to the name.
  cache.remove("doc", 1000);
  // Length 1000 acts as the whole three-letter prefix doc, so doc.xml and docsx now both match.
  EXPECT_EQ(nullptr, cache.Find("doc.xml"));
  EXPECT_EQ(nullptr, cache.Find("docsx"));
  cache.Add("exact", "v", 0, 60, true);
  // Length 0 asks for a whole-name match, still without regard to case.
  cache.remove("EXACT", 0);
  EXPECT_EQ(0u, cache.GetCount());
}

TEST(CMemStowkeepTest, PurgeAndRemoveAllDropExpiredEntries) {
  CMemStowkeep cache("/nonexistent", nullptr);
  // Lifetimes may be fractional; these 0.1 second entries have run out after the 250 ms sleep.
  cache.Add("short1", "v", 0, 0.1, true);
  cache.Add("short2", "v", 0, 0.1, true);
  cache.Add("long", "v", 0, 600, true);
  std::this_thread::sleep_for(250ms);
  // PurgeExpired returns how many entries it dropped, here the two short ones.
  EXPECT_EQ(2, cache.PurgeExpired());
  EXPECT_EQ(1u, cache.GetCount());
  cache.Add("short3", "v", 0, 0.1, true);
  std::this_thread::sleep_for(250ms);
  // RemoveAll(false) drops only the expired short3 and keeps long, while RemoveAll(true) drops
  // every entry.
  cache.RemoveAll(false);
  EXPECT_EQ(1u, cache.GetCount());
  cache.RemoveAll(true);
  EXPECT_EQ(0u, cache.GetCount());
}

TEST(CMemStowkeepTest, LoadFileReadsOnceAndAgainAfterAChange) {
  TempFolder folder;
  const std::string path = folder / "doc.txt";
  stowkeeptest::WriteFile(path, "first");
  CMemStowkeep cache(folder.Path().c_str(), nullptr);
  // Size starts nonzero so the test sees LoadFile overwrite it.
  unsigned long size = 99;
  char* first = cache.LoadFile(path.c_str(), size, nullptr);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ("first", std::string(first, size));
  // The 60000-second default applies when no rule gives a lifetime.
  EXPECT_DOUBLE_EQ(60000, cache.Find(path.c_str())->GetAge());
  char* second = cache.LoadFile(path.c_str(), size, nullptr);
  // The second load returns the same buffer, so the file was not read again.
  EXPECT_EQ(first, second) << "served from memory";
  EXPECT_EQ(5u, size);

  // After the file is rewritten, the next load returns the new text and its new length.
  stowkeeptest::WriteFile(path, "second!");
  char* third = cache.LoadFile(path.c_str(), size, nullptr);
  ASSERT_NE(nullptr, third);
  EXPECT_EQ("second!", std::string(third, size));
}

TEST(CMemStowkeepTest, LoadFileOfMissingEmptyFolderOrFifoIsNullWithoutWaiting) {
  TempFolder folder;
  stowkeeptest::WriteFile(folder / "empty", "");
  ASSERT_EQ(0, ::mkdir((folder / "dir").c_str(), 0700));
  ASSERT_EQ(0, ::mkfifo((folder / "fifo").c_str(), 0600));
  CMemStowkeep cache(folder.Path().c_str(), nullptr);
  // Each of these gives null and a size of 0; the FIFO has no writer, so the loop finishing shows
  // LoadFile returns for it without waiting.
  for (const char* name : {"missing", "empty", "dir", "fifo"}) {
    unsigned long size = 7;
    EXPECT_EQ(nullptr, cache.LoadFile((folder / name).c_str(), size, nullptr)) << name;
    EXPECT_EQ(0u, size) << name;
  }
  // None of the failed loads left an entry behind.
  EXPECT_EQ(0u, cache.GetCount());
}

TEST(CMemStowkeepTest, FilesOf2GBAreRefusedAndLongPathsAreNotCut) {
  TempFolder folder;
  // A sparse file: 2 GB on paper, nothing on disk.
  const std::string huge = folder / "huge.bin";
  const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::ftruncate(fd, 0x80000000LL));
  ::close(fd);
  CMemStowkeep cache(folder.Path().c_str(), nullptr);
  unsigned long size = 1;
  // The file's length alone is enough for LoadFile to refuse it, and size is reset to 0.
  EXPECT_EQ(nullptr, cache.LoadFile(huge.c_str(), size, nullptr));
  EXPECT_EQ(0u, size);

  std::string deep = folder.Path();
  // Eight folders of 40 letters each push the path past 300 characters.
  for (int i = 0; i < 8; ++i) {
    deep += "/" + std::string(40, static_cast<char>('a' + i));
    ASSERT_EQ(0, ::mkdir(deep.c_str(), 0700));
  }
  const std::string file = deep + "/document-with-a-long-name.xml";
  ASSERT_GT(file.size(), 300u);
  stowkeeptest::WriteFile(file, "deep");
  const char* text = cache.LoadFile(file.c_str(), size, nullptr);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ("deep", std::string(text, size));
  // The stored name is the whole path, not cut short.
  EXPECT_STREQ(file.c_str(), cache.Find(file.c_str())->GetName());
}

TEST(CMemStowkeepTest, SharedInstanceIsMadeOnceWhenThreadsRace) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<CMemStowkeep*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] {
      // Each thread asks with a different folder; only the first call that makes the instance sets
      // it.
      seen[i] = CMemStowkeep::Shared(("/folder" + std::to_string(i)).c_str(), nullptr);
    });
  }
  for (auto& t : threads) t.join();
  for (CMemStowkeep* cache : seen) EXPECT_EQ(seen[0], cache);
  // Later calls with another folder and other rules still return that first instance.
  EXPECT_EQ(seen[0], CMemStowkeep::Shared("/other", "default=1"));
}

// Writers replace one key with whole values made of one repeated letter;
// readers copy it out and must only ever see one whole value.
TEST(CMemStowkeepTest, ThreadsRacingOnOneKeySeeWholeValues) {
  TempFolder folder;
  const std::string file = folder / "shared.txt";
  stowkeeptest::WriteFile(file, "file content");
  CMemStowkeep cache(folder.Path().c_str(), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> hits{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        // Each value is 1000 to 1600 bytes of one letter, and the letter depends on the writer and
        // the round, so a mix of two values would show.
        const std::string value(1000 + (i % 7) * 100, static_cast<char>('a' + (w * 7 + i) % 26));
        cache.Add("key", value.c_str(), static_cast<unsigned>(value.size()), 60, true);
        // Removals of several kinds run between adds, so readers race against deletion as well as
        // replacement.
        if (i % 5 == 0) cache.remove("key", 0);
        if (i % 11 == 0) cache.remove("ke", 2);
        if (i % 13 == 0) cache.RemoveAll(false);
        if (i % 17 == 0) cache.PurgeExpired();
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      std::string copy;
      while (!stop) {
        // Copying into a local string lets the reader check the value after writers have replaced
        // it; the uppercase KEY finds key.
        if (cache.CopyValue("KEY", copy)) {
          ++hits;
          // A value containing any letter unlike its first counts as torn.
          if (copy.find_first_not_of(copy[0]) != std::string::npos) ++torn;
        }
        unsigned long size = 0;
        // Readers also load a file, so LoadFile runs alongside the writers on the same cache.
        cache.LoadFile(file.c_str(), size, nullptr);
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, torn.load());
  // At least one read must have found the key, or the torn check proved nothing.
  EXPECT_GT(hits.load(), 0);
}

}  // namespace
