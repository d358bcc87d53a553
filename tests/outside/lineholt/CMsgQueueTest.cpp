// Tests of CMsgQueue over the spool folder: durable sends, refused input, crashes and a full disk.
#include "lineholt/CMsgQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lineholt/QueueSpool.h"
#include "lineholt/SpoolMessageInternal.h"
#include "outside/lineholt/LineholtTestSupport.h"
#include "support/TempFolder.h"
#include "wirelane/sockets/SocketTestSupport.h"

namespace {

namespace fs = std::filesystem;
using lineholttest::EnvSetting;
using lineholttest::Send;
using lineholttest::Wide;
using sockettest::LogCapture;
using testing::HasSubstr;
using testing::Not;

// A spool folder inside a private folder, selected through the environment.
struct Spool {
  // Everything a test creates goes under this private folder, so a test can list it and find that
  // nothing but the spool folder appeared beside it.
  testsupport::TempFolder outer{"spool"};
  // Only the path is set here; the spool folder itself does not exist until a send makes it, which
  // the URL test relies on when it checks that the folder is absent.
  std::string folder = outer / "queues";
  // Members are built in declaration order, so folder is set before this setting reads it, and
  // both settings restore the earlier environment when the Spool goes out of scope.
  EnvSetting spool{"CORVANE_SPOOL", folder};
  // Removing the URL keeps one from the surrounding environment from diverting sends away from the
  // spool, since a set URL replaces the spool entirely.
  EnvSetting url{"CORVANE_QUEUE_URL", std::nullopt};

  // Names the files in one part of a queue's folder, such as "new" or "tmp"; the error_code form
  // of directory_iterator reports a missing folder instead of throwing, so a missing part yields
  // an empty list.
  std::vector<std::string> Files(const std::string& queue_folder, const char* part) const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder + "/" + queue_folder + "/" + part, ignored))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

// Returns the permission bits together with the setuid, setgid and sticky bits; when stat fails it
// returns 0, so a missing path fails every mode check.
unsigned Mode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Bytes depend on both position and seed, so bodies of different messages differ; for example,
// size 3 with seed 2 gives 14, 145 and 276 & 0xFF = 20.
std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return bytes;
}

TEST(CMsgQueueTest, StoresWholeMessagesInOwnerOnlyFilesInSendingOrder) {
  Spool spool;
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  // With no URL set, Destination reports the folder chosen through CORVANE_SPOOL.
  EXPECT_EQ(spool.folder, queue.Destination());
  // The first body is given an explicit length of 14 so the NUL inside it is kept, the second is
  // well over 64 KiB, and the third is empty.
  const std::string bodies[] = {std::string("first\0with NUL", 14), Pattern(70000, 2), ""};
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(0, Send(queue, "orders", "label " + std::to_string(i) + " \xC3\xA9", bodies[i]));

  // A separate reader on the same folder; the index-by-index comparisons below depend on List
  // returning entries in sending order.
  QueueSpool reader(spool.folder.c_str());
  std::vector<QueueSpool::Entry> entries;
  std::string why;
  ASSERT_TRUE(reader.List("orders", entries, why)) << why;
  ASSERT_EQ(3u, entries.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("label " + std::to_string(i) + " \xC3\xA9", entries[i].label);
    EXPECT_EQ(bodies[i].size(), entries[i].bytes);
    std::string label, body;
    ASSERT_TRUE(reader.Peek("orders", entries[i].id.c_str(), label, body, why)) << why;
    EXPECT_EQ(bodies[i], body);
    // Each message file is readable and writable by its owner only.
    EXPECT_EQ(0600u, Mode(spool.folder + "/orders/new/" + entries[i].id));
  }
  // A successful send leaves no file behind in tmp.
  EXPECT_TRUE(spool.Files("orders", "tmp").empty());
  // The empty string stands for the spool folder itself, so every level down to tmp is checked for
  // owner-only access.
  for (const char* folder : {"", "/orders", "/orders/new", "/orders/tmp"})
    EXPECT_EQ(0700u, Mode(spool.folder + folder)) << folder;
}

TEST(CMsgQueueTest, SendersOnSeveralThreadsKeepEveryMessage) {
  Spool spool;
  // One hundred messages come from four threads, each with its own queue; a label carries the
  // message number t * kEach + i, so the fourth send of thread 2 is 53.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> senders;
  // Sums the results of Send, and the check below expects them to add up to the number of
  // messages.
  std::atomic<int> stored{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      CMsgQueue queue(0, CMsgQueue::AuthNone);
      for (int i = 0; i < kEach; ++i)
        stored += Send(queue, "shared", std::to_string(t * kEach + i), Pattern(3000, t * kEach + i));
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(kThreads * kEach, stored.load());
  QueueSpool reader(spool.folder.c_str());
  std::vector<QueueSpool::Entry> entries;
  std::string why;
  ASSERT_TRUE(reader.List("shared", entries, why)) << why;
  ASSERT_EQ(static_cast<size_t>(kThreads * kEach), entries.size());
  // Each number must turn up exactly once: a duplicate fails here, and a lost message fails the
  // count check above.
  std::vector<bool> seen(kThreads * kEach, false);
  for (const QueueSpool::Entry& entry : entries) {
    std::string label, body;
    ASSERT_TRUE(reader.Peek("shared", entry.id.c_str(), label, body, why)) << why;
    // at() throws on a number outside 0 to 99, so a label that was garbled also fails the test.
    const auto n = std::stoul(label);
    EXPECT_FALSE(seen.at(n)) << "message " << n << " stored twice";
    seen.at(n) = true;
    EXPECT_EQ(Pattern(3000, static_cast<unsigned>(n)), body);
  }
}

TEST(CMsgQueueTest, DefaultFolderFollowsTheEnvironment) {
  // The rows show which setting wins: a set CORVANE_SPOOL, then XDG_STATE_HOME when it is
  // absolute, then HOME's .local/state. An empty spool value counts as unset, and a relative state
  // folder is passed over.
  const struct {
    std::optional<std::string> spool, state, home;
    std::string folder;
  } cases[] = {
      {"/srv/spool", "/state", "/home/u", "/srv/spool"},
      {"", "/state", "/home/u", "/state/corvane/queues"},
      {std::nullopt, "relative/state", "/home/u", "/home/u/.local/state/corvane/queues"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/state/corvane/queues"},
  };
  for (const auto& c : cases) {
    // All three settings return to their earlier values at the end of each iteration, so one case
    // cannot leak into the next.
    EnvSetting spool("CORVANE_SPOOL", c.spool), state("XDG_STATE_HOME", c.state),
        home("HOME", c.home);
    EXPECT_EQ(c.folder, QueueSpool::DefaultFolder());
  }
}

TEST(CMsgQueueTest, NullBodyWithALengthSendsNothing) {
  Spool spool;
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  Wide name("orders"), label("x");
  {
    LogCapture log;
    // A null body with a nonzero length is refused and logged rather than read.
    EXPECT_EQ(0, queue.SendMessageA(name.get(), label.get(), nullptr, 10, 0));
    EXPECT_THAT(log.Text(), HasSubstr("no body given for a length of 10 bytes"));
  }
  EXPECT_TRUE(spool.Files("orders", "new").empty());
  // No body of length 0 is an empty message; a null label an empty label.
  EXPECT_NE(0, queue.SendMessageA(name.get(), nullptr, nullptr, 0, 0));
  std::string got_label = "unchanged", body = "unchanged", why;
  // A null id asks for the oldest message; label and body start as "unchanged" so that the check
  // shows Peek overwrote both with empty values.
  EXPECT_TRUE(QueueSpool(spool.folder.c_str()).Peek("orders", nullptr, got_label, body, why));
  EXPECT_EQ("", got_label);
  EXPECT_EQ("", body);
}

TEST(CMsgQueueTest, RefusesMissingQueueNamesAndUnknownFlags) {
  Spool spool;
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  Wide name("orders");
  unsigned char body[] = "x";
  LogCapture log;
  // A null queue name is refused.
  EXPECT_EQ(0, queue.SendMessageA(nullptr, nullptr, body, 1, 0));
  // Flag 4 is not accepted.
  EXPECT_EQ(0, queue.SendMessageA(name.get(), nullptr, body, 1, 4));
  // A first constructor argument of 7 is refused only when a send is made, and the log names it as
  // an unsupported queue mode.
  CMsgQueue reserved(7, CMsgQueue::AuthNone);
  EXPECT_EQ(0, reserved.SendMessageA(name.get(), nullptr, body, 1, 0));
  EXPECT_THAT(log.Text(), HasSubstr("no queue name given"));
  EXPECT_THAT(log.Text(), HasSubstr("unsupported flags 0x4"));
  EXPECT_THAT(log.Text(), HasSubstr("unsupported queue mode 7"));
  EXPECT_FALSE(fs::exists(spool.folder + "/orders/new")) << "nothing stored";
}

TEST(CMsgQueueTest, HostileQueueNamesNeverLeaveTheSpoolFolder) {
  Spool spool;
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  // These names are accepted because each is encoded into a single folder name with no slash in
  // it. 85 slashes encode to 85 * 3 = 255 bytes, which is the longest folder name allowed.
  const std::string accepted[] = {"../escape", "/etc/cron.d/x", "a/../../b", "...", "%2F..",
                                  "new\nline", std::string(85, '/')};
  for (const std::string& name : accepted) EXPECT_NE(0, Send(queue, name, "", "body")) << name;
  {
    LogCapture log;
    // These are refused: the empty name, ".", "..", 86 slashes (258 encoded bytes) and 300 plain
    // bytes.
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."),
                                    std::string(86, '/'), std::string(300, 'q')})
      EXPECT_EQ(0, Send(queue, name, "", "body")) << name;
    EXPECT_THAT(log.Text(), HasSubstr("not stored: the queue name"));
    EXPECT_THAT(log.Text(), Not(HasSubstr("new\nline")));
  }
  // Only the spool folder appeared beside it, and it holds one folder per accepted name.
  std::vector<std::string> beside;
  // Any file that an unencoded name such as "../escape" had made outside the spool would show up
  // in this listing.
  for (const auto& entry : fs::directory_iterator(spool.outer.Path()))
    beside.push_back(entry.path().filename().string());
  EXPECT_EQ(std::vector<std::string>{"queues"}, beside);
  size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(spool.folder)) {
    // Every entry must be a real folder and not a symlink.
    EXPECT_TRUE(entry.is_directory() && !entry.is_symlink()) << entry.path();
    ++folders;
  }
  EXPECT_EQ(std::size(accepted), folders);
  std::vector<std::string> expected(std::begin(accepted), std::end(accepted));
  std::sort(expected.begin(), expected.end());
  // Queues() decodes each folder name back to the name that was sent and returns the names sorted.
  EXPECT_EQ(expected, QueueSpool(spool.folder.c_str()).Queues());
}

TEST(CMsgQueueTest, QueueFolderRemovedMeanwhileIsMadeAgain) {
  Spool spool;
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  ASSERT_NE(0, Send(queue, "orders", "", "one"));
  // Removing the whole spool between two sends shows that the queue does not depend on folders it
  // made earlier.
  fs::remove_all(spool.folder);
  ASSERT_NE(0, Send(queue, "orders", "", "two"));
  EXPECT_EQ(1u, spool.Files("orders", "new").size());
}

TEST(CMsgQueueTest, OldLeftoversInTmpAreRemovedAndFreshOnesKept) {
  Spool spool;
  // These stand for files left in tmp by sends that never finished.
  const std::string old_one = spool.outer.Write("queues/orders/tmp/01.1.1.1", "half a mess");
  const std::string fresh_one = spool.outer.Write("queues/orders/tmp/01.1.1.2", "being written");
  // Both the access time and the modification time go back 48 hours; the second file keeps the
  // current time and must be kept.
  const timespec two_days_ago[2] = {{::time(nullptr) - 48 * 3600, 0},
                                    {::time(nullptr) - 48 * 3600, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, old_one.c_str(), two_days_ago, 0));
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  // By the end of this send the old leftover has been removed, and the fresh one is still there.
  ASSERT_NE(0, Send(queue, "orders", "", "body"));
  EXPECT_EQ(std::vector<std::string>{"01.1.1.2"}, spool.Files("orders", "tmp"));
  EXPECT_EQ(1u, spool.Files("orders", "new").size());
}

TEST(CMsgQueueTest, SpoolThatIsNotAFolderFailsWithALogLine) {
  Spool spool;
  // A regular file sits where the spool folder should be, so making the folder fails; the send
  // returns 0 and logs the reason.
  spool.outer.Write("queues", "a file where the spool folder should be");
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  LogCapture log;
  EXPECT_EQ(0, Send(queue, "orders", "", "body"));
  EXPECT_THAT(log.Text(), HasSubstr("not stored"));
}

// Runs body in a child process and returns its exit status (-1 for a signal).
template <class Body>
int InChild(Body body) {
  // Flushing stdio before fork keeps output still in the buffer from being written twice, once by
  // each process.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  // _exit skips the atexit handlers and static destructors the child inherited, so only the parent
  // tears down the test's state.
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CMsgQueueTest, FullDiskFailsTheSendAndLeavesNothingHalfWritten) {
  Spool spool;
  // The big body is 1 MiB, far past the 64 KiB file-size limit set below; the small one is 1000
  // bytes and fits.
  const std::string big = Pattern(1 << 20, 3), small = Pattern(1000, 4);
  const int status = InChild([&] {
    // Writing past the limit raises SIGXFSZ; ignored, the write fails with EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    // Each exit code names the step that went wrong: 10 if the limit could not be set, 11 if the
    // big body was stored, and 12 if the small one was refused.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    CMsgQueue queue(0, CMsgQueue::AuthNone);
    if (Send(queue, "orders", "big", big) != 0) return 11;
    if (Send(queue, "orders", "small", small) == 0) return 12;
    return 0;
  });
  ASSERT_EQ(0, status);
  QueueSpool reader(spool.folder.c_str());
  std::vector<QueueSpool::Entry> entries;
  std::string why, label, body;
  ASSERT_TRUE(reader.List("orders", entries, why)) << why;
  // Only the small message is present, so the failed big send left nothing in new.
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("small", entries[0].label);
  ASSERT_TRUE(reader.Peek("orders", nullptr, label, body, why)) << why;
  EXPECT_EQ(small, body);
  // The failed write also left no partial file in tmp.
  EXPECT_TRUE(spool.Files("orders", "tmp").empty());
}

TEST(CMsgQueueTest, KilledSenderLeavesOnlyWholeMessagesInNew) {
  Spool spool;
  const size_t size = 1 << 20;
  std::vector<std::string> bodies;
  for (unsigned i = 0; i < 4; ++i) bodies.push_back(Pattern(size, i));
  int leftovers = 0;
  // Each delay lands the kill at a different point in the endless run of 1 MiB writes.
  for (const int delay_ms : {40, 120, 250, 400}) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      CMsgQueue queue(0, CMsgQueue::AuthNone);
      // Loops until it is killed; the label i % 4 names which of the four bodies was sent.
      for (unsigned i = 0;; ++i) Send(queue, "crash", std::to_string(i % 4), bodies[i % 4]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // tmp is counted after each kill without being cleared, so with at most one new leftover per
    // kill the counts stay within 1, 2, 3 and 4.
    leftovers += static_cast<int>(spool.Files("crash", "tmp").size());
  }
  const std::vector<std::string> whole = spool.Files("crash", "new");
  EXPECT_FALSE(whole.empty()) << "no message was completed before the kills";
  for (const std::string& id : whole) {
    const std::string bytes =
        testsupport::TempFolder::ReadFile(spool.folder + "/crash/new/" + id);
    std::string_view label, body;
    std::string why;
    // Every file in new must parse whole, and its body must match the body its label names.
    ASSERT_TRUE(lineholt::ParseSpoolMessage(bytes, label, body, why)) << id << ": " << why;
    EXPECT_TRUE(body == bodies.at(std::stoul(std::string(label)))) << id;
  }
  // Each kill leaves at most the one file that was being written.
  EXPECT_LE(leftovers, 1 + 2 + 3 + 4);
  // Printed for information only; no expectation depends on these numbers.
  std::cout << "[          ] " << whole.size() << " whole messages, "
            << spool.Files("crash", "tmp").size() << " leftovers in tmp/\n";
}

TEST(CMsgQueueTest, UnreadableQueueUrlFailsEverySendWithALogLine) {
  Spool spool;
  EnvSetting url("CORVANE_QUEUE_URL", "http://127.0.0.1:6379");
  LogCapture log;
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  EXPECT_STREQ("", queue.Destination());
  EXPECT_EQ(0, Send(queue, "orders", "", "body"));
  EXPECT_THAT(log.Text(), HasSubstr("CORVANE_QUEUE_URL must begin with redis://"));
  EXPECT_FALSE(fs::exists(spool.folder)) << "no fallback to the spool";
}

}  // namespace
