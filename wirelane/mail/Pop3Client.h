// CPop3Client: reads a POP3 mailbox, fetching only unseen messages and keeping the related ones.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/CBuffer.h"
#include "common/CVector.h"
#include "wirelane/WirelaneExport.h"
#include "wirelane/mail/PopMessage.h"
#include "wirelane/sockets/CSocket.h"

// A POP3 client for a host that exchanges data by mail. It logs in (USER and
// PASS), lists the mailbox by unique id (UIDL), fetches the messages whose
// unique ids are not yet in its index file, appends their raw replies to its
// data file and keeps those whose header or body values match the caller's
// criteria (ReadMessage). Single commands (STAT, LIST, RETR, TOP, DELE, ...)
// are available too. Plain TCP by default (port 110); SetSecure(true) speaks
// TLS from the first byte (POP3S, port 995), verifying the server's
// certificate chain against the system's trusted CAs and its name.
//
// Files, under the base directory given at construction (its "Data" folder
// must exist): "Data/<user>.<server>.dat" collects the raw replies to RETR
// made by ReadMessage, each appended whole once it has been received;
// "Data/<user>.<server>.ndx" lists the unique ids already fetched, one a
// line. "/", "\", control characters and ".." in user or server names are
// replaced by "_" in these names.
//
// Limits against hostile servers (each failure closes the connection, sets
// the error text and is logged): status and listing lines up to 4 KB,
// message lines up to 1 MB, listings up to 1,000,000 lines, a message up to
// SetMaxMessageSize bytes (64 MB by default) and, when its status line
// announces its size, up to twice that size plus 64 KB. Every read waits at
// most the time-out (120 s by default, SetTimeout).
//
// Results: commands return false on failure with GetErrorMessage() saying
// why ("Error occured during RETR, -ERR no such message"). Texts and
// messages returned belong to the client and stay valid until the next
// listing, fetch, Clear or the client's destruction. Passwords are never
// logged. Not thread-safe: one thread uses a client at a time; two clients
// that share a base directory, user and server share the files without
// coordination.
class WIRELANE_API CPop3Client {
 public:
  // Reply steps, in the order of the command table.
  enum Step {
    kGreeting = 0,
    kUser,
    kPass,
    kQuit,
    kDele,
    kRset,
    kStat,
    kNoop,
    kList,
    kRetr,
    kTop,
    kUidl
  };
  static constexpr std::size_t kMaxStatusLine = 4096;
  static constexpr std::size_t kMaxMessageLine = 1u << 20;
  static constexpr unsigned kMaxListingLines = 1000000;
  static constexpr unsigned kDefaultMaxMessageSize = 64u << 20;

  // baseDirectory: where the "Data" folder lies (copied); null means ".".
  explicit CPop3Client(const char* baseDirectory);
  // Closes the connection and the data file; releases messages and index.
  virtual ~CPop3Client();
  CPop3Client(const CPop3Client&) = delete;
  CPop3Client& operator=(const CPop3Client&) = delete;

  // Connects to server (name or dotted address) and port (0 or less: 110,
  // or 995 when secure), reads the greeting and logs in. user and password
  // may not hold CR or LF. True when logged in; the data and index file paths
  // are then set.
  bool Connect(const char* server, int port, const char* user, const char* password);
  // QUIT; on success closes the connection (the server then applies DELE).
  bool Disconnect();
  // One command each; false with the error text set when the server answers
  // "-ERR", the reply cannot be read or is refused by a limit.
  bool Statistics();                   // STAT: sets mail count and total size
  bool List();                         // LIST: one listed message per line
  bool UIDL();                         // UIDL: one listed message per line
  bool Noop();                         // NOOP
  bool Reset();                        // RSET
  bool Retrieve(int number);           // RETR number; appended to the data file when saving
  bool GetTop(int number, int lines);  // TOP number lines
  bool Delete(unsigned number);        // DELE number; drops its unique id from the index

  // Header scan: TOP with lines for messages first up to last (numbered from
  // 1; last below 0 or past the mail count: all). Returns the listed count.
  unsigned ScanMessage(int first, int last, int lines);
  // Fetches the new messages first up to last - 1 (last below 0 or past the
  // listing: to the end), saving and indexing each, and keeps the related
  // ones (IsRelated) decoded. names ends with a null entry; values[i] lists
  // the accepted words for names[i] (separated by " ", ";" or "&"); null
  // names keep every new message. Returns the number kept, which then make
  // up the listed messages. A message that could not be fetched stays out of
  // the index (the next run tries it again) and leaves its error text.
  unsigned ReadMessage(int first, int last, char** names, char** values);
  // Loads messages first to last (from 1; last below 0: to the end) of a data
  // file. Returns the number loaded (0 when the file cannot be read).
  unsigned ReadFile(int first, int last, const char* path);
  // True when a value of the listed message at index (header first, then
  // body) contains one of the accepted words for its name (ignoring case);
  // with null names, true for every listed message.
  bool IsRelated(int index, char** names, char** values);

  unsigned GetMessageCount();
  // The listed message at slot index (owned by the client), or null.
  PopMessage* GetMessageA(unsigned index);
  char* GetValue(int index, const char* name);
  char* GetContent(int index);
  unsigned GetMessageSize(unsigned index);
  int GetTotalMailSize() { return m_nTotalSize; }
  unsigned GetMailCount() { return static_cast<unsigned>(m_nMailCount); }
  // The last error, or null.
  char* GetErrorMessage();

  // true: later Connect calls use TLS (SSPSocket). A socket property
  // "Insecure" = "1" (SetSocketProperty) skips the certificate check.
  void SetSecure(bool secure) { m_bSecure = secure; }
  bool IsSecure() const { return m_bSecure; }
  // A property for the sockets later Connect calls make (copied).
  void SetSocketProperty(const char* name, const char* value);
  // Seconds every send and receive may wait (0: no limit); applies from the
  // next Connect.
  void SetTimeout(int seconds) { m_nTimeoutSeconds = seconds; }
  // Largest message RETR or TOP accepts (bytes).
  void SetMaxMessageSize(unsigned bytes) { m_nMaxMessageSize = bytes; }
  // The save flag: replies to RETR go to the data file while it is set.
  void SetSave(bool save) { m_bSave = save; }
  // Paths set by Connect (empty before).
  const std::string& GetDataFilePath() const { return m_strDataFile; }
  const std::string& GetIndexFilePath() const { return m_strIndexFile; }

 protected:
  // Forward to the socket's Read and Write.
  virtual int Read(char* buffer, int size);
  virtual int Write(const char* data, int length);

  // Reads the reply of step (see the class comment for its limits).
  bool CheckResponse(int step);
  // Reads the lines of a multi-line reply after its status line.
  bool ReadSocket(char* line, int size, int step);
  void Clear();
  PopMessage* SearchMessage(const char* uniqueId, int id);
  bool IsNew(PopMessage* message);
  bool AddIndex(PopMessage* message);
  // Removes the unique id of listed message number from the index and
  // rewrites the index file. False when the index cannot be rewritten.
  bool DeleteIndex(unsigned number);
  // Rewrites the index file (temporary file renamed into place).
  bool UpdateIndex();
  bool ReadIndex();

 private:
  bool SendCommand(const char* command, int step);
  // Reads one line into m_line: its length, 0 when the connection ended or
  // failed, -1 when the line passed limit (the connection is then closed).
  long ReadReplyLine(std::size_t limit);
  bool FailReply(const char* reason);
  std::string SafeName(const char* text) const;
  bool AppendToDataFile(const std::string& reply);
  void ParseListing(int step, bool inHeader, PopMessage*& last);

  std::unique_ptr<CSocket> m_pSocket;
  SocketPropertyMap m_properties;
  CBuffer m_error;
  std::FILE* m_pDataFile = nullptr;
  CVector<PopMessage> m_messages;
  std::string m_strBaseDir;
  std::string m_strDataFile;
  std::string m_strIndexFile;
  std::unique_ptr<CVector<CBuffer>> m_pIndex;
  std::unique_ptr<char[]> m_lineBuffer;
  std::string_view m_line;  // the line last read, NUL-terminated inside m_lineBuffer
  int m_nTotalSize = 0;
  int m_nMailCount = 0;
  int m_nCurrent = 0;
  int m_nTimeoutSeconds = 120;
  unsigned m_nMaxMessageSize = kDefaultMaxMessageSize;
  bool m_bSave = false;
  bool m_bSecure = false;
};
