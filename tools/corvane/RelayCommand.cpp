// The "relay" verb: accepting clients and serving each with an HTTPRelay on a thread of its own.
#include "RelayCommand.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "VerbLifetime.h"
#include "LibraryLog.h"
#include "RelayServer.h"
#include "wirelane/http/HTTPRelay.h"
#include "common/RegexFunctions.h"
#include "sealvault/Debug.h"
#include "wirelane/sockets/SocketStartup.h"

namespace corvanetool {

namespace {

// The access-line format described here is the one RelayServer::Serve writes.
constexpr const char* kRelayUsage =
    "Usage: corvane relay [options] -r 'PATTERN=URL'...\n"
    "Passes each request on to the URL of the first rule whose pattern (a caseless\n"
    "regular expression, rules tried in pattern order) matches its path and query;\n"
    "\"$1\"... in URL name groups, and URL must begin with a literal http:// or\n"
    "https:// host. One line per request on standard error:\n"
    "  peer \"METHOD target\" -> URL status bytes ms\n"
    "Runs until interrupted (SIGINT or SIGTERM).\n"
    "  -l, --listen [ADDR:]PORT  address and port (default 127.0.0.1:8080; port 0\n"
    "                        picks a free one)\n"
    "  -r, --rule PATTERN=URL  a relay rule (at least one)\n"
    "      --max-body N      largest request body in bytes (default 16777216)\n"
    "      --header-timeout S  seconds a client has for its whole header (default 10)\n"
    "      --timeout S       seconds each wait for a target may take (default 30)\n"
    "      --cacert F        trust the CA certificates in F for https targets\n"
    "  -v, --verbose         the library's trace on standard error\n"
    "  -q, --quiet           no access lines\n"
    "  -h, --help            this text\n"
    "Exit status: 0 after an interrupt, 1 when it cannot listen, 2 for a bad rule or\n"
    "command line.\n";

// ReadSettings reads "rule" with Values, so every -r counts. The other options are read with
// Value.
const std::vector<OptionSpec> kRelayOptions = {
    {'l', "listen", true},      {'r', "rule", true},           {'\0', "max-body", true},
    {'\0', "header-timeout", true}, {'\0', "timeout", true},   {'\0', "cacert", true},
    {'v', "verbose", false},    {'q', "quiet", false},         {'h', "help", false}};


// Writes the one-line message and hands back status, so callers can return it directly.
int Fail(const std::string& message, int status) {
  std::cerr << "corvane relay: " << message << "\n";
  return status;
}

// A whole decimal number in [low, high], or -1.
long Number(const std::string& text, long low, long high) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // An empty text, trailing characters or an out-of-range value all give -1. Every caller passes
  // low >= 0, so -1 never collides with a valid value. Example: "80x", and "70000" with high
  // 65535, both give -1. An overflow clamps to LONG_MAX, which is above every high used here.
  return text.empty() || *end != '\0' || value < low || value > high ? -1 : value;
}

// True when pattern compiles: replacing in an empty text changes the output
// only for a valid pattern.
bool ValidPattern(const std::string& pattern) {
  // The non-empty start value is what is left when no replacement took place.
  std::string out = "\x01";
  RegexReplace("", pattern.c_str(), "", out);
  return out.empty();
}

std::string ReadSettings(const CommandLine& line, RelayServer::Settings& settings) {
  if (!line.Operands().empty()) return "unexpected operand " + line.Operands()[0];
  const std::string listen = line.Value("listen").value_or("127.0.0.1:8080");
  const size_t colon = listen.rfind(':');
  if (colon != std::string::npos) settings.address = listen.substr(0, colon);
  const long port = Number(colon == std::string::npos ? listen : listen.substr(colon + 1), 0, 65535);
  if (port < 0 || settings.address.empty()) return "--listen: expected [ADDR:]PORT, got '" + listen + "'";
  settings.port = static_cast<int>(port);
  for (const std::string& rule : line.Values("rule")) {
    const size_t equals = rule.find('=');
    if (equals == std::string::npos || equals == 0)
      return "--rule: expected PATTERN=URL, got '" + rule + "'";
    const std::string pattern = rule.substr(0, equals);
    const std::string target = rule.substr(equals + 1);
    if (!ValidPattern(pattern)) return "--rule: invalid pattern '" + pattern + "'";
    if (!HTTPRelay::IsAcceptableTarget(target.c_str()))
      return "--rule: '" + target + "' must begin with a literal http:// or https:// host";
    // Rules are kept in the order they appear on the command line.
    settings.rules.emplace_back(pattern, target);
  }
  if (settings.rules.empty()) return "at least one --rule is needed";
  // The assignment inside the condition stores the value and tests it in one step. maxBody holds
  // -1 only on this error path.
  if (line.Has("max-body") && (settings.maxBody = Number(*line.Value("max-body"), 0, INT32_MAX)) < 0)
    return "--max-body: expected 0 to 2147483647 bytes";
  // A missing option counts as its default text. Both values are read before either one is
  // checked.
  const long header = Number(line.Value("header-timeout").value_or("10"), 1, 3600);
  const long timeout = Number(line.Value("timeout").value_or("30"), 1, 3600);
  if (header < 0) return "--header-timeout: expected 1 to 3600 seconds";
  if (timeout < 0) return "--timeout: expected 1 to 3600 seconds";
  settings.headerSeconds = static_cast<int>(header);
  settings.timeoutSeconds = static_cast<int>(timeout);
  if (const auto cacert = line.Value("cacert")) {
    // The file is checked up front, so an unreadable path is a status-2 error before anything
    // listens.
    if (::access(cacert->c_str(), R_OK) != 0) return "--cacert: cannot read " + *cacert;
    // The TLS client trusts OpenSSL's default paths, which this names.
    ::setenv("SSL_CERT_FILE", cacert->c_str(), 1);
  }
  settings.quiet = line.Has("quiet");
  // An empty string means every setting was accepted.
  return {};
}

}  // namespace

int RunRelay(int argc, char** argv, int first) {
  CommandLine line;
  // Options are parsed from argv[first] on.
  if (!line.Parse(argc, argv, first, kRelayOptions)) return Fail(line.Error() + " (see --help)", 2);
  if (line.Has("help")) {
    std::cout << kRelayUsage;
    return 0;
  }
  RelayServer::Settings settings;
  std::string problem;
  {
    // Checking a pattern logs why it is invalid; the verb says it in one line.
    LibraryLog quiet(true);
    problem = ReadSettings(line, settings);
  }
  if (!problem.empty()) return Fail(problem + " (see --help)", 2);
  if (line.Has("verbose")) Debug::SetDebugMode(5);

  // Constructed before the serving thread starts. Wait below blocks until a stop signal comes and
  // yields a text naming it.
  StopSignals stop;

  // Declared before server, so it is destroyed after the server on every return path.
  SocketLibrary sockets;
  RelayServer server(settings, std::cerr);
  std::string error;
  // Failing to listen gives status 1, which keeps it apart from the status 2 of a bad command
  // line.
  if (!server.Listen(error)) return Fail(error, 1);
  // Port() is read after Listen, so with port 0 the line shows the port actually chosen.
  std::cerr << "corvane relay: listening on http://" << settings.address << ":" << server.Port()
            << "/" << std::endl;
  // Run blocks until Stop, so it gets its own thread while this one waits for a signal.
  std::thread serving([&server] { server.Run(); });
  const char* signal = stop.Wait();
  std::cerr << "corvane relay: stopping on " << signal << std::endl;
  // Stop makes Run's workers return, and join waits for Run to finish. Only then does the function
  // return and the server get destroyed.
  server.Stop();
  serving.join();
  return 0;
}

}  // namespace corvanetool
