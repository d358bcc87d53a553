// Tests of SSLSocket against openssl s_server/s_client and against itself over loopback TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "SocketTestSupport.h"
#include "TlsTestSupport.h"
#include "sealvault/Debug.h"
#include "wirelane/sockets/SSLSocket.h"
#include "wirelane/sockets/SocketStartup.h"

namespace {

using sockettest::LimitWaits;
using sockettest::LogCapture;
using sockettest::MakeListener;
using sockettest::ReadAll;
using testing::HasSubstr;
using testing::Not;
using tlstest::InFreshProcess;
using tlstest::OpensslServer;
using tlstest::PeerProcess;
using tlstest::ReadText;
using tlstest::TestCertificates;

// Every test reaches the certificate files through this one accessor; SetUpTestSuite calls it
// before any test body, so its first call happens in the test process and not inside an
// InFreshProcess child.
const TestCertificates& Certs() { return TestCertificates::Get(); }

// Context properties: trust the test CA, keep the home in the test folder.
SocketPropertyMap TlsProperties(const char* verify_mode) {
  SocketPropertyMap properties;
  // The verify mode travels as text; the tests use "0", "1" and "3", and their expectations show a
  // client with "1" checking chain and host name, a server with "1" asking for but not requiring a
  // client certificate, and a server with "3" requiring one.
  properties["VerifyMode"] = verify_mode;
  properties["CAList"] = Certs().Cert("ca");
  properties["HomeDir"] = Certs().Dir();
  return properties;
}

// "notAfter=..." of the openssl program, the reference for PeerCertExpires.
std::string EndDate(const std::string& certificate) {
  // Runs the openssl program on the same file, so the expected PeerCertExpires text comes from an
  // independent source.
  PeerProcess x509({"openssl", "x509", "-noout", "-enddate", "-in", certificate});
  EXPECT_EQ(0, x509.WaitExit());
  std::string text = x509.Output();
  // Keeps the text between the first '=' and the first newline: for "notAfter=X\n" the '=' is at 8
  // and the newline at 10, giving substr(9, 1) == "X"; output without '=' is returned whole.
  const auto start = text.find('=');
  const auto end = text.find('\n');
  return start == std::string::npos ? text : text.substr(start + 1, end - start - 1);
}

// Asks s_server's status page and reads it line by line up to its end.
std::string FetchStatusPage(SSLSocket& client) {
  // sizeof counts the terminating NUL, so sizeof request - 1 is the 18 bytes actually sent, and
  // Write must report all 18.
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(static_cast<int>(sizeof request - 1), client.Write(request, sizeof request - 1));
  std::string page;
  std::string line;
  // The status line is checked on its own and left out of the returned page.
  EXPECT_GT(client.ReadLine(line), 0);
  EXPECT_EQ("HTTP/1.0 200 ok\r\n", line);
  // Stops at the line holding "</HTML>" so the read does not wait for the server to close the
  // connection; ReadLine returning 0 or less also ends it.
  while (client.ReadLine(line) > 0) {
    page += line;
    if (line.find("</HTML>") != std::string::npos) break;
  }
  return page;
}

class SSLSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Certs(); }
  // Each SetUp is paired with WSACleanup in TearDown.
  void SetUp() override { ASSERT_EQ(0, WSAStartup(0x0202, nullptr)); }
  void TearDown() override { WSACleanup(); }
};

TEST_F(SSLSocketTest, ClientWithVerificationChecksChainAndHostName) {
  InFreshProcess([] {
    struct Case {
      const char* server;
      const char* host;
      bool succeeds;
      const char* logged;
    };
    // Each case names the server certificate openssl presents, the address dialled, whether the
    // handshake should pass and the log text expected when it fails.
    const Case cases[] = {
        {"server", "127.0.0.1", true, nullptr},
        {"wronghost", "127.0.0.1", false, "IP address mismatch"},
        {"rogue", "127.0.0.1", false, "unable to get local issuer certificate"},
    };
    const SocketPropertyMap properties = TlsProperties("1");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.server);
      // A new openssl server per case, so each connect is a full handshake against a different
      // certificate.
      OpensslServer server(Certs().Cert(c.server), Certs().Key(c.server));
      SSLSocket client(CSocket::kNoDescriptor, Certs().Cert("client").c_str(), &properties);
      ASSERT_TRUE(client.IsSecure());
      LimitWaits(client);
      // Created just before Connect, so the text checked below is what this connect logged.
      LogCapture log;
      const int result = client.Connect(c.host, server.Port());
      // A refused handshake makes Connect return -1 and log both the peer address and the
      // verification reason; continue skips the page fetch.
      if (!c.succeeds) {
        EXPECT_EQ(-1, result);
        EXPECT_THAT(log.Text(), HasSubstr("TLS handshake with 127.0.0.1"));
        EXPECT_THAT(log.Text(), HasSubstr(c.logged));
        continue;
      }
      // A secure connect reports success as 1, unlike a plain CSocket connect, which returns 0.
      ASSERT_EQ(1, result) << log.Text();
      // "New" on the status page shows a full handshake rather than a resumed one.
      EXPECT_THAT(FetchStatusPage(client), HasSubstr("New, TLSv1.3"));
      // Property names are looked up regardless of case: "peercertificate" here, "PeerCertificate"
      // elsewhere.
      const char* pem = client.GetProperty("peercertificate");
      ASSERT_NE(nullptr, pem);
      EXPECT_EQ(ReadText(Certs().Cert(c.server)), pem);
      const char* expires = client.GetProperty("PeerCertExpires");
      ASSERT_NE(nullptr, expires);
      EXPECT_EQ(EndDate(Certs().Cert(c.server)), expires);
    }
  });
}

TEST_F(SSLSocketTest, ClientWithoutVerificationAcceptsAnyServerButLogsTheVerdict) {
  InFreshProcess([] {
    // Debug mode 4 adds the handshake trace lines checked at the end of the loop.
    Debug::SetDebugMode(4);  // also traces the handshake
    const SocketPropertyMap properties = TlsProperties("0");
    // Both certificates are refused under VerifyMode "1"; with "0" the same servers are accepted.
    for (const char* name : {"rogue", "wronghost"}) {
      SCOPED_TRACE(name);
      OpensslServer server(Certs().Cert(name), Certs().Key(name));
      SSLSocket client(CSocket::kNoDescriptor, Certs().Cert("client").c_str(), &properties);
      LimitWaits(client);
      LogCapture log;
      ASSERT_EQ(1, client.Connect("127.0.0.1", server.Port()));
      EXPECT_THAT(FetchStatusPage(client), HasSubstr("New, "));
      const char* pem = client.GetProperty("PeerCertificate");
      ASSERT_NE(nullptr, pem);
      EXPECT_EQ(ReadText(Certs().Cert(name)), pem);
      // The verification verdict is still logged even though it does not stop the connection.
      EXPECT_THAT(log.Text(), HasSubstr("SSL peer verify error:num="));
      EXPECT_THAT(log.Text(), HasSubstr("SSL_connect:SSLv3/TLS write client hello"));
      EXPECT_THAT(log.Text(), HasSubstr("Server X509 Certificate:\n-----BEGIN CERTIFICATE-----"));
    }
  });
}

// The shared context is made from whichever socket comes first; a later
// socket's own verify mode and CA list still hold for its connections.
TEST_F(SSLSocketTest, LaterClientVerifiesByItsOwnPropertiesOnALaxContext) {
  InFreshProcess([] {
    // With neither VerifyMode nor CAList, the context that this first socket makes accepts the
    // wronghost certificate below.
    SocketPropertyMap lax;  // no VerifyMode, no CAList: the context verifies nothing
    lax["HomeDir"] = Certs().Dir();
    {
      OpensslServer server(Certs().Cert("wronghost"), Certs().Key("wronghost"));
      SSLSocket first(CSocket::kNoDescriptor, Certs().Cert("client").c_str(), &lax);
      LimitWaits(first);
      ASSERT_EQ(1, first.Connect("127.0.0.1", server.Port()));
    }
    struct Case {
      const char* server;
      bool succeeds;
    } cases[] = {{"server", true}, {"wronghost", false}, {"rogue", false}, {"server", true}};
    const SocketPropertyMap strict = TlsProperties("1");
    // One capture spans all four connects, so the note below can be counted across them.
    LogCapture log;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.server);
      OpensslServer server(Certs().Cert(c.server), Certs().Key(c.server));
      SSLSocket client(CSocket::kNoDescriptor, Certs().Cert("client").c_str(), &strict);
      LimitWaits(client);
      const int result = client.Connect("127.0.0.1", server.Port());
      EXPECT_EQ(c.succeeds ? 1 : -1, result) << log.Text();
      if (result == 1) {
        EXPECT_THAT(FetchStatusPage(client), HasSubstr("New, "));
      }
    }
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("IP address mismatch"));
    EXPECT_THAT(text, HasSubstr("unable to get local issuer certificate"));
    // The socket's own CA list differs from the context's: said once.
    const std::string note = "differ from the shared TLS context's";
    // Searching again from just past the first hit must find nothing: four strict sockets, one
    // note.
    const size_t first_note = text.find(note);
    EXPECT_NE(std::string::npos, first_note) << text;
    EXPECT_EQ(std::string::npos, text.find(note, first_note + 1)) << text;

    // A socket without a verify mode of its own keeps the context's.
    OpensslServer server(Certs().Cert("wronghost"), Certs().Key("wronghost"));
    // This socket brings no verify mode of its own and so connects to wronghost as the first
    // socket did.
    SSLSocket later(CSocket::kNoDescriptor, Certs().Cert("client").c_str(), &lax);
    LimitWaits(later);
    EXPECT_EQ(1, later.Connect("127.0.0.1", server.Port()));
  });
}

TEST_F(SSLSocketTest, ReconnectOfTheSameSocketResumesItsSession) {
  InFreshProcess([] {
    const SocketPropertyMap properties = TlsProperties("1");
    OpensslServer server(Certs().Cert("server"), Certs().Key("server"));
    SSLSocket client(CSocket::kNoDescriptor, Certs().Cert("client").c_str(), &properties);
    // The same SSLSocket object reconnects after each Close; only the first of three connects may
    // be a full handshake.
    for (const char* expected : {"New, ", "Reused, ", "Reused, "}) {
      SCOPED_TRACE(expected);
      ASSERT_EQ(1, client.Connect("127.0.0.1", server.Port()));
      LimitWaits(client);
      EXPECT_THAT(FetchStatusPage(client), HasSubstr(expected));
      // Close must come before the next Connect on the same object.
      client.Close();
    }
    // The session belongs to that server: another port gets a full handshake.
    OpensslServer other(Certs().Cert("server"), Certs().Key("server"));
    // A different port is a different server, so the cached session is not offered and the
    // handshake is full again.
    ASSERT_EQ(1, client.Connect("127.0.0.1", other.Port()));
    LimitWaits(client);
    EXPECT_THAT(FetchStatusPage(client), HasSubstr("New, "));
  });
}

// A CONNECT proxy for one connection: records the request, grants the
// tunnel and relays bytes to target_port until either side ends.
void RelayOneTunnel(CSocket& listener, int target_port, std::string* request) {
  // Accept returns an owned socket, or null, in which case request is left untouched.
  std::unique_ptr<CSocket> client(listener.Accept());
  if (!client) return;
  LimitWaits(*client);
  std::string line;
  while (client->ReadLine(line) > 0 && line != "\r\n") *request += line;
  CSocket target;
  LimitWaits(target);
  // A plain connect returns 0 on success; on failure the client is never granted the tunnel.
  if (target.Connect("127.0.0.1", target_port) != 0) return;
  client->Write("HTTP/1.0 200 Connection established\r\n\r\n");
  // Both ends are polled together so bytes flow in either direction as they arrive.
  pollfd ends[2] = {{static_cast<int>(client->GetFd()), POLLIN, 0},
                    {static_cast<int>(target.GetFd()), POLLIN, 0}};
  char piece[16384];
  // The loop ends when poll times out after kWaitLimitMs or fails.
  while (::poll(ends, 2, sockettest::kWaitLimitMs) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (ends[i].revents == 0) continue;
      // ends[1 - i] is the other end (0 to 1, 1 to 0); a recv of 0 means that side closed, and a
      // short or failed send also ends the relay; MSG_NOSIGNAL turns a send to a closed peer into
      // an error instead of SIGPIPE.
      const ssize_t count = ::recv(ends[i].fd, piece, sizeof piece, 0);
      if (count <= 0 ||
          ::send(ends[1 - i].fd, piece, static_cast<size_t>(count), MSG_NOSIGNAL) != count)
        return;
    }
  }
}

TEST_F(SSLSocketTest, ProxyTunnelVerifiesTheTargetHostName) {
  InFreshProcess([] {
    const SocketPropertyMap properties = TlsProperties("1");
    OpensslServer server(Certs().Cert("server"), Certs().Key("server"));
    struct Case {
      std::string host;
      int result;
    };
    // Both cases reach the same server through the tunnel; only the host name given to
    // ProxyConnect differs, and only "localhost" is expected to pass verification.
    for (const Case& c : {Case{"localhost", 1}, Case{"elsewhere.invalid", -1}}) {
      SCOPED_TRACE(c.host);
      // A fresh listener and relay thread per case, since RelayOneTunnel serves a single
      // connection.
      auto proxy = MakeListener();
      std::string request;
      // The relay writes request by reference; the join below comes before request is read, so the
      // two threads never touch it at once.
      std::thread relay([&] { RelayOneTunnel(*proxy, server.Port(), &request); });
      SSLSocket client(CSocket::kNoDescriptor, Certs().Cert("client").c_str(), &properties);
      LimitWaits(client);
      // The target port 443 appears only in the CONNECT line; the relay ignores it and always
      // dials server.Port().
      EXPECT_EQ(c.result, client.ProxyConnect("127.0.0.1", proxy->GetLocalPort(), nullptr, nullptr,
                                              c.host.c_str(), 443));
      if (c.result == 1) {
        EXPECT_THAT(FetchStatusPage(client), HasSubstr("New, "));
      }
      // Closing the client ends the relay's poll loop, which lets the join return.
      client.Close();
      relay.join();
      EXPECT_THAT(request, HasSubstr("CONNECT " + c.host + ":443 HTTP/1.0\r\n"));
    }
  });
}

TEST_F(SSLSocketTest, DiffieHellmanParametersTooWeakAreReplaced) {
  const std::string strong = Certs().Dir() + "/dh-strong.pem";
  const std::string weak = Certs().Dir() + "/dh-weak.pem";
  // The parameter files are made in the test process before forking, with a 20-second limit each,
  // since generation can be slow.
  PeerProcess make_strong({"openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                           "group:ffdhe2048", "-out", strong});
  PeerProcess make_weak({"openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                         "dh_paramgen_prime_len:512", "-out", weak});
  ASSERT_EQ(0, make_strong.WaitExit(20000));
  ASSERT_EQ(0, make_weak.WaitExit(20000));
  InFreshProcess([&] {
    // Before any context exists SetDHParam returns 0.
    EXPECT_EQ(0, SSLSocket::SetDHParam(strong.c_str()));  // no context yet
    ASSERT_EQ(1, SSLSocket::InitializeSSL(nullptr, nullptr, nullptr, Certs().Dir().c_str(), 0, 23,
                                          nullptr, nullptr, nullptr));
    LogCapture log;
    EXPECT_EQ(1, SSLSocket::SetDHParam(strong.c_str()));
    EXPECT_THAT(log.Text(), Not(HasSubstr("Diffie-Hellman parameters refused")));
    // A weak file still yields 1, but the refusal must be logged, unlike for the strong file.
    EXPECT_EQ(1, SSLSocket::SetDHParam(weak.c_str()));
    EXPECT_THAT(log.Text(), HasSubstr("Diffie-Hellman parameters refused"));
  });
}

// One row of the server handshake table, run by ServeOpensslClient.
struct ServerCase {
  const char* verify_mode;
  const char* client_certificate;  // null: s_client sends none
  bool accepted;
  const char* logged;  // what a refused handshake leaves in the log
};

// Accepts one s_client connection on a secure listener and exchanges a line.
void ServeOpensslClient(const ServerCase& c) {
  const SocketPropertyMap properties = TlsProperties(c.verify_mode);
  SSLSocket listener(CSocket::kNoDescriptor, Certs().Cert("server").c_str(), &properties);
  // Port 0 lets the system choose a free port, read back with GetLocalPort for s_client; Listen
  // reports success as 0.
  ASSERT_EQ(0, listener.Listen("127.0.0.1", 0));
  listener.SetTimeOut(SO_RCVTIMEO, sockettest::kWaitLimitMs);
  // s_client checks our certificate against the test CA and the name localhost, aborts on a
  // verification error, and with -ign_eof keeps reading after its input ends so it still receives
  // our reply.
  std::vector<std::string> args = {"openssl",
                                   "s_client",
                                   "-connect",
                                   "127.0.0.1:" + std::to_string(listener.GetLocalPort()),
                                   "-CAfile",
                                   Certs().Cert("ca"),
                                   "-verify_return_error",
                                   "-verify_hostname",
                                   "localhost",
                                   "-ign_eof"};
  // A client certificate and key are passed only when the case names one.
  if (c.client_certificate != nullptr) {
    args.insert(args.end(), {"-cert", Certs().Cert(c.client_certificate), "-key",
                             Certs().Key(c.client_certificate)});
  }
  PeerProcess peer(args, "hello from s_client\n");
  LogCapture log;
  std::unique_ptr<CSocket> accepted(listener.Accept());
  // A refused client gives a null Accept result plus the generic failure line and the case's own
  // reason.
  if (!c.accepted) {
    EXPECT_EQ(nullptr, accepted);
    EXPECT_THAT(log.Text(), HasSubstr("SSLSocket::Accept - TLS handshake with 127.0.0.1 failed"));
    EXPECT_THAT(log.Text(), HasSubstr(c.logged));
    return;
  }
  ASSERT_NE(nullptr, accepted) << log.Text() << peer.Output();
  LimitWaits(*accepted);
  EXPECT_STREQ("127.0.0.1", accepted->GetIPAddr());
  std::string line;
  // 20 is the length of "hello from s_client\n": 5 + 1 + 4 + 1 + 8 + 1.
  EXPECT_EQ(20, accepted->ReadLine(line));
  EXPECT_EQ("hello from s_client\n", line);
  const char* pem = accepted->GetProperty("PeerCertificate");
  // With no client certificate sent, the property is absent rather than empty.
  if (c.client_certificate == nullptr) {
    EXPECT_EQ(nullptr, pem);
  } else {
    ASSERT_NE(nullptr, pem);
    EXPECT_EQ(ReadText(Certs().Cert(c.client_certificate)), pem);
    EXPECT_EQ(EndDate(Certs().Cert(c.client_certificate)),
              accepted->GetProperty("PeerCertExpires"));
  }
  // "reply from us" is 13 bytes.
  EXPECT_EQ(13, accepted->Write("reply from us"));
  // Closing ends the TLS stream, which lets s_client exit so WaitExit can return.
  accepted->Close();
  EXPECT_EQ(0, peer.WaitExit());
  EXPECT_THAT(peer.Output(), HasSubstr("reply from us"));
  // Shows that s_client accepted our certificate for localhost against the CA.
  EXPECT_THAT(peer.Output(), HasSubstr("Verification: OK"));
}

TEST_F(SSLSocketTest, ServerHandshakesWithOpensslClient) {
  const ServerCase cases[] = {
      {"0", nullptr, true, nullptr},   // no client certificate asked for
      {"1", "client", true, nullptr},  // asked for and verified
      {"1", nullptr, true, nullptr},   // asked for, not required
      {"3", nullptr, false, "peer did not return a certificate"},
      {"1", "rogue", false,
       "SSLSocket::Accept - X509 verification error : unable to get local issuer certificate."},
  };

  for (const ServerCase& c : cases) {
    SCOPED_TRACE(std::string("VerifyMode ") + c.verify_mode + " client " +
                 (c.client_certificate != nullptr ? c.client_certificate : "none"));
    // Each row runs in its own process so that its verify mode is the one the shared context is
    // built from.
    InFreshProcess([&] { ServeOpensslClient(c); });
  }
}

TEST_F(SSLSocketTest, JunkOrClosingPeersFailTheAcceptQuickly) {
  InFreshProcess([] {
    const SocketPropertyMap properties = TlsProperties("0");
    SSLSocket listener(CSocket::kNoDescriptor, Certs().Cert("server").c_str(), &properties);
    ASSERT_EQ(0, listener.Listen("127.0.0.1", 0));
    listener.SetTimeOut(SO_RCVTIMEO, sockettest::kWaitLimitMs);
    // Plain HTTP text, a short non-TLS byte string, and no bytes at all; each ends with the peer
    // closing.
    for (const char* junk : {"GET / HTTP/1.0\r\n\r\n", "\x16\x03\x01\x00\x05hello", ""}) {
      SCOPED_TRACE(junk);
      CSocket plain;
      LimitWaits(plain);
      ASSERT_EQ(0, plain.Connect("127.0.0.1", listener.GetLocalPort()));
      // The empty case writes nothing and only closes.
      if (*junk != '\0') {
        EXPECT_GT(plain.Write(junk), 0);
      }
      plain.Close();  // ends the stream; nothing more is coming
      LogCapture log;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(nullptr, listener.Accept());
      // Under three seconds shows Accept gives up at end of stream instead of waiting out the
      // receive timeout.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
      EXPECT_THAT(log.Text(), HasSubstr("SSLSocket::Accept - TLS handshake with 127.0.0.1 failed"));
    }
    // The listener still serves a proper client afterwards.
    PeerProcess peer({"openssl", "s_client", "-connect",
                      "127.0.0.1:" + std::to_string(listener.GetLocalPort()), "-ign_eof"},
                     "still here\n");
    // After three failed handshakes the same listener must still complete one with s_client.
    std::unique_ptr<CSocket> accepted(listener.Accept());
    ASSERT_NE(nullptr, accepted);
    LimitWaits(*accepted);
    std::string line;
    accepted->ReadLine(line);
    EXPECT_EQ("still here\n", line);
  });
}

// Both ends in this process share the context: the client presents the
// server certificate, which the CA vouches for, and checks 127.0.0.1.
TEST_F(SSLSocketTest, LinesBufferingAndResumptionBetweenOwnSockets) {
  InFreshProcess([] {
    Debug::SetDebugMode(1);
    // VerifyMode "3" on both ends: the server requires a client certificate, so the client
    // presents the server's own, which the CA signed and which covers 127.0.0.1.
    const SocketPropertyMap properties = TlsProperties("3");
    const std::string certificate = Certs().Cert("server");
    SSLSocket listener(CSocket::kNoDescriptor, certificate.c_str(), &properties);
    ASSERT_EQ(0, listener.Listen("127.0.0.1", 0));
    listener.SetTimeOut(SO_RCVTIMEO, sockettest::kWaitLimitMs);

    SSLSocket client(CSocket::kNoDescriptor, certificate.c_str(), &properties);
    // The client runs on its own thread because its handshake needs the Accept below running at
    // the same time; an ASSERT failure here only leaves the thread's lambda.
    std::thread talker([&] {
      ASSERT_EQ(1, client.Connect("127.0.0.1", listener.GetLocalPort()));
      LimitWaits(client);
      std::string line;
      for (const char* expected : {"one\r\n", "two\r\n", "three\r\n"}) {
        EXPECT_EQ(static_cast<int>(strlen(expected)), client.ReadLine(line));
        EXPECT_EQ(expected, line);
        if (std::string(expected) == "one\r\n") {
          // 12 is "two\r\n" (5) plus "three\r\n" (7); all 17 bytes were sent in one Write, so
          // after the first line the rest waits in the input buffer.
          EXPECT_EQ(12u, client.BufferedInputLength());  // the rest came in the same record
        }
      }
      // With output buffering on, the two Writes report their lengths (6 and 5) but the server
      // sees nothing until Flush returns their 11 bytes.
      client.SetBufferOutput(1);
      EXPECT_EQ(6, client.Write("alpha "));
      EXPECT_EQ(5, client.Write("beta\n"));
      // Reads keep going through TLS while output is held back.
      char buffer[16] = {};
      // The buffer form of ReadLine returns the 5 bytes of "four\n" and stores them NUL-terminated
      // in the 16-byte buffer.
      EXPECT_EQ(5, client.ReadLine(buffer, sizeof buffer));
      EXPECT_STREQ("four\n", buffer);
      EXPECT_EQ(11, client.Flush());
      client.Close();
      // Reconnecting the same client object lets the second connection resume the first's session;
      // the counts at the end depend on it.
      ASSERT_EQ(1, client.Connect("127.0.0.1", listener.GetLocalPort()));
      LimitWaits(client);
      // The server accepts the second connection and closes it at once, so ReadLine sees a clean
      // end and returns 0.
      EXPECT_EQ(0, client.ReadLine(line));  // the server closes cleanly
    });

    std::unique_ptr<CSocket> first(listener.Accept());
    ASSERT_NE(nullptr, first);
    LimitWaits(*first);
    EXPECT_EQ(ReadText(certificate), first->GetProperty("PeerCertificate"));
    // 17 is 5 + 5 + 7, the three lines sent together.
    EXPECT_EQ(17, first->Write("one\r\ntwo\r\nthree\r\n"));
    EXPECT_EQ(5, first->Write("four\n"));
    std::string line;
    // The server sees the held-back output as one 11-byte line after Flush.
    EXPECT_EQ(11, first->ReadLine(line));
    EXPECT_EQ("alpha beta\n", line);
    first->Close();
    std::unique_ptr<CSocket> second(listener.Accept());
    ASSERT_NE(nullptr, second);
    second->Close();
    // The join comes before the status printout, so both connections have finished when the
    // counters are read.
    talker.join();

    LogCapture log;
    client.PrintStatus(stdout);
    EXPECT_THAT(log.Text(), HasSubstr("   2 client connects (SSL_connect())"));
    EXPECT_THAT(log.Text(), HasSubstr("   2 server connects that finished"));
    // Both ends share the context and each counts the resumption.
    EXPECT_THAT(log.Text(), HasSubstr("   2 session cache hits"));
    EXPECT_THAT(log.Text(), HasSubstr("   0 session cache misses"));
  });
}

TEST_F(SSLSocketTest, ConcurrentFirstSocketsShareOneContext) {
  InFreshProcess([] {
    const SocketPropertyMap properties = TlsProperties("0");
    const std::string certificate = Certs().Cert("server");
    // Each thread writes only its own slot and the slots are read after every join, so no lock is
    // needed.
    std::vector<const void*> contexts(8, nullptr);
    std::vector<std::thread> makers;
    for (size_t i = 0; i < contexts.size(); ++i) {
      makers.emplace_back([&, i] {
        SSLSocket socket(CSocket::kNoDescriptor, certificate.c_str(), &properties);
        contexts[i] = socket.GetCTX();
      });
    }
    for (std::thread& maker : makers) maker.join();
    EXPECT_NE(nullptr, contexts[0]);
    // All eight threads must see one non-null context, even though they built their first sockets
    // at the same time.
    for (const void* context : contexts) EXPECT_EQ(contexts[0], context);
  });
}

TEST_F(SSLSocketTest, WritingAfterTheConnectionEndedFailsWithoutSigpipe) {
  InFreshProcess([] {
    const SocketPropertyMap properties = TlsProperties("0");
    SSLSocket listener(CSocket::kNoDescriptor, Certs().Cert("server").c_str(), &properties);
    ASSERT_EQ(0, listener.Listen("127.0.0.1", 0));
    listener.SetTimeOut(SO_RCVTIMEO, sockettest::kWaitLimitMs);
    SSLSocket client(CSocket::kNoDescriptor, Certs().Cert("server").c_str(), &properties);
    // Connect runs on another thread because its handshake needs Accept running on this one.
    std::thread connector(
        [&] { EXPECT_EQ(1, client.Connect("127.0.0.1", listener.GetLocalPort())); });
    std::unique_ptr<CSocket> accepted(listener.Accept());
    // The join comes before the ASSERT, since leaving the lambda with a joinable std::thread would
    // terminate the process.
    connector.join();
    ASSERT_NE(nullptr, accepted);
    // A send on a socket whose sending side is shut raises SIGPIPE unless
    // told not to; the write must fail instead.
    ASSERT_EQ(0, ::shutdown(static_cast<int>(client.GetFd()), SHUT_WR));
    // The write is expected to return -1 and the process to keep running.
    EXPECT_EQ(-1, client.Write("after the end", 13u));
  });
}

TEST_F(SSLSocketTest, SharedContextFailuresAreReportedAndTheContextKept) {
  struct Case {
    std::string certificate;
    std::string key;  // empty: the certificate file
    const char* password;
    int result;
    const char* logged;
  };
  // Rows: a file holding both certificate and key, a locked key with the right and the wrong
  // password, a missing certificate, and a key that does not match its certificate.
  const Case cases[] = {
      {Certs().Cert("combined"), "", nullptr, 1, nullptr},
      {Certs().Cert("locked"), Certs().Key("locked"), "open-sesame", 1, nullptr},
      {Certs().Cert("locked"), Certs().Key("locked"), "wrong", 0,
       "SSLSocket:: InitializeSSL - unable to set private key file: "},
      {Certs().Dir() + "/missing.pem", "", nullptr, 0,
       "SSLSocket:: InitializeSSL - unable to set certificate file: "},
      {Certs().Cert("server"), Certs().Key("client"), nullptr, 0,
       "SSLSocket:: InitializeSSL - Private key does not match the certificate public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate + " " + c.key);
    // A fresh process per row, so each InitializeSSL call is the first one in its process.
    InFreshProcess([&] {
      LogCapture log;
      // An empty key becomes null, which, per the field's comment, means the key is read from the
      // certificate file.
      const char* key = c.key.empty() ? nullptr : c.key.c_str();
      EXPECT_EQ(c.result,
                SSLSocket::InitializeSSL(c.certificate.c_str(), key, c.password,
                                         Certs().Dir().c_str(), 0, 23, "SSLv3", nullptr, nullptr));
      if (c.logged != nullptr) {
        EXPECT_THAT(log.Text(), HasSubstr(c.logged));
      }
      // Made once: a later call does not rebuild it, even after a failure.
      EXPECT_EQ(1, SSLSocket::InitializeSSL(Certs().Cert("server").c_str(), nullptr, nullptr,
                                            nullptr, 0, 23, nullptr, nullptr, nullptr));
      // Built without properties, this socket must still have a connection object, whichever row
      // came before.
      SSLSocket socket(CSocket::kNoDescriptor, c.certificate.c_str());
      EXPECT_TRUE(socket.IsSecure());
      EXPECT_NE(nullptr, socket.GetSSL());
    });
  }
}

TEST_F(SSLSocketTest, SocketWithoutContextRefusesToFallBackToPlainText) {
  InFreshProcess([] {
    // A certificate whose context cannot be made at all: no connection object.
    const SocketPropertyMap properties = TlsProperties("0");
    // Uninitializing first makes this socket the one that tries, and fails, to make the context.
    SSLSocket::UninitializeSSL();
    auto listener = MakeListener();
    SSLSocket first(CSocket::kNoDescriptor, (Certs().Dir() + "/missing.pem").c_str(), &properties);
    EXPECT_EQ(nullptr, first.GetSSL());
    LogCapture log;
    // The TCP connection is made, since the listener accepts it below, but the secure socket
    // refuses to go on and returns -1.
    EXPECT_EQ(-1, first.Connect("127.0.0.1", listener->GetLocalPort()));
    EXPECT_THAT(log.Text(), HasSubstr("not sending in the clear"));
    std::unique_ptr<CSocket> accepted(listener->Accept());
    ASSERT_NE(nullptr, accepted);
    LimitWaits(*accepted);
    EXPECT_EQ(-1, first.Write("secret", 6u));
    first.Close();
    // Nothing at all reaches the peer, neither from Connect nor from the refused Write.
    EXPECT_EQ("", ReadAll(*accepted));
  });
}

TEST_F(SSLSocketTest, KeyFileFollowsThePrivatePemConvention) {
  InFreshProcess([] {
    const std::string dir = Certs().Dir();
    struct Case {
      std::string certificate;
      std::string key;
    };
    // A certificate named stem.pem, in either letter case of the extension, takes its key from
    // stemPrivate.pem; with no companion file, or no extension, the certificate file is also the
    // key file.
    const Case cases[] = {
        {dir + "/server.pem", dir + "/serverPrivate.pem"},
        {dir + "/server.PEM", dir + "/serverPrivate.pem"},
        {dir + "/combined.pem", dir + "/combined.pem"},  // no combinedPrivate.pem
        {dir + "/noextension", dir + "/noextension"},
    };
    const SocketPropertyMap properties = TlsProperties("0");
    for (const Case& c : cases) {
      SSLSocket socket(CSocket::kNoDescriptor, c.certificate.c_str(), &properties);
      ASSERT_NE(nullptr, socket.GetPrivateKeyFile());
      EXPECT_EQ(c.key, socket.GetPrivateKeyFile());
      EXPECT_EQ(c.certificate, socket.GetCertificateFile());
    }
  });
}

TEST_F(SSLSocketTest, SocketWithoutCertificateIsPlainTcp) {
  auto listener = MakeListener();
  // Without a certificate the socket is not secure and has neither file name.
  SSLSocket client;
  LimitWaits(client);
  EXPECT_FALSE(client.IsSecure());
  EXPECT_EQ(nullptr, client.GetPrivateKeyFile());
  EXPECT_EQ(nullptr, client.GetCertificateFile());
  // Properties are stored and read regardless of case even on a plain socket.
  client.SetProperty("PeerCertificate", "stored text");
  EXPECT_STREQ("stored text", client.GetProperty("peercertificate"));
  // A plain connect reports success as 0.
  EXPECT_EQ(0, client.Connect("127.0.0.1", listener->GetLocalPort()));
  std::unique_ptr<CSocket> server(listener->Accept());
  ASSERT_NE(nullptr, server);
  LimitWaits(*server);
  EXPECT_EQ(10, client.Write("plain text"));
  // Closing lets ReadAll reach end of stream.
  client.Close();
  EXPECT_EQ("plain text", ReadAll(*server));
}

TEST_F(SSLSocketTest, SendCertificateWritesHeaderAndFileBytes) {
  const std::string file = Certs().Dir() + "/payload.der";
  // The length 17 is given explicitly because the text holds NUL bytes that would otherwise end it
  // early.
  const std::string payload("\x30\x82\x00\x00\x00binary\nbytes", 17);
  std::ofstream(file, std::ios::binary) << payload;
  struct Case {
    std::string path;
    bool ca;
    long result;
    std::string wire;
  };
  // The ca flag picks the content type; the result counts only the 17 file bytes, not the header;
  // a missing file returns 0 and sends nothing.
  const Case cases[] = {
      {file, true, 17,
       "HTTP/1.1 200 OK\nServer: Corvane Server/3.01\nContent-Type: "
       "application/x-x509-ca-cert\n\n" +
           payload},
      {file, false, 17,
       "HTTP/1.1 200 OK\nServer: Corvane Server/3.01\nContent-Type: "
       "application/x-x509-user-cert\n\n" +
           payload},
      {Certs().Dir() + "/absent.der", true, 0, ""},
  };
  // One listener serves every case; each case accepts its own connection.
  auto listener = MakeListener();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SSLSocket client;
    LimitWaits(client);
    ASSERT_EQ(0, client.Connect("127.0.0.1", listener->GetLocalPort()));
    std::unique_ptr<CSocket> server(listener->Accept());
    ASSERT_NE(nullptr, server);
    LimitWaits(*server);
    EXPECT_EQ(c.result, client.SendCertificate(c.path.c_str(), c.ca));
    client.Close();
    EXPECT_EQ(c.wire, ReadAll(*server));
  }
}

// A CA for "openssl ca" under <home>/ca, as ProcessSPKAC expects it.
void MakeSigningHome(const std::string& home) {
  // The config below points its dir at home/ca; index.txt must exist (it may be empty) and serial
  // holds the first serial number.
  std::filesystem::create_directories(home + "/ca/newcerts");
  std::filesystem::create_directories(home + "/certs");
  std::ofstream(home + "/ca/index.txt");
  std::ofstream(home + "/ca/serial") << "1000\n";
  // The policy requires only a commonName, and unique_subject = no lets the same subject be signed
  // more than once.
  std::ofstream(home + "/ca/portico.conf")
      << "[ca]\ndefault_ca = test_ca\n[test_ca]\ndir = " << home
      << "/ca\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/newcerts\n"
      << "certificate = " << Certs().Cert("ca") << "\nprivate_key = " << Certs().Dir()
      << "/ca.key\nserial = $dir/serial\ndefault_md = sha256\ndefault_days = 30\n"
      << "policy = anything\nunique_subject = no\n[anything]\ncommonName = supplied\n";
}

TEST_F(SSLSocketTest, ProcessSpkacSignsTheRequestAndSendsTheCertificate) {
  InFreshProcess([] {
    const std::string home = Certs().Dir() + "/signing-home";
    MakeSigningHome(home);
    // Makes a signed public-key-and-challenge request from the client key; its output is written
    // to the request file after a CN line.
    PeerProcess spkac({"openssl", "spkac", "-key", Certs().Key("client"), "-challenge", "hi",
                       "-digest", "sha256"});
    ASSERT_EQ(0, spkac.WaitExit());
    // The request file and the checked file names below are relative, so they resolve in the
    // certificate folder.
    ASSERT_EQ(0, ::chdir(Certs().Dir().c_str()));
    std::ofstream("request.spkac") << "CN=Spkac User\n" << spkac.Output();

    SocketPropertyMap properties = TlsProperties("0");
    // HomeDir is overridden so the context keeps the signing home made above.
    properties["HomeDir"] = home;
    SSLSocket secure(CSocket::kNoDescriptor, Certs().Cert("server").c_str(), &properties);
    ASSERT_TRUE(secure.IsSecure());  // made the context, which keeps the home directory

    auto listener = MakeListener();
    // A plain socket, so the server reads exactly the bytes ProcessSPKAC sends.
    SSLSocket client;  // plain: the bytes are checked as sent
    LimitWaits(client);
    ASSERT_EQ(0, client.Connect("127.0.0.1", listener->GetLocalPort()));
    std::unique_ptr<CSocket> server(listener->Accept());
    ASSERT_NE(nullptr, server);
    LimitWaits(*server);

    LogCapture log;
    // Each name must be refused; the log shows that a refusal message appears and that the name
    // holding ';' reaches the signing step naming home, yet no file named pwned may appear.
    for (const char* hostile : {"-out", "../request.spkac", "none;touch pwned", ""}) {
      EXPECT_FALSE(client.ProcessSPKAC(hostile)) << hostile;
    }
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_THAT(log.Text(), HasSubstr("SSLSocket::ProcessSPKAC - refused request file name"));
    EXPECT_THAT(log.Text(), HasSubstr("signing none;touch pwned with " + home));

    ASSERT_TRUE(client.ProcessSPKAC("request.spkac")) << log.Text();
    client.Close();
    // The issued certificate is read from the certs folder under home, named after the request
    // file with .tmp added.
    const std::string issued = ReadText(home + "/certs/request.spkac.tmp");
    ASSERT_FALSE(issued.empty());
    // The wire must carry the user-certificate header followed by exactly the issued file.
    EXPECT_EQ(
        "HTTP/1.1 200 OK\nServer: Corvane Server/3.01\nContent-Type: "
        "application/x-x509-user-cert\n\n" +
            issued,
        ReadAll(*server));
    // The subject must come from the request's CN line and the issuer from the test CA.
    PeerProcess x509({"openssl", "x509", "-inform", "DER", "-noout", "-subject", "-issuer", "-in",
                      home + "/certs/request.spkac.tmp"});
    EXPECT_EQ(0, x509.WaitExit());
    EXPECT_THAT(x509.Output(), HasSubstr("CN = Spkac User"));
    EXPECT_THAT(x509.Output(), HasSubstr("CN = Corvane Test CA"));

    // Without a home directory given, $CORVANE names it.
    const std::string elsewhere = Certs().Dir() + "/no-such-home";
    // The environment variable set here supplies the home when InitializeSSL gets none.
    ASSERT_EQ(0, ::setenv("CORVANE", elsewhere.c_str(), 1));
    EXPECT_EQ(1, SSLSocket::InitializeSSL(nullptr, nullptr, nullptr, nullptr, 0, 23, nullptr,
                                          nullptr, nullptr));
    // The signing config is now sought under that directory, where none exists, so ProcessSPKAC
    // fails and logs the config path.
    EXPECT_FALSE(client.ProcessSPKAC("request.spkac"));
    EXPECT_THAT(log.Text(), HasSubstr("with " + elsewhere + "/ca/portico.conf failed"));
  });
}

}  // namespace
