// Kind 6 (WinHttp object) and kind 1 (SOAP connector) against kind 0 (HTTPTransport) for the same
// 1 KB SOAP post to a local nginx, in alternating blocks in one process; prints posts per second
// and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/support/LocalNginx.h"
#include "transport/Transport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDefaultPosts = 2000;
constexpr int kBlock = 50;
constexpr double kLeast = 0.8;

// A SOAP envelope of exactly size bytes.
std::string Envelope(size_t size) {
  const std::string head =
      "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/"
      "envelope/\"><soap:Body><m:Order xmlns:m=\"urn:bench\"><m:Note>";
  const std::string tail = "</m:Note></m:Order></soap:Body></soap:Envelope>";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

struct Way {
  const char* name;
  int kind;
  Transport* transport = nullptr;
  Clock::duration time{};
  int failures = 0;
};

// One post as a host makes it: the SOAP action, the body, the reply checked
// (The SOAP connector sends its own content type and has no such property.)
bool Post(Transport& transport, int kind, const std::string& url, const std::string& body,
          const std::string& expected) {
  transport.Clear();
  transport.AddHeader("SOAPAction", "urn:bench#Order");
  if (kind != 1) transport.AddHeader("Content-Type", "text/xml; charset=utf-8");
  unsigned long length = body.size();
  const char* reply = transport.Send(url.c_str(), "POST", body.data(), &length, nullptr);
  return reply != nullptr && length == expected.size() &&
         std::memcmp(reply, expected.data(), length) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int posts = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultPosts;
  const std::string body = Envelope(1024);
  const std::string reply = Envelope(1024);
  // nginx answers a POST to a file with 405; error_page turns that into the file.
  corvanebench::LocalNginx nginx({{"soap", reply}}, false,
                                 "    location = /soap { error_page 405 =200 $uri; }\n");
  if (!nginx.Ready()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string url = nginx.Url("soap");
  Way ways[] = {
      {"kind 0 HTTPTransport", 0}, {"kind 6 WinHttpTransport", 6}, {"kind 1 MSTransport", 1}};
  for (Way& way : ways) {
    way.transport = MakeTransport(way.kind, nullptr, nullptr, 0, nullptr);
    if (way.transport == nullptr) {
      std::fprintf(stderr, "%s could not be made\n", way.name);
      return 1;
    }
    for (int i = 0; i < 20; ++i) Post(*way.transport, way.kind, url, body, reply);  // warm-up
  }
  for (int done = 0, block = 0; done < posts; done += kBlock, ++block) {
    const int count = std::min(kBlock, posts - done);
    // Each block starts with another way, so none always runs on a warm cache.
    for (size_t turn = 0; turn < std::size(ways); ++turn) {
      Way& way = ways[(turn + static_cast<size_t>(block)) % std::size(ways)];
      const auto start = Clock::now();
      for (int i = 0; i < count; ++i) {
        if (!Post(*way.transport, way.kind, url, body, reply)) ++way.failures;
      }
      way.time += Clock::now() - start;
    }
  }
  std::printf("%d sequential 1 KB SOAP posts per kind\n", posts);
  const double base = posts / std::chrono::duration<double>(ways[0].time).count();
  bool failed = false;
  for (Way& way : ways) {
    const double rate = posts / std::chrono::duration<double>(way.time).count();
    std::printf("%-24s %8.0f posts/s", way.name, rate);
    if (way.kind != 0)
      std::printf("   against kind 0 %.2fx (target >= %.1fx)", rate / base, kLeast);
    std::printf("%s\n", way.failures != 0 ? "  REPLIES WRONG" : "");
    failed = failed || way.failures != 0;
    DestroyTransport(way.transport);
  }
  return failed ? 1 : 0;
}
