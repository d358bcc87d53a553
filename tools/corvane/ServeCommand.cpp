// The "serve" verb.
#include "ServeCommand.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "CommandLine.h"
#include "VerbLifetime.h"
#include "EmbeddedServer.h"
#include "wirelane/sockets/SocketStartup.h"

namespace corvanetool {

namespace {

// Printed on standard output for -h/--help. The exit statuses it lists are the ones RunServe
// returns: 0 after Wait, 1 when Listen fails, and 2 for any parse or settings error.
constexpr const char* kServeUsage =
    "Usage: corvane serve [options]\n"
    "Serves files and echoes SOAP posts on 127.0.0.1 until interrupted (SIGINT or\n"
    "SIGTERM), one log line per request on standard error.\n"
    "  -p, --port N          port (default 8080; 0 picks a free one)\n"
    "  -r, --root DIR        folder of the served files (default .)\n"
    "  -u, --user USER:PASS  credentials required below /private/ (none: no access)\n"
    "      --header-timeout S  seconds a client has to send its whole request\n"
    "                        header (default 10)\n"
    "  -h, --help            this text\n"
    "Exit status: 0 after an interrupt, 1 when the port cannot be used, 2 for a bad\n"
    "command line.\n";

const std::vector<OptionSpec> kServeOptions = {
    {'p', "port", true},           {'r', "root", true}, {'u', "user", true},
    {'\0', "header-timeout", true}, {'h', "help", false}};

// Writes the message with the verb's prefix and hands the status back, so callers can end with a
// single return Fail(...).
int Fail(const std::string& message, int status) {
  std::cerr << "corvane serve: " << message << "\n";
  return status;
}

// Reads the options into settings; an error message when they are unusable.
std::string ReadSettings(const CommandLine& line, EmbeddedServer::Settings& settings) {
  // The serve verb takes options only. Any operand, such as a stray path, is refused rather than
  // ignored.
  if (!line.Operands().empty()) return "unexpected operand " + line.Operands()[0];
  const std::string port = line.Value("port").value_or("8080");
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  // The *end check rejects trailing text such as "80x". The empty check is needed because strtol
  // on "" also leaves end on the terminator. "0" is accepted and asks for a free port.
  if (port.empty() || *end != '\0' || number < 0 || number > 65535)
    return "--port: expected 0 to 65535, got '" + port + "'";
  settings.port = static_cast<int>(number);
  const std::string header = line.Value("header-timeout").value_or("10");
  // Reuses end from the port parse. Values such as "0" or "5s" are refused, so every client gets
  // at least one second to send its header.
  const long seconds = std::strtol(header.c_str(), &end, 10);
  if (header.empty() || *end != '\0' || seconds < 1 || seconds > 3600)
    return "--header-timeout: expected 1 to 3600 seconds, got '" + header + "'";
  settings.headerSeconds = static_cast<int>(seconds);
  settings.root = line.Value("root").value_or(".");
  // Uses the error_code overload so that an unreadable or missing path gives the "no folder"
  // message instead of throwing.
  std::error_code ignored;
  if (!std::filesystem::is_directory(settings.root, ignored))
    return "--root: no folder " + settings.root;
  const std::string user = line.Value("user").value_or("");
  // Splits at the first colon. "ann:pw" gives user "ann" and password "pw". Without a colon, the
  // whole text becomes the user and password is left unset. Without -u, both stay empty.
  const size_t colon = user.find(':');
  settings.user = user.substr(0, colon);
  if (colon != std::string::npos) settings.password = user.substr(colon + 1);
  return {};
}

}  // namespace

int RunServe(int argc, char** argv, int first) {
  CommandLine line;
  if (!line.Parse(argc, argv, first, kServeOptions)) return Fail(line.Error() + " (see --help)", 2);
  if (line.Has("help")) {
    std::cout << kServeUsage;
    return 0;
  }
  EmbeddedServer::Settings settings;
  if (const std::string problem = ReadSettings(line, settings); !problem.empty())
    return Fail(problem + " (see --help)", 2);

  StopSignals stop;

  // Declared before server, so the server is destroyed first and the socket library outlives every
  // socket it uses.
  SocketLibrary sockets;
  EmbeddedServer server(settings, std::cerr);
  if (!server.Listen()) return Fail(server.Error(), 1);
  // Prints server.Port() rather than settings.port, so with -p 0 the log names the port that was
  // actually bound.
  std::cerr << "corvane serve: listening on http://127.0.0.1:" << server.Port() << "/ (root "
            << settings.root << ")" << std::endl;
  server.ServeInBackground();
  // Blocks until SIGINT or SIGTERM arrives. The returned text names the signal for the log line.
  const char* signal = stop.Wait();
  std::cerr << "corvane serve: stopping on " << signal << std::endl;
  // Stops the background serving before RunServe returns and the server and socket library are
  // destroyed.
  server.Stop();
  return 0;
}

}  // namespace corvanetool
