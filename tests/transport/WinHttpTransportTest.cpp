// Tests of WinHttpTransport and its request object against in-process servers, nginx, Apache and
// tinyproxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/ComVariant.h"
#include "platform/WinHttpRequest.h"
#include "transport/ComTransportTestSupport.h"
#include "transport/TransportTestSupport.h"
#include "transport/WinHttpTransport.h"
#include "wirelane/http/HttpPeerServers.h"
#include "wirelane/http/ScriptedHttpServer.h"
#include "wirelane/sockets/SocketTestSupport.h"

namespace {

using corvane::platform::IWinHttpRequest;
using corvane::platform::OwnedBstr;
using corvane::platform::Variant;
using httptest::Request;
using httptest::Response;
using httptest::ScriptedServer;
using testing::HasSubstr;
using testing::Not;
using transporttest::Made;

// The reply is copied by length so that bytes after an embedded NUL survive for binary bodies. A
// null reply becomes "<null>" so failures compare as strings. Requests default to GET with no
// body.
std::string Send(Made& made, const std::string& url, const char* method = "GET",
                 const char* body = nullptr) {
  unsigned long length = 0;
  const char* reply = made->Send(url.c_str(), method, body, &length, nullptr);
  return reply != nullptr ? std::string(reply, length) : "<null>";
}

// A server answering each request with its index, method, SOAPAction and body.
std::string Echo(int index, const Request& request) {
  // The method is the request line up to its first space. For example, the first POST below yields
  // "[0 POST \"urn:a\" text/xml <body>]", and the quotes show the transport sends SOAPAction
  // quoted.
  return Response("200 OK", "Content-Type: text/plain\r\n",
                  "[" + std::to_string(index) + " " +
                      request.Line().substr(0, request.Line().find(' ')) + " " +
                      request.Field("SOAPAction") + " " + request.Field("Content-Type") + " " +
                      request.body + "]");
}

TEST(WinHttpTransportTest, HeadersBodyAndAppendedReplies) {
  ScriptedServer server(Echo);
  Made made(6);
  ASSERT_TRUE(dynamic_cast<WinHttpTransport*>(made.transport)->HasRequestObject());
  // The lower-case name reaches the server as SOAPAction, wrapped in quotes. A null header name is
  // skipped.
  made->AddHeader("soapaction", "urn:a");
  made->AddHeader("Content-Type", "text/xml");
  made->AddHeader(nullptr, "ignored");
  // The non-ASCII body bytes must arrive unchanged.
  EXPECT_EQ("[0 POST \"urn:a\" text/xml <\xC3\xA9/>]",
            Send(made, server.Url("/one"), "POST", "<\xC3\xA9/>"));
  // Without Clear the second reply follows the first; the headers stay.
  EXPECT_EQ("[0 POST \"urn:a\" text/xml <\xC3\xA9/>][1 GET \"urn:a\" text/xml ]",
            Send(made, server.Url("/two")));
  // Clear empties the collected reply and the headers. A value already in quotes is not quoted
  // again, and a PUT body with no Content-Type gets "text/plain; charset=UTF-8".
  made->Clear();
  made->AddHeader("SOAPAction", "\"urn:quoted\"");
  EXPECT_EQ("[2 PUT \"urn:quoted\" text/plain; charset=UTF-8 x]",
            Send(made, server.Url("/three"), "PUT", "x"));
  ASSERT_EQ(3u, server.Requests().size());
  // The third request no longer carries the text/xml header dropped by Clear.
  EXPECT_THAT(server.Requests()[2].header, Not(HasSubstr("text/xml")));
}

TEST(WinHttpTransportTest, HeadersWithLineBreaksAreRefused) {
  ScriptedServer server(Echo);
  Made made(6);
  sockettest::LogCapture log;
  // A CR LF in the value or in the name refuses that header and logs it. The send still goes out
  // with only X-Fine.
  made->AddHeader("X-Split", "a\r\nInjected: yes");
  made->AddHeader("X-Bad\r\nInjected", "b");
  made->AddHeader("X-Fine", "c");
  EXPECT_NE("<null>", Send(made, server.Url("/")));
  const std::string header = server.Requests().at(0).header;
  EXPECT_THAT(header, Not(HasSubstr("Injected")));
  EXPECT_THAT(header, HasSubstr("X-Fine: c"));
  EXPECT_THAT(log.Text(), HasSubstr("header X-Split refused"));
}

TEST(WinHttpTransportTest, MissingClassFailsEverySendWithItsMessage) {
  Made registered(6);  // the first transport registers the class
  // While missing lives, the request class cannot be created.
  comtest::MissingClass missing(corvane::platform::kWinHttpRequestProgId,
                                corvane::platform::kWinHttpRequestClassId);
  sockettest::LogCapture log;
  // The transport is still built, without its request object. SetProxy must not fail, and every
  // Send answers null.
  Made made(6);
  ASSERT_NE(nullptr, made.transport);
  EXPECT_FALSE(dynamic_cast<WinHttpTransport*>(made.transport)->HasRequestObject());
  made->SetProxy("127.0.0.1", 3128, "u", "p");
  EXPECT_EQ("<null>", Send(made, "http://127.0.0.1:9/"));
  EXPECT_EQ("<null>", Send(made, "http://127.0.0.1:9/"));
  const std::string text = log.Text();
  const std::string line =
      "WinHttp Request object is not created, please make sure the connector is installed.";
  // Different first and last positions mean the message was logged at least twice, once for each
  // of the two sends.
  EXPECT_NE(text.find(line), text.rfind(line));  // once per send
}

TEST(WinHttpTransportTest, FailuresNameTheEndPointAndTheCode) {
  Made made(6);
  sockettest::LogCapture log;
  // An ftp URL fails at the connect stage; the log names the URL and the error code.
  EXPECT_EQ("<null>", Send(made, "ftp://127.0.0.1/x"));
  EXPECT_THAT(log.Text(), HasSubstr("Error connecting to end point: ftp://127.0.0.1/x. 80072ee6"));
  // Nothing listens on the port FreePort gives, so this request fails at the send stage.
  const int closed = tlstest::FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/";
  EXPECT_EQ("<null>", Send(made, url));
  EXPECT_THAT(log.Text(), HasSubstr("Error sending request to end point: " + url + ". 80072efd"));
}

// SetUp stores a plain-text password for alice, a /basic folder for the challenged file, and a
// binary file under /bin.
class WinHttpNginxTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx_.Ready());
    std::ofstream(nginx_.Dir() + "/htpasswd") << "alice:{PLAIN}secret\n";
    std::filesystem::create_directories(nginx_.Root() + "/basic");
    std::filesystem::create_directories(nginx_.Root() + "/bin");
    std::ofstream(nginx_.Root() + "/basic/ok.txt") << "inside\n";
    // Builds 5000 bytes from i * 7 % 256. Because 7 and 256 share no factor, each run of 256
    // indices covers every byte value, NUL included; for example, i = 37 gives 259 % 256 = 3.
    for (int i = 0; i < 5000; ++i) binary_ += static_cast<char>(i * 7 % 256);
    std::ofstream(nginx_.Root() + "/bin/all.bin", std::ios::binary) << binary_;
  }
  // Plain and TLS URLs on the loopback for the two nginx ports.
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.PlainPort()) + path;
  }
  std::string TlsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(nginx_.TlsPort()) + path;
  }

  peertest::Nginx nginx_{comtest::CarrierLocations()};
  std::string binary_;
};

TEST_F(WinHttpNginxTest, RedirectsCookiesAndBinaryBodies) {
  Made made(6);
  // The redirect chain from /hop3 is followed to a page that reports method=GET.
  EXPECT_THAT(Send(made, Url("/hop3")), HasSubstr("method=GET"));
  made->Clear();
  // The cookie set by /setcookie is sent back to /echo after Clear, so Clear does not empty the
  // cookie store.
  EXPECT_THAT(Send(made, Url("/setcookie")), HasSubstr("cookie=session=abc123"));
  made->Clear();
  EXPECT_THAT(Send(made, Url("/echo")), HasSubstr("cookie=session=abc123"));
  made->Clear();
  // The whole binary body comes back byte for byte.
  EXPECT_EQ(binary_, Send(made, Url("/bin/all.bin")));
  // A 404 page is a reply like any other.
  made->Clear();
  EXPECT_THAT(Send(made, Url("/bin/none")), HasSubstr("404 Not Found"));
}

TEST_F(WinHttpNginxTest, BasicCredentialsOnlyWhenChallenged) {
  Made made(6);
  // With a null host, SetProxy stores server credentials rather than proxy settings.
  made->SetProxy(nullptr, 0, "alice", "secret");  // no host: server credentials
  EXPECT_EQ("inside\n", Send(made, Url("/basic/ok.txt")));
  const std::string log = nginx_.AccessLog();
  // The access log shows the first request with no Authorization and a second one with Basic
  // credentials, so they are sent only after the 401 challenge.
  EXPECT_THAT(log, HasSubstr("GET /basic/ok.txt HTTP/1.1|auth=-|"));
  EXPECT_THAT(log, HasSubstr("GET /basic/ok.txt HTTP/1.1|auth=Basic YWxpY2U6c2VjcmV0|"));
  Made wrong(6);
  wrong->SetProxy(nullptr, 0, "alice", "guess");
  // A wrong password yields the server's 401 page as the reply, not null.
  EXPECT_THAT(Send(wrong, Url("/basic/ok.txt")), HasSubstr("401 Authorization Required"));
}

TEST_F(WinHttpNginxTest, NeverFromHttpsDownToHttp) {
  // SSL_CERT_FILE points at the test CA so the TLS certificate verifies; the ScopedEnv restores it
  // afterwards.
  comtest::ScopedEnv trust("SSL_CERT_FILE", tlstest::TestCertificates::Get().Cert("ca").c_str());
  Made made(6);
  EXPECT_THAT(Send(made, TlsUrl("/hop1")), HasSubstr("method=GET"));
  made->Clear();
  // A redirect from https to http is not followed: the 302 page itself is the reply, and the plain
  // port never sees GET /echo.
  EXPECT_THAT(Send(made, TlsUrl("/down")), HasSubstr("302 Found"));
  EXPECT_THAT(nginx_.AccessLog(),
              Not(HasSubstr(std::to_string(nginx_.PlainPort()) + " GET /echo")));
}

// Server credentials are for the origin the request was opened on: a
// redirect to another server that challenges gets none.
TEST(WinHttpTransportTest, CredentialsStayWithTheOriginalHost) {
  // This server challenges every request with Basic and answers "denied".
  ScriptedServer other([](int, const Request&) {
    return Response("401 Unauthorized", "WWW-Authenticate: Basic realm=\"other\"\r\n", "denied");
  });
  // An nginx with one location that redirects /away to the other server.
  peertest::Nginx away("    location = /away { return 302 " + other.Url("/taken") + "; }\n");
  Made made(6);
  made->SetProxy(nullptr, 0, "alice", "secret");
  // The redirected request reaches the other server. Its 401 reply comes back, and none of its
  // requests carried an Authorization field.
  EXPECT_EQ("denied", Send(made, "http://127.0.0.1:" + std::to_string(away.PlainPort()) + "/away"));
  ASSERT_FALSE(other.Requests().empty());
  for (const Request& request : other.Requests())
    EXPECT_EQ("<none>", request.Field("Authorization"));
}

TEST_F(WinHttpNginxTest, DigestCredentialsAgainstApache) {
  // Digest needs Apache installed; the transport must answer Apache's Digest challenge with the
  // server credentials given through SetProxy.
  ASSERT_TRUE(peertest::DigestApache::Installed());
  peertest::DigestApache apache;
  ASSERT_TRUE(apache.Ready());
  Made made(6);
  made->SetProxy(nullptr, 0, peertest::DigestApache::kUser, peertest::DigestApache::kPassword);
  EXPECT_EQ("the secret\n", Send(made, "http://127.0.0.1:" + std::to_string(apache.Port()) +
                                           "/private/secret.txt"));
}

// tinyproxy listens on an ephemeral port, which as a signed 16-bit number is
// usually negative: the port must still be read as the unsigned one.
TEST_F(WinHttpNginxTest, ProxyWithCredentials) {
  ASSERT_TRUE(peertest::TinyProxy::Installed());
  peertest::TinyProxy proxy({}, "puser", "ppass");
  ASSERT_TRUE(proxy.Ready());
  Made made(6);
  // The cast mirrors a host passing the port as a signed short. The request must still reach
  // tinyproxy, whose log records /echo.
  made->SetProxy("127.0.0.1", static_cast<short>(proxy.Port()), "puser", "ppass");
  EXPECT_THAT(Send(made, Url("/echo")), HasSubstr("method=GET"));
  EXPECT_THAT(proxy.Log(), HasSubstr("/echo"));
  Made refused(6);
  refused->SetProxy("127.0.0.1", static_cast<short>(proxy.Port()), "puser", "wrong");
  // With the wrong proxy password, the proxy refuses and no echo page comes back.
  EXPECT_THAT(Send(refused, Url("/echo")), Not(HasSubstr("method=GET")));
}

// The object itself: options, the bypass list, the slot order.
IWinHttpRequest* MakeObject() {
  // Making and dropping a kind 6 transport registers the class. The object is then created
  // directly by class id, and the caller owns that reference.
  Made registered(6);
  void* object = nullptr;
  EXPECT_EQ(S_OK,
            corvane::platform::CreateComObject(corvane::platform::kWinHttpRequestClassId, &object));
  return static_cast<IWinHttpRequest*>(object);
}

struct Released {
  // Lets Object release the reference when it goes out of scope.
  void operator()(IWinHttpRequest* request) const { request->Release(); }
};
using Object = std::unique_ptr<IWinHttpRequest, Released>;

// Default Variants serve as the async flag and the body. A failed Open is returned without
// sending.
HRESULT OpenAndSend(IWinHttpRequest& request, const std::string& url) {
  Variant async;
  if (HRESULT opened = request.Open(OwnedBstr("GET").get(), OwnedBstr(url).get(), *async);
      Failed(opened))
    return opened;
  Variant none;
  return request.Send(*none);
}

TEST_F(WinHttpNginxTest, ObjectRedirectLimitStatusAndHeaders) {
  Object request(MakeObject());
  ASSERT_NE(nullptr, request);
  Variant limit;
  corvane::platform::VariantFromInt(2, limit.get());
  // With at most two automatic redirects, the /hop3 chain stops at a 302 status.
  EXPECT_EQ(S_OK, request->put_Option(corvane::platform::kOptionMaxAutomaticRedirects, *limit));
  ASSERT_EQ(S_OK, OpenAndSend(*request, Url("/hop3")));
  long status = 0;
  EXPECT_EQ(S_OK, request->get_Status(&status));
  EXPECT_EQ(302, status);
  OwnedBstr location;
  // Location header names are matched without regard to case, and the answer points on to /echo.
  EXPECT_EQ(S_OK, request->GetResponseHeader(OwnedBstr("location").get(), location.out()));
  EXPECT_THAT(location.Utf8(), HasSubstr("/echo"));
  OwnedBstr missing;
  // An absent header has its own error code.
  EXPECT_EQ(corvane::platform::kWinHttpHeaderNotFound,
            request->GetResponseHeader(OwnedBstr("X-None").get(), missing.out()));
  Variant url;
  EXPECT_EQ(S_OK, request->get_Option(corvane::platform::kOptionUrl, url.get()));
  // After the two followed redirects, the object's URL is /hop1, the page whose 302 was returned
  // instead of followed.
  EXPECT_EQ(Url("/hop1"), corvane::platform::Utf8FromBstr((*url).bstrVal));

  // The same object can be opened and sent again; the second request gets a 200.
  ASSERT_EQ(S_OK, OpenAndSend(*request, Url("/echo")));
  OwnedBstr text;
  EXPECT_EQ(S_OK, request->get_StatusText(text.out()));
  EXPECT_EQ("OK", text.Utf8());
}

TEST_F(WinHttpNginxTest, ObjectBypassListSkipsTheProxy) {
  Object request(MakeObject());
  ASSERT_NE(nullptr, request);
  // The proxy points at a port where nothing listens, so any request that goes through it cannot
  // connect.
  const std::string dead = "127.0.0.1:" + std::to_string(tlstest::FreePort());
  Variant server, bypass, none;
  corvane::platform::VariantFromUtf8(dead, server.get());
  corvane::platform::VariantFromUtf8("localhost; 127.0.0.1", bypass.get());
  ASSERT_EQ(S_OK, request->SetProxy(corvane::platform::kProxySettingProxy, *server, *bypass));
  EXPECT_EQ(S_OK, OpenAndSend(*request, Url("/echo")));
  ASSERT_EQ(S_OK, request->SetProxy(corvane::platform::kProxySettingProxy, *server, *none));
  // Without a bypass list, the same request goes to the dead proxy and fails to connect.
  EXPECT_EQ(corvane::platform::kWinHttpCannotConnect, OpenAndSend(*request, Url("/echo")));
  // A proxy setting needs a server value, and setting 7 is refused.
  EXPECT_EQ(E_INVALIDARG, request->SetProxy(corvane::platform::kProxySettingProxy, *none, *none));
  EXPECT_EQ(E_INVALIDARG, request->SetProxy(7, *server, *none));
}

TEST(WinHttpRequestTest, CallsOutOfOrderAndBadArgumentsAreRefused) {
  namespace p = corvane::platform;
  Object request(MakeObject());
  ASSERT_NE(nullptr, request);
  Variant none, text, number;
  p::VariantFromUtf8("x", text.get());
  p::VariantFromInt(3, number.get());
  long status = 0;
  OwnedBstr value;
  // Header setting and Send are refused before Open, and status and response headers before Send.
  EXPECT_EQ(p::kWinHttpCannotCallBeforeOpen,
            request->SetRequestHeader(OwnedBstr("A").get(), OwnedBstr("b").get()));
  EXPECT_EQ(p::kWinHttpCannotCallBeforeOpen, request->Send(*none));
  EXPECT_EQ(p::kWinHttpCannotCallBeforeSend, request->get_Status(&status));
  EXPECT_EQ(p::kWinHttpCannotCallBeforeSend,
            request->GetResponseHeader(OwnedBstr("A").get(), value.out()));
  // Open checks the scheme, a host and a method without spaces, and refuses a text async flag. An
  // empty method is accepted.
  EXPECT_EQ(p::kWinHttpUnrecognizedScheme,
            request->Open(OwnedBstr("GET").get(), OwnedBstr("ftp://h/").get(), *none));
  EXPECT_EQ(p::kWinHttpInvalidUrl,
            request->Open(OwnedBstr("GET").get(), OwnedBstr("no address").get(), *none));
  EXPECT_EQ(p::kWinHttpInvalidUrl,
            request->Open(OwnedBstr("GET").get(), OwnedBstr("http:///path").get(), *none));
  EXPECT_EQ(E_INVALIDARG,
            request->Open(OwnedBstr("GET X").get(), OwnedBstr("http://h/").get(), *none));
  EXPECT_EQ(E_INVALIDARG,
            request->Open(OwnedBstr("GET").get(), OwnedBstr("http://h/").get(), *text));
  ASSERT_EQ(S_OK, request->Open(OwnedBstr("").get(), OwnedBstr("http://h/").get(), *none));
  // Header values with a line break and names with a colon or no text are refused.
  EXPECT_EQ(E_INVALIDARG, request->SetRequestHeader(OwnedBstr("A").get(), OwnedBstr("b\nc").get()));
  EXPECT_EQ(E_INVALIDARG, request->SetRequestHeader(OwnedBstr("A:B").get(), OwnedBstr("c").get()));
  EXPECT_EQ(E_INVALIDARG, request->SetRequestHeader(OwnedBstr("").get(), OwnedBstr("c").get()));
  OwnedBstr error;
  EXPECT_EQ(S_OK, request->GetErrorText(error.out()));
  // The error text of the last refusal ends right after "refused: ", since the last refused name
  // was empty.
  EXPECT_EQ("header refused: ", error.Utf8());
  // Further refusals: credential setting 2, a negative timeout, unknown option 99, a text value
  // for the redirect option, the response stream, and a missing certificate file.
  EXPECT_EQ(E_INVALIDARG, request->SetCredentials(OwnedBstr("u").get(), OwnedBstr("p").get(), 2));
  EXPECT_EQ(E_INVALIDARG, request->SetTimeouts(0, -2, 0, 0));
  EXPECT_EQ(E_INVALIDARG, request->put_Option(99, *number));
  EXPECT_EQ(E_INVALIDARG, request->put_Option(p::kOptionEnableRedirects, *text));
  Variant body;
  EXPECT_EQ(corvane::platform::E_NOTIMPL, request->get_ResponseStream(body.get()));
  EXPECT_EQ(p::kWinHttpCertificateNotFound,
            request->SetClientCertificate(OwnedBstr("/nonexistent/no-such.pem").get()));
  void* other = nullptr;
  EXPECT_EQ(corvane::platform::E_NOINTERFACE,
            request->QueryInterface("{12345678-0000-0000-0000-000000000000}", &other));
  // Asking for its own interface adds a reference, so Release answers 1 while Object still holds
  // the original.
  EXPECT_EQ(S_OK, request->QueryInterface(p::kIWinHttpRequestId, &other));
  EXPECT_EQ(1u, static_cast<IWinHttpRequest*>(other)->Release());
}

TEST(WinHttpRequestTest, OperationsKeepThePublishedSlotOrder) {
  using R = IWinHttpRequest;
  // Turns the table byte offset into an index by dividing by the pointer size. For example, with
  // 8-byte pointers Open's first word holds 73, giving (73 - 1) / 8 = 9.
  const auto slot = [](auto member) {
    std::ptrdiff_t representation[2];
    static_assert(sizeof member == sizeof representation);
    std::memcpy(representation, &member, sizeof member);
    return (representation[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
  };
  EXPECT_EQ(0, slot(&R::QueryInterface));
  EXPECT_EQ(6, slot(&R::Invoke));
  EXPECT_EQ(7, slot(&R::SetProxy));
  EXPECT_EQ(8, slot(&R::SetCredentials));
  EXPECT_EQ(9, slot(&R::Open));
  EXPECT_EQ(10, slot(&R::SetRequestHeader));
  EXPECT_EQ(13, slot(&R::Send));
  EXPECT_EQ(17, slot(&R::get_ResponseBody));
  EXPECT_EQ(25, slot(&R::SetAutoLogonPolicy));
}

}  // namespace
