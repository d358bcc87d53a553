// Tests of HttpServerResponse: responses written through a request queue, read by curl and raw sockets.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/RawExchange.h"
#include "wirelane/http/HttpServerTestSupport.h"

namespace {

using servertest::Curl;
using servertest::QueueHost;
using testing::ContainsRegex;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Answers by path: the tests below each ask for one kind of response.
bool Answer(HttpServerRequest& request, int, HttpServerResponse& response) {
  const std::string path = request.GetURL()->GetFile();
  if (path == "/named") {
    // Host and User-Agent are request fields, yet on a response they go out under their own names.
    response.AddHeader("Host", "backend.example");
    response.AddHeader("User-Agent", "not-a-client");
    // Given as CacheControl, the field is expected on the wire as Cache-Control.
    response.AddHeader("CacheControl", "no-store");
    response.Write("named");
  } else if (path == "/401") {
    // No body is written. The test expects Content-Length: 0 for this 401, but no Content-Length
    // at all for the 204.
    response.SetStatus(401, nullptr);
    response.AddHeader("WWW-Authenticate", "Basic realm=\"r\"");
  } else if (path == "/204") {
    response.SetStatus(204, nullptr);
  } else if (path == "/cookies") {
    // Called only for its effect, per its own comment, so that the GetHeader()->Add calls below
    // have a map to add to.
    response.GetHeader();  // the map exists once a field is set
    response.AddHeader("X-First", "1");
    // Two Set-Cookie entries, which the test expects as two separate lines, not one joined field.
    response.GetHeader()->Add("Set-Cookie", "a=1; Path=/");
    response.GetHeader()->Add("Set-Cookie", "b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT");
    response.Write("cookies");
  } else if (path == "/wrong-length") {
    // Both fields contradict the five bytes written. The test expects Content-Length: 5 and no
    // Transfer-Encoding.
    response.AddHeader("Content-Length", "999");
    response.AddHeader("Transfer-Encoding", "chunked");
    response.Write("short");
  } else if (path == "/split") {
    // A CR LF inside a value would start a new field. The test expects a 500 with neither the
    // injected field nor the body.
    response.AddHeader("X-Evil", "a\r\nSet-Cookie: stolen=1");
    response.Write("never");
  } else if (path == "/large") {
    // 200000 bytes that the keep-alive test reads twice on one connection.
    const std::string big(200000, 'L');
    response.Write(big.c_str());
  } else {
    // Two writes append. For "/plain" the body is "body of /plain", 14 bytes, the Content-Length
    // the tests expect.
    response.Write("body of ");
    response.Write(path.c_str());
  }
  return true;
}

TEST(HttpServerResponseTest, AnswersHttp11WithDateAndTrueLength) {
  QueueHost host(Answer);
  const std::string eleven = Curl({"-i", host.Url("/plain")});
  EXPECT_THAT(eleven, StartsWith("HTTP/1.1 200 OK\r\n"));
  // Date as day name, two-digit day, month name and a year starting with 20.
  EXPECT_THAT(eleven, ContainsRegex("Date: [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] 20[0-9][0-9] "));
  EXPECT_THAT(eleven, HasSubstr("Content-Length: 14\r\n"));
  EXPECT_THAT(eleven, EndsWith("\r\n\r\nbody of /plain"));
  // An HTTP/1.0 request without Host is still answered with an HTTP/1.1 status line, and with
  // Connection: close.
  const std::string ten = testsupport::RawExchange(host.Port(), "GET /old HTTP/1.0\r\n\r\n");
  EXPECT_THAT(ten, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(ten, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(ten, EndsWith("body of /old"));
}

TEST(HttpServerResponseTest, HostFieldsWithoutSlotPassAsNamedFields) {
  QueueHost host(Answer);
  const std::string reply = Curl({"-i", host.Url("/named")});
  EXPECT_THAT(reply, HasSubstr("\r\nHost: backend.example\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nUser-Agent: not-a-client\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nCache-Control: no-store\r\n"));
  // The server adds its own Server field next to the handler's fields.
  EXPECT_THAT(reply, HasSubstr("\r\nServer: Corvane Server/3.01\r\n"));
}

TEST(HttpServerResponseTest, NoBodyForHead204And401WithoutOne) {
  QueueHost host(Answer);
  // HEAD gets the GET length (14) but no body bytes after the blank line.
  const std::string head = testsupport::RawExchange(host.Port(), "HEAD /plain HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(head, HasSubstr("Content-Length: 14\r\n"));
  EXPECT_THAT(head, EndsWith("\r\n\r\n"));
  const std::string empty = testsupport::RawExchange(host.Port(), "GET /204 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(empty, StartsWith("HTTP/1.1 204 "));
  EXPECT_THAT(empty, Not(HasSubstr("Content-Length")));
  EXPECT_THAT(empty, EndsWith("\r\n\r\n"));
  const std::string denied = Curl({"-i", host.Url("/401")});
  EXPECT_THAT(denied, StartsWith("HTTP/1.1 401 "));
  EXPECT_THAT(denied, HasSubstr("WWW-Authenticate: Basic realm=\"r\"\r\n"));
  EXPECT_THAT(denied, HasSubstr("Content-Length: 0\r\n"));
}

TEST(HttpServerResponseTest, SetCookieFieldsAreNeverMerged) {
  QueueHost host(Answer);
  const std::string reply = Curl({"-i", host.Url("/cookies")});
  EXPECT_THAT(reply, HasSubstr("\r\nSet-Cookie: a=1; Path=/\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nSet-Cookie: b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT\r\n"));
}

TEST(HttpServerResponseTest, HostLengthAndCodingNeverContradictTheBytes) {
  QueueHost host(Answer);
  const std::string reply = Curl({"-i", host.Url("/wrong-length")});
  EXPECT_THAT(reply, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(reply, Not(HasSubstr("Transfer-Encoding")));
  EXPECT_THAT(reply, EndsWith("\r\n\r\nshort"));
}

TEST(HttpServerResponseTest, LineBreakInAFieldRefusesTheResponse) {
  QueueHost host(Answer);
  const std::string reply = testsupport::RawExchange(host.Port(), "GET /split HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 500 "));
  EXPECT_THAT(reply, Not(HasSubstr("stolen")));
  EXPECT_THAT(reply, Not(HasSubstr("never")));
}

TEST(HttpServerResponseTest, KeepAliveCarriesSeveralResponsesIncludingLargeOnes) {
  QueueHost host(Answer);
  // -w prints size_download and num_connects per URL. num_connects of 1, then 0 and 0, shows that
  // all three transfers shared one connection.
  const std::string reply = Curl({"-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{size_download} %{num_connects}\\n",
                                  host.Url("/large"), host.Url("/plain"), host.Url("/large")});
  EXPECT_EQ("200000 1\n14 0\n200000 0\n", reply);
}

TEST(HttpServerResponseTest, ClientWaitingForContinueIsAnsweredOnceAndClosed) {
  QueueHost host(Answer);
  // A body the host never reads: no late interim answer, the connection ends.
  const std::string reply = testsupport::RawExchange(
      host.Port(), "PUT /plain HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(reply, Not(HasSubstr("100 Continue")));
}

}  // namespace
