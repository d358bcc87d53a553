// The XSLT stand-in: DOM documents, compiled style sheets and the processors that apply them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/ComString.h"
#include "platform/SchemaCache.h"

namespace corvane::platform {

// The result of a transform that the style sheet stopped itself
// (xsl:message terminate="yes"): the platform's "operation aborted" code.
inline constexpr HRESULT kXslTransformStopped = static_cast<HRESULT>(0x80004004u);

// A parsed XML document. Internal entities are expanded, CDATA sections read
// as text, default attributes of the internal subset added; no external
// entity or DTD is ever read. One thread uses a document at a time.
class XmlDomDocument {
 public:
  virtual ~XmlDomDocument() = default;

  // Loads the document at location: a file path, a "file:" URL or an
  // http(s) URL (fetched with FetchUrl, certificates verified). S_OK when it
  // is well-formed; S_FALSE when it is not, with the first problem (line,
  // column, parser code, reason) in problem; a negative code when it cannot
  // be read (HResultFromSystemError of the system error for a file, E_FAIL
  // for a URL), with the reason in problem. The earlier content is dropped
  // either way.
  virtual HRESULT Load(const std::string& location, XmlProblem& problem) = 0;
  // Parses text (UTF-8 unless its declaration names another encoding); the
  // results as for Load (never negative). text is not kept.
  virtual HRESULT LoadXml(std::string_view text, XmlProblem& problem) = 0;
  // True when a document is held.
  virtual bool Loaded() const = 0;
  // The location of the last Load, empty after LoadXml.
  virtual const std::string& Url() const = 0;
  // The byte size of the source of the document held (0 when none).
  virtual size_t SourceSize() const = 0;
};

// One transform of a compiled style sheet: its parameters, its result.
// One thread uses a processor at a time; it keeps its template alive.
class XslProcessor {
 public:
  virtual ~XslProcessor() = default;

  // Sets the string parameter name (no namespace) to value for the next
  // transform, replacing an earlier value. The value is passed as a string,
  // whatever quotes it holds.
  virtual void AddParameter(const std::string& name, const std::string& value) = 0;
  // Applies the style sheet to input (which stays unchanged). S_OK with the
  // serialized result in Output(); E_FAIL when the transform fails, or
  // kXslTransformStopped when the sheet stops it, with the processor's
  // messages in Messages(). Style sheets may not read or write files or the
  // network while they run (document() of another document fails).
  virtual HRESULT Transform(const XmlDomDocument& input) = 0;
  // The result as xsl:output serializes it (method, encoding, indentation,
  // declaration): the bytes a file of the result holds.
  virtual const std::string& Output() const = 0;
  // The output encoding the bytes are in ("UTF-8" unless the sheet names
  // another).
  virtual const std::string& OutputEncoding() const = 0;
  // A new BSTR holding the result as text, decoded from the output
  // encoding (the caller frees it with SysFreeString). False, with *text
  // untouched, when the bytes cannot be decoded or memory runs out.
  virtual bool OutputText(BSTR* text) const = 0;
  // Hands the result bytes over; Output() is empty after.
  virtual std::string TakeOutput() = 0;
  // Every message of the last transform (xsl:message texts and run-time
  // errors), each ending in a line end, as the processor words them.
  virtual const std::string& Messages() const = 0;
};

// A compiled style sheet, read-only once compiled: processors made from it
// may run on several threads at once.
class XslTemplate {
 public:
  virtual ~XslTemplate() = default;

  // Compiles the style sheet held by sheet, which is emptied (the template
  // takes its content). xsl:import and xsl:include are read relative to the
  // sheet's location (files, or http(s) through FetchUrl). S_OK, or E_FAIL
  // with the compiler's messages in error (one or more lines).
  virtual HRESULT Compile(XmlDomDocument& sheet, std::string& error) = 0;
  // A new processor for the compiled sheet; null when nothing is compiled.
  virtual std::unique_ptr<XslProcessor> CreateProcessor() const = 0;
};

// An empty document carried by libxml2. Never null.
std::unique_ptr<XmlDomDocument> MakeXmlDomDocument();
// An empty template carried by libxslt. Never null.
std::unique_ptr<XslTemplate> MakeXslTemplate();

}  // namespace corvane::platform
