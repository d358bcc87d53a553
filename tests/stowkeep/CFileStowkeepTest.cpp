// Tests of CFileStowkeep on a real file system: durable files, hostile contents, purges, killed
// writers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "stowkeep/CFileStowkeep.h"
#include "stowkeep/StowkeepTestSupport.h"

namespace {

using namespace std::chrono_literals;
using stowkeeptest::TempFolder;
using stowkeeptest::Value;

TEST(CFileStowkeepTest, ValuesWithALifetimeGoToOneOwnerOnlyFileAndNoTemporaryStays) {
  TempFolder folder;
  CFileStowkeep cache(folder.Path().c_str(), nullptr, nullptr);
  cache.Add("no-lifetime.txt", "v", 0, 0, false);
  EXPECT_TRUE(stowkeeptest::ListFolder(folder.Path()).empty());

  const std::string bytes("a\0b\xff", 4);
  cache.Add("dir/entry.xml", bytes.data(), 4, 3600, false);
  const std::string path = cache.GetFilePath("dir/entry.xml");
  EXPECT_EQ(bytes, stowkeeptest::ReadFile(path));
  EXPECT_EQ(".xml", path.substr(path.size() - 4));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(1u, stowkeeptest::ListFolder(folder.Path()).size()) << "no temporary file left";

  cache.Add("dir/entry.xml", "new", 0, 3600, false);
  EXPECT_EQ("new", stowkeeptest::ReadFile(path));
  cache.remove("dir/entry.xml", 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(nullptr, cache.Find("dir/entry.xml"));
}

TEST(CFileStowkeepTest, AnotherInstanceFindsTheFileWhenItsMemoryRulesKeepIt) {
  TempFolder folder;
  {
    CFileStowkeep writer(folder.Path().c_str(), "default=3600", nullptr);
    writer.Add("k.txt", "persisted", 0, 0, false);
  }
  CFileStowkeep noMemoryRules(folder.Path().c_str(), nullptr, nullptr);
  EXPECT_EQ(nullptr, noMemoryRules.Find("k.txt"));
  CFileStowkeep reader(folder.Path().c_str(), nullptr, "default=60");
  EXPECT_EQ("persisted", Value(reader.Find("k.txt")));
  EXPECT_EQ("persisted", Value(reader.Find("K.TXT"))) << "the memory copy ignores case";
}

TEST(CFileStowkeepTest, HostileFilesUnderACacheNameAreMissesOrExactBytes) {
  TempFolder folder;
  TempFolder outside;
  CFileStowkeep cache(folder.Path().c_str(), nullptr, "default=60");
  const auto path = [&](const char* key) { return cache.GetFilePath(key); };

  stowkeeptest::WriteFile(path("empty"), "");
  ASSERT_EQ(0, ::mkdir(path("folder").c_str(), 0700));
  ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0600));
  stowkeeptest::WriteFile(outside / "secret", "outside the cache");
  ASSERT_EQ(0, ::symlink((outside / "secret").c_str(), path("link").c_str()));
  for (const char* key : {"empty", "folder", "fifo", "link", "missing"})
    EXPECT_EQ(nullptr, cache.Find(key)) << key;

  // Garbage and truncated contents are bytes like any other: served exactly,
  // never read beyond their end.
  const std::string garbage("\0\x01\xfe garbage\0", 12);
  stowkeeptest::WriteFile(path("garbage"), garbage);
  EXPECT_EQ(garbage, Value(cache.Find("garbage")));

  // Writing over a planted link or FIFO replaces it; the target is untouched.
  cache.Add("link", "fresh", 0, 60, false);
  cache.Add("fifo", "fresh", 0, 60, false);
  EXPECT_EQ("outside the cache", stowkeeptest::ReadFile(outside / "secret"));
  struct stat st {};
  ASSERT_EQ(0, ::lstat(path("link").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ("fresh", stowkeeptest::ReadFile(path("fifo")));
  // A folder under the name makes the write fail; the cache goes on.
  cache.Add("folder", "fresh", 0, 60, false);
  EXPECT_TRUE(std::filesystem::is_directory(path("folder")));

  // Keys that climb out stay inside the folder.
  cache.Add("../../escape.txt", "kept inside", 0, 60, false);
  EXPECT_EQ(folder.Path(), path("../../escape.txt").substr(0, folder.Path().size()));
  EXPECT_EQ("kept inside", stowkeeptest::ReadFile(path("../../escape.txt")));
}

TEST(CFileStowkeepTest, RemoveAllDeletesAllButDotNamesOrOnlyOldFiles) {
  TempFolder folder;
  CFileStowkeep cache(folder.Path().c_str(), "default=3600", nullptr);
  cache.Add("old.txt", "v", 0, 0, false);
  cache.Add("new.txt", "v", 0, 0, false);
  stowkeeptest::WriteFile(folder / ".validators", "kept");
  stowkeeptest::AgeFile(cache.GetFilePath("old.txt"), 7200);
  cache.RemoveAll(false);
  EXPECT_FALSE(std::filesystem::exists(cache.GetFilePath("old.txt")));
  EXPECT_TRUE(std::filesystem::exists(cache.GetFilePath("new.txt")));
  cache.RemoveAll(true);
  EXPECT_EQ(std::vector<std::string>{".validators"}, stowkeeptest::ListFolder(folder.Path()));
}

TEST(CFileStowkeepTest, ASizeLimitRemovesTheLeastRecentlyUsedFiles) {
  TempFolder folder;
  CFileStowkeep cache(folder.Path().c_str(), "default=3600", nullptr);
  cache.SetSizeLimit(250);
  const std::string value(100, 'v');
  cache.Add("one", value.c_str(), 0, 0, false);
  std::this_thread::sleep_for(20ms);
  cache.Add("two", value.c_str(), 0, 0, false);
  std::this_thread::sleep_for(20ms);
  // A new instance reads "one" from its file: it becomes the most recently used.
  CFileStowkeep reader(folder.Path().c_str(), nullptr, "default=60");
  reader.SetSizeLimit(250);
  ASSERT_NE(nullptr, reader.Find("one"));
  std::this_thread::sleep_for(20ms);
  cache.Add("three", value.c_str(), 0, 0, false);
  EXPECT_TRUE(std::filesystem::exists(cache.GetFilePath("one")));
  EXPECT_FALSE(std::filesystem::exists(cache.GetFilePath("two")));
  EXPECT_TRUE(std::filesystem::exists(cache.GetFilePath("three")));
  // An entry larger than the limit is kept; everything else goes.
  const std::string big(400, 'b');
  cache.Add("big", big.c_str(), 0, 0, false);
  EXPECT_EQ(std::vector<std::string>{cache.GetFilePath("big").substr(folder.Path().size() + 1)},
            stowkeeptest::ListFolder(folder.Path()));
}

// A child rewrites one 64 MB entry with values of one repeated byte while this
// process reads it; the child is killed at random instants. Every read sees a
// whole old or new value, never a mixture or a short file.
TEST(CFileStowkeepTest, AWriterKilledAtAnyInstantLeavesAWholeValue) {
  TempFolder folder;
  constexpr size_t kSize = 64u << 20;
  std::mt19937 random(std::random_device{}());
  const std::string path =
      CFileStowkeep(folder.Path().c_str(), nullptr, nullptr).GetFilePath("big.bin");
  int wholeReads = 0;
  for (int round = 0; round < 4; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CFileStowkeep writer(folder.Path().c_str(), nullptr, nullptr);
      std::string value(kSize, '\0');
      for (int i = 0;; ++i) {
        std::memset(value.data(), 'A' + (round * 5 + i) % 26, kSize);
        writer.Add("big.bin", value.data(), static_cast<unsigned>(kSize), 60, true);
      }
    }
    // The first value takes a while (64 MB flushed to disk); wait for it.
    const auto first = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < first)
      std::this_thread::sleep_for(10ms);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(200 + random() % 1500);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string seen = stowkeeptest::ReadFile(path);
      if (seen.empty()) continue;  // not written yet
      ASSERT_EQ(kSize, seen.size());
      ASSERT_EQ(std::string::npos, seen.find_first_not_of(seen[0]));
      ++wholeReads;
    }
    ASSERT_EQ(0, ::kill(child, SIGKILL));
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    const std::string last = stowkeeptest::ReadFile(path);
    if (!last.empty()) {
      ASSERT_EQ(kSize, last.size());
      ASSERT_EQ(std::string::npos, last.find_first_not_of(last[0]));
    }
  }
  EXPECT_GT(wholeReads, 0) << "the reader never saw a value";
  // Leftover temporaries of killed writers are dot-named and never entries.
  CFileStowkeep cache(folder.Path().c_str(), nullptr, "default=60");
  for (const std::string& name : stowkeeptest::ListFolder(folder.Path()))
    EXPECT_TRUE(name[0] == '.' || folder / name == path) << name;
}

}  // namespace
