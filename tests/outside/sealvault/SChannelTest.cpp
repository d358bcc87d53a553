// Tests of SChannel: real loopback TLS connections with the shared test certificates.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sealvault/Debug.h"
#include "sealvault/SChannel.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Made in SetUpTestSuite and dropped in TearDownTestSuite, so one folder serves the whole suite.
std::unique_ptr<testsupport::TempFolder> g_work;  // logs and scratch files of this process
fs::path g_dir;    // g_work's path
fs::path g_certs;  // the shared test certificates, each key in "<name>.key" beside it

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// True only when the command exits with status 0.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

class SChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_work = std::make_unique<testsupport::TempFolder>("schannel-test");
    g_dir = g_work->Path();
    g_certs = testsupport::TestCertificates::Get().Dir();
    // Both paths are needed by every test, so an empty one stops the suite here.
    ASSERT_FALSE(g_dir.empty() || g_certs.empty());
    // One file with certificate and key, named by its path.
    g_work->Write("rogue-combined.pem",
                  ReadFile(g_certs / "rogue.pem") + ReadFile(g_certs / "rogue.key"));
    // Read when the first client context is made, which is later in this process.
    setenv("SSL_CERT_FILE", (g_certs / "ca.pem").c_str(), 1);
    // Certificate arguments that are names, such as "server", are looked up in this folder; other
    // tests pass a path instead.
    setenv("CORVANE_CERTS", g_certs.c_str(), 1);
  }
  static void TearDownTestSuite() { g_work.reset(); }

  void SetUp() override {
    // Each test logs to its own file named after the test, so Log() shows only that test's lines.
    log_ = g_dir /
           (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log");
    ASSERT_TRUE(Debug::SetLogFile(log_.c_str()));
  }
  // A null path ends logging to the file before the next test chooses its own.
  void TearDown() override { Debug::SetLogFile(nullptr); }

  // A listener on 127.0.0.1 with an ephemeral port.
  static std::unique_ptr<SChannel> Listener(const char* certificate, int* port) {
    auto listener =
        std::make_unique<SChannel>(SChannel::kInvalidSocket, certificate, 192, 0, false, "tls");
    // Port 0 lets the kernel choose a free port; a failed Listen returns null instead of a
    // listener.
    if (listener->Listen("127.0.0.1", 0) != 0) return nullptr;
    *port = listener->GetLocalPort();
    return listener;
  }
  static std::unique_ptr<SChannel> Client() {
    // A client has no certificate, and the misuse test shows that such a channel cannot listen.
    return std::make_unique<SChannel>(SChannel::kInvalidSocket, nullptr, 192, 0, false, "tls");
  }
  std::string Log() const { return ReadFile(log_); }

  fs::path log_;
};

// A plain TCP connection to 127.0.0.1:port, or -1.
int PlainConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Stops at count bytes, at end of stream (0) or at an error (negative), so it can return fewer
// bytes; the last read can also take it past count.
std::string ReadExactly(SChannel& channel, size_t count) {
  std::string got;
  char buffer[16384];
  while (got.size() < count) {
    const int n = channel.Read(buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(SChannelTest, DataFlowsBothWaysWithPeerDetails) {
  int port = 0;
  auto listener = Listener("server", &port);  // resolved through CORVANE_CERTS
  ASSERT_NE(listener, nullptr) << Log();
  std::string payload;
  // 300000 bytes span many TLS records, each carrying at most 16 KiB, so both Write and
  // ReadExactly have to handle them over several calls.
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>(i * 31 % 251);

  struct Served {
    std::string received, address;
    bool client_certificate = true;
    // The starting values fail the checks when the server side never gets that far:
    // client_certificate starts true, and -2 is no result Read gives.
    int after_close = -2;
  };
  auto served = std::async(std::launch::async, [&] {
    Served result;
    std::unique_ptr<SChannel> peer(listener->Accept());
    if (peer == nullptr) return result;
    result.received = ReadExactly(*peer, payload.size());
    result.address = peer->GetPeerAddress();
    result.client_certificate = peer->GetPeerCertificate() != nullptr;
    peer->Write("pong", 4);
    char byte;
    // After "pong" the server reads once more, and the client's Disconnect must make that read
    // return 0.
    result.after_close = peer->Read(&byte, 1);
    return result;
  });

  auto client = Client();
  // The name "localhost" is checked against the server certificate during the handshake.
  ASSERT_EQ(client->Connect("localhost", port), 0) << Log();
  EXPECT_EQ(client->Write(payload.data(), static_cast<unsigned>(payload.size())),
            static_cast<int>(payload.size()));
  EXPECT_EQ(ReadExactly(*client, 4), "pong");

  const char* pem = client->GetPeerCertificate();
  ASSERT_NE(pem, nullptr);
  // The peer certificate comes back as PEM text identical to the file.
  EXPECT_EQ(std::string(pem), ReadFile(g_certs / "server.pem"));
  const char* expiry = client->GetCertAttribute("expiration");
  ASSERT_NE(expiry, nullptr);
  // openssl prints the certificate's end date as notAfter=..., so the expiration attribute must
  // use the same date format.
  ASSERT_TRUE(Shell("openssl x509 -enddate -noout -in " + (g_certs / "server.pem").string() + " > " +
                    (g_dir / "enddate.txt").string()));
  EXPECT_EQ("notAfter=" + std::string(expiry) + "\n", ReadFile(g_dir / "enddate.txt"));
  EXPECT_STREQ(client->GetCertAttribute("Subject"), "CN=localhost,O=Corvane Test");
  EXPECT_STREQ(client->GetCertAttribute("Issuer"), "CN=Corvane Test CA");
  // An unknown attribute name gives null.
  EXPECT_EQ(client->GetCertAttribute("Colour"), nullptr);
  client->Disconnect();
  // Once disconnected, Read refuses with -1.
  EXPECT_EQ(client->Read(const_cast<char*>(payload.data()), 1), -1) << "no reads after Disconnect";

  // wait_for bounds the wait, so a hung server side fails the test instead of blocking it.
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  const Served result = served.get();
  EXPECT_TRUE(result.received == payload) << "received " << result.received.size() << " bytes";
  EXPECT_EQ(result.address, "127.0.0.1");
  EXPECT_FALSE(result.client_certificate);
  EXPECT_EQ(result.after_close, 0) << "the client's close reads as end of stream" << Log();
}

TEST_F(SChannelTest, NumericAddressIsVerifiedAgainstTheCertificate) {
  int port = 0;
  // Given a path, the key is taken from server.key beside it.
  auto listener = Listener((g_certs / "server.pem").c_str(), &port);  // path, key beside it
  ASSERT_NE(listener, nullptr) << Log();
  auto served =
      std::async(std::launch::async, [&] { return std::unique_ptr<SChannel>(listener->Accept()); });
  auto client = Client();
  EXPECT_EQ(client->Connect("127.0.0.1", port), 0) << Log();
  EXPECT_NE(served.get(), nullptr);
}

TEST_F(SChannelTest, WrongHostNameIsRefused) {
  int port = 0;
  auto listener = Listener("server", &port);
  ASSERT_NE(listener, nullptr);
  auto served =
      std::async(std::launch::async, [&] { return std::unique_ptr<SChannel>(listener->Accept()); });
  // The handshake runs on a socket handed over, as through a proxy tunnel.
  const int fd = PlainConnect(port);
  ASSERT_GE(fd, 0);
  auto client = Client();
  // The connected socket is handed over, and ConnectSSL then runs only the handshake, under the
  // given host name.
  client->SetFd(static_cast<unsigned>(fd));
  EXPECT_EQ(client->ConnectSSL("other.example"), -1);
  EXPECT_EQ(client->GetPeerCertificate(), nullptr);
  // After the refused handshake no data can be written, and the server's Accept fails as well.
  EXPECT_EQ(client->Write("x", 1), -1);
  EXPECT_EQ(served.get(), nullptr);
  EXPECT_NE(Log().find("certificate of other.example not accepted: hostname mismatch"),
            std::string::npos)
      << Log();
}

TEST_F(SChannelTest, UntrustedCertificateIsRefused) {
  int port = 0;
  // The rogue certificate is not issued by the trusted CA; its key is read from the same combined
  // file.
  auto listener = Listener((g_dir / "rogue-combined.pem").c_str(), &port);  // key in the same file
  ASSERT_NE(listener, nullptr) << Log();
  auto served =
      std::async(std::launch::async, [&] { return std::unique_ptr<SChannel>(listener->Accept()); });
  auto client = Client();
  EXPECT_EQ(client->Connect("localhost", port), -1);
  EXPECT_EQ(served.get(), nullptr);
  EXPECT_NE(
      Log().find("certificate of localhost not accepted: unable to get local issuer certificate"),
      std::string::npos)
      << Log();
}

TEST_F(SChannelTest, AddedCaIsTrusted) {
  // A missing file and a null path are both refused without changing the trusted set.
  EXPECT_FALSE(SChannel::AddTrustedCA((g_dir / "missing.pem").c_str()));
  EXPECT_FALSE(SChannel::AddTrustedCA(nullptr));
  // Another CA than the untrusted test's, since trust is process-wide.
  ASSERT_TRUE(SChannel::AddTrustedCA((g_certs / "otherca.pem").c_str()));
  int port = 0;
  auto listener = Listener((g_certs / "otherserver.pem").c_str(), &port);
  ASSERT_NE(listener, nullptr);
  auto served =
      std::async(std::launch::async, [&] { return std::unique_ptr<SChannel>(listener->Accept()); });
  auto client = Client();
  EXPECT_EQ(client->Connect("localhost", port), 0) << Log();
  EXPECT_NE(served.get(), nullptr);
}

TEST_F(SChannelTest, NonTlsClientsFailAcceptWithoutHanging) {
  int port = 0;
  auto listener = Listener("server", &port);
  ASSERT_NE(listener, nullptr);
  // Accept gives up after 500 ms, in the same milliseconds that the read time-out log line uses.
  listener->SetTimeout(500);
  // one client sends junk and waits; one says nothing at all
  for (const char* junk : {"GET / HTTP/1.0\r\nHost: x\r\n\r\n", ""}) {
    SCOPED_TRACE(junk);
    auto served = std::async(std::launch::async,
                             [&] { return std::unique_ptr<SChannel>(listener->Accept()); });
    const int fd = PlainConnect(port);
    ASSERT_GE(fd, 0);
    // The empty string sends 0 bytes, which equals its length, so this client stays silent.
    ASSERT_EQ(::send(fd, junk, std::strlen(junk), 0), static_cast<ssize_t>(std::strlen(junk)));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(served.get(), nullptr);
    // The 10-second bound is far above 500 ms but still fails if Accept waits on the client
    // indefinitely.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ::close(fd);
  }
}

TEST_F(SChannelTest, MisuseAndUnreachablePeersFail) {
  auto unlisted = std::make_unique<SChannel>(SChannel::kInvalidSocket, "no-such-certificate", 192,
                                             0, false, "tls");
  // A certificate name that is neither a file nor a name found in the certificate folder makes
  // Listen fail and log why.
  EXPECT_EQ(unlisted->Listen("127.0.0.1", 0), -1);
  EXPECT_NE(Log().find("no certificate with its key found for \"no-such-certificate\""),
            std::string::npos);
  // Without a successful Listen, Accept returns null.
  EXPECT_EQ(unlisted->Accept(), nullptr);
  auto nobody = Client();
  EXPECT_EQ(nobody->Listen("127.0.0.1", 0), -1) << "a listener needs a certificate";
  char buffer[8];
  // A client that never connected refuses every read, write, handshake and certificate query.
  EXPECT_EQ(nobody->Read(buffer, sizeof buffer), -1);
  EXPECT_EQ(nobody->Write("x", 1), -1);
  EXPECT_EQ(nobody->ConnectSSL("localhost"), -1);
  EXPECT_EQ(nobody->GetPeerCertificate(), nullptr);
  EXPECT_EQ(nobody->GetCertAttribute("Expiration"), nullptr);
  EXPECT_STREQ(nobody->GetPeerAddress(), "");

  int port = 0;
  { auto closed = Listener("server", &port); }  // a port nobody listens on any more
  // The listener above was destroyed, so nothing answers on its port.
  EXPECT_EQ(nobody->Connect("127.0.0.1", port), -1);
  EXPECT_EQ(nobody->Connect(nullptr, 443), -1);
  // 70000 is above the largest TCP port of 65535.
  EXPECT_EQ(nobody->Connect("127.0.0.1", 70000), -1);
  // Disconnect on a channel that never connected returns 0 every time, including the second call.
  EXPECT_EQ(nobody->Disconnect(), 0);
  EXPECT_EQ(nobody->Disconnect(), 0);
}

TEST_F(SChannelTest, WriteToAVanishedPeerFailsWithoutSigpipe) {
  int port = 0;
  auto listener = Listener("server", &port);
  ASSERT_NE(listener, nullptr);
  auto served =
      std::async(std::launch::async, [&] { return std::unique_ptr<SChannel>(listener->Accept()); });
  auto client = Client();
  ASSERT_EQ(client->Connect("localhost", port), 0);
  // The accepted channel is destroyed at once, which closes the server side of the connection.
  served.get().reset();  // the server side closes at once
  const std::string block(65536, 'z');
  int result = 0;
  // Up to 50 writes of 64 KiB, stopping at the first -1; a SIGPIPE would end the whole process
  // instead of returning.
  for (int i = 0; i < 50 && result >= 0; ++i) result = client->Write(block.data(), block.size());
  EXPECT_EQ(result, -1);
}

TEST_F(SChannelTest, ConcurrentClientsShareOneTrustStore) {
  int port = 0;
  auto listener = Listener("server", &port);
  ASSERT_NE(listener, nullptr);
  constexpr int kClients = 6;
  auto served = std::async(std::launch::async, [&] {
    int accepted = 0;
    // Six concurrent clients plus the late one below make kClients + 1 accepts.
    for (int i = 0; i < kClients + 1; ++i) {
      std::unique_ptr<SChannel> peer(listener->Accept());
      if (peer != nullptr && peer->Write("ok", 2) == 2) ++accepted;
    }
    return accepted;
  });
  // The first handshakes of the process race to set up the shared context.
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [port] {
      auto client = Client();
      return client->Connect("localhost", port) == 0 ? ReadExactly(*client, 2) : "<failed>";
    }));
  }
  for (auto& client : clients) EXPECT_EQ(client.get(), "ok");
  // The trust store was loaded once: a changed variable no longer matters.
  const std::string saved = std::getenv("SSL_CERT_FILE");
  setenv("SSL_CERT_FILE", (g_dir / "missing.pem").c_str(), 1);
  auto late = Client();
  // The late client connects even though the variable now names a missing file.
  EXPECT_EQ(late->Connect("localhost", port), 0) << Log();
  setenv("SSL_CERT_FILE", saved.c_str(), 1);
  EXPECT_EQ(served.get(), kClients + 1);
}

TEST_F(SChannelTest, SilentServerTimesOutARead) {
  int port = 0;
  auto listener = Listener("server", &port);
  ASSERT_NE(listener, nullptr);
  auto served =
      std::async(std::launch::async, [&] { return std::unique_ptr<SChannel>(listener->Accept()); });
  auto client = Client();
  ASSERT_EQ(client->Connect("localhost", port), 0);
  auto peer = served.get();  // accepted, then says nothing
  ASSERT_NE(peer, nullptr);
  // Reads on this client now give up after 300 ms.
  client->SetTimeout(300);
  char buffer[16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Read(buffer, sizeof buffer), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(Log().find("timed out after 300 ms"), std::string::npos) << Log();
  // the connection is still usable after a time-out
  ASSERT_EQ(peer->Write("late", 4), 4);
  EXPECT_EQ(ReadExactly(*client, 4), "late");
}

// Does nothing; installing it only makes SIGUSR1 interrupt blocking calls instead of ending the
// process.
void NoteSignal(int) {}

TEST_F(SChannelTest, SignalsDuringReadsAndHandshakesAreNotFailures) {
  // A handler without SA_RESTART makes every blocking socket call fail with
  // EINTR, as an ignored SIGCHLD does on sockets with time-outs.
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  struct sigaction previous {};
  // sa_flags is 0, so there is no SA_RESTART, and interrupted calls return EINTR instead of
  // resuming.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int port = 0;
  auto listener = Listener("server", &port);
  ASSERT_NE(listener, nullptr);

  // Workers stay alive until the pestering stops, so no signal targets a
  // finished thread.
  std::atomic<int> finished{0};
  std::atomic<bool> done{false};
  // Counts the thread as finished, then keeps it alive until signalling has stopped.
  auto linger = [&] {
    ++finished;
    while (!done) std::this_thread::sleep_for(1ms);
  };
  std::atomic<bool> server_ok{false};
  std::string received;
  std::thread server([&] {
    std::unique_ptr<SChannel> peer(listener->Accept());
    // The pause keeps the reader blocked in Read while signals keep arriving.
    std::this_thread::sleep_for(300ms);
    server_ok = peer != nullptr && peer->Write("late", 4) == 4;
    linger();
  });
  std::thread reader([&] {
    auto client = Client();
    received =
        client->Connect("localhost", port) == 0 ? ReadExactly(*client, 4) : "<connect failed>";
    linger();
  });
  std::thread pester(
      [&, targets = std::vector<pthread_t>{server.native_handle(), reader.native_handle()}] {
        while (!done) {
          for (pthread_t target : targets) pthread_kill(target, SIGUSR1);
          std::this_thread::sleep_for(2ms);
        }
      });
  while (finished < 2) std::this_thread::sleep_for(1ms);
  done = true;
  pester.join();
  reader.join();
  server.join();
  // The earlier SIGUSR1 disposition is restored only after every thread has joined.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(received, "late") << Log();
  EXPECT_TRUE(server_ok);
}

// The openssl tool, its standard output and errors collected together.
class Child : public testsupport::ChildProcess {
 public:
  Child(const std::vector<std::string>& args, const std::string& input)
      : ChildProcess(args, input, {Errors::kMerged, false, 1000}) {}
};

// The port of an s_server once it says it accepts, or -1 after ten seconds.
int AcceptingPort(Child& server) {
  // s_server prints this line once it accepts, followed by the port the kernel chose for port 0.
  const std::string marker = "ACCEPT 127.0.0.1:";
  if (!server.WaitForOutput(marker, 10000)) return -1;
  // atoi reads the digits right after the marker and stops at the first non-digit.
  return std::atoi(server.Out().c_str() + server.Out().find(marker) + marker.size());
}

TEST_F(SChannelTest, TalksToTheOpensslServer) {
  Child server(
      {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", (g_certs / "server.pem").string(),
       "-key", (g_certs / "server.key").string(), "-rev", "-naccept", "1"},
      "");
  ASSERT_TRUE(server.Started());
  const int port = AcceptingPort(server);
  ASSERT_GT(port, 0) << server.Out();

  auto client = Client();
  ASSERT_EQ(client->Connect("localhost", port), 0) << Log();
  ASSERT_EQ(client->Write("hello\n", 6), 6);
  EXPECT_EQ(ReadExactly(*client, 6), "olleh\n");
}

TEST_F(SChannelTest, ClientsResumeSessionsOnlyWithTheServerTheyCameFrom) {
  // s_server's status page says "New," or "Reused," for each connection.
  Child server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                (g_certs / "server.pem").string(), "-key", (g_certs / "server.key").string(), "-www",
                "-naccept", "4"},
               "");
  ASSERT_TRUE(server.Started());
  const int port = AcceptingPort(server);
  ASSERT_GT(port, 0) << server.Out();

  auto status = [&](const char* host) {
    auto client = Client();
    if (client->Connect(host, port) != 0) return std::string("<no connection>");
    client->Write("GET / HTTP/1.0\r\n\r\n", 18);
    std::string page;
    char piece[4096];
    // The status page is read up to end of stream, which comes when the server closes the
    // connection after its reply.
    for (int got; (got = client->Read(piece, sizeof piece)) > 0;) page.append(piece, got);
    client->Disconnect();
    if (page.find("\nReused, ") != std::string::npos) return std::string("Reused");
    if (page.find("\nNew, ") != std::string::npos) return std::string("New");
    return "<no status in page>" + page;
  };
  EXPECT_EQ("New", status("localhost")) << Log();
  EXPECT_EQ("Reused", status("localhost")) << Log();
  EXPECT_EQ("New", status("127.0.0.1")) << "a session crossed to another host name";
  EXPECT_EQ("Reused", status("127.0.0.1")) << Log();
}

TEST_F(SChannelTest, ServesTheOpensslClient) {
  int port = 0;
  auto listener = Listener("server", &port);
  ASSERT_NE(listener, nullptr);
  auto served = std::async(std::launch::async, [&] {
    std::unique_ptr<SChannel> peer(listener->Accept());
    if (peer == nullptr) return std::string("<accept failed>");
    std::string got = ReadExactly(*peer, 5);
    peer->Write("pong\n", 5);
    // Disconnecting lets s_client end by itself after reading "pong".
    peer->Disconnect();
    return got;
  });
  Child client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                (g_certs / "ca.pem").string(), "-verify_return_error", "-verify_hostname",
                "localhost", "-servername", "localhost", "-ign_eof"},
               "ping\n");
  ASSERT_TRUE(client.Started());
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(served.get(), "ping\n");
  // An exit status of 0 means s_client saw a verified connection close normally.
  EXPECT_EQ(client.Wait(10000), 0) << "s_client did not end by itself with status 0";
  const std::string transcript = client.Out();
  EXPECT_NE(transcript.find("Verify return code: 0 (ok)"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("pong"), std::string::npos) << transcript;
}

}  // namespace
