// Tests of UDPHandler: form-encoded and encrypted messages over loopback, multicast between
// processes and with socat inside a private network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "wirelane/sockets/PrivateNetwork.h"
#include "wirelane/sockets/SocketTestSupport.h"
#include "wirelane/sockets/UDPHandler.h"
#include "wirelane/sockets/UdpTestSupport.h"

namespace {

using sockettest::LogCapture;
using testing::HasSubstr;
using udptest::kGroup;
using udptest::kWaitMs;

// A receiving handler on a free loopback port and a sending handler bound
// elsewhere that sends to it; both with the given keys.
struct Handlers {
  // The receiver binds port 0, and the sender can only be made after the port the kernel chose is
  // read back.
  explicit Handlers(const char* send_key = nullptr, const char* receive_key = nullptr,
                    int buffer_size = -1)
      : receiver("127.0.0.1", 0, receive_key, buffer_size) {
    // The receive timeout keeps a missing datagram from blocking the test forever.
    receiver.GetSocket()->SetTimeOut(SO_RCVTIMEO, kWaitMs);
    port = receiver.GetSocket()->GetLocalPort();
    sender = std::make_unique<UDPHandler>("127.0.0.1", port, send_key, -1, 0);
  }
  UDPHandler receiver;
  int port = 0;
  std::unique_ptr<UDPHandler> sender;
};

// The one datagram waiting at socket, as bytes.
std::string RawDatagram(UDPSock& socket) {
  // The buffer is larger than any IPv4 UDP payload, so a whole datagram fits; a failed Receive
  // gives an empty string.
  std::string bytes(70000, '\0');
  const int count = socket.Receive(bytes.data(), static_cast<int>(bytes.size() - 1));
  bytes.resize(count > 0 ? static_cast<size_t>(count) : 0);
  return bytes;
}

TEST(UDPHandlerTest, FieldsTravelAsFormTextAndComeBackByName) {
  UDPSock plain("127.0.0.1", 0);
  plain.SetTimeOut(SO_RCVTIMEO, kWaitMs);
  UDPHandler sender("127.0.0.1", plain.GetLocalPort(), nullptr, -1, 0);
  sender.Add("name", "John Doe");
  sender.Add("n", 42);
  sender.Add("name", "a&b=c");
  // The encoding turns a space into '+' and writes '&' and '=' as %26 and %3d, and a repeated name
  // is sent twice, in order.
  const std::string text = "name=John+Doe&n=42&name=a%26b%3dc";
  EXPECT_EQ(static_cast<int>(text.size()), sender.Send());
  EXPECT_EQ(text, RawDatagram(plain));

  Handlers pair;
  pair.sender->Add("name", "John Doe");
  pair.sender->Add("n", 42);
  pair.sender->Add("name", "a&b=c");
  EXPECT_EQ(static_cast<int>(text.size()), pair.sender->Send());
  EXPECT_EQ(static_cast<int>(text.size()), pair.receiver.Receive());
  EXPECT_STREQ("John Doe", pair.receiver.Get("name"));
  // A repeated name is reached by index: "name" gives the first value and "name[1]" the second.
  EXPECT_STREQ("a&b=c", pair.receiver.Get("name[1]"));
  EXPECT_STREQ("42", pair.receiver.Get("n"));
  EXPECT_EQ(nullptr, pair.receiver.Get("missing"));
  EXPECT_STREQ("127.0.0.1", pair.receiver.GetSenderAddress());
}

TEST(UDPHandlerTest, NothingToSendUntilAddAndClearedMessageIsEmptyDatagram) {
  Handlers pair;
  // Before any Add there is no out-message, so Send returns 0 and nothing reaches the receiver.
  EXPECT_EQ(0, pair.sender->Send());  // no out-message: nothing goes out
  pair.sender->Add("a", "1");
  EXPECT_EQ(3, pair.sender->Send());
  EXPECT_EQ(3, pair.sender->Send());  // the message is kept and repeated
  pair.sender->ClearOutMsg();
  // After ClearOutMsg the message exists but is empty, so a zero-length datagram is sent; the
  // receiver sees it as the third Receive.
  EXPECT_EQ(0, pair.sender->Send());  // an empty datagram this time

  EXPECT_EQ(3, pair.receiver.Receive());
  EXPECT_STREQ("1", pair.receiver.Get("a"));
  EXPECT_EQ(3, pair.receiver.Receive());
  pair.receiver.Set("local", "value");
  // Receiving the empty datagram returns 0 and replaces the in-message, which drops the locally
  // Set value.
  EXPECT_EQ(0, pair.receiver.Receive());
  EXPECT_EQ(0u, pair.receiver.GetInMessage()->GetItemCount());
  EXPECT_EQ(nullptr, pair.receiver.Get("local"));  // Receive starts a new message
}

TEST(UDPHandlerTest, EncryptedMessagesNeedTheSameKey) {
  {
    Handlers pair("open sesame", "open sesame");
    pair.sender->Add("secret", "42 apples");
    const int sent = pair.sender->Send();
    // The form text "secret=42+apples" is 16 bytes, and the encrypted datagram is 46 bytes longer,
    // 62 in all, while Receive reports the decrypted 16.
    EXPECT_EQ(static_cast<int>(std::strlen("secret=42+apples")) + 46, sent);
    EXPECT_EQ(16, pair.receiver.Receive());  // the decrypted length
    EXPECT_STREQ("42 apples", pair.receiver.Get("secret"));
  }
  {
    Handlers pair("open sesame", "wrong key");
    LogCapture log;
    pair.sender->Add("secret", "42");
    EXPECT_GT(pair.sender->Send(), 0);
    // A datagram that does not decrypt makes Receive return -1 with EBADMSG and leaves the
    // in-message empty.
    EXPECT_EQ(-1, pair.receiver.Receive());
    EXPECT_EQ(EBADMSG, pair.receiver.GetLastError());
    EXPECT_EQ(0u, pair.receiver.GetInMessage()->GetItemCount());
    EXPECT_THAT(log.Text(), HasSubstr("does not decrypt with the key"));
  }
}

TEST(UDPHandlerTest, CutOrPlainDatagramsAreRefusedByAKeyedReceiver) {
  // The encrypted bytes, caught by a plain socket, then replayed cut and whole.
  UDPSock plain("127.0.0.1", 0);
  plain.SetTimeOut(SO_RCVTIMEO, kWaitMs);
  UDPHandler encrypting("127.0.0.1", plain.GetLocalPort(), "k", -1, 0);
  encrypting.Add("a", "1");
  ASSERT_GT(encrypting.Send(), 0);
  const std::string sealed = RawDatagram(plain);
  // The sealed form of "a=1" is 3 + 46 bytes, the same 46 bytes of growth as above.
  ASSERT_EQ(3u + 46u, sealed.size());

  Handlers pair(nullptr, "k");
  LogCapture log;
  const std::string cut = sealed.substr(0, sealed.size() - 1);
  // Raw Send replays the bytes unchanged: first the datagram cut by one byte, then the plain text,
  // then the whole sealed datagram.
  for (const std::string& bytes : {cut, std::string("a=1"), sealed}) {
    EXPECT_EQ(static_cast<int>(bytes.size()),
              pair.sender->Send(bytes.data(), static_cast<int>(bytes.size())));
  }
  EXPECT_EQ(-1, pair.receiver.Receive());
  EXPECT_EQ(-1, pair.receiver.Receive());
  // Only the whole sealed datagram is accepted, and it decrypts to the 3-byte "a=1".
  EXPECT_EQ(3, pair.receiver.Receive());
  EXPECT_STREQ("1", pair.receiver.Get("a"));
}

TEST(UDPHandlerTest, BufferSizeBoundsTheLargestMessage) {
  struct Case {
    int buffer_size;
    size_t largest;  // value length of the largest message that fits
  };
  // "v=" and the value: a 4096-byte buffer takes 4095 bytes; 0 and negative
  // sizes mean the default.
  for (const Case c : {Case{-1, 4093}, Case{0, 4093}, Case{64, 61}}) {
    SCOPED_TRACE(c.buffer_size);
    Handlers pair(nullptr, nullptr, c.buffer_size);
    LogCapture log;
    pair.sender->Add("v", std::string(c.largest, 'x').c_str());
    EXPECT_EQ(static_cast<int>(c.largest + 2), pair.sender->Send());
    pair.sender->ClearOutMsg();
    pair.sender->Add("v", std::string(c.largest + 1, 'y').c_str());
    // Sending the oversized message still succeeds; only the receiver refuses it.
    EXPECT_EQ(static_cast<int>(c.largest + 3), pair.sender->Send());

    EXPECT_EQ(static_cast<int>(c.largest + 2), pair.receiver.Receive());
    EXPECT_EQ(c.largest, std::strlen(pair.receiver.Get("v")));
    // The second message is one byte past the buffer, so Receive fails with EMSGSIZE and keeps no
    // items.
    EXPECT_EQ(-1, pair.receiver.Receive());
    EXPECT_EQ(EMSGSIZE, pair.receiver.GetLastError());
    EXPECT_EQ(0u, pair.receiver.GetInMessage()->GetItemCount());
    EXPECT_THAT(log.Text(), HasSubstr("Error receiving UDP message : Message too long"));
  }
}

TEST(UDPHandlerTest, SendFailureIsLoggedWithTheError) {
  UDPHandler sender("not-an-address", 9, nullptr, -1, 0);
  LogCapture log;
  sender.Add("a", "1");
  EXPECT_EQ(-1, sender.Send());
  // The unparsable address makes Send fail with EINVAL, which is 22, as the logged text shows.
  EXPECT_EQ(EINVAL, sender.GetLastError());
  EXPECT_THAT(log.Text(), HasSubstr("UDPHandler::Send - Error multicasting: Invalid argument, last "
                                    "error 22"));
}

TEST(UDPHandlerTest, MulticastBetweenTwoProcessesWithAKey) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    const int port = udptest::FreeUdpPort();
    UDPHandler receiver(kGroup, port, "shared", -1);
    receiver.GetSocket()->SetProperty("MulticastInterface", "127.0.0.1");
    receiver.GetSocket()->SetTimeOut(SO_RCVTIMEO, kWaitMs);
    // The receiver joins the group before the fork, so it is a member before the child sends.
    ASSERT_TRUE(receiver.JoinMultiCast(nullptr, 1));
    const pid_t child = ::fork();
    if (child == 0) {
      UDPHandler sender(kGroup, port, "shared", -1, 0);
      sender.GetSocket()->SetProperty("MulticastInterface", "127.0.0.1");
      sender.Add("from", "child");
      // The child sends its own pid, which the parent compares with the pid fork returned.
      sender.Add("pid", static_cast<int>(::getpid()));
      ::_exit(sender.Send() > 0 ? 0 : 1);
    }
    EXPECT_GT(receiver.Receive(), 0);
    EXPECT_STREQ("child", receiver.Get("from"));
    EXPECT_STREQ(std::to_string(child).c_str(), receiver.Get("pid"));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
  });
}

TEST(UDPHandlerTest, FormTextBothWaysWithSocat) {
  CORVANE_REQUIRE_PRIVATE_NETWORK();
  nettest::InPrivateNetwork([] {
    const int port = udptest::FreeUdpPort();
    {
      // The socat receiver lives only in this block, so it is gone before the receiver below binds
      // the same port.
      udptest::SocatReceiver socat(port, kGroup);
      UDPHandler sender(kGroup, port, nullptr, -1);
      sender.GetSocket()->SetProperty("MulticastInterface", "127.0.0.1");
      sender.Add("city", "Zürich");
      sender.Add("empty", "");
      EXPECT_EQ(23, sender.Send());
      // "ü" is the two UTF-8 bytes c3 bc, so "city=Z%c3%bcrich" (16 bytes) plus "&empty=" (7
      // bytes) gives 23, and an empty value keeps its '='.
      EXPECT_EQ("city=Z%c3%bcrich&empty=", socat.Received(23));
    }
    UDPHandler receiver(kGroup, port, nullptr, -1);
    receiver.GetSocket()->SetProperty("MulticastInterface", "127.0.0.1");
    receiver.GetSocket()->SetTimeOut(SO_RCVTIMEO, kWaitMs);
    ASSERT_TRUE(receiver.JoinMultiCast(nullptr, 1));
    const std::string target = std::string(kGroup) + ":" + std::to_string(port);
    tlstest::PeerProcess socat(
        {"socat", "-u", "STDIN", "UDP4-DATAGRAM:" + target + ",ip-multicast-if=127.0.0.1"},
        "a=1&b=x%20y&c=%22quoted%22");
    socat.CloseInput();
    // Receive returns the raw length of the 26-byte datagram, and Get returns the values decoded:
    // %20 becomes a space and %22 a double quote.
    EXPECT_EQ(26, receiver.Receive());
    EXPECT_STREQ("1", receiver.Get("a"));
    EXPECT_STREQ("x y", receiver.Get("b"));
    EXPECT_STREQ("quoted", receiver.Get("c"));
    EXPECT_EQ(0, socat.WaitExit());
  });
}

}  // namespace
