// CPop3Client: the connection, the commands and the reading of their replies.
#include "wirelane/mail/Pop3Client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/NoCase.h"
#include "common/TextFunctions.h"
#include "sealvault/Debug.h"
#include "wirelane/sockets/SSPSocket.h"

namespace {

constexpr const char* kTag = "pop3client";
// Only Connect's USER and PASS lines can reach this limit. The snprintf commands are cut to 2047
// bytes by their buffers.
constexpr std::size_t kCommandSize = 2048;
constexpr int kPlainPort = 110;
constexpr int kSecurePort = 995;
// Slack above an announced size: line ends and dot-stuffing the count may leave out.
constexpr std::size_t kAnnouncedSlack = 64 * 1024;

// The error text that leads a "-ERR" reply, by step.
constexpr const char* kStepErrors[] = {
    "Bad Connection, ",
    "Bad User Name, ",
    "Bad Password Name, ",
    "Error occured during QUIT, ",
    "Error occured during DELE, ",
    "Error occured during RSET, ",
    "Error occured during STAT, ",
    "Error occured during NOOP, ",
    "Error occured during LIST, ",
    "Error occured during RETR, ",
    "Error occured during TOP, ",
    "Error occured during LIST, ",
};

// The table is indexed by the step value itself. Any step outside it gets an empty prefix.
const char* StepError(int step) {
  return step >= 0 && step < static_cast<int>(std::size(kStepErrors)) ? kStepErrors[step] : "";
}

// A text shorter than the prefix never matches.
bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         corvane::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

std::string WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

// Only a lone "." line ends a reply; a dot-stuffed ".." line does not.
bool IsTerminator(std::string_view line) { return line == ".\r\n" || line == ".\n"; }

}  // namespace

// The line buffer is sized for kMaxMessageLine, the largest limit ReadReplyLine is given.
// kMaxStatusLine must therefore not exceed it.
CPop3Client::CPop3Client(const char* baseDirectory)
    : m_pSocket(std::make_unique<CSocket>()),
      m_strBaseDir(baseDirectory != nullptr && *baseDirectory != '\0' ? baseDirectory : "."),
      // Uninitialised: only the bytes lines take are ever touched.
      m_lineBuffer(new char[kMaxMessageLine + 3]) {}

CPop3Client::~CPop3Client() {
  if (m_pSocket) m_pSocket->Close();
  if (m_pDataFile != nullptr) std::fclose(m_pDataFile);
}

// A size of 0 or less returns 0 without touching the socket.
int CPop3Client::Read(char* buffer, int size) {
  return size > 0 ? m_pSocket->Read(buffer, static_cast<unsigned>(size)) : 0;
}

int CPop3Client::Write(const char* data, int length) {
  return length > 0 ? m_pSocket->Write(data, static_cast<unsigned>(length)) : 0;
}

void CPop3Client::SetSocketProperty(const char* name, const char* value) {
  if (name != nullptr && value != nullptr) m_properties[name] = value;
}

// Separators and control bytes become '_', then the first dot of each ".." is replaced until none
// is left. For example, "a/../b" becomes "a_.._b" and then "a__._b".
std::string CPop3Client::SafeName(const char* text) const {
  std::string name = text != nullptr ? text : "";
  for (char& c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  for (std::size_t at; (at = name.find("..")) != std::string::npos;) name[at] = '_';
  return name;
}

// The order is: check the arguments, build a fresh plain or TLS socket carrying m_properties, set
// timeouts, connect, read the greeting, send USER then PASS. Only after a successful login are the
// data and index names set.
bool CPop3Client::Connect(const char* server, int port, const char* user, const char* password) {
  Debug d("CPop3Client::Connect");
  m_error.Clear();
  if (server == nullptr || *server == '\0') {
    m_error = "Server cannot be connected";
    d.logerror(kTag, __LINE__, "CPop3Client::Connect - no mail server given.\n");
    return false;
  }
  if (user == nullptr || password == nullptr || HasLineBreak(user) || HasLineBreak(password)) {
    // A line break would end the command early and send the rest as one of its own.
    m_error = "Bad User Name, the user name or password is missing or holds a line break";
    d.logerror(kTag, __LINE__,
               "CPop3Client::Connect - Could not login to mail server with name %s.\n",
               user != nullptr ? SafeName(user).c_str() : "(none)");
    return false;
  }
  // A port of 0 or less selects 995 with m_bSecure and 110 without it.
  if (port <= 0) port = m_bSecure ? kSecurePort : kPlainPort;
  if (m_pSocket) m_pSocket->Close();
  if (m_bSecure)
    m_pSocket =
        std::make_unique<SSPSocket>(CSocket::kNoDescriptor, nullptr, nullptr, &m_properties);
  else
    m_pSocket = std::make_unique<CSocket>(CSocket::kNoDescriptor, nullptr, &m_properties);
  // A timeout of 0 seconds or less passes 0 for both directions.
  const int limit_ms = m_nTimeoutSeconds > 0 ? m_nTimeoutSeconds * 1000 : 0;
  m_pSocket->SetTimeOut(SO_RCVTIMEO, limit_ms);
  m_pSocket->SetTimeOut(SO_SNDTIMEO, limit_ms);
  if (m_pSocket->Connect(server, port) < 0) {
    m_error = "Server cannot be connected";
    d.tracing("Error connecting to mail server : %s.\n", server);
    return false;
  }
  // A refused or unread greeting closes the socket. A refused USER or PASS returns with it still
  // open.
  if (!CheckResponse(kGreeting)) {
    d.logerror(kTag, __LINE__, "CPop3Client::Connect - Unable to connect to mail server : %s.\n",
               server);
    m_pSocket->Close();
    return false;
  }
  const std::string user_command = std::string("USER ") + user + "\r\n";
  const std::string pass_command = std::string("PASS ") + password + "\r\n";
  if (!SendCommand(user_command.c_str(), kUser) || !SendCommand(pass_command.c_str(), kPass)) {
    d.logerror(kTag, __LINE__,
               "CPop3Client::Connect - Could not login to mail server with name %s.\n",
               SafeName(user).c_str());
    return false;
  }
  // For example, base "." with user "bob" and server "mail.host" gives "./Data/bob.mail.host.dat"
  // and ".ndx". fopen does not create the Data directory.
  const std::string stem = m_strBaseDir + "/Data/" + SafeName(user) + "." + SafeName(server);
  m_strDataFile = stem + ".dat";
  m_strIndexFile = stem + ".ndx";
  return true;
}

bool CPop3Client::Disconnect() {
  // The socket is closed only when the server accepts QUIT.
  if (!SendCommand("QUIT \r\n", kQuit)) return false;
  m_pSocket->Close();
  return true;
}

bool CPop3Client::Delete(unsigned number) {
  char command[kCommandSize];
  std::snprintf(command, sizeof command, "DELE %d\r\n", static_cast<int>(number));
  if (!SendCommand(command, kDele)) return false;
  DeleteIndex(number);
  return true;
}

bool CPop3Client::Reset() { return SendCommand("RSET \r\n", kRset); }
bool CPop3Client::Statistics() { return SendCommand("STAT \r\n", kStat); }
bool CPop3Client::Noop() { return SendCommand("NOOP  \r\n", kNoop); }
bool CPop3Client::List() { return SendCommand("LIST  \r\n", kList); }
bool CPop3Client::UIDL() { return SendCommand("UIDL  \r\n", kUidl); }

// The data file exists only after a login has set its name, and it is opened in append mode. It is
// closed again whatever the result, so m_pDataFile is set only while the RETR reply is read.
bool CPop3Client::Retrieve(int number) {
  m_nCurrent = number;
  if (!m_strDataFile.empty()) {
    m_pDataFile = std::fopen(m_strDataFile.c_str(), "ab");
    if (m_pDataFile == nullptr) {
      m_error = "Error opening output file";
      Debug d("CPop3Client::Retrieve");
      d.logerror(kTag, __LINE__, "CPop3Client::Retrieve - cannot open %s: %s.\n",
                 m_strDataFile.c_str(), std::strerror(errno));
      return false;
    }
  }
  char command[kCommandSize];
  std::snprintf(command, sizeof command, "RETR %d\r\n", number);
  const bool result = SendCommand(command, kRetr);
  if (m_pDataFile != nullptr) std::fclose(m_pDataFile);
  m_pDataFile = nullptr;
  return result;
}

// TOP never opens the data file, so its reply is parsed but never saved.
bool CPop3Client::GetTop(int number, int lines) {
  m_nCurrent = number;
  char command[kCommandSize];
  std::snprintf(command, sizeof command, "TOP %d %d\r\n", number, lines);
  return SendCommand(command, kTop);
}

// Any earlier error is cleared first. The command must fit, the socket must be open, and the write
// must be whole before the reply is read.
bool CPop3Client::SendCommand(const char* command, int step) {
  m_error.Clear();
  const std::size_t length = std::strlen(command);
  if (length >= kCommandSize) {
    m_error = StepError(step);
    m_error += "the command does not fit in 2048 bytes";
    Debug d("CPop3Client::SendCommand");
    d.logerror(kTag, __LINE__, "CPop3Client::SendCommand - command of %zu bytes refused.\n",
               length);
    return false;
  }
  if (!m_pSocket->IsOpen() ||
      Write(command, static_cast<int>(length)) != static_cast<int>(length)) {
    m_error = "Error writing to socket. ";
    Debug d("CPop3Client::SendCommand");
    d.logerror(
        kTag, __LINE__,
        "CPop3Client::SendCommand - Error writing to socket while talking to mail server.\n");
    return false;
  }
  return CheckResponse(step);
}

// Results: the stored length with m_line viewing the shared buffer, 0 when a read fails, or -1
// after closing the socket for a line that is too long. m_line stays valid only until the next
// call. With a limit of 4096, the capacity is 4099.
long CPop3Client::ReadReplyLine(std::size_t limit) {
  // The line, its CR LF and the terminator fit; a line that fills the
  // buffer is longer than limit.
  char* buffer = m_lineBuffer.get();
  const std::size_t capacity = limit + 3;
  std::size_t stored = 0;
  // Cleared first so that a failed read leaves no stale view behind.
  m_line = {};
  for (;;) {
    const int count =
        m_pSocket->ReadLine(buffer + stored, static_cast<unsigned>(capacity - stored));
    if (count <= 0) return 0;
    stored += static_cast<std::size_t>(count);
    if (buffer[stored - 1] == '\n') {
      m_line = std::string_view(buffer, stored);
      return static_cast<long>(stored);
    }
    // A piece that fills the buffer without a '\n' means the line is too long. The rest of it
    // cannot be skipped safely, so the connection is dropped.
    if (stored >= capacity - 1) {
      m_pSocket->Close();
      return -1;
    }
    // A NUL byte (dropped) ended the piece early: the line goes on.
  }
}

// Closing matters here: the unread rest of an oversized reply would otherwise be read as the
// replies to later commands.
bool CPop3Client::FailReply(const char* reason) {
  m_error = reason;
  Debug d("CPop3Client::ReadSocket");
  d.logerror(kTag, __LINE__, "CPop3Client::ReadSocket - %s; connection closed.\n", reason);
  m_pSocket->Close();
  return false;
}

// Any first line not starting with "-ERR" counts as success. After "-ERR", m_error holds the
// step's prefix followed by the server's text without its line end.
bool CPop3Client::CheckResponse(int step) {
  Debug d("CPop3Client::CheckResponse");
  const long count = ReadReplyLine(kMaxStatusLine);
  if (count < 0) {
    m_error = "Error reading from socket. The reply line is longer than 4096 bytes";
    d.logerror(kTag, __LINE__,
               "CPop3Client::CheckResponse - reply line longer than 4096 bytes; connection "
               "closed.\n");
    return false;
  }
  if (count == 0) {
    m_error = "Error reading from socket. ";
    d.logerror(kTag, __LINE__, "CPop3Client::CheckResponse - Error reading from socket.\n");
    return false;
  }
  if (StartsNoCase(m_line, "-ERR")) {
    m_error = StepError(step);
    m_error += WithoutLineEnd(m_line).c_str();
    if (step == kGreeting)
      d.logerror(kTag, __LINE__, "CPop3Client::CheckResponse - Server response: Bad Connection.\n");
    else if (step == kUser)
      d.logerror(kTag, __LINE__, "CPop3Client::CheckResponse - Server response: Bad user name.\n");
    else if (step == kPass)
      d.logerror(kTag, __LINE__,
                 "CPop3Client::CheckResponse - Server response: Incorrect password.\n");
    return false;
  }
  // For "+OK 2 320", the second and third words give a mail count of 2 and a total size of 320. A
  // missing word gives 0.
  if (step == kStat) {
    std::string word;
    const char* at = SplitToken(m_line.data(), word, " \t", true);
    at = SplitToken(at, word, " \t", true);
    m_nMailCount = at != nullptr ? std::atoi(word.c_str()) : 0;
    at = SplitToken(at, word, " \t", true);
    m_nTotalSize = at != nullptr ? std::atoi(word.c_str()) : 0;
  }
  // Every step from kList through kUidl has a multi-line body. ReadSocket reads it, starting from
  // the status line still in m_line.
  if (step >= kList && step <= kUidl) {
    if (!ReadSocket(nullptr, 0, step)) {
      m_error += WithoutLineEnd(m_line).c_str();
      return false;
    }
  }
  return true;
}

// A listing line starts with its 1-based message number. An entry already known at that index is
// parsed again in place; otherwise a new entry numbered -1 is appended. last records which entry
// gets the terminator line.
void CPop3Client::ParseListing(int step, bool inHeader, PopMessage*& last) {
  const int number = std::atoi(m_line.data());
  PopMessage* listed = number > 0 ? m_messages.Get(static_cast<unsigned>(number - 1)) : nullptr;
  if (listed == nullptr) {
    auto fresh = std::make_unique<PopMessage>(-1);
    fresh->Parse(m_line.data(), step, inHeader);
    listed = fresh.get();
    m_messages.Add(fresh.release());
  } else {
    listed->Parse(m_line.data(), step, inHeader);
  }
  last = listed;
}

// On entry, m_line holds the "+OK" status line, and the loop handles that line first. It is saved
// with the reply and parsed, which is why a known message is first told to expect its status line
// again.
bool CPop3Client::ReadSocket(char* /*line*/, int /*size*/, int step) {
  Debug d("CPop3Client::ReadSocket");
  const bool message_reply = step == kRetr || step == kTop;
  std::unique_ptr<PopMessage> fresh;
  PopMessage* target = nullptr;
  if (message_reply) {
    target = m_nCurrent > 0 ? m_messages.Get(static_cast<unsigned>(m_nCurrent - 1)) : nullptr;
    if (target == nullptr) {
      fresh = std::make_unique<PopMessage>(m_nCurrent);
      target = fresh.get();
    } else {
      target->ExpectStatus();
    }
  }
  // A message may not pass the client's cap, nor be far larger than its
  // status line announces ("+OK 1200 octets").
  std::size_t allowed = m_nMaxMessageSize;
  // The test announced < allowed / 2 also keeps announced * 2 from overflowing. For example, with
  // a cap of 1,000,000, "+OK 1200 octets" allows min(1,000,000, 2,400 + 65,536) = 67,936 bytes. A
  // larger announcement leaves the cap as it is.
  if (message_reply) {
    const char* count = m_line.size() > 3 ? m_line.data() + 3 : "";
    while (*count == ' ') ++count;
    if (*count >= '0' && *count <= '9') {
      const std::size_t announced = std::strtoull(count, nullptr, 10);
      if (announced < allowed / 2) allowed = std::min(allowed, announced * 2 + kAnnouncedSlack);
    }
  }
  // Saving needs both m_bSave and an open data file, which only Retrieve after a login provides.
  const bool saving = m_bSave && m_pDataFile != nullptr;
  std::string reply;
  bool in_header = true;
  bool result = false;
  std::size_t total = 0;
  unsigned lines = 0;
  PopMessage* last = target;
  for (;;) {
    // The first empty line ends the header part, which stays ended for the rest of the reply.
    if (in_header && (m_line[0] == '\r' || m_line[0] == '\n')) in_header = false;
    if (saving) reply += m_line;
    if (IsTerminator(m_line)) {
      if (last != nullptr) last->Parse(m_line.data(), step, in_header);
      result = true;
      break;
    }
    if (message_reply) {
      d.tracing("PopMsg: %s", m_line.data());
      target->Parse(m_line.data(), step, in_header);
    } else {
      ParseListing(step, in_header, last);
    }
    // The total counts every line with its line end, the status line included.
    total += m_line.size();
    if (message_reply && total > allowed) {
      FailReply(("the message passed " + std::to_string(allowed) + " bytes").c_str());
      break;
    }
    if (!message_reply && ++lines > kMaxListingLines) {
      FailReply("the listing passed 1000000 lines");
      break;
    }
    // Message lines may be up to kMaxMessageLine long; status and listing lines keep
    // kMaxStatusLine.
    const long count = ReadReplyLine(message_reply ? kMaxMessageLine : kMaxStatusLine);
    if (count < 0) {
      m_error = "Error reading from socket! A reply line is too long";
      d.logerror(kTag, __LINE__,
                 "CPop3Client::ReadSocket - a reply line passed %zu bytes; connection closed.\n",
                 message_reply ? kMaxMessageLine : kMaxStatusLine);
      break;
    }
    if (count == 0) {
      m_error = "Error reading from socket!";
      d.logerror(kTag, __LINE__,
                 "CPop3Client::ReadSocket - Error reading from socket while talking to mail "
                 "server.\n");
      m_pSocket->Close();
      break;
    }
  }
  // A new message is kept even when reading stopped early, holding the lines parsed so far.
  if (fresh) m_messages.Add(fresh.release());
  // The file is written only after the terminator arrives, so a broken connection saves nothing.
  if (result && saving && !AppendToDataFile(reply)) result = false;
  return result;
}

bool CPop3Client::AppendToDataFile(const std::string& reply) {
  // One write of the whole reply; a write that fails is cut off again, so
  // the file never holds half a message.
  std::fflush(m_pDataFile);
  // The start offset is taken after flushing, so that a failed write can be truncated back to it.
  const long start = std::ftell(m_pDataFile);
  if (std::fwrite(reply.data(), 1, reply.size(), m_pDataFile) == reply.size() &&
      std::fflush(m_pDataFile) == 0)
    return true;
  // errno is kept because ftruncate may change it before the log line reports it.
  const int reason = errno;
  if (start >= 0 && ::ftruncate(::fileno(m_pDataFile), start) != 0) {
    // Nothing more can be done; the log line below names the file.
  }
  errno = reason;
  m_error = "Error writing output file";
  Debug d("CPop3Client::ReadSocket");
  d.logerror(kTag, __LINE__, "CPop3Client::ReadSocket - cannot write %s: %s.\n",
             m_strDataFile.c_str(), std::strerror(errno));
  return false;
}

// The pointer refers to m_error's own buffer and changes with the next command.
char* CPop3Client::GetErrorMessage() { return const_cast<char*>(m_error.GetBuffer()); }
