// A CHTTPStowkeep hit against a NetClient GET of the same 1 KB and 1 MB files from a local nginx,
// in alternating blocks in one process; prints requests per second and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/support/LocalNginx.h"
#include "stowkeep/CHTTPStowkeep.h"
#include "wirelane/http/NetClient.h"
#include "wirelane/sockets/SocketStartup.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDefaultRequests = 2000;
constexpr int kBlock = 50;

// A body passes when it is non-null, has the expected length, and matches in its first and last 64
// bytes; the bytes between are not compared. FileBytes gives varied content, so a swapped or
// shifted body still differs at its ends.
bool Same(const char* body, size_t size, const std::string& expected) {
  return body != nullptr && size == expected.size() &&
         std::memcmp(body, expected.data(), 64) == 0 &&
         std::memcmp(body + size - 64, expected.data() + size - 64, 64) == 0;
}

// A new NetClient is made for every request, so each timed GET includes setting up and tearing
// down a client; the body length comes from GetContentLength.
bool FetchWithNetClient(const std::string& url, const std::string& expected) {
  NetClient client;
  const char* body = client.RetrieveFile("GET", url.c_str());
  return Same(body, static_cast<size_t>(client.GetContentLength()), expected);
}

// Succeeds only when the body matches and LastFromCache reports a cache hit, so a load that had to
// go back to nginx counts as a failure.
bool FetchFromCache(CHTTPStowkeep& cache, const std::string& url, const std::string& expected) {
  unsigned long size = 0;
  const char* body = cache.LoadFile(url.c_str(), size, nullptr);
  return Same(body, size, expected) && cache.LastFromCache();
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRequests;
  const std::string small = corvanebench::FileBytes(1024);
  const std::string large = corvanebench::FileBytes(1024 * 1024);
  corvanebench::LocalNginx nginx({{"1k.bin", small}, {"1m.bin", large}});
  if (!nginx.Ready()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  WSAStartup(0x0202, nullptr);
  // mkdtemp fills in the XXXXXX in place, so pattern then names the new cache folder; that folder
  // is removed once the inner block below has destroyed the cache.
  char pattern[] = "/tmp/corvane-bench-cache-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  bool failed = false;
  {
    CHTTPStowkeep cache(pattern, nullptr, nullptr, 3600, 0);
    const struct {
      const char* name;
      const char* file;
      const std::string& bytes;
      // The target ratio is only printed next to the result; missing it does not change the exit
      // code.
      double least;
    } cases[] = {{"1 KB", "1k.bin", small, 10}, {"1 MB", "1m.bin", large, 2}};
    std::printf("%d sequential fetches per way and file\n", requests);
    for (const auto& c : cases) {
      const std::string url = nginx.Url(c.file);
      int failures = 0;
      for (int i = 0; i < 5; ++i) {  // warm-up; the first load stores the entry
        FetchWithNetClient(url, c.bytes);
        unsigned long size = 0;
        cache.LoadFile(url.c_str(), size, nullptr);
      }
      Clock::duration get_time{}, hit_time{};
      for (int done = 0, block = 0; done < requests; done += kBlock, ++block) {
        // The last block may be shorter than kBlock: with 120 requests the blocks hold 50, 50 and
        // 20.
        const int count = std::min(kBlock, requests - done);
        for (int pass = 0; pass < 2; ++pass) {
          // Which way runs first alternates by block: in block 0 the cache hits run first, in
          // block 1 the GETs run first, and so on.
          const bool hits = (block + pass) % 2 == 0;
          const auto start = Clock::now();
          for (int i = 0; i < count; ++i) {
            const bool whole =
                hits ? FetchFromCache(cache, url, c.bytes) : FetchWithNetClient(url, c.bytes);
            if (!whole) ++failures;
          }
          (hits ? hit_time : get_time) += Clock::now() - start;
        }
      }
      // Both ways run exactly requests fetches, so their two rates can be compared directly.
      const double get_rate = requests / std::chrono::duration<double>(get_time).count();
      const double hit_rate = requests / std::chrono::duration<double>(hit_time).count();
      std::printf(
          "%-5s NetClient GET %8.0f req/s   CHTTPStowkeep hit %8.0f req/s   hit/GET %.2fx "
          "(target >= %.0fx)%s\n",
          c.name, get_rate, hit_rate, hit_rate / get_rate, c.least,
          failures != 0 ? "  BODIES WRONG" : "");
      // The exit status reflects wrong bodies only, not whether the speed targets were met.
      failed = failed || failures != 0;
    }
  }
  std::filesystem::remove_all(pattern);
  WSACleanup();
  return failed ? 1 : 0;
}
