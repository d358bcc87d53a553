// The "pop3" verb: one session with a POP3 server through CPop3Client, printed for a person.
#include "Pop3Command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "LibraryLog.h"
#include "Pop3Attachments.h"
#include "ReplyOutput.h"
#include "VerbLifetime.h"
#include "common/NoCase.h"
#include "sealvault/SChannel.h"
#include "wirelane/mail/Pop3Client.h"

namespace corvanetool {

namespace {

constexpr const char* kPop3Usage =
    "Usage: corvane pop3 [options] pop3[s]://HOST[:PORT] COMMAND [ARGS]\n"
    "Reads a POP3 mailbox (pop3s: TLS from the first byte, port 995; pop3: port 110).\n"
    "Commands:\n"
    "  stat                  message count and total size\n"
    "  list                  number and size of each message\n"
    "  uidl                  number and unique id of each message\n"
    "  top N [L]             header and first L body lines (default 0) of message N\n"
    "  retr N [-o FILE]      message N as received (to FILE instead of standard output)\n"
    "  dele N                delete message N (applied when the session ends)\n"
    "  fetch [--save DIR]    fetch the messages not fetched before (by unique id), print\n"
    "                        one line each; --save writes their attachments into DIR\n"
    "Options:\n"
    "  -u, --user USER:PASS  log in as USER with password PASS\n"
    "      --dir DIR         where the index of fetched ids and the data file live\n"
    "                        (DIR/Data; default $XDG_DATA_HOME/corvane/pop3 or\n"
    "                        ~/.local/share/corvane/pop3)\n"
    "      --cacert FILE     also trust the CAs of this PEM file for pop3s\n"
    "  -k, --insecure        do not check the server's certificate (pop3s)\n"
    "  -m, --max-time SECS   wait at most SECS for each read or write (default 120)\n"
    "  -o, --output FILE     with retr: write the message to FILE\n"
    "      --save DIR        with fetch: write attachments into DIR\n"
    "  -v, --verbose         show the library's log\n"
    "  -h, --help            this text\n"
    "Exit status: 0 success, 1 the server, the connection or a file failed, 2 a bad\n"
    "command line.\n";

// Entries with 0 as the short letter can only be given in their long form, such as --dir.
const std::vector<OptionSpec> kPop3Options = {
    {'u', "user", true},      {0, "dir", true},        {0, "cacert", true},
    {'k', "insecure", false}, {'m', "max-time", true}, {'o', "output", true},
    {0, "save", true},        {'v', "verbose", false}, {'h', "help", false}};

// Fail writes the message to standard error and returns status, so callers can write `return
// Fail(...)`.
int Fail(const std::string& message, int status) {
  std::cerr << "corvane pop3: " << message << "\n";
  return status;
}

// port stays 0 when the URL names none, and it is passed to Connect that way.
struct Target {
  bool secure = false;
  std::string host;
  int port = 0;
};

// pop3://HOST[:PORT] or pop3s://HOST[:PORT], an optional "/" after.
bool ParseTarget(const std::string& url, Target& target) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::string name = url.substr(0, scheme);
  if (corvane::EqualsNoCase(name, "pop3s"))
    target.secure = true;
  else if (!corvane::EqualsNoCase(name, "pop3"))
    return false;
  std::string rest = url.substr(scheme + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("/@?# ") != std::string::npos) return false;
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    const std::string port = rest.substr(colon + 1);
    char* end = nullptr;
    const long value = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || value < 1 || value > 65535) return false;
    target.port = static_cast<int>(value);
    rest.erase(colon);
  }
  target.host = rest;
  return !rest.empty();
}

// low differs per use, but the upper bound is always 1000000000, which keeps the later int casts
// in range.
bool ParseNumber(const std::string& text, long low, long& value) {
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && value >= low && value <= 1000000000L;
}

// An empty XDG_DATA_HOME is treated as unset. Without HOME the path becomes relative, under ".".
std::string DefaultFolder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0')
    return std::string(data) + "/corvane/pop3";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.local/share/corvane/pop3";
}

// The client's own error message wins. After it comes the first error the library logged, and the
// caller's fallback is used only when both are missing.
std::string Reason(CPop3Client& client, const LibraryLog& log, const std::string& fallback) {
  if (const char* error = client.GetErrorMessage()) return error;
  const std::string logged = log.FirstError();
  return logged.empty() ? fallback : logged;
}

// The length comes from GetTextLength rather than from a NUL scan, so bytes after an embedded NUL
// are kept.
std::string MessageText(PopMessage& message) {
  return message.GetText() != nullptr
             ? std::string(message.GetText(), static_cast<std::size_t>(message.GetTextLength()))
             : std::string();
}

// Each message of the listing the client holds, as "number value" lines.
void PrintListing(CPop3Client& client, bool unique) {
  // Slots that are null, or whose message id is below 1, are skipped. A missing unique id prints
  // as an empty value.
  for (unsigned slot = 0; slot < client.GetMessageCount(); ++slot) {
    PopMessage* message = client.GetMessageA(slot);
    if (message == nullptr || message->GetMessageId() < 1) continue;
    if (unique)
      std::printf("%d %s\n", message->GetMessageId(), message->GetUIDL() ? message->GetUIDL() : "");
    else
      std::printf("%d %d\n", message->GetMessageId(), message->GetSize());
  }
}

// Only a failed write makes the result 1. Unsafe names and parts that do not decode are reported
// on standard error after all writes, but they leave the status at 0.
int SaveAttachments(PopMessage& message, const std::string& folder) {
  std::vector<std::string> problems;
  int status = 0;
  for (const Attachment& attachment : FindAttachments(message, problems)) {
    if (!IsSafeAttachmentName(attachment.name)) {
      problems.push_back("attachment name '" + attachment.name +
                         "' is not a safe file name; not saved");
      continue;
    }
    const std::string path = folder + "/" + attachment.name;
    const std::string error = WriteReply(path, attachment.bytes);
    if (!error.empty()) {
      std::cerr << "corvane pop3: " << error << "\n";
      status = 1;
      continue;
    }
    std::printf("  saved %s (%zu bytes)\n", path.c_str(), attachment.bytes.size());
  }
  for (const std::string& problem : problems) std::cerr << "corvane pop3: " << problem << "\n";
  return status;
}

}  // namespace

// Every operand and option is checked before the data folder is made and before any connection. A
// bad command line therefore returns 2 with no network traffic.
int RunPop3(int argc, char** argv, int first) {
  CommandLine line;
  if (!line.Parse(argc, argv, first, kPop3Options)) return Fail(line.Error() + " (see --help)", 2);
  if (line.Has("help")) {
    std::cout << kPop3Usage;
    return 0;
  }
  const std::vector<std::string>& words = line.Operands();
  if (words.size() < 2) return Fail("expected pop3[s]://HOST[:PORT] and a command (see --help)", 2);
  Target target;
  if (!ParseTarget(words[0], target))
    return Fail("expected pop3://HOST[:PORT] or pop3s://HOST[:PORT], got '" + words[0] + "'", 2);
  const std::string command = words[1];
  const std::vector<std::string> args(words.begin() + 2, words.end());
  long number = 0;
  long lines = 0;
  // wants(low, high) is true when the number of arguments after the command lies between low and
  // high, inclusive.
  const auto wants = [&](std::size_t low, std::size_t high) {
    return args.size() >= low && args.size() <= high;
  };
  if (command == "stat" || command == "list" || command == "uidl" || command == "fetch") {
    if (!args.empty()) return Fail(command + " takes no arguments", 2);
  } else if (command == "top") {
    // Without a second argument, lines stays 0, so top shows only the header.
    if (!wants(1, 2) || !ParseNumber(args[0], 1, number) ||
        (args.size() == 2 && !ParseNumber(args[1], 0, lines)))
      return Fail("top expects a message number and an optional line count", 2);
  } else if (command == "retr" || command == "dele") {
    if (!wants(1, 1) || !ParseNumber(args[0], 1, number))
      return Fail(command + " expects one message number", 2);
  } else {
    return Fail("unknown command '" + command + "' (see --help)", 2);
  }
  if (line.Has("output") && command != "retr") return Fail("-o goes with retr only", 2);
  if (line.Has("save") && command != "fetch") return Fail("--save goes with fetch only", 2);

  const std::string credentials = line.Value("user").value_or("");
  // The split is at the first colon, so the password may itself hold colons. A leading colon (an
  // empty user) or no colon at all is refused, but "user:" is accepted with an empty password.
  const std::size_t colon = credentials.find(':');
  if (credentials.empty() || colon == 0 || colon == std::string::npos)
    return Fail("expected -u USER:PASS", 2);
  const std::string user = credentials.substr(0, colon);
  const std::string password = credentials.substr(colon + 1);
  // POP3 sends each command as one CRLF-ended line, so a CR or LF in either value would break the
  // login line apart.
  if (user.find_first_of("\r\n") != std::string::npos ||
      password.find_first_of("\r\n") != std::string::npos)
    return Fail("the user name or password holds a line break", 2);
  long timeout = 120;
  // Without --max-time, timeout keeps 120 seconds. A given value must lie between 1 and
  // 1000000000.
  if (const auto text = line.Value("max-time"); text && !ParseNumber(*text, 1, timeout))
    return Fail("--max-time: expected a number of seconds, got '" + *text + "'", 2);
  if (const auto cacert = line.Value("cacert")) {
    // The readability check runs before any network setup. Loading the file into the trust store
    // happens later and can still fail with status 2.
    if (::access(cacert->c_str(), R_OK) != 0) return Fail("--cacert: cannot read " + *cacert, 2);
  }
  const std::string save = line.Value("save").value_or("");
  if (!save.empty() && !std::filesystem::is_directory(save))
    return Fail("--save: " + save + " is not a folder", 2);

  // The --dir folder is also handed to CPop3Client below. The error from create_directories is not
  // examined; only the is_directory test decides, and its failure gives status 1, not 2.
  const std::string folder = line.Value("dir").value_or(DefaultFolder());
  std::error_code made;
  std::filesystem::create_directories(folder + "/Data", made);
  if (!std::filesystem::is_directory(folder + "/Data"))
    return Fail("cannot make the folder " + folder + "/Data", 1);

  SocketLibrary sockets;
  LibraryLog log(!line.Has("verbose"));
  // The CA file is added after the socket library and log objects are set up and before the client
  // is made.
  if (const auto cacert = line.Value("cacert"); cacert && !SChannel::AddTrustedCA(cacert->c_str()))
    return Fail("--cacert: cannot load " + *cacert, 2);
  CPop3Client client(folder.c_str());
  client.SetSecure(target.secure);
  client.SetTimeout(static_cast<int>(timeout));
  if (line.Has("insecure")) client.SetSocketProperty("Insecure", "1");
  // Connect also logs in with the user and password. Any failure there, including a wrong
  // password, is reported through Reason and gives status 1.
  if (!client.Connect(target.host.c_str(), target.port, user.c_str(), password.c_str()))
    return Fail(Reason(client, log, "cannot log in to " + target.host), 1);

  int status = 0;
  if (command == "stat") {
    if (!client.Statistics()) return Fail(Reason(client, log, "STAT failed"), 1);
    std::printf("%u %d\n", client.GetMailCount(), client.GetTotalMailSize());
  } else if (command == "list" || command == "uidl") {
    const bool unique = command == "uidl";
    if (!(unique ? client.UIDL() : client.List()))
      return Fail(Reason(client, log, command + " failed"), 1);
    PrintListing(client, unique);
  } else if (command == "top") {
    if (!client.GetTop(static_cast<int>(number), static_cast<int>(lines)))
      return Fail(Reason(client, log, "TOP failed"), 1);
    // top and retr read their result from slot 0. A missing message gives empty output rather than
    // a failure.
    PopMessage* message = client.GetMessageA(0);
    const std::string text = message != nullptr ? MessageText(*message) : std::string();
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else if (command == "retr") {
    if (!client.Retrieve(static_cast<int>(number)))
      return Fail(Reason(client, log, "RETR failed"), 1);
    PopMessage* message = client.GetMessageA(0);
    // Without -o the path is empty; WriteReply's error text, if any, becomes the failure message.
    const std::string error =
        WriteReply(line.Value("output").value_or(""), message ? MessageText(*message) : "");
    if (!error.empty()) return Fail(error, 1);
  } else if (command == "dele") {
    if (!client.Delete(static_cast<unsigned>(number)))
      return Fail(Reason(client, log, "DELE failed"), 1);
  } else if (command == "fetch") {
    // The returned count is printed below as the number of new messages. The loop then lists every
    // slot the client holds afterwards.
    const unsigned fetched = client.ReadMessage(1, -1, nullptr, nullptr);
    for (unsigned slot = 0; slot < client.GetMessageCount(); ++slot) {
      PopMessage* message = client.GetMessageA(slot);
      if (message == nullptr) continue;
      const char* subject = message->GetHeader("Subject");
      const char* from = message->GetHeader("From");
      // The strings returned by DecodeHeaderWords are temporaries that live until this printf call
      // ends, so their c_str pointers stay valid while it prints.
      std::printf("%d %s From: %s Subject: %s\n", message->GetMessageId(),
                  message->GetUIDL() ? message->GetUIDL() : "-",
                  from ? DecodeHeaderWords(from).c_str() : "",
                  subject ? DecodeHeaderWords(subject).c_str() : "");
      // A failed save sets status 1, but the listing continues with the remaining messages.
      if (!save.empty() && SaveAttachments(*message, save) != 0) status = 1;
    }
    std::printf("%u new message%s\n", fetched, fetched == 1 ? "" : "s");
    if (client.GetErrorMessage() != nullptr) {
      // Standard output is flushed first so the listing appears before the error line when both go
      // to one terminal.
      std::fflush(stdout);
      status = Fail(client.GetErrorMessage(), 1);
    }
  }
  // Flushing before Disconnect gets the output out even when QUIT fails and the function returns
  // early.
  std::fflush(stdout);
  // QUIT makes the server apply DELE; a failed QUIT after a DELE is a failure.
  if (!client.Disconnect() && command == "dele")
    return Fail(Reason(client, log, "QUIT failed; the message may not be deleted"), 1);
  // A failed QUIT after any command other than dele is ignored, and the command's own status
  // stands.
  return status;
}

}  // namespace corvanetool
