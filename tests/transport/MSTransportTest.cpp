// Tests of MSTransport and its SOAP connector against in-process servers, nginx and tinyproxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/SoapConnector.h"
#include "transport/ComTransportTestSupport.h"
#include "transport/MSTransport.h"
#include "transport/TransportTestSupport.h"
#include "wirelane/http/HttpPeerServers.h"
#include "wirelane/http/ScriptedHttpServer.h"
#include "wirelane/sockets/SocketTestSupport.h"

namespace {

using httptest::Request;
using httptest::Response;
using httptest::ScriptedServer;
using testing::HasSubstr;
using testing::Not;
using transporttest::Made;

// Sends body to url; the reply with its reported length, or "<null>".
std::string Post(Made& made, const std::string& url, const std::string& body = "<e/>",
                 const char* certificate = nullptr) {
  unsigned long length = body.size();
  // MSTransport ignores the method argument. The checks below always see POST.
  const char* reply = made->Send(url.c_str(), "IGNORED", body.data(), &length, certificate);
  // Uses the reported length so that replies containing zero bytes stay whole.
  return reply != nullptr ? std::string(reply, length) : "<null>";
}

TEST(MSTransportTest, PostsXmlWithTheQuotedSoapAction) {
  ScriptedServer server([](int, const Request& request) {
    return Response("200 OK", "Content-Type: text/xml\r\n",
                    request.Line() + "|" + request.Field("SOAPAction") + "|" +
                        request.Field("Content-Type") + "|" + request.body);
  });
  Made made(1);
  // The connector's class is registered, so the transport was able to create it.
  ASSERT_TRUE(dynamic_cast<MSTransport*>(made.transport)->HasConnector());
  made->AddHeader("soapaction", "urn:x#Op");
  // The Content-Type is the connector's fixed text/xml with a utf-8 charset, whatever the caller
  // asks for.
  EXPECT_EQ("POST /svc HTTP/1.1|\"urn:x#Op\"|text/xml; charset=utf-8|<e/>",
            Post(made, server.Url("/svc")));
  made->AddHeader("SOAPAction", "\"urn:y\"");
  // Only length bytes of the body travel, zero bytes included.
  const std::string body("<a>\0</a>trailing", 8);
  unsigned long length = body.size();
  const char* reply =
      made->Send(server.Url("/svc").c_str(), nullptr, body.data(), &length, nullptr);
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ("POST /svc HTTP/1.1|\"urn:y\"|text/xml; charset=utf-8|" + body,
            std::string(reply, length));
  // A null body carries nothing whatever its length says.
  length = 100;
  reply = made->Send(server.Url("/svc").c_str(), nullptr, nullptr, &length, nullptr);
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ("POST /svc HTTP/1.1|\"urn:y\"|text/xml; charset=utf-8|", std::string(reply, length));
}

TEST(MSTransportTest, UnknownPropertiesAndLineBreaksAreRefused) {
  ScriptedServer server(
      [](int, const Request& request) { return Response("200 OK", "", request.header); });
  Made made(1);
  sockettest::LogCapture log;
  made->AddHeader("X-Custom", "v");
  made->AddHeader("SOAPAction", "urn:a\r\nInjected: yes");
  // Both refused headers are logged, and neither reaches the request the server echoes.
  const std::string header = Post(made, server.Url("/"));
  EXPECT_THAT(header, Not(HasSubstr("Injected")));
  EXPECT_THAT(header, Not(HasSubstr("X-Custom")));
  EXPECT_THAT(log.Text(), HasSubstr("connector property X-Custom refused"));
  EXPECT_THAT(log.Text(), HasSubstr("header SOAPAction refused"));
}

TEST(MSTransportTest, MissingClassFailsEverySendWithItsMessage) {
  // Created before the class is hidden. The transport made after MissingClass finds no connector.
  Made registered(1);
  comtest::MissingClass missing(corvane::platform::kSoapConnectorProgId,
                                corvane::platform::kSoapConnectorClassId);
  sockettest::LogCapture log;
  Made made(1);
  ASSERT_NE(nullptr, made.transport);
  EXPECT_FALSE(dynamic_cast<MSTransport*>(made.transport)->HasConnector());
  made->SetProxy("127.0.0.1", 3128, "u", "p");
  made->AddHeader("SOAPAction", "x");
  unsigned long length = 3;
  EXPECT_EQ(nullptr, made->Send("http://127.0.0.1:9/", nullptr, "abc", &length, nullptr));
  // Send fails before touching the length, so it keeps the body's 3.
  EXPECT_EQ(3u, length);
  EXPECT_THAT(log.Text(),
              HasSubstr("MSTransport::SendMessage - MS Connector is not created, please "
                        "make sure the connector is installed."));
}

TEST(MSTransportTest, FailuresNameTheEndPointAndTheCode) {
  Made made(1);
  sockettest::LogCapture log;
  // Each failure logs the end point followed by a code in hexadecimal, and the code differs by
  // where the send failed.
  EXPECT_EQ("<null>", Post(made, "mailto:x@y"));
  EXPECT_THAT(log.Text(), HasSubstr("Error connecting to end point: mailto:x@y. 800a1391"));
  // A port with no listener, so the connection is made and the send then fails.
  const std::string url = "http://127.0.0.1:" + std::to_string(tlstest::FreePort()) + "/";
  EXPECT_EQ("<null>", Post(made, url));
  EXPECT_THAT(log.Text(), HasSubstr("Error sending SOAP request to " + url + ". 800a1392"));
  // A certificate name that cannot be found fails the https send with its own code.
  EXPECT_EQ("<null>", Post(made, "https://127.0.0.1:9/", "<e/>", "no-such-certificate"));
  EXPECT_THAT(log.Text(), HasSubstr(". 80092004"));
}

class MSNginxTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx_.Ready());
    std::filesystem::create_directories(nginx_.Root() + "/bin");
    // 2048 + 2048 + 100 bytes: three reads of the reply stream.
    for (int i = 0; i < 4196; ++i) binary_ += static_cast<char>(i * 13 % 256);
    // Binary mode writes the bytes unchanged on every platform.
    std::ofstream(nginx_.Root() + "/bin/reply.bin", std::ios::binary) << binary_;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.PlainPort()) + path;
  }

  // Nginx is configured with the locations these tests use: /fault, /echo and /bin.
  peertest::Nginx nginx_{comtest::CarrierLocations()};
  std::string binary_;
};

TEST_F(MSNginxTest, SoapFaultWith500IsTheReply) {
  Made made(1);
  // Nginx answers with a 500 and a SOAP fault. The fault body is still returned as the reply
  // instead of a failure.
  const std::string reply = Post(made, Url("/fault"));
  EXPECT_THAT(reply, HasSubstr("<faultstring>no such action</faultstring>"));
}

TEST_F(MSNginxTest, ReplyKeepsEveryByteAndItsLength) {
  Made made(1);
  // All 4196 bytes come back, zero bytes included, which shows the length is taken from the stream
  // rather than from the text.
  EXPECT_EQ(binary_, Post(made, Url("/bin/reply.bin")));
  // Each send replaces the reply.
  EXPECT_THAT(Post(made, Url("/echo")), HasSubstr("method=POST"));
  made->Clear();
}

// An https send sets UseSSL; the http send after it must not keep it.
TEST_F(MSNginxTest, UseSslIsSetOnEverySend) {
  // Trusting the test CA lets the https send verify nginx.
  comtest::ScopedEnv trust("SSL_CERT_FILE", tlstest::TestCertificates::Get().Cert("ca").c_str());
  Made made(1);
  made->AddHeader("SOAPAction", "urn:s");
  EXPECT_THAT(Post(made, "HTTPS://127.0.0.1:" + std::to_string(nginx_.TlsPort()) + "/echo"),
              HasSubstr("action=\"urn:s\" type=text/xml; charset=utf-8"));
  EXPECT_THAT(Post(made, Url("/echo")), HasSubstr("method=POST"));
  const std::string log = nginx_.AccessLog();
  // The access log entries start with the listener port, which shows one request reached each
  // listener.
  EXPECT_THAT(log, HasSubstr(std::to_string(nginx_.TlsPort()) + " POST /echo"));
  EXPECT_THAT(log, HasSubstr(std::to_string(nginx_.PlainPort()) + " POST /echo"));
}

TEST_F(MSNginxTest, ProxyWithCredentials) {
  ASSERT_TRUE(peertest::TinyProxy::Installed());
  peertest::TinyProxy proxy({}, "puser", "ppass");
  ASSERT_TRUE(proxy.Ready());
  Made made(1);
  // The proxy demands these credentials, so the request goes through only if they are passed on.
  made->SetProxy("127.0.0.1", static_cast<short>(proxy.Port()), "puser", "ppass");
  EXPECT_THAT(Post(made, Url("/echo")), HasSubstr("method=POST"));
  // The proxy's log shows the request went through it.
  EXPECT_THAT(proxy.Log(), HasSubstr("/echo"));
}

// The certificate argument names a client certificate in the certificate
// folder, presented over https only.
TEST(MSTransportTest, ClientCertificateNameFromTheCertificateFolder) {
  const tlstest::TestCertificates& certs = tlstest::TestCertificates::Get();
  // Verification is optional, so a client without a certificate still gets an answer, with
  // verify=NONE.
  peertest::Nginx nginx("    ssl_verify_client optional;\n    ssl_client_certificate " +
                        certs.Cert("ca") +
                        ";\n    location = /whoami { return 200 "
                        "'verify=$ssl_client_verify dn=$ssl_client_s_dn'; }\n");
  ASSERT_TRUE(nginx.Ready());
  testsupport::TempFolder folder("corvane-certs");
  // The name passed to Send, "partner", is looked up as partner.pem and partner.key in the folder
  // named by CORVANE_CERTS.
  std::filesystem::copy_file(certs.Cert("client"), folder.Path() + "/partner.pem");
  std::filesystem::copy_file(certs.Key("client"), folder.Path() + "/partner.key");
  comtest::ScopedEnv trust("SSL_CERT_FILE", certs.Cert("ca").c_str());
  comtest::ScopedEnv store("CORVANE_CERTS", folder.Path().c_str());
  const std::string url = "https://127.0.0.1:" + std::to_string(nginx.TlsPort()) + "/whoami";
  Made made(1);
  EXPECT_THAT(Post(made, url, "<e/>", "partner"),
              HasSubstr("verify=SUCCESS dn=CN=Corvane Test Client"));
  Made anonymous(1);
  // A transport given no certificate name presents none.
  EXPECT_THAT(Post(anonymous, url), HasSubstr("verify=NONE"));
}

TEST(SoapConnectorTest, PropertiesStreamsAndOrderOfCalls) {
  namespace p = corvane::platform;
  using corvane::platform::OwnedBstr;
  using corvane::platform::Variant;
  Made registered(1);
  void* object = nullptr;
  // The Made above registers the class that CreateComObject needs.
  ASSERT_EQ(S_OK, p::CreateComObject(p::kSoapConnectorProgId, &object));
  auto* connector = static_cast<p::ISoapConnector*>(object);
  Variant port, text, flag, read;
  p::VariantFromInt(-1, port.get());  // what a signed 16-bit 65535 looks like
  p::VariantFromUtf8("a\r\nb", text.get());
  p::VariantFromBool(true, flag.get());
  // The name is matched without regard to case. The stored port reads back as the unsigned 65535.
  EXPECT_EQ(S_OK, connector->put_Property(OwnedBstr("proxyport").get(), *port));
  EXPECT_EQ(S_OK, connector->get_Property(OwnedBstr("ProxyPort").get(), read.get()));
  EXPECT_EQ(65535, (*read).lVal);
  EXPECT_EQ(p::kSoapUnknownProperty, connector->put_Property(OwnedBstr("Nope").get(), *flag));
  // SoapAction text containing a line break is refused.
  EXPECT_EQ(E_INVALIDARG, connector->put_Property(OwnedBstr("SoapAction").get(), *text));
  // The same text given for UseSSL is refused as well.
  EXPECT_EQ(E_INVALIDARG, connector->put_Property(OwnedBstr("UseSSL").get(), *text));
  EXPECT_EQ(p::kSoapBadEndPoint, connector->EndMessage());  // before Connect
  EXPECT_EQ(p::kSoapBadEndPoint, connector->Connect());     // no end point yet
  EXPECT_EQ(corvane::platform::E_NOTIMPL, connector->BeginMessageWSDL());
  p::ISequentialStream* in = nullptr;
  p::ISequentialStream* out = nullptr;
  ASSERT_EQ(S_OK, connector->get_InputStream(&in));
  ASSERT_EQ(S_OK, connector->get_OutputStream(&out));
  char byte = 0;
  unsigned long count = 9;
  // The input stream does not support reading. It still sets the count to zero, replacing the 9 it
  // was given.
  EXPECT_EQ(corvane::platform::E_NOTIMPL, in->Read(&byte, 1, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(corvane::platform::E_NOTIMPL, out->Write("x", 1, &count));
  // The output stream holds the reply, and before any message it reads back zero bytes.
  EXPECT_EQ(S_OK, out->Read(&byte, 1, &count));  // an empty reply
  EXPECT_EQ(0u, count);
  // Each interface obtained is released once, with the connector released last.
  in->Release();
  out->Release();
  connector->Release();
}

TEST(SoapConnectorTest, OperationsKeepThePublishedSlotOrder) {
  using C = corvane::platform::ISoapConnector;
  // Under the Itanium C++ ABI, a pointer to a virtual member holds its vtable byte offset plus
  // one. On a 64-bit build, slot 7 is stored as 57, and (57 - 1) / 8 gives 7.
  const auto slot = [](auto member) {
    std::ptrdiff_t representation[2];
    // The assert stops the build when a member pointer is not two words wide, because the decoding
    // below depends on that layout.
    static_assert(sizeof member == sizeof representation);
    std::memcpy(representation, &member, sizeof member);
    return (representation[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
  };
  // These slot numbers must match the published interface layout, so callers using that layout
  // reach the right method.
  EXPECT_EQ(7, slot(&C::get_InputStream));
  EXPECT_EQ(8, slot(&C::get_OutputStream));
  EXPECT_EQ(10, slot(&C::put_Property));
  EXPECT_EQ(11, slot(&C::Connect));
  EXPECT_EQ(13, slot(&C::BeginMessage));
  EXPECT_EQ(14, slot(&C::EndMessage));
  using S = corvane::platform::ISequentialStream;
  // Read sits in slot 3, which means three virtual slots come before it in the stream interface.
  EXPECT_EQ(3, slot(&S::Read));
  EXPECT_EQ(4, slot(&S::Write));
}

}  // namespace
