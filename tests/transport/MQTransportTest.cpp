// Tests of the message-queue transport made by MakeTransport kind 3: spool and Redis carriers.
#include "transport/MQTransport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lineholt/QueueSpool.h"
#include "outside/lineholt/LineholtTestSupport.h"
#include "support/RedisServer.h"
#include "support/TempFolder.h"
#include "transport/TransportTestSupport.h"
#include "wirelane/sockets/SocketTestSupport.h"

namespace {

using lineholttest::EnvSetting;
using sockettest::LogCapture;
using testing::HasSubstr;
using transporttest::Made;

class MQTransportTest : public testing::Test {
 protected:
  // Each test gets its own temporary spool folder.
  testsupport::TempFolder folder_{"mq"};
  // Pointing the spool variable at the folder makes the spool the carrier.
  EnvSetting spool_{"CORVANE_SPOOL", folder_.Path()};
  // Clearing the URL variable keeps Redis out of every test except the one that sets it again.
  EnvSetting url_{"CORVANE_QUEUE_URL", std::nullopt};

  // Lists the spool entries of one queue. The test fails with the spool's reason if listing fails.
  std::vector<QueueSpool::Entry> Entries(const char* queue) {
    std::vector<QueueSpool::Entry> entries;
    std::string why;
    EXPECT_TRUE(QueueSpool(folder_.Path().c_str()).List(queue, entries, why)) << why;
    return entries;
  }
  // Reads one entry's body without removing it from the queue.
  std::string Body(const char* queue, const std::string& id) {
    std::string label, body, why;
    EXPECT_TRUE(QueueSpool(folder_.Path().c_str()).Peek(queue, id.c_str(), label, body, why))
        << why;
    return body;
  }
};

TEST_F(MQTransportTest, KindThreeSendsOneWayWithTheLabel) {
  Made made(3);
  ASSERT_NE(nullptr, dynamic_cast<MQTransport*>(made.transport));
  made->AddHeader("messagelabel", "invoice 7");
  made->AddHeader("Content-Type", "text/xml");  // not a queue parameter: ignored
  // 20 bytes, with a zero byte in the middle that must travel inside the body.
  const std::string body("<invoice>\0</invoice>", 20);
  unsigned long length = body.size();
  // The method and the certificate have no effect on a queue send. The reply is an empty text
  // because the send is one-way.
  const char* reply = made->Send("billing", "POST", body.data(), &length, "cert.pem");
  ASSERT_NE(nullptr, reply);
  EXPECT_STREQ("", reply);
  EXPECT_EQ(body.size(), length) << "the length is left as it was";
  made->Clear();  // keeps the label
  length = 3;
  // A null method is also accepted.
  ASSERT_NE(nullptr, made->Send("billing", nullptr, "abc", &length, nullptr));
  const auto entries = Entries("billing");
  ASSERT_EQ(2u, entries.size());
  // Entries come back in the order they were sent.
  EXPECT_EQ("invoice 7", entries[0].label);
  EXPECT_EQ(body, Body("billing", entries[0].id));
  EXPECT_EQ("invoice 7", entries[1].label);
  EXPECT_EQ("abc", Body("billing", entries[1].id));
}

TEST_F(MQTransportTest, EmptyBodyIsSentAndNullBodyWithALengthIsNot) {
  Made made(3);
  unsigned long length = 0;
  // A null body with length 0 counts as an empty message and is stored.
  EXPECT_NE(nullptr, made->Send("q", nullptr, nullptr, &length, nullptr));
  EXPECT_NE(nullptr, made->Send("q", nullptr, "", &length, nullptr));
  LogCapture log;
  length = 12;
  // A null body that claims 12 bytes is refused, and the length stays 12.
  EXPECT_EQ(nullptr, made->Send("q", nullptr, nullptr, &length, nullptr));
  EXPECT_EQ(12u, length);
  EXPECT_THAT(log.Text(), HasSubstr("nothing sent"));
  // Only the two sends before the refused one were stored.
  EXPECT_EQ(2u, Entries("q").size());
}

TEST_F(MQTransportTest, RefusedQueueNamesGiveNullAndALogLine) {
  Made made(3);
  LogCapture log;
  // null, empty, "." and ".." are all refused before anything reaches the spool.
  for (const char* queue : {static_cast<const char*>(nullptr), "", ".", ".."}) {
    unsigned long length = 4;
    EXPECT_EQ(nullptr, made->Send(queue, nullptr, "body", &length, nullptr));
  }
  EXPECT_THAT(log.Text(), HasSubstr("no queue name given"));
  EXPECT_THAT(log.Text(), HasSubstr("the queue name is empty"));
  // A refused name must not leave any queue behind in the spool.
  EXPECT_TRUE(QueueSpool(folder_.Path().c_str()).Queues().empty());
}

TEST_F(MQTransportTest, OtherOperationsTakeTheSharedDefaults) {
  Made made(3);
  made->SetProxy("proxy", 3128, "u", "p");
  made->SetProperty("Timeout", "5");
  EXPECT_EQ(nullptr, made->GetHeader("header|Content-Type"));
  EXPECT_EQ(nullptr, made->GetProperty("Timeout"));
  // Attachments are not supported, and the lookups below find nothing.
  EXPECT_FALSE(made->AddAttachment("a", "b", "c", "d"));
  unsigned long size = 9;
  EXPECT_EQ(nullptr, made->GetAttachment(0, size));
  EXPECT_EQ(nullptr, made->GetAttachment("x", size));
  EXPECT_EQ(nullptr, made->GetAttachmentProperty(0, "id"));
}

TEST_F(MQTransportTest, RedisUrlSendsToTheStreamAndAStoppedServerFails) {
  testsupport::RedisServer server;
  ASSERT_TRUE(server.Ready());
  // With a queue URL set, sends go to Redis instead of the spool.
  EnvSetting url("CORVANE_QUEUE_URL", server.Url());
  Made made(3);
  made->AddHeader("MessageLabel", "via redis");
  unsigned long length = 5;
  ASSERT_NE(nullptr, made->Send("orders", nullptr, "hello", &length, nullptr));
  // XRANGE from - to + lists every entry in the stream with its fields.
  const std::string range = server.Cli({"XRANGE", "orders", "-", "+"});
  EXPECT_THAT(range, HasSubstr("label\nvia redis\nbody\nhello"));
  server.Stop();
  LogCapture log;
  EXPECT_EQ(nullptr, made->Send("orders", nullptr, "hello", &length, nullptr));
  // Once the server is stopped, the send fails and logs that the message was not stored.
  EXPECT_THAT(log.Text(), HasSubstr("not stored"));
  EXPECT_TRUE(QueueSpool(folder_.Path().c_str()).Queues().empty()) << "no fallback to the spool";
}

}  // namespace
