// PopMessage: one mail message read from a POP3 server, its header and body values parsed into
// maps.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/CBuffer.h"
#include "common/KVMapImp.h"
#include "wirelane/WirelaneExport.h"

// A message as the POP3 client reads it, line by line (Parse): the reply's
// status line, then the message lines as they came over the wire (dot-stuffed,
// with their line ends), then the closing "." line. Header fields go to the
// header map, body lines of the form "name = value" or "name: value" to the
// body map (a later value of a name replaces the earlier one).
//
// Texts kept:
//   content  the status line and every message line, each without its line
//            end, one after the other (as hosts have always read it);
//   body     the body lines without line ends, one after the other, until
//            ContentDecoding replaces it with the decoded body (which for
//            quoted-printable keeps its CR LF line ends);
//   text     the message itself: header and body lines unstuffed, each ended
//            by CR LF, as a MIME reader needs it (GetText).
//
// Status lines: only the first line parsed into a fresh message (or after
// ExpectStatus) is taken as the reply's status line, so a body line that
// starts with "+OK" or "-ERR" is an ordinary line.
//
// Content and body are joined from the text when first asked for, so a
// message read only for its text costs one copy of it.
//
// Ownership: every text returned belongs to the message and stays valid until
// its next Parse, ContentDecoding or destruction. Maps returned with detach
// true belong to the caller. Not thread-safe: one thread uses a message.
class WIRELANE_API PopMessage {
 public:
  // Command steps as the client numbers its replies.
  enum Step { kList = 8, kRetrieve = 9, kTop = 10, kUidl = 11 };

  // Empty maps and texts, size 0, the given message number (-1: unknown).
  explicit PopMessage(int id);
  virtual ~PopMessage();
  PopMessage(const PopMessage&) = delete;
  PopMessage& operator=(const PopMessage&) = delete;

  // Takes one line of a reply to the command of step (8 LIST, 9 RETR, 10 TOP,
  // 11 UIDL; other steps parse a message line like RETR). line is read, not
  // kept; inHeader says whether the line is still in the message header.
  // Trailing CR, LF and blanks are cut first. The status line ("+OK ...")
  // replaces the content (and for RETR and TOP sets the size from its octet
  // count); "-ERR ..." empties the content and the body map. A LIST line
  // "n size" sets id and size, a UIDL line "n uid" id and unique id. A
  // message line loses one leading "." (dot-stuffing); the closing "." line
  // only adds "." to the content. Always returns true.
  bool Parse(const char* line, int step, bool inHeader);
  // expect true: the next line parsed is taken as a status line again (the
  // client calls this before a new reply for a message it already lists);
  // false: it is a message line (messages read back from a file).
  void ExpectStatus(bool expect = true) { expect_status_ = expect; }

  // Decodes the body by the header "Content-Transfer-Encoding":
  // "quoted-printable" (line ends kept) or "base64" (a body that is not valid
  // Base64 stays as it was, with a log line); any other value or none leaves
  // the body unchanged.
  void ContentDecoding();

  // The texts described above; null when empty.
  char* GetContent();
  char* GetBody();
  // The body's byte length (a decoded body may hold NUL bytes).
  int GetBodyLength();
  // The unique id from UIDL; null when none. GetStringId gives the same.
  char* GetUIDL();
  char* GetStringId();
  // The message text (header and body lines with CR LF), null when empty, and
  // its length; the body starts at GetTextBodyOffset().
  const char* GetText() const { return m_text.empty() ? nullptr : m_text.c_str(); }
  int GetTextLength() const { return static_cast<int>(m_text.size()); }
  int GetTextBodyOffset() const { return static_cast<int>(m_bodyOffset); }
  // Octets, from LIST or the status line of RETR/TOP; 0 when unknown.
  int GetSize() const { return m_nSize; }
  // The message number, -1 when unknown.
  int GetMessageId() const { return m_nId; }

  // A header field (header map only), or null.
  char* GetHeader(const char* name);
  // A header field, else a body value, else null.
  char* GetValue(const char* name);
  // The body map and the header map (null when none). With detach true the
  // message forgets the map and the caller owns it (delete it).
  KVMapImp<StringMap>* GetMsgBody(bool detach);
  KVMapImp<StringMap>* GetMsgHeader(bool detach);
  // Sets name to value in the header map or the body map (created when
  // missing). Null texts change nothing.
  void AddHeader(const char* name, const char* value);
  void Add(const char* name, const char* value);
  // Adds the form-encoded fields of text to the body map (created when
  // missing): set (replace true) or added (replace false).
  void URLDecode(const char* text, bool replace);
  // Reads name/value pairs from text (a name ends at a character of
  // nameDelimiters, a value at one of valueDelimiters) and sets them in the
  // body map (created when missing); pairs with empty values are skipped.
  void ParseParam(const char* text, const char* nameDelimiters, const char* valueDelimiters);

  // Writes the message for step to file: LIST "id \n", UIDL "uid \n", RETR
  // and TOP the content. Returns false (callers check the file instead).
  bool Write(FILE* file, int step);
  // Prints id, unique id, size and content to standard output.
  void Dump();

 protected:
  // Replaces the body with the quoted-printable decoding of text (null: of
  // the body as received, with its line ends). "=XX" becomes the byte XX, a
  // soft line break ("=" at a line end) joins the line to the next one, and
  // every other character (hard line ends included) is kept.
  void DecodeQuotedPrintable(const char* text);

 private:
  void ParseMessageLine(const char* line, std::size_t length, bool inHeader);
  // line: a view into a NUL-terminated text.
  void SetPair(std::string_view line, bool inHeader);
  // Content and body are joined from the text when first asked for.
  void Changed();
  void JoinLines(std::size_t from, CBuffer& out) const;
  const CBuffer& Body();
  KVMapImp<StringMap>& BodyMap();

  std::unique_ptr<KVMapImp<StringMap>> m_pBody;
  std::unique_ptr<KVMapImp<StringMap>> m_pHeader;
  CBuffer m_content;  // the status line (and listing lines)
  CBuffer m_joined;   // m_content, the message lines and "." once asked for
  CBuffer m_body;     // joined body lines, or the decoded body
  CBuffer m_uniqueId;
  std::string m_text;
  std::size_t m_bodyOffset = 0;
  bool m_inBody = false;  // the header's blank line has been seen
  bool m_closed = false;  // the reply's "." line has been read
  bool m_joinedFresh = false;
  bool m_bodyBuilt = false;
  int m_nSize = 0;
  int m_nId = -1;
  bool expect_status_ = true;
};
