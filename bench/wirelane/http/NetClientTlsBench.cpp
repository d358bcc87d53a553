// HTTPS GETs of a 1 KB file from a local nginx with TLS, a new connection each, verified against
// the run's own CA: NetClient (a fresh client each, TLS sessions resumed by the secure channel)
// against libcurl with a fresh easy handle each, and against libcurl whose handles share their
// TLS sessions. Prints requests per second and the two ratios.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/LocalNginx.h"
#include "wirelane/http/NetClient.h"
#include "wirelane/sockets/SocketStartup.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvanebench::LocalNginx;

constexpr int kDefaultRequests = 1000;
constexpr int kBlock = 50;

bool FetchWithNetClient(const std::string& url, const std::string& expected) {
  NetClient client;
  const char* body = client.RetrieveFile("GET", url.c_str());
  return body != nullptr && static_cast<size_t>(client.GetContentLength()) == expected.size() &&
         std::string(body, expected.size()) == expected;
}

size_t CollectBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One GET through a fresh easy handle; with share, the handle resumes TLS
// sessions kept in it (curl's own way to keep sessions across handles).
bool FetchWithCurl(const std::string& url, const std::string& ca, const std::string& expected,
                   CURLSH* share) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return false;
  std::string body;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  if (share != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share);
  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(handle);
  return code == CURLE_OK && status == 200 && body == expected;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRequests;
  std::string file(1024, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  LocalNginx nginx({{"1k.txt", file}}, true);
  if (!nginx.Ready()) {
    std::fprintf(stderr, "nginx with TLS did not start\n");
    return 1;
  }
  // The secure channel trusts the system's CAs and those named here, read
  // when its first client connection is made.
  setenv("SSL_CERT_FILE", nginx.CaFile().c_str(), 1);
  WSAStartup(0x0202, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  const std::string url = nginx.Url("1k.txt", "localhost");
  const std::string ca = nginx.CaFile();
  int failures = 0;
  Clock::duration times[3]{};
  auto run = [&](int which, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const bool whole = which == 0   ? FetchWithNetClient(url, file)
                         : which == 1 ? FetchWithCurl(url, ca, file, nullptr)
                                      : FetchWithCurl(url, ca, file, share);
      if (!whole) ++failures;
    }
    times[which] += Clock::now() - start;
  };
  for (int which = 0; which < 3; ++which) run(which, 5);  // warm-up: contexts, trust stores
  times[0] = times[1] = times[2] = Clock::duration{};
  failures = 0;
  for (int done = 0, block = 0; done < requests; done += kBlock, ++block) {
    const int count = std::min(kBlock, requests - done);
    for (int step = 0; step < 3; ++step) run((block + step) % 3, count);
  }
  auto rate = [&](int which) {
    return requests / std::chrono::duration<double>(times[which]).count();
  };
  std::printf("%d HTTPS GETs of 1 KB per client, a new verified connection each\n", requests);
  std::printf("NetClient %8.0f req/s\n", rate(0));
  std::printf("libcurl, fresh handle            %8.0f req/s   NetClient/libcurl %.2f (target >= 1.60)\n",
              rate(1), rate(0) / rate(1));
  std::printf("libcurl, shared TLS sessions     %8.0f req/s   NetClient/libcurl %.2f (target >= 1.00)\n",
              rate(2), rate(0) / rate(2));
  if (failures != 0) std::printf("%d requests did not bring the whole file\n", failures);
  curl_share_cleanup(share);
  curl_global_cleanup();
  WSACleanup();
  return failures != 0 ? 1 : 0;
}
