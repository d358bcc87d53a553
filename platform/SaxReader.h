// The SAX2 reader stand-in: a streaming XML parser that reports elements, text and errors to handlers.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/ComString.h"

namespace corvane::platform {

// Names and texts are UTF-8 views valid only during the call.
struct SaxAttribute {
  std::string_view uri;    // namespace URI; empty when none
  std::string_view local;  // local name
  std::string_view qname;  // qualified name as written
  std::string_view value;  // value with references resolved
};

// Document content. Every call returns an HRESULT; a negative one stops the
// parse, and Parse/ParseURL return it.
class SaxContentHandler {
 public:
  virtual ~SaxContentHandler() = default;
  virtual HRESULT StartElement(std::string_view uri, std::string_view local,
                               std::string_view qname, const SaxAttribute* attributes,
                               int count) = 0;
  virtual HRESULT EndElement(std::string_view uri, std::string_view local,
                             std::string_view qname) = 0;
  // Character data (also whitespace between elements); one run of text may
  // come in several calls.
  virtual HRESULT Characters(std::string_view text) = 0;
  virtual HRESULT ProcessingInstruction(std::string_view target, std::string_view data) = 0;
};

// Lexical events: the bounds of CDATA sections (their text comes through
// Characters between the two) and comments.
class SaxLexicalHandler {
 public:
  virtual ~SaxLexicalHandler() = default;
  virtual HRESULT StartCData() = 0;
  virtual HRESULT EndCData() = 0;
  virtual HRESULT Comment(std::string_view text) = 0;
};

enum class SaxErrorKind { kWarning, kError, kFatal };

// Problems, with the position (1-based line and column; 0 when unknown), the
// reader's code of the problem and its message (one line, no line end).
// Returning a negative result stops the parse. After a fatal error the parse
// stops whatever the answer.
class SaxErrorHandler {
 public:
  virtual ~SaxErrorHandler() = default;
  virtual HRESULT Error(SaxErrorKind kind, int line, int column, HRESULT code,
                        std::string_view message) = 0;
};

// One reader parses one document at a time on the caller's thread; handlers
// are not owned and must outlive the parse. Guarantees, whatever the input:
// no external entity and no external DTD subset is ever read (no file, no
// network); the internal subset is accepted unless SetProhibitDtd(true);
// entity expansion and nesting stay within the parser's limits (a "billion
// laughs" document fails quickly with an error); documents named by http: or
// https: URLs are fetched through the platform HTTP layer (FetchUrl).
class SaxReader {
 public:
  virtual ~SaxReader() = default;
  virtual void SetContentHandler(SaxContentHandler* handler) = 0;
  virtual void SetLexicalHandler(SaxLexicalHandler* handler) = 0;
  virtual void SetErrorHandler(SaxErrorHandler* handler) = 0;
  // true: a document with a DOCTYPE is refused with a fatal error.
  virtual void SetProhibitDtd(bool prohibit) = 0;
  // Parses the document at source: a file path, a "file:" URL or an http(s)
  // URL. S_OK when the document was read whole and well-formed; the first
  // fatal error's code, the code a handler stopped with, or the system
  // error's code (HResultFromSystemError) when the source cannot be read.
  virtual HRESULT ParseURL(const char* source) = 0;
  // Parses length bytes of UTF-8 text in memory (an encoding declaration in
  // it is not followed: the text is UTF-8 already). Results as ParseURL.
  virtual HRESULT Parse(const char* text, size_t length) = 0;
};

// A reader carried by libxml2. Never null.
std::unique_ptr<SaxReader> MakeSaxReader();

// The code a reader gives to a parser problem numbered code by libxml2.
constexpr HRESULT HResultFromXmlError(int code) {
  return static_cast<HRESULT>(0xC00C0000u | (static_cast<unsigned>(code) & 0xFFFFu));
}

}  // namespace corvane::platform
