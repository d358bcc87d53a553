// Tests of the corvane program run as a user runs it: send against serve, nginx and tinyproxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempFolder.h"
#include "support/RawExchange.h"
#include "tools/CorvaneProgram.h"
#include "wirelane/http/HttpPeerServers.h"
#include "wirelane/http/ScriptedHttpServer.h"
#include "wirelane/sockets/TlsTestSupport.h"

namespace {

using httptest::Request;
using httptest::Response;
using httptest::ScriptedServer;
using testing::AnyOf;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::RawExchange;
using tlstest::Clock;
using tlstest::FreePort;
using tlstest::PeerProcess;
using tlstest::ReadText;
using tlstest::TestCertificates;

using corvanetest::kLimitMs;
using corvanetest::Outcome;
using corvanetest::Program;
using corvanetest::RunCorvane;

// Counts newline characters; the tests use it to check that an error message is exactly one line.
size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A private folder for one test, removed afterwards.
using Folder = testsupport::TempFolder;

// "corvane serve" on a free port over <folder>/www, with the credentials
// user:secret below /private/; beside www lies outside.txt, which must never
// be served. Stopped by its pid.
class Serve {
 public:
  // Files are written before the program starts, so they are there for its first request.
  explicit Serve(const std::vector<std::string>& more = {}) {
    folder_.Write("www/hello.txt", "hello\n");
    folder_.Write("www/private/secret.txt", "the secret\n");
    folder_.Write("www/sub/index.html", "<p>index</p>\n");
    folder_.Write("outside.txt", "OUTSIDE\n");
    // --port 0 lets the system pick a free port, which is then read back from the program's log.
    std::vector<std::string> args{"serve",          "--port", "0", "--root",
                                  folder_.Path() + "/www", "--user", "user:secret"};
    args.insert(args.end(), more.begin(), more.end());
    program_ = std::make_unique<Program>(args);
    const std::string marker = "listening on http://127.0.0.1:";
    // Waiting also for the text after the port makes sure the port's digits are complete before
    // they are read.
    if (!program_->WaitForError(marker, 10000) || !program_->WaitForError("/ (root", 2000)) {
      ADD_FAILURE() << "serve did not start: " << program_->Err();
      return;
    }
    // atoi reads the digits right after the marker and stops at the next non-digit, so
    // "...127.0.0.1:40123/ (root" gives 40123; port_ stays 0 when startup failed.
    port_ = std::atoi(program_->Err().c_str() + program_->Err().find(marker) + marker.size());
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }
  Program& Process() { return *program_; }
  const Folder& Files() const { return folder_; }

 private:
  // Declared before program_, so the program is stopped before its folder is removed; members are
  // destroyed in reverse order.
  Folder folder_;
  std::unique_ptr<Program> program_;
  int port_ = 0;
};

// The text between the first <tag> and </tag> of an echo reply.
std::string Between(const std::string& text, const std::string& tag) {
  const size_t start = text.find("<" + tag + ">");
  const size_t end = text.find("</" + tag + ">");
  // The marker text makes a failed comparison show which tag was missing.
  if (start == std::string::npos || end == std::string::npos) return "(no " + tag + ")";
  // Skips the opening tag, the tag name plus two brackets: for "Request" the text starts 9
  // characters after start.
  return text.substr(start + tag.size() + 2, end - start - tag.size() - 2);
}

TEST(CorvaneTest, EveryVerbExplainsItselfOnStandardOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"send", "--help"}, {"send", "-h"}, {"serve", "--help"}, {"demo", "--help"}};
  // Help goes to standard output with status 0 and nothing on standard error, for each verb
  // listed.
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back() + " of " + args.front());
    const Outcome run = RunCorvane(args);
    EXPECT_EQ(0, run.status);
    EXPECT_THAT(run.out, StartsWith("Usage: corvane"));
    EXPECT_EQ("", run.err);
  }
  EXPECT_THAT(RunCorvane({"send", "--help"}).out, HasSubstr("--cacert"));
  EXPECT_THAT(RunCorvane({"serve", "--help"}).out, HasSubstr("--root"));
}

TEST(CorvaneTest, BadCommandLinesGiveOneLineOnStandardErrorAndStatusTwo) {
  Folder folder;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"frobnicate"}, "unknown verb 'frobnicate'"},
      {{"send"}, "no URL given"},
      {{"send", "http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}, "more than one URL"},
      {{"send", "--bogus", "http://127.0.0.1:1/"}, "unknown option --bogus"},
      {{"send", "-q", "http://127.0.0.1:1/"}, "unknown option -q"},
      {{"send", "http://127.0.0.1:1/", "-H"}, "option -H needs a value"},
      {{"send", "-d", "@" + folder.Path() + "/missing.xml", "http://127.0.0.1:1/"},
       "missing.xml: No such file"},
      {{"send", "-d", "@" + folder.Path(), "http://127.0.0.1:1/"}, "it is a folder"},
      {{"send", "--cacert", folder.Path() + "/none.pem", "https://127.0.0.1:1/"},
       "--cacert: cannot read"},
      {{"send", "-H", "NoColon", "http://127.0.0.1:1/"}, "-H: expected 'Name: value'"},
      {{"send", "--kind", "eight", "http://127.0.0.1:1/"}, "--kind: expected a number"},
      {{"send", "-x", "127.0.0.1:70000", "http://127.0.0.1:1/"}, "-x: expected HOST[:PORT]"},
      {{"send", "--include=yes", "http://127.0.0.1:1/"}, "--include takes no value"},
      {{"serve", "--port", "http"}, "--port: expected 0 to 65535"},
      {{"serve", "--root", folder.Path() + "/none"}, "--root: no folder"},
      {{"serve", "extra"}, "unexpected operand extra"},
      {{"demo", "--fast"}, "unknown option --fast"},
  };
  // Each must exit 2 with nothing on standard output and a single line on standard error beginning
  // with the program's name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome run = RunCorvane(c.args);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_THAT(run.err, StartsWith("corvane"));
    EXPECT_EQ(1u, LineCount(run.err)) << run.err;
  }
  // No arguments at all prints the usage on standard error, still with status 2.
  const Outcome bare = RunCorvane({});
  EXPECT_EQ(2, bare.status);
  EXPECT_THAT(bare.err, StartsWith("Usage: corvane"));
}

TEST(CorvaneTest, RefusedConnectionIsOneLineAndStatusOne) {
  // FreePort gives a loopback port with no listener, so the connection is refused.
  const std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/hello.txt";
  const Outcome run = RunCorvane({"send", url});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.out);
  EXPECT_THAT(run.err, StartsWith("corvane send: no reply from " + url + ": "));
  EXPECT_THAT(run.err, HasSubstr("Connection refused"));
  EXPECT_EQ(1u, LineCount(run.err)) << run.err;
}

TEST(CorvaneTest, SendPrintsTheBodyAndServeLogsOneLine) {
  Serve serve;
  const Outcome run = RunCorvane({"send", serve.Url("/hello.txt")});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("hello\n", run.out);
  EXPECT_EQ("", run.err);
  // The server logs the client's address, request line, status and body size; 6 is the length of
  // "hello\n".
  EXPECT_TRUE(serve.Process().WaitForError("127.0.0.1 \"GET /hello.txt HTTP/1.0\" 200 6\n", 5000))
      << serve.Process().Err();
  // A folder is answered with its index page.
  EXPECT_EQ("<p>index</p>\n", RunCorvane({"send", serve.Url("/sub/")}).out);
}

TEST(CorvaneTest, SendPrintsOnlyTheFirstPartOfAMultipartReply) {
  // Two parts separated by boundary b1: one byte of text, then 100 KB of octet-stream that must
  // not be printed.
  const std::string body =
      "--b1\r\nContent-Type: text/plain\r\n\r\nx\r\n--b1\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      std::string(100 * 1024, 'B') + "\r\n--b1--\r\n";
  ScriptedServer server([&](int, const Request&) {
    return Response("200 OK", "Content-Type: multipart/related; boundary=\"b1\"\r\n", body);
  });
  const Outcome run = RunCorvane({"send", server.Url("/parts")});
  EXPECT_EQ(0, run.status) << run.err;
  // Compared with == so a failure prints the size rather than 100 KB of output.
  EXPECT_TRUE(run.out == "x") << run.out.size() << " bytes written";
}

TEST(CorvaneTest, BodyCutShortEndsWithStatusEighteen) {
  ScriptedServer server([](int, const Request&) {
    // Announces 1,000,000,000 bytes, sends 5 and closes.
    return std::string(
        "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\nConnection: close\r\n\r\nhello");
  });
  const Outcome run = RunCorvane({"send", server.Url("/cut")});
  EXPECT_EQ(18, run.status) << run.err;
  EXPECT_LE(run.out.size(), 5u);
  EXPECT_THAT(run.err, StartsWith("corvane send: "));
  // 1,000,000,000 announced minus the 5 bytes received.
  EXPECT_THAT(run.err, HasSubstr("transfer closed with 999999995 bytes remaining"));
  EXPECT_EQ(1u, LineCount(run.err)) << run.err;
}

TEST(CorvaneTest, MaxTimeEndsASlowReplyWithStatusTwentyEight) {
  std::atomic<bool> finished{false};
  // After the header the script writes one byte every 50 ms for up to 10 s, stopping early when
  // finished is set or a write fails.
  ScriptedServer server(ScriptedServer::Talk([&](int, const Request&, CSocket& peer) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    if (peer.Write(head.data(), static_cast<unsigned>(head.size())) !=
        static_cast<int>(head.size()))
      return;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!finished && Clock::now() < until && peer.Write("x", 1) == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }));
  const auto start = Clock::now();
  const Outcome run = RunCorvane({"send", "--max-time", "1", server.Url("/slow")});
  // --max-time 1 must end the run long before the server's 10 s.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  // Lets the server script stop now instead of trickling until its own deadline.
  finished = true;
  EXPECT_EQ(28, run.status) << run.err;
  EXPECT_THAT(run.err, StartsWith("corvane send: "));
  EXPECT_THAT(run.err, HasSubstr("timed out after 1000 milliseconds"));
  EXPECT_EQ(1u, LineCount(run.err)) << run.err;
  // Values that are not a positive number are refused while parsing, with status 2.
  for (const char* bad : {"soon", "0", "-1"}) {
    SCOPED_TRACE(bad);
    const Outcome refused = RunCorvane({"send", "-m", bad, server.Url("/slow")});
    EXPECT_EQ(2, refused.status);
    EXPECT_THAT(refused.err, StartsWith("corvane send: -m: "));
  }
}

TEST(CorvaneTest, IncludePrintsTheStatusLineAndTheReplyFields) {
  Serve serve;
  const Outcome found = RunCorvane({"send", "-i", serve.Url("/hello.txt")});
  EXPECT_EQ(0, found.status) << found.err;
  EXPECT_THAT(found.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(found.out, HasSubstr("\r\nContent-Type: text/plain\r\n"));
  EXPECT_THAT(found.out, HasSubstr("\r\nContent-Length: 6\r\n"));
  EXPECT_THAT(found.out, EndsWith("\r\n\r\nhello\n"));
  EXPECT_THAT(found.out, Not(HasSubstr("HTTPStatus")));
  // A reply that is an error is still a reply: status 0, and the status line tells.
  const Outcome missing = RunCorvane({"send", "--include", serve.Url("/nothing.txt")});
  EXPECT_EQ(0, missing.status);
  EXPECT_THAT(missing.out, StartsWith("HTTP/1.1 404 Not Found\r\n"));
}

TEST(CorvaneTest, MethodAndHeaderFieldsReachTheServerInOrder) {
  Serve serve;
  // Four fields in a set order, the second with extra spaces around its value, and -d making the
  // request a POST.
  const Outcome run = RunCorvane({"send", "-H", "X-One: 1", "-H", "X-Two:  two words ", "-H",
                                  "SOAPAction: urn:corvane:t", "-H", "X-Three: 3", "-d", "<a/>",
                                  serve.Url("/echo")});
  ASSERT_EQ(0, run.status) << run.err;
  const std::string fields = Between(run.out, "Fields");
  const size_t one = fields.find("<Field name=\"X-One\">1</Field>");
  // The value is echoed with its surrounding spaces trimmed.
  const size_t two = fields.find("<Field name=\"X-Two\">two words</Field>");
  // The SOAPAction value comes back wrapped in double quotes, escaped for XML in the echo.
  const size_t action = fields.find("<Field name=\"SOAPAction\">&quot;urn:corvane:t&quot;</Field>");
  const size_t three = fields.find("<Field name=\"X-Three\">3</Field>");
  ASSERT_NE(std::string::npos, one) << fields;
  ASSERT_NE(std::string::npos, two) << fields;
  ASSERT_NE(std::string::npos, action) << fields;
  ASSERT_NE(std::string::npos, three) << fields;
  // The server sees the fields in the order given on the command line.
  EXPECT_LT(one, two);
  EXPECT_LT(two, action);
  EXPECT_LT(action, three);
  EXPECT_TRUE(serve.Process().WaitForError("\"POST /echo HTTP/1.0\" 200", 5000));

  // -X wins over the POST that -d implies.
  const Outcome put = RunCorvane({"send", "-X", "PUT", "-d", "x", "-i", serve.Url("/echo")});
  EXPECT_EQ(0, put.status);
  EXPECT_THAT(put.out, StartsWith("HTTP/1.1 405 "));
  EXPECT_TRUE(serve.Process().WaitForError("\"PUT /echo HTTP/1.0\" 405", 5000));
}

TEST(CorvaneTest, DataComesFromTextFilesAndStandardInput) {
  Serve serve;
  Folder folder;
  const std::string file_body = "first line\nsecond line\n";
  const std::string file = folder.Write("body.txt", file_body);
  // Each case gives data options, what goes to standard input, and what /echo must report as the
  // request body.
  struct Case {
    const char* name;
    std::vector<std::string> data;
    std::string input;
    std::string expected;
  } cases[] = {
      {"text", {"-d", "plain text"}, "", "plain text"},
      {"file kept byte for byte", {"-d", "@" + file}, "", file_body},
      {"standard input", {"-d", "@-"}, "piped\nin\n", "piped\nin\n"},
      {"several joined with &", {"-d", "a=1", "--data", "b=2"}, "", "a=1&amp;b=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"send"};
    args.insert(args.end(), c.data.begin(), c.data.end());
    args.push_back(serve.Url("/echo"));
    const Outcome run = RunCorvane(args, c.input);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(c.expected, Between(run.out, "Request"));
  }
}

TEST(CorvaneTest, UserOptionOpensThePrivateFolder) {
  Serve serve;
  struct Case {
    std::vector<std::string> credentials;
    const char* status_line;
    bool opened;
  } cases[] = {
      {{}, "HTTP/1.1 401 ", false},
      {{"-u", "user:wrong"}, "HTTP/1.1 401 ", false},
      {{"-u", "user:secret"}, "HTTP/1.1 200 OK\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    std::vector<std::string> args = {"send", "-i"};
    args.insert(args.end(), c.credentials.begin(), c.credentials.end());
    args.push_back(serve.Url("/private/secret.txt"));
    const Outcome run = RunCorvane(args);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_THAT(run.out, StartsWith(c.status_line));
    EXPECT_EQ(c.opened, run.out.find("the secret\n") != std::string::npos) << run.out;
  }
}

TEST(CorvaneTest, ServeRefusesPathsThatLeaveTheRootOrSkirtThePrivateCheck) {
  Serve serve;
  // Dot-dot segments that climb above the root, plain or percent-encoded, get 403; other spellings
  // of the private folder still meet its password check with 401; a dot-dot out of /sub into it
  // gets 403.
  struct Case {
    const char* path;
    const char* status;
  } cases[] = {
      {"/../outside.txt", " 403 "},
      {"/%2e%2e/outside.txt", " 403 "},
      {"/sub/%2E%2E/%2e%2e/outside.txt", " 403 "},
      {"/sub/..%2f..%2foutside.txt", " 403 "},
      {"//private/secret.txt", " 401 "},
      {"/./private/secret.txt", " 401 "},
      {"/sub/../private/secret.txt", " 403 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Sent exactly as written, percent-encoding included, without going through send.
    const std::string reply =
        RawExchange(serve.Port(), std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n");
    EXPECT_THAT(reply.substr(0, reply.find("\r\n")), HasSubstr(c.status));
    EXPECT_THAT(reply, Not(HasSubstr("OUTSIDE")));
    EXPECT_THAT(reply, Not(HasSubstr("the secret")));
  }
  // The program's own client gets the same answer.
  EXPECT_THAT(RunCorvane({"send", "-i", serve.Url("/%2e%2e/outside.txt")}).out,
              StartsWith("HTTP/1.1 403 "));
  EXPECT_TRUE(serve.Process().WaitForError("\"GET /../outside.txt HTTP/1.0\" 403 0\n", 5000));
}

TEST(CorvaneTest, ServeLogLinesStayOneLine) {
  Serve serve;
  RawExchange(serve.Port(), "GET /x%0d%0aForged: 1 HTTP/1.0\r\n\r\n");
  // The CR and LF decoded from the path are logged as \x0D\x0A, so the log entry stays on one
  // line.
  EXPECT_TRUE(serve.Process().WaitForError("\"GET /x\\x0D\\x0AForged: 1 HTTP/1.0\" 404 0\n", 5000))
      << serve.Process().Err();
  const std::string redirect =
      RawExchange(serve.Port(), "GET /redirect?to=/a%0d%0aForged:%201 HTTP/1.0\r\n\r\n");
  // A CR LF in the redirect target must not start a new header field in the reply.
  EXPECT_THAT(redirect, Not(HasSubstr("\r\nForged:")));
}

TEST(CorvaneTest, ServeStopsCleanlyOnSigtermAndSigint) {
  // Each signal gets a fresh server.
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(number));
    Serve serve;
    ASSERT_EQ("hello\n", RunCorvane({"send", serve.Url("/hello.txt")}).out);
    serve.Process().Signal(number);
    EXPECT_EQ(0, serve.Process().Wait(10000)) << serve.Process().Err();
    EXPECT_THAT(serve.Process().Err(), HasSubstr("stopping on"));
    // Any non-zero status counts, since nothing may answer on the port any more.
    EXPECT_NE(0, RunCorvane({"send", serve.Url("/hello.txt")}).status)
        << "still answering after the signal";
  }
}

TEST(CorvaneTest, KindEightSendsThroughThePlatformStack) {
  Serve serve;
  // --kind 8 must give the same head and body as the default kind.
  const Outcome run = RunCorvane({"send", "--kind", "8", "-i", serve.Url("/hello.txt")});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_THAT(run.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(run.out, EndsWith("\r\n\r\nhello\n"));
  const Outcome echo =
      RunCorvane({"send", "--kind", "8", "-H", "X-Kind: eight", "-d", "k8", serve.Url("/echo")});
  EXPECT_EQ("k8", Between(echo.out, "Request"));
  EXPECT_THAT(echo.out, HasSubstr("<Field name=\"X-Kind\">eight</Field>"));
}

// True once something accepts on the loopback port (after a short pause when not).
bool PortOpen(int port) {
  // A fresh socket for each probe, since a socket whose connect failed is not used again.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  // The pause paces the caller's polling loop at about 20 ms.
  if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return open;
}

// An outside server started by start(port) on a port of FreePort(). Another
// process may take that port first; then the server ends at once, and the
// next try takes another port. Stopped by its pid when the object ends.
class OutsideServer {
 public:
  using Starter = std::function<std::unique_ptr<PeerProcess>(int port)>;
  explicit OutsideServer(const Starter& start) {
    // At most three ports are tried; each try replaces process_ with a newly started server.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      port_ = FreePort();
      process_ = start(port_);
      // Each try waits up to 5 s for the port to accept.
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      bool open = false;
      while (!open && Clock::now() < deadline) open = PortOpen(port_);
      // Still running a moment later: the port is its own.
      ready_ = open && process_->WaitExit(300) == -1;
    }
  }
  int Port() const { return port_; }
  bool Ready() const { return ready_; }

 private:
  int port_ = 0;
  std::unique_ptr<PeerProcess> process_;
  bool ready_ = false;
};

// nginx with a TLS port of the test CA's server certificate: /page.txt, and
// /whoami answering the subject of the client certificate (if any).
class TlsNginx {
 public:
  TlsNginx()
      : server_([this](int port) {
          folder_.Write("nginx.conf", Config(port));
          const std::string dir = folder_.Path();
          return std::make_unique<PeerProcess>(std::vector<std::string>{
              "/usr/sbin/nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf",
              "-g", "daemon off; pid " + dir + "/nginx.pid;"});
        }) {
    // A failed start shows nginx's error log.
    EXPECT_TRUE(server_.Ready()) << ReadText(folder_.Path() + "/error.log");
  }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }
  bool Ready() const { return server_.Ready(); }

 private:
  std::string Config(int port) const {
    const TestCertificates& certs = TestCertificates::Get();
    folder_.Write("www/page.txt", "over tls\n");
    const std::string dir = folder_.Path();
    std::string temp;
    // nginx's temporary folders go inside the private folder, like its logs, so the server writes
    // nothing elsewhere.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      temp += std::string("  ") + kind + "_temp_path " + dir + "/tmp-" + kind + ";\n";
    return "master_process off;\nerror_log " + dir + "/error.log;\n" +
           "events { worker_connections 16; }\nhttp {\n  access_log off;\n" + temp + "  root " +
           dir + "/www;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n" +
           "    ssl_certificate " + certs.Cert("server") + ";\n" + "    ssl_certificate_key " +
           certs.Key("server") + ";\n" + "    ssl_client_certificate " + certs.Cert("ca") + ";\n" +
           "    ssl_verify_client optional;\n" +
           "    location /whoami { return 200 \"[$ssl_client_s_dn]\\n\"; }\n  }\n}\n";
  }

  Folder folder_;  // made before server_, which writes into it
  OutsideServer server_;
};

TEST(CorvaneTest, CacertAndClientCertificateOverTls) {
  TlsNginx nginx;
  ASSERT_TRUE(nginx.Ready());
  const TestCertificates& certs = TestCertificates::Get();
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string path;
    int status;
    std::string body;  // expected on standard output when status is 0
  } cases[] = {
      {"trusted CA", {"--cacert", certs.Cert("ca")}, "/page.txt", 0, "over tls\n"},
      {"trusted CA, platform stack",
       {"--kind", "8", "--cacert", certs.Cert("ca")},
       "/page.txt",
       0,
       "over tls\n"},
      {"server not trusted without the CA", {}, "/page.txt", 1, ""},
      {"another CA", {"--cacert", certs.Cert("rogueca")}, "/page.txt", 1, ""},
      {"client certificate presented",
       {"--cacert", certs.Cert("ca"), "-E", certs.Cert("client")},
       "/whoami",
       0,
       "[CN=Corvane Test Client]\n"},
      {"no client certificate", {"--cacert", certs.Cert("ca")}, "/whoami", 0, "[]\n"},
      {"client certificate still verifies the server",
       {"--cacert", certs.Cert("rogueca"), "--cert", certs.Cert("client")},
       "/whoami",
       1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"send"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(nginx.Url(c.path));
    const Outcome run = RunCorvane(args);
    EXPECT_EQ(c.status, run.status) << run.err;
    EXPECT_EQ(c.body, run.out);
    // Each failing case here fails in TLS and is reported as no reply.
    if (c.status != 0) {
      EXPECT_THAT(run.err, StartsWith("corvane send: no reply from "));
      EXPECT_EQ(1u, LineCount(run.err)) << run.err;
    }
  }
  const Outcome head =
      RunCorvane({"send", "-i", "--cacert", certs.Cert("ca"), nginx.Url("/page.txt")});
  EXPECT_THAT(head.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head.out, HasSubstr("\r\nServer: nginx"));
  EXPECT_THAT(head.out, Not(HasSubstr("PeerCertificate")));
}

// tinyproxy on a free port, asking for proxyuser:proxypass.
class Tinyproxy {
 public:
  Tinyproxy()
      : server_([this](int port) {
          // BasicAuth makes the proxy demand proxyuser:proxypass; -d below keeps tinyproxy in the
          // foreground so the process started is the proxy.
          const std::string config =
              folder_.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                  "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\n"
                                                  "Allow 127.0.0.1\nBasicAuth proxyuser proxypass\n"
                                                  "LogLevel Info\nLogFile \"" +
                                                  folder_.Path() + "/tinyproxy.log\"\n");
          return std::make_unique<PeerProcess>(
              std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config});
        }) {
    EXPECT_TRUE(server_.Ready()) << ReadText(folder_.Path() + "/tinyproxy.log");
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  bool Ready() const { return server_.Ready(); }

 private:
  Folder folder_;
  OutsideServer server_;
};

TEST(CorvaneTest, ProxyWithCredentials) {
  // Skipped, not failed, where tinyproxy is not installed.
  if (!std::filesystem::exists("/usr/bin/tinyproxy"))
    GTEST_SKIP() << "/usr/bin/tinyproxy is not installed";
  Serve serve;
  TlsNginx nginx;
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Ready());
  // Ephemeral ports lie above 32767, which the transport's port argument cannot carry.
  const Outcome plain = RunCorvane(
      {"send", "-x", proxy.Address(), "-U", "proxyuser:proxypass", serve.Url("/hello.txt")});
  EXPECT_EQ(0, plain.status) << plain.err;
  EXPECT_EQ("hello\n", plain.out);

  const Outcome refused = RunCorvane({"send", "-i", "-x", "http://" + proxy.Address(), "-U",
                                      "proxyuser:wrong", serve.Url("/hello.txt")});
  // The proxy's refusal is a reply, so send exits 0 and prints it.
  EXPECT_EQ(0, refused.status) << refused.err;
  // tinyproxy answers refused credentials with 401 or 407 depending on its version.
  EXPECT_THAT(refused.out, AnyOf(StartsWith("HTTP/1.0 407 "), StartsWith("HTTP/1.0 401 ")));
  EXPECT_THAT(refused.out, Not(HasSubstr("hello\n")));

  // An https URL through the same proxy still verifies nginx against the test CA.
  const Outcome tunnel =
      RunCorvane({"send", "-x", proxy.Address(), "-U", "proxyuser:proxypass", "--cacert",
                  TestCertificates::Get().Cert("ca"), nginx.Url("/page.txt")});
  EXPECT_EQ(0, tunnel.status) << tunnel.err;
  EXPECT_EQ("over tls\n", tunnel.out);
}

}  // namespace

// A connection to 127.0.0.1:port that the test writes to piece by piece.
class RawClient {
 public:
  // A 15 s receive timeout bounds every read, so a server that never closes cannot hang a test.
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
    // SIGPIPE in the test; a short write counts as failure.
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes (or 15 s pass).
  std::string ReadAll() {
    std::string reply;
    char piece[4096];
    // Ends on close, on error, or when the 15 s receive timeout expires.
    for (ssize_t count; (count = ::recv(fd_, piece, sizeof piece, 0)) > 0;)
      reply.append(piece, static_cast<size_t>(count));
    return reply;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Up to the first CR LF, or the whole text when there is none.
std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(CorvaneTest, ServeDecodesLargeFormsInLinearTime) {
  Serve serve;
  std::string form;
  // Each field is "a=" and '&', 3 bytes, 960,000 in all.
  for (int i = 0; i < 320000; ++i) form += "a=&";  // 960 KB, 320,000 fields
  const auto start = Clock::now();
  const std::string reply = RawExchange(
      serve.Port(), "POST /form HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_THAT(StatusLine(reply), HasSubstr(" 200 "));
  // Each field used to cost a walk over all the fields before it (25 s in a
  // release build); the bound only catches that, the work takes well under a second.
  EXPECT_LT(MillisecondsSince(start), 8000);
}

TEST(CorvaneTest, ServeBoundsDimeRecordsAndDecompressedBodies) {
  Serve serve;
  // 10,001 empty records: refused whole, none sent back as an attachment.
  std::string dime;
  for (int i = 0; i <= 10000; ++i) {
    // Each record is a flag byte and 11 zeros, 12 bytes; all carry 0x08, the first adds 0x04 and
    // the last 0x02, so 10,001 records make 120,012 bytes.
    const unsigned char flags = static_cast<unsigned char>(0x08 | (i == 0 ? 0x04 : 0) |
                                                           (i == 10000 ? 0x02 : 0));
    dime += std::string(1, static_cast<char>(flags)) + std::string(11, '\0');
  }
  const std::string records = RawExchange(
      serve.Port(), "POST /dime HTTP/1.0\r\nContent-Type: application/dime\r\nContent-Length: " +
                        std::to_string(dime.size()) + "\r\n\r\n" + dime);
  EXPECT_THAT(StatusLine(records), HasSubstr(" 200 "));
  // The request is answered, with none of the records returned.
  EXPECT_THAT(records, Not(HasSubstr("<Attachment ")));

  // 60 MB of zeros in about 60 KB of gzip: not expanded past the body limit.
  std::string zeros(60 << 20, '\0');
  z_stream stream{};
  // windowBits 31 is 15 plus 16, which zlib takes as a request for a gzip wrapper.
  ASSERT_EQ(Z_OK, deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY));
  // deflateBound sizes the output so one Z_FINISH call completes the stream.
  std::string packed(deflateBound(&stream, zeros.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
  stream.avail_in = static_cast<uInt>(zeros.size());
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  const std::string bomb = RawExchange(
      serve.Port(), "POST /gz HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Encoding: gzip\r\n"
                    "Content-Length: " + std::to_string(packed.size()) + "\r\n\r\n" + packed);
  EXPECT_FALSE(bomb.empty());
  // 16 MB bounds the reply, well below the 60 MB the body would expand to.
  EXPECT_LT(bomb.size(), 16u << 20) << "the reply grew past the body limit";
}

TEST(CorvaneTest, ServeChecksTheRealPathOfSymbolicLinks) {
  Serve serve;
  const std::filesystem::path www = serve.Files().Path() + "/www";
  // Links made after the server started: alias leads to the private folder, escape.txt and up lead
  // out of the root, friendly.txt stays inside.
  std::filesystem::create_directory_symlink("private", www / "alias");
  std::filesystem::create_symlink("../outside.txt", www / "escape.txt");
  std::filesystem::create_directory_symlink("..", www / "up");
  std::filesystem::create_symlink("hello.txt", www / "friendly.txt");
  struct Case {
    const char* path;
    const char* status;
  } cases[] = {
      {"/alias/secret.txt", " 401 "},
      {"/escape.txt", " 403 "},
      {"/up/outside.txt", " 403 "},
      {"/friendly.txt", " 200 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string reply =
        RawExchange(serve.Port(), std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n");
    EXPECT_THAT(StatusLine(reply), HasSubstr(c.status));
    EXPECT_THAT(reply, Not(HasSubstr("OUTSIDE")));
    EXPECT_THAT(reply, Not(HasSubstr("the secret")));
  }
  // With the credentials the alias serves the secret, so the link was followed rather than
  // refused.
  EXPECT_EQ("the secret\n",
            RunCorvane({"send", "-u", "user:secret", serve.Url("/alias/secret.txt")}).out);
}

TEST(CorvaneTest, ServeAnswersOthersWhileAClientTricklesItsHeader) {
  Serve serve({"--header-timeout", "2"});
  RawClient slow(serve.Port());
  ASSERT_TRUE(slow.Send("G"));
  std::atomic<bool> cut{false};
  std::thread trickle([&] {
    // 72 more characters at 250 ms each take 18 s, far past the 2 s deadline, and never reach the
    // blank line that ends a header.
    const std::string rest = "ET /hello.txt HTTP/1.0\r\nX-Slow: " + std::string(40, 'x');
    for (const char c : rest) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      // A failed send means the server has closed the connection.
      if (!slow.Send(std::string(1, c))) break;
    }
    // Cut means no file: nothing at all, or the request queue's 408.
    const std::string reply = slow.ReadAll();
    cut = reply.empty() || reply.rfind("HTTP/1.1 408 ", 0) == 0;
  });
  // Lets the slow client get under way before the timed request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  EXPECT_EQ("hello\n", RunCorvane({"send", serve.Url("/hello.txt")}).out);
  EXPECT_LT(MillisecondsSince(start), 1500) << "the trickling client held the server";
  trickle.join();
  EXPECT_TRUE(cut) << "the trickling client was answered instead of cut at the deadline";
}

TEST(CorvaneTest, SendWritesTheBodyToFilesWholeOrNotAtAll) {
  Serve serve;
  Folder out;
  const std::string target = out.Path() + "/copy.txt";
  Outcome saved = RunCorvane({"send", "-o", target, serve.Url("/hello.txt")});
  EXPECT_EQ(0, saved.status) << saved.err;
  EXPECT_EQ("", saved.out);
  EXPECT_EQ("hello\n", ReadText(target));

  // A failed transfer leaves the file that was there.
  out.Write("copy.txt", "kept\n");
  // Port 1 has no listener, so the transfer fails before any body arrives.
  saved = RunCorvane({"send", "-o", target, "http://127.0.0.1:1/none"});
  EXPECT_EQ(1, saved.status);
  EXPECT_EQ("kept\n", ReadText(target));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out.Path()))
    names.push_back(entry.path().filename().string());
  // Only the earlier file remains; the failed run left nothing.
  EXPECT_EQ(std::vector<std::string>{"copy.txt"}, names) << "a temporary file was left behind";

  // -O saves under the URL's last segment, in the current folder.
  const std::string here = std::filesystem::current_path().string();
  // The program inherits the current folder, so the test moves into out and back around the run.
  std::filesystem::current_path(out.Path());
  // The query is not part of the name: the file is hello.txt.
  saved = RunCorvane({"send", "-O", serve.Url("/hello.txt?x=1")});
  std::filesystem::current_path(here);
  EXPECT_EQ(0, saved.status) << saved.err;
  EXPECT_EQ("hello\n", ReadText(out.Path() + "/hello.txt"));
  // A URL ending in / leaves no name to save under: status 2.
  EXPECT_EQ(2, RunCorvane({"send", "-O", serve.Url("/")}).status);
  EXPECT_EQ(0, RunCorvane({"send", "-o", "/dev/null", serve.Url("/hello.txt")}).status);
  // A folder as target cannot be written: status 23.
  EXPECT_EQ(23, RunCorvane({"send", "-o", out.Path(), serve.Url("/hello.txt")}).status);
}

TEST(CorvaneTest, FailSilentAndShowErrorFollowCurl) {
  Serve serve;
  // -f prints no body, exits 22 and reports the status in one line.
  Outcome missing = RunCorvane({"send", "-f", serve.Url("/missing.txt")});
  EXPECT_EQ(22, missing.status);
  EXPECT_EQ("", missing.out);
  EXPECT_THAT(missing.err, HasSubstr("returned error: 404"));
  EXPECT_EQ(1u, LineCount(missing.err));
  // -s silences that report; -S with -s brings it back.
  missing = RunCorvane({"send", "-sf", serve.Url("/missing.txt")});
  EXPECT_EQ(22, missing.status);
  EXPECT_EQ("", missing.err);
  missing = RunCorvane({"send", "-sSf", serve.Url("/missing.txt")});
  EXPECT_THAT(missing.err, HasSubstr("returned error: 404"));
  // Without -f an error page is a reply like any other.
  EXPECT_EQ(0, RunCorvane({"send", serve.Url("/missing.txt")}).status);
  // -f acts only on an error status; a found file still exits 0.
  EXPECT_EQ(0, RunCorvane({"send", "-L", "-f", serve.Url("/hello.txt")}).status);
}

TEST(CorvaneTest, WriteOutReportsStatusSizeAndPhaseTimes) {
  Serve serve;
  // The format mixes known variables, an unknown one, %% and a \n escape; the unknown variable
  // adds no text of its own, so the last word read is "100%".
  const Outcome timed = RunCorvane(
      {"send", "-s", "-o", "/dev/null", "-w",
       "%{http_code} %{size_download} %{time_namelookup} %{time_connect} %{time_appconnect} "
       "%{time_starttransfer} %{time_total} %{nonsense}100%%\\n",
       serve.Url("/hello.txt")});
  ASSERT_EQ(0, timed.status) << timed.err;
  std::istringstream fields(timed.out);
  std::string code, size, rest;
  double lookup = -1, connect = -1, tls = -1, first = -1, total = -1;
  fields >> code >> size >> lookup >> connect >> tls >> first >> total >> rest;
  EXPECT_EQ("200", code);
  EXPECT_EQ("6", size);
  EXPECT_EQ("100%", rest);
  EXPECT_THAT(timed.out, EndsWith("100%\n"));
  EXPECT_GE(lookup, 0.0);
  // Phase times count from the start of the run, so each is at least the one before.
  EXPECT_LE(lookup, connect);
  // time_appconnect is 0 on a plain connection.
  EXPECT_EQ(0.0, tls) << "no TLS on this connection";
  EXPECT_LE(connect, first);
  EXPECT_LE(first, total);
  EXPECT_GT(total, 0.0);
  // With no reply at all the status code prints as 000.
  EXPECT_EQ("000", RunCorvane({"send", "-s", "-w", "%{http_code}", "http://127.0.0.1:1/"}).out);
}

TEST(CorvaneTest, HeadAndInsecureAgainstNginx) {
  TlsNginx nginx;
  ASSERT_TRUE(nginx.Ready());
  // Without the test CA the server is refused; -k lets it through with a warning.
  EXPECT_EQ(1, RunCorvane({"send", nginx.Url("/page.txt")}).status);
  // -k accepts the unverified certificate and warns on standard error.
  const Outcome insecure = RunCorvane({"send", "-k", nginx.Url("/page.txt")});
  EXPECT_EQ(0, insecure.status) << insecure.err;
  EXPECT_EQ("over tls\n", insecure.out);
  EXPECT_THAT(insecure.err, HasSubstr("not verified"));
  // A verified connection afterwards still verifies.
  EXPECT_EQ(1, RunCorvane({"send", nginx.Url("/page.txt")}).status);

  // HEAD ends at the header although Content-Length announces a body.
  const auto start = Clock::now();
  // -I asks with HEAD; the run must not wait for the 9 body bytes Content-Length announces.
  const Outcome head = RunCorvane({"send", "-k", "-s", "-I", nginx.Url("/page.txt")});
  EXPECT_LT(MillisecondsSince(start), 5000);
  EXPECT_EQ(0, head.status) << head.err;
  EXPECT_THAT(head.out, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(head.out, HasSubstr("Content-Length: 9\r\n"));
  EXPECT_THAT(head.out, EndsWith("\r\n\r\n"));
}

TEST(CorvaneTest, CompressedAsksForGzipAndPrintsThePlainBody) {
  Serve serve;
  const Outcome plain = RunCorvane({"send", "--compressed", "-i", serve.Url("/hello.txt")});
  EXPECT_EQ(0, plain.status) << plain.err;
  // The head shows the reply came gzip-encoded, yet the body printed is the plain text.
  EXPECT_THAT(plain.out, HasSubstr("Content-Encoding: gzip"));
  EXPECT_THAT(plain.out, EndsWith("\r\n\r\nhello\n"));
}

TEST(CorvaneTest, ServeKeepsConnectionsAliveAndAnswersHead) {
  Serve serve;
  // One connection for three requests, the HEAD among them without body.
  const std::string reply = RawExchange(
      serve.Port(),
      "GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n"
      "HEAD /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /sub/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // The first GET's body is followed directly by the second reply's status line.
  const size_t first = reply.find("\r\n\r\nhello\nHTTP/1.1 200 OK\r\n");
  ASSERT_NE(std::string::npos, first) << reply;
  // Searching past the first match: the HEAD reply's blank line must be followed at once by the
  // third reply.
  const size_t head_end = reply.find("\r\n\r\nHTTP/1.1 200 OK\r\n", first + 10);
  ASSERT_NE(std::string::npos, head_end) << "HEAD carried a body: " << reply;
  EXPECT_THAT(reply, EndsWith("<p>index</p>\n"));
  EXPECT_TRUE(serve.Process().WaitForError("\"HEAD /hello.txt HTTP/1.1\" 200", 5000));
}

TEST(CorvaneTest, ServeRefusesAmbiguousFramingBeforeAnswering) {
  Serve serve;
  // Each request is framed two ways at once, is no HTTP request line, or names an unknown version;
  // each must be refused with its status before any handler runs, so neither the echo nor the
  // second GET's secret appears.
  const struct {
    const char* request;
    const char* status;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /private/secret.txt HTTP/1.1\r\nHost: a\r\n\r\n", " 400 "},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\nabcd",
       " 400 "},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", " 400 "},
      {"GET /hello.txt HTTP/3.0\r\nHost: a\r\n\r\n", " 505 "},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.request);
    const std::string reply = RawExchange(serve.Port(), each.request);
    EXPECT_THAT(StatusLine(reply), HasSubstr(each.status));
    EXPECT_THAT(reply, Not(HasSubstr("the secret")));
    EXPECT_THAT(reply, Not(HasSubstr("EchoResponse")));
  }
}

TEST(CorvaneTest, ServeAnswersManyClientsAtOnceWhileOneStaysSilent) {
  Serve serve;
  // This client connects and never sends; the server must not wait on it.
  RawClient silent(serve.Port());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<RawClient>(serve.Port()));
    ASSERT_TRUE(clients.back()->Send("GET /hello.txt HTTP/1.0\r\n\r\n"));
  }
  const auto start = Clock::now();
  int answered = 0;
  for (auto& client : clients) answered += client->ReadAll().find("\r\n\r\nhello\n") != std::string::npos;
  EXPECT_EQ(100, answered);
  // Reading all 100 replies takes under 5 s.
  EXPECT_LT(MillisecondsSince(start), 5000);
}

// "corvane relay" on a free port with the given options; stopped by its pid.
class Relay {
 public:
  explicit Relay(const std::vector<std::string>& options) {
    std::vector<std::string> args{"relay", "-l", "127.0.0.1:0"};
    args.insert(args.end(), options.begin(), options.end());
    program_ = std::make_unique<Program>(args);
    const std::string marker = "listening on http://127.0.0.1:";
    // Like Serve: waits for the slash after the port so its digits are complete.
    if (!program_->WaitForError(marker, 10000) || !program_->WaitForError("/\n", 2000)) {
      ADD_FAILURE() << "relay did not start: " << program_->Err();
      return;
    }
    port_ = std::atoi(program_->Err().c_str() + program_->Err().find(marker) + marker.size());
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }
  Program& Process() { return *program_; }

 private:
  std::unique_ptr<Program> program_;
  int port_ = 0;
};

TEST(CorvaneTest, RelayPassesRequestsToNginxAndLogsOneLineEach) {
  peertest::Nginx nginx("");
  ASSERT_TRUE(nginx.Ready());
  std::ofstream(nginx.Root() + "/page.txt") << "from nginx\n";
  const std::string backend = "http://127.0.0.1:" + std::to_string(nginx.PlainPort());
  // The pattern captures the rest of the path and $1 places it after the backend address:
  // /site/page.txt goes to backend/page.txt.
  Relay relay({"-r", "^/site/(.*)=" + backend + "/$1"});
  const Outcome run = RunCorvane({"send", relay.Url("/site/page.txt")});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("from nginx\n", run.out);
  // Each log entry shows the client, the request, the target chosen and the status.
  EXPECT_TRUE(relay.Process().WaitForError(
      "127.0.0.1 \"GET /site/page.txt\" -> " + backend + "/page.txt 200 ", 5000))
      << relay.Process().Err();
  // No rule: 404 from the relay itself, logged with no target.
  EXPECT_THAT(RunCorvane({"send", "-i", relay.Url("/elsewhere")}).out, StartsWith("HTTP/1.1 404 "));
  EXPECT_TRUE(relay.Process().WaitForError("\"GET /elsewhere\" -> - 404 ", 5000));
  relay.Process().Signal(SIGTERM);
  EXPECT_EQ(0, relay.Process().Wait(10000)) << relay.Process().Err();
  EXPECT_THAT(relay.Process().Err(), HasSubstr("stopping on SIGTERM"));
}

TEST(CorvaneTest, RelayServesManyClientsWhileOneStaysSilent) {
  peertest::Nginx nginx("");
  ASSERT_TRUE(nginx.Ready());
  std::ofstream(nginx.Root() + "/hello.txt") << "hello\n";
  Relay relay({"-q", "-r", "^/(.*)=http://127.0.0.1:" + std::to_string(nginx.PlainPort()) + "/$1"});
  // A connection that never sends must not hold up the others.
  RawClient silent(relay.Port());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<RawClient>(relay.Port()));
    ASSERT_TRUE(clients.back()->Send("GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  int answered = 0;
  for (auto& client : clients) answered += client->ReadAll().find("\r\n\r\nhello\n") != std::string::npos;
  EXPECT_EQ(40, answered);
  // An absolute-form target never reaches the host it names.
  const std::string reply = RawExchange(relay.Port(), "GET http://elsewhere.invalid/hello.txt HTTP/1.1\r\nHost: elsewhere.invalid\r\n\r\n");
  EXPECT_THAT(reply, EndsWith("\r\n\r\nhello\n"));
}

TEST(CorvaneTest, RelayRefusesBadRulesAndPortsInUse) {
  // Each bad rule or listen address exits 2 with one line naming the problem.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"relay"}, 2, "at least one --rule"},
      {{"relay", "-r", "/x/(.*)=http://$1/"}, 2, "literal http:// or https:// host"},
      {{"relay", "-r", "/x/(=http://127.0.0.1/"}, 2, "invalid pattern"},
      {{"relay", "-r", "nothing"}, 2, "expected PATTERN=URL"},
      {{"relay", "-l", "127.0.0.1:http", "-r", "/=http://127.0.0.1/"}, 2, "--listen"},
  };
  for (const Case& c : cases) {
    const Outcome run = RunCorvane(c.args);
    EXPECT_EQ(c.status, run.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(1u, LineCount(run.err)) << run.err;
  }
  const Outcome help = RunCorvane({"relay", "--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_THAT(help.out, StartsWith("Usage: corvane relay"));
  // first holds its port while a second relay tries to listen on the same one.
  Relay first({"-r", "/=http://127.0.0.1/"});
  const Outcome busy = RunCorvane({"relay", "-l", "127.0.0.1:" + std::to_string(first.Port()), "-r",
                                   "/=http://127.0.0.1/"});
  EXPECT_EQ(1, busy.status);
  EXPECT_THAT(busy.err, HasSubstr("cannot listen"));
}

TEST(CorvaneTest, RelayAnswersOthersWhileManyClientsTrickleTheirHeaders) {
  peertest::Nginx nginx("");
  ASSERT_TRUE(nginx.Ready());
  std::ofstream(nginx.Root() + "/hello.txt") << "hello\n";
  Relay relay({"-q", "--header-timeout", "2", "-r",
               "^/(.*)=http://127.0.0.1:" + std::to_string(nginx.PlainPort()) + "/$1"});
  // More slow clients than the relay has threads.
  std::vector<std::unique_ptr<RawClient>> slow;
  // 200 connections, each with an unfinished header.
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawClient>(relay.Port()));
    ASSERT_TRUE(slow.back()->Send("GET /hello.txt HTTP/1.1\r\nX-Slow: "));
  }
  for (int round = 0; round < 3; ++round) {
    // One more header byte per client each round keeps every connection active but unfinished.
    for (auto& client : slow) client->Send("x");
    const auto start = Clock::now();
    EXPECT_THAT(RawExchange(relay.Port(), "GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n"),
                EndsWith("\r\n\r\nhello\n"));
    // A complete request must still be answered within a second.
    EXPECT_LT(MillisecondsSince(start), 1000) << "the trickling clients held the relay";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  int cut = 0;
  // At the 2 s header deadline each slow client gets a 408 and its connection closes, which ends
  // ReadAll.
  for (auto& client : slow) cut += client->ReadAll().rfind("HTTP/1.1 408 ", 0) == 0;
  EXPECT_EQ(200, cut);
}

TEST(CorvaneTest, RelayReachesTlsTargetsTrustedThroughCacert) {
  peertest::Nginx nginx("");
  ASSERT_TRUE(nginx.Ready());
  std::ofstream(nginx.Root() + "/secure.txt") << "over tls\n";
  const std::string rule = "^/s/(.*)=https://127.0.0.1:" + std::to_string(nginx.TlsPort()) + "/$1";
  {
    // In its own block, so this relay stops before the untrusted one starts.
    Relay trusted({"--cacert", TestCertificates::Get().Cert("ca"), "-r", rule});
    EXPECT_EQ("over tls\n", RunCorvane({"send", trusted.Url("/s/secure.txt")}).out);
  }
  // Without the test CA the target is not trusted: 502, nothing passed on.
  Relay untrusted({"-r", rule});
  // Without the test CA the relay cannot verify nginx and answers 502 itself.
  const Outcome run = RunCorvane({"send", "-i", untrusted.Url("/s/secure.txt")});
  EXPECT_THAT(run.out, StartsWith("HTTP/1.1 502 "));
  EXPECT_THAT(run.out, Not(HasSubstr("over tls")));
}

// Descriptors the process pid holds open.
int OpenDescriptors(pid_t pid) {
  int count = 0;
  std::error_code ignored;
  // Each entry of /proc/PID/fd is one open descriptor; an unreadable folder counts 0.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored))
    ++count;
  return count;
}

// The pid of this process's child running the corvane program (the one
// server a test started; programs run by RunCorvane have ended by then).
pid_t ServerChild() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only numeric entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    long parent = 0;
    // The stat file begins with pid, command in parentheses, state and parent pid; the first child
    // of this test named corvane is taken.
    if (stat >> pid >> comm >> state >> parent && parent == ::getpid() && comm == "(corvane)")
      return static_cast<pid_t>(std::stol(pid));
  }
  return -1;
}

// A thousand clients at once, all answered; afterwards the server holds the
// descriptors it held before, and it still stops cleanly (under the
// sanitizers, that exit also proves it leaked no memory).
void ThousandClientsAndBack(int port, Program& server, const std::string& path,
                            const std::string& body) {
  rlimit limit{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
  // 1,100 leaves room for the 1,000 client sockets plus the descriptors this process already
  // holds.
  ASSERT_GE(limit.rlim_cur, 1100u) << "the descriptor limit was not raised before the server";
  const pid_t pid = ServerChild();
  ASSERT_GT(pid, 0);
  // One request and its close happen before counting.
  EXPECT_THAT(RawExchange(port, "GET " + path + " HTTP/1.0\r\n\r\n"), EndsWith(body));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first connection closes
  const int before = OpenDescriptors(pid);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 1000; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->Send("GET " + path +
                                     " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"))
        << "client " << i;
  }
  int answered = 0;
  for (auto& client : clients) answered += client->ReadAll().find("\r\n\r\n" + body) != std::string::npos;
  // Destroying the clients closes their sockets, which the server must then give back.
  clients.clear();
  EXPECT_EQ(1000, answered);
  int after = OpenDescriptors(pid);
  // The server gets up to 100 × 50 ms = 5 s to close its side.
  for (int i = 0; i < 100 && after > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = OpenDescriptors(pid);
  }
  EXPECT_LE(after, before) << "descriptors the server kept after its clients left";
  server.Signal(SIGTERM);
  // Exit status 0 after SIGTERM; a failure prints at most 4,000 characters of the log.
  EXPECT_EQ(0, server.Wait(20000)) << server.Err().substr(0, 4000);
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  // The soft limit is raised to the hard one; nothing changes when they are already equal or the
  // call fails.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST(CorvaneTest, ServeAnswersAThousandClientsAndGivesBackItsDescriptors) {
  RaiseDescriptorLimit();  // before the server starts: it inherits the limit
  Serve serve;
  ThousandClientsAndBack(serve.Port(), serve.Process(), "/hello.txt", "hello\n");
}

TEST(CorvaneTest, RelayAnswersAThousandClientsAndGivesBackItsDescriptors) {
  // Raised before nginx and the relay start, so both inherit it.
  RaiseDescriptorLimit();
  peertest::Nginx nginx("");
  ASSERT_TRUE(nginx.Ready());
  std::ofstream(nginx.Root() + "/hello.txt") << "hello\n";
  Relay relay({"-q", "-r", "^/(.*)=http://127.0.0.1:" + std::to_string(nginx.PlainPort()) + "/$1"});
  ThousandClientsAndBack(relay.Port(), relay.Process(), "/hello.txt", "hello\n");
}
