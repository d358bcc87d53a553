// The "demo" verb: a SOAP post, a gzip reply, a redirect, Basic authentication, a DIME
// attachment, XML read into maps and transformed, and an INI file.
#include "DemoCommand.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ComDemoStep.h"
#include "CommandLine.h"
#include "EmbeddedServer.h"
#include "FtpDemoStep.h"
#include "InternetDemoStep.h"
#include "MailDemoStep.h"
#include "Pop3DemoStep.h"
#include "RelayServer.h"
#include "lineholt/QueueSpool.h"
#include "markweave/InfoFile.h"
#include "markweave/MSXSLTParser.h"
#include "markweave/XmlParsing.h"
#include "sealvault/Debug.h"
#include "stowkeep/CHTTPStowkeep.h"
#include "stowkeep/CStowkeep.h"
#include "stowkeep/CXMLMgr.h"
#include "stowkeep/FileChangeNotifier.h"
#include "transport/Transport.h"
#include "treeloom/ParserBase.h"
#include "wirelane/sockets/UDPHandler.h"

namespace corvanetool {

namespace {

// Printed for --help, after which RunDemo exits with 0.
constexpr const char* kDemoUsage =
    "Usage: corvane demo\n"
    "Starts the embedded server on a free loopback port and sends it the typical\n"
    "requests through MakeTransport, printing each step and its result.\n";

// The same credentials configure the embedded server and the clients of the authenticated steps.
constexpr const char* kUser = "demo";
constexpr const char* kPassword = "s3cret";

// The files the embedded server serves during the demo, in a private folder.
struct DemoFiles {
  // The temporary folder the server serves. It is removed with everything in it when the demo
  // ends.
  std::filesystem::path root;
  std::string hello = "Hello from the Corvane embedded server.\n";
  // 400 items with ids 0 to 399. The XML and XSLT steps check that count and the names "Part 399",
  // "Part 7" and "Part 42".
  std::string catalog;
  // 3000 generated bytes. The DIME step checks that size in the reply.
  std::string picture;

  DemoFiles() {
    char pattern[] = "/tmp/corvane-demo-XXXXXX";
    // mkdtemp rewrites the X's in pattern with the folder it made. On failure root falls back to
    // /tmp.
    root = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    for (int i = 0; i < 400; ++i)
      catalog += "<item id=\"" + std::to_string(i) + "\"><name>Part " + std::to_string(i) +
                 "</name></item>\n";
    catalog = "<?xml version=\"1.0\"?>\n<catalog>\n" + catalog + "</catalog>\n";
    for (int i = 0; i < 3000; ++i) picture += static_cast<char>((i * 37 + 11) & 0xFF);
    Write("hello.txt", hello);
    // The Basic authentication step expects a 401 for this folder's file without credentials.
    std::filesystem::create_directory(root / "private");
    Write("private/hello.txt", hello);
    Write("catalog.xml", catalog);
    Write("picture.gif", picture);
  }
  ~DemoFiles() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(root, ignored);
  }
  void Write(const char* name, const std::string& bytes) const {
    // Binary mode writes the picture's bytes unchanged.
    std::ofstream(root / name, std::ios::binary) << bytes;
  }
  std::string Path(const char* name) const { return (root / name).string(); }
};

struct Step {
  const char* title;
  // A step reports failure only by filling the string it is passed.
  std::function<std::string(std::string&)> run;  // returns the details; sets the failure text
};

// A transport released whatever way a step ends.
class DemoTransport {
 public:
  DemoTransport(const char* user = nullptr, const char* password = nullptr)
      : transport_(MakeTransport(0, user, password, 0, nullptr)) {}
  // Destruction at scope end releases the transport however a step returns.
  ~DemoTransport() { DestroyTransport(transport_); }
  Transport* operator->() { return transport_; }
  explicit operator bool() const { return transport_ != nullptr; }

  std::string Send(const std::string& url, const char* method, const std::string& body = {}) {
    unsigned long length = body.size();
    // An empty body is sent as null. length goes in as the body size and comes back as the reply
    // size.
    const char* reply = transport_->Send(url.c_str(), method, body.empty() ? nullptr : body.data(),
                                         &length, nullptr);
    // A null reply becomes an empty string, so comparisons with the expected text fail.
    return reply != nullptr ? std::string(reply, length) : std::string();
  }
  std::string Status() {
    // A missing status header reads as "none".
    const char* status = transport_->GetHeader("header|HTTPStatus");
    return status != nullptr ? status : "none";
  }

 private:
  Transport* transport_;
};

std::string Envelope(const std::string& payload) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         payload + "</soap:Body></soap:Envelope>";
}

// Occurrences of part in text.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Matches are counted without overlap: the search resumes after each match, so Count("aaaa",
  // "aa") is 2.
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

// Kind 3 into a temporary spool folder (never the user's own spool or Redis
// server), read back with the spool reader.
std::string QueueStep(const DemoFiles& files, std::string& failure) {
  const std::string spool = files.Path("queues");
  // The spool variables are set before MakeTransport(3, ...), which runs after them.
  setenv("CORVANE_SPOOL", spool.c_str(), 1);
  unsetenv("CORVANE_QUEUE_URL");
  Transport* transport = MakeTransport(3, nullptr, nullptr, 0, nullptr);
  const std::string order = "<order id=\"42\"><item>Part 7</item></order>";
  unsigned long length = order.size();
  const char* reply = nullptr;
  if (transport != nullptr) {
    transport->AddHeader("MessageLabel", "demo order 42");
    reply = transport->Send("orders", nullptr, order.data(), &length, nullptr);
  }
  // The transport is released before the spool is read back.
  DestroyTransport(transport);
  std::vector<QueueSpool::Entry> entries;
  std::string label, body, why;
  const QueueSpool reader(spool.c_str());
  // The message must come back as the only entry in "orders", with its body and label unchanged.
  if (reply == nullptr || !reader.List("orders", entries, why) || entries.size() != 1 ||
      !reader.Peek("orders", entries[0].id.c_str(), label, body, why) || body != order ||
      label != "demo order 42")
    failure = "the message did not come back from the spool" + (why.empty() ? "" : ": " + why);
  return std::to_string(body.size()) + "-byte message labelled '" + label + "' in " + spool +
         "/orders/new";
}

// The lambdas capture files by reference, so the returned steps must not outlive files. RunDemo
// keeps both until its end.
std::vector<Step> Steps(const std::string& base, int port, const std::string& relay,
                        const DemoFiles& files) {
  return {
      {"SOAP POST with a SOAPAction",
       [base](std::string& failure) -> std::string {
         DemoTransport transport;
         transport->AddHeader("SOAPAction", "urn:corvane:ping");
         const std::string reply =
             transport.Send(base + "/soap", "POST", Envelope("<Ping>42</Ping>"));
         // The server is expected to answer 200 with the SOAPAction and the escaped payload in its
         // reply.
         if (transport.Status() != "200" ||
             reply.find("&lt;Ping&gt;42&lt;/Ping&gt;") == std::string::npos ||
             reply.find("urn:corvane:ping") == std::string::npos)
           failure = "status " + transport.Status() + ", reply did not echo the request";
         return "status " + transport.Status() + ", " + std::to_string(reply.size()) +
                "-byte envelope echoed";
       }},
      {"SOAP via COM carriers",
       [base](std::string& failure) { return RunComCarriersStep(base + "/soap", failure); }},
      {"gzip reply",
       [base, &files](std::string& failure) -> std::string {
         DemoTransport transport;
         transport->AddHeader("Accept-Encoding", "gzip");
         const std::string reply = transport.Send(base + "/catalog.xml", "GET");
         const char* coding = transport->GetHeader("header|Content-Encoding");
         // The reply is compared with the plain catalog while the header says gzip, so the
         // transport must have decompressed the body.
         if (reply != files.catalog || coding == nullptr || std::strcmp(coding, "gzip") != 0)
           failure = "the reply was not the gzip-coded catalog";
         return std::to_string(reply.size()) + " bytes after gunzip, Content-Encoding " +
                (coding != nullptr ? coding : "none");
       }},
      {"redirect",
       [base, &files](std::string& failure) -> std::string {
         DemoTransport transport;
         const std::string reply = transport.Send(base + "/redirect?to=/hello.txt", "GET");
         // Getting the file's text, not the redirect reply, shows the 302 was followed.
         if (reply != files.hello)
           failure = "status " + transport.Status() + " instead of the redirected file";
         return "302 followed to /hello.txt, status " + transport.Status();
       }},
      {"Basic authentication",
       [base, &files](std::string& failure) -> std::string {
         DemoTransport anonymous;
         // The anonymous request's reply is ignored; only its status, expected to be 401, is
         // checked.
         anonymous.Send(base + "/private/hello.txt", "GET");
         DemoTransport signed_in(kUser, kPassword);
         const std::string reply = signed_in.Send(base + "/private/hello.txt", "GET");
         if (anonymous.Status() != "401" || reply != files.hello)
           failure =
               "without credentials " + anonymous.Status() + ", with them " + signed_in.Status();
         return "without credentials " + anonymous.Status() + ", with them " + signed_in.Status();
       }},
      {"DIME attachment",
       [base, &files](std::string& failure) -> std::string {
         DemoTransport transport;
         transport->AddAttachment(files.Path("picture.gif").c_str(), "urn:corvane:picture",
                                  "image/gif", "application/dime");
         const std::string reply = transport.Send(base + "/soap", "POST", Envelope("<Store/>"));
         unsigned long size = 0;
         // Attachment 1 of the reply must equal the picture byte for byte.
         const unsigned char* back = transport->GetAttachment(1, size);
         const bool same = back != nullptr &&
                           std::string(reinterpret_cast<const char*>(back), size) == files.picture;
         if (!same || reply.find("size=\"3000\"") == std::string::npos)
           failure = "the attachment did not travel both ways intact";
         return "3000-byte picture sent and returned intact";
       }},
      {"UDP name/value message",
       [](std::string& failure) -> std::string {
         // Both handlers use the same pass phrase. The receiver binds port 0 and gets a 5-second
         // time-out so a lost datagram fails the step.
         UDPHandler receiver("127.0.0.1", 0, "demo pass phrase", -1);
         receiver.GetSocket()->SetTimeOut(SO_RCVTIMEO, 5000);
         const int port = receiver.GetSocket()->GetLocalPort();
         UDPHandler sender("127.0.0.1", port, "demo pass phrase", -1, 0);
         sender.Add("greeting", "hello over UDP");
         sender.Add("count", 42);
         const int sent = sender.Send();
         // Fields are read only after Receive returned a positive count. The count field, added as
         // the number 42, is expected back as the text "42".
         const char* greeting = receiver.Receive() > 0 ? receiver.Get("greeting") : nullptr;
         const char* count = receiver.Get("count");
         if (sent <= 0 || greeting == nullptr || std::strcmp(greeting, "hello over UDP") != 0 ||
             count == nullptr || std::strcmp(count, "42") != 0)
           failure = "the message did not come back with its fields";
         return "2 fields in one " + std::to_string(sent) +
                "-byte encrypted datagram to 127.0.0.1:" + std::to_string(port) + " and read back";
       }},
      {"XML into maps, XPath",
       [base, &files](std::string& failure) -> std::string {
         // The map uses '|' as its path separator, so item[399]'s text is at
         // "catalog|item[399]|name|_Value".
         InfoMap root("|");
         BSTR error = nullptr;
         const bool parsed = ParseXML((base + "/catalog.xml").c_str(), 0, &root, 0, true, &error);
         SysFreeString(error);
         const char* name = static_cast<const char*>(root.Get("catalog|item[399]|name|_Value"));
         char* count = nullptr;
         // ExecuteXPath takes the file path, allocates its text result with a trailing newline,
         // and the result is freed with std::free.
         const bool counted = ExecuteXPath(const_cast<char*>(files.Path("catalog.xml").c_str()),
                                           &count, "count(/catalog/item)", nullptr);
         const std::string items = count != nullptr ? count : "";
         std::free(count);
         if (!parsed || name == nullptr || std::strcmp(name, "Part 399") != 0 || !counted ||
             items != "400\n")
           failure = "the catalog was not read into maps or counted";
         return "item[399] is '" + std::string(name != nullptr ? name : "") + "', XPath counts " +
                (items.empty() ? "nothing" : items.substr(0, items.size() - 1)) + " items";
       }},
      {"INI file written and read",
       [&files](std::string& failure) -> std::string {
         InfoMap settings("|");
         settings.Add("server|port", "8080");
         settings.Add("server|host", "127.0.0.1");
         // The map is saved as an INI file and then read back through InfoFile by section and key.
         settings.Save(nullptr, files.Path("demo.ini").c_str());
         InfoFile file(files.Path("demo.ini").c_str());
         const char* port = file.GetValue("server", "port");
         if (port == nullptr || std::strcmp(port, "8080") != 0)
           failure = "the key written was not read back";
         return "[server] port = " + std::string(port != nullptr ? port : "missing");
       }},
      {"HTTP cache, second from disk",
       [base, &files](std::string& failure) -> std::string {
         // A cache folder of its own, removed after the step, so the demo never touches the user's
         // cache.
         char pattern[] = "/tmp/corvane-demo-cache-XXXXXX";
         if (mkdtemp(pattern) == nullptr) {
           failure = "cannot make a temporary cache folder";
           return {};
         }
         const std::string url = base + "/catalog.xml";
         std::string first, second;
         bool second_from_disk = false;
         {
           // An age of 3600 seconds keeps the first copy fresh, so the second load should come
           // from disk.
           CHTTPStowkeep cache(pattern, nullptr, nullptr, 3600, 0);
           unsigned long size = 0;
           const char* body = cache.LoadFile(url.c_str(), size, nullptr);
           if (body != nullptr) first.assign(body, size);
           body = cache.LoadFile(url.c_str(), size, nullptr);
           if (body != nullptr) second.assign(body, size);
           // LastFromCache reflects the second load, the one that should have been served from
           // disk.
           second_from_disk = cache.LastFromCache();
         }
         std::error_code ignored;
         std::filesystem::remove_all(pattern, ignored);
         if (first != files.catalog || second != files.catalog || !second_from_disk)
           failure = "the second fetch did not come intact from the cache folder";
         return std::to_string(second.size()) + "-byte catalog fetched once, then read from disk";
       }},
      {"parsed XML kept in memory",
       [&files](std::string& failure) -> std::string {
         // The shared memory cache is made here with the demo's folder, so no
         // cache folder appears under the installation home.
         CStowkeep memory(CStowkeep::kMemory, files.root.c_str());
         CXMLMgr documents;
         // Finding the same path twice must give the same pointer, meaning the document was parsed
         // once and kept.
         ParserBase* first = documents.Find(files.Path("catalog.xml").c_str());
         ParserBase* again = documents.Find(files.Path("catalog.xml").c_str());
         std::string items;
         if (first != nullptr) first->QueryText("count(//item)", items);
         if (first == nullptr || first != again || items != "400")
           failure = "the catalog was not parsed once and kept";
         return "catalog parsed once, " + items + " items, second Find served the same document";
       }},
      {"folder watch",
       [&files](std::string& failure) -> std::string {
         // Records added names; the demo waits for them with a time-out.
         struct Watcher : FileChangeNotifier {
           std::mutex lock;
           std::condition_variable changed;
           std::vector<std::string> added;
           // Every notification wakes the waiters. Only action 1 adds a name.
           void OnFileNameChange(const char*, const char* file, unsigned long action) override {
             std::lock_guard guard(lock);
             if (action == 1) added.push_back(file);
             changed.notify_all();
           }
           bool WaitFor(const std::string& name, int ms) {
             std::unique_lock guard(lock);
             // The predicate is checked before waiting, so a name recorded before WaitFor is still
             // seen.
             return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
               return std::find(added.begin(), added.end(), name) != added.end();
             });
           }
         } watcher;
         const std::string folder = files.Path("watched");
         std::filesystem::create_directory(folder);
         // MonitorDirectory blocks in its own thread until Stop.
         std::thread loop([&] { watcher.MonitorDirectory(folder.c_str()); });
         bool up = false;
         // Probe files are written up to 50 times, 100 ms each, until one is reported. This way
         // report.txt is written only once the watch is running.
         for (int i = 0; i < 50 && !up; ++i) {  // until the watch sees a probe file
           files.Write(("watched/.probe" + std::to_string(i)).c_str(), "");
           up = watcher.WaitFor(".probe" + std::to_string(i), 100);
         }
         files.Write("watched/report.txt", "new report\n");
         const bool seen = up && watcher.WaitFor("report.txt", 5000);
         // Stop ends MonitorDirectory so the thread can be joined.
         watcher.Stop();
         loop.join();
         if (!seen) failure = "the new file was not reported";
         return "report.txt reported as added";
       }},
      {"keep-alive, pipelined HEAD",
       [port, &files](std::string& failure) -> std::string {
         CSocket connection;
         std::string reply;
         if (connection.Connect("127.0.0.1", port) == 0) {
           // Both requests go in one write. The second asks for Connection: close, so the server
           // ends the connection after answering it.
           const std::string both =
               "GET /hello.txt HTTP/1.1\r\nHost: demo\r\n\r\n"
               "HEAD /hello.txt HTTP/1.1\r\nHost: demo\r\nConnection: close\r\n\r\n";
           connection.Write(both.data(), static_cast<unsigned>(both.size()));
           char piece[4096];
           // Reading until Read returns 0 or less collects both answers before the server closes.
           for (int got; (got = connection.Read(piece, sizeof piece)) > 0;)
             reply.append(piece, got);
         }
         // Two status lines but a single body shows the HEAD was answered without one.
         const size_t answers = Count(reply, "HTTP/1.1 200 OK\r\n");
         const size_t bodies = Count(reply, files.hello);
         if (answers != 2 || bodies != 1)
           failure = std::to_string(answers) + " answers and " + std::to_string(bodies) +
                     " bodies on one connection";
         return "two requests on one connection, the HEAD answered without body";
       }},
      {"POP3 data file read back",
       [&files](std::string& failure) { return RunPop3DemoStep(files.root.string(), failure); }},
      {"relay to the server",
       [relay, &files](std::string& failure) -> std::string {
         DemoTransport transport;
         const std::string reply = transport.Send(relay + "/via-relay/hello.txt", "GET");
         if (reply != files.hello)
           failure = "status " + transport.Status() + " instead of the file through the relay";
         return "/via-relay/hello.txt relayed to /hello.txt, status " + transport.Status();
       }},
      {"message queue, spool read",
       [&files](std::string& failure) -> std::string { return QueueStep(files, failure); }},
      {"mail queued, then flushed",
       [&files](std::string& failure) { return RunMailDemoStep(files.Path("outbox"), failure); }},
      {"CInternetHttp GET and form",
       [port, &files](std::string& failure) {
         return RunInternetClientStep(port, kUser, kPassword, "/private/hello.txt", files.hello,
                                      "/soap", failure);
       }},
      {"FTP store, list, fetch",
       [&files](std::string& failure) {
         return RunFtpDemoStep(files.Path("ftp"), files.Path("catalog.xml"), failure);
       }},
      {"XSLT on the served catalog",
       [base](std::string& failure) -> std::string {
         const std::string sheet =
             "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
             "<xsl:output method='text'/><xsl:param name='part'/><xsl:template match='/'>"
             "<xsl:value-of select='count(//item)'/> items, "
             "<xsl:value-of select='//item[@id=$part]/name'/></xsl:template></xsl:stylesheet>";
         MSXSLTParser parser;
         std::string text;
         // The sheet is transformed twice with different parameters. CompileCount of 1 means the
         // second run reused the compiled sheet.
         for (const char* part : {"7", "42"}) {
           BSTR name = corvane::platform::BstrFromUtf8("part");
           BSTR value = corvane::platform::BstrFromUtf8(part);
           parser.SetParameter(name, value);
           SysFreeString(name);
           SysFreeString(value);
           BSTR style = corvane::platform::BstrFromUtf8(sheet);
           BSTR xml = corvane::platform::BstrFromUtf8(base + "/catalog.xml");
           BSTR result = nullptr;
           // A failing transform takes the parser's error text as the failure, and the loop goes
           // on.
           if (Failed(parser.Transform(style, xml, nullptr, &result))) {
             BSTR error = nullptr;
             parser.GetErrorString(&error);
             failure = corvane::platform::Utf8FromBstr(error);
             SysFreeString(error);
           }
           text += (text.empty() ? "" : "; ") + corvane::platform::Utf8FromBstr(result);
           SysFreeString(result);
           SysFreeString(style);
           SysFreeString(xml);
         }
         if (failure.empty() &&
             (text != "400 items, Part 7; 400 items, Part 42" || parser.CompileCount() != 1))
           failure = "unexpected result '" + text + "'";
         return text + ", the sheet compiled once";
       }},
  };
}

// Every peer of the demo is on loopback: a user's http_proxy must not catch
// the clients that honour it. Done before any thread starts, since the
// environment is not safe to change while others read it.
void KeepLoopbackOffProxies() {
  // Prepends the loopback names to each variable, keeping any list it already held. Both spellings
  // are set because clients differ in which they read.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* current = std::getenv(name);
    std::string list = "127.0.0.1,localhost";
    if (current != nullptr && *current != '\0') list += std::string(",") + current;
    setenv(name, list.c_str(), 1);
  }
}

}  // namespace

int RunDemo(int argc, char** argv, int first) {
  CommandLine line;
  if (!line.Parse(argc, argv, first, {{'h', "help", false}}) || !line.Operands().empty()) {
    std::cerr << "corvane demo: "
              << (line.Error().empty() ? "unexpected operand " + line.Operands()[0] : line.Error())
              << " (see --help)\n";
    return 2;
  }
  if (line.Has("help")) {
    std::cout << kDemoUsage;
    return 0;
  }
  // This runs before DemoFiles, the server or the relay, so no other thread reads the environment
  // yet.
  KeepLoopbackOffProxies();
  DemoFiles files;
  // The library's own log lines (an expected 401 among them) go to a file,
  // shown only when a step fails.
  const std::string library_log = files.Path("library.log");
  // Set before any step runs, and reset to null before the file is read back.
  Debug::SetLogFile(library_log.c_str());
  std::ostringstream server_log;
  EmbeddedServer::Settings settings;
  settings.root = files.root.string();
  settings.user = kUser;
  settings.password = kPassword;
  EmbeddedServer server(settings, server_log);
  // The demo needs a bound server: without one it stops with status 1 before running any step.
  if (!server.Listen()) {
    std::cerr << "corvane demo: " << server.Error() << "\n";
    return 1;
  }
  server.ServeInBackground();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  std::cout << "corvane demo: embedded server on " << base << "/\n";
  RelayServer::Settings relay_settings;
  relay_settings.port = 0;
  // The rule's capture group fills $1, so /via-relay/hello.txt goes to base + "/hello.txt".
  relay_settings.rules = {{"^/via-relay/(.*)", base + "/$1"}};
  RelayServer relay(relay_settings, server_log);
  std::string relay_error;
  if (!relay.Listen(relay_error)) {
    std::cerr << "corvane demo: " << relay_error << "\n";
    return 1;
  }
  // Run blocks until Stop, so it gets its own thread.
  std::thread relaying([&relay] { relay.Run(); });
  const std::string relay_base = "http://127.0.0.1:" + std::to_string(relay.Port());
  std::cout << "corvane demo: relay on " << relay_base << "/ in front of it\n";

  int passed = 0;
  const std::vector<Step> steps = Steps(base, server.Port(), relay_base, files);
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string failure;
    // Each step runs in order. Its details are printed when failure stays empty, otherwise the
    // failure text.
    const std::string details = steps[i].run(failure);
    std::printf("step %2zu  %-28s %s  (%s)\n", i + 1, steps[i].title,
                failure.empty() ? "ok    " : "FAILED",
                failure.empty() ? details.c_str() : failure.c_str());
    if (failure.empty()) ++passed;
  }
  // The relay is stopped and its thread joined before the server behind it stops.
  relay.Stop();
  relaying.join();
  server.Stop();
  Debug::SetLogFile(nullptr);
  std::cout << "server log:\n" << server_log.str();
  const bool all = passed == static_cast<int>(steps.size());
  // The library log is shown only when a step failed, which keeps expected errors such as the 401
  // out of a clean run.
  if (!all) {
    std::ifstream log(library_log);
    std::cout << "library log:\n" << log.rdbuf();
  }
  std::printf("%d of %zu steps passed\n", passed, steps.size());
  std::fflush(stdout);
  // 0 only when every step passed.
  return all ? 0 : 1;
}

}  // namespace corvanetool
