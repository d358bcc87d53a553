// Tests of CPop3Client against a private dovecot and against scripted hostile servers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sealvault/Encoder.h"
#include "sealvault/SChannel.h"
#include "support/DovecotServer.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"
#include "wirelane/mail/Pop3Client.h"

namespace {

using testsupport::DovecotServer;
using testsupport::TempFolder;

// Mail fixtures: what a mailbox of a data-exchange host holds.
const std::string kOrder =
    "From: shop@example.org\r\nTo: alice@example.org\r\nSubject: Order 12\r\n"
    "Message-ID: <m1@example.org>\r\n\r\nOrderId=4711\r\n.leading dot line\r\n.\r\n..\r\n"
    "last line\r\n";
// The subject is an encoded word; the tests expect it back exactly as stored, never decoded.
const std::string kEncodedSubject =
    "From: b@example.org\r\nSubject: =?UTF-8?B?UmVjaG51bmcgw5xiZXJzaWNodA==?=\r\n\r\nhello\r\n";
// The body has a soft line break (=CR LF) and =3D, which the fetch test expects joined and turned
// into '='; the continued line starts with a dot, so it also exercises dot-stuffing.
const std::string kQuotedPrintable =
    "From: c@example.org\r\nSubject: Invoice 12\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "Invoice total =3D 12=\r\n.50 EUR\r\ncaf=C3=A9\r\n";

// A fixed seed makes the bytes repeat on every call, so MultipartWith(attachment_) built again in
// a test has the same size and text as the stored message.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Encode updates length to the encoded size; the text is then cut into 76-character lines, each
// ending in CR LF. For 102400 bytes, standard base64 gives 136536 characters, which make 1796 full
// lines plus one of 40.
std::string Base64Lines(const std::string& bytes) {
  Encoder encoder("base64");
  int length = static_cast<int>(bytes.size());
  const char* text = encoder.Encode(reinterpret_cast<const unsigned char*>(bytes.data()), &length);
  const std::string flat(text, static_cast<std::size_t>(length));
  std::string lines;
  for (std::size_t at = 0; at < flat.size(); at += 76) lines += flat.substr(at, 76) + "\r\n";
  return lines;
}

// The attachment part is base64 and the closing --b0undary-- ends the multipart body.
std::string MultipartWith(const std::string& attachment) {
  return "From: d@example.org\r\nSubject: Files\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b0undary\"\r\n\r\n"
         "--b0undary\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n"
         "--b0undary\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         Base64Lines(attachment) + "--b0undary--\r\n";
}

// Counts LF bytes, i.e. the ids in an index file where each id ends with LF.
int CountLines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class Pop3DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(base_ / "Data");
    server_.AddMessage("alice", kOrder);
    server_.AddMessage("alice", kEncodedSubject);
    server_.AddMessage("alice", kQuotedPrintable);
    server_.AddMessage("alice", MultipartWith(attachment_));
    ASSERT_TRUE(server_.Ready());
  }

  // On failure, prints the client's error message and the server log.
  bool Login(CPop3Client& client, const char* user = "alice", const char* password = "s3cret") {
    const bool done = client.Connect("127.0.0.1", server_.Port(), user, password);
    EXPECT_TRUE(done) << (client.GetErrorMessage() ? client.GetErrorMessage() : "") << "\n"
                      << server_.Log();
    return done;
  }

  const std::string attachment_ = RandomBytes(100 * 1024, 7);
  // The second account, "empty", receives no messages.
  DovecotServer server_{{{"alice", "s3cret"}, {"empty", "nothing"}}};
  TempFolder base_{"pop3base"};
};

// Subject is filtered against "order;invoice", and the test expects exactly the Order 12 and
// Invoice 12 messages to be kept out of the four.
TEST_F(Pop3DovecotTest, ReadMessageFetchesNewMessagesOnceAndKeepsTheRelatedOnes) {
  char subject[] = "Subject";
  char accepted[] = "order;invoice";
  char* names[] = {subject, nullptr};
  char* values[] = {accepted, nullptr};
  {
    CPop3Client client(base_.Path().c_str());
    ASSERT_TRUE(Login(client));
    // The range 1 to -1 covers all four messages, as the four index lines checked below show.
    ASSERT_EQ(client.ReadMessage(1, -1, names, values), 2u);
    ASSERT_EQ(client.GetMessageCount(), 2u);
    PopMessage* order = client.GetMessageA(0);
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->GetMessageId(), 1);
    EXPECT_STREQ(order->GetValue("OrderId"), "4711");
    // Dot-stuffed lines arrive unstuffed and whole.
    EXPECT_STREQ(order->GetBody(), "OrderId=4711.leading dot line...last line");
    PopMessage* invoice = client.GetMessageA(1);
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(std::string(invoice->GetBody(), invoice->GetBodyLength()),
              "Invoice total = 12.50 EUR\r\ncaf\xC3\xA9\r\n");
    EXPECT_TRUE(client.Disconnect());
  }
  // Each of the four fetched ids is indexed, even those of messages whose subject did not match.
  const std::string index = base_.Read("Data/alice.127.0.0.1.ndx");
  EXPECT_EQ(CountLines(index), 4) << index;
  const std::string data = base_.Read("Data/alice.127.0.0.1.dat");
  EXPECT_EQ(data.rfind("+OK", 0), 0u);
  // The data file keeps each reply raw, starting with +OK and still dot-stuffed.
  EXPECT_NE(data.find("\r\n..leading dot line\r\n"), std::string::npos);  // as received

  // A second run fetches nothing, a new message alone.
  server_.AddMessage("alice", "Subject: Order 13\r\n\r\nOrderId=4712\r\n");
  CPop3Client again(base_.Path().c_str());
  ASSERT_TRUE(Login(again));
  ASSERT_EQ(again.ReadMessage(1, -1, names, values), 1u);
  EXPECT_STREQ(again.GetMessageA(0)->GetValue("OrderId"), "4712");
  EXPECT_EQ(CountLines(base_.Read("Data/alice.127.0.0.1.ndx")), 5);

  // The data file reads back into one message per fetch, with the same maps.
  CPop3Client reader(base_.Path().c_str());
  // Every saved reply reads back as one message, in fetch order at indexes 0 to 4, with its values
  // parsed as at fetch time.
  ASSERT_EQ(reader.ReadFile(1, -1, (base_ / "Data/alice.127.0.0.1.dat").c_str()), 5u);
  EXPECT_STREQ(reader.GetValue(0, "OrderId"), "4711");
  EXPECT_STREQ(reader.GetValue(1, "Subject"), "=?UTF-8?B?UmVjaG51bmcgw5xiZXJzaWNodA==?=");
  EXPECT_STREQ(reader.GetMessageA(0)->GetBody(), "OrderId=4711.leading dot line...last line");
  EXPECT_STREQ(reader.GetValue(4, "OrderId"), "4712");
  // The range 2 to 3 gives 2 messages, and a missing file gives 0.
  EXPECT_EQ(reader.ReadFile(2, 3, (base_ / "Data/alice.127.0.0.1.dat").c_str()), 2u);
  EXPECT_EQ(reader.ReadFile(1, -1, (base_ / "Data/missing.dat").c_str()), 0u);
}

// Retrieve(n) puts message n at index n-1; size and text must match the stored message byte for
// byte, so unstuffing adds and drops nothing.
TEST_F(Pop3DovecotTest, RetrievedTextMatchesTheStoredMessageByteForByte) {
  CPop3Client client(base_.Path().c_str());
  ASSERT_TRUE(Login(client));
  const std::vector<std::string> stored = {kOrder, kEncodedSubject, kQuotedPrintable,
                                           MultipartWith(attachment_)};
  for (int number = 1; number <= 4; ++number) {
    ASSERT_TRUE(client.Retrieve(number)) << client.GetErrorMessage();
    PopMessage* message = client.GetMessageA(static_cast<unsigned>(number - 1));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetSize(), static_cast<int>(stored[number - 1].size()));
    EXPECT_EQ(std::string(message->GetText(), message->GetTextLength()), stored[number - 1]);
  }
  // Retrieve alone does not save: the data file was opened, nothing appended.
  EXPECT_EQ(base_.Read("Data/alice.127.0.0.1.dat"), "");
  EXPECT_STREQ(client.GetMessageA(1)->GetHeader("Subject"),
               "=?UTF-8?B?UmVjaG51bmcgw5xiZXJzaWNodA==?=");
}

// STAT must report the count and the summed size of the four stored messages; List then fills one
// entry per message with its size, and index 9, past the end, gives size 0.
TEST_F(Pop3DovecotTest, StatListUidlTopAndScan) {
  CPop3Client client(base_.Path().c_str());
  ASSERT_TRUE(Login(client));
  ASSERT_TRUE(client.Statistics());
  EXPECT_EQ(client.GetMailCount(), 4u);
  const int total = static_cast<int>(kOrder.size() + kEncodedSubject.size() +
                                     kQuotedPrintable.size() + MultipartWith(attachment_).size());
  EXPECT_EQ(client.GetTotalMailSize(), total);
  EXPECT_TRUE(client.Noop());

  ASSERT_TRUE(client.List());
  ASSERT_EQ(client.GetMessageCount(), 4u);
  EXPECT_EQ(client.GetMessageSize(0), kOrder.size());
  EXPECT_EQ(client.GetMessageA(3)->GetMessageId(), 4);
  EXPECT_EQ(client.GetMessageSize(9), 0u);

  CPop3Client scanner(base_.Path().c_str());
  ASSERT_TRUE(Login(scanner));
  // With 0 as the last argument, the test expects headers only, with a null body.
  EXPECT_EQ(scanner.ScanMessage(1, -1, 0), 4u);
  EXPECT_STREQ(scanner.GetValue(2, "Subject"), "Invoice 12");
  EXPECT_EQ(scanner.GetMessageA(0)->GetBody(), nullptr);
  // Here the test expects a count of 1, with message 2 at index 0 and its one-line body "hello".
  EXPECT_EQ(scanner.ScanMessage(2, 3, 1), 1u);
  EXPECT_STREQ(scanner.GetValue(0, "Subject"), "=?UTF-8?B?UmVjaG51bmcgw5xiZXJzaWNodA==?=");
  EXPECT_STREQ(scanner.GetMessageA(0)->GetBody(), "hello");

  ASSERT_TRUE(scanner.UIDL());
  // TOP for a missing message fails, and the error text starts with the command name followed by
  // the server's -ERR line.
  EXPECT_FALSE(scanner.GetTop(99, 0));
  EXPECT_EQ(std::string(scanner.GetErrorMessage()).rfind("Error occured during TOP, -ERR", 0), 0u)
      << scanner.GetErrorMessage();
  EXPECT_TRUE(scanner.Reset());
}

// An empty accepted value matches every subject, so all four messages are fetched and indexed.
TEST_F(Pop3DovecotTest, DeleteRemovesTheMessageAndItsIndexEntry) {
  char subject[] = "Subject";
  char any[] = "";
  char* names[] = {subject, nullptr};
  char* values[] = {any, nullptr};
  {
    CPop3Client client(base_.Path().c_str());
    ASSERT_TRUE(Login(client));
    ASSERT_EQ(client.ReadMessage(1, -1, names, values), 4u);
    ASSERT_TRUE(client.UIDL());
    const std::string first_uid = client.GetMessageA(0)->GetUIDL();
    // Delete also drops the message's id from the index, leaving 3 lines; the deletion shows on
    // the server after Disconnect sends QUIT, as POP3 applies deletions then.
    ASSERT_TRUE(client.Delete(1));
    EXPECT_EQ(base_.Read("Data/alice.127.0.0.1.ndx").find(first_uid), std::string::npos);
    EXPECT_EQ(CountLines(base_.Read("Data/alice.127.0.0.1.ndx")), 3);
    ASSERT_TRUE(client.Disconnect());
  }
  CPop3Client client(base_.Path().c_str());
  ASSERT_TRUE(Login(client));
  ASSERT_TRUE(client.Statistics());
  EXPECT_EQ(client.GetMailCount(), 3u);
  // DELE on a message that does not exist must fail with the server's -ERR in the error text.
  EXPECT_FALSE(client.Delete(9));
  EXPECT_EQ(std::string(client.GetErrorMessage()).rfind("Error occured during DELE, -ERR", 0), 0u);
}

TEST_F(Pop3DovecotTest, LoginFailuresAndTheEmptyMailbox) {
  CPop3Client client(base_.Path().c_str());
  EXPECT_FALSE(client.Connect("127.0.0.1", server_.Port(), "alice", "wrong"));
  EXPECT_EQ(std::string(client.GetErrorMessage()).rfind("Bad Password Name, -ERR", 0), 0u)
      << client.GetErrorMessage();
  // A password carrying CR LF and a further command must make Connect fail.
  EXPECT_FALSE(client.Connect("127.0.0.1", server_.Port(), "alice", "s3cret\r\nDELE 1"));
  // Nothing listens on a free port, so the connect itself fails with its own message.
  EXPECT_FALSE(client.Connect("127.0.0.1", tlstest::FreePort(), "alice", "s3cret"));
  EXPECT_STREQ(client.GetErrorMessage(), "Server cannot be connected");

  CPop3Client empty(base_.Path().c_str());
  ASSERT_TRUE(Login(empty, "empty", "nothing"));
  ASSERT_TRUE(empty.UIDL());
  // UIDL on an empty mailbox still leaves one entry, whose id is -1 and whose UIDL is null.
  ASSERT_EQ(empty.GetMessageCount(), 1u);
  EXPECT_EQ(empty.GetMessageA(0)->GetMessageId(), -1);
  EXPECT_EQ(empty.GetMessageA(0)->GetUIDL(), nullptr);
  char* names[] = {nullptr};
  // The array holds only its null terminator and serves as both names and values.
  EXPECT_EQ(empty.ReadMessage(1, -1, names, names), 0u);
  EXPECT_TRUE(empty.Disconnect());
}

TEST(Pop3TlsTest, Pop3sVerifiesTheServerAndReadsTheMailbox) {
  const auto& certificates = testsupport::TestCertificates::Get();
  DovecotServer server({{"alice", "s3cret"}}, /*tls=*/true);
  server.AddMessage("alice", kOrder);
  ASSERT_TRUE(server.Ready());
  TempFolder base("pop3tls");
  std::filesystem::create_directories(base / "Data");
  CPop3Client client(base.Path().c_str());
  client.SetSecure(true);
  // Bounds each wait so a stalled handshake fails instead of hanging the test.
  client.SetTimeout(10);
  // The test CA is not trusted yet: the handshake must fail before USER.
  EXPECT_FALSE(client.Connect("127.0.0.1", server.TlsPort(), "alice", "s3cret"));
  ASSERT_TRUE(SChannel::AddTrustedCA(certificates.Cert("ca").c_str()));
  ASSERT_TRUE(client.Connect("127.0.0.1", server.TlsPort(), "alice", "s3cret"))
      << client.GetErrorMessage() << server.Log();
  ASSERT_TRUE(client.Retrieve(1)) << client.GetErrorMessage();
  EXPECT_STREQ(client.GetValue(0, "OrderId"), "4711");
  EXPECT_TRUE(client.Disconnect());
  // The server log must show that the session was secured.
  EXPECT_NE(server.Log().find("secured"), std::string::npos);
}

// A one-connection server on a loopback port that runs a script against the
// client: it sends the greeting, answers USER and PASS, then hands over.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, ScriptedServer& self)>;
  // Binding to port 0 lets the system pick a free loopback port, which getsockname then reads
  // back. The thread accepts one connection, greets, answers the first two lines (USER and PASS)
  // with +OK, runs the script and closes the connection.
  explicit ScriptedServer(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      Send(fd, "+OK ready\r\n");
      for (int i = 0; i < 2; ++i) {
        ReadLine(fd);
        Send(fd, "+OK\r\n");
      }
      script(fd, *this);
      ::close(fd);
    });
  }
  // Shutting down the listener makes an accept still waiting return an error, so join can end even
  // if the client never connected.
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }
  const std::string& Received() const { return received_; }

  // Repeats send until every byte is out; MSG_NOSIGNAL makes a closed peer return an error instead
  // of raising SIGPIPE, and any error or zero count gives false.
  static bool Send(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return false;
      sent += static_cast<std::size_t>(count);
    }
    return true;
  }
  // Reads one byte at a time up to and including LF, or until the peer closes, and appends the
  // line to received_, including USER and PASS.
  std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
      line += c;
      if (c == '\n') break;
    }
    received_ += line;
    return line;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

class Pop3HostileTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(base_ / "Data"); }
  TempFolder base_{"pop3hostile"};
};

// The server announces 10 octets, then streams up to 800 lines of 65536 bytes each, about 50 MiB
// in all. The client must stop once it passes the announced size, fail within 10 seconds with a
// "message passed" error, and save nothing even with saving on.
TEST_F(Pop3HostileTest, AnnouncedSizeCapsAnEndlessMessage) {
  std::atomic<std::size_t> sent{0};
  ScriptedServer server([&sent](int fd, ScriptedServer& self) {
    self.ReadLine(fd);  // RETR 1
    ScriptedServer::Send(fd, "+OK 10 octets\r\n");
    // 65534 bytes of x plus CR LF make each line exactly 64 KiB.
    const std::string block(64 * 1024 - 2, 'x');
    for (int i = 0; i < 800 && ScriptedServer::Send(fd, block + "\r\n"); ++i)
      sent += block.size() + 2;
  });
  CPop3Client client(base_.Path().c_str());
  client.SetTimeout(10);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), "u", "p"));
  client.SetSave(true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Retrieve(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_NE(std::string(client.GetErrorMessage()).find("message passed"), std::string::npos)
      << client.GetErrorMessage();
  EXPECT_EQ(base_.Read("Data/u.127.0.0.1.dat"), "");  // nothing of the cut reply
}

TEST_F(Pop3HostileTest, OverlongReplyLinesFailTheCommand) {
  struct Case {
    const char* name;
    std::string reply;
    std::function<bool(CPop3Client&)> command;
  };
  // One line each of about 1 MiB (status), 1 MiB (listing) and 3 MiB (body); each command must
  // fail and leave an error message.
  const std::vector<Case> cases = {
      {"status line", "+OK " + std::string(1 << 20, '9') + "\r\n",
       [](CPop3Client& c) { return c.Statistics(); }},
      {"listing line", "+OK\r\n1 " + std::string(1 << 20, 'u') + "\r\n.\r\n",
       [](CPop3Client& c) { return c.UIDL(); }},
      {"message line", "+OK\r\nSubject: x\r\n\r\n" + std::string(3 << 20, 'b') + "\r\n.\r\n",
       [](CPop3Client& c) { return c.Retrieve(1); }},
  };
  for (const Case& c : cases) {
    const std::string reply = c.reply;
    // A new server per case, since each accepts one connection; the reply is captured by value for
    // the server's thread.
    ScriptedServer server([reply](int fd, ScriptedServer& self) {
      self.ReadLine(fd);
      ScriptedServer::Send(fd, reply);
    });
    CPop3Client client(base_.Path().c_str());
    client.SetTimeout(10);
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), "u", "p"));
    EXPECT_FALSE(c.command(client)) << c.name;
    EXPECT_NE(client.GetErrorMessage(), nullptr) << c.name;
  }
}

// The connection closes after about 40 of the announced 500 octets: nothing is fetched, the data
// file stays empty and no index file is created.
TEST_F(Pop3HostileTest, CloseMidReplyLeavesNoPartialDataAndNoIndexEntry) {
  ScriptedServer server([](int fd, ScriptedServer& self) {
    self.ReadLine(fd);  // UIDL
    ScriptedServer::Send(fd, "+OK\r\n1 uid-one\r\n.\r\n");
    self.ReadLine(fd);  // RETR 1
    ScriptedServer::Send(fd, "+OK 500 octets\r\nSubject: cut\r\n\r\nfirst half\r\n");
  });
  CPop3Client client(base_.Path().c_str());
  client.SetTimeout(10);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), "u/../x", "p"));
  char* names[] = {nullptr};
  EXPECT_EQ(client.ReadMessage(1, -1, names, names), 0u);
  // The user name "u/../x" is sent unchanged but becomes "u__._x" in the file names.
  EXPECT_EQ(client.GetDataFilePath(), base_.Path() + "/Data/u__._x.127.0.0.1.dat");
  EXPECT_EQ(base_.Read("Data/u__._x.127.0.0.1.dat"), "");
  EXPECT_FALSE(std::filesystem::exists(base_ / "Data/u__._x.127.0.0.1.ndx"));
  EXPECT_NE(server.Received().find("USER u/../x\r\nPASS p\r\nUIDL  \r\nRETR 1\r\n"),
            std::string::npos)
      << server.Received();
}

// Only uid-three is new, so only RETR 3 is sent; its stuffed ".. x=1" unstuffs to ". x=1", and the
// index is rewritten with LF after each of the three ids.
TEST_F(Pop3HostileTest, IndexedIdsAreSkippedAndAnUnendedLastIndexLineStaysWhole) {
  // The index was cut after its last id (no LF): that id must still count.
  base_.Write("Data/u.127.0.0.1.ndx", "uid-one\nuid-two");
  ScriptedServer server([](int fd, ScriptedServer& self) {
    self.ReadLine(fd);  // UIDL
    ScriptedServer::Send(fd, "+OK\r\n1 uid-one\r\n2 uid-two\r\n3 uid-three\r\n.\r\n");
    self.ReadLine(fd);  // RETR 3 only
    ScriptedServer::Send(fd, "+OK 30 octets\r\nSubject: three\r\n\r\n.. x=1\r\n.\r\n");
    self.ReadLine(fd);  // QUIT
    ScriptedServer::Send(fd, "+OK\r\n");
  });
  CPop3Client client(base_.Path().c_str());
  client.SetTimeout(10);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), "u", "p"));
  char subject[] = "Subject";
  char three[] = "three";
  char* names[] = {subject, nullptr};
  char* values[] = {three, nullptr};
  ASSERT_EQ(client.ReadMessage(1, -1, names, values), 1u);
  EXPECT_STREQ(client.GetMessageA(0)->GetBody(), ". x=1");
  EXPECT_TRUE(client.Disconnect());
  EXPECT_EQ(server.Received(), "USER u\r\nPASS p\r\nUIDL  \r\nRETR 3\r\nQUIT \r\n");
  EXPECT_EQ(base_.Read("Data/u.127.0.0.1.ndx"), "uid-one\nuid-two\nuid-three\n");
  EXPECT_EQ(base_.Read("Data/u.127.0.0.1.dat"),
            "+OK 30 octets\r\nSubject: three\r\n\r\n.. x=1\r\n.\r\n");
}

// The expected bytes fix the trailing spaces as the client writes them: one after STAT, RSET and
// QUIT, two after NOOP and UIDL. "+OK 3 4500" must parse as 3 messages of 4500 octets in all.
TEST_F(Pop3HostileTest, CommandBytesAreExactlyAsSpecifiedAndGreetingErrorsFail) {
  ScriptedServer server([](int fd, ScriptedServer& self) {
    for (const char* reply : {"+OK 3 4500\r\n", "+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK bye\r\n"}) {
      self.ReadLine(fd);
      ScriptedServer::Send(fd, reply);
    }
  });
  // With no base folder, these commands still work, since none of them saves anything.
  CPop3Client client(nullptr);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), "user", "pw"));
  ASSERT_TRUE(client.Statistics());
  EXPECT_EQ(client.GetMailCount(), 3u);
  EXPECT_EQ(client.GetTotalMailSize(), 4500);
  EXPECT_TRUE(client.Noop());
  EXPECT_TRUE(client.Reset());
  EXPECT_TRUE(client.Delete(2));
  EXPECT_TRUE(client.Disconnect());
  EXPECT_EQ(server.Received(),
            "USER user\r\nPASS pw\r\nSTAT \r\nNOOP  \r\nRSET \r\nDELE 2\r\nQUIT \r\n");

  // A raw listener is needed because ScriptedServer always greets with +OK; this one greets with
  // -ERR.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread refuse([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    ScriptedServer::Send(fd, "-ERR go away\r\n");
    ::close(fd);
  });
  CPop3Client refused(nullptr);
  EXPECT_FALSE(refused.Connect("127.0.0.1", ntohs(address.sin_port), "user", "pw"));
  // The error text is "Bad Connection, " followed by the server's greeting without its CR LF.
  EXPECT_STREQ(refused.GetErrorMessage(), "Bad Connection, -ERR go away");
  refuse.join();
  ::close(listener);
}

}  // namespace
