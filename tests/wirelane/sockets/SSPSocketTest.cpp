// Tests of SSPSocket: TLS between SSPSockets on loopback, verification, tunnels and an openssl
// peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sealvault/SChannel.h"
#include "wirelane/sockets/SSPSocket.h"
#include "wirelane/sockets/SocketTestSupport.h"
#include "wirelane/sockets/TlsTestCertificates.h"

namespace {

using sockettest::kWaitLimitMs;
using sockettest::LimitWaits;
using sockettest::LogCapture;

// Returns the shared test certificates; EXPECT_TRUE is used because a function that returns a
// value cannot use ASSERT, so a failure to make them is recorded but the caller still goes on.
const tlstest::Certificates& Certs() {
  const tlstest::Certificates& certificates = tlstest::ChannelCertificates();
  EXPECT_TRUE(certificates.ready) << "the openssl command line could not make certificates";
  return certificates;
}

// A secure listener on 127.0.0.1 and a free port; handshakes and transfers
// of the connections it accepts give up after the wait limit.
std::unique_ptr<SSPSocket> MakeTlsListener(const std::string& certificate,
                                           const SocketPropertyMap* properties = nullptr) {
  auto listener =
      std::make_unique<SSPSocket>(CSocket::kNoDescriptor, certificate.c_str(), nullptr, properties);
  // Port 0 lets the kernel choose a free port; PortOf reads back the one it chose.
  EXPECT_EQ(0, listener->Listen("127.0.0.1", 0));
  listener->GetChannel()->SetTimeout(kWaitLimitMs);
  return listener;
}

int PortOf(SSPSocket& listener) { return listener.GetChannel()->GetLocalPort(); }

// A client whose TCP connection (made by Connect on its own descriptor, then
// handed to the channel) gives up after the wait limit.
std::unique_ptr<SSPSocket> MakeTlsClient() {
  auto client = std::make_unique<SSPSocket>();
  LimitWaits(*client);
  return client;
}

// Fills size bytes with letters stepping by 7 through the alphabet (i=0 'a', i=1 'h', i=4 gives
// 28%26=2, 'c'); since 7 and 26 share no factor, it never writes a NUL, and a dropped or reordered
// byte changes the text.
std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return text;
}

TEST(SSPSocketTest, ExchangesDataAndPublishesThePeerCertificate) {
  // The accepted socket takes the listener's properties, as checked below; the 100000-byte reply
  // is a hundred times this ChunkSize.
  const SocketPropertyMap properties{{"ChunkSize", "1000"}};
  auto listener = MakeTlsListener(Certs().server, &properties);
  const int port = PortOf(*listener);
  const std::string reply = Pattern(100000);

  // The client runs on its own thread because Accept blocks until the TLS handshake with it
  // completes, so both ends must run at once.
  auto client_side = std::async(std::launch::async, [&] {
    auto client = MakeTlsClient();
    ASSERT_EQ(0, client->Connect("127.0.0.1", port));
    // Once the channel owns the connection, GetFd reports kChannelDescriptor rather than a real
    // descriptor.
    EXPECT_EQ(SSPSocket::kChannelDescriptor, client->GetFd());
    EXPECT_TRUE(client->IsOpen());
    EXPECT_EQ(port, client->GetPort());
    const char* certificate = client->GetProperty("peercertificate");
    ASSERT_NE(nullptr, certificate);
    EXPECT_EQ(tlstest::ReadText(Certs().server), certificate);
    const char* expires = client->GetProperty("PeerCertExpires");
    ASSERT_NE(nullptr, expires);
    EXPECT_EQ(tlstest::ExpiryOf(Certs().server), expires);

    // 25 is the two lines together, 12 bytes plus 13, each counting its CR LF.
    EXPECT_EQ(25, client->Write("first line\r\nsecond line\r\n"));
    std::string received(reply.size(), '\0');
    EXPECT_EQ(static_cast<int>(reply.size()),
              client->Read(received.data(), static_cast<unsigned int>(received.size())));
    EXPECT_EQ(reply, received);
    client->Close();
    EXPECT_FALSE(client->IsOpen());
  });

  std::unique_ptr<CSocket> accepted(listener->Accept());
  ASSERT_NE(nullptr, accepted);
  auto* secure = dynamic_cast<SSPSocket*>(accepted.get());
  ASSERT_NE(nullptr, secure);
  EXPECT_STREQ("127.0.0.1", accepted->GetIPAddr());
  EXPECT_STREQ("1000", accepted->GetProperty("ChunkSize"));
  EXPECT_STREQ(Certs().server.c_str(), accepted->GetCert());
  EXPECT_EQ(listener->GetPort(), secure->GetPort());
  EXPECT_EQ(SSPSocket::kChannelDescriptor, accepted->GetFd());
  EXPECT_EQ(nullptr, accepted->GetProperty("PeerCertificate"));  // the client sent none

  std::string line;
  // This ReadLine form returns the byte count including the line ending; the char-buffer form
  // below also terminates the text, as STREQ relies on.
  EXPECT_EQ(12, accepted->ReadLine(line));
  EXPECT_EQ("first line\r\n", line);
  char buffer[64];
  EXPECT_EQ(13, accepted->ReadLine(buffer, sizeof buffer));
  EXPECT_STREQ("second line\r\n", buffer);
  EXPECT_EQ(static_cast<int>(reply.size()),
            accepted->Write(reply.data(), static_cast<unsigned int>(reply.size())));
  // Waiting for the client to close first makes the last Read meet the end of the stream and
  // return 0 instead of waiting.
  client_side.get();
  EXPECT_EQ(0, accepted->Read(buffer, sizeof buffer));  // the client has closed
}

// certificate is a pointer to member that picks which file of the shared Certificates the listener
// serves; accepted is the expected outcome of both Connect and Accept.
struct VerificationCase {
  const char* name;
  std::string tlstest::Certificates::*certificate;
  const char* host;
  bool accepted;
};

TEST(SSPSocketTest, ClientVerifiesTheServersChainAndName) {
  const VerificationCase cases[] = {
      {"trusted, named localhost", &tlstest::Certificates::server, "localhost", true},
      {"trusted, other name", &tlstest::Certificates::wrong_name, "127.0.0.1", false},
      {"trusted, other name by host name", &tlstest::Certificates::wrong_name, "localhost", false},
      {"unknown issuer", &tlstest::Certificates::untrusted, "127.0.0.1", false},
  };
  for (const VerificationCase& test : cases) {
    SCOPED_TRACE(test.name);
    LogCapture log;
    // Certs().*test.certificate applies the member pointer to the shared certificates.
    auto listener = MakeTlsListener(Certs().*test.certificate);
    const int port = PortOf(*listener);
    auto client_side = std::async(std::launch::async, [&] {
      auto client = MakeTlsClient();
      const int result = client->Connect(test.host, port);
      EXPECT_EQ(test.accepted ? 0 : -1, result);
      EXPECT_EQ(test.accepted, client->GetProperty("PeerCertificate") != nullptr);
      EXPECT_EQ(test.accepted, client->GetProperty("PeerCertExpires") != nullptr);
      if (!test.accepted) {
        // After a refused handshake, Write must report no bytes sent.
        EXPECT_LT(client->Write("must not be sent"), 1);
      }
    });
    std::unique_ptr<CSocket> accepted(listener->Accept());
    // Accept returns, with null when the client abandons the handshake, before the client thread's
    // expectations are joined here.
    client_side.get();
    EXPECT_EQ(test.accepted, accepted != nullptr);
    if (!test.accepted) {
      // The refusal must leave a log line containing "not accepted" within this case's capture.
      EXPECT_NE(std::string::npos, log.Text().find("not accepted"));
    }
  }
}

TEST(SSPSocketTest, ConnectFailsWithoutAServer) {
  // RefusingPort gives a port with nobody listening, so the last case fails at the TCP connect,
  // while the others fail on their arguments.
  sockettest::RefusingPort refusing;
  const std::string port = std::to_string(refusing.port);
  const struct {
    const char* name;
    const char* host;
    const char* port;
  } cases[] = {
      {"null host", nullptr, port.c_str()},
      {"empty host", "", port.c_str()},
      {"null port", "127.0.0.1", nullptr},
      {"nobody listening", "127.0.0.1", port.c_str()},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    LogCapture log;
    auto client = MakeTlsClient();
    EXPECT_EQ(-1, client->Connect(test.host, test.port));
    EXPECT_EQ(nullptr, client->GetProperty("PeerCertificate"));
    // The channel never took the connection, so the descriptor is not replaced by
    // kChannelDescriptor.
    EXPECT_NE(SSPSocket::kChannelDescriptor, client->GetFd());
    EXPECT_LT(client->Write("x"), 1);
  }
}

TEST(SSPSocketTest, ClosedSocketConnectsAfresh) {
  auto listener = MakeTlsListener(Certs().server);
  const int port = PortOf(*listener);
  // The server accepts two connections one after the other, one for each Connect the client makes.
  auto server_side = std::async(std::launch::async, [&] {
    for (const char* expected : {"one\n", "two\n"}) {
      std::unique_ptr<CSocket> accepted(listener->Accept());
      ASSERT_NE(nullptr, accepted);
      std::string line;
      accepted->ReadLine(line);
      EXPECT_EQ(expected, line);
    }
  });
  auto client = MakeTlsClient();
  ASSERT_EQ(0, client->Connect("127.0.0.1", port));
  EXPECT_EQ(4, client->Write("one\n"));
  client->Close();
  EXPECT_FALSE(client->IsOpen());
  // Writing to a closed socket sends nothing and returns 0.
  EXPECT_EQ(0, client->Write("lost"));
  // The same object connects again after Close and opens a second connection, which the server's
  // second Accept takes.
  ASSERT_EQ(0, client->Connect("127.0.0.1", port));
  EXPECT_TRUE(client->IsOpen());
  EXPECT_EQ(4, client->Write("two\n"));
  server_side.get();
}

TEST(SSPSocketTest, ListenNeedsAUsableCertificate) {
  const std::string key_only = Certs().folder + "/ca.key";
  // A null name, an empty name, a missing file and a key file with no certificate must all make
  // Listen fail.
  const char* names[] = {nullptr, "", "no-such-certificate", key_only.c_str()};
  for (const char* name : names) {
    SCOPED_TRACE(name != nullptr ? name : "(null)");
    LogCapture log;
    SSPSocket listener(CSocket::kNoDescriptor, name, nullptr, nullptr);
    EXPECT_EQ(-1, listener.Listen("127.0.0.1", 0));
    // A listener whose Listen failed yields no connection from Accept, and each failure writes
    // something to the log.
    EXPECT_EQ(nullptr, listener.Accept());
    EXPECT_FALSE(log.Text().empty());
  }
}

TEST(SSPSocketTest, BufferedOutputIsSentOnlyByFlush) {
  auto listener = MakeTlsListener(Certs().server);
  const int port = PortOf(*listener);
  auto client_side = std::async(std::launch::async, [&] {
    auto client = MakeTlsClient();
    ASSERT_EQ(0, client->Connect("127.0.0.1", port));
    // With output buffering on, Write reports the full length but keeps the bytes, so ClearBuffer
    // can drop "discarded" before anything leaves; the server's first line being "kept\n" proves
    // it.
    client->SetBufferOutput(1);
    EXPECT_EQ(9, client->Write("discarded"));
    client->ClearBuffer();
    EXPECT_EQ(5, client->Write("kept\n"));
    EXPECT_EQ(5, client->Flush());
    // Turning buffering off makes the next Write go straight out without a Flush.
    client->SetBufferOutput(0);
    EXPECT_EQ(5, client->Write("more\n"));
  });
  std::unique_ptr<CSocket> accepted(listener->Accept());
  ASSERT_NE(nullptr, accepted);
  std::string line;
  accepted->ReadLine(line);
  EXPECT_EQ("kept\n", line);
  accepted->ReadLine(line);
  EXPECT_EQ("more\n", line);
  client_side.get();
}

// Copies bytes both ways between two connected descriptors until one side
// closes or nothing moves for the wait limit.
void Relay(int first, int second) {
  pollfd sides[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  char piece[16384];
  // The loop ends when poll reports nothing within the wait limit or fails.
  while (::poll(sides, 2, kWaitLimitMs) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (sides[i].revents == 0) continue;
      const ssize_t count = ::recv(sides[i].fd, piece, sizeof piece, 0);
      // A count of 0 means the peer closed, and a negative count is an error; a short send also
      // ends the relay, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
      if (count <= 0 ||
          ::send(sides[1 - i].fd, piece, static_cast<size_t>(count), MSG_NOSIGNAL) != count)
        return;
    }
  }
}

// A proxy that takes one CONNECT request and either refuses it with 407 or
// opens the tunnel to 127.0.0.1:target and relays it.
void ServeProxy(CSocket& proxy, int target, bool grant, std::string* request) {
  std::unique_ptr<CSocket> client(proxy.Accept());
  ASSERT_NE(nullptr, client);
  LimitWaits(*client);
  std::string line;
  while (client->ReadLine(line) > 0 && line != "\r\n") request->append(line);
  if (!grant) {
    client->Write("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    return;
  }
  // The upstream connection is plain TCP, so the relay carries the raw TLS bytes and the handshake
  // runs end to end between the client and the TLS listener.
  CSocket upstream;
  LimitWaits(upstream);
  ASSERT_EQ(0, upstream.Connect("127.0.0.1", target));
  // The 200 reply must go out before the relay starts, because the client begins its handshake
  // once it reads it.
  client->Write("HTTP/1.0 200 Connection established\r\n\r\n");
  Relay(static_cast<int>(client->GetFd()), static_cast<int>(upstream.GetFd()));
}

TEST(SSPSocketTest, ProxyConnectRunsTheHandshakeInsideTheTunnel) {
  auto listener = MakeTlsListener(Certs().server);
  const int tls_port = PortOf(*listener);
  auto proxy = sockettest::MakeListener();
  std::string request;
  auto proxy_side =
      std::async(std::launch::async, [&] { ServeProxy(*proxy, tls_port, true, &request); });
  auto server_side = std::async(std::launch::async, [&] {
    std::unique_ptr<CSocket> accepted(listener->Accept());
    ASSERT_NE(nullptr, accepted);
    std::string line;
    accepted->ReadLine(line);
    accepted->Write(("echo: " + line).c_str());
  });

  auto client = MakeTlsClient();
  // The target name "localhost" is what the server certificate is named for, so verification
  // passes through the tunnel.
  ASSERT_EQ(0, client->ProxyConnect("127.0.0.1", proxy->GetLocalPort(), nullptr, nullptr,
                                    "localhost", tls_port));
  EXPECT_EQ(SSPSocket::kChannelDescriptor, client->GetFd());
  EXPECT_EQ(0, client->GetPort());  // a tunnel does not change the port
  EXPECT_NE(nullptr, client->GetProperty("PeerCertExpires"));
  EXPECT_EQ(6, client->Write("hello\n"));
  std::string line;
  EXPECT_EQ(12, client->ReadLine(line));
  EXPECT_EQ("echo: hello\n", line);
  server_side.get();
  // Closing the client ends the relay at once; without it, proxy_side.get would wait out the full
  // poll limit.
  client->Close();
  proxy_side.get();
  // The captured request must begin at offset 0 with the CONNECT line naming the target host and
  // port.
  EXPECT_EQ(0u, request.find("CONNECT localhost:" + std::to_string(tls_port) + " HTTP/1.0\r\n"));
}

TEST(SSPSocketTest, RefusedTunnelLeavesTheDescriptorWithTheSocket) {
  auto proxy = sockettest::MakeListener();
  std::string request;
  // With grant false, ServeProxy answers 407 and never uses its target of 0.
  auto proxy_side = std::async(std::launch::async, [&] { ServeProxy(*proxy, 0, false, &request); });
  LogCapture log;
  auto client = MakeTlsClient();
  // The descriptor is read before ProxyConnect so the check below can show that the refused tunnel
  // leaves the same descriptor with the socket.
  const unsigned int descriptor = client->GetFd();
  EXPECT_EQ(-1, client->ProxyConnect("127.0.0.1", proxy->GetLocalPort(), nullptr, nullptr,
                                     "localhost", 443));
  EXPECT_EQ(descriptor, client->GetFd());
  EXPECT_NE(SSPSocket::kChannelDescriptor, client->GetFd());
  proxy_side.get();
}

TEST(SSPSocketTest, ServesAnOpensslClientWithACertificateName) {
  const tlstest::Certificates& certificates = Certs();
  // "server" names server.pem (with server.key beside it) in the folder.
  ASSERT_EQ(0, ::setenv("CORVANE_CERTS", certificates.folder.c_str(), 1));
  // With CORVANE_CERTS set above, the bare name "server" is looked up in the certificates folder.
  auto listener = MakeTlsListener("server");
  const int port = PortOf(*listener);
  ASSERT_GT(port, 0);
  // The -verify_return_error option makes s_client stop on a failed check, so the listener must
  // present a chain from trusted_ca that is valid for the IP 127.0.0.1.
  tlstest::PeerProcess client(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
       certificates.trusted_ca, "-verify_return_error", "-verify_ip", "127.0.0.1", "-quiet"},
      "ping from openssl\n");
  // With -quiet, s_client keeps the connection after its input ends, so closing the input here
  // does not end the session.
  client.CloseInput();
  ASSERT_TRUE(client.Started());
  std::unique_ptr<CSocket> accepted(listener->Accept());
  ASSERT_NE(nullptr, accepted);
  std::string line;
  accepted->ReadLine(line);
  EXPECT_EQ("ping from openssl\n", line);
  EXPECT_EQ(5, accepted->Write("pong\n"));
  accepted->Close();  // s_client ends when the server closes
  // WaitExit returns the exit status, and -1 when the process outlives the limit.
  EXPECT_EQ(0, client.WaitExit(kWaitLimitMs));
  EXPECT_NE(std::string::npos, client.Output().find("pong\n"));
}

}  // namespace
