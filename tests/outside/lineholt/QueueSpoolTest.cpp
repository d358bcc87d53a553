// Tests of the spool reader: listing, peeking and removing messages, refused ids, damaged files.
#include "lineholt/QueueSpool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lineholt/CMsgQueue.h"
#include "outside/lineholt/LineholtTestSupport.h"
#include "support/TempFolder.h"
#include "wirelane/sockets/SocketTestSupport.h"

namespace {

using lineholttest::EnvSetting;
using lineholttest::Send;
using sockettest::LogCapture;
using testing::HasSubstr;

// Each test gets its own spool folder, selected through CORVANE_SPOOL, with the URL removed;
// member order builds the folder and the environment before the reader.
class QueueSpoolTest : public testing::Test {
 protected:
  testsupport::TempFolder folder_{"spool"};
  EnvSetting spool_{"CORVANE_SPOOL", folder_.Path()};
  EnvSetting url_{"CORVANE_QUEUE_URL", std::nullopt};
  QueueSpool reader_{folder_.Path().c_str()};

  // Reports a List error as a test failure instead of passing it off as an empty queue.
  std::vector<QueueSpool::Entry> List(const char* queue) {
    std::vector<QueueSpool::Entry> entries;
    std::string why;
    EXPECT_TRUE(reader_.List(queue, entries, why)) << why;
    return entries;
  }
};

TEST_F(QueueSpoolTest, PeekTakesTheOldestAndRemoveTakesItAway) {
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  ASSERT_NE(0, Send(queue, "jobs", "a", "first"));
  ASSERT_NE(0, Send(queue, "jobs", "b", "second"));
  std::string label, body, why;
  // An empty id, like a null one, asks for the oldest message.
  ASSERT_TRUE(reader_.Peek("jobs", "", label, body, why)) << why;
  EXPECT_EQ("first", body);
  const std::string oldest = List("jobs").front().id;
  ASSERT_TRUE(reader_.Remove("jobs", oldest.c_str(), why)) << why;
  ASSERT_TRUE(reader_.Peek("jobs", nullptr, label, body, why)) << why;
  EXPECT_EQ("b", label);
  EXPECT_EQ("second", body);
  // Removing the same id a second time fails with "no such message".
  EXPECT_FALSE(reader_.Remove("jobs", oldest.c_str(), why));
  EXPECT_EQ("no such message", why);
  EXPECT_EQ(1u, List("jobs").size());
}

TEST_F(QueueSpoolTest, UnknownQueueIsEmptyAndHasNothingToPeek) {
  // A queue that was never sent to lists as empty without an error and does not appear in
  // Queues().
  EXPECT_TRUE(List("never-used").empty());
  EXPECT_TRUE(reader_.Queues().empty());
  std::string label, body, why;
  // Peek on an empty queue fails and gives the reason.
  EXPECT_FALSE(reader_.Peek("never-used", nullptr, label, body, why));
  EXPECT_EQ("the queue is empty", why);
}

TEST_F(QueueSpoolTest, RefusesIdsAndNamesThatWouldReachOtherFiles) {
  // The file sits at the top of the spool, beside the queue folders, where an id such as
  // "../../secret" would reach it if it were joined into a path.
  folder_.Write("secret", "not a message");
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  ASSERT_NE(0, Send(queue, "jobs", "", "body"));
  std::string label, body, why;
  for (const char* id : {"../../secret", "/etc/passwd", "..", ".hidden", "a/b"}) {
    EXPECT_FALSE(reader_.Peek("jobs", id, label, body, why)) << id;
    EXPECT_FALSE(reader_.Remove("jobs", id, why)) << id;
    // Every id that is not a single plain name is refused with this same reason, both by Peek and
    // by Remove.
    EXPECT_EQ("not a message id", why);
  }
  std::vector<QueueSpool::Entry> entries;
  // Queue names that cannot be a folder are refused by List and Peek as well.
  for (const char* name : {"", ".", ".."}) {
    EXPECT_FALSE(reader_.List(name, entries, why)) << name;
    EXPECT_FALSE(reader_.Peek(name, nullptr, label, body, why)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(folder_ / "secret"));
}

TEST_F(QueueSpoolTest, DamagedFilesAreLeftOutAndLogged) {
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  ASSERT_NE(0, Send(queue, "jobs", "ok", "whole"));
  // The head claims a 99-byte body, but only the 5 bytes of "short" follow the 2-byte label.
  folder_.Write("jobs/new/00000000001.000000000.1.1", "corvane-queue 1\nlabel-bytes: 2\nbody-bytes: 99\n\nokshort");
  folder_.Write("jobs/new/00000000001.000000000.1.2", "something else entirely");
  // A symlink in new is left out of the listing and refused by Peek, like the damaged file it
  // points to.
  std::filesystem::create_symlink(folder_ / "jobs/new/00000000001.000000000.1.1",
                                  folder_ / "jobs/new/00000000001.000000000.1.3");
  LogCapture log;
  const auto entries = List("jobs");
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("ok", entries[0].label);
  EXPECT_THAT(log.Text(), HasSubstr("size does not match"));
  EXPECT_THAT(log.Text(), HasSubstr("unknown first line"));
  std::string label, body, why;
  // Asking for the damaged file by its id gives a reason that names the size mismatch.
  EXPECT_FALSE(reader_.Peek("jobs", "00000000001.000000000.1.1", label, body, why));
  EXPECT_THAT(why, HasSubstr("does not match its head"));
  EXPECT_FALSE(reader_.Peek("jobs", "00000000001.000000000.1.3", label, body, why));
}

TEST_F(QueueSpoolTest, LongLabelsAreListedWhole) {
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  // A 5000-byte label comes back whole from List; bytes counts only the body, which is 1 byte
  // here.
  const std::string label(5000, 'L');
  ASSERT_NE(0, Send(queue, "jobs", label, "b"));
  const auto entries = List("jobs");
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(label, entries[0].label);
  EXPECT_EQ(1u, entries[0].bytes);
}

}  // namespace
