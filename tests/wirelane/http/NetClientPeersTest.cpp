// Tests of NetClient against real servers: nginx (plain and TLS), apache2 with Digest, tinyproxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "wirelane/http/HttpPeerServers.h"
#include "wirelane/http/NetClient.h"
#include "wirelane/http/NetClientTestSupport.h"
#include "wirelane/sockets/SocketStartup.h"
#include "wirelane/sockets/TlsTestCertificates.h"
#include "wirelane/sockets/TlsTestSupport.h"

namespace {

using httptest::Content;
using httptest::Status;
using peertest::DigestApache;
using peertest::Nginx;
using peertest::TinyProxy;
using testing::HasSubstr;
using tlstest::ReadText;
using tlstest::TestCertificates;

// The password contains a blank, so it is passed to the hashing step as one line on stdin.
constexpr const char* kBasicUser = "bob";
constexpr const char* kBasicPassword = "s3cret pass";

// Long enough for nginx to compress; sub_filter rewrites MARK.
std::string Page() {
  std::string page = "<html><body>\n";
  // 2000 lines, each holding MARK. Under /sub/, sub_filter with sub_filter_once off rewrites every
  // MARK to mark.
  for (int line = 0; line < 2000; ++line) page += "line " + std::to_string(line) + " MARK\n";
  return page + "</body></html>\n";
}

// The locations every test shares; the "/basic/" area needs kBasicUser, and
// a missing file there redirects to the TLS server (another port).
const char* kLocations = R"(    absolute_redirect off;
    location /sub/ { sub_filter MARK mark; sub_filter_once off; }
    location = /rel { return 302 /page.html; }
    location = /loop { return 302 /loop; }
    location = /notmod { return 304; }
    location /totls/ { return 302 https://127.0.0.1:{TLS}/page.html?$args; }
    location /basic/ {
      auth_basic "Corvane Area";
      auth_basic_user_file {DIR}/htpasswd;
      error_page 404 = @away;
    }
    location = /toplain { return 302 http://127.0.0.1:{TLS}/challenge; }
    error_page 497 = @plain;
    location @plain { add_header WWW-Authenticate 'Basic realm="plain"' always; return 401; }
    location @away {
      add_header Set-Cookie "track=1; path=/";
      return 302 https://127.0.0.1:{TLS}/page.html;
    }
)";

// nginx with the pages, the gzip settings and the Basic user file.
class Server : public Nginx {
 public:
  // gzip_min_length 0 and gzip_types * let nginx compress any response, and gzip_http_version 1.0
  // extends that to HTTP/1.0 requests.
  Server()
      : Nginx(kLocations,
              "  gzip on;\n  gzip_min_length 0;\n  gzip_types *;\n  gzip_http_version 1.0;\n") {
    std::filesystem::create_directories(Root() + "/sub");
    std::filesystem::create_directories(Root() + "/basic");
    std::ofstream(Root() + "/page.html") << Page();
    std::ofstream(Root() + "/sub/page.html") << Page();
    std::ofstream(Root() + "/basic/page.html") << "members only\n";
    // openssl passwd -apr1 -stdin hashes the password read from stdin. Its output, newline
    // included, completes the "user:hash" line of the htpasswd file.
    tlstest::PeerProcess hash({"openssl", "passwd", "-apr1", "-stdin"},
                              std::string(kBasicPassword) + "\n");
    // Closing stdin ends the input so openssl can finish.
    hash.CloseInput();
    EXPECT_EQ(0, hash.WaitExit());
    std::ofstream(Dir() + "/htpasswd") << kBasicUser << ":" << hash.Output();
  }
  std::string Plain(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(PlainPort()) + path;
  }
  std::string Tls(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(TlsPort()) + path;
  }
  // Access log lines whose request line contains text.
  std::vector<std::string> Logged(const std::string& text) const {
    std::vector<std::string> lines;
    // Counting matching lines is how tests find out how many requests nginx saw.
    std::istringstream log(AccessLog());
    for (std::string line; std::getline(log, line);)
      if (line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
  }
};

class NetClientPeersTest : public ::testing::Test {
 protected:
  // Certificate setup is checked once for the suite, before any test runs.
  static void SetUpTestSuite() { ASSERT_TRUE(tlstest::ChannelCertificates().ready); }
  // Each test starts the socket layer asking for version 2.2, 0x0202, and TearDown releases it.
  void SetUp() override { ASSERT_EQ(0, WSAStartup(0x0202, nullptr)); }
  void TearDown() override { WSACleanup(); }
};

TEST_F(NetClientPeersTest, BodiesByLengthChunkedAndGzipOverPlainAndSecureChannel) {
  Server nginx;
  ASSERT_TRUE(nginx.Ready());
  // rewritten is what /sub/ serves. The loop ends because "mark" contains no "MARK".
  std::string rewritten = Page();
  for (size_t at; (at = rewritten.find("MARK")) != std::string::npos;)
    rewritten.replace(at, 4, "mark");
  struct Case {
    const char* path;
    const char* version;
    bool gzip;
    const std::string& content;
    const char* framing;  // the response field that shows how the body came, if any
  } cases[] = {
      {"/page.html", nullptr, false, Page(), "Content-Length"},
      {"/sub/page.html", "HTTP/1.1", false, rewritten, "Transfer-Encoding"},
      {"/sub/page.html", nullptr, false, rewritten, nullptr},  // HTTP/1.0: until close
      {"/page.html", nullptr, true, Page(), "Content-Encoding"},
  };
  // Each case runs twice, first on the plain port and then on the TLS port.
  for (const bool secure : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (c.version ? c.version : "") + (c.gzip ? " gzip" : "") +
                   (secure ? " tls" : ""));
      // The fifth argument is the HTTP version. Per the case comment, null means HTTP/1.0, where
      // the /sub/ body lasts until the connection closes.
      NetClient client(nullptr, nullptr, nullptr, nullptr, c.version);
      if (c.gzip) client.AddHeader("Accept-Encoding", "gzip");
      const int result =
          client.SendRequest("GET", (secure ? nginx.Tls(c.path) : nginx.Plain(c.path)).c_str());
      EXPECT_GT(result, 0);
      EXPECT_EQ("200", Status(client));
      if (c.framing != nullptr) {
        // "header|" plus a name reads a response field through Get. A non-null value shows which
        // framing nginx used.
        EXPECT_NE(nullptr, client.Get((std::string("header|") + c.framing).c_str()));
      }
      // A plain comparison, so that a failure prints only the first 200 characters instead of the
      // whole page.
      EXPECT_TRUE(Content(client) == c.content) << Content(client).substr(0, 200);
      if (c.gzip) {
        // For gzip, result is below the decoded size, so it counts the compressed bytes that
        // arrived.
        EXPECT_LT(result, static_cast<int>(c.content.size()));  // what travelled was compressed
      }
      if (secure) {
        // ServerCertificate must equal the text of the server certificate file. A null property
        // compares as "".
        EXPECT_EQ(
            ReadText(TestCertificates::Get().Cert("server")),
            client.GetProperty("ServerCertificate") ? client.GetProperty("ServerCertificate") : "");
        EXPECT_NE(nullptr, client.GetProperty("PeerCertExpires"));
      }
    }
  }
}

TEST_F(NetClientPeersTest, SecureChannelRefusesAnUntrustedServer) {
  const TestCertificates& certs = TestCertificates::Get();
  // A server with the "rogue" certificate, which the test name calls untrusted. The request must
  // fail and leave no ServerCertificate behind.
  tlstest::OpensslServer rogue(certs.Cert("rogue"), certs.Key("rogue"));
  ASSERT_TRUE(rogue.Ready());
  NetClient client;
  EXPECT_LT(client.SendRequest("GET",
                               ("https://127.0.0.1:" + std::to_string(rogue.Port()) + "/").c_str()),
            0);
  EXPECT_EQ(nullptr, client.GetProperty("ServerCertificate"));
}

TEST_F(NetClientPeersTest, PemCertificateSelectsOpenSslWithVerification) {
  // The OpenSSL context is made once per process from the first socket's
  // properties, so this runs in a process of its own.
  tlstest::InFreshProcess([] {
    // Inside the fresh process, the first socket is this client's, so its properties build the
    // context.
    Server nginx;
    ASSERT_TRUE(nginx.Ready());
    const TestCertificates& certs = TestCertificates::Get();
    tlstest::OpensslServer rogue(certs.Cert("rogue"), certs.Key("rogue"));
    ASSERT_TRUE(rogue.Ready());
    // The fourth argument names a PEM client certificate, which per the test name selects OpenSSL.
    NetClient client(nullptr, nullptr, nullptr, certs.Cert("client").c_str());
    // VerifyMode 1 with the CA as CAList accepts nginx's certificate. The same client must then
    // refuse the rogue server below.
    client.SetProperty("VerifyMode", "1");
    client.SetProperty("CAList", certs.Cert("ca").c_str());
    client.SetProperty("HomeDir", certs.Dir().c_str());
    EXPECT_GT(client.SendRequest("GET", nginx.Tls("/page.html").c_str()), 0);
    EXPECT_TRUE(Content(client) == Page());
    EXPECT_EQ(ReadText(certs.Cert("server")), client.GetProperty("ServerCertificate")
                                                  ? client.GetProperty("ServerCertificate")
                                                  : "");
    EXPECT_LT(client.SendRequest(
                  "GET", ("https://127.0.0.1:" + std::to_string(rogue.Port()) + "/").c_str()),
              0);
  });
}

TEST_F(NetClientPeersTest, RedirectsRelativeOnTlsLoopsAndNotModified) {
  Server nginx;
  ASSERT_TRUE(nginx.Ready());
  NetClient client;
  // A relative target keeps the scheme and port of the URL it came from.
  EXPECT_GT(client.SendRequest("GET", nginx.Tls("/rel").c_str()), 0);
  // The final URL keeps https and the TLS port that /rel was requested on.
  EXPECT_STREQ(nginx.Tls("/page.html").c_str(), client.GetRedirectURL());
  EXPECT_TRUE(Content(client) == Page());

  // /loop redirects to itself. The client ends with the last 302 as a result, not as an error.
  EXPECT_GE(client.SendRequest("GET", nginx.Plain("/loop").c_str()), 0);
  EXPECT_EQ("302", Status(client));
  // Five requests for /loop reached nginx before the client stopped following.
  EXPECT_EQ(5u, nginx.Logged("GET /loop").size());

  // A 304 has no Location and reaches nginx once.
  EXPECT_GE(client.SendRequest("GET", nginx.Plain("/notmod").c_str()), 0);
  EXPECT_EQ("304", Status(client));
  EXPECT_EQ(1u, nginx.Logged("GET /notmod").size());
}

TEST_F(NetClientPeersTest, BasicAuthenticationWithHtpasswd) {
  Server nginx;
  ASSERT_TRUE(nginx.Ready());
  // tries counts requests in nginx's log. The right password takes two, a challenge and then an
  // answer. A wrong password takes four before the 401 is returned. Without a user, the client
  // does not answer the challenge.
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* status;
    size_t tries;  // requests nginx saw
  } cases[] = {
      {"right", kBasicUser, kBasicPassword, "200", 2},
      {"wrong-password", kBasicUser, "nope", "401", 4},
      {"no-user", nullptr, nullptr, "401", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The query keeps each case's log lines apart, but Logged below matches the path alone.
    const std::string path = std::string("/basic/page.html?") + c.name;
    // Earlier cases' lines are counted first, so the check uses the difference.
    const size_t before = nginx.Logged("GET /basic/page.html").size();
    NetClient client(c.user, c.password);
    EXPECT_GE(client.SendRequest("GET", nginx.Plain(path).c_str()), 0);
    EXPECT_EQ(c.status, Status(client));
    if (std::string(c.status) == "200") {
      EXPECT_EQ("members only\n", Content(client));
    }
    EXPECT_EQ(before + c.tries, nginx.Logged("GET /basic/page.html").size());
  }
}

TEST_F(NetClientPeersTest, RedirectToAnotherPortDropsCredentialsAndCookies) {
  Server nginx;
  ASSERT_TRUE(nginx.Ready());
  NetClient client(kBasicUser, kBasicPassword);
  client.SetCookie("pref", "1");
  // A missing file under /basic/ becomes @away, which sets a cookie and redirects to the TLS port.
  EXPECT_GT(client.SendRequest("GET", nginx.Plain("/basic/missing").c_str()), 0);
  EXPECT_EQ("200", Status(client));
  EXPECT_TRUE(Content(client) == Page());
  EXPECT_STREQ(nginx.Tls("/page.html").c_str(), client.GetRedirectURL());

  const auto asked = nginx.Logged("GET /basic/missing");
  // The first request goes without credentials, and the second answers the challenge with Basic.
  ASSERT_EQ(2u, asked.size());
  EXPECT_THAT(asked[1], HasSubstr("auth=Basic "));
  const auto landed = nginx.Logged("GET /page.html");
  ASSERT_EQ(1u, landed.size());
  EXPECT_THAT(landed[0], HasSubstr(std::to_string(nginx.TlsPort()) + " GET /page.html"));
  // "-" in both fields: the request on the other port carried neither Authorization nor Cookie.
  EXPECT_THAT(landed[0], HasSubstr("|auth=-|cookie=-|"));
}

// The TLS port answers a plain request with a Basic challenge (nginx's 497
// turned into a 401): the credentials of https://h:p are not those of
// http://h:p, and a redirect there must not send them in the clear.
TEST_F(NetClientPeersTest, RedirectToPlainHttpOnTheSamePortDoesNotAnswerItsChallenge) {
  Server nginx;
  ASSERT_TRUE(nginx.Ready());
  NetClient client(kBasicUser, kBasicPassword);
  EXPECT_GE(client.SendRequest("GET", nginx.Tls("/toplain").c_str()), 0);
  EXPECT_EQ("401", Status(client));
  const auto challenged = nginx.Logged("GET /challenge");
  ASSERT_EQ(1u, challenged.size()) << nginx.AccessLog();
  EXPECT_THAT(challenged[0], HasSubstr("|auth=-|"));
  // No request anywhere in the log carried Basic credentials.
  EXPECT_THAT(nginx.AccessLog(), testing::Not(HasSubstr("auth=Basic")));
}

TEST_F(NetClientPeersTest, DigestAuthenticationWithARealmHoldingBlanks) {
  if (!DigestApache::Installed()) GTEST_SKIP() << "apache2 is missing (scripts/setup-deps.sh)";
  // A realm holding blanks, which the client must carry whole in its Digest answer.
  DigestApache apache("Corvane Test Realm");
  ASSERT_TRUE(apache.Ready());
  const std::string url =
      "http://127.0.0.1:" + std::to_string(apache.Port()) + "/private/secret.txt";
  NetClient client(DigestApache::kUser, DigestApache::kPassword);
  // 11 is the length of "the secret\n", the body this request returns.
  EXPECT_EQ(11, client.SendRequest("GET", url.c_str()));
  EXPECT_EQ("200", Status(client)) << apache.ErrorLog();
  EXPECT_EQ("the secret\n", Content(client));

  NetClient wrong(DigestApache::kUser, "wrong");
  // A wrong Digest password still completes the exchange and ends in a 401, not an error.
  EXPECT_GE(wrong.SendRequest("GET", url.c_str()), 0);
  EXPECT_EQ("401", Status(wrong));
}

TEST_F(NetClientPeersTest, ForwardProxyForPlainRequestsAndTlsTunnels) {
  if (!TinyProxy::Installed()) GTEST_SKIP() << "tinyproxy is missing (scripts/setup-deps.sh)";
  Server nginx;
  ASSERT_TRUE(nginx.Ready());
  struct Case {
    const char* name;
    const char* proxy_user;  // demanded by the proxy when not null
    const char* given_user;  // given to the client
    bool carried;
  } cases[] = {
      {"open-proxy", nullptr, nullptr, true},
      {"credentials", "puser", "puser", true},
      {"credentials-missing", "puser", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty user means the proxy demands no credentials.
    TinyProxy proxy({nginx.TlsPort()}, c.proxy_user ? c.proxy_user : "", "ppass");
    ASSERT_TRUE(proxy.Ready());
    for (const std::string way : {"plain", "tunnel", "redirected"}) {
      SCOPED_TRACE(way);
      // The redirected request starts as plain HTTP and is sent on to the TLS server.
      const bool secure = way == "tunnel";
      // A query unique to case and way, so Logged finds only this request.
      const std::string query = std::string("?") + c.name + "-" + way;
      const std::string path = "/page.html" + query;
      NetClient client;
      client.SetProxy("127.0.0.1", proxy.Port(), c.given_user, "ppass");
      const std::string url =
          secure ? nginx.Tls(path) : nginx.Plain(way == "plain" ? path : "/totls/" + query);
      const int result = client.SendRequest("GET", url.c_str());
      const auto logged = nginx.Logged(path);
      // Without the credentials it demands, the proxy refuses. A tunnel fails outright, a plain
      // request gets a 407, and nothing reaches nginx.
      if (!c.carried) {
        if (secure) {
          EXPECT_LT(result, 0);  // the proxy refused the tunnel
        } else {
          EXPECT_EQ("407", Status(client));
        }
        EXPECT_EQ(0u, logged.size());
        continue;
      }
      EXPECT_GT(result, 0) << proxy.Log();
      EXPECT_TRUE(Content(client) == Page());
      ASSERT_EQ(1u, logged.size());
      // Proxy credentials end at the proxy; inside a tunnel nothing carries them.
      EXPECT_THAT(logged[0], HasSubstr("|proxy=-"));
    }
  }
}

// ru_maxrss is the peak resident size in kilobytes on Linux. It never falls, so a difference
// bounds the growth.
long PeakResidentKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(NetClientPeersTest, DownloadsGoStraightToDiskWhateverTheirFraming) {
  Server nginx;
  ASSERT_TRUE(nginx.Ready());
  // 300 MB of zeros in a sparse file: the download passes through this
  // process, which must not hold it in memory.
  constexpr long long kLarge = 300LL << 20;
  {
    std::ofstream large(nginx.Root() + "/large.bin", std::ios::binary);
    // Seeking to size - 1 and writing one byte makes a 300 MB file without writing the zeros.
    large.seekp(kLarge - 1);
    large.put('\n');
  }
  // The pid keeps parallel runs from sharing a folder.
  const std::string folder = ::testing::TempDir() + "netclient-download-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  const long before = PeakResidentKilobytes();
  NetClient client;
  // DownloadFile returns the number of bytes written to the file.
  EXPECT_EQ(kLarge, client.DownloadFile(nginx.Plain("/large.bin").c_str(),
                                        (folder + "/large.bin").c_str()));
  // The peak may grow by less than 64 × 1024 KB, that is 64 MB, far below the 300 MB body.
  EXPECT_LT(PeakResidentKilobytes() - before, 64 * 1024) << "the body went through memory";
  EXPECT_EQ(kLarge, static_cast<long long>(std::filesystem::file_size(folder + "/large.bin")));
  std::filesystem::remove(folder + "/large.bin");

  // Chunked, until close and over TLS, each after a redirect: the file holds
  // the final body only.
  std::string rewritten = Page();
  for (size_t at; (at = rewritten.find("MARK")) != std::string::npos;)
    rewritten.replace(at, 4, "mark");
  struct Case {
    std::string url;
    const char* version;
    const std::string& content;
  } cases[] = {
      {nginx.Plain("/sub/page.html"), "HTTP/1.1", rewritten},
      {nginx.Plain("/sub/page.html"), nullptr, rewritten},
      {nginx.Plain("/rel"), nullptr, Page()},
      {nginx.Tls("/rel"), nullptr, Page()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.version != nullptr ? c.version : ""));
    NetClient each(nullptr, nullptr, nullptr, nullptr, c.version);
    const std::string target = folder + "/page.html";
    // Every case writes the same target. The size and text show it holds only the final body, not
    // the redirect response.
    EXPECT_EQ(static_cast<int>(c.content.size()), each.DownloadFile(c.url.c_str(), target.c_str()));
    EXPECT_TRUE(ReadText(target) == c.content);
  }
  // Removes the folder with every file the cases left in it.
  std::filesystem::remove_all(folder);
}

}  // namespace
