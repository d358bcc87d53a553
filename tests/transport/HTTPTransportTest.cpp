// Tests of HTTPTransport against in-process servers and nginx: headers, replies, certificates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/BufferIOHandler.h"
#include "transport/HTTPTransport.h"
#include "wirelane/http/NetInput.h"
#include "transport/TransportTestSupport.h"
#include "wirelane/http/DimeMsg.h"
#include "wirelane/http/HttpPeerServers.h"
#include "wirelane/http/ScriptedHttpServer.h"
#include "wirelane/sockets/SocketTestSupport.h"
#include "wirelane/sockets/TlsTestCertificates.h"

namespace {

using httptest::Request;
using httptest::Response;
using httptest::ScriptedServer;
using testing::HasSubstr;
using testing::Not;
using transporttest::Made;

// A server that answers every request with its method, SOAPAction, content
// type and body, one field a line.
std::string EchoAnswer(int, const Request& request) {
  return Response("200 OK", "Content-Type: text/plain\r\n",
                  request.Line().substr(0, request.Line().find(' ')) + "\n" +
                      request.Field("SOAPAction") + "\n" + request.Field("soapaction") + "\n" +
                      request.Field("Content-Type") + "\n" + request.body);
}

// Each case sends one SOAPAction spelling along with headers the transport must drop: CertFile
// over http, a null name and a null value. The echo then shows what reached the wire and which
// content type was sent.
TEST(HTTPTransportTest, SoapActionQuotingAndDefaultContentType) {
  ScriptedServer server(EchoAnswer);
  struct Case {
    const char* name;
    const char* value;
    const char* content_type;  // set by the caller, or null
    std::string header_line;   // as the request carried it
    std::string content_line;
  } cases[] = {
      {"soapaction", "urn:x", nullptr, "SOAPAction: \"urn:x\"", "text/xml; charset=\"utf-8\""},
      {"soapaction", "\"urn:y\"", nullptr, "soapaction: \"urn:y\"", "text/xml; charset=\"utf-8\""},
      {"SOAPAction", "urn:z", "application/soap+xml", "SOAPAction: \"urn:z\"",
       "application/soap+xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value);
    // A fresh transport for each case, so headers added in one case cannot leak into the next.
    Made made(0);
    made->AddHeader(c.name, c.value);
    made->AddHeader("CertFile", "/nonexistent/client.pem");  // no header; http ignores it
    made->AddHeader(nullptr, "ignored");
    made->AddHeader("X-Ignored", nullptr);
    // Only the third case sets a content type. The other two expect the transport to supply
    // text/xml with a quoted utf-8 charset.
    if (c.content_type != nullptr) made->AddHeader("Content-Type", c.content_type);
    const std::string body = "<envelope/>";
    unsigned long length = body.size();
    // The last argument is the certificate, and null means none. On return, length holds the
    // reply's size instead of the body's.
    const char* reply =
        made->Send(server.Url("/soap").c_str(), "POST", body.c_str(), &length, nullptr);
    ASSERT_NE(nullptr, reply);
    // The echoed reply holds no zero byte, so its C-string length must match the reported length.
    EXPECT_EQ(std::string(reply).size(), length);
    EXPECT_THAT(reply, HasSubstr("\n" + c.content_line + "\n<envelope/>"));
    // The server keeps every request, so back() is the one this case just sent.
    const Request request = server.Requests().back();
    // The name keeps the spelling the caller used. The value is wrapped in quotes once, whether or
    // not the caller already quoted it ("urn:y" is not quoted twice).
    EXPECT_THAT(request.header, HasSubstr("\r\n" + c.header_line + "\r\n"));
    EXPECT_THAT(Request::Lower(request.header), Not(HasSubstr("certfile")));
    EXPECT_THAT(request.header, Not(HasSubstr("X-Ignored")));
    // The header| prefix reads a field from the server's reply, here the text/plain type sent by
    // EchoAnswer.
    EXPECT_STREQ("text/plain", made->GetHeader("header|Content-Type"));
    EXPECT_THAT(made->GetHeader("ResponseHeader"), HasSubstr("200 OK"));
  }
}

// The body holds two MIME parts. Send must return only the first part's content, and the second
// part must stay reachable as attachment 1.
TEST(HTTPTransportTest, FirstMimePartIsTheReplyWithItsOwnLength) {
  const std::string body =
      "--b1\r\nContent-Type: text/xml\r\nContent-ID: <p0>\r\n\r\n<first/>\r\n"
      "--b1\r\nContent-Type: text/plain\r\nContent-ID: <p1>\r\n\r\nsecond part\r\n--b1--\r\n";
  ScriptedServer server([&](int, const Request&) {
    return Response(
        "200 OK", "Content-Type: multipart/related; boundary=\"b1\"; type=\"text/xml\"\r\n", body);
  });
  Made made(0);
  // GET with a null body: the zero length says nothing is sent, and Send overwrites it with the
  // first part's size.
  unsigned long length = 0;
  const char* reply = made->Send(server.Url("/m").c_str(), "GET", nullptr, &length, nullptr);
  ASSERT_NE(nullptr, reply);
  // "<first/>" is 8 bytes, so the length must stop before the CRLF that precedes the next
  // boundary.
  EXPECT_EQ("<first/>", std::string(reply, length));
  unsigned long size = 0;
  // Attachments are numbered from zero, with 0 being the reply part itself.
  const unsigned char* second = made->GetAttachment(1, size);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ("second part", std::string(reinterpret_cast<const char*>(second), size));
}

// A DIME message of the given records, as it travels.
std::string DimeBytes(const std::vector<std::pair<std::string, std::string>>& records) {
  // Each record is typed text/plain. The last argument, -1, is passed unchanged for every record.
  DimeMsg message;
  for (const auto& [id, data] : records)
    message.AddRecord(id.c_str(), "text/plain", data.data(), data.size(), -1);
  BufferIOHandler out;
  // SendMessage writes into the in-memory handler, and its buffer becomes the returned byte
  // string.
  EXPECT_TRUE(message.SendMessage(&out));
  return std::string(out.GetBuffer(), out.GetLength());
}

// The first part of a reply comes back with its own length, however much
// larger the whole reply is, so a caller never reads past the part.
TEST(HTTPTransportTest, FirstPartLengthIsThePartsOwnNotTheReplys) {
  // 100 KiB, so the whole reply is far larger than the one-byte first part in every case.
  const std::string big(100 * 1024, 'B');
  const std::string dime = DimeBytes({{"uuid:0", "y"}, {"uuid:1", big}});
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string first;
  } cases[] = {
      {"multipart", "multipart/related; boundary=\"b1\"",
       "--b1\r\nContent-Type: text/plain\r\n\r\nx\r\n--b1\r\n"
       "Content-Type: application/octet-stream\r\n\r\n" +
           big + "\r\n--b1--\r\n",
       "x"},
      {"whole DIME", "application/dime", dime, "y"},
      {"DIME cut inside its second record", "application/dime", dime.substr(0, dime.size() / 2),
       "y"},
  };
  // Each case gets its own server, and the lambda captures c by reference for the duration of that
  // iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](int, const Request&) {
      return Response("200 OK", "Content-Type: " + c.type + "\r\n", c.body);
    });
    Made made(0);
    unsigned long length = 0;
    const char* reply = made->Send(server.Url("/m").c_str(), "GET", nullptr, &length, nullptr);
    ASSERT_NE(nullptr, reply);
    // In the DIME case cut in half, the first record is still complete, so "y" comes back even
    // though the message ends early.
    EXPECT_EQ(c.first, std::string(reply, length));
  }
}

// A 202 with no body and a connection refused both give a null reply and a zero length.
TEST(HTTPTransportTest, EmptyReplyAndFailedSendGiveNullAndZeroLength) {
  ScriptedServer server([](int, const Request&) { return Response("202 Accepted", ""); });
  sockettest::RefusingPort refusing;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port) + "/";
  // The first URL reaches the server, while the second points at a port that refuses connections.
  for (const std::string& url : {server.Url("/empty"), refused}) {
    SCOPED_TRACE(url);
    Made made(0);
    // 4 matches "data", and Send must reset it to 0 in both cases.
    unsigned long length = 4;
    EXPECT_EQ(nullptr, made->Send(url.c_str(), "POST", "data", &length, nullptr));
    EXPECT_EQ(0u, length);
  }
  // Only the first URL reached the server, so exactly one request was recorded.
  EXPECT_EQ(1u, server.Count());
}

// Collects what is written to it.
class CollectingStream : public IOStream {
 public:
  // Reading is not used by these tests, so this always reports zero bytes.
  unsigned long ReadStream(void*, unsigned long) override { return 0; }
  // Counts the text with strlen and passes it to the sized overload, so every write ends up
  // appended to bytes.
  unsigned long WriteStream(const char* text) override { return WriteStream(text, std::strlen(text)); }
  unsigned long WriteStream(const void* data, unsigned long size) override {
    bytes.append(static_cast<const char*>(data), size);
    return size;
  }
  unsigned long WriteStreamA(const char* text) override { return WriteStream(text); }
  std::string bytes;
};

// A body handed to the target comes back as an empty text with its length;
// one cut short fails the Send, so the caller knows to drop what arrived.
TEST(HTTPTransportTest, BodyTargetTakesTheReplyAndSendGivesItsLength) {
  // Index 0 gets a full 13-byte body. Index 1 promises 100 bytes but sends only 3 and then closes.
  ScriptedServer server([](int index, const Request&) {
    if (index == 1) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncut");
    return Response("200 OK", "X-Seen: yes\r\n", "streamed body");
  });
  Made made(0);
  auto* http = dynamic_cast<HTTPTransport*>(made.transport);
  ASSERT_NE(nullptr, http);
  CollectingStream stream;
  std::string seen;
  // The callback runs after the reply headers arrive and before the body, so it can read X-Seen.
  // The stream it returns receives the body bytes.
  http->SetBodyTarget([&](NetInput& reply) -> IOStream* {
    const char* field = reply.GetHeader("X-Seen");
    seen = field != nullptr ? field : "";
    return &stream;
  });
  unsigned long length = 0;
  const char* reply = made->Send(server.Url("/").c_str(), "GET", nullptr, &length, nullptr);
  ASSERT_NE(nullptr, reply);
  // The body went to the stream, so the returned text is empty. Its length, 13, is the size of
  // "streamed body".
  EXPECT_STREQ("", reply);
  EXPECT_EQ(13u, length);
  EXPECT_EQ("streamed body", stream.bytes);
  EXPECT_EQ("yes", seen);
  EXPECT_STREQ("200", made->GetHeader("header|HTTPStatus"));

  stream.bytes.clear();
  length = 0;
  // The second request is the one cut short: Send fails and reports no length, yet the 3 bytes
  // that did arrive are already in the stream.
  EXPECT_EQ(nullptr, made->Send(server.Url("/").c_str(), "GET", nullptr, &length, nullptr));
  EXPECT_EQ(0u, length);
  EXPECT_EQ("cut", stream.bytes);
  // The reason the transfer stopped is exposed as a property after the failure.
  EXPECT_STREQ("closed", made->GetProperty("TransferError"));
}

TEST(HTTPTransportTest, TimeoutPropertySetsTheClientTimeOut) {
  ScriptedServer server([](int, const Request&) {
    // 1200 ms is longer than the limit checked below, so only a client-side timeout can end the
    // Send in time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return Response("200 OK", "", "late");
  });
  Made made(0);
  // The name is matched without regard to case. The value 300 must take effect for Send to return
  // well before the server's 1200 ms sleep ends.
  made->SetProperty("TIMEOUT", "300");
  // A null value must not remove the timeout already set, or the Send below would wait for the
  // full sleep.
  made->SetProperty("Timeout", nullptr);
  EXPECT_EQ(nullptr, made->GetProperty("Timeout"));  // not a client property
  // Stored under one spelling and read back under another, which shows the lookup ignores case.
  made->SetProperty("ChunkSize", "4096");
  EXPECT_STREQ("4096", made->GetProperty("chunksize"));
  unsigned long length = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nullptr, made->Send(server.Url("/slow").c_str(), "GET", nullptr, &length, nullptr));
  // Send must return in under 1000 ms, even though the server takes 1200 ms to answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(HTTPTransportTest, ClearReleasesRequestAndProxyAndTheNextSendWorks) {
  ScriptedServer server(EchoAnswer);
  sockettest::RefusingPort no_proxy;
  Made made(0);
  // The proxy port refuses connections, so the Send below works only if Clear dropped the proxy.
  made->SetProxy("127.0.0.1", static_cast<short>(no_proxy.port), nullptr, nullptr);
  made->AddHeader("SOAPAction", "urn:old");
  // Clear also drops the old SOAPAction and the reply headers, which is why the Content-Type
  // lookup gives null.
  made->Clear();
  EXPECT_EQ(nullptr, made->GetHeader("header|Content-Type"));
  made->AddHeader("SOAPAction", "urn:new");
  unsigned long length = 2;
  const char* reply = made->Send(server.Url("/").c_str(), "POST", "hi", &length, nullptr);
  ASSERT_NE(nullptr, reply);
  // The echo shows only the header added after Clear.
  EXPECT_THAT(reply, HasSubstr("POST\n\"urn:new\"\n"));
  EXPECT_THAT(reply, HasSubstr("\nhi"));
}

TEST(HTTPTransportTest, ProxyPortsAboveSignedShortRangeAreKept) {
  // The proxy: a server that answers whatever reaches it.
  ScriptedServer proxy(EchoAnswer);
  Made made(0);
  // Ephemeral ports are mostly above 32767; the short argument carries them
  // as their 16 bits.
  made->SetProxy("127.0.0.1", static_cast<short>(static_cast<unsigned short>(proxy.Port())),
                 nullptr, nullptr);
  unsigned long length = 0;
  // target.test is never contacted. The request goes to the proxy, which receives the full URL in
  // its request line.
  ASSERT_NE(nullptr, made->Send("http://target.test/p", "GET", nullptr, &length, nullptr));
  ASSERT_EQ(1u, proxy.Count());
  EXPECT_THAT(proxy.Requests()[0].Line(), HasSubstr("http://target.test/p"));
}

TEST(HTTPTransportTest, AttachmentGoesOutAsMime) {
  // The process id in the name keeps parallel runs from sharing one file.
  const std::string file =
      ::testing::TempDir() + "transport-attach-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(file) << "attached bytes";
  ScriptedServer server(EchoAnswer);
  Made made(0);
  // A path that cannot be read is refused when added, not at send time.
  EXPECT_FALSE(made->AddAttachment("/nonexistent/file", "a", "text/plain", nullptr));
  EXPECT_TRUE(made->AddAttachment(file.c_str(), "a1", "text/plain", nullptr));
  unsigned long length = 11;
  // 11 is the size of "<envelope/>". The attachment turns the request into a multipart/related
  // message carrying both the envelope and the file.
  ASSERT_NE(nullptr, made->Send(server.Url("/").c_str(), "POST", "<envelope/>", &length, nullptr));
  ::unlink(file.c_str());
  const Request request = server.Requests().back();
  // Lowercased so that any spelling of the media type matches.
  EXPECT_THAT(Request::Lower(request.Field("Content-Type")),
              testing::StartsWith("multipart/related"));
  EXPECT_THAT(request.body, HasSubstr("attached bytes"));
  EXPECT_THAT(request.body, HasSubstr("<envelope/>"));
}

TEST(HTTPTransportTest, PlatformHttpKindCarriesRequests) {
  ScriptedServer server(EchoAnswer);
  // Kind 8 builds the transport on the platform HTTP stack.
  Made made(8);
  // The platform stack goes straight to the server, so proxy credentials
  // must not travel with the request.
  sockettest::RefusingPort proxy;
  // The port is given inside the host string, with 0 as the port argument. The proxy refuses
  // connections, so the request can only succeed by going straight to the server.
  made->SetProxy(("127.0.0.1:" + std::to_string(proxy.port)).c_str(), 0, "pu", "pp");
  made->AddHeader("SOAPAction", "urn:w");
  unsigned long length = 5;
  const char* reply = made->Send(server.Url("/w").c_str(), "POST", "hello", &length, nullptr);
  ASSERT_NE(nullptr, reply);
  EXPECT_THAT(reply, HasSubstr("POST\n\"urn:w\"\n"));
  EXPECT_THAT(reply, HasSubstr("\nhello"));
  ASSERT_EQ(1u, server.Count());
  EXPECT_EQ("<none>", server.Requests()[0].Field("Proxy-Authorization"));
}

TEST(HTTPTransportTest, CertificateFileAppliesToHttpsAddressesOnly) {
  // The nginx TLS listener depends on the generated test certificates, so the test stops if they
  // are missing.
  ASSERT_TRUE(tlstest::ChannelCertificates().ready);
  peertest::Nginx nginx(
      "    location = /soap { return 200 \"$request_method $http_soapaction\"; }\n");
  ASSERT_TRUE(nginx.Ready());
  // The upper-case scheme must still be recognised as https.
  const std::string tls = "HTTPS://127.0.0.1:" + std::to_string(nginx.TlsPort()) + "/soap";
  const std::string plain = "http://127.0.0.1:" + std::to_string(nginx.PlainPort()) + "/soap";
  Made made(0);
  made->AddHeader("SOAPAction", "urn:t");
  unsigned long length = 0;
  // No certificate: the secure channel, verifying the server against the test CA.
  const char* reply = made->Send(tls.c_str(), "POST", nullptr, &length, "");
  ASSERT_NE(nullptr, reply);
  // Nginx echoes the method and the SOAPAction, which arrives quoted.
  EXPECT_EQ("POST \"urn:t\"", std::string(reply, length));

  // A stored certificate that cannot be loaded: https fails, http is untouched.
  made->AddHeader("certfile", "/nonexistent/client.pem");
  // The certificate file applies only to https, so the plain send goes through even though the
  // file is missing.
  EXPECT_NE(nullptr, made->Send(plain.c_str(), "POST", nullptr, &length, nullptr));
  EXPECT_EQ(nullptr, made->Send(tls.c_str(), "POST", nullptr, &length, nullptr));
  // A failed https send resets the length to zero.
  EXPECT_EQ(0u, length);
}

}  // namespace
