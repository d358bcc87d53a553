// Tests of "corvane watch" run as a user runs it: lines per change, odd names, exit statuses.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/CorvaneProgram.h"
#include "wirelane/http/HttpPeerServers.h"

namespace {

using namespace std::chrono_literals;

// "corvane watch" started with its output and errors collected; interrupted
// with SIGINT by Stop.
class Watch {
 public:
  explicit Watch(const std::vector<std::string>& args)
      : program_(WithVerb(args)) {}
  // True once the output holds text (within limitMs).
  bool WaitFor(const std::string& text, int limitMs = 10000) {
    return program_.WaitForOutput(text, limitMs);
  }
  // The exit status after SIGINT (or the program's own end), -1 for a signal.
  int Stop(bool interrupt = true) {
    if (interrupt) program_.Signal(SIGINT);
    return program_.Wait(10000);
  }
  const std::string& Out() { return program_.Out(); }
  const std::string& Err() { return program_.Err(); }

 private:
  static std::vector<std::string> WithVerb(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"watch"};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }
  corvanetest::Program program_;
};

// Creates probe files in dir until the watch reports one: its watches are up.
bool WaitUntilWatching(Watch& watch, const std::string& dir) {
  // Up to 100 probes, each given 200 ms, so this gives up after about 20 seconds. Each probe has a
  // new name, so a late report of an earlier probe cannot be taken for the current one. The probe
  // lines stay in the output, so later checks look for substrings rather than comparing the whole
  // text.
  for (int i = 0; i < 100; ++i) {
    const std::string name = ".probe" + std::to_string(i);
    // The temporary stream is created, flushed and closed in this one statement, so the empty file
    // exists before the wait starts.
    std::ofstream(dir + "/" + name).flush();
    if (watch.WaitFor("added " + name + "\n", 200)) return true;
  }
  return false;
}

TEST(CorvaneWatchTest, OneLinePerChangeUntilInterrupted) {
  peertest::TempFolder work("corvane-watch");
  const std::string dir = work.Path() + "/dir";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
  Watch watch({"-r", dir});
  // Until a probe is reported, changes made in dir could happen before the watches are set and
  // never be printed.
  ASSERT_TRUE(WaitUntilWatching(watch, dir));
  std::ofstream(dir + "/a.txt") << "x";
  ASSERT_TRUE(watch.WaitFor("added a.txt\n"));
  ASSERT_EQ(0, std::rename((dir + "/a.txt").c_str(), (dir + "/b.txt").c_str()));
  ASSERT_TRUE(watch.WaitFor("renamed a.txt -> b.txt\n"));
  // The name holds a newline and a trailing backslash. The next line expects each one written as
  // \x and two hex digits, so one change still gives one output line.
  std::ofstream(dir + "/new\nline\\") << "x";
  ASSERT_TRUE(watch.WaitFor("added new\\x0Aline\\x5C\n"));
  // mkdir -p makes x and then x/y. With -r both are reported with a trailing slash, and the last
  // check expects them in that order.
  ASSERT_EQ(0, std::system(("mkdir -p '" + dir + "/x/y'").c_str()));
  ASSERT_TRUE(watch.WaitFor("added x/y/\n"));
  ASSERT_EQ(0, std::remove((dir + "/b.txt").c_str()));
  ASSERT_TRUE(watch.WaitFor("removed b.txt\n"));
  EXPECT_EQ(0, watch.Stop());
  EXPECT_EQ("", watch.Err());
  const std::string out = watch.Out();
  // The content written into a.txt before the rename must not come back later as a change to
  // b.txt.
  EXPECT_EQ(std::string::npos, out.find("modified b.txt")) << out;
  EXPECT_THAT(out, testing::HasSubstr("added x/\nadded x/y/\n"));
}

// Waiting for the later file's line gives the subfolder's earlier creation time to reach the
// output before "sub" is searched for.
TEST(CorvaneWatchTest, WithoutRecursionFoldersAreNotPrinted) {
  peertest::TempFolder work("corvane-watch");
  const std::string dir = work.Path() + "/dir";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
  Watch watch({dir});
  ASSERT_TRUE(WaitUntilWatching(watch, dir));
  ASSERT_EQ(0, ::mkdir((dir + "/sub").c_str(), 0700));
  std::ofstream(dir + "/file") << "x";
  ASSERT_TRUE(watch.WaitFor("added file\n"));
  EXPECT_EQ(0, watch.Stop());
  EXPECT_EQ(std::string::npos, watch.Out().find("sub")) << watch.Out();
}

TEST(CorvaneWatchTest, MissingFoldersAndBadCommandLines) {
  peertest::TempFolder work("corvane-watch");
  {
    Watch missing({work.Path() + "/missing"});
    // The folder never existed, so the program ends by itself. That is why no SIGINT is sent: a
    // missing folder ends with 1, while the bad command lines below end with 2.
    EXPECT_EQ(1, missing.Stop(false));
    EXPECT_THAT(missing.Err(), testing::MatchesRegex("corvane watch: cannot watch [^\n]*\n"));
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"-x", work.Path()}, {"a", "b"}}) {
    Watch bad(args);
    EXPECT_EQ(2, bad.Stop(false));
    EXPECT_THAT(bad.Err(), testing::MatchesRegex("corvane watch: [^\n]*\n"));
  }
  {
    // The folder going away ends the watch with status 1.
    const std::string dir = work.Path() + "/gone";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
    Watch watch({dir});
    ASSERT_TRUE(WaitUntilWatching(watch, dir));
    // The watched folder itself is removed. The program must end on its own with 1, so Stop sends
    // no signal.
    ASSERT_EQ(0, std::system(("rm -rf '" + dir + "'").c_str()));
    EXPECT_EQ(1, watch.Stop(false));
  }
}

}  // namespace
