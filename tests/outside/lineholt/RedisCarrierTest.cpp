// Tests of the Redis Streams carrier against a real redis-server: XADD entries read back with XRANGE.
#include "lineholt/RedisCarrierInternal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "lineholt/CMsgQueue.h"
#include "outside/lineholt/LineholtTestSupport.h"
#include "support/RedisServer.h"
#include "wirelane/sockets/SocketTestSupport.h"

namespace {

using lineholttest::EnvSetting;
using lineholttest::Send;
using sockettest::LogCapture;
using testing::HasSubstr;

// The label and body of every entry of a stream, read with XRANGE - +.
std::vector<std::pair<std::string, std::string>> Entries(int port, const std::string& stream,
                                                         int database = 0) {
  std::vector<std::pair<std::string, std::string>> entries;
  redisContext* context = redisConnect("127.0.0.1", port);
  EXPECT_TRUE(context != nullptr && context->err == 0);
  // SELECT is sent only for a database other than the default 0, and its reply is freed at once.
  if (database != 0) freeReplyObject(redisCommand(context, "SELECT %d", database));
  auto* reply = static_cast<redisReply*>(
      redisCommand(context, "XRANGE %b - +", stream.data(), stream.size()));
  EXPECT_TRUE(reply != nullptr && reply->type == REDIS_REPLY_ARRAY);
  // When the command fails, reply is null, nothing is added, and the expectation above reports the
  // failure.
  for (size_t i = 0; reply != nullptr && i < reply->elements; ++i) {
    // Each XRANGE element is an id followed by a flat list of fields and values.
    const redisReply* fields = reply->element[i]->element[1];
    std::string label, body;
    // Fields are walked in pairs; the field named "label" fills the label, and any other field
    // fills the body.
    for (size_t f = 0; f + 1 < fields->elements; f += 2) {
      const std::string name(fields->element[f]->str, fields->element[f]->len);
      std::string value(fields->element[f + 1]->str, fields->element[f + 1]->len);
      (name == "label" ? label : body) = std::move(value);
    }
    entries.emplace_back(label, body);
  }
  if (reply != nullptr) freeReplyObject(reply);
  redisFree(context);
  return entries;
}

TEST(RedisCarrierTest, ReadsTheServerAddressFromTheUrl) {
  const struct {
    const char* url;
    const char* host;
    int port, database;
    const char* password;
    const char* shown;
  } good[] = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, 0, "", "redis://127.0.0.1:6379/0"},
      {"redis://localhost:7000/3", "localhost", 7000, 3, "", "redis://localhost:7000/3"},
      {"redis://:pw@127.0.0.1:7001", "127.0.0.1", 7001, 0, "pw", "redis://127.0.0.1:7001/0"},
      {"redis://[::1]:7002/1", "::1", 7002, 1, "", "redis://[::1]:7002/1"},
  };
  for (const auto& c : good) {
    lineholt::RedisAddress address;
    std::string why;
    ASSERT_TRUE(lineholt::ParseRedisUrl(c.url, address, why)) << c.url << ": " << why;
    EXPECT_EQ(c.host, address.host);
    EXPECT_EQ(c.port, address.port);
    EXPECT_EQ(c.database, address.database);
    EXPECT_EQ(c.password, address.password);
    EXPECT_EQ(c.shown, address.shown);
  }
  // Refused URLs: the wrong scheme, no host, port 0 or 65536, an empty or non-numeric port, a
  // non-numeric database, an unclosed bracket, and text after the bracket.
  for (const char* url : {"http://127.0.0.1", "redis://", "redis://:6379", "redis://h:0",
                          "redis://h:65536", "redis://h:", "redis://h:x1", "redis://h/db",
                          "redis://[::1", "redis://[::1]x"}) {
    lineholt::RedisAddress address;
    std::string why;
    EXPECT_FALSE(lineholt::ParseRedisUrl(url, address, why)) << url;
    EXPECT_FALSE(why.empty());
  }
}

TEST(RedisCarrierTest, EachMessageIsOneStreamEntryWithLabelAndBody) {
  testsupport::RedisServer server;
  ASSERT_TRUE(server.Ready());
  EnvSetting url("CORVANE_QUEUE_URL", server.Url());
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  // Destination shows the URL with the database number added, /0 here.
  EXPECT_EQ(server.Url() + "/0", queue.Destination());
  // A 13-byte body holding a NUL, CR LF and a 0xFF byte must come back unchanged.
  const std::string binary("bytes\0and\r\n\xFF", 13);
  ASSERT_NE(0, Send(queue, "orders", "first", "<order id=\"1\"/>"));
  ASSERT_NE(0, Send(queue, "orders", "", binary));
  // Unlike the spool, the stream key is the queue name exactly as given, so "a/../b" is stored
  // under that key.
  ASSERT_NE(0, Send(queue, "a/../b", "odd name", "x"));
  const auto entries = Entries(server.Port(), "orders");
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(std::make_pair(std::string("first"), std::string("<order id=\"1\"/>")), entries[0]);
  EXPECT_EQ(std::make_pair(std::string(""), binary), entries[1]);
  EXPECT_EQ(1u, Entries(server.Port(), "a/../b").size());
  // The command-line client sees the same two entries.
  EXPECT_THAT(server.Cli({"XLEN", "orders"}), HasSubstr("2"));
}

TEST(RedisCarrierTest, SelectsTheDatabaseOfTheUrl) {
  testsupport::RedisServer server;
  ASSERT_TRUE(server.Ready());
  EnvSetting url("CORVANE_QUEUE_URL", server.Url(5));
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  ASSERT_NE(0, Send(queue, "orders", "l", "in five"));
  // Database 0 stays empty, because the URL selected database 5.
  EXPECT_TRUE(Entries(server.Port(), "orders").empty());
  EXPECT_EQ(1u, Entries(server.Port(), "orders", 5).size());
}

TEST(RedisCarrierTest, StoppedServerFailsTheSendWithALogLineAndRestartIsPickedUp) {
  testsupport::RedisServer server;
  ASSERT_TRUE(server.Ready());
  EnvSetting url("CORVANE_QUEUE_URL", server.Url());
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  ASSERT_NE(0, Send(queue, "orders", "", "before"));
  server.Stop();
  {
    LogCapture log;
    EXPECT_EQ(0, Send(queue, "orders", "", "while stopped"));
    EXPECT_THAT(log.Text(), HasSubstr("not stored"));
    // The log line names the server's URL, so the failure can be traced to its destination.
    EXPECT_THAT(log.Text(), HasSubstr(server.Url()));
  }
  ASSERT_TRUE(server.Restart());
  // The server kept nothing (no persistence); the kept connection was lost.
  ASSERT_NE(0, Send(queue, "orders", "", "after"));
  // Only the message sent after the restart is there, which shows that the send reconnected after
  // the kept connection was lost.
  const auto entries = Entries(server.Port(), "orders");
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("after", entries[0].second);
}

TEST(RedisCarrierTest, ServerThatNeverAnswersFailsTheSendInTime) {
  // Connections are taken by the kernel's backlog but never answered.
  auto silent = sockettest::MakeListener();
  // The TCP connect succeeds, so only a time-out on the reply can end the send.
  EnvSetting url("CORVANE_QUEUE_URL", "redis://127.0.0.1:" + std::to_string(silent->GetLocalPort()));
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, Send(queue, "orders", "", "body"));
  // The send must give up within 8 seconds rather than wait indefinitely.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_THAT(log.Text(), HasSubstr("no answer from"));
}

TEST(RedisCarrierTest, ServerErrorsAndRefusedNamesAreFailures) {
  testsupport::RedisServer server;
  ASSERT_TRUE(server.Ready());
  // A string key makes appending a stream entry to it fail with the server's WRONGTYPE error,
  // which is logged.
  server.Cli({"SET", "plain", "a string, not a stream"});
  EnvSetting url("CORVANE_QUEUE_URL", server.Url());
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  LogCapture log;
  EXPECT_EQ(0, Send(queue, "plain", "", "body"));
  EXPECT_THAT(log.Text(), HasSubstr("WRONGTYPE"));
  // ".." and the empty name are refused here too; DBSIZE staying at 1 shows that neither created a
  // key.
  EXPECT_EQ(0, Send(queue, "..", "", "body"));
  EXPECT_EQ(0, Send(queue, "", "", "body"));
  EXPECT_THAT(server.Cli({"DBSIZE"}), HasSubstr("1"));
}

}  // namespace
