// Tests of NetClient with in-process servers: redirects, challenges, cookies, proxies, time-outs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sealvault/Encoder.h"
#include "wirelane/http/NetClient.h"
#include "wirelane/http/NetClientTestSupport.h"
#include "wirelane/http/ScriptedHttpServer.h"
#include "wirelane/sockets/SocketStartup.h"
#include "wirelane/sockets/SocketTestSupport.h"

namespace {

using httptest::Content;
using httptest::Request;
using httptest::Response;
using httptest::ScriptedServer;
using httptest::Status;
using testing::HasSubstr;
using testing::StartsWith;

// Gives the expected Basic credential text, for example Base64("user:pass") in the Authorization
// checks. The encoder takes the length through a pointer, so a local int is passed rather than the
// size itself.
std::string Base64(const std::string& plain) {
  Encoder encoder("base64");
  int length = static_cast<int>(plain.size());
  return encoder.Encode(reinterpret_cast<const unsigned char*>(plain.data()), &length);
}

// Gives a 200 response with no extra fields. The redirect tests read its default body "done" back
// through Content, and SendRequest returns its length, 4.
std::string Ok(const std::string& body = "done") { return Response("200 OK", "", body); }

// Every test needs socket startup. SetUp asserts it, so a failed startup stops the test before any
// server starts, and TearDown pairs each startup with a cleanup.
class NetClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, WSAStartup(0x0202, nullptr)); }
  void TearDown() override { WSACleanup(); }
};

TEST_F(NetClientTest, UrlWithoutSchemeIsPlainHttpWithHostField) {
  ScriptedServer server(
      [](int, const Request&) { return Response("200 OK", "X-Reply: yes\r\n", "hello"); });
  NetClient client;
  const std::string url = "127.0.0.1:" + std::to_string(server.Port()) + "/x?a=1";
  EXPECT_EQ(5, client.SendRequest("GET", url.c_str()));
  ASSERT_EQ(1u, server.Count());
  const Request request = server.Requests()[0];
  EXPECT_EQ("GET /x?a=1 HTTP/1.0", request.Line());
  EXPECT_EQ("127.0.0.1:" + std::to_string(server.Port()), request.Field("Host"));
  EXPECT_EQ("Close", request.Field("Connection"));
  EXPECT_EQ("200", Status(client));
  EXPECT_EQ("hello", Content(client));
  EXPECT_STREQ("yes", client.Get("header|X-Reply"));
  EXPECT_EQ(nullptr, client.Get("X-Reply"));  // a bare name is a variable
  // ResponseHeader holds the raw status line and fields as received, ending in the blank line.
  // GetHeader(nullptr) must return the same text.
  ASSERT_NE(nullptr, client.Get("ResponseHeader"));
  const std::string header = client.Get("ResponseHeader");
  EXPECT_THAT(header, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(header, HasSubstr("\r\nX-Reply: yes\r\n"));
  EXPECT_THAT(header, testing::EndsWith("\r\n\r\n"));
  EXPECT_EQ(header, client.GetHeader(nullptr));
}

// Each case scripts the server by request index. "answered" gets a 401 and then 200, which makes
// two requests. "no user" stops at the first 401 and logs. "server never satisfied" shows the
// retries are bounded: the first request plus three answered ones, four in all, ending on 401.
TEST_F(NetClientTest, BasicChallengeIsAnsweredOnTheSamePathAndBounded) {
  const std::string challenge = "WWW-Authenticate: Basic realm=\"r\"\r\n";
  struct Case {
    const char* name;
    const char* user;
    bool server_gives_in;  // the server accepts the first answer
    size_t requests;
    const char* status;
  } cases[] = {
      {"answered", "user", true, 2, "200"},
      {"no user", nullptr, true, 1, "401"},
      {"server never satisfied", "user", false, 4, "401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda captures c by reference. index counts the requests to this server from 0, so
    // index > 0 marks a retry.
    ScriptedServer server([&](int index, const Request&) {
      return index > 0 && c.server_gives_in ? Ok() : Response("401 Unauthorized", challenge);
    });
    NetClient client(c.user, "pass");
    sockettest::LogCapture log;
    const std::string url = "127.0.0.1:" + std::to_string(server.Port()) + "/dir/x";
    EXPECT_GE(client.SendRequest("GET", url.c_str()), 0);
    EXPECT_EQ(c.status, Status(client));
    const auto requests = server.Requests();
    ASSERT_EQ(c.requests, requests.size());
    // The first request carries no credentials, since they are sent only in answer to a challenge.
    // Each retry repeats the same request line with Basic credentials.
    EXPECT_EQ("<none>", requests[0].Field("Authorization"));
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ("GET /dir/x HTTP/1.0", requests[i].Line());
      EXPECT_EQ("Basic " + Base64("user:pass"), requests[i].Field("Authorization"));
    }
    if (c.user == nullptr) {
      EXPECT_THAT(log.Text(), HasSubstr("Auth required but no credential"));
    }
  }
}

// The quoted realm holds a blank and a comma. A parser that split parameters on either would cut
// it at "Area", but the expected Authorization prefix keeps it whole and sets uri to the request
// path.
TEST_F(NetClientTest, DigestChallengeKeepsBlanksAndCommasOfQuotedRealm) {
  ScriptedServer server([](int index, const Request&) {
    return index == 0 ? Response("401 Unauthorized",
                                 "WWW-Authenticate: Digest realm=\"Area 51, east\", "
                                 "nonce=\"n0nce\", qop=\"auth\", algorithm=MD5\r\n")
                      : Ok();
  });
  NetClient client("user", "pass");
  EXPECT_GE(client.SendRequest("GET", server.Url("/p").c_str()), 0);
  ASSERT_EQ(2u, server.Count());
  EXPECT_THAT(server.Requests()[1].Field("Authorization"),
              StartsWith("Digest username=\"user\", realm=\"Area 51, east\", nonce=\"n0nce\", "
                         "uri=\"/p\", response=\""));
}

// Each Location is resolved against "/a/b". "/new" replaces the path, "../up" climbs out of /a/ to
// "/up", "sib" replaces the last segment to give "/a/sib", and "ABSOLUTE" stands for a full URL
// built once the port is known.
TEST_F(NetClientTest, RedirectTargetsResolveAgainstTheCurrentUrl) {
  struct Case {
    std::string location;
    std::string path;  // of the second request, on the same server and port
  } cases[] = {{"/new", "/new"},
               {"../up", "/up"},
               {"./here", "/here"},
               {"sib", "/a/sib"},
               {"ABSOLUTE", "/abs?q=1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    std::string location = c.location;
    ScriptedServer server([&](int index, const Request&) {
      return index == 0 ? Response("302 Found", "Location: " + location + "\r\n") : Ok();
    });
    // The server must exist before its URL has a port. The handler captures location by reference
    // and first answers during SendRequest, so it already sees the full URL.
    if (location == "ABSOLUTE") location = server.Url("/abs?q=1");
    NetClient client;
    client.AddHeader("Content-Type", "text/plain");
    client.Write("payload");
    // A POST with a body and Content-Type is redirected by a 302. The follow-up must be a bodiless
    // GET without that field, and the return is 4, the length of "done".
    EXPECT_EQ(4, client.SendRequest("POST", server.Url("/a/b").c_str()));
    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("POST /a/b HTTP/1.0", requests[0].Line());
    EXPECT_EQ("payload", requests[0].body);
    EXPECT_EQ("GET " + c.path + " HTTP/1.0", requests[1].Line());
    EXPECT_EQ("", requests[1].body);
    EXPECT_EQ("<none>", requests[1].Field("Content-Type"));
    // GetRedirectURL reports the resolved absolute URL that the second request went to.
    EXPECT_STREQ(server.Url(c.path).c_str(), client.GetRedirectURL());
    EXPECT_EQ("done", Content(client));
  }
}

// The origin challenges at index 0 and accepts the answer at 1 with a redirect to /same that sets
// two cookies. At index 2 it redirects to another server whose own Basic challenge stays
// unanswered, so the exchange ends on 401.
TEST_F(NetClientTest, CredentialsStayWithTheirServerAcrossRedirects) {
  ScriptedServer other([](int, const Request&) {
    return Response("401 Unauthorized", "WWW-Authenticate: Basic realm=\"other\"\r\n");
  });
  ScriptedServer origin([&](int index, const Request&) {
    switch (index) {
      case 0:
        return Response("401 Unauthorized", "WWW-Authenticate: Basic realm=\"r\"\r\n");
      case 1:
        return Response("302 Found",
                        "Location: /same\r\nSet-Cookie: track=1; path=/\r\n"
                        "Set-Cookie: SessionId=s1; path=/\r\n");
      default:
        return Response("302 Found", "Location: " + other.Url("/there") + "\r\n");
    }
  });
  NetClient client("user", "pass");
  EXPECT_GE(client.SendRequest("GET", origin.Url("/start").c_str()), 0);
  // The three origin requests are /start without credentials, /start with Basic, and /same with
  // Basic kept along with the track cookie.
  const auto at_origin = origin.Requests();
  ASSERT_EQ(3u, at_origin.size());
  const std::string basic = "Basic " + Base64("user:pass");
  EXPECT_EQ(basic, at_origin[1].Field("Authorization"));
  EXPECT_EQ("GET /same HTTP/1.0", at_origin[2].Line());
  EXPECT_EQ(basic, at_origin[2].Field("Authorization"));  // same server: kept
  EXPECT_THAT(at_origin[2].header, HasSubstr("track=1"));

  // The other port gets neither the password, nor the cookies, and its own
  // challenge is not answered with the user's credentials.
  const auto at_other = other.Requests();
  ASSERT_EQ(1u, at_other.size());
  EXPECT_EQ("GET /there HTTP/1.0", at_other[0].Line());
  EXPECT_EQ("<none>", at_other[0].Field("Authorization"));
  EXPECT_EQ("<none>", at_other[0].Field("Cookie"));
  EXPECT_EQ("401", Status(client));

  // The session cookie still goes back to the server that set it.
  EXPECT_GE(client.SendRequest("GET", origin.Url("/again").c_str()), 0);
  // The SessionId set during the first exchange is sent again on a fresh SendRequest to the
  // origin.
  EXPECT_THAT(origin.Requests().back().Field("Cookie"), HasSubstr("SessionId=s1"));
}

// Every reply points to a new hop, /hop0, /hop1 and so on. For 302 and 301 the client stops after
// five requests and reports the last status. A 304 also carries a Location but is not followed, so
// it makes one request.
TEST_F(NetClientTest, RedirectChainStopsAtFiveRequestsAnd304IsNotFollowed) {
  struct Case {
    const char* status;
    size_t requests;
  } cases[] = {{"302 Found", 5}, {"301 Moved Permanently", 5}, {"304 Not Modified", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedServer server([&](int index, const Request&) {
      return Response(c.status, "Location: /hop" + std::to_string(index) + "\r\n");
    });
    NetClient client;
    EXPECT_GE(client.SendRequest("GET", server.Url("/").c_str()), 0);
    EXPECT_EQ(c.requests, server.Count());
    // Status gives the three-digit code, so "302 Found" is expected as "302".
    EXPECT_EQ(std::string(c.status).substr(0, 3), Status(client));
  }
}

// Request 0 receives SessionId=abc, request 1 sends it back, and request 2 adds the client's own
// "pref" cookie. RetrieveFile sends request 3, whose body is "body3" because index 3 picks it.
TEST_F(NetClientTest, SessionIdCookieGoesToLaterRequestsButNotToRetrieveFile) {
  ScriptedServer server([](int index, const Request&) {
    return index == 0 ? Response("200 OK", "Set-Cookie: SessionId=abc; path=/\r\n", "first")
                      : Ok("body" + std::to_string(index));
  });
  NetClient client;
  EXPECT_EQ(5, client.SendRequest("GET", server.Url("/1").c_str()));
  EXPECT_EQ(5, client.SendRequest("GET", server.Url("/2").c_str()));
  client.SetCookie("pref", "1");
  EXPECT_EQ(5, client.SendRequest("GET", server.Url("/3").c_str()));
  // The returned pointer's length comes from GetContentLength, which is 5 here, rather than from a
  // terminator.
  const char* body = client.RetrieveFile("GET", server.Url("/4").c_str());
  ASSERT_NE(nullptr, body);
  EXPECT_EQ("body3", std::string(body, static_cast<size_t>(client.GetContentLength())));

  const auto requests = server.Requests();
  ASSERT_EQ(4u, requests.size());
  EXPECT_EQ("<none>", requests[0].Field("Cookie"));
  EXPECT_EQ("SessionId=abc", requests[1].Field("Cookie"));
  // With cookies of its own the request still has one Cookie field.
  const std::string& both = requests[2].header;
  // Equal first and last positions mean the Cookie field appears once. The next two checks confirm
  // both cookies are in it.
  EXPECT_EQ(both.find("\r\nCookie:"), both.rfind("\r\nCookie:")) << both;
  EXPECT_THAT(requests[2].Field("Cookie"), HasSubstr("pref=1"));
  EXPECT_THAT(requests[2].Field("Cookie"), HasSubstr("SessionId=abc"));
  // RetrieveFile forgets the session first; the request's own cookie stays.
  EXPECT_EQ("pref=1", requests[3].Field("Cookie"));
}

// The server sleeps 1200 ms. A 200 ms receive limit set through either property key makes the
// request fail within 1000 ms. SetTimeout(0) leaves the property in force, while SetTimeout(5000)
// overrides it, so the reply arrives and 4 is returned.
TEST_F(NetClientTest, ReceiveTimeoutsComeFromPropertiesUnlessSetTimeoutWins) {
  struct Case {
    const char* name;
    const char* key;
    unsigned long set_timeout;
    bool answered;
  } cases[] = {
      {"Timeout", "Timeout", 0, false},
      {"RecieveTimeout", "RecieveTimeout", 0, false},
      {"SetTimeout wins", "Timeout", 5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([](int, const Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      return Ok();
    });
    NetClient client;
    client.SetProperty(c.key, "200");
    client.SetTimeout(c.set_timeout);
    const auto start = std::chrono::steady_clock::now();
    const int result = client.SendRequest("GET", server.Url("/slow").c_str());
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.answered) {
      EXPECT_EQ(4, result);
    } else {
      EXPECT_LT(result, 0);
      EXPECT_LT(took, std::chrono::milliseconds(1000));
    }
  }
}

// The listener never accepts or reads. 32 << 20 is 33554432 bytes, enough for the write to wait on
// the peer, and the 200 ms send timeout must end it well inside the 4 s allowed.
TEST_F(NetClientTest, SendTimeoutEndsAWriteThePeerNeverReads) {
  auto listener = sockettest::MakeListener();  // never accepts or reads
  NetClient client;
  client.SetProperty("SendTimeout", "200");
  const std::string big(32 << 20, 'x');
  client.Write(big.data(), static_cast<int>(big.size()));
  const auto start = std::chrono::steady_clock::now();
  const std::string url = "http://127.0.0.1:" + std::to_string(listener->GetLocalPort()) + "/";
  EXPECT_LT(client.SendRequest("POST", url.c_str()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// A refused connection gives a negative SendRequest and a null RetrieveFile. The log line names
// the host and port that were tried.
TEST_F(NetClientTest, RefusedConnectionIsLoggedAndNegative) {
  sockettest::RefusingPort refusing;
  sockettest::LogCapture log;
  NetClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port) + "/";
  EXPECT_LT(client.SendRequest("GET", url.c_str()), 0);
  EXPECT_EQ(nullptr, client.RetrieveFile("GET", url.c_str()));
  EXPECT_THAT(log.Text(), HasSubstr("NetClient::Send - Error connecting to server 127.0.0.1:" +
                                    std::to_string(refusing.port)));
}

// The proxy refuses every CONNECT with 403 and answers everything else with "via proxy", 9 bytes.
// The .invalid host never resolves, so any answer must have come through the proxy.
TEST_F(NetClientTest, ProxyGetsAbsoluteUrlsAndTunnelsTlsOnAnyPort) {
  ScriptedServer proxy([](int, const Request& request) {
    return request.Line().rfind("CONNECT", 0) == 0 ? std::string("HTTP/1.0 403 Forbidden\r\n\r\n")
                                                   : Ok("via proxy");
  });
  const std::string proxy_credentials = "Basic " + Base64("pu:pp");
  NetClient client;
  // The port argument wins over the one written after the host.
  client.SetProxy("127.0.0.1:1", proxy.Port(), "pu", "pp");
  // The port argument wins over ":1" in the host text. The request line carries the absolute URL,
  // and Host carries the origin's host and port.
  EXPECT_EQ(9, client.SendRequest("GET", "http://origin.invalid:8080/p?x=1"));
  EXPECT_EQ("via proxy", Content(client));
  // A port of 0 takes the port written after the host. Passing null for the user and password
  // leaves the earlier proxy credentials in place, as the CONNECT check at requests[2] shows.
  client.SetProxy(("127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 0, nullptr, nullptr);
  EXPECT_EQ(9, client.SendRequest("GET", "origin.invalid/q"));
  // For https the client asks the proxy for a CONNECT tunnel to origin.invalid:8443. The proxy's
  // 403 makes the result negative.
  EXPECT_LT(client.SendRequest("GET", "https://origin.invalid:8443/s"), 0);

  const auto requests = proxy.Requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ("GET http://origin.invalid:8080/p?x=1 HTTP/1.0", requests[0].Line());
  EXPECT_EQ("origin.invalid:8080", requests[0].Field("Host"));
  EXPECT_EQ(proxy_credentials, requests[0].Field("Proxy-Authorization"));
  EXPECT_EQ("GET http://origin.invalid/q HTTP/1.0", requests[1].Line());
  EXPECT_EQ("CONNECT origin.invalid:8443 HTTP/1.0", requests[2].Line());
  EXPECT_EQ(proxy_credentials, requests[2].Field("Proxy-Authorization"));

  // Clear drops the proxy with everything else.
  client.Clear();
  ScriptedServer direct([](int, const Request&) { return Ok(); });
  EXPECT_EQ(4, client.SendRequest("GET", direct.Url("/d").c_str()));
  ASSERT_EQ(1u, direct.Count());
  EXPECT_EQ("GET /d HTTP/1.0", direct.Requests()[0].Line());
  EXPECT_EQ(3u, proxy.Count());
}

// Clear empties the request headers, content, status and length. A header added after it is sent,
// and the exchange then empties the request headers again.
TEST_F(NetClientTest, RequestIsRebuiltAfterClear) {
  ScriptedServer server([](int, const Request&) { return Ok(); });
  NetClient client;
  client.AddHeader("X-Old", "1");
  client.Clear();
  EXPECT_EQ(nullptr, client.GetRequestHeader("X-Old"));
  EXPECT_EQ(nullptr, client.GetContent());
  EXPECT_EQ(nullptr, client.Get("header|HTTPStatus"));
  EXPECT_EQ(0, client.GetContentLength());
  client.AddHeader("X-New", "2");
  EXPECT_STREQ("2", client.GetRequestHeader("X-New"));
  EXPECT_EQ(4, client.SendRequest("GET", server.Url("/").c_str()));
  ASSERT_EQ(1u, server.Count());
  EXPECT_EQ("2", server.Requests()[0].Field("X-New"));
  EXPECT_EQ("<none>", server.Requests()[0].Field("X-Old"));
  // The exchange empties the request again.
  EXPECT_EQ(nullptr, client.GetRequestHeader("X-New"));
}

// The temporary file name carries the process id so parallel runs do not collide. The server
// echoes the body and its Content-Type, so the reply is itself multipart and the client splits it
// into parts.
TEST_F(NetClientTest, AttachmentTravelsAsMimeAndComesBackAsParts) {
  const std::string file =
      ::testing::TempDir() + "netclient-attach-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(file) << "attached bytes";
  // The server echoes the request body with its content type.
  ScriptedServer server([](int, const Request& request) {
    return Response("200 OK", "Content-Type: " + request.Field("Content-Type") + "\r\n",
                    request.body);
  });
  NetClient client;
  client.Write("<envelope/>");
  ASSERT_TRUE(client.AddAttachment(file.c_str(), "part1", "text/plain", nullptr));
  EXPECT_GT(client.SendRequest("POST", server.Url("/m").c_str()), 0);
  ::unlink(file.c_str());
  ASSERT_EQ(1u, server.Count());
  const Request request = server.Requests()[0];
  // Lower makes the media type check independent of the case the client wrote it in.
  EXPECT_THAT(Request::Lower(request.Field("Content-Type")), StartsWith("multipart/related"));
  EXPECT_THAT(request.body, HasSubstr("attached bytes"));

  // Part 0 of the reply is the body written with Write. "part1" returns the file's bytes with
  // their length.
  EXPECT_STREQ("<envelope/>", client.Get("mime|0"));
  unsigned long length = 0;
  const unsigned char* attachment = client.GetAttachment("part1", length);
  ASSERT_NE(nullptr, attachment);
  EXPECT_EQ("attached bytes", std::string(reinterpret_cast<const char*>(attachment), length));
}

TEST_F(NetClientTest, DownloadFileWritesTheBody) {
  ScriptedServer server([](int, const Request&) { return Ok("file body"); });
  const std::string path =
      ::testing::TempDir() + "netclient-download-" + std::to_string(::getpid());
  NetClient client;
  // DownloadFile returns the body length, 9 for "file body". A path inside a missing folder gives
  // -1.
  EXPECT_EQ(9, client.DownloadFile(server.Url("/f").c_str(), path.c_str()));
  std::ifstream written(path);
  EXPECT_EQ("file body", std::string(std::istreambuf_iterator<char>(written), {}));
  ::unlink(path.c_str());
  EXPECT_EQ(-1, client.DownloadFile(server.Url("/f").c_str(), "/nonexistent-dir/x"));
}

// Collects what is written to it.
class CollectingStream : public IOStream {
 public:
  // Nothing can be read from this stream, so a read reports 0 bytes.
  unsigned long ReadStream(void*, unsigned long) override { return 0; }
  // Forwards to the sized overload with the text's strlen, so the terminator is not stored.
  unsigned long WriteStream(const char* text) override { return WriteStream(text, std::strlen(text)); }
  // Appends exactly size bytes and reports them all written, so the writer never sees a short
  // write.
  unsigned long WriteStream(const void* data, unsigned long size) override {
    bytes.append(static_cast<const char*>(data), size);
    return size;
  }
  unsigned long WriteStreamA(const char* text) override { return WriteStream(text); }
  std::string bytes;
};

// Only the final body reaches the target (not a redirect's), the chooser
// sees that reply's fields and may keep a body in memory instead, and a
// download in between keeps its own file.
TEST_F(NetClientTest, BodyTargetTakesOnlyFinalBodiesTheChooserAccepts) {
  // /moved answers 302 with a body of its own that must not reach the stream. Other paths answer
  // 200 with a 12-byte body "final body N". X-Keep is "stream" only at index 1, which is the
  // /final request after the redirect.
  ScriptedServer server([&](int index, const Request& request) {
    if (request.Line().find("/moved") != std::string::npos)
      return Response("302 Found", "Location: /final\r\n", "redirect body");
    return Response("200 OK", "X-Keep: " + std::string(index == 1 ? "stream" : "memory") + "\r\n",
                    "final body " + std::to_string(index));
  });
  NetClient client;
  CollectingStream stream;
  std::vector<std::string> statuses;
  // The chooser records each reply's status and returns the stream or nullptr, where nullptr keeps
  // the body in memory. The single "200" shows it was not asked for the 302.
  client.SetBodyTarget([&](NetInput& reply) -> IOStream* {
    statuses.push_back(reply.GetHeader("HTTPStatus"));
    const char* keep = reply.GetHeader("X-Keep");
    return keep != nullptr && std::string(keep) == "stream" ? &stream : nullptr;
  });
  ASSERT_EQ(12, client.SendRequest("GET", server.Url("/moved").c_str()));
  EXPECT_EQ("final body 1", stream.bytes);
  EXPECT_EQ(std::vector<std::string>{"200"}, statuses);
  // The body went to the sink, yet GetContentLength still reports its 12 bytes.
  EXPECT_TRUE(client.GetResponse()->BodyWentToSink());
  EXPECT_EQ(12, client.GetContentLength());

  // Index 2 says "memory", so the chooser returns nullptr. The body is then in GetContent, and the
  // stream keeps only the first body.
  ASSERT_EQ(12, client.SendRequest("GET", server.Url("/again").c_str()));
  EXPECT_EQ("final body 2", std::string(client.GetContent(), 12));
  EXPECT_EQ("final body 1", stream.bytes);

  const std::string path = ::testing::TempDir() + "netclient-target-" + std::to_string(::getpid());
  EXPECT_EQ(12, client.DownloadFile(server.Url("/file").c_str(), path.c_str()));
  std::ifstream written(path);
  EXPECT_EQ("final body 3", std::string(std::istreambuf_iterator<char>(written), {}));
  ::unlink(path.c_str());
  // The two entries come from /moved's final reply and /again. The download adds none, and its
  // body goes only to its file.
  EXPECT_EQ(2u, statuses.size()) << "the download asked the chooser";

  // An empty function removes the chooser, so the last request does not record a status.
  client.SetBodyTarget({});
  ASSERT_EQ(12, client.SendRequest("GET", server.Url("/last").c_str()));
  EXPECT_EQ("final body 4", std::string(client.GetContent(), 12));
  EXPECT_EQ(2u, statuses.size());
}

// The socket of an exchange goes when the exchange ends; the response read
// from it stays and must not reach for it afterwards.
TEST_F(NetClientTest, ResponseOutlivesItsSocket) {
  // The response outlives the exchange. Receive on it must fail with -1 and a log line instead of
  // using the closed socket.
  ScriptedServer server([](int, const Request&) { return Ok("body"); });
  NetClient client;
  ASSERT_EQ(4, client.SendRequest("GET", server.Url("/").c_str()));
  NetInput* response = client.GetResponse();
  ASSERT_NE(nullptr, response);
  sockettest::LogCapture log;
  EXPECT_EQ(-1, response->Receive());
  EXPECT_THAT(log.Text(), HasSubstr("No socket for receiving message"));
}

// A peer that announces more than it sends and closes: the exchange fails,
// the length is what arrived, and a download leaves no file behind.
TEST_F(NetClientTest, BodyShorterThanAnnouncedFailsTheExchange) {
  struct Case {
    const char* announced;
    const char* remaining;
  } cases[] = {{"1000000000", "999999995"}, {"1000", "995"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    // The peer announces a length and sends 5 bytes before closing. The log reports announced
    // minus arrived, for example 1000 - 5 = 995, and the length and content are the 5 bytes that
    // came.
    ScriptedServer server([&](int, const Request&) {
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.announced +
             "\r\nConnection: close\r\n\r\nhello";
    });
    NetClient client;
    sockettest::LogCapture log;
    EXPECT_LT(client.SendRequest("GET", server.Url("/cut").c_str()), 0);
    EXPECT_EQ(5, client.GetContentLength());
    EXPECT_EQ("hello", Content(client));
    EXPECT_THAT(log.Text(),
                HasSubstr(std::string("transfer closed with ") + c.remaining + " bytes remaining"));

    // The folder is fresh and per process, so finding it empty after the failed download shows no
    // partial file was left.
    const std::string folder = ::testing::TempDir() + "netclient-cut-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    EXPECT_LT(client.DownloadFile(server.Url("/cut").c_str(), (folder + "/file").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
  }
}

// A peer that paces its bytes cannot hold an exchange past MaxTime, and
// one that sends nothing but interim responses is given up after a few.
TEST_F(NetClientTest, MaxTimeAndTheInterimLimitEndSlowPeers) {
  // A 1000-byte body dripped a byte every 50 ms would take 50 s, and MaxTime "1" ends it at 1000
  // ms. "0.5" shows fractional seconds, giving 500 ms. With no MaxTime, endless 100 Continue
  // replies are cut off by the interim count, and TransferError stays null.
  struct Case {
    const char* name;
    std::string head;  // sent at once
    std::string drip;  // then sent again every 50 ms
    const char* max_time;
    const char* logged;
    const char* error;  // TransferError afterwards
  } cases[] = {
      {"body a byte at a time", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "x", "1",
       "Operation timed out after 1000 milliseconds", "timeout"},
      {"header a byte at a time", "HTTP/1.1 200 OK\r\nX-Slow: ", "y", "0.5",
       "Operation timed out after 500 milliseconds", "timeout"},
      {"endless 100 Continue", "", "HTTP/1.1 100 Continue\r\n\r\n", nullptr,
       "more than 5 interim responses", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server loop stops once this is set after the client returns, once its 10 s run out, or
    // when a write fails.
    std::atomic<bool> finished{false};
    // Talk gives the handler the peer socket, so it can send partial messages and pace them
    // itself.
    ScriptedServer server(ScriptedServer::Talk([&](int, const Request&, CSocket& peer) {
      // If the head cannot be written whole, the handler stops without dripping.
      if (!c.head.empty() && peer.Write(c.head.data(), static_cast<unsigned>(c.head.size())) !=
                                 static_cast<int>(c.head.size()))
        return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!finished && std::chrono::steady_clock::now() < until &&
             peer.Write(c.drip.data(), static_cast<unsigned>(c.drip.size())) ==
                 static_cast<int>(c.drip.size()))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }));
    NetClient client;
    if (c.max_time != nullptr) client.SetProperty("MaxTime", c.max_time);
    sockettest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LT(client.SendRequest("GET", server.Url("/slow").c_str()), 0);
    // Every case must end within 4 s, well before the server's own 10 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    finished = true;
    EXPECT_THAT(log.Text(), HasSubstr(c.logged));
    if (c.error != nullptr) {
      EXPECT_STREQ(c.error, client.GetProperty("TransferError"));
    } else {
      EXPECT_EQ(nullptr, client.GetProperty("TransferError"));
    }
  }
}

}  // namespace
