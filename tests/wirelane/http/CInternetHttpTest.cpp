// Tests of CInternetHttp against nginx, Apache with Digest, and a scripted server for exact bytes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "sealvault/Debug.h"
#include "support/TempFolder.h"
#include "wirelane/http/CInternetHttp.h"
#include "wirelane/http/HttpPeerServers.h"
#include "wirelane/http/ScriptedHttpServer.h"

namespace {

using peertest::Nginx;

// Access log lines of the form "<request line>|ct=<Content-Type>|one=<X-One>|
// two=<X-Two>|cookie=<Cookie>|body=<body>".
constexpr const char* kLogFormat =
    "  log_format inet '$request|ct=$content_type|one=$http_x_one|two=$http_x_two|"
    "cookie=$http_cookie|body=$request_body';\n";
// nginx locations: /form passes the POST to the plain port's page.txt as a GET, so it answers with
// the page while the access log still records the body; /jump sets a cookie and answers 302 to
// /page.txt.
constexpr const char* kLocations =
    "    access_log {DIR}/inet.log inet;\n"
    "    location /form { proxy_method GET; proxy_pass http://127.0.0.1:{PLAIN}/page.txt; }\n"
    "    location /jump { add_header Set-Cookie \"flavour=oat; Path=/\"; return 302 /page.txt; }\n";

class CInternetHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx_.Ready());
    // Each test serves the same small page from the nginx root.
    std::ofstream(nginx_.Root() + "/page.txt") << "the page\n";
  }
  // The log line of the request whose line starts with request.
  std::string LineOf(const std::string& request) const {
    // The test rfind(request, 0) == 0 is a prefix match; if no line starts that way, the marker
    // text names the missing request in the failure message.
    for (const std::string& line : LogLines(request))
      if (line.rfind(request, 0) == 0) return line;
    return "<no line for " + request + ">";
  }
  // The log's lines once it holds piece (or after a bounded wait).
  std::vector<std::string> LogLines(const std::string& piece) const {
    // LogHolding waits until the log contains piece, so the read does not race nginx writing its
    // log line.
    std::istringstream in(nginx_.LogHolding("inet.log", piece));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Nginx nginx_{kLocations, kLogFormat};
};

TEST_F(CInternetHttpTest, GetSendsDataAsTheQuery) {
  CInternetHttp http;
  ASSERT_TRUE(http.OpenConnection("127.0.0.1", nullptr, nginx_.PlainPort()));
  EXPECT_STREQ("127.0.0.1", http.GetServerName());
  // The 9 passed below is the length of "a=1&b=two"; for a GET the data becomes the query, and the
  // log shows no Content-Type ("ct=-").
  char data[] = "a=1&b=two";
  const char* body = http.SendRequest("GET", "/page.txt", data, 9, 0);
  ASSERT_NE(nullptr, body);
  EXPECT_STREQ("the page\n", body);
  EXPECT_EQ(200, http.GetStatusCode());
  // find(...) == 0 means the log line begins with the expected request and Content-Type fields.
  EXPECT_EQ(0u, LineOf("GET /page.txt?").find("GET /page.txt?a=1&b=two HTTP/1.1|ct=-|"))
      << LineOf("GET /page.txt?");
}

TEST_F(CInternetHttpTest, PostSendsAFormBodyAndHeaderLinesGoWithEveryRequest) {
  CInternetHttp http;
  ASSERT_TRUE(http.OpenConnection("127.0.0.1", nullptr, nginx_.PlainPort()));
  http.AddHeader("X-One", "first");
  http.AddHeader("X-Two", "second");
  // 14 is the length of "name=value&x=y"; a POST sends it as a form-encoded body.
  char form[] = "name=value&x=y";
  ASSERT_NE(nullptr, http.SendRequest("POST", "/form", form, 14, 0));
  ASSERT_NE(nullptr, http.SendRequest("GET", "/page.txt", nullptr, 0, 0));
  EXPECT_EQ(
      "POST /form HTTP/1.1|ct=application/x-www-form-urlencoded|one=first|two=second|"
      "cookie=-|body=name=value&x=y",
      LineOf("POST "));
  // The later GET carries the same lines.
  const std::string later = "GET /page.txt HTTP/1.1|ct=-|one=first|two=second|";
  EXPECT_NE(std::string::npos, nginx_.LogHolding("inet.log", later).find(later));
}

TEST_F(CInternetHttpTest, FollowsRedirectsAndKeepsCookies) {
  CInternetHttp http;
  ASSERT_TRUE(http.OpenConnection("127.0.0.1", nullptr, nginx_.PlainPort()));
  // The 302 from /jump is followed, so the body and status are those of /page.txt.
  EXPECT_STREQ("the page\n", http.SendRequest("GET", "/jump", nullptr, 0, 0));
  EXPECT_EQ(200, http.GetStatusCode());
  // kFlagNoAutoRedirect makes the client return the 302 itself instead of following it.
  http.SendRequest("GET", "/jump", nullptr, 0, CInternetHttp::kFlagNoAutoRedirect);
  EXPECT_EQ(302, http.GetStatusCode());
  // The last line: the second /jump, carrying the cookie the first one set.
  const auto lines = LogLines("GET /jump HTTP/1.1|ct=-|one=-|two=-|cookie=flavour=oat|");
  ASSERT_EQ(3u, lines.size());
  EXPECT_NE(std::string::npos, lines[1].find("GET /page.txt HTTP/1.1|")) << lines[1];
  EXPECT_NE(std::string::npos, lines[1].find("|cookie=flavour=oat|")) << lines[1];
  EXPECT_NE(std::string::npos, lines[2].find("|cookie=flavour=oat|")) << lines[2];
}

TEST_F(CInternetHttpTest, SecureFlagVerifiesTheServer) {
  CInternetHttp http;
  ASSERT_TRUE(http.OpenConnection("127.0.0.1", nullptr, nginx_.TlsPort()));
  ::setenv("SSL_CERT_FILE", "/nonexistent-ca-file.pem", 1);
  const char* failed = http.SendRequest("GET", "/page.txt", nullptr, 0, CInternetHttp::kFlagSecure);
  ASSERT_NE(nullptr, failed);
  EXPECT_STREQ("", failed);
  EXPECT_STRNE("", http.GetLastError());
  ::setenv("SSL_CERT_FILE", tlstest::TestCertificates::Get().Cert("ca").c_str(), 1);
  EXPECT_STREQ("the page\n",
               http.SendRequest("GET", "/page.txt", nullptr, 0, CInternetHttp::kFlagSecure));
  EXPECT_STREQ("", http.GetLastError());
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(CInternetHttpTest, NamedProxyCarriesTheRequests) {
  ASSERT_TRUE(peertest::TinyProxy::Installed());
  // The request goes to nginx's plain port through the proxy, and the proxy's log holds the path
  // itself, which it would not see inside a CONNECT tunnel.
  peertest::TinyProxy proxy({nginx_.TlsPort()});
  ASSERT_TRUE(proxy.Ready());
  const std::string address = "127.0.0.1:" + std::to_string(proxy.Port());
  CInternetHttp http;
  ASSERT_TRUE(http.OpenConnection("127.0.0.1", address.c_str(), nginx_.PlainPort()));
  EXPECT_STREQ("the page\n", http.SendRequest("GET", "/page.txt", nullptr, 0, 0));
  EXPECT_NE(std::string::npos, proxy.Log().find("/page.txt")) << proxy.Log();
}

TEST(CInternetHttpPeersTest, DigestCredentialsAnswerTheChallenge) {
  ASSERT_TRUE(peertest::DigestApache::Installed());
  peertest::DigestApache apache;
  ASSERT_TRUE(apache.Ready());
  CInternetHttp nobody;
  // An empty proxy string behaves like null here: the request reaches Apache directly and gets its
  // 401.
  ASSERT_TRUE(nobody.OpenConnection("127.0.0.1", "", apache.Port()));
  nobody.SendRequest("GET", "/private/secret.txt", nullptr, 0, 0);
  EXPECT_EQ(401, nobody.GetStatusCode());
  // With the user and password given to the constructor, the client answers Apache's Digest
  // challenge and gets the file.
  CInternetHttp alice(peertest::DigestApache::kUser, peertest::DigestApache::kPassword);
  ASSERT_TRUE(alice.OpenConnection("127.0.0.1", nullptr, apache.Port()));
  EXPECT_STREQ("the secret\n", alice.SendRequest("GET", "/private/secret.txt", nullptr, 0, 0));
}

TEST(CInternetHttpScriptedTest, FormTypeOncePerPostAndLineBreaksRefused) {
  httptest::ScriptedServer server(
      [](int, const httptest::Request&) { return httptest::Response("200 OK", "", "done"); });
  CInternetHttp http;
  ASSERT_TRUE(http.OpenConnection("127.0.0.1", nullptr, server.Port()));
  http.AddHeader("X-Safe", "yes");
  // The value holding CR LF is not sent at all: neither X-Evil nor the injected X-Injected reaches
  // the server.
  http.AddHeader("X-Evil", "a\r\nX-Injected: 1");
  http.AddHeader("X-Bad:Name", "v");
  char form[] = "k=v";
  // Two POSTs with the lowercase method "post"; each must carry exactly one Content-Type, so the
  // form type does not pile up across requests.
  for (int i = 0; i < 2; ++i) EXPECT_STREQ("done", http.SendRequest("post", "/f", form, 3, 0));
  const auto requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  for (const auto& request : requests) {
    const std::string lower = httptest::Request::Lower(request.header);
    size_t count = 0;
    // The header block is lower-cased first, so Content-Type is counted whatever its case.
    for (size_t at = 0; (at = lower.find("content-type:", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(1u, count) << request.header;
    EXPECT_EQ("yes", request.Field("X-Safe"));
    EXPECT_EQ("<none>", request.Field("X-Injected"));
    EXPECT_EQ("<none>", request.Field("X-Evil"));
    EXPECT_EQ("k=v", request.body);
  }
}

TEST(CInternetHttpScriptedTest, StatusTraceAtLevelFiveOnlyInShortLines) {
  httptest::ScriptedServer server(
      [](int, const httptest::Request&) { return httptest::Response("200 OK", "", "ok"); });
  testsupport::TempFolder folder("inet-trace");
  const std::string log = folder / "trace.log";
  ASSERT_TRUE(Debug::SetLogFile(log.c_str()));
  // The debug level is global; it is saved here and restored after the requests so other tests are
  // not affected.
  const int saved = Debug::m_nDebugMode.load();
  CInternetHttp http;
  ASSERT_TRUE(http.OpenConnection("127.0.0.1", nullptr, server.Port()));
  // At level 4, /quiet leaves no step lines; level 5 traces /traced.
  Debug::SetDebugMode(4);
  http.SendRequest("GET", "/quiet", nullptr, 0, 0);
  Debug::SetDebugMode(5);
  http.SendRequest("GET", "/traced", nullptr, 0, 0);
  // A long name: the line is cut to fit.
  const std::string longName = std::string(120, 'h') + ".invalid";
  // A 128-character name under the reserved .invalid domain cannot resolve, so only its early
  // steps are logged, under a line long enough to need cutting.
  http.OpenConnection(longName.c_str(), nullptr, 80);
  http.SendRequest("GET", "/", nullptr, 0, 0);
  Debug::SetDebugMode(saved);
  Debug::SetLogFile(nullptr);

  std::istringstream in(folder.Read("trace.log"));
  std::vector<std::string> steps;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("] INFO  ");
    if (at == std::string::npos) continue;
    // The message starts 8 characters after the "] INFO  " marker found above.
    const std::string message = line.substr(at + 8);
    if (message.find("127.0.0.1 ") != 0 && message.find("hhhh") != 0) continue;
    // Every step line, the long name's included, must fit in 79 characters.
    EXPECT_LE(message.size(), 79u) << message;
    steps.push_back(message);
  }
  const auto has = [&](const std::string& text) {
    return std::find(steps.begin(), steps.end(), text) != steps.end();
  };
  EXPECT_TRUE(has("127.0.0.1 SENDING_REQUEST"));
  EXPECT_TRUE(has("127.0.0.1 RESPONSE_RECEIVED"));
  EXPECT_TRUE(has("127.0.0.1 REQUEST_COMPLETE"));
  // One request's worth at level 5 only.
  EXPECT_EQ(1, std::count(steps.begin(), steps.end(), "127.0.0.1 REQUEST_COMPLETE"));
  // The long name's line is cut within the name, yet it still starts with it and keeps the
  // RESOLVING_NAME step.
  EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const std::string& step) {
    return step.find("hhhh") == 0 && step.find(" RESOLVING_NAME") != std::string::npos;
  }));
}

}  // namespace
