// Tests of HttpServerRequest: requests from curl and raw sockets received through a request queue.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "wirelane/http/HttpServerTestSupport.h"

namespace {

using servertest::Curl;
using servertest::QueueHost;
using testing::HasSubstr;

// What a handler saw of each request, by request path.
struct Seen {
  // Guards items, because the host's receive threads call the handler while the test thread reads
  // the results.
  std::mutex lock;
  // Path, then name, then value. A null value is stored as "(null)", so an empty string from Of
  // means the handler has not noted that name yet.
  std::map<std::string, std::map<std::string, std::string>> items;

  // A second note for the same path and name replaces the first.
  void Note(const std::string& path, const std::string& name, const char* value) {
    std::lock_guard<std::mutex> hold(lock);
    items[path][name] = value != nullptr ? value : "(null)";
  }
  // operator[] turns an unseen path or name into an empty string, and inserts an empty entry,
  // instead of failing. The cut-body test polls on that empty result.
  std::string Of(const std::string& path, const std::string& name) {
    std::lock_guard<std::mutex> hold(lock);
    return items[path][name];
  }
};

// Notes method, path, body result and the names a test asks about.
QueueHost::Handler Recorder(Seen& seen, std::vector<std::string> names) {
  // seen is captured by reference, so the Seen must outlive the QueueHost whose threads run this
  // handler. names is copied into the lambda.
  return [&seen, names](HttpServerRequest& request, int body, HttpServerResponse& response) {
    // Parses the request line before GetURL and REQUEST_METHOD are read. A request without a URL
    // is recorded under the empty path.
    request.ParseRequestLine();
    const char* file = request.GetURL() != nullptr ? request.GetURL()->GetFile() : nullptr;
    const std::string path = file != nullptr ? file : "";
    seen.Note(path, "method", request.GetHeader("REQUEST_METHOD"));
    // body is what request.Receive() returned in QueueHost::Run. The tests below expect 7 for the
    // seven-byte form, 0 for a PUT body and -1 for a cut body.
    seen.Note(path, "body", std::to_string(body).c_str());
    for (const std::string& name : names) {
      // The prefix picks the lookup. "cookie|a" asks GetCookie for "a", and "header|X" asks
      // GetHeader for "X", where +7 skips the prefix. Any other name goes to Get.
      if (name.rfind("cookie|", 0) == 0)
        seen.Note(path, name, request.GetCookie(name.c_str() + 7));
      else if (name.rfind("header|", 0) == 0)
        seen.Note(path, name, request.GetHeader(name.c_str() + 7));
      else
        seen.Note(path, name, request.Get(name.c_str()));
    }
    // Returning true makes QueueHost send this response after the handler.
    response.Write("ok");
    return true;
  };
}

TEST(HttpServerRequestTest, PathIsDecodedOnlyAfterTheQueryIsSplitOff) {
  Seen seen;
  QueueHost host(Recorder(seen, {"x", "z", "header|QUERY_STRING"}));
  // The %3F in the path decodes to '?' and stays part of the path "/a b?c". The literal '?' splits
  // off the query first, so %26 decodes into x's value "1&y" instead of starting a parameter y.
  EXPECT_EQ("ok", Curl({host.Url("/a%20b%3Fc?x=1%26y&z=%3F")}));
  EXPECT_EQ("GET", seen.Of("/a b?c", "method"));
  EXPECT_EQ("1&y", seen.Of("/a b?c", "x"));
  EXPECT_EQ("?", seen.Of("/a b?c", "z"));
}

TEST(HttpServerRequestTest, EveryMethodTokenIsKept) {
  Seen seen;
  QueueHost host(Recorder(seen, {}));
  // Each method gets its own path, so a recorded method cannot come from an earlier iteration.
  for (const char* method : {"PUT", "DELETE", "OPTIONS", "PATCH", "PROPFIND"}) {
    Curl({"-X", method, host.Url(std::string("/m-") + method)});
    EXPECT_EQ(method, seen.Of(std::string("/m-") + method, "method"));
  }
}

TEST(HttpServerRequestTest, KnownFieldsTakeTheNamesOfTheTableOthersTheirOwn) {
  Seen seen;
  // Fields the server knows are found under other spellings (CacheControl, If-NoneMatch,
  // Content-Md5, ContentRange, Te). X-Custom and User-Agent keep their wire names.
  QueueHost host(Recorder(seen, {"header|CacheControl", "header|If-NoneMatch", "header|Content-Md5",
                                 "header|ContentRange", "header|Te", "header|X-Custom",
                                 "header|User-Agent", "header|Cache-Control"}));
  Curl({"-H", "Cache-Control: no-cache", "-H", "If-None-Match: \"v1\"", "-H", "Content-MD5: abc",
        "-H", "Content-Range: bytes 0-1/2", "-H", "TE: trailers", "-H", "X-Custom: mine", "-A",
        "agent/1", host.Url("/fields")});
  EXPECT_EQ("no-cache", seen.Of("/fields", "header|CacheControl"));
  EXPECT_EQ("\"v1\"", seen.Of("/fields", "header|If-NoneMatch"));
  EXPECT_EQ("abc", seen.Of("/fields", "header|Content-Md5"));
  EXPECT_EQ("bytes 0-1/2", seen.Of("/fields", "header|ContentRange"));
  EXPECT_EQ("trailers", seen.Of("/fields", "header|Te"));
  EXPECT_EQ("mine", seen.Of("/fields", "header|X-Custom"));
  EXPECT_EQ("agent/1", seen.Of("/fields", "header|User-Agent"));
  // The wire spelling of a field stored under another name finds nothing.
  EXPECT_EQ("(null)", seen.Of("/fields", "header|Cache-Control"));
}

TEST(HttpServerRequestTest, HeaderLongerThanTheFirstRoomArrivesInTheSecondReceive) {
  Seen seen;
  QueueHost host(Recorder(seen, {"header|X-Big"}));
  // A 6000-byte value that must arrive whole, even though, per the test name, it only fits in a
  // second receive.
  const std::string big(6000, 'b');
  Curl({"-H", "X-Big: " + big, host.Url("/big")});
  EXPECT_EQ(big, seen.Of("/big", "header|X-Big"));
}

TEST(HttpServerRequestTest, PostBodiesAreDecodedFormAndMultipart) {
  Seen seen;
  QueueHost host(Recorder(seen, {"a", "b", "part", "file"}));
  // "a=1&b=2" is seven bytes, so Receive reports 7.
  Curl({"-d", "a=1&b=2", host.Url("/form")});
  EXPECT_EQ("1", seen.Of("/form", "a"));
  EXPECT_EQ("2", seen.Of("/form", "b"));
  EXPECT_EQ("7", seen.Of("/form", "body"));
  // -F sends multipart form data, and each part's value is read by name through Get, like a form
  // field.
  Curl({"-F", "part=value one", host.Url("/multi")});
  EXPECT_EQ("value one", seen.Of("/multi", "part"));
  // A PUT body is not read into the request; the queue skips it.
  Curl({"-X", "PUT", "-d", "ignored", host.Url("/put")});
  EXPECT_EQ("0", seen.Of("/put", "body"));
}

TEST(HttpServerRequestTest, CookiesOfOneRequestDoNotShowInTheNext) {
  Seen seen;
  // One receive thread, so both requests pass through the one HttpServerRequest that Run reuses. A
  // cookie kept from /c1 would show up in /c2.
  QueueHost host(Recorder(seen, {"cookie|a", "cookie|b"}), 1);
  Curl({"-b", "a=1; b=two", host.Url("/c1")});
  EXPECT_EQ("1", seen.Of("/c1", "cookie|a"));
  EXPECT_EQ("two", seen.Of("/c1", "cookie|b"));
  Curl({host.Url("/c2")});
  EXPECT_EQ("(null)", seen.Of("/c2", "cookie|a"));
}

TEST(HttpServerRequestTest, ClientAddressIsComputedOnceAndCached) {
  std::mutex lock;
  std::string first;
  bool same = false;
  QueueHost host([&](HttpServerRequest& request, int, HttpServerResponse&) {
    // Two calls return the same pointer only if the address text is kept in the request.
    const char* one = request.GetClientIp();
    const char* two = request.GetClientIp();
    std::lock_guard<std::mutex> hold(lock);
    first = one;
    // Compares pointers, not text.
    same = one == two;
    return true;
  });
  Curl({host.Url("/ip")});
  EXPECT_EQ("127.0.0.1", first);
  EXPECT_TRUE(same);
}

TEST(HttpServerRequestTest, CutPostBodyFailsAndIsNotDecoded) {
  Seen seen;
  QueueHost host(Recorder(seen, {"a"}));
  // A raw socket is used so the request can claim a longer body than it sends.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(host.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  // Content-Length announces 100 bytes, but only the seven bytes "a=1&b=2" follow.
  const std::string text =
      "POST /cut HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100\r\n\r\na=1&b=2";
  ASSERT_EQ(static_cast<ssize_t>(text.size()), ::send(fd, text.data(), text.size(), MSG_NOSIGNAL));
  ::shutdown(fd, SHUT_WR);
  char sink[256];
  // Reads until the server closes the connection or fails, so the exchange is over before the
  // socket is closed.
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
  // The handler runs on a host thread. This waits up to 200 × 10 ms = 2 s for the body entry,
  // which stays empty until it is noted.
  for (int i = 0; i < 200 && seen.Of("/cut", "body").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ("-1", seen.Of("/cut", "body"));
  // The seven bytes that did arrive are not decoded into the field a.
  EXPECT_EQ("(null)", seen.Of("/cut", "a"));
}

TEST(HttpServerRequestTest, ClosingTheQueueEndsReceiveWithAborted) {
  // A queue of its own, with no QueueHost receive loop competing for the close.
  void* queue = CreateHttpRequestQueue(nullptr);
  // Port 0 asks for a free port, and the result is the bound port.
  ASSERT_GT(AddHttpQueueUrl(queue, "127.0.0.1", 0, "/"), 0);
  int result = -1;
  std::thread receiver([&] {
    HttpServerRequest request(queue);
    result = request.ReceiveHttpRequest();
  });
  // Gives the receiver time to block in ReceiveHttpRequest. No client ever connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Same order as ~QueueHost: close to end the blocked receive, join the thread, and only then
  // destroy the queue.
  CloseHttpRequestQueue(queue);
  receiver.join();
  DestroyHttpRequestQueue(queue);
  // 995 is the result that makes QueueHost::Run leave its loop.
  EXPECT_EQ(995, result);
}

}  // namespace
