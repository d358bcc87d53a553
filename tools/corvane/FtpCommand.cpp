// The "ftp" verb: one FTP session that runs commands, folder changes and one transfer or listing.
#include "FtpCommand.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "LibraryLog.h"
#include "ProgressMeter.h"
#include "common/IOStream.h"
#include "wirelane/ftp/FTPClient.h"

namespace corvanetool {

namespace {

using corvane::ftp::kTransferAscii;
using corvane::ftp::kTransferBinary;

// Shown by -h; "--rename" is listed here though kFtpOptions lacks it, because RunFtp takes it and
// its two values out before parsing.
constexpr const char* kFtpUsage =
    "Usage: corvane ftp [options] ftp://HOST[:PORT]/PATH\n"
    "Fetches PATH to standard output (or -o FILE, -O), lists it when it ends in \"/\",\n"
    "or sends a local file to it with -T. A '*' or '?' in the last segment of PATH\n"
    "(or of the -T file) acts on every matching file; fetched matches are written\n"
    "under their own names into the folder of -o (or the working folder).\n"
    "  -u, --user USER[:PASS]    log in as USER; the password is asked for when\n"
    "                            missing (or read from CORVANE_FTP_PASSWORD);\n"
    "                            anonymous without -u\n"
    "  -o, --output FILE         write the fetched file to FILE\n"
    "  -O, --remote-name         write it under its remote name in the working folder\n"
    "  -T, --upload-file FILE    send FILE (or each file matching a pattern) to PATH;\n"
    "                            a PATH ending in \"/\" keeps the local name\n"
    "  -l, --list-only           list names only (PATH taken as a folder)\n"
    "  -Q, --quote CMD           send a raw command first, in PATH's folder (repeatable)\n"
    "  -x, --proxy HOST:PORT     go through this HTTP proxy (a CONNECT tunnel)\n"
    "      --active              active mode: the server connects back for data\n"
    "      --mkdir DIR           make a folder (in PATH's folder)\n"
    "      --rename FROM TO      rename a remote file (TO is the next argument)\n"
    "      --delete PATH|GLOB    delete a remote file, or every match of a pattern\n"
    "  -B, --use-ascii           text mode (local LF line ends)\n"
    "  -v, --verbose             the libraries' log on standard error\n"
    "  -h, --help                this text\n"
    "Transfers that last over a second show a progress line when standard error is\n"
    "a terminal.\n"
    "The order is: -Q commands, --mkdir, --rename, --delete, then the transfer or\n"
    "listing (none when only those were asked for and PATH names a folder).\n"
    "Exit status: 0 success, 1 a connection, command or transfer failed, 2 a bad\n"
    "command line.\n";

// Each entry gives the short letter (0 for none), the long name and whether a value follows.
const std::vector<OptionSpec> kFtpOptions = {
    {'u', "user", true},        {'o', "output", true},     {'O', "remote-name", false},
    {'T', "upload-file", true}, {'l', "list-only", false}, {'Q', "quote", true},
    {'x', "proxy", true},       {0, "active", false},      {0, "mkdir", true},
    {0, "delete", true},        {'B', "use-ascii", false}, {'v', "verbose", false},
    {'h', "help", false},
};

// Filled by ReadUrl and then ReadSettings; RunFtp copies it with folder cleared once the session
// has changed into that folder.
struct FtpSettings {
  std::string host;
  int port = 21;
  std::string user, password;
  std::string folder;  // the folder part of the URL path ("" for the login folder)
  std::string leaf;    // the last segment ("" when the URL names a folder)
  std::optional<std::string> output;
  bool remote_name = false;
  std::optional<std::string> upload;
  bool list_only = false;
  std::vector<std::string> quotes;
  std::string proxy;
  bool active = false;
  std::vector<std::string> mkdirs, deletes;
  std::vector<std::pair<std::string, std::string>> renames;
  bool ascii = false;
  bool verbose = false;
};

// Prints with the verb's prefix and returns status, so callers can write return Fail(...).
int Fail(const std::string& message, int status) {
  std::cerr << "corvane ftp: " << message << "\n";
  return status;
}

// -1 marks a character that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; false for a broken escape.
bool Decode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // An escape needs two characters after the %: "%4" at the end or "%G1" fails, "%41" gives "A".
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0)
      return false;
    *out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    // Skips the two hex digits just consumed.
    i += 2;
  }
  return true;
}

bool HasWildcard(const std::string& text) {
  const size_t slash = text.rfind('/');
  return text.find_first_of("*?", slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
}

// Reads "ftp://[user[:pass]@]host[:port]/path" into settings; an error text
// when it is not such a URL.
std::optional<std::string> ReadUrl(const std::string& url, FtpSettings& settings) {
  const std::string scheme = "ftp://";
  if (url.compare(0, scheme.size(), scheme) != 0) return "only ftp:// URLs are supported";
  std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  // The last "@" splits user info from host, so a user name holding an "@" still parses.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string userinfo = authority.substr(0, at);
    authority.erase(0, at + 1);
    // Only the first ":" splits user from password, so a password may hold more colons; user info
    // without a colon leaves the password unchanged.
    const size_t colon = userinfo.find(':');
    std::string user, password;
    if (!Decode(userinfo.substr(0, colon), &user) ||
        (colon != std::string::npos && !Decode(userinfo.substr(colon + 1), &password)))
      return "bad escape in the URL's user name or password";
    settings.user = user;
    if (colon != std::string::npos) settings.password = password;
  }
  std::string host = authority;
  // A bracketed IPv6 host keeps its colons; what follows "]" must be empty or ":port", so in both
  // branches authority ends up holding ":port" or nothing.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return "bad IPv6 address in the URL";
    const std::string after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return "bad server address in the URL";
      authority = after;  // ":port"
    } else {
      authority.clear();
    }
  } else {
    const size_t colon = host.find(':');
    authority = colon == std::string::npos ? "" : host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty()) return "no server in the URL";
  if (!authority.empty()) {
    const std::string digits = authority.substr(1);
    char* end = nullptr;
    const long port = std::strtol(digits.c_str(), &end, 10);
    // "h:" gives empty digits and fails, "h:21x" fails at the "x", and 0 or anything above 65535
    // is refused.
    if (digits.empty() || *end != '\0' || port < 1 || port > 65535) return "bad port in the URL";
    settings.port = static_cast<int>(port);
  }
  settings.host = host;
  std::string decoded;
  if (!Decode(path, &decoded)) return "bad escape in the URL path";
  // Checked after decoding, so "%0D%0A" is caught as well as raw line breaks; the explicit length
  // 3 puts NUL into the set too.
  if (decoded.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    return "line breaks are not allowed in the URL path";
  const size_t last = decoded.rfind('/');
  settings.folder = last == std::string::npos ? "" : decoded.substr(0, last == 0 ? 1 : last);
  settings.leaf = last == std::string::npos ? decoded : decoded.substr(last + 1);
  return std::nullopt;
}

// Asks for the password on the terminal without echo; nullopt without one.
std::optional<std::string> AskPassword(const std::string& user) {
  // /dev/tty is used instead of standard input, so piped data does not take the prompt or the
  // answer; without a controlling terminal the open fails and nullopt makes ReadSettings report
  // the missing password.
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return std::nullopt;
  std::fprintf(tty, "Enter FTP password for user '%s': ", user.c_str());
  std::fflush(tty);
  termios saved{};
  // Echo is turned off only when the stream is a terminal, and the saved settings come back after
  // the line is read.
  const bool terminal = ::tcgetattr(fileno(tty), &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  std::string password;
  // Reads up to a newline or end of input; an immediate end of input gives an empty password, not
  // nullopt.
  for (int c; (c = std::fgetc(tty)) != EOF && c != '\n';) password += static_cast<char>(c);
  if (terminal) ::tcsetattr(fileno(tty), TCSAFLUSH, &saved);
  // Ends the prompt's line, since the newline typed was not echoed.
  std::fprintf(tty, "\n");
  std::fclose(tty);
  return password;
}

std::optional<std::string> ReadSettings(const CommandLine& line, FtpSettings& settings) {
  if (line.Operands().size() != 1) return "exactly one ftp:// URL is needed";
  // The URL is read first, so -u overrides a user and password given in it.
  if (auto problem = ReadUrl(line.Operands()[0], settings)) return problem;
  if (auto user = line.Value("user")) {
    const size_t colon = user->find(':');
    settings.user = user->substr(0, colon);
    // -u without a colon clears any URL password, then takes CORVANE_FTP_PASSWORD before asking on
    // the terminal; "-u USER:" gives an empty password without asking.
    if (colon != std::string::npos)
      settings.password = user->substr(colon + 1);
    else
      settings.password.clear();
    if (settings.user.empty()) return "-u needs a user name";
    if (colon == std::string::npos) {
      if (const char* stored = std::getenv("CORVANE_FTP_PASSWORD")) {
        settings.password = stored;
      } else if (auto asked = AskPassword(settings.user)) {
        settings.password = *asked;
      } else {
        return "no password for " + settings.user +
               ": give -u USER:PASS or set CORVANE_FTP_PASSWORD";
      }
    }
  }
  settings.output = line.Value("output");
  settings.remote_name = line.Has("remote-name");
  settings.upload = line.Value("upload-file");
  settings.list_only = line.Has("list-only");
  settings.quotes = line.Values("quote");
  settings.proxy = line.Value("proxy").value_or("");
  settings.active = line.Has("active");
  settings.mkdirs = line.Values("mkdir");
  settings.deletes = line.Values("delete");
  settings.ascii = line.Has("use-ascii");
  settings.verbose = line.Has("verbose");
  if (settings.output && settings.remote_name) return "-o and -O exclude each other";
  if (settings.upload && (settings.output || settings.remote_name || settings.list_only))
    return "-T sends a file: -o, -O and -l do not go with it";
  if (!settings.proxy.empty() && settings.active) return "--active does not go through a proxy";
  // -O names the output after the leaf, so a folder URL leaves it no name.
  if (settings.remote_name && settings.leaf.empty()) return "-O needs a file name in the URL";
  return std::nullopt;
}

// The remote path of name in the URL's folder.
std::string InFolder(const FtpSettings& settings, const std::string& name) {
  // Folder "pub" and name "f" give "pub/f"; folder "/" gives "/f"; an empty folder leaves "f"
  // relative to the current remote folder.
  if (settings.folder.empty()) return name;
  return settings.folder == "/" ? "/" + name : settings.folder + "/" + name;
}

// Standard output as a stream for single fetches.
class StandardOutput : public IOStream {
 public:
  // Fetches never read from it, so it reports no data.
  unsigned long ReadStream(void*, unsigned long) override { return 0; }
  unsigned long WriteStream(const char* text) override {
    return WriteStream(text, std::char_traits<char>::length(text));
  }
  unsigned long WriteStream(const void* data, unsigned long size) override {
    // A short write reports 0, not the count written.
    return std::fwrite(data, 1, size, stdout) == size ? size : 0;
  }
  unsigned long WriteStreamA(const char* text) override { return WriteStream(text); }
};

int Transfer(FTPClient& client, const FtpSettings& settings) {
  const unsigned long flags = settings.ascii ? kTransferAscii : kTransferBinary;
  if (settings.upload) {
    const std::string& local = *settings.upload;
    std::string target;
    if (HasWildcard(local)) {
      // The matches go into the URL's folder under their own names.
      target = InFolder(settings, "x");
    } else {
      const size_t slash = local.rfind('/');
      target =
          InFolder(settings, settings.leaf.empty()
                                 ? (slash == std::string::npos ? local : local.substr(slash + 1))
                                 : settings.leaf);
    }
    if (!client.PutFile(local.c_str(), target.c_str(), flags)) return 1;
    return 0;
  }
  // A folder URL, or -l, lists; with -l a leaf is taken as a folder and joined to the URL's
  // folder.
  if (settings.leaf.empty() || settings.list_only) {
    const std::string folder =
        settings.leaf.empty() ? settings.folder : InFolder(settings, settings.leaf);
    // An empty folder lists the current one without changing folder.
    if (!folder.empty() && !client.SetCurrentDirectoryA(folder.c_str())) return 1;
    while (const char* name = client.GetNextFileName("*.*")) std::cout << name << "\n";
    std::cout.flush();
    return 0;
  }
  const std::string remote = InFolder(settings, settings.leaf);
  if (HasWildcard(settings.leaf)) {
    const std::string target = settings.output ? *settings.output + "/x" : "x";
    return client.GetFile(remote.c_str(), target.c_str(), flags) ? 0 : 1;
  }
  // -o writes to its path, -O to the leaf's name in the working folder; without either the file
  // goes to standard output below.
  if (settings.output || settings.remote_name) {
    const std::string target = settings.output ? *settings.output : settings.leaf;
    return client.GetFile(remote.c_str(), target.c_str(), flags) ? 0 : 1;
  }
  StandardOutput out;
  const bool ok = client.GetFile(remote.c_str(), &out, flags);
  // Flushed so every fetched byte reaches standard output before the status is returned.
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int RunFtp(int argc, char** argv, int first) {
  // --rename takes two values: the one after its own is taken here.
  std::vector<char*> args(argv, argv + argc);
  std::vector<std::pair<std::string, std::string>> renames;
  for (size_t i = first; i < args.size(); ++i) {
    if (std::string(args[i]) != "--rename") continue;
    if (i + 2 >= args.size()) return Fail("--rename needs FROM and TO (see --help)", 2);
    renames.emplace_back(args[i + 1], args[i + 2]);
    // The three arguments are erased and i steps back, so the argument that moved into slot i is
    // checked too.
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 3);
    --i;
  }
  CommandLine line;
  if (!line.Parse(static_cast<int>(args.size()), args.data(), first, kFtpOptions))
    return Fail(line.Error() + " (see --help)", 2);
  if (line.Has("help")) {
    std::cout << kFtpUsage;
    return 0;
  }
  FtpSettings settings;
  settings.renames = std::move(renames);
  if (auto problem = ReadSettings(line, settings)) return Fail(*problem + " (see --help)", 2);

  LibraryLog log(!settings.verbose);
  FTPClient client(settings.proxy.empty() ? nullptr : settings.proxy.c_str());
  client.SetPassive(!settings.active);
  // Appends the first error the library logged, if any, and gives status 1.
  const auto failed = [&](const std::string& what) {
    const std::string reason = log.FirstError();
    return Fail(what + (reason.empty() ? "" : ": " + reason), 1);
  };
  if (!client.Connect(settings.host.c_str(), settings.port, settings.user.c_str(),
                      settings.password.c_str()))
    return failed("cannot log in to " + settings.host);
  const bool has_actions = !settings.quotes.empty() || !settings.mkdirs.empty() ||
                           !settings.renames.empty() || !settings.deletes.empty();
  // With actions, the session first changes into the URL's folder, so -Q, --mkdir, --rename and
  // --delete paths are relative to it.
  if (has_actions && !settings.folder.empty() &&
      !client.SetCurrentDirectoryA(settings.folder.c_str()))
    return failed("cannot enter " + settings.folder);
  // Once inside the URL's folder, later paths are relative to it.
  FtpSettings inside = settings;
  // Transfer then builds paths relative to the folder already entered; without actions the folder
  // stays part of each path.
  if (has_actions) inside.folder.clear();
  // Steps run in the order the usage text gives; the first failure ends the run with later steps
  // undone.
  for (const std::string& command : settings.quotes) {
    if (!client.SendCommand(command.c_str(), 0, nullptr)) return failed("command failed");
  }
  for (const std::string& folder : settings.mkdirs) {
    if (!client.CreateDirectoryA(folder.c_str())) return failed("cannot make " + folder);
  }
  for (const auto& [from, to] : settings.renames) {
    if (!client.RenameFile(from.c_str(), to.c_str())) return failed("cannot rename " + from);
  }
  for (const std::string& path : settings.deletes) {
    if (!client.DeleteFileA(path.c_str())) return failed("cannot delete " + path);
  }
  // Actions alone on a folder URL: nothing more to do.
  if (has_actions && settings.leaf.empty() && !settings.upload && !settings.list_only) return 0;
  // Transfers over a second show a meter on a terminal's standard error.
  ProgressMeter meter = ProgressMeter::OnStandardError(true);
  // The total is set only when the client reports one, so a transfer of unknown size still updates
  // the count done.
  client.SetProgress([&meter](uint64_t done, uint64_t total) {
    if (total > 0) meter.SetTotal(total);
    meter.Update(done);
  });
  const int status = Transfer(client, inside);
  if (status != 0) {
    // The progress line is erased before the error is printed, so the two do not mix on standard
    // error.
    meter.Erase();
    return failed("transfer failed");
  }
  meter.Finish();
  return 0;
}

}  // namespace corvanetool
