// The "mail" verb: send a mail over SMTP (or the mail service), list or flush an outbox.
#include "MailCommand.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "LibraryLog.h"
#include "VerbLifetime.h"
#include "platform/ProfileSettings.h"
#include "sealvault/Debug.h"
#include "transport/Transport.h"
#include "wirelane/mail/SMTPSock.h"

namespace corvanetool {

namespace {

constexpr int kQueued = 75;  // EX_TEMPFAIL: the mail waits in the outbox

constexpr const char* kMailUsage =
    "Usage: corvane mail send [options] RCPT...\n"
    "       corvane mail queue --outbox DIR\n"
    "       corvane mail flush --outbox DIR [--url URL] [--postmaster ADDR] [--max-tries N]\n"
    "send: one mail to the RCPT addresses.\n"
    "  -s, --subject TEXT     subject line\n"
    "  -c, --cc ADDR          copy recipient (repeatable)\n"
    "  -b, --bcc ADDR         blind copy recipient (repeatable; never shown in the mail)\n"
    "  -a, --attach FILE      attach a file (repeatable)\n"
    "  -f, --from ADDR        sender address (default: SMTPSender of the profile)\n"
    "  -d, --data TEXT        the text; @FILE reads a file, @- standard input (default: stdin)\n"
    "      --url URL          smtp://HOST[:PORT] or smtps://HOST[:PORT] (TLS, default port 465);\n"
    "                         default: SMTPServer of the profile, else the sender's domain\n"
    "  -u, --user USER:PASS   log in (EHLO, STARTTLS required, AUTH PLAIN or LOGIN)\n"
    "      --outbox DIR       keep an undelivered mail in DIR for 'flush'\n"
    "      --cacert FILE      also trust the CA certificates in FILE (PEM)\n"
    "      --via smtp|mapi|cmc  carrier: SMTP (default) or the mail service with the profile\n"
    "  -v, --verbose          show the libraries' log lines\n"
    "queue: list the mails waiting in the outbox (file, tries, sender, recipients).\n"
    "flush: send the waiting mails again; after --max-tries (default 5) failures a mail goes\n"
    "       back to --postmaster as \"Undeliverable Mail\".\n"
    "The profile is $CORVANE_PROFILE, else ~/.config/corvane/profile.ini, section [Mail].\n"
    "Exit status: 0 sent (flush: the scan ran), 1 failed, 2 bad command line, 75 queued in\n"
    "the outbox.\n";

// The third field says whether the option takes a value. Options without a short letter use 0.
const std::vector<OptionSpec> kMailOptions = {
    {'s', "subject", true}, {'c', "cc", true},          {'b', "bcc", true},
    {'a', "attach", true},  {'f', "from", true},        {'d', "data", true},
    {0, "url", true},       {'u', "user", true},        {0, "outbox", true},
    {0, "cacert", true},    {0, "via", true},           {'v', "verbose", false},
    {0, "postmaster", true}, {0, "max-tries", true},    {'h', "help", false}};

int Fail(const std::string& message, int status) {
  std::cerr << "corvane mail: " << message << "\n";
  return status;
}

// Joins with commas and no spaces: {"a","b"} gives "a,b". An empty vector gives "", which is what
// SendMail receives for no cc or bcc.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// There are three cases. Plain text, including an empty --data, is used as given. No --data or
// "@-" reads all of standard input. "@FILE" reads the file's raw bytes. Only an unreadable file
// fails.
bool ReadData(const std::optional<std::string>& data, std::string& text, std::string& error) {
  if (data && (data->empty() || (*data)[0] != '@')) {
    text = *data;
    return true;
  }
  if (!data || *data == "@-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream file(data->substr(1), std::ios::binary);
  if (!file) {
    error = "cannot read " + data->substr(1);
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

// The server, TLS mode and port of --url (or of the profile's SMTPServer).
struct Server {
  std::string address;  // host[:port], "" for the sender's domain
  bool implicit_tls = false;
};

bool ReadUrl(const std::string& url, Server& server, std::string& error) {
  std::string rest = url;
  // rfind with position 0 only matches at the start, so this is a prefix test.
  if (rest.rfind("smtps://", 0) == 0) {
    server.implicit_tls = true;
    rest.erase(0, 8);
  } else if (rest.rfind("smtp://", 0) == 0) {
    rest.erase(0, 7);
  } else if (rest.find("://") != std::string::npos) {
    error = "--url: expected smtp://HOST[:PORT] or smtps://HOST[:PORT], got '" + url + "'";
    return false;
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of(" \t\r\n/") != std::string::npos) {
    error = "--url: no host in '" + url + "'";
    return false;
  }
  // Only smtps gets a default port. A plain smtp host without a port stays bare.
  if (server.implicit_tls && rest.find(':') == std::string::npos) rest += ":465";
  server.address = rest;
  return true;
}

// Counts every entry whose name does not start with a dot, including subfolders. A folder that
// cannot be read counts as 0, because the error is ignored.
std::size_t CountFiles(const std::string& folder) {
  std::error_code ignored;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    count += entry.path().filename().string()[0] != '.';
  return count;
}

// The first RCPT is passed to Send directly. Any further RCPTs, cc, bcc, subject and attachments
// go in as headers. Success is judged only by a non-null return. The transport is destroyed either
// way.
int SendThroughService(int kind, const CommandLine& line, const std::string& text) {
  Transport* transport = MakeTransport(kind, nullptr, nullptr, -1, nullptr);
  if (transport == nullptr) return Fail("cannot make the mail transport", 1);
  if (auto subject = line.Value("subject")) transport->AddHeader("Subject", subject->c_str());
  for (const std::string& cc : line.Values("cc")) transport->AddHeader("cc", cc.c_str());
  for (const std::string& bcc : line.Values("bcc")) transport->AddHeader("bcc", bcc.c_str());
  for (const std::string& file : line.Values("attach")) transport->AddHeader("Attachment", file.c_str());
  const auto& recipients = line.Operands();
  for (std::size_t i = 1; i < recipients.size(); ++i)
    transport->AddHeader("To", recipients[i].c_str());
  unsigned long length = text.size();
  const bool sent = transport->Send(recipients[0].c_str(), nullptr, text.c_str(), &length, nullptr) != nullptr;
  DestroyTransport(transport);
  return sent ? 0 : 1;
}

// All command-line checks run before any network use, and they return 2. Attachments and the mail
// text are read next, and a failure there returns 1. Only then are the socket library and the log
// set up.
int Send(const CommandLine& line) {
  if (line.Operands().empty()) return Fail("expected at least one RCPT (see --help)", 2);
  const std::string via = line.Value("via").value_or("smtp");
  if (via != "smtp" && via != "mapi" && via != "cmc")
    return Fail("--via: expected smtp, mapi or cmc, got '" + via + "'", 2);
  const auto profile = corvane::platform::ProfileSettings::User();
  Server server;
  std::string error;
  // --url takes precedence over the profile's SMTPServer. With neither, the address stays empty,
  // and the client gets null for it.
  if (auto url = line.Value("url")) {
    if (!ReadUrl(*url, server, error)) return Fail(error, 2);
  } else if (auto configured = profile.Get("Mail", "SMTPServer")) {
    if (!ReadUrl(*configured, server, error)) return Fail("profile SMTPServer: " + error, 2);
  }
  std::string user;
  std::string password;
  if (auto credentials = line.Value("user")) {
    // The split is at the first colon, so the password may contain colons: "a:b:c" gives user "a"
    // and password "b:c". An empty user is rejected; an empty password is accepted.
    const std::size_t colon = credentials->find(':');
    if (colon == std::string::npos || colon == 0)
      return Fail("--user: expected USER:PASS", 2);
    user = credentials->substr(0, colon);
    password = credentials->substr(colon + 1);
  }
  // --from comes first, then the profile's SMTPSender, then empty. An empty sender is fatal only
  // for the smtp carrier.
  const std::string sender = line.Value("from").value_or(profile.Get("Mail", "SMTPSender").value_or(""));
  if (via == "smtp" && sender.empty())
    return Fail("no sender: give --from or SMTPSender in the profile", 2);
  // Each attachment must open now. An unreadable one fails with 1 before standard input is
  // consumed.
  for (const std::string& file : line.Values("attach"))
    if (!std::ifstream(file)) return Fail("cannot read attachment " + file, 1);
  std::string text;
  if (!ReadData(line.Value("data"), text, error)) return Fail(error, 1);

  SocketLibrary sockets;
  // Both objects live until the function returns. FirstError is read only after the send, so the
  // log must still be in place then.
  LibraryLog log(!line.Has("verbose"));
  if (via != "smtp") {
    const int result = SendThroughService(via == "mapi" ? 5 : 4, line, text);
    if (result != 0) {
      const std::string reason = log.FirstError();
      return Fail("not sent" + (reason.empty() ? std::string() : ": " + reason), 1);
    }
    return 0;
  }
  const std::optional<std::string> outbox = line.Value("outbox");
  // The outbox folder must exist before SMTPSock is given it.
  if (outbox) {
    std::error_code ignored;  // a folder that cannot be made fails the queueing, which says so
    std::filesystem::create_directories(*outbox, ignored);
  }
  SMTPSock client(sender.c_str(), server.address.empty() ? nullptr : server.address.c_str(), nullptr,
                  nullptr, outbox ? outbox->c_str() : nullptr);
  const std::optional<std::string> ca = line.Value("cacert");
  client.SetTls(server.implicit_tls, ca ? ca->c_str() : nullptr);
  if (!user.empty()) client.SetCredentials(user.c_str(), password.c_str());
  client.AddHeader("Content-Type", "text/plain; charset=UTF-8");
  for (const std::string& file : line.Values("attach")) client.AddAttach(file.c_str(), nullptr);
  // The outbox is counted before the send, and the count is compared after a failure. For example,
  // 2 files before and 3 after means the mail was queued, and the exit status is 75. No change
  // means it was lost, and the status is 1.
  const std::size_t before = outbox ? CountFiles(*outbox) : 0;
  const std::optional<std::string> subject = line.Value("subject");
  const int result = client.SendMail(subject ? subject->c_str() : nullptr,
                                     Join(line.Operands()).c_str(), Join(line.Values("cc")).c_str(),
                                     Join(line.Values("bcc")).c_str(), text.c_str());
  if (result == 0) return 0;
  const std::string reason = log.FirstError();
  if (outbox && CountFiles(*outbox) > before)
    return Fail("not sent, queued in " + *outbox + (reason.empty() ? "" : ": " + reason), kQueued);
  return Fail("not sent" + (reason.empty() ? std::string() : ": " + reason), 1);
}

// Prints one tab-separated line per regular, non-dot file. The line holds the name, the leading
// number of the file's first line, and the sender and recipients parsed from that first line.
int Queue(const CommandLine& line) {
  const auto outbox = line.Value("outbox");
  if (!outbox) return Fail("queue needs --outbox DIR", 2);
  std::error_code failure;
  std::filesystem::directory_iterator entries(*outbox, failure);
  if (failure) return Fail("cannot read " + *outbox + ": " + failure.message(), 1);
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.' || !entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::string first;
    std::getline(file, first);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    // "0003 sender=...&recipients=..." -> file, tries, sender, recipients
    std::string sender;
    std::string recipients;
    // The sender lies between "sender=" and "&recipients=", and the recipients run to the end of
    // the line. "0003 sender=x&recipients=y,z" gives 3, x and y,z. If either marker is missing or
    // they are out of order, both fields stay empty.
    const std::size_t s = first.find("sender=");
    const std::size_t r = first.find("&recipients=");
    if (s != std::string::npos && r != std::string::npos && r > s) {
      sender = first.substr(s + 7, r - s - 7);
      recipients = first.substr(r + 12);
    }
    // atoi reads only the leading digits. A first line that starts otherwise prints 0 tries.
    std::cout << name << "\t" << std::atoi(first.c_str()) << "\t" << sender << "\t" << recipients
              << "\n";
  }
  return 0;
}

int Flush(const CommandLine& line) {
  const auto outbox = line.Value("outbox");
  if (!outbox) return Fail("flush needs --outbox DIR", 2);
  Server server;
  std::string error;
  const auto profile = corvane::platform::ProfileSettings::User();
  if (auto url = line.Value("url")) {
    if (!ReadUrl(*url, server, error)) return Fail(error, 2);
  } else if (auto configured = profile.Get("Mail", "SMTPServer")) {
    if (!ReadUrl(*configured, server, error)) return Fail("profile SMTPServer: " + error, 2);
  }
  const std::string tries_text = line.Value("max-tries").value_or("5");
  char* end = nullptr;
  // Rejects trailing characters ("5x"), an empty value, and anything outside 1 to 9999. The upper
  // bound also keeps the cast to int below in range.
  const long tries = std::strtol(tries_text.c_str(), &end, 10);
  if (tries_text.empty() || *end != '\0' || tries < 1 || tries > 9999)
    return Fail("--max-tries: expected 1 to 9999, got '" + tries_text + "'", 2);
  // Unlike send, flush cannot fall back to the sender's domain, so an address is required. This
  // check comes after the --max-tries check.
  if (server.address.empty()) return Fail("flush needs --url or SMTPServer in the profile", 2);
  SocketLibrary sockets;
  LibraryLog log(!line.Has("verbose"));
  SMTPSock client(nullptr, server.address.c_str());
  const std::optional<std::string> ca = line.Value("cacert");
  client.SetTls(server.implicit_tls, ca ? ca->c_str() : nullptr);
  if (auto credentials = line.Value("user")) {
    const std::size_t colon = credentials->find(':');
    if (colon == std::string::npos || colon == 0) return Fail("--user: expected USER:PASS", 2);
    client.SetCredentials(credentials->substr(0, colon).c_str(), credentials->substr(colon + 1).c_str());
  }
  const std::optional<std::string> postmaster = line.Value("postmaster");
  client.SendOutbox(outbox->c_str(), postmaster ? postmaster->c_str() : nullptr, static_cast<int>(tries));
  // The exit status is 0 however many mails remain. The count of non-dot entries left is only
  // reported.
  const std::size_t left = CountFiles(*outbox);
  std::cout << left << " mail" << (left == 1 ? "" : "s") << " left in " << *outbox << "\n";
  return 0;
}

}  // namespace

int RunMail(int argc, char** argv, int first) {
  if (argc <= first) return Fail("expected send, queue or flush (see --help)", 2);
  // The action is argv[first] and is never an option. A --help there is answered before parsing.
  // Options are parsed from first+1, so "mail send --help" also prints the usage.
  const std::string action = argv[first];
  if (action == "--help" || action == "-h") {
    std::cout << kMailUsage;
    return 0;
  }
  CommandLine line;
  if (!line.Parse(argc, argv, first + 1, kMailOptions)) return Fail(line.Error() + " (see --help)", 2);
  if (line.Has("help")) {
    std::cout << kMailUsage;
    return 0;
  }
  if (action == "send") return Send(line);
  if (action == "queue") return Queue(line);
  if (action == "flush") return Flush(line);
  return Fail("unknown action '" + action + "': expected send, queue or flush", 2);
}

}  // namespace corvanetool
