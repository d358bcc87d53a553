// Tests of the libcurl request layer against real peers: redirects, credentials, cookies, proxies,
// progress events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/HttpRequest.h"
#include "wirelane/http/HttpPeerServers.h"
#include "wirelane/http/ScriptedHttpServer.h"

namespace {

using corvane::platform::HttpRequest;
using corvane::platform::MakeHttpRequest;
using testing::HasSubstr;
using testing::Not;
using AuthTarget = HttpRequest::AuthTarget;
using ProxyMode = HttpRequest::ProxyMode;
using RequestEvent = HttpRequest::RequestEvent;

// nginx with the locations these tests use. /private asks for Basic
// credentials (alice / open-sesame).
class LayerPeers : public testing::Test {
 protected:
  // A single server serves the whole suite. /r1 → /r2 → /final.txt is a two-hop chain.
  // /relative/hop uses a relative Location. /to-ftp points at a non-HTTP scheme. /down sends the
  // TLS port to the plain port. /other-host changes the host name. /set sets a cookie and then
  // redirects.
  static void SetUpTestSuite() {
    nginx_ = std::make_unique<peertest::Nginx>(
        "    location /private { auth_basic \"layer\"; auth_basic_user_file {DIR}/htpasswd; }\n"
        "    location = /r1 { return 302 /r2; }\n"
        "    location = /r2 { return 301 /final.txt; }\n"
        "    location = /relative/hop { return 302 final.txt; }\n"
        "    location = /to-ftp { return 302 ftp://127.0.0.1/x; }\n"
        "    location = /down { return 302 http://127.0.0.1:{PLAIN}/final.txt; }\n"
        "    location = /other-host { return 302 http://localhost:{PLAIN}/private/p.txt; }\n"
        "    location = /set { add_header Set-Cookie \"flavour=oat; Path=/\"; "
        "return 302 /final.txt; }\n");
    // These are the bodies that the redirect, credential and cookie tests expect to read back.
    std::ofstream(nginx_->Root() + "/final.txt") << "arrived\n";
    std::filesystem::create_directories(nginx_->Root() + "/relative");
    std::ofstream(nginx_->Root() + "/relative/final.txt") << "relative\n";
    std::filesystem::create_directories(nginx_->Root() + "/private");
    std::ofstream(nginx_->Root() + "/private/p.txt") << "private\n";
    // "open-sesame" in the {SHA} form nginx reads.
    std::ofstream(nginx_->Dir() + "/htpasswd") << "alice:{SHA}piGucRdTwGb7+i3S1svNik60+fw=\n";
  }
  // Resetting the pointer stops the server once, after the last test of the suite.
  static void TearDownTestSuite() { nginx_.reset(); }

  // A request object with short time-outs and no proxy from the environment.
  static std::unique_ptr<HttpRequest> NewRequest() {
    auto request = MakeHttpRequest();
    request->Open("layer-test");
    HttpRequest::Timeouts timeouts;
    // Connect, send and receive all get 10000 ms.
    timeouts.connectMs = timeouts.sendMs = timeouts.receiveMs = 10000;
    request->SetTimeouts(timeouts);
    request->SetProxy(ProxyMode::kDirect);
    // Server certificates are not checked, so requests to the loopback TLS port can complete.
    request->SetVerifyServer(false);
    return request;
  }

  // GETs url; the body, or "<failed: reason>".
  static std::string Get(HttpRequest& request, const std::string& url) {
    // The steps short-circuit, so LastError describes the first step that failed. A 302 or 401
    // counts as a response, and its body is returned.
    if (!request.OpenUrl("GET", url) || !request.Send(nullptr, 0, 0) || !request.ReceiveResponse())
      return "<failed: " + request.LastError() + ">";
    std::string body;
    char piece[4096];
    // The loop reads 4096-byte pieces until Read returns 0 or a negative value.
    for (long got; (got = request.Read(piece, sizeof piece)) > 0;) body.append(piece, got);
    return body;
  }

  // URLs use the literal 127.0.0.1. Because of this, a redirect to "localhost" counts as another
  // origin.
  static std::string Plain(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(nginx_->PlainPort()) + path;
  }
  static std::string Tls(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(nginx_->TlsPort()) + path;
  }

  static std::unique_ptr<peertest::Nginx> nginx_;
};

// The static member is defined here, outside the class.
std::unique_ptr<peertest::Nginx> LayerPeers::nginx_;

// Following a case: with a limit of 0, the first 302 from /r1 is the result. With a limit of 1,
// the hop to /r2 is taken, and its 301 is returned. With a limit of 5, the chain reaches
// /final.txt with a 200 status.
TEST_F(LayerPeers, RedirectsAreFollowedOnlyWithinTheLimit) {
  struct Case {
    std::string url;
    int limit;
    int status;
    std::string endsWith;
    std::string body = "arrived\n";
  } cases[] = {
      {Plain("/r1"), 0, 302, "/r1"},
      {Plain("/r1"), 1, 301, "/r2"},
      {Plain("/r1"), 5, 200, "/final.txt"},
      {Plain("/relative/hop"), 5, 200, "/relative/final.txt", "relative\n"},
      {Plain("/to-ftp"), 5, 302, "/to-ftp"},  // only http and https are followed
      {Tls("/down"), 5, 302, "/down"},        // never from https to http
      {Tls("/r1"), 5, 200, "/final.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " limit " + std::to_string(c.limit));
    auto request = NewRequest();
    request->SetRedirectLimit(c.limit);
    const std::string body = Get(*request, c.url);
    EXPECT_EQ(c.status, request->StatusCode()) << body;
    EXPECT_THAT(request->EffectiveUrl(), testing::EndsWith(c.endsWith));
    // The body is compared only when the chain ended on the file. Otherwise it is whatever the
    // redirect response carried.
    if (c.status == 200) {
      EXPECT_EQ(c.body, body);
    }
  }
}

TEST_F(LayerPeers, ServerCredentialsAnswerAChallengeAndStayWithTheirOrigin) {
  auto request = NewRequest();
  Get(*request, Plain("/private/p.txt"));  // a 401 is a response, not a failure
  EXPECT_EQ(401, request->StatusCode());

  // Credentials are set on the same object that just got the 401. The log checks below show that
  // it first asks without them.
  request->SetCredentials(AuthTarget::kServer, "alice", "open-sesame");
  EXPECT_EQ("private\n", Get(*request, Plain("/private/p.txt")));
  EXPECT_EQ(200, request->StatusCode());
  // The access log is shared by the whole suite, so each check looks for a substring rather than
  // the whole log.
  const std::string log = nginx_->AccessLog();
  // Asked first without credentials, then answered the challenge.
  EXPECT_THAT(log, HasSubstr("GET /private/p.txt HTTP/1.1|auth=-|"));
  EXPECT_THAT(log, HasSubstr("GET /private/p.txt HTTP/1.1|auth=Basic YWxpY2U6b3Blbi1zZXNhbWU=|"));

  // A refused answer is the final response, not a loop.
  auto wrong = NewRequest();
  wrong->SetCredentials(AuthTarget::kServer, "alice", "wrong");
  // Whether Get returns a body or a failure text, the result contains "401".
  EXPECT_THAT(Get(*wrong, Plain("/private/p.txt")), HasSubstr("401"));
  EXPECT_EQ(401, wrong->StatusCode());

  // A redirect to another origin (localhost is not 127.0.0.1) gets none.
  request->SetRedirectLimit(5);
  Get(*request, Plain("/other-host"));
  // The 401 comes from the redirect target. This shows the credentials were not sent to
  // "localhost".
  EXPECT_EQ(401, request->StatusCode());
  EXPECT_THAT(request->EffectiveUrl(), HasSubstr("localhost"));
}

TEST_F(LayerPeers, CookiesFollowTheObjectOnlyWhenTheEngineIsOn) {
  // Each round uses a distinct query marker. The shared access log then shows which round sent
  // which request.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "engine on" : "engine off");
    auto request = NewRequest();
    request->EnableCookies(on);
    // A limit of 2 is enough for the single hop from /set to /final.txt.
    request->SetRedirectLimit(2);
    const std::string marker = on ? "/final.txt?on" : "/final.txt?off";
    // The cookie arrives on the 302 response, so it must be stored while the redirect is being
    // followed.
    EXPECT_EQ("arrived\n", Get(*request, Plain("/set")));
    EXPECT_EQ("arrived\n", Get(*request, Plain(marker)));
    const std::string log = nginx_->AccessLog();
    const std::string expected = std::string("GET ") + marker +
                                 " HTTP/1.1|auth=-|cookie=" + (on ? "flavour=oat" : "-") + "|";
    EXPECT_THAT(log, HasSubstr(expected));
  }
}

TEST_F(LayerPeers, ProgressEventsComeInOrder) {
  auto request = NewRequest();
  std::vector<int> events;
  request->SetStatusCallback([&events](RequestEvent event, std::string_view) {
    events.push_back(static_cast<int>(event));
  });
  EXPECT_EQ("arrived\n", Get(*request, Plain("/final.txt")));
  // Close is called before the checks, so the last events are already recorded when the tail is
  // read.
  request->Close();
  const std::vector<int> expected = {60, 10, 11, 20, 21, 30, 31, 40, 41};
  // Only the opening sequence is fixed. Other events may occur between it and the tail, so the
  // prefix and the last three are compared separately, and 100 just has to appear somewhere.
  ASSERT_GE(events.size(), expected.size());
  EXPECT_EQ(expected, std::vector<int>(events.begin(), events.begin() + expected.size()));
  EXPECT_THAT(events, testing::Contains(100));
  const std::vector<int> closing(events.end() - 3, events.end());
  EXPECT_EQ((std::vector<int>{50, 51, 70}), closing);
}

// This test starts its own server instead of using the fixture, and it keeps the library's default
// time-outs.
TEST(CurlHttpRequestDigestTest, DigestCredentialsOpenTheProtectedFile) {
  ASSERT_TRUE(peertest::DigestApache::Installed()) << "apache2 comes from scripts/setup-deps.sh";
  peertest::DigestApache apache;
  ASSERT_TRUE(apache.Ready());
  auto request = MakeHttpRequest();
  request->Open("layer-test");
  request->SetProxy(ProxyMode::kDirect);
  request->SetCredentials(AuthTarget::kServer, peertest::DigestApache::kUser,
                          peertest::DigestApache::kPassword);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(apache.Port()) + "/private/secret.txt";
  ASSERT_TRUE(request->OpenUrl("GET", url) && request->Send(nullptr, 0, 0) &&
              request->ReceiveResponse())
      << request->LastError();
  EXPECT_EQ(200, request->StatusCode()) << apache.ErrorLog();
  char piece[64] = {};
  // "the secret\n" is 11 bytes. The 64-byte buffer takes the whole body in one Read.
  EXPECT_EQ(11, request->Read(piece, sizeof piece));
  EXPECT_EQ("the secret\n", std::string(piece, 11));
}

// Per case: a 401 challenge makes the request repeat the POST with its body. A 307 keeps both the
// method and the body. A 303 switches to a GET with no body and no Content-Type.
TEST(CurlHttpRequestBodyTest, AChallengedOrRedirectedBodyIsSentAgainWhole) {
  struct Case {
    const char* name;
    std::string first;
    const char* secondLine;
    std::string secondBody;
  } cases[] = {
      {"challenge", httptest::Response("401 No", "WWW-Authenticate: Basic realm=\"r\"\r\n"),
       "POST /form HTTP/1.1", "a=1&b=2"},
      {"307", httptest::Response("307 Again", "Location: /again\r\n"), "POST /again HTTP/1.1",
       "a=1&b=2"},
      {"303", httptest::Response("303 See", "Location: /seen\r\n"), "GET /seen HTTP/1.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first request gets the case's response. Every later request gets a 200 with body "done".
    httptest::ScriptedServer server([&c](int index, const httptest::Request&) {
      return index == 0 ? c.first : httptest::Response("200 OK", "", "done");
    });
    auto request = MakeHttpRequest();
    request->Open("layer-test");
    request->SetProxy(ProxyMode::kDirect);
    request->SetRedirectLimit(3);
    // Credentials are set in every case, but only the challenge case should use them.
    request->SetCredentials(AuthTarget::kServer, "u", "p");
    const std::string body = "a=1&b=2";
    ASSERT_TRUE(request->OpenUrl("POST", server.Url("/form")));
    ASSERT_TRUE(request->AddHeaders("Content-Type: application/x-www-form-urlencoded\r\n"));
    // The caller's bytes are only lent for the call.
    std::string lent = body;
    ASSERT_TRUE(request->Send(lent.data(), lent.size(), lent.size()));
    // The lent bytes are overwritten before the response is received. If the repeat read them
    // again, the second body would be "XXXXXXX" instead of "a=1&b=2".
    lent.assign(lent.size(), 'X');
    ASSERT_TRUE(request->ReceiveResponse()) << request->LastError();
    EXPECT_EQ(200, request->StatusCode());
    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    // The first request carries no Authorization header, so credentials go out only after a
    // challenge.
    EXPECT_EQ("<none>", requests[0].Field("Authorization"));
    EXPECT_EQ(c.secondLine, requests[1].Line());
    EXPECT_EQ(c.secondBody, requests[1].body);
    // Content-Type travels with the body. It is dropped when the body is dropped.
    EXPECT_EQ(c.secondBody.empty() ? "<none>" : "application/x-www-form-urlencoded",
              requests[1].Field("Content-Type"));
  }
}

// The body is streamed in two parts, so the request object never holds it whole. The 307 is then
// returned to the caller instead of being followed, and the server sees one request.
TEST(CurlHttpRequestBodyTest, AStreamedBodyIsNotRepeatedByA307) {
  httptest::ScriptedServer server([](int index, const httptest::Request&) {
    return index == 0 ? httptest::Response("307 Again", "Location: /again\r\n")
                      : httptest::Response("200 OK", "", "done");
  });
  auto request = MakeHttpRequest();
  request->Open("layer-test");
  request->SetProxy(ProxyMode::kDirect);
  request->SetRedirectLimit(3);
  ASSERT_TRUE(request->OpenUrl("PUT", server.Url("/put")));
  // Send passes the first 2 of a declared 4 bytes. Write supplies the remaining 2.
  ASSERT_TRUE(request->Send("ab", 2, 4));
  ASSERT_EQ(2, request->Write("cd", 2));
  ASSERT_TRUE(request->ReceiveResponse()) << request->LastError();
  EXPECT_EQ(307, request->StatusCode());
  EXPECT_EQ(1u, server.Count());
}

TEST_F(LayerPeers, ProxiesAreNamedBypassedOrTakenFromTheEnvironment) {
  ASSERT_TRUE(peertest::TinyProxy::Installed()) << "tinyproxy comes from scripts/setup-deps.sh";
  peertest::TinyProxy proxy({nginx_->TlsPort()}, "pat", "proxy-secret");
  ASSERT_TRUE(proxy.Ready());
  const std::string through = "127.0.0.1:" + std::to_string(proxy.Port());

  auto request = NewRequest();
  ASSERT_TRUE(request->SetProxy(ProxyMode::kNamed, through));
  Get(*request, Plain("/final.txt?without"));
  // The proxy answers 407 until proxy credentials are supplied.
  EXPECT_EQ(407, request->StatusCode());

  request->SetCredentials(AuthTarget::kProxy, "pat", "proxy-secret");
  EXPECT_EQ("arrived\n", Get(*request, Plain("/final.txt?plain")));
  // The plain request goes through the proxy with its full URL, so the query shows up in the proxy
  // log. The https one goes through a CONNECT tunnel.
  EXPECT_EQ("arrived\n", Get(*request, Tls("/final.txt?tunnel")));
  const std::string log = proxy.Log();
  EXPECT_THAT(log, HasSubstr("final.txt?plain"));
  EXPECT_THAT(log, HasSubstr("CONNECT"));
  EXPECT_THAT(request->RawHeaders(), testing::StartsWith("HTTP/1.1 200 OK"));  // not the tunnel's

  // A proxy that does not exist is never tried for a bypassed host.
  ASSERT_TRUE(request->SetProxy(ProxyMode::kNamed, "127.0.0.1:1", "localhost;127.0.0.1"));
  EXPECT_EQ("arrived\n", Get(*request, Plain("/final.txt?bypassed")));
  // An empty proxy name is refused. So is one containing CR LF.
  EXPECT_FALSE(request->SetProxy(ProxyMode::kNamed, ""));
  EXPECT_FALSE(request->SetProxy(ProxyMode::kNamed, "host:1\r\nX: y"));

  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // No SetProxy call is made on this object, so it takes its proxy from http_proxy. Both spellings
  // of no_proxy are cleared first, so nothing is bypassed.
  auto fromEnvironment = MakeHttpRequest();
  fromEnvironment->Open("layer-test");
  EXPECT_THAT(Get(*fromEnvironment, Plain("/final.txt")), HasSubstr("<failed"));
  ::setenv("no_proxy", "127.0.0.1", 1);
  // The same object picks up the new no_proxy value. The environment is therefore read per
  // request, not only at Open.
  EXPECT_EQ("arrived\n", Get(*fromEnvironment, Plain("/final.txt")));
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
}

// Per case: the fragment is dropped. The scheme is lower-cased while the host keeps its case. A
// default port is added when none is given. A bare IPv6 authority gets the path "/". A space is
// escaped. Non-HTTP schemes, user info, relative URLs and CR LF are refused.
TEST(CurlHttpRequestUrlTest, OpenUrlTakesOnlyAbsoluteHttpUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* effective;
  } cases[] = {
      {"http://127.0.0.1:8080/a/b?c=d#frag", true, "http://127.0.0.1:8080/a/b?c=d"},
      {"HTTPS://Example.COM/x", true, "https://Example.COM:443/x"},
      {"http://[::1]:81", true, "http://[::1]:81/"},
      {"http://h/a b", true, "http://h:80/a%20b"},
      {"ftp://h/x", false, ""},
      {"http://user@h/x", false, ""},
      {"/relative", false, ""},
      {"http://h/\r\nX: y", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = MakeHttpRequest();
    request->Open("layer-test");
    EXPECT_EQ(c.ok, request->OpenUrl("GET", c.url)) << request->LastError();
    if (c.ok) {
      EXPECT_EQ(c.effective, request->EffectiveUrl());
    }
  }
}

}  // namespace
