// corvane: the command-line program through which a person uses the Corvane libraries.
#include <cstring>
#include <iostream>
#include <string>

#include "CacheCommand.h"
#include "DemoCommand.h"
#include "FtpCommand.h"
#include "IniCommand.h"
#include "MailCommand.h"
#include "PingCommand.h"
#include "QueueCommand.h"
#include "Pop3Command.h"
#include "RelayCommand.h"
#include "SendCommand.h"
#include "ServeCommand.h"
#include "UdpCommand.h"
#include "WatchCommand.h"
#include "XmlCommand.h"

namespace {

// Printed on standard error with exit 2 when no verb is given, and on standard output with exit 0
// for --help or -h.
constexpr const char* kUsage =
    "Usage: corvane VERB [options]\n"
    "Verbs:\n"
    "  send URL    send one message and print the reply (curl-like options)\n"
    "  serve       run a small HTTP server on 127.0.0.1\n"
    "  demo        run a typical request against the embedded server, step by step\n"
    "  udp         send or receive name/value messages as datagrams\n"
    "  ping HOST   send ICMP echo requests and print the replies\n"
    "  ini         read, write or list an INI file (get, set, dump)\n"
    "  xml         read, query or validate XML documents (get, xpath, validate)\n"
    "  cache       get a document through the HTTP cache, list or purge the cache\n"
    "  watch DIR   print the changes in a folder until interrupted\n"
    "  relay       pass requests on to servers chosen by rules (a reverse proxy)\n"
    "  queue       list, show or remove the messages of the message-queue spool\n"
    "  ftp URL     list, fetch, send, rename or delete files on an FTP server\n"
    "  pop3 URL    read a POP3 mailbox (stat, list, uidl, top, retr, dele, fetch)\n"
    "  mail        send a mail over SMTP, list or flush an outbox\n"
    "Run 'corvane VERB --help' for the options of a verb.\n";

}  // namespace

// Only argv[1] is checked for help, so "corvane send --help" reaches the verb's own help. Each
// verb gets the whole argv with first set to 2, so its options and operands start right after the
// verb word, and its return value becomes the exit status.
int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    (argc < 2 ? std::cerr : std::cout) << kUsage;
    return argc < 2 ? 2 : 0;
  }
  // Compared one verb after another; the first match runs and its result is returned, and a word
  // matching none gets the exit status 2.
  const std::string verb = argv[1];
  if (verb == "send") return corvanetool::RunSend(argc, argv, 2);
  if (verb == "serve") return corvanetool::RunServe(argc, argv, 2);
  if (verb == "demo") return corvanetool::RunDemo(argc, argv, 2);
  if (verb == "udp") return corvanetool::RunUdp(argc, argv, 2);
  if (verb == "ping") return corvanetool::RunPing(argc, argv, 2);
  if (verb == "ini") return corvanetool::RunIni(argc, argv, 2);
  if (verb == "xml") return corvanetool::RunXml(argc, argv, 2);
  if (verb == "cache") return corvanetool::RunCache(argc, argv, 2);
  if (verb == "watch") return corvanetool::RunWatch(argc, argv, 2);
  if (verb == "relay") return corvanetool::RunRelay(argc, argv, 2);
  if (verb == "queue") return corvanetool::RunQueue(argc, argv, 2);
  if (verb == "ftp") return corvanetool::RunFtp(argc, argv, 2);
  if (verb == "pop3") return corvanetool::RunPop3(argc, argv, 2);
  if (verb == "mail") return corvanetool::RunMail(argc, argv, 2);
  std::cerr << "corvane: unknown verb '" << verb << "' (see --help)\n";
  return 2;
}
