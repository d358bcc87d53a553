// The "send" verb: curl-like options mapped onto the transport operations.
#include "SendCommand.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CommandLine.h"
#include "LibraryLog.h"
#include "ProgressMeter.h"
#include "ReplyOutput.h"
#include "WriteOut.h"
#include "transport/DotNetTransport.h"
#include "common/NoCase.h"
#include "transport/HTTPTransport.h"
#include "transport/Transport.h"
#include "wirelane/http/NetInput.h"

namespace corvanetool {

namespace {

constexpr const char* kSendUsage =
    "Usage: corvane send [options] URL\n"
    "Sends one message and prints the reply body on standard output.\n"
    "  -X, --request METHOD      method (default GET, or POST with -d)\n"
    "  -H, --header 'Name: V'    request header field (repeatable, sent in order)\n"
    "  -d, --data TEXT|@FILE|@-  body: the text, a file's bytes, or standard input;\n"
    "                            several -d are joined with '&'\n"
    "  -i, --include             print the reply status line and fields first\n"
    "  -I, --head                send HEAD and print only the status line and fields\n"
    "  -o, --output FILE         write the body to FILE instead of standard output (a\n"
    "                            regular file is replaced whole, never left half written)\n"
    "  -O, --remote-name         write the body to the URL's last path segment\n"
    "  -f, --fail                no body for a status of 400 or more; exit status 22\n"
    "  -s, --silent              no error messages and no progress meter\n"
    "  -S, --show-error          error messages even with -s\n"
    "  -L, --location            follow redirects (always done; accepted for curl's habit)\n"
    "  -k, --insecure            do not verify the server's certificate (a warning says so)\n"
    "      --compressed          ask for a gzip body and decode it\n"
    "  -w, --write-out FORMAT    print FORMAT after the transfer: %{http_code},\n"
    "                            %{size_download}, %{time_namelookup}, %{time_connect},\n"
    "                            %{time_appconnect}, %{time_starttransfer}, %{time_total}\n"
    "  -u, --user USER:PASSWORD  server credentials (Basic or Digest)\n"
    "  -x, --proxy HOST[:PORT]   send through this HTTP proxy (port 1080 when none)\n"
    "  -U, --proxy-user U:P      proxy credentials\n"
    "      --cacert FILE         also trust the CAs of this PEM file for https\n"
    "  -E, --cert FILE           client certificate (PEM; its key beside it)\n"
    "  -m, --max-time SECONDS    give up after this long in all (fractions allowed)\n"
    "      --kind N              transport kind (default 0, HTTP; 8 the platform HTTP stack;\n"
    "                            1 the SOAP connector, 6 the WinHttp request object, 7 the\n"
    "                            web transport plug-in named by CORVANE_WEBTRANSPORT)\n"
    "                            3: a message queue; URL is the queue's name, the label\n"
    "                            comes from -H 'MessageLabel: TEXT' (see 'corvane queue')\n"
    "  -v, --verbose             the libraries' debug output on standard error\n"
    "  -h, --help                this text\n"
    "The server's certificate is verified for https unless -k is given.\n"
    "The body is written as it arrives (a compressed or multipart one once whole).\n"
    "A progress meter shows on standard error when it is a terminal, the body does\n"
    "not go to that terminal too, and the transfer lasts over a second.\n"
    "Exit status: 0 when a reply came back (whatever its status, unless -f), 1 when\n"
    "none did, 2 for a bad command line or an unreadable file, 18 when the reply body\n"
    "ended before its announced length, 22 with -f for a status of 400 or more, 23\n"
    "when the body could not be written, 28 when --max-time passed.\n";

const std::vector<OptionSpec> kSendOptions = {
    {'X', "request", true},    {'H', "header", true},   {'d', "data", true},
    {'i', "include", false},   {'u', "user", true},     {'x', "proxy", true},
    {'U', "proxy-user", true}, {0, "cacert", true},     {'E', "cert", true},
    {0, "kind", true},         {'v', "verbose", false}, {'h', "help", false},
    {'m', "max-time", true},   {'I', "head", false},    {'o', "output", true},
    {'O', "remote-name", false}, {'f', "fail", false}, {'s', "silent", false},
    {'S', "show-error", false}, {'L', "location", false}, {'k', "insecure", false},
    {0, "compressed", false},  {'w', "write-out", true},
};

constexpr int kDefaultProxyPort = 1080;  // curl's default for a proxy without port
constexpr int kExitPartial = 18;         // curl's status for a body cut short
constexpr int kExitTimedOut = 28;        // curl's status for --max-time passed
constexpr int kExitHttpError = 22;       // curl's status for -f and a status of 400 or more
constexpr int kExitWriteError = 23;      // curl's status for a body that could not be written

// Everything the command line asks for, checked.
struct SendSettings {
  std::string url;
  std::string method;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string user, password;
  std::string proxy;  // "host:port", empty for none
  std::string proxy_user, proxy_password;
  std::optional<std::string> ca_file, certificate;
  int kind = 0;
  std::string max_time;  // seconds as given, empty for no limit
  bool include = false;
  bool head = false;       // -I: HEAD, fields only
  bool fail = false;       // -f
  bool insecure = false;   // -k
  bool compressed = false;
  bool quiet = false;      // -s without -S: no error lines
  bool silent = false;     // -s: no progress meter either
  std::string output;      // -o/-O target, empty for standard output
  std::optional<std::string> write_out;
  bool verbose = false;
};

// A usage or input error: its one-line message.
struct Problem {
  std::string message;
  bool usage = true;  // a wrong command line, rather than a file that cannot be read
};

int Fail(const std::string& message, int status, bool quiet = false) {
  if (!quiet) std::cerr << "corvane send: " << message << "\n";
  return status;
}

// Splits "a:b" at its first colon (the second part may hold more colons).
std::pair<std::string, std::string> SplitPair(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A whole decimal number within [low, high], or nothing.
std::optional<int> NumberIn(const std::string& text, long low, long high) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<Problem> ReadData(const std::string& data, std::string& body) {
  if (data.empty() || data[0] != '@') {
    body = data;
    return std::nullopt;
  }
  if (data == "@-") {
    body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return std::nullopt;
  }
  const std::string path = data.substr(1);
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    return Problem{"cannot read " + path + ": it is a folder", false};
  std::ifstream file(path, std::ios::binary);
  if (!file) return Problem{"cannot read " + path + ": " + std::strerror(errno), false};
  body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) return Problem{"cannot read " + path, false};
  return std::nullopt;
}

std::optional<Problem> CheckReadable(const std::string& option, const std::string& path) {
  if (std::ifstream(path)) return std::nullopt;
  return Problem{option + ": cannot read " + path + ": " + std::strerror(errno), false};
}

std::optional<Problem> ReadProxy(const CommandLine& line, SendSettings& settings) {
  std::string proxy = line.Value("proxy").value_or("");
  if (proxy.empty()) return std::nullopt;
  if (proxy.rfind("http://", 0) == 0) proxy.erase(0, 7);
  if (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
  auto [host, port] = SplitPair(proxy);
  if (proxy.find(':') == std::string::npos) port = std::to_string(kDefaultProxyPort);
  if (host.empty() || !NumberIn(port, 1, 65535))
    return Problem{"-x: expected HOST[:PORT], got '" + proxy + "'"};
  settings.proxy = host + ":" + port;
  std::tie(settings.proxy_user, settings.proxy_password) =
      SplitPair(line.Value("proxy-user").value_or(""));
  return std::nullopt;
}

std::optional<Problem> ReadSettings(const CommandLine& line, SendSettings& settings) {
  if (line.Operands().size() != 1)
    return Problem{line.Operands().empty() ? "no URL given" : "more than one URL given"};
  settings.url = line.Operands()[0];
  for (const std::string& field : line.Values("header")) {
    const size_t colon = field.find(':');
    const std::string name = Trimmed(field.substr(0, colon));
    if (colon == std::string::npos || name.empty() ||
        name.find_first_of(" \t\r\n") != std::string::npos)
      return Problem{"-H: expected 'Name: value', got '" + field + "'"};
    settings.fields.emplace_back(name, Trimmed(field.substr(colon + 1)));
  }
  for (const std::string& data : line.Values("data")) {
    std::string piece;
    if (auto problem = ReadData(data, piece)) return problem;
    settings.body = settings.body ? *settings.body + "&" + piece : piece;
  }
  settings.method = line.Value("request").value_or(settings.body ? "POST" : "GET");
  if (settings.method.empty()) return Problem{"-X: empty method"};
  std::tie(settings.user, settings.password) = SplitPair(line.Value("user").value_or(""));
  if (auto problem = ReadProxy(line, settings)) return problem;
  settings.ca_file = line.Value("cacert");
  if (settings.ca_file) {
    if (auto problem = CheckReadable("--cacert", *settings.ca_file)) return problem;
  }
  settings.certificate = line.Value("cert");
  if (settings.certificate) {
    if (auto problem = CheckReadable("-E", *settings.certificate)) return problem;
  }
  if (const auto kind = line.Value("kind")) {
    const auto number = NumberIn(*kind, -2147483647L - 1, 2147483647L);
    if (!number) return Problem{"--kind: expected a number, got '" + *kind + "'"};
    settings.kind = *number;
  }
  if (const auto max_time = line.Value("max-time")) {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(max_time->c_str(), &end);
    if (max_time->empty() || errno != 0 || *end != '\0' || !(seconds > 0.0))
      return Problem{"-m: expected a number of seconds above 0, got '" + *max_time + "'"};
    settings.max_time = *max_time;
  }
  settings.include = line.Has("include");
  settings.head = line.Has("head");
  if (settings.head) {
    if (settings.body) return Problem{"-I cannot send a body (-d)"};
    settings.method = line.Value("request").value_or("HEAD");
    settings.include = true;
  }
  settings.fail = line.Has("fail");
  settings.insecure = line.Has("insecure");
  settings.compressed = line.Has("compressed");
  settings.silent = line.Has("silent");
  settings.quiet = settings.silent && !line.Has("show-error");
  settings.write_out = line.Value("write-out");
  if (line.Has("output") && line.Has("remote-name")) return Problem{"-o and -O both given"};
  settings.output = line.Value("output").value_or("");
  if (line.Has("output") && settings.output.empty()) return Problem{"-o: empty file name"};
  if (line.Has("remote-name")) {
    settings.output = RemoteName(settings.url);
    if (settings.output.empty() || settings.output == "." || settings.output == "..")
      return Problem{"-O: the URL has no file name to save under"};
  }
  settings.verbose = line.Has("verbose");
  return std::nullopt;
}

// Releases the transport whatever way the verb ends.
struct TransportHolder {
  Transport* transport;
  ~TransportHolder() { DestroyTransport(transport); }
};

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

void Prepare(Transport& transport, const SendSettings& settings) {
  for (const auto& [name, value] : settings.fields)
    transport.AddHeader(name.c_str(), value.c_str());
  // The port travels inside the host text: the port argument is a signed
  // 16-bit number and cannot carry ports above 32767.
  if (!settings.proxy.empty())
    transport.SetProxy(settings.proxy.c_str(), 0, OrNull(settings.proxy_user),
                       OrNull(settings.proxy_password));
  // The WinHttp object (kind 6) takes server credentials as SetProxy without
  // a host, the SOAP connector (kind 1) as properties of its own.
  if (!settings.user.empty() && settings.kind == 6)
    transport.SetProxy(nullptr, 0, settings.user.c_str(), settings.password.c_str());
  if (!settings.user.empty() && settings.kind == 1) {
    transport.AddHeader("AuthUser", settings.user.c_str());
    transport.AddHeader("AuthPassword", settings.password.c_str());
  }
  // Sockets with a client certificate verify the server only when told to;
  // the others always do, unless -k asks otherwise.
  transport.SetProperty("VerifyMode", settings.insecure ? "0" : "1");
  if (settings.insecure) transport.SetProperty("Insecure", "1");
  if (settings.compressed) {
    bool asked = false;
    for (const auto& field : settings.fields) asked |= strcasecmp(field.first.c_str(), "Accept-Encoding") == 0;
    if (!asked) transport.AddHeader("Accept-Encoding", "gzip");
  }
  if (settings.ca_file) transport.SetProperty("CAList", settings.ca_file->c_str());
  if (!settings.max_time.empty()) transport.SetProperty("MaxTime", settings.max_time.c_str());
}

bool IsParsedName(const std::string& name) {
  // Names the reader adds to the reply's fields that did not travel as fields.
  static const char* const kParsed[] = {
      "HTTPVersion",     "HTTPStatus", "HTTPReason", "PeerCertificate",
      "PeerCertExpires", "ALL_ROW",    "_ALL",       "ALL_HTTP"};
  for (const char* parsed : kParsed) {
    if (strcasecmp(name.c_str(), parsed) == 0) return true;
  }
  return false;
}

// The reply's status line and fields, CR LF separated, ending with an empty
// line; empty when there was no reply. The status line is rebuilt from its
// parsed parts: the transport's whole-header text is composed from a request
// line, which a reply does not have.
std::string ReplyHead(Transport& transport) {
  const char* status = transport.GetHeader("header|HTTPStatus");
  if (status == nullptr) return {};
  const char* version = transport.GetHeader("header|HTTPVersion");
  const char* reason = transport.GetHeader("header|HTTPReason");
  std::string head = std::string(version != nullptr ? version : "HTTP/1.0") + " " + status;
  if (reason != nullptr && *reason != '\0') head += std::string(" ") + reason;
  head += "\r\n";
  const char* listing = transport.GetHeader("header|ALL_ROW");  // "Name: value\r\n" per field
  const std::string rows = listing != nullptr ? listing : "";
  for (size_t at = 0; at < rows.size();) {
    size_t end = rows.find("\r\n", at);
    if (end == std::string::npos) end = rows.size();
    const std::string row = rows.substr(at, end - at);
    if (!row.empty() && !IsParsedName(row.substr(0, row.find(':')))) head += row + "\r\n";
    at = end + 2;
  }
  return head + "\r\n";
}

// The value of one -w variable; empty for an unknown name.
std::string WriteOutValue(Transport& transport, const std::string& name, int status,
                          unsigned long body_length) {
  static const std::pair<const char*, const char*> kTimes[] = {
      {"time_namelookup", "TimeNameLookup"},       {"time_connect", "TimeConnect"},
      {"time_appconnect", "TimeAppConnect"},       {"time_starttransfer", "TimeStartTransfer"},
      {"time_total", "TimeTotal"}};
  if (name == "http_code" || name == "response_code") {
    char code[8];
    std::snprintf(code, sizeof code, "%03d", status);
    return code;
  }
  if (name == "size_download") return std::to_string(body_length);
  for (const auto& [variable, property] : kTimes) {
    if (name == variable) {
      const char* value = transport.GetProperty(property);
      return value != nullptr ? value : "0.000000";
    }
  }
  return {};
}

// The reply body as it arrives: where it goes, and what has been written
// of it already.
struct Streaming {
  std::optional<ReplyStream> body;  // set once a final reply's body is streamed
  bool head_written = false;        // -i: the head went out before the body
};

// Whether a final reply's body may go straight to its place: not one the
// library must decode first (a content coding) or split into parts (the
// first part is the reply), and not one -f refuses.
bool StreamsBody(NetInput& reply, const SendSettings& settings) {
  const char* status = reply.GetHeader("HTTPStatus");
  if (settings.fail && status != nullptr && std::atoi(status) >= 400) return false;
  const char* coding = reply.GetHeader("Content-Encoding");
  if (coding != nullptr && *coding != '\0' && !corvane::EqualsNoCase(coding, "identity"))
    return false;
  const char* type = reply.GetHeader("Content-Type");
  return type == nullptr || (!corvane::ContainsNoCase(type, "multipart/") &&
                             !corvane::ContainsNoCase(type, "application/dime"));
}

// Hands the HTTP carrier a stream for the final reply's body, so the body
// goes to standard output or the -o file as it arrives (and moves the
// meter) instead of gathering in memory.
void StreamReplies(Transport& transport, const SendSettings& settings, Streaming& streaming,
                   ProgressMeter& meter) {
  auto* http = dynamic_cast<HTTPTransport*>(&transport);
  if (http == nullptr || settings.head) return;
  http->SetBodyTarget([&](NetInput& reply) -> IOStream* {
    if (!StreamsBody(reply, settings)) return nullptr;
    streaming.body.emplace(settings.output);
    // A target that cannot be opened leaves the body in memory; writing it
    // afterwards fails with the reason.
    if (!streaming.body->Open().empty()) {
      streaming.body.reset();
      return nullptr;
    }
    const char* coding = reply.GetHeader("Transfer-Encoding");
    const char* length = reply.GetHeader("Content-Length");
    if (length != nullptr && (coding == nullptr || !corvane::ContainsNoCase(coding, "chunked")))
      meter.SetTotal(std::strtoull(length, nullptr, 10));
    streaming.body->OnProgress([&meter](std::uint64_t written) { meter.Update(written); });
    if (settings.include) {
      WriteReply("", ReplyHead(transport));
      streaming.head_written = true;
    }
    return &*streaming.body;
  });
}

// Writes what the exchange brought to its places and returns the exit
// status: the head (with -i or -I) and the body to standard output or the
// -o file (or commits the body already streamed there); the failures as one
// line each. A streamed body of a failed exchange is dropped with its stream.
int Deliver(Transport& transport, const SendSettings& settings, LibraryLog& log,
            const char* reply, unsigned long length, const std::string& head, int status,
            Streaming& streaming) {
  ReplyStream* streamed = streaming.body ? &*streaming.body : nullptr;
  if (streamed != nullptr && !streamed->Problem().empty())
    return Fail(streamed->Problem(), kExitWriteError, settings.quiet);
  const bool head_due = settings.include && !streaming.head_written;
  if (const char* error = transport.GetProperty("TransferError")) {
    // The reply began but did not end (curl's "partial file"), or the time
    // given ran out.
    const bool timed_out = std::string(error) == "timeout";
    if (timed_out || std::string(error) == "closed") {
      if (head_due) WriteReply("", head);
      // A time-out also cuts the body short; its own line says why.
      if (timed_out) {
        // The library holds a limit to a day at most.
        const double seconds = std::min(std::strtod(settings.max_time.c_str(), nullptr), 86400.0);
        const long long limit_ms = std::llround(seconds * 1000.0);
        return Fail("operation timed out after " + std::to_string(limit_ms) + " milliseconds",
                    kExitTimedOut, settings.quiet);
      }
      const std::string reason = log.FirstError();
      return Fail(reason.empty() ? "the reply ended before its body was complete" : reason,
                  kExitPartial, settings.quiet);
    }
  }
  if (reply == nullptr && head.empty()) {
    const std::string reason = log.FirstError();
    return Fail("no reply from " + settings.url + (reason.empty() ? "" : ": " + reason), 1,
                settings.quiet);
  }
  if (settings.fail && status >= 400)
    return Fail("the requested URL returned error: " + std::to_string(status), kExitHttpError,
                settings.quiet);
  if (head_due) {
    if (const std::string problem = WriteReply("", head); !problem.empty())
      return Fail(problem, kExitWriteError, settings.quiet);
  }
  if (settings.head) return 0;
  if (streamed != nullptr) {
    if (const std::string problem = streamed->Commit(); !problem.empty())
      return Fail(problem, kExitWriteError, settings.quiet);
    return 0;
  }
  const std::string body(reply != nullptr ? reply : "", reply != nullptr ? length : 0);
  if (const std::string problem = WriteReply(settings.output, body); !problem.empty())
    return Fail(problem, kExitWriteError, settings.quiet);
  return 0;
}

}  // namespace

int RunSend(int argc, char** argv, int first) {
  CommandLine line;
  if (!line.Parse(argc, argv, first, kSendOptions)) return Fail(line.Error() + " (see --help)", 2);
  if (line.Has("help")) {
    std::cout << kSendUsage;
    return 0;
  }
  SendSettings settings;
  if (auto problem = ReadSettings(line, settings))
    return Fail(problem->message + (problem->usage ? " (see --help)" : ""), 2);
  // The secure-channel sockets and the platform stack read their trusted CAs
  // from OpenSSL's default file, before the first connection.
  if (settings.ca_file) setenv("SSL_CERT_FILE", settings.ca_file->c_str(), 1);
  if (settings.insecure && !settings.quiet)
    std::cerr << "corvane send: warning: -k: the server's certificate is not verified\n";

  LibraryLog log(!settings.verbose);
  TransportHolder holder{MakeTransport(settings.kind, OrNull(settings.user),
                                       OrNull(settings.password), settings.verbose ? 4 : 0,
                                       nullptr)};
  if (holder.transport == nullptr)
    return Fail("transport kind " + std::to_string(settings.kind) + " is not available", 1,
                settings.quiet);
  Transport& transport = *holder.transport;
  // Without its plug-in the web transport would answer every send with an
  // empty text; a user is better told at once.
  if (const auto* web = dynamic_cast<DotNetTransport*>(&transport); web && !web->HasComponent())
    return Fail("transport kind 7 is not available: set CORVANE_WEBTRANSPORT to its plug-in library",
                1, settings.quiet);
  Prepare(transport, settings);
  // As curl does, no meter over a body that goes to the terminal itself.
  const bool body_on_terminal =
      (settings.output.empty() || settings.output == "-") && ::isatty(STDOUT_FILENO) == 1;
  ProgressMeter meter = ProgressMeter::OnStandardError(!settings.silent && !body_on_terminal);
  Streaming streaming;
  StreamReplies(transport, settings, streaming, meter);
  unsigned long length = settings.body ? settings.body->size() : 0;
  const char* reply =
      transport.Send(settings.url.c_str(), settings.method.c_str(),
                     settings.body ? settings.body->data() : nullptr, &length,
                     settings.certificate ? settings.certificate->c_str() : nullptr);
  // The web transport (kind 7) leaves the length as given and reuses its text
  // at the next call: the reply is taken as text before anything else is asked.
  std::string web_reply;
  if (settings.kind == 7 && reply != nullptr) {
    web_reply = reply;
    reply = web_reply.c_str();
    length = web_reply.size();
  }
  // The meter's line ends before anything else is printed: kept when the
  // reply came whole, wiped when an error line follows.
  if (reply == nullptr && transport.GetProperty("TransferError") != nullptr)
    meter.Erase();
  else
    meter.Finish();
  const std::string head = ReplyHead(transport);
  const int status = head.empty() ? 0 : std::atoi(transport.GetHeader("header|HTTPStatus"));
  // The message queue answers an empty text and leaves the length at the
  // body's size.
  const bool one_way_queue = settings.kind == 3;
  const unsigned long body_length = reply != nullptr && !one_way_queue ? length : 0;
  const int outcome =
      Deliver(transport, settings, log, reply, body_length, head, status, streaming);
  if (settings.write_out) {
    const std::string text = ExpandWriteOut(*settings.write_out, [&](const std::string& name) {
      return WriteOutValue(transport, name, status, outcome == 0 ? body_length : 0);
    });
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return outcome;
}

}  // namespace corvanetool
