// SMTPSock: configuration, recipients and the SMTP dialogue of one message.
#include "wirelane/mail/SMTPSock.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/FileFunctions.h"
#include "common/MediaTypes.h"
#include "common/TextFunctions.h"
#include "sealvault/Debug.h"
#include "sealvault/SChannel.h"
#include "wirelane/mail/SmtpTextInternal.h"

namespace {

constexpr char kLogTag[] = "SMTPSock";
// RFC 5321 4.5.3.1: a reply line is at most 512 octets; 4 KB leaves room for
// servers that say more, while a hostile one cannot fill memory.
constexpr unsigned kReplyLineLimit = 4096;
// GetResponseCode reads at most this many lines plus one for a single reply. A server that keeps
// sending continuation lines therefore cannot keep the client reading without end.
constexpr int kContinuationLimit = 100;
// RFC 5321 4.5.3.1.4: a command line is at most 512 octets with its CR LF.
constexpr std::size_t kCommandLimit = 512;

// Cleans one address list: comments in parentheses and single-quoted passages
// are dropped with their delimiters; skip_blanks drops blanks at each step.
std::string CleanList(const char* list, bool skip_blanks) {
  std::string out;
  const char* p = list;
  while (*p != '\0') {
    if (skip_blanks) {
      while (*p == ' ') ++p;
      if (*p == '\0') break;
    }
    if (*p == '(') {
      const char* close = std::strchr(p, ')');
      // An unclosed comment drops the rest of the list.
      p = close != nullptr ? close + 1 : p + std::strlen(p);
    }
    if (*p == '\'') {
      const char* close = std::strchr(p + 1, '\'');
      p = close != nullptr ? close + 1 : p + std::strlen(p);
    }
    if (*p == '\0') break;
    out += *p++;
  }
  return out;
}

bool IsAddressSeparator(char c) {
  return c == ' ' || c == ';' || c == ',' || c == '\n' || c == '\t' || c == '\r';
}

}  // namespace

// An explicit server wins. Otherwise the server comes from the domain of the sender address. An
// empty from is ignored.
SMTPSock::SMTPSock(const char* sender, const char* server, const char* from,
                   const char* certificate, const char* outbox)
    : SSLSocket(kNoDescriptor, certificate) {
  if (sender != nullptr) sender_ = sender;
  if (from != nullptr && *from != '\0') from_ = from;
  if (outbox != nullptr) outbox_ = outbox;
  if (certificate != nullptr) certificate_text_ = certificate;
  if (server != nullptr)
    SetServer(server);
  else if (sender != nullptr)
    ServerFromAddress(sender);
}

// Clear also zeroes the password bytes. The TLS channel is released before Close, the same order
// OpenConnection uses.
SMTPSock::~SMTPSock() {
  Clear();
  tls_.reset();
  Close();
}

// Leading blanks are dropped and everything after the first colon run is the port.
// "mail.x.org:587" gives port 587, "host::2525" gives 2525, "host:" or "host" gives 25, and
// "host:abc" gives 0.
void SMTPSock::SetServer(const char* server) {
  const char* p = server;
  while (*p == ' ' || *p == '\t') ++p;
  const char* colon = std::strchr(p, ':');
  server_.assign(p, colon != nullptr ? static_cast<std::size_t>(colon - p) : std::strlen(p));
  port_ = 25;
  if (colon != nullptr) {
    while (*colon == ':') ++colon;
    if (*colon != '\0') port_ = std::isdigit(static_cast<unsigned char>(*colon)) ? std::atoi(colon) : 0;
  }
}

void SMTPSock::ServerFromAddress(const char* address) {
  const char* at = std::strchr(address, '@');
  if (at == nullptr) return;
  ++at;
  server_.assign(at, std::strcspn(at, "> ,;"));
  port_ = 25;
}

void SMTPSock::SetSenderAddress(const char* address) {
  if (address == nullptr) {
    sender_.reset();
    return;
  }
  sender_ = address;
  // The sender's domain is used only when no server is set, so a server named earlier is kept.
  if (server_.empty()) ServerFromAddress(address);
}

void SMTPSock::SetCredentials(const char* user, const char* password) {
  user_ = user != nullptr ? user : "";
  password_ = password != nullptr ? password : "";
}

void SMTPSock::SetTls(bool implicit, const char* caFile) {
  implicit_tls_ = implicit;
  ca_file_ = caFile != nullptr ? caFile : "";
}

// Clear empties the per-message data and credentials, including the outbox. Server, port, TLS
// settings and from_ are kept.
void SMTPSock::Clear() {
  recipients_.reset();
  sender_.reset();
  headers_.reset();
  attachments_.reset();
  attachment_names_.clear();
  message_.reset();
  outbox_.reset();
  user_.clear();
  // Overwrite the password's bytes before releasing them.
  std::fill(password_.begin(), password_.end(), '\0');
  password_.clear();
}

void SMTPSock::AddHeader(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return;
  if (!headers_) headers_ = std::make_unique<KVMapImp<StringMap>>();
  headers_->Add(name, value);
}

char* SMTPSock::GetHeader(const char* name) {
  if (!headers_ || name == nullptr) return nullptr;
  return const_cast<char*>(headers_->Get(name));
}

KVMapImp<StringMap>* SMTPSock::GetHeader() { return headers_.get(); }

void SMTPSock::AddAttach(const char* files, const char* contentType) {
  if (!attachments_) attachments_ = std::make_unique<KVMapImp<StringMap>>();
  std::string path;
  const char* rest = files != nullptr ? files : "";
  // The loop runs at least once, so an empty or null files still adds one entry with an empty
  // path. Each path is stored under its content type, the type being the key.
  do {
    path.clear();
    rest = SplitToken(rest, path, "&|;", true);
    const char* type =
        contentType != nullptr && *contentType != '\0' ? contentType : GetContentType(path.c_str());
    // The map needs a non-empty key; a type listed as empty falls back to bytes.
    if (*type == '\0') type = "application/octet-stream";
    attachments_->Add(type, path.c_str());
  } while (rest != nullptr && *rest != '\0');
}

void SMTPSock::AddAttachment(const char* path, const char* name, const char* contentType) {
  if (!attachments_) attachments_ = std::make_unique<KVMapImp<StringMap>>();
  const bool named = name != nullptr && *name != '\0';
  const char* type = contentType != nullptr && *contentType != '\0'
                         ? contentType
                         : GetContentType(named ? name : path);
  if (type == nullptr || *type == '\0') type = "application/octet-stream";
  const int slot = attachments_->Add(type, path != nullptr ? path : "");
  // The name is stored under the slot that Add returned, so names line up with positions in the
  // attachment map. A negative slot stores no name.
  if (slot >= 0 && named) attachment_names_[slot] = name;
}

char* SMTPSock::BuildRecipients(const char* to, const char* cc, const char* bcc) {
  std::string list = CleanList(to != nullptr ? to : "", false);
  for (const char* more : {cc, bcc}) {
    if (more == nullptr || *more == '\0') continue;
    list += ",";
    list += CleanList(more, true);
  }
  recipients_ = std::move(list);
  return recipients_->data();
}

bool SMTPSock::SendCommand(const std::string& command) {
  Debug d("SMTPSock::SendCommand");
  // An over-long command is refused whole rather than cut, and nothing is written.
  if (command.size() > kCommandLimit) {
    d.logerror(kLogTag, __LINE__, "SMTP command of %zu bytes is longer than %zu; not sent\n",
               command.size(), kCommandLimit);
    return false;
  }
  // Success needs Write to report every byte as sent.
  return Write(command.data(), static_cast<unsigned>(command.size())) ==
         static_cast<int>(command.size());
}

int SMTPSock::GetResponseCode() {
  Debug d("SMTPSock::GetResponseCode");
  last_reply_.clear();
  // Two bytes beyond the limit leave room for the CR LF.
  std::string line(kReplyLineLimit + 2, '\0');
  for (int count = 0; count <= kContinuationLimit; ++count) {
    const int got = CSocket::ReadLine(line.data(), static_cast<unsigned>(line.size()));
    if (got <= 0) return -1;
    const std::string text(line.data(), static_cast<std::size_t>(got));
    // A line that does not end in LF did not fit, and the whole reply is refused.
    if (text.back() != '\n') {
      d.logerror(kLogTag, __LINE__, "SMTP reply line longer than %u bytes\n", kReplyLineLimit);
      return -1;
    }
    d.print("RESP: %s\n", smtptext::WithoutLineEnd(text).c_str());
    last_reply_ += text;
    // "250-SIZE" continues the reply, and "250 OK" ends it with 250. A line shorter than four
    // bytes also ends it. last_reply_ keeps every line read.
    if (text.size() < 4 || text[3] != '-') return std::atoi(text.c_str());
  }
  d.logerror(kLogTag, __LINE__, "SMTP reply with more than %d continuation lines\n",
             kContinuationLimit);
  return -1;
}

int SMTPSock::OpenConnection() {
  // A connection left from an earlier message is ended before the next one.
  tls_.reset();
  Close();
  if (Connect(server_.c_str(), port_) < 0) {
    SetErrString(nullptr);
    PrintError("Unable to connect to %s, %s\n", server_.c_str(), GetErrString(true));
    return -1;
  }
  // With implicit TLS, the handshake happens right after connecting, before the 220 greeting is
  // read.
  if (implicit_tls_ && !OpenTlsChannel()) {
    PrintError("Unable to connect to %s, %s\n", server_.c_str(), "TLS handshake failed");
    return -1;
  }
  const int named = gethostname(local_host_, sizeof local_host_);
  // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
  local_host_[sizeof local_host_ - 1] = '\0';
  if (named != 0) {
    PrintError("gethostname : %d\n", named);
    return -1;
  }
  return 0;
}

int SMTPSock::PrepareMessage(const char* sender, const char* recipients) {
  // The steps run in order: connect, 220, Greet, MAIL 250, RCPT 250 per address, DATA 354. Any
  // failure returns -1 without QUIT, and the connection stays open until the next OpenConnection
  // or destruction.
  if (OpenConnection() != 0) {
    PrintError("Couldn't connect to mail server.\n");
    return -1;
  }
  if (GetResponseCode() != 220) {
    PrintError("SMTP server error");
    return -1;
  }
  if (Greet() != 0) return -1;
  const std::string from = sender != nullptr ? sender : "";
  // An address with control characters is refused without being sent, since a CR LF in it would
  // end the command early.
  if (smtptext::HasControl(from) ||
      !SendCommand("MAIL From:<" + from + ">\r\n") || GetResponseCode() != 250) {
    PrintError(
        "The mail server doesn't like the sender name,\nhave you set your mail address "
        "correctly?");
    return -1;
  }
  const char* p = recipients != nullptr ? recipients : "";
  while (*p != '\0') {
    const char* end = p;
    while (*end != '\0' && !IsAddressSeparator(*end)) ++end;
    const std::string address(p, static_cast<std::size_t>(end - p));
    if (smtptext::HasControl(address) || !SendCommand("RCPT To: <" + address + ">\r\n") ||
        GetResponseCode() != 250) {
      PrintError("The mail server doesn't like the name %s.\nHave you set the 'To: ' field correctly?",
                 smtptext::Printable(address).c_str());
      return -1;
    }
    while (*end != '\0' && IsAddressSeparator(*end)) ++end;
    p = end;
  }
  if (!SendCommand("DATA\r\n") || GetResponseCode() != 354) {
    PrintError("Mail server error accepting message data");
    return -1;
  }
  return 0;
}

int SMTPSock::LogOff() {
  if (!SendCommand("QUIT\r\n")) return -1;
  // Only a 221 reply counts as a clean log-off.
  return GetResponseCode() == 221 ? 0 : -1;
}

int SMTPSock::SendEditData(char* message) {
  // SendTransFormData receives this copy, so the caller's text is not handed to it.
  std::string copy = message != nullptr ? message : "";
  if (SendTransFormData(copy.data()) != 0 || GetResponseCode() != 250) {
    PrintError("SMTPSock::SendEditData - Message not accepted by server");
    return -1;
  }
  return 0;
}

bool SMTPSock::AttachmentsReadable() {
  if (!attachments_) return true;
  for (unsigned i = 0; i < attachments_->GetCount(); ++i) {
    const char* path = attachments_->Get(i);
    if (path == nullptr) continue;
    std::ifstream file(path, std::ios::binary);
    // The first path that cannot be opened or is not found stops the check, before any connection
    // is made.
    if (!file || !FileExists(path)) {
      PrintError("SMTPSock::SendMail - Unable to read attachment %s\n",
                 smtptext::Printable(path).c_str());
      return false;
    }
  }
  return true;
}

int SMTPSock::SendMail(const char* subject, const char* to, const char* cc, const char* bcc,
                       const char* body) {
  Debug d("SMTPSock::SendMail");
  if (!AttachmentsReadable()) return -1;
  BuildRecipients(to, cc, bcc);
  std::string header;
  BuildHeader(subject, to, cc, header);
  const char* text = body != nullptr ? body : "";
  if (PrepareMessage(GetSender(), GetRecipients()) == 0) {
    // LogOff runs after the data whether or not the server accepted it, and its result is ignored.
    const int sent = SendEditData(BuildBody(header.c_str(), text, false));
    LogOff();
    if (sent == 0) return 0;
  }
  // When sending fails at any step, the message goes to the outbox if one is set, and the result
  // is still -1.
  if (outbox_) {
    const std::string without_header = BuildBody(header.c_str(), text, true);
    PutOutbox(outbox_->c_str(), header.c_str(), without_header.c_str());
  }
  return -1;
}

int SMTPSock::SendFile(const char* subject, const char* to, const char* cc, const char* bcc,
                       const char* path) {
  unsigned long size = 0;
  std::unique_ptr<char[]> contents(ReadWholeFile(path, &size));
  // A file that cannot be read fails before any connection or recipient handling.
  if (!contents) {
    PrintError("SMTPSock::SendFile - Unable to read %s\n", smtptext::Printable(path).c_str());
    return -1;
  }
  return SendMail(subject, to, cc, bcc, contents.get());
}
