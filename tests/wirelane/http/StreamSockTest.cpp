// Tests of StreamSock: only its three added operations reach the stream handler.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/BufferIOHandler.h"
#include "wirelane/http/StreamSock.h"
#include "wirelane/sockets/SocketTestSupport.h"

namespace {

// A host's reader and writer over the handler, as hosts derive them.
class HandlerSock : public StreamSock {
 public:
  using StreamSock::StreamSock;
  // Returns WriteData's count, which the tests expect to equal the text length when a handler is
  // set and 0 when it is not.
  int Put(const std::string& text) {
    return WriteData(12345, text.data(), static_cast<unsigned>(text.size()));
  }
  // Sizes the buffer to the request and trims it to what ReadData reports, so a short read gives a
  // shorter string and a zero or negative count gives an empty one.
  std::string Take(unsigned size) {
    std::string buffer(size, '\0');
    const int count = ReadData(67890, buffer.data(), size);
    buffer.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return buffer;
  }
  // The tests expect Flush here to report the bytes the handler holds rather than send anything: 0
  // at first, 11 after both writes, and still 4 after the network traffic.
  int Held() { return Flush(); }
};

// Two writes append in order to the handler's buffer and reads take from its front, so after
// Take(5) a Take(100) returns only the remaining 6 bytes and a further Take returns nothing.
TEST(StreamSockTest, AddedOperationsWorkOnTheHandler) {
  BufferIOHandler handler;
  HandlerSock sock(&handler);
  EXPECT_EQ(0, sock.Held());
  EXPECT_EQ(5, sock.Put("hello"));
  EXPECT_EQ(6, sock.Put(" world"));
  EXPECT_EQ(11, sock.Held());
  EXPECT_EQ("hello world", std::string(handler.GetBuffer(), handler.GetLength()));
  EXPECT_EQ("hello", sock.Take(5));
  EXPECT_EQ(" world", sock.Take(100));
  EXPECT_EQ("", sock.Take(100));
}

TEST(StreamSockTest, InheritedOperationsReachTheNetworkNotTheHandler) {
  BufferIOHandler handler;
  handler.WriteStream("kept", 4);
  auto listener = sockettest::MakeListener();
  HandlerSock sock(&handler);
  // Bounds the wait of sock.Read so a reply that never comes fails the test instead of hanging it.
  sock.SetTimeOut(SO_RCVTIMEO, sockettest::kWaitLimitMs);
  ASSERT_EQ(0, sock.Connect("127.0.0.1", listener->GetLocalPort()));
  std::unique_ptr<CSocket> server(listener->Accept());
  ASSERT_NE(nullptr, server);
  sockettest::LimitWaits(*server);

  EXPECT_EQ(7, sock.Write("network", 7));
  char piece[16] = {};
  EXPECT_EQ(7, server->Read(piece, sizeof piece));
  EXPECT_EQ("network", std::string(piece, 7));

  EXPECT_EQ(5, server->Write("reply", 5));
  char got[16] = {};
  EXPECT_EQ(5, sock.Read(got, sizeof got));
  EXPECT_EQ("reply", std::string(got, 5));

  // The handler saw none of it.
  EXPECT_EQ(4, sock.Held());
  EXPECT_EQ("kept", std::string(handler.GetBuffer(), handler.GetLength()));
}

// With a null handler every added operation does nothing: 0 bytes written, an empty read and 0
// held.
TEST(StreamSockTest, WithoutHandlerTheOperationsDoNothing) {
  HandlerSock sock(nullptr);
  EXPECT_EQ(0, sock.Put("x"));
  EXPECT_EQ("", sock.Take(4));
  EXPECT_EQ(0, sock.Held());
}

}  // namespace
