// Tests of "corvane cache" run as a user runs it, against nginx on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "wirelane/http/HttpPeerServers.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// The exit code of one run, or -1 when the shell did not exit normally, together with the text it
// wrote to standard output and standard error.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the program with args (each quoted for the shell), its output and
// errors kept in files of folder.
Outcome Corvane(const std::string& folder, const std::vector<std::string>& args) {
  // CORVANE_PROGRAM and each argument are wrapped in single quotes, so spaces and most shell
  // characters reach the program as written.
  std::string command = std::string("'") + CORVANE_PROGRAM + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  // Output goes to files in folder rather than pipes, and standard input is /dev/null, so a
  // program that reads input sees end of file at once instead of waiting.
  command += " >'" + folder + "/out' 2>'" + folder + "/err' </dev/null";
  const int raw = std::system(command.c_str());
  // A run ended by a signal has no exit code and becomes -1, a value no test here expects.
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return {status, tlstest::ReadText(folder + "/out"), tlstest::ReadText(folder + "/err")};
}

// Entries (names not beginning with ".") in folder.
size_t EntryCount(const std::string& folder) {
  size_t count = 0;
  // Names starting with a dot are not counted, so hidden files in the folder are never taken for
  // cache entries.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    count += entry.path().filename().string()[0] != '.';
  return count;
}

class CorvaneCacheTest : public ::testing::Test {
 protected:
  // Each test gets its own nginx and work folder, and doc.xml is 7 bytes, which the listings below
  // check. The cache folder is not made here: tests that pass --dir create it with mode 0700, and
  // the default-folder test leaves that to the program.
  void SetUp() override {
    ASSERT_TRUE(nginx_.Ready());
    std::ofstream(nginx_.Root() + "/doc.xml") << "<doc/>\n";
    cache_ = work_.Path() + "/cache";
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.PlainPort()) + path;
  }
  // Scans the access log for the exact request line, so only requests logged as HTTP/1.0 count;
  // each match moves the search past itself, so one line is counted once.
  int Gets(const std::string& path) const {
    const std::string log = nginx_.AccessLog();
    const std::string line = "GET " + path + " HTTP/1.0";
    int count = 0;
    for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++count;
    return count;
  }
  Outcome Run(const std::vector<std::string>& args) { return Corvane(work_.Path(), args); }

  // Adds a location that answers 404 under /missing, which the error test requests.
  peertest::Nginx nginx_{"    location /missing { return 404; }\n"};
  peertest::TempFolder work_{"corvane-cache-cli"};
  std::string cache_;
};

// The second get must come from disk, so nginx logs exactly one request. A plain purge then
// removes nothing while the entry is fresh, and --all removes it.
TEST_F(CorvaneCacheTest, GetFetchesOnceThenReadsFromDisk) {
  ASSERT_EQ(0, ::mkdir(cache_.c_str(), 0700));
  const Outcome first = Run({"cache", "get", "--dir", cache_, "-v", Url("/doc.xml")});
  EXPECT_EQ(0, first.status) << first.err;
  EXPECT_EQ("<doc/>\n", first.out);
  EXPECT_THAT(first.err, HasSubstr("from the network"));
  const Outcome second = Run({"cache", "get", "--dir", cache_, "-v", Url("/doc.xml")});
  EXPECT_EQ(0, second.status) << second.err;
  EXPECT_EQ("<doc/>\n", second.out);
  EXPECT_THAT(second.err, HasSubstr("from disk"));
  EXPECT_EQ(1, Gets("/doc.xml"));

  const Outcome listed = Run({"cache", "ls", "--dir", cache_});
  EXPECT_EQ(0, listed.status);
  // The line is tab-separated: a file name ending in .xml, the size 7, a four-digit field starting
  // with 3, and the URL, followed by the totals line.
  EXPECT_THAT(listed.out, MatchesRegex("[A-Za-z0-9_]+\\.xml\t7\t3[0-9]{3}\t" + Url("/doc.xml") +
                                       "\ntotal: 1 entries, 7 bytes, 1 hits, 1 misses\n"));

  EXPECT_EQ("removed 0 of 1 entries\n", Run({"cache", "purge", "--dir", cache_}).out);
  EXPECT_EQ("removed 1 of 1 entries\n", Run({"cache", "purge", "--all", "--dir", cache_}).out);
  // Hit and miss counts remain after every entry is purged.
  EXPECT_EQ("total: 0 entries, 0 bytes, 1 hits, 1 misses\n",
            Run({"cache", "ls", "--dir", cache_}).out);
}

TEST_F(CorvaneCacheTest, ErrorsAndStaleEntries) {
  ASSERT_EQ(0, ::mkdir(cache_.c_str(), 0700));
  // A 404 exits with status 1, writes nothing to standard output, and reports one line that names
  // the status.
  const Outcome missing = Run({"cache", "get", "--dir", cache_, Url("/missing/x.xml")});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("", missing.out);
  EXPECT_THAT(missing.err, MatchesRegex("corvane cache get: [^\n]*404[^\n]*\n"));

  // --age 0 keeps nothing; a listed entry whose time ran out is stale and purged.
  EXPECT_EQ(0, Run({"cache", "get", "--dir", cache_, "--age", "0", Url("/doc.xml")}).status);
  EXPECT_THAT(Run({"cache", "ls", "--dir", cache_}).out, testing::StartsWith("total: 0 entries"));
  // With an age of 0.5 seconds, the 700 ms wait puts the entry past its time, so ls marks it stale
  // and a purge without --all removes it.
  EXPECT_EQ(0, Run({"cache", "get", "--dir", cache_, "--age", "0.5", Url("/doc.xml")}).status);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_THAT(Run({"cache", "ls", "--dir", cache_}).out, HasSubstr("\tstale\t"));
  EXPECT_EQ("removed 1 of 1 entries\n", Run({"cache", "purge", "--dir", cache_}).out);
}

TEST_F(CorvaneCacheTest, MaxBytesKeepsTheFolderSmallLeastRecentlyUsedFirst) {
  ASSERT_EQ(0, ::mkdir(cache_.c_str(), 0700));
  std::ofstream(nginx_.Root() + "/a.bin") << std::string(600, 'a');
  std::ofstream(nginx_.Root() + "/b.bin") << std::string(600, 'b');
  std::ofstream(nginx_.Root() + "/c.bin") << std::string(600, 'c');
  // Every get is a separate run with the same 1300-byte limit, so the limit has to hold across
  // runs, based on what is already on disk.
  const auto get = [&](const char* path) {
    return Run({"cache", "get", "--dir", cache_, "--max-bytes", "1300", Url(path)}).status;
  };
  ASSERT_EQ(0, get("/a.bin"));
  ASSERT_EQ(0, get("/b.bin"));
  // The pause separates the time of a's later use from the time b was stored, so b is clearly the
  // least recently used.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(0, get("/a.bin"));  // a hit: a is now used more recently than b
  ASSERT_EQ(0, get("/c.bin"));  // 1800 bytes: b, the least recently used, goes
  const std::string listed = Run({"cache", "ls", "--dir", cache_}).out;
  EXPECT_THAT(listed, HasSubstr(Url("/a.bin")));
  EXPECT_THAT(listed, HasSubstr(Url("/c.bin")));
  EXPECT_THAT(listed, testing::Not(HasSubstr(Url("/b.bin"))));
  // a, b and c were misses and the second a was a hit; 3 × 600 = 1800 is over 1300, and removing b
  // leaves 2 × 600 = 1200.
  EXPECT_THAT(listed, HasSubstr("total: 2 entries, 1200 bytes, 1 hits, 3 misses\n"));
}

TEST_F(CorvaneCacheTest, BadCommandLinesGiveStatusTwoAndHelpExplains) {
  const std::vector<std::vector<std::string>> bad = {
      {"cache"},
      {"cache", "fetch"},
      {"cache", "get"},
      {"cache", "get", "--age", "soon", Url("/doc.xml")},
      {"cache", "get", "--age", "-1", Url("/doc.xml")},
      {"cache", "get", "ftp://host/x"},
      {"cache", "get", "--max-bytes", "-5", Url("/doc.xml")},
      {"cache", "ls", "--max-bytes", "5"},
      {"cache", "ls", "--all"},
      {"cache", "ls", "extra"},
      {"cache", "--bogus"},
  };
  // Each bad line must exit with 2 and one error line prefixed "corvane cache: "; args.back()
  // names the failing case in the message.
  for (const auto& args : bad) {
    const Outcome run = Run(args);
    EXPECT_EQ(2, run.status) << args.back();
    EXPECT_THAT(run.err, MatchesRegex("corvane cache: [^\n]*\n")) << args.back();
  }
  const Outcome help = Run({"cache", "--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_THAT(help.out, HasSubstr("corvane cache purge [--all]"));
}

TEST_F(CorvaneCacheTest, DefaultFolderIsCacheUnderCorvaneHomeMadeOwnerOnly) {
  ::setenv("CORVANE", work_.Path().c_str(), 1);
  EXPECT_EQ(0, Run({"cache", "get", Url("/doc.xml")}).status);
  ::unsetenv("CORVANE");
  // Without --dir the entry goes into Cache under that folder, made owner-only, holding exactly
  // one entry.
  const std::string folder = work_.Path() + "/Cache";
  struct stat st {};
  ASSERT_EQ(0, ::stat(folder.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(1u, EntryCount(folder));
}

}  // namespace
