// ParserBase: a parser object that loads one XML file and keeps the parsed document.
#pragma once

#include <string>

#include "treeloom/TreeloomExport.h"

// A parser made by MakeTreeloom loads one document from a local file and
// keeps it until it loads another or is destroyed. Loading never touches the
// network and never reads external entities or external DTD subsets: an
// entity declared as SYSTEM or PUBLIC is left unexpanded. Only regular files
// are read (a FIFO or device is refused without waiting).
//
// What a host can read back after a successful Load:
//   GetDocument()   the parsed document, a libxml2 xmlDoc* (owned by the
//                   parser; valid until the next Load or its destruction;
//                   read it, do not free it)
//   GetRootName()   the name of the document's root element
//   QueryText()     the string value of an XPath 1.0 expression (the text
//                   of the first node of a node set, or a number or boolean
//                   as text)
// After a failed Load, GetLastError gives "file:line: message".
//
// Threading: one parser is used by one thread at a time; separate parsers
// may load and be read concurrently. Nothing here cleans up libxml2's global
// state, which other libraries of the process share.
class TREELOOM_API ParserBase {
 public:
  virtual ~ParserBase();
  // The kind given to MakeTreeloom.
  virtual int GetKind() const = 0;
  // Loads and parses the file at path, replacing any earlier document.
  // Non-zero on success; 0 (with the reason in GetLastError) when the file
  // cannot be read or is not well-formed XML.
  virtual int Load(const char* path) = 0;
  // "file:line: message" of the last failed Load; empty after a success.
  // Owned by the parser, valid until its next Load.
  virtual const char* GetLastError() const = 0;
  // The parsed document (libxml2 xmlDoc*), or null before a successful Load.
  virtual void* GetDocument() const = 0;
  // The root element's name, or null without document. Owned by the parser.
  virtual const char* GetRootName() const = 0;
  // Evaluates xpath on the document and puts its string value into out.
  // False (out cleared) without document or for an invalid expression.
  virtual bool QueryText(const char* xpath, std::string& out) const = 0;
};

extern "C" {
// A new parser of kind (0: text kept as written; 1: whitespace-only text
// between elements dropped). reserved must be 0. Null for other kinds or
// values. The caller owns the parser and deletes it.
TREELOOM_API ParserBase* MakeTreeloom(int kind, int reserved);
}
