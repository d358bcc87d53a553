// Fetches a 1 KB and a 1 MB file from a local nginx, one connection per request, through NetClient
// and through libcurl (a fresh easy handle each) in the same process, and prints requests per
// second for both and their ratio.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/LocalNginx.h"
#include "wirelane/http/NetClient.h"
#include "wirelane/sockets/SocketStartup.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvanebench::FileBytes;
using corvanebench::LocalNginx;

// Requests per client and file; alternating blocks of this many requests
// share out the drift of the machine (the two cores differ in speed).
constexpr int kDefaultRequests = 2000;
constexpr int kBlock = 50;

// One GET through a new NetClient; true when the body came whole.
bool FetchWithNetClient(const std::string& url, const std::string& expected) {
  NetClient client;
  const char* body = client.RetrieveFile("GET", url.c_str());
  return body != nullptr && static_cast<size_t>(client.GetContentLength()) == expected.size() &&
         std::memcmp(body, expected.data(), 64) == 0 &&
         std::memcmp(body + expected.size() - 64, expected.data() + expected.size() - 64, 64) == 0;
}

size_t CollectBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One GET through a fresh libcurl easy handle with its default settings. The
// body goes into one string kept for all requests, the way a careful caller
// collects bodies: its memory is already in place after the first request.
bool FetchWithCurl(const std::string& url, const std::string& expected) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return false;
  static std::string body;
  body.clear();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(handle);
  return code == CURLE_OK && status == 200 && body == expected;
}

struct Figures {
  double netclient_rate = 0;
  double curl_rate = 0;
  int failures = 0;
};

// requests GETs of url through each client, in alternating blocks (the order
// of the two flips every block), timed separately.
Figures Compare(const std::string& url, const std::string& expected, int requests) {
  Figures figures;
  for (int i = 0; i < 5; ++i) {  // warm-up: connections, caches, pools
    FetchWithNetClient(url, expected);
    FetchWithCurl(url, expected);
  }
  Clock::duration netclient_time{};
  Clock::duration curl_time{};
  auto run_block = [&](bool netclient, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const bool whole =
          netclient ? FetchWithNetClient(url, expected) : FetchWithCurl(url, expected);
      if (!whole) ++figures.failures;
    }
    (netclient ? netclient_time : curl_time) += Clock::now() - start;
  };
  for (int done = 0, block = 0; done < requests; done += kBlock, ++block) {
    const int count = std::min(kBlock, requests - done);
    const bool netclient_first = block % 2 == 0;
    run_block(netclient_first, count);
    run_block(!netclient_first, count);
  }
  figures.netclient_rate = requests / std::chrono::duration<double>(netclient_time).count();
  figures.curl_rate = requests / std::chrono::duration<double>(curl_time).count();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRequests;
  const std::string small = FileBytes(1024);
  const std::string large = FileBytes(1024 * 1024);
  const std::string huge = FileBytes(10 * 1024 * 1024);
  LocalNginx nginx({{"1k.bin", small}, {"1m.bin", large}, {"10m.bin", huge}});
  if (!nginx.Ready()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  WSAStartup(0x0202, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  struct Case {
    const char* name;
    const char* file;
    const std::string& bytes;
    const char* target;
    int divisor;  // fewer requests for large files, so every row takes similar time
  } cases[] = {{"1 KB", "1k.bin", small, "target >= 1.00", 1},
               {"1 MB", "1m.bin", large, "target >= 0.90", 1},
               {"10 MB", "10m.bin", huge, "target >= 3.00", 10}};
  bool failed = false;
  std::printf("%d sequential GETs per client and file (a tenth for 10 MB), one connection each\n",
              requests);
  for (const Case& c : cases) {
    const Figures figures = Compare(nginx.Url(c.file), c.bytes, std::max(1, requests / c.divisor));
    const double ratio = figures.netclient_rate / figures.curl_rate;
    std::printf("%-6s NetClient %8.0f req/s   libcurl %8.0f req/s   NetClient/libcurl %.2f (%s)%s\n",
                c.name, figures.netclient_rate, figures.curl_rate, ratio, c.target,
                figures.failures != 0 ? "  BODIES WRONG" : "");
    if (figures.failures != 0) {
      std::printf("      %d requests did not bring the whole file\n", figures.failures);
      failed = true;
    }
  }
  curl_global_cleanup();
  WSACleanup();
  return failed ? 1 : 0;
}
