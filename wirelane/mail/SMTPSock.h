// SMTP client: builds one mail (header block, MIME body, attachments), sends it and keeps an outbox.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/CBuffer.h"
#include "common/KVMapImp.h"
#include "common/StringMap.h"
#include "wirelane/WirelaneExport.h"
#include "wirelane/sockets/SSLSocket.h"

class SChannel;

// Sends one mail message at a time to an SMTP server over a connection of its
// own (plain TCP, or TLS from the first byte when a certificate text is
// given). SendMail builds the header block and body, holds the dialogue
// (greeting, HELO, MAIL From, RCPT To, DATA, end of data, QUIT) and, when an
// outbox folder is set, queues an undelivered message there as one file;
// SendOutbox replays such a folder later.
//
// On the wire every line of the data phase ends in CR LF and lines starting
// with "." are doubled; CR or LF inside the subject, addresses, header values
// or attachment names never start a new line or command. Replies are read
// with bounds: a line longer than 4 KB or more than 100 continuation lines
// fail the step. Every send and receive gives up after the socket's time-out
// (120 s by default).
//
// Credentials (SetCredentials) make the client say EHLO, upgrade with
// STARTTLS when the server offers it, and authenticate with AUTH PLAIN or
// LOGIN; it never sends credentials over a plain connection. Without
// credentials the dialogue is HELO as above.
//
// Failures are logged through PrintError with the step's message; results are
// 0 for success and -1 for failure unless a function says otherwise.
//
// Not thread-safe: one thread uses an object at a time. Texts handed in are
// copied; texts returned belong to the object and stay valid until the next
// change of that item.
class WIRELANE_API SMTPSock : public SSLSocket {
 public:
  // sender: envelope sender (copied; may be null). server: "host[:port]"
  // (null: the sender's domain, port 25). from: display form of the sender
  // for the "From:" header (ignored when empty). certificate: when given the
  // connection is TLS from its first byte (see SSLSocket). outbox: folder that
  // receives undelivered messages (may be null).
  SMTPSock(const char* sender = nullptr, const char* server = nullptr, const char* from = nullptr,
           const char* certificate = nullptr, const char* outbox = nullptr);
  // Clear, then closes the connection.
  ~SMTPSock() override;

  // Builds and sends one message to the addresses of to, cc and bcc (lists
  // separated by blanks, commas or semicolons; bcc addresses get no header
  // line). body is the message text (may be null). Returns 0 when the server
  // accepted the message, -1 otherwise; with an outbox folder a failed message
  // (not an unbuildable one, such as one with an unreadable attachment) is
  // queued there and -1 is still returned.
  virtual int SendMail(const char* subject, const char* to, const char* cc, const char* bcc,
                       const char* body);
  // Appends a header line (name: value) or a control entry ("AnonymousSender",
  // "AnonymousReceiver", "Content-Type", "Content-Transfer-Encoding" with
  // "base64" or "quoted-printable"). A second entry of the same name is kept
  // beside the first. Null name or value: nothing happens.
  virtual void AddHeader(const char* name, const char* value);

  // Sends the contents of the file at path as the body. -1 when the file
  // cannot be read (or is empty), else the result of SendMail.
  int SendFile(const char* subject, const char* to, const char* cc, const char* bcc,
               const char* path);
  // Adds the files of a list separated by "&", "|" or ";" as attachments,
  // each with contentType (null or empty: the type of its file name).
  void AddAttach(const char* files, const char* contentType);
  // Adds the one file at path (not split) as an attachment shown under name
  // (null or empty: the file's own name), with contentType (null or empty:
  // the type of the shown name).
  void AddAttachment(const char* path, const char* name, const char* contentType);
  // Replaces the sender; without a known server the server becomes the
  // address's domain (port 25).
  void SetSenderAddress(const char* address);
  // Forgets recipients, sender, header entries, attachments, the built body,
  // the outbox folder and credentials; server, port and from text stay.
  void Clear();
  // First value stored under name among the header entries, or null.
  char* GetHeader(const char* name);
  // The header entries (null until the first AddHeader). Owned by the object.
  KVMapImp<StringMap>* GetHeader();
  // Writes one outbox file into dir: the first line "0000 sender=...&
  // recipients=..." (addresses percent-encoded where "%", "+", "&", "=" or
  // control characters would be misread), then header and body; CR LF line
  // ends on disk. The file appears whole or not at all (temporary file,
  // flushed, renamed). False, logged, when it cannot be written.
  bool PutOutbox(const char* dir, const char* header, const char* body);
  // Replays every file of dir (names starting with "." are skipped): a sent
  // file is deleted; a failed one gets its try count raised, and after
  // maxTries failures it is sent to postmaster (through this client's server)
  // as "Undeliverable Mail" and deleted when that succeeds. Leaves the client
  // without sender and recipients. Always returns true.
  bool SendOutbox(const char* dir, const char* postmaster, int maxTries);

  // Replaces server and port by "host[:port]" (read as the constructor reads
  // its server argument); null does nothing.
  void SetServerAddress(const char* server) {
    if (server != nullptr) SetServer(server);
  }
  // User name and password for AUTH (copied; null or empty user: none). The
  // password is never logged.
  void SetCredentials(const char* user, const char* password);
  // implicit true: the connection is TLS from its first byte ("smtps",
  // port 465), verified against the system's CAs plus caFile (PEM, may be
  // null) with the server's host name. Independent of the certificate text.
  // caFile alone also applies to STARTTLS upgrades.
  void SetTls(bool implicit, const char* caFile);
  // The server host and port this client connects to ("" and 25 when none).
  const char* GetServer() const { return server_.c_str(); }
  int GetPort() const { return port_; }
  // The envelope recipients built by the last SendMail, or null.
  const char* GetRecipients() const { return recipients_ ? recipients_->c_str() : nullptr; }
  // The sender address, or null.
  const char* GetSender() const { return sender_ ? sender_->c_str() : nullptr; }

  SMTPSock(const SMTPSock&) = delete;
  SMTPSock& operator=(const SMTPSock&) = delete;

 protected:
  // The envelope recipient list of to, cc and bcc (comments in parentheses and
  // single-quoted passages dropped), joined by ","; stored and returned.
  virtual char* BuildRecipients(const char* to, const char* cc, const char* bcc);
  // The header block (Date, From/Sender/Reply-to, Subject, To, Cc,
  // Mime-Version, Content-Type, the header entries, X-Mailer and the empty
  // line) into out; returns out's characters.
  virtual char* BuildHeader(const char* subject, const char* to, const char* cc, std::string& out);
  // Connects and runs the dialogue up to the server's 354 for DATA. 0 or -1.
  virtual int PrepareMessage(const char* sender, const char* recipients);
  // Connects to the server (closing an earlier connection first). 0 or -1.
  virtual int OpenConnection();
  // Reads one reply (all its lines) and returns its code, -1 on failure.
  virtual int GetResponseCode();
  // header (unless withoutHeader) and the MIME body into the message buffer;
  // returns the buffer's text.
  virtual char* BuildBody(const char* header, const char* body, bool withoutHeader);
  // Appends length bytes of text in the transfer encoding of the header
  // entries; returns the buffer's text.
  virtual char* EncodingContent(const char* text, int length);
  // Sends message as the data phase and reads the server's verdict. 0 or -1.
  virtual int SendEditData(char* message);
  // Writes message with CR LF line ends, dot-stuffing and the end-of-data
  // line. 0 or -1.
  virtual int SendTransFormData(char* message);
  // QUIT; 0 when the server answers 221.
  virtual int LogOff();
  // Through the TLS channel of STARTTLS or implicit TLS when one is open,
  // else as the TLS socket base does.
  int WriteData(unsigned int descriptor, const char* data, unsigned int length) override;
  int ReadData(unsigned int descriptor, char* buffer, unsigned int size) override;
  // One character in quoted-printable form into out (at most 6 bytes with the
  // NUL), keeping the caller's line length.
  void ConvertToQuotedPrintable(char character, int* lineLength, char* out);

 private:
  bool SendCommand(const std::string& command);
  int Greet();
  int StartTls();
  int Authenticate();
  bool AttachmentsReadable();
  void SetServer(const char* server);
  void ServerFromAddress(const char* address);
  bool ReplayFile(const std::string& dir, const std::string& name, const char* postmaster,
                  int maxTries);

  bool OpenTlsChannel();

  std::unique_ptr<SChannel> tls_;
  bool implicit_tls_ = false;
  std::string ca_file_;
  std::string server_;
  int port_ = 25;
  std::optional<std::string> sender_;
  std::optional<std::string> from_;
  std::optional<std::string> recipients_;
  std::optional<std::string> outbox_;
  std::optional<std::string> certificate_text_;
  std::unique_ptr<KVMapImp<StringMap>> headers_;
  std::unique_ptr<KVMapImp<StringMap>> attachments_;
  std::map<int, std::string> attachment_names_;  // slot of attachments_ -> shown name
  std::unique_ptr<CBuffer> message_;
  std::string user_;
  std::string password_;
  std::string boundary_;  // "--" + digits + "\n"
  std::string first_part_type_;
  std::string last_reply_;
  std::string extensions_;  // EHLO reply lines, upper case
  char local_host_[200] = {};
};
