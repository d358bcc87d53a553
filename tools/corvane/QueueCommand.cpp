// The "queue" verb over QueueSpool: ls, peek and rm on the spool folder of the message queues.
#include "QueueCommand.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "LibraryLog.h"
#include "lineholt/QueueSpool.h"

namespace corvanetool {

namespace {

// --help prints this whole text. The exit statuses it lists are the values Usage (2) and Failed
// (1) return.
constexpr const char* kQueueUsage =
    "Usage: corvane queue ls [--dir DIR] [QUEUE]\n"
    "       corvane queue peek [--dir DIR] [-i] QUEUE [ID]\n"
    "       corvane queue rm [--dir DIR] QUEUE ID... | --all QUEUE\n"
    "Reads the spool folder that 'corvane send --kind 3' and other message-queue\n"
    "senders write (one folder per queue, one file per message).\n"
    "  ls    without QUEUE: one line per queue: its message count and name;\n"
    "        with QUEUE: one line per message, oldest first: id, body bytes,\n"
    "        time stored (UTC), label (control bytes shown as \\xNN)\n"
    "  peek  writes the body of the oldest message (or of ID) to standard output;\n"
    "        -i first prints 'Id:', 'Label:' and 'Bytes:' lines and an empty line\n"
    "  rm    removes the messages named by their ids, or with --all every message\n"
    "  --dir DIR  the spool folder (default: $CORVANE_SPOOL, else\n"
    "             $XDG_STATE_HOME/corvane/queues, else ~/.local/state/corvane/queues)\n"
    "Exit status: 0 success, 1 the operation failed (no such message, an empty\n"
    "queue, a folder that cannot be read), 2 a bad command line.\n";

// Only --dir takes a value. The parser accepts -i and --all with any sub-verb, so RunQueue checks
// them against the sub-verb.
const std::vector<OptionSpec> kQueueOptions = {
    {0, "dir", true}, {'i', "include", false}, {0, "all", false}, {'h', "help", false}};

// A wrong command line: the message with a pointer to --help, and status 2. It returns the status
// so callers can write "return Usage(...)".
int Usage(const std::string& message) {
  std::cerr << "corvane queue: " << message << " (see --help)\n";
  return 2;
}

// An operation that failed: the message as given, without the --help pointer, and status 1.
int Failed(const std::string& message) {
  std::cerr << "corvane queue: " << message << "\n";
  return 1;
}

// Text for one output line: control bytes (tabs and line ends included) and
// backslashes escaped, so every message stays on one line.
std::string Shown(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through unchanged, so UTF-8 labels stay readable. A tab becomes
    // "\x09" and a backslash becomes "\x5C", so any "\x" in the output always begins an escape.
    if (byte < 0x20 || byte == 0x7F || byte == '\\') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string UtcTime(std::time_t time) {
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  char text[32];
  // Example: time 0 gives "1970-01-01T00:00:00Z", which is 20 characters, well inside the buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// operands[0] is the sub-verb "ls" itself. So one operand means no queue was named, and two mean a
// queue name follows.
int List(const QueueSpool& spool, const std::vector<std::string>& operands) {
  if (operands.size() > 2) return Usage("more than one queue given");
  std::vector<QueueSpool::Entry> entries;
  std::string why;
  if (operands.size() == 1) {
    // The same entries vector is refilled for each queue. A queue that cannot be listed stops the
    // listing with status 1, after the lines already printed.
    for (const std::string& queue : spool.Queues()) {
      if (!spool.List(queue.c_str(), entries, why)) return Failed(why);
      std::cout << entries.size() << "\t" << Shown(queue) << "\n";
    }
    return 0;
  }
  // The fields are tab-separated. The label goes through Shown, so a tab inside it cannot add a
  // column.
  if (!spool.List(operands[1].c_str(), entries, why)) return Failed(operands[1] + ": " + why);
  for (const QueueSpool::Entry& entry : entries)
    std::cout << entry.id << "\t" << entry.bytes << "\t" << UtcTime(entry.time) << "\t"
              << Shown(entry.label) << "\n";
  return 0;
}

int Peek(const QueueSpool& spool, const std::vector<std::string>& operands, bool include) {
  if (operands.size() < 2) return Usage("no queue given");
  if (operands.size() > 3) return Usage("more than one id given");
  const std::string& queue = operands[1];
  // Example: "peek q" gives operands {"peek","q"} and an empty id. "peek q 42" gives the id "42".
  std::string id = operands.size() == 3 ? operands[2] : "";
  std::string label, body, why;
  if (id.empty()) {
    // The oldest message's id, for -i.
    std::vector<QueueSpool::Entry> entries;
    if (!spool.List(queue.c_str(), entries, why)) return Failed(queue + ": " + why);
    if (entries.empty()) return Failed(queue + ": the queue is empty");
    id = entries.front().id;
  }
  // An id that no longer exists fails here with status 1. This includes one removed between the
  // List above and this call.
  if (!spool.Peek(queue.c_str(), id.c_str(), label, body, why))
    return Failed(queue + " " + id + ": " + why);
  if (include)
    std::cout << "Id: " << id << "\nLabel: " << Shown(label) << "\nBytes: " << body.size()
              << "\n\n";
  // write is used rather than <<, so a body holding NUL bytes goes out whole. No newline is added
  // after it.
  std::cout.write(body.data(), static_cast<std::streamsize>(body.size()));
  std::cout.flush();
  // The flush makes a failed write, such as a closed pipe or a full disk, show in the stream state
  // before the status is chosen.
  return std::cout ? 0 : Failed("cannot write the body");
}

int Remove(const QueueSpool& spool, const std::vector<std::string>& operands, bool all) {
  if (operands.size() < 2) return Usage("no queue given");
  const std::string& queue = operands[1];
  // Every operand after the queue name is taken as an id.
  std::vector<std::string> ids(operands.begin() + 2, operands.end());
  // Exactly one of --all and ids is required; both or neither is a usage error. Example: "rm q"
  // with no --all gives "no id given (or --all)".
  if (all == !ids.empty()) return Usage(all ? "--all and ids both given" : "no id given (or --all)");
  std::string why;
  if (all) {
    std::vector<QueueSpool::Entry> entries;
    if (!spool.List(queue.c_str(), entries, why)) return Failed(queue + ": " + why);
    // The ids are collected once, here. A message stored after this listing is left in place.
    for (const QueueSpool::Entry& entry : entries) ids.push_back(entry.id);
  }
  int status = 0;
  size_t removed = 0;
  // With --all, a message that is gone since the listing is not counted but is no error. Any other
  // failure prints a line and sets status 1, and the loop goes on to the next id.
  for (const std::string& id : ids) {
    if (spool.Remove(queue.c_str(), id.c_str(), why)) {
      ++removed;
    } else if (!(all && why == "no such message")) {  // taken by someone else meanwhile
      status = Failed(queue + " " + Shown(id) + ": " + why);
    }
  }
  // This line is printed even when removals failed. Example: 3 ids with one failure print "removed
  // 2 of 3 messages" and return 1.
  std::cout << "removed " << removed << " of " << ids.size() << " messages\n";
  return status;
}

}  // namespace

int RunQueue(int argc, char** argv, int first) {
  CommandLine line;
  // argv[first..argc) holds the words after "queue".
  if (!line.Parse(argc, argv, first, kQueueOptions)) return Usage(line.Error());
  if (line.Has("help")) {
    std::cout << kQueueUsage;
    return 0;
  }
  const std::vector<std::string>& operands = line.Operands();
  if (operands.empty()) return Usage("no sub-verb given (ls, peek or rm)");
  const std::string& sub = operands[0];
  // These checks run before any folder is read, so a misplaced option fails with status 2 and
  // changes nothing.
  if (sub != "peek" && line.Has("include")) return Usage("-i belongs to peek");
  if (sub != "rm" && line.Has("all")) return Usage("--all belongs to rm");
  const std::optional<std::string> dir = line.Value("dir");
  if (dir && dir->empty()) return Usage("--dir: empty folder name");
  LibraryLog log(true);  // damaged files are reported once, in the verb's own line
  // Without --dir the spool gets nullptr. It never gets an empty name, since --dir "" was refused
  // above.
  const QueueSpool spool(dir ? dir->c_str() : nullptr);
  if (sub == "ls") return List(spool, operands);
  if (sub == "peek") return Peek(spool, operands, line.Has("include"));
  if (sub == "rm") return Remove(spool, operands, line.Has("all"));
  // Reached only when the sub-verb is none of ls, peek or rm.
  return Usage("unknown sub-verb '" + sub + "' (ls, peek or rm)");
}

}  // namespace corvanetool
