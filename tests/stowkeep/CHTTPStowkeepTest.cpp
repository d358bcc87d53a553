// Tests of CHTTPStowkeep against nginx on loopback: hits without requests, errors, revalidation,
// hostile files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "stowkeep/CHTTPStowkeep.h"
#include "stowkeep/StowkeepTestSupport.h"
#include "wirelane/http/HttpPeerServers.h"
#include "wirelane/http/NetClient.h"

namespace {

using namespace std::chrono_literals;
using stowkeeptest::TempFolder;

// The answer of LoadFile as text ("(null)" for none); size receives the count.
std::string Load(CHTTPStowkeep& cache, const std::string& name, unsigned long& size,
                 void* client = nullptr) {
  // LoadFile sets size through its reference and returns the bytes or null; the bytes may hold
  // zeros, hence the explicit length.
  const char* data = cache.LoadFile(name.c_str(), size, client);
  return data != nullptr ? std::string(data, size) : "(null)";
}

// The answer of PostData as text ("(null)" for none).
std::string Post(CHTTPStowkeep& cache, const std::string& url, const char* body, size_t length) {
  // size carries the body length in and the reply length out.
  unsigned long size = length;
  const char* data = cache.PostData(url.c_str(), "POST", body, size);
  return data != nullptr ? std::string(data, size) : "(null)";
}

// nginx with static documents, error locations and a log of "METHOD URI STATUS" lines.
class CHTTPStowkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first text goes into the server block and the second at http level. Each request adds a
    // 'METHOD URI STATUS' line to status.log and its X-Test header to header.log, where nginx
    // writes '-' for an absent header. The /multi/ location serves its files with a multipart
    // content type.
    nginx_ = std::make_unique<peertest::Nginx>(
        "    access_log {DIR}/status.log status;\n"
        "    access_log {DIR}/header.log header;\n"
        "    location /missing { return 404 \"not here\\n\"; }\n"
        "    location /broken { return 500 \"broken\\n\"; }\n"
        "    location /echo { return 200 \"posted\\n\"; }\n"
        "    location /multi/ { default_type 'multipart/related; boundary=\"b\"'; }\n",
        "  log_format status '$request_method $uri $status';\n"
        "  log_format header '$uri x-test=$http_x_test';\n");
    // Later steps need a running server, so a failed start stops the test here.
    ASSERT_TRUE(nginx_->Ready());
    // Written after the server is up; most tests fetch this document.
    stowkeeptest::WriteFile(nginx_->Root() + "/doc.xml", "<doc>first</doc>\n");
  }

  std::string Url(const std::string& path) const {
    // Only the plain-text port is used, so these requests go over plain HTTP.
    return "http://127.0.0.1:" + std::to_string(nginx_->PlainPort()) + path;
  }
  // How many requests of method and uri got status.
  int Requests(const std::string& line) const {
    const std::string log = tlstest::ReadText(nginx_->Dir() + "/status.log");
    int count = 0;
    // Searching for the line plus its newline matches whole log lines only; the search then moves
    // past each match.
    for (size_t at = 0; (at = log.find(line + "\n", at)) != std::string::npos; at += line.size())
      ++count;
    return count;
  }

  // Held by pointer, so a test can stop the server midway by resetting it.
  std::unique_ptr<peertest::Nginx> nginx_;
  // The cache's folder, apart from the server's own.
  TempFolder folder_;
};

TEST_F(CHTTPStowkeepTest, AHitWithinItsAgeMakesNoRequest) {
  // The fourth argument, 3600, is the age in seconds during which an entry is served without a
  // request.
  CHTTPStowkeep cache(folder_.Path().c_str(), nullptr, nullptr, 3600, 0);
  unsigned long size = 0;
  EXPECT_EQ("<doc>first</doc>\n", Load(cache, Url("/doc.xml"), size));
  EXPECT_FALSE(cache.LastFromCache());
  EXPECT_EQ("<doc>first</doc>\n", Load(cache, Url("/doc.xml"), size));
  // The second load is the hit and the first the miss, and the log shows a single request.
  EXPECT_TRUE(cache.LastFromCache());
  EXPECT_EQ(1, Requests("GET /doc.xml 200"));
  EXPECT_EQ(1u, cache.GetHits());
  EXPECT_EQ(1u, cache.GetMisses());
  // The entry holds the reply bytes exactly; its record is dot-named beside it.
  const std::string file = cache.GetFilePath(Url("/doc.xml").c_str());
  EXPECT_EQ("<doc>first</doc>\n", stowkeeptest::ReadFile(file));
  EXPECT_EQ(".xml", file.substr(file.size() - 4));
  // Two files: the entry and its dot-named record.
  EXPECT_EQ(2u, stowkeeptest::ListFolder(folder_.Path()).size());

  // A caller's client is used for the fetch; a hit still asks nobody.
  NetClient client;
  // nginx logs $uri without the query string, so this distinct cache entry still counts as a
  // /doc.xml request; it is fetched once through the caller's client, and then hit.
  const std::string other = Url("/doc.xml?client");
  EXPECT_EQ("<doc>first</doc>\n", Load(cache, other, size, &client));
  EXPECT_EQ("<doc>first</doc>\n", Load(cache, other, size, &client));
  EXPECT_EQ(2, Requests("GET /doc.xml 200"));
}

TEST_F(CHTTPStowkeepTest, WithoutAgeOrRulesEveryLoadFetchesAndNothingIsKept) {
  const std::string url = Url("/doc.xml");
  CHTTPStowkeep cache(folder_.Path().c_str(), nullptr, nullptr, 0, 0);
  // A file already at the entry's path is not served without an age, and the folder ends empty.
  stowkeeptest::WriteFile(cache.GetFilePath(url.c_str()), "left from an earlier run");
  unsigned long size = 0;
  EXPECT_EQ("<doc>first</doc>\n", Load(cache, url, size));
  EXPECT_EQ("<doc>first</doc>\n", Load(cache, url, size));
  EXPECT_EQ(2, Requests("GET /doc.xml 200"));
  EXPECT_TRUE(stowkeeptest::ListFolder(folder_.Path()).empty());

  // Rules for the extension decide when no age is configured.
  CHTTPStowkeep ruled(folder_.Path().c_str(), "xml=3600", nullptr, 0, 0);
  // The rule 'xml=3600' keeps the .xml entry, so the second load is a hit and only one more
  // request is made, 3 in total.
  ruled.LoadFile(url.c_str(), size, nullptr);
  ruled.LoadFile(url.c_str(), size, nullptr);
  EXPECT_TRUE(ruled.LastFromCache());
  EXPECT_EQ(3, Requests("GET /doc.xml 200"));
}

TEST_F(CHTTPStowkeepTest, ErrorRepliesAreNeitherStoredNorServed) {
  CHTTPStowkeep cache(folder_.Path().c_str(), nullptr, nullptr, 3600, 0);
  for (const char* path : {"/missing/a.xsd", "/broken/b.xsd"}) {
    // size starts nonzero, so the test shows that a failure resets it to 0.
    unsigned long size = 9;
    EXPECT_EQ(nullptr, cache.LoadFile(Url(path).c_str(), size, nullptr)) << path;
    EXPECT_EQ(0u, size);
    EXPECT_EQ(nullptr, cache.LoadFile(Url(path).c_str(), size, nullptr)) << path;
  }
  // Both loads asked the server, since an error reply leaves no entry to hit.
  EXPECT_EQ(2, Requests("GET /missing/a.xsd 404"));
  EXPECT_EQ(2, Requests("GET /broken/b.xsd 500"));
  EXPECT_TRUE(stowkeeptest::ListFolder(folder_.Path()).empty());
}

TEST_F(CHTTPStowkeepTest, StaleEntriesAreRevalidatedAndRefetchedWhenChanged) {
  const std::string url = Url("/doc.xml");
  // With an age of 1 second, aging the entry by 5 makes it stale.
  CHTTPStowkeep cache(folder_.Path().c_str(), nullptr, nullptr, 1, 0);
  unsigned long size = 0;
  cache.LoadFile(url.c_str(), size, nullptr);
  const std::string file = cache.GetFilePath(url.c_str());
  stowkeeptest::AgeFile(file, 5);
  EXPECT_EQ("<doc>first</doc>\n", Load(cache, url, size));
  EXPECT_TRUE(cache.LastFromCache());
  // The stale entry is revalidated; the unchanged document answers 304, and the cached bytes are
  // served as a hit.
  EXPECT_EQ(1, Requests("GET /doc.xml 304"));
  // The 304 renewed the lifetime: the next load asks nobody.
  cache.LoadFile(url.c_str(), size, nullptr);
  EXPECT_EQ(1, Requests("GET /doc.xml 304"));
  // Only the first load fetched the document whole.
  EXPECT_EQ(1, Requests("GET /doc.xml 200"));

  // Changed on the server after expiry: the new document replaces the entry.
  stowkeeptest::WriteFile(nginx_->Root() + "/doc.xml", "<doc>second, longer</doc>\n");
  // The server copy gets a time after the entry's, so revalidation now answers 200 and the longer
  // document replaces the entry.
  stowkeeptest::AgeFile(nginx_->Root() + "/doc.xml", -10);
  stowkeeptest::AgeFile(file, 5);
  EXPECT_EQ("<doc>second, longer</doc>\n", Load(cache, url, size));
  EXPECT_FALSE(cache.LastFromCache());
  EXPECT_EQ("<doc>second, longer</doc>\n", stowkeeptest::ReadFile(file));

  // Turned off, a stale entry is fetched whole.
  cache.SetProperty("Revalidate", "0");
  // With Revalidate set to 0, the stale entry is fetched whole: no new 304, and the 200 count
  // reaches 3.
  stowkeeptest::AgeFile(file, 5);
  cache.LoadFile(url.c_str(), size, nullptr);
  EXPECT_EQ(1, Requests("GET /doc.xml 304"));
  EXPECT_EQ(3, Requests("GET /doc.xml 200"));
}

TEST_F(CHTTPStowkeepTest, AStoppedServerLeavesTheStaleEntryOrNothing) {
  const std::string url = Url("/doc.xml");
  const std::string never = Url("/never.xml");
  CHTTPStowkeep cache(folder_.Path().c_str(), nullptr, nullptr, 1, 0);
  unsigned long size = 0;
  cache.LoadFile(url.c_str(), size, nullptr);
  stowkeeptest::AgeFile(cache.GetFilePath(url.c_str()), 5);
  // Once nginx is stopped, the stale entry is served instead of failing, and a URL never cached
  // gives null with size 0.
  nginx_.reset();
  EXPECT_EQ("<doc>first</doc>\n", Load(cache, url, size));
  EXPECT_TRUE(cache.LastFromCache());
  EXPECT_EQ(nullptr, cache.LoadFile(never.c_str(), size, nullptr));
  EXPECT_EQ(0u, size);
}

TEST_F(CHTTPStowkeepTest, HeadersStayUntilClearAndTheProxyCarriesFetches) {
  const std::string url = Url("/doc.xml");
  CHTTPStowkeep cache(folder_.Path().c_str(), nullptr, nullptr, 0, 0);
  // With age 0 every load fetches, so the header is seen on each fetch until Clear, and header.log
  // shows '-' for the third.
  cache.AddHeader("X-Test", "kept");
  unsigned long size = 0;
  EXPECT_EQ("<doc>first</doc>\n", Load(cache, url, size));
  EXPECT_EQ("<doc>first</doc>\n", Load(cache, url, size));
  cache.Clear();
  EXPECT_EQ("<doc>first</doc>\n", Load(cache, url, size));
  EXPECT_EQ("/doc.xml x-test=kept\n/doc.xml x-test=kept\n/doc.xml x-test=-\n",
            tlstest::ReadText(nginx_->Dir() + "/header.log"));

  // The test fails, rather than being skipped, when the proxy program is missing.
  ASSERT_TRUE(peertest::TinyProxy::Installed());
  peertest::TinyProxy proxy({nginx_->PlainPort()});
  ASSERT_TRUE(proxy.Ready());
  // After SetProxy, fetches made with the cache's own client and with a caller's client both pass
  // through the proxy; the query strings tell them apart in its log.
  cache.SetProxy(("127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 0, nullptr, nullptr);
  EXPECT_EQ("<doc>first</doc>\n", Load(cache, Url("/doc.xml?proxied"), size));
  NetClient client;
  EXPECT_EQ("<doc>first</doc>\n", Load(cache, Url("/doc.xml?client"), size, &client));
  const std::string log = proxy.Log();
  EXPECT_NE(std::string::npos, log.find("/doc.xml?proxied")) << log;
  EXPECT_NE(std::string::npos, log.find("/doc.xml?client")) << log;
}

TEST_F(CHTTPStowkeepTest, PostsWithDifferentBinaryBodiesUseDifferentFiles) {
  CHTTPStowkeep cache(folder_.Path().c_str(), nullptr, nullptr, 3600, 0);
  const std::string url = Url("/echo");
  // The bodies differ only after an embedded zero byte, so the entry must be chosen by the whole
  // body length.
  const char a[] = {'x', '\0', 'a'};
  const char b[] = {'x', '\0', 'b'};
  EXPECT_EQ("posted\n", Post(cache, url, a, sizeof a));
  EXPECT_EQ("posted\n", Post(cache, url, b, sizeof b));
  EXPECT_EQ("posted\n", Post(cache, url, b, sizeof b));
  // Repeating body b is a hit, so the server saw 2 POSTs.
  EXPECT_TRUE(cache.LastFromCache());
  unsigned long got = 0;
  cache.LoadFile(url.c_str(), got, nullptr);
  EXPECT_EQ(2, Requests("POST /echo 200"));
  // A GET of the same URL is a separate entry again.
  EXPECT_EQ(1, Requests("GET /echo 200"));
  EXPECT_EQ(6u, stowkeeptest::ListFolder(folder_.Path()).size()) << "three entries, three records";
}

TEST_F(CHTTPStowkeepTest, MultipartRepliesAreKeptWhole) {
  // The body, with its CR LF lines and boundaries, must be stored and served as the same raw
  // bytes.
  const std::string body =
      "--b\r\nContent-Type: text/plain\r\n\r\nfirst part\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsecond part\r\n--b--\r\n";
  std::filesystem::create_directories(nginx_->Root() + "/multi");
  stowkeeptest::WriteFile(nginx_->Root() + "/multi/parts", body);
  CHTTPStowkeep cache(folder_.Path().c_str(), nullptr, nullptr, 3600, 0);
  const std::string url = Url("/multi/parts");
  unsigned long size = 0;
  EXPECT_EQ(body, Load(cache, url, size));
  EXPECT_EQ(body, stowkeeptest::ReadFile(cache.GetFilePath(url.c_str())));
  EXPECT_EQ(body, Load(cache, url, size));
  EXPECT_TRUE(cache.LastFromCache());
}

TEST_F(CHTTPStowkeepTest, HostileEntriesAreMissesAndFetchedAgain) {
  const std::string url = Url("/doc.xml");
  CHTTPStowkeep cache(folder_.Path().c_str(), nullptr, nullptr, 3600, 0);
  const std::string file = cache.GetFilePath(url.c_str());
  unsigned long size = 0;
  int fetches = 0;
  // Each round removes the entry, fetches it afresh, damages the file, and expects the next load
  // to fetch again. fetches rises by 2 per round and must equal the count of 200 replies, so a
  // damaged file is never served.
  const auto plant = [&](const std::function<void()>& damage, const char* what) {
    cache.remove(url.c_str(), 0);
    cache.LoadFile(url.c_str(), size, nullptr);
    ++fetches;
    damage();
    EXPECT_EQ("<doc>first</doc>\n", Load(cache, url, size)) << what;
    ++fetches;
    EXPECT_EQ(fetches, Requests("GET /doc.xml 200")) << what;
  };
  // A shortened file, an empty one and wrong bytes of the same length are all misses.
  plant([&] { stowkeeptest::WriteFile(file, "<doc>fir"); }, "truncated");
  plant([&] { stowkeeptest::WriteFile(file, ""); }, "empty");
  plant([&] { stowkeeptest::WriteFile(file, "<doc>XXXXX</doc>\n"); }, "garbage");
  plant(
      [&] {
        ::unlink(file.c_str());
        ::mkfifo(file.c_str(), 0600);
      },
      "fifo");
  plant(
      [&] {
        ::unlink(file.c_str());
        // The link's target holds exactly the right bytes, yet the link is still a miss.
        stowkeeptest::WriteFile(folder_ / "elsewhere", "<doc>first</doc>\n");
        ::symlink((folder_ / "elsewhere").c_str(), file.c_str());
      },
      "link");
  // The last refetch left a regular file where the link was; lstat checks the path itself, not a
  // target.
  struct stat st {};
  ASSERT_EQ(0, ::lstat(file.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(CHTTPStowkeepNamesTest, StandardsBodiesAreMatchedByHost) {
  // Only the host counts, regardless of case, user info, port or a trailing dot. The name in the
  // query or path, as part of a longer host, or as user info before '@' does not make a URL
  // standard.
  const std::pair<const char*, bool> cases[] = {
      {"http://www.w3.org/2001/XMLSchema.xsd", true},
      {"HTTP://SCHEMAS.XMLSOAP.ORG/soap/envelope/", true},
      {"https://user@docs.oasis-open.org:8443/wss/x.xsd", true},
      {"http://w3.org./TR/", true},
      {"http://evil/?w3.org", false},
      {"http://evil/w3.org/schema.xsd", false},
      {"http://w3.org.evil.com/x", false},
      {"http://notw3.org/x", false},
      {"http://w3.org@evil.com/x", false},
      {"", false},
  };
  for (const auto& [url, standard] : cases)
    EXPECT_EQ(standard, CHTTPStowkeep::IsStandardFile(url)) << url;
  // A null URL is answered false.
  EXPECT_FALSE(CHTTPStowkeep::IsStandardFile(nullptr));
}

TEST(CHTTPStowkeepNamesTest, StandardDocumentsOnDiskAreServedWithoutAgeOrNetwork) {
  TempFolder folder;
  // Age 0 would fetch any other URL, but a standards document already on disk is served even ten
  // years old, with no server at all.
  CHTTPStowkeep cache(folder.Path().c_str(), nullptr, nullptr, 0, 0);
  const std::string url = "http://www.w3.org/2001/xml.xsd";
  stowkeeptest::WriteFile(cache.GetFilePath(url.c_str()), "<xs:schema/>");
  stowkeeptest::AgeFile(cache.GetFilePath(url.c_str()), 10 * 365 * 86400L);
  unsigned long size = 0;
  EXPECT_EQ("<xs:schema/>", Load(cache, url, size));
  EXPECT_TRUE(cache.LastFromCache());
}

TEST(CHTTPStowkeepNamesTest, ProxyPortsAreUnsigned16BitAndLocalFilesAreNeverCached) {
  TempFolder folder;
  CHTTPStowkeep cache(folder.Path().c_str(), nullptr, nullptr, 3600, 0);
  // A port in the host string wins over the port argument, and with neither the port is 80. A host
  // port beyond 65535 falls back to 80, and a null host leaves an empty host.
  const struct {
    const char* host;
    unsigned short port;
    const char* wantHost;
    unsigned short wantPort;
  } cases[] = {{"proxy:8080", 0, "proxy", 8080}, {"proxy", 0, "proxy", 80},
               {"proxy", 40000, "proxy", 40000}, {"proxy:65535", 1, "proxy", 65535},
               {"proxy:70000", 0, "proxy", 80},  {nullptr, 0, "", 80}};
  for (const auto& c : cases) {
    cache.SetProxy(c.host, c.port, nullptr, nullptr);
    EXPECT_EQ(c.wantHost, cache.GetProxyHost()) << (c.host ? c.host : "(null)");
    EXPECT_EQ(c.wantPort, cache.GetProxyPort()) << (c.host ? c.host : "(null)");
  }
  const std::string local = folder / "local.txt";
  stowkeeptest::WriteFile(local, "one");
  unsigned long size = 0;
  // A local path is read directly each time, so the change to 'two!' shows at once, and only the
  // local file itself is in the folder.
  EXPECT_EQ("one", Load(cache, local, size));
  stowkeeptest::WriteFile(local, "two!");
  EXPECT_EQ("two!", Load(cache, local, size));
  EXPECT_EQ(1u, stowkeeptest::ListFolder(folder.Path()).size());
  // RemoveAll(false) leaves the new file. RemoveAll(true) removes everything but dot names, even
  // this file the cache did not write.
  cache.RemoveAll(false);
  EXPECT_EQ(1u, stowkeeptest::ListFolder(folder.Path()).size());
  stowkeeptest::WriteFile(folder / ".keep", "x");
  cache.RemoveAll(true);
  EXPECT_EQ(std::vector<std::string>{".keep"}, stowkeeptest::ListFolder(folder.Path()));
}

}  // namespace
