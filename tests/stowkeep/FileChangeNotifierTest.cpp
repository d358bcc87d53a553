// Tests of FileChangeNotifier on a real file system: entries, renames, folder trees, odd names,
// overflow, Stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sealvault/Debug.h"
#include "stowkeep/FileChangeNotifier.h"
#include "stowkeep/StowkeepTestSupport.h"

namespace {

using namespace std::chrono_literals;
using stowkeeptest::TempFolder;

// Records every notification as "f <action> <name>" or "d <action> <name>".
class Recorder : public FileChangeNotifier {
 public:
  // After BlockFirst, exactly one notification clears the flag atomically and polls released_
  // every 10 ms for up to 30000 ms. This holds up the monitoring loop, so later kernel events pile
  // up.
  void OnFileNameChange(const char* folder, const char* file, unsigned long action) override {
    if (blockFirst_.exchange(false)) {
      for (int waited = 0; !released_ && waited < 30000; waited += 10)
        std::this_thread::sleep_for(10ms);
    }
    Note("f " + std::to_string(action) + " " + file, folder);
  }
  void OnFolderNameChange(const char* folder, const char* name, unsigned long action) override {
    Note("d " + std::to_string(action) + " " + name, folder);
  }
  // Waits until the events recorded include count lines beginning with prefix.
  bool WaitFor(const std::string& line, int limitMs = 5000) {
    std::unique_lock lock(mutex_);
    // The predicate needs a line equal to the whole argument, not just a prefix. It is rechecked
    // on each notify_all from Note, and the wait gives false after limitMs.
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
      for (const std::string& seen : lines_) {
        if (seen == line) return true;
      }
      return false;
    });
  }
  // The lines recorded, without those of the start-up probes.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const std::string& line : lines_) {
      // The probes' creations and removals both contain " .probe", so all of them are dropped
      // here.
      if (line.find(" .probe") == std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  // The next notification waits (up to 30 s) for Release, so events pile up.
  void BlockFirst() { blockFirst_ = true; }
  void Release() { released_ = true; }
  std::string folder;

 private:
  void Note(const std::string& line, const char* from) {
    std::lock_guard lock(mutex_);
    // A notification from another folder is kept as a "wrong folder" line, so it spoils the
    // expected lists instead of vanishing. An empty folder accepts every notification.
    if (folder.empty() || folder == from)
      lines_.push_back(line);
    else
      lines_.push_back("wrong folder " + std::string(from));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  // Both flags are atomic because the test thread sets them while the notifier thread reads them.
  std::atomic<bool> blockFirst_{false};
  std::atomic<bool> released_{false};
};

void Touch(const std::string& path) { stowkeeptest::WriteFile(path, ""); }

// Runs the loop on a thread until the object ends.
class Loop {
 public:
  Loop(Recorder& recorder, const std::string& path) : recorder_(recorder) {
    // folder is set before the thread starts, so Note compares against it from the first event.
    // MonitorDirectory blocks on the thread until Stop.
    recorder.folder = path;
    thread_ = std::thread([this, path] { result_ = recorder_.MonitorDirectory(path.c_str()); });
    // Probe files until one is seen: the watches are up.
    for (int i = 0; i < 100; ++i) {
      // Up to 100 probes, each waited for 200 ms, so the start-up wait is capped near 20 s. Each
      // probe is removed whether or not it was seen.
      const std::string probe = path + "/.probe" + std::to_string(i);
      Touch(probe);
      const bool seen = recorder.WaitFor("f 1 .probe" + std::to_string(i), 200);
      std::remove(probe.c_str());
      if (seen) break;
    }
  }
  ~Loop() {
    // Stop must come before join. Otherwise join would wait forever on the blocking loop.
    recorder_.Stop();
    thread_.join();
  }
  bool Result() const { return result_; }

 private:
  Recorder& recorder_;
  std::thread thread_;
  std::atomic<bool> result_{false};
};

// The expected lines fix the action numbers: 1 is added or moved in, 2 is removed or moved out, 3
// is modified, 4 is the old name of a rename and 5 is the new name.
TEST(FileChangeNotifierTest, EntryChangesArriveInOrderWithRenamesPaired) {
  TempFolder folder, outside;
  Recorder recorder;
  {
    Loop loop(recorder, folder.Path());
    Touch(folder / "a.txt");
    ASSERT_TRUE(recorder.WaitFor("f 1 a.txt"));
    stowkeeptest::WriteFile(folder / "a.txt", "more");
    ASSERT_TRUE(recorder.WaitFor("f 3 a.txt"));
    ASSERT_EQ(0, std::rename((folder / "a.txt").c_str(), (folder / "b.txt").c_str()));
    ASSERT_TRUE(recorder.WaitFor("f 5 b.txt"));
    ASSERT_EQ(0, std::rename((folder / "b.txt").c_str(), (outside / "b.txt").c_str()));
    ASSERT_TRUE(recorder.WaitFor("f 2 b.txt"));
    ASSERT_EQ(0, std::rename((outside / "b.txt").c_str(), (folder / "c.txt").c_str()));
    ASSERT_TRUE(recorder.WaitFor("f 1 c.txt"));
    ASSERT_EQ(0, std::remove((folder / "c.txt").c_str()));
    ASSERT_TRUE(recorder.WaitFor("f 2 c.txt"));
  }
  std::vector<std::string> lines = recorder.Lines();
  // Modifications may come several times; keep the first of a run.
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  const std::vector<std::string> expected = {"f 1 a.txt", "f 3 a.txt", "f 4 a.txt", "f 5 b.txt",
                                             "f 2 b.txt", "f 1 c.txt", "f 2 c.txt"};
  EXPECT_EQ(expected, lines);
}

TEST(FileChangeNotifierTest, NamesWithNewlinesAndInvalidUtf8PassUnchanged) {
  TempFolder folder;
  Recorder recorder;
  // The name holds a newline and bytes that are not valid UTF-8. It must reach the callback byte
  // for byte.
  const std::string odd = std::string("line\nbreak \xff\xfe.txt");
  {
    Loop loop(recorder, folder.Path());
    Touch(folder / odd);
    ASSERT_TRUE(recorder.WaitFor("f 1 " + odd));
  }
}

TEST(FileChangeNotifierTest, FolderTreesAreFollowedThroughMkdirRenamesAndMoves) {
  TempFolder folder, outside;
  Recorder recorder;
  {
    Loop loop(recorder, folder.Path());
    ASSERT_EQ(0, std::system(("mkdir -p '" + folder.Path() + "/a/b/c'").c_str()));
    // Nested folders are reported by their path relative to the watched folder, one line per level
    // created by mkdir -p.
    ASSERT_TRUE(recorder.WaitFor("d 1 a/b/c"));
    ASSERT_EQ(0, std::rename((folder / "a").c_str(), (folder / "z").c_str()));
    ASSERT_TRUE(recorder.WaitFor("d 5 z"));
    // The watches below the renamed folder follow it.
    ASSERT_EQ(0, ::mkdir((folder / "z/b/d").c_str(), 0700));
    ASSERT_TRUE(recorder.WaitFor("d 1 z/b/d"));
    ASSERT_EQ(0, std::rename((folder / "z").c_str(), (outside / "z").c_str()));
    ASSERT_TRUE(recorder.WaitFor("d 2 z"));
    ASSERT_EQ(0, ::mkdir((outside / "in").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((outside / "in/sub").c_str(), 0700));
    ASSERT_EQ(0, std::rename((outside / "in").c_str(), (folder / "in").c_str()));
    // A tree moved in gets watches for its subfolders too: "in/sub" is reported by the move, and
    // "in/sub/deep" is reported later.
    ASSERT_TRUE(recorder.WaitFor("d 1 in/sub"));
    ASSERT_EQ(0, ::mkdir((folder / "in/sub/deep").c_str(), 0700));
    ASSERT_TRUE(recorder.WaitFor("d 1 in/sub/deep"));
  }
  const std::vector<std::string> expected = {"d 1 a",      "d 1 a/b",        "d 1 a/b/c", "d 4 a",
                                             "d 5 z",      "d 1 z/b/d",      "d 2 z",     "d 1 in",
                                             "d 1 in/sub", "d 1 in/sub/deep"};
  EXPECT_EQ(expected, recorder.Lines());
}

TEST(FileChangeNotifierTest, AnOverflowIsReportedAndTheLoopGoesOn) {
  TempFolder folder;
  Recorder recorder;
  {
    Loop loop(recorder, folder.Path());
    // BlockFirst is called after Loop's probes are done, so the probes cannot use up the single
    // blocking notification.
    recorder.BlockFirst();
    Touch(folder / "first");
    std::this_thread::sleep_for(100ms);  // the loop now sleeps in the first notification
    for (int i = 0; i < 17000; ++i) {
      const int fd = ::open((folder.Path() + "/f" + std::to_string(i)).c_str(),
                            O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    recorder.Release();
    // The exact match means the overflow arrives as action 0 with an empty name. The 17000
    // creations exceed what queues while the loop is held.
    ASSERT_TRUE(recorder.WaitFor("f 0 ", 20000));
    Touch(folder / "after");
    // A later creation is still reported, so the loop survived the overflow.
    ASSERT_TRUE(recorder.WaitFor("f 1 after"));
  }
}

TEST(FileChangeNotifierTest, StopEndsTheLoopAndMissingFoldersFailBothWatches) {
  TempFolder folder;
  const std::string log = folder / "notifier.log";
  // Failures are traced to this log file. It is detached again before reading, and two occurrences
  // of the failure text are expected.
  Debug::SetLogFile(log.c_str());
  FileChangeNotifier plain;
  EXPECT_FALSE(plain.MonitorDirectory((folder / "missing").c_str()));
  Debug::SetLogFile(nullptr);
  const std::string text = stowkeeptest::ReadFile(log);
  size_t failures = 0;
  // The search restarts one character past each hit, so each occurrence is counted once.
  for (size_t at = 0;
       (at = text.find("FindFirstChangeNotification function failed", at)) != std::string::npos;
       ++at)
    ++failures;
  EXPECT_EQ(2u, failures) << text;

  // The default operations only trace; Stop from another thread ends the loop.
  FileChangeNotifier defaults;
  // The file and folder made here exercise the default handlers. The Stop 200 ms later makes the
  // first MonitorDirectory return true.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    Touch(folder / "seen-by-defaults");
    ::mkdir((folder / "dir").c_str(), 0700);
    std::this_thread::sleep_for(200ms);
    defaults.Stop();
  });
  EXPECT_TRUE(defaults.MonitorDirectory(folder.Path().c_str()));
  stopper.join();
  // Stopped notifiers stay stopped; copies are not.
  EXPECT_TRUE(defaults.MonitorDirectory(folder.Path().c_str()));
  FileChangeNotifier copy(defaults);
  copy.SetText("kept");
  FileChangeNotifier assigned;
  assigned = copy;
  // Copy construction and assignment both carry the text over.
  EXPECT_EQ("kept", assigned.GetText());
}

TEST(FileChangeNotifierTest, RemovingTheFolderEndsTheLoop) {
  TempFolder parent;
  const std::string folder = parent / "watched";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  FileChangeNotifier notifier;
  std::thread remover([&] {
    std::this_thread::sleep_for(300ms);
    ::rmdir(folder.c_str());
  });
  // Removing the watched folder ends MonitorDirectory with false instead of leaving it waiting.
  EXPECT_FALSE(notifier.MonitorDirectory(folder.c_str()));
  remover.join();
}

}  // namespace
