// The SAX2 reader carried by libxml2's parser, with every external load switched off.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/HttpFetch.h"
#include "platform/SaxReader.h"
#include "platform/SystemError.h"

namespace corvane::platform {

namespace {

// Where the parser's bytes come from: a file descriptor or a block of memory.
struct Source {
  // The descriptor to read, or -1 when the bytes come from data and left instead.
  int fd = -1;
  const char* data = nullptr;
  size_t left = 0;
};

// Input callback for the parser: returns the bytes placed in buffer, 0 at the end and -1 on a read
// error. A read cut short by a signal (EINTR) is retried. Memory is handed out in pieces and the
// pointer moves forward each time; with 10 bytes left and length 4, the calls return 4, 4, 2 and
// then 0, which ends the input.
int ReadSource(void* context, char* buffer, int length) {
  auto* source = static_cast<Source*>(context);
  if (source->fd >= 0) {
    for (;;) {
      const ssize_t got = ::read(source->fd, buffer, size_t(length));
      if (got >= 0) return static_cast<int>(got);
      if (errno != EINTR) return -1;
    }
  }
  const size_t take = std::min(source->left, size_t(length));
  std::memcpy(buffer, source->data, take);
  source->data += take;
  source->left -= take;
  return static_cast<int>(take);
}

// The parser never closes the descriptor; ParseURL closes it after Run returns.
int CloseSource(void*) { return 0; }  // the reader closes its own descriptor

// Run connects libxml2's SAX2 callbacks to the static On* functions. These reach the object
// through the parser context's _private and pass the events to the handlers. The first failing
// answer from a handler is kept in stopped_ and stops the parser. ctxt_ and the result fields are
// members, so one object runs one parse at a time.
class LibxmlSaxReader final : public SaxReader {
 public:
  LibxmlSaxReader() { xmlInitParser(); }

  void SetContentHandler(SaxContentHandler* handler) override { content_ = handler; }
  void SetLexicalHandler(SaxLexicalHandler* handler) override { lexical_ = handler; }
  void SetErrorHandler(SaxErrorHandler* handler) override { errors_ = handler; }
  void SetProhibitDtd(bool prohibit) override { prohibitDtd_ = prohibit; }

  // An http(s) name is fetched whole before parsing and read in the document's own encoding. Any
  // other name is taken as a file path, with a leading "file:" stripped. A null source becomes the
  // empty name, so the open fails and is reported.
  HRESULT ParseURL(const char* source) override {
    const std::string name = source != nullptr ? source : "";
    if (IsHttpUrl(name)) {
      std::string body;
      std::string error;
      const bool fetched = FetchUrl(
          name, [&body](const char* data, size_t size) { body.append(data, size); return true; },
          error);
      // A failed fetch is reported as one fatal error with E_FAIL and the fetch's message.
      if (!fetched) return Refuse(E_FAIL, error);
      Source input;
      input.data = body.data();
      input.left = body.size();
      return Run(input, false);
    }
    std::string path = name;
    if (path.compare(0, 7, "file://") == 0)
      path.erase(0, 7);
    else if (path.compare(0, 5, "file:") == 0)
      path.erase(0, 5);
    Source input;
    input.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (input.fd < 0) {
      const int code = LastSystemError();
      return Refuse(HResultFromSystemError(code),
                    "cannot open " + name + ": " + SystemErrorText(code));
    }
    // The file is read in its declared encoding (utf8 false). The descriptor is closed here
    // because CloseSource leaves it open.
    const HRESULT result = Run(input);
    ::close(input.fd);
    return result;
  }

  // Text in memory is always treated as UTF-8. A null text is parsed as empty input.
  HRESULT Parse(const char* text, size_t length) override {
    Source input;
    input.data = text != nullptr ? text : "";
    input.left = text != nullptr ? length : 0;
    return Run(input, true);
  }

 private:
  // The callbacks receive the parser context, because no separate user data was given when it was
  // created. Run stored this object in the context's _private.
  static LibxmlSaxReader& Self(void* context) {
    return *static_cast<LibxmlSaxReader*>(static_cast<xmlParserCtxtPtr>(context)->_private);
  }
  static std::string_view View(const xmlChar* text) {
    return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
  }
  // The text is not null-terminated here, so its length bounds the view.
  static std::string_view View(const xmlChar* text, int length) {
    return std::string_view(reinterpret_cast<const char*>(text), size_t(length));
  }

  // A source that could not be opened is reported as one fatal error.
  HRESULT Refuse(HRESULT code, const std::string& message) {
    // A source that never opened has no position, so line and column are 0.
    if (errors_ != nullptr) errors_->Error(SaxErrorKind::kFatal, 0, 0, code, message);
    return code;
  }

  // utf8: the bytes are UTF-8 text whatever their declaration says (text
  // handed over in memory); otherwise the document's own encoding applies.
  HRESULT Run(Source& input, bool utf8 = false) {
    // The table is zeroed and then filled with the SAX2 defaults. Below, each entry this reader
    // needs is replaced, and unwanted entries are set to null.
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    // The SAX2 defaults keep the internal subset's declarations (entities
    // above all) in a document of their own; the content callbacks are ours.
    xmlSAXVersion(&sax, 2);
    sax.resolveEntity = [](void*, const xmlChar*, const xmlChar*) -> xmlParserInputPtr {
      return nullptr;  // external entities and DTD subsets are never read
    };
    // The external subset is never processed, and entity references in content do not reach any
    // callback.
    sax.externalSubset = nullptr;
    sax.reference = nullptr;
    // Goes through OnInternalSubset so that prohibitDtd_ can refuse a DOCTYPE before any
    // declaration is stored.
    sax.internalSubset = OnInternalSubset;
    // Only the namespace-aware element callbacks are used.
    sax.startElement = nullptr;
    sax.endElement = nullptr;
    sax.startElementNs = OnStartElement;
    sax.endElementNs = OnEndElement;
    sax.characters = OnCharacters;
    // Ignorable whitespace reaches the handler as ordinary characters.
    sax.ignorableWhitespace = OnCharacters;
    sax.cdataBlock = OnCData;
    sax.processingInstruction = OnProcessingInstruction;
    sax.comment = OnComment;
    // With these three entries null, each problem arrives once, through the structured OnError.
    sax.warning = nullptr;
    sax.error = nullptr;
    sax.fatalError = nullptr;
    sax.serror = OnError;

    // Text in memory is forced to UTF-8. XML_CHAR_ENCODING_NONE lets the parser detect the
    // encoding from the byte order mark or the declaration.
    xmlParserCtxtPtr ctxt = xmlCreateIOParserCtxt(&sax, nullptr, ReadSource, CloseSource, &input,
                                                  utf8 ? XML_CHAR_ENCODING_UTF8 : XML_CHAR_ENCODING_NONE);
    if (ctxt == nullptr) return E_OUTOFMEMORY;
    // This must be set before parsing starts, because every callback finds the reader through it.
    ctxt->_private = this;
    // No network, no entity substitution (which would load external
    // entities); the parser's size, depth and amplification limits stay on.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | (utf8 ? XML_PARSE_IGNORE_ENC : 0));
    // These are reset for each run, so a failure from an earlier parse does not decide this one.
    ctxt_ = ctxt;
    stopped_ = S_OK;
    firstError_ = S_OK;
    xmlParseDocument(ctxt);
    // Order of the result: a handler's stop first, then the first error or fatal error the parser
    // reported, then a document that is not well formed. That last case uses the parser's errNo,
    // or XML_ERR_INTERNAL_ERROR when errNo is 0.
    HRESULT result = S_OK;
    if (Failed(stopped_))
      result = stopped_;
    else if (Failed(firstError_))
      result = firstError_;
    else if (!ctxt->wellFormed)
      result = HResultFromXmlError(ctxt->errNo != 0 ? ctxt->errNo : XML_ERR_INTERNAL_ERROR);
    // The default internal-subset handling may have built a document to hold the declarations. It
    // is freed and detached before the context is freed.
    if (ctxt->myDoc != nullptr) xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
    ctxt_ = nullptr;
    return result;
  }

  // A handler's negative answer stops the parse with that result.
  void Check(HRESULT result) {
    // Only the first failure is kept. Later failing answers change neither the result nor the stop
    // request.
    if (Failed(result) && !Failed(stopped_)) {
      stopped_ = result;
      xmlStopParser(ctxt_);
    }
  }

  // When the DTD is prohibited, the DOCTYPE is reported as a fatal error at its position and the
  // parse stops. Otherwise the SAX2 default stores the declarations, and OnStartElement later uses
  // the stored entities to resolve attribute values.
  static void OnInternalSubset(void* context, const xmlChar* name, const xmlChar* publicId,
                               const xmlChar* systemId) {
    LibxmlSaxReader& self = Self(context);
    if (self.prohibitDtd_) {
      HRESULT code = HResultFromXmlError(XML_ERR_EXT_SUBSET_NOT_FINISHED);
      if (self.errors_ != nullptr) {
        xmlParserCtxtPtr ctxt = self.ctxt_;
        self.errors_->Error(SaxErrorKind::kFatal, xmlSAX2GetLineNumber(ctxt),
                            xmlSAX2GetColumnNumber(ctxt), code, "DTD is prohibited");
      }
      self.Check(code);
      return;
    }
    xmlSAX2InternalSubset(context, name, publicId, systemId);
  }

  // Attributes arrive as groups of five pointers. names_[0] holds the element's qualified name and
  // names_[i + 1] holds that of attribute i. names_ and attributes_ are reused from element to
  // element, so the views passed on are valid only during the StartElement call.
  static void OnStartElement(void* context, const xmlChar* local, const xmlChar* prefix,
                             const xmlChar* uri, int, const xmlChar**, int count, int,
                             const xmlChar** attributes) {
    LibxmlSaxReader& self = Self(context);
    if (self.content_ == nullptr) return;
    self.names_.resize(size_t(count) + 1);
    self.attributes_.resize(size_t(count));
    std::vector<xmlChar*> decoded;
    for (int i = 0; i < count; ++i) {
      // Attribute 2, for example, starts at attributes[10].
      const xmlChar** a = attributes + 5 * i;  // local, prefix, URI, value, value end
      SaxAttribute& attribute = self.attributes_[size_t(i)];
      attribute.uri = View(a[2]);
      attribute.local = View(a[0]);
      attribute.qname = QName(self.names_[size_t(i) + 1], a[1], a[0]);
      // The value is not null-terminated; its length is the end pointer minus the start.
      attribute.value = View(a[3], int(a[4] - a[3]));
      // Without entity substitution the parser leaves general entity
      // references (and "&#38;" for "&amp;") in attribute values; they are
      // resolved here from the internal subset, within the parser's limits.
      if (attribute.value.find('&') != std::string_view::npos) {
        // The decoded copies belong to this call. attributes_ points into them until they are
        // freed after the handler returns.
        xmlChar* value = xmlStringLenDecodeEntities(self.ctxt_, a[3], int(a[4] - a[3]),
                                                    XML_SUBSTITUTE_REF, 0, 0, 0);
        // Copies decoded for earlier attributes are freed, and the element is not reported at all.
        if (value == nullptr) {
          for (xmlChar* done : decoded) xmlFree(done);
          return;  // the parser has reported why
        }
        decoded.push_back(value);
        attribute.value = View(value);
      }
    }
    const std::string_view qname = QName(self.names_[0], prefix, local);
    self.Check(self.content_->StartElement(View(uri), View(local), qname,
                                           self.attributes_.data(), count));
    for (xmlChar* value : decoded) xmlFree(value);
  }

  // Makes sure names_[0] exists as storage for the qualified name.
  static void OnEndElement(void* context, const xmlChar* local, const xmlChar* prefix,
                           const xmlChar* uri) {
    LibxmlSaxReader& self = Self(context);
    if (self.content_ == nullptr) return;
    self.names_.resize(std::max<size_t>(self.names_.size(), 1));
    self.Check(self.content_->EndElement(View(uri), View(local), QName(self.names_[0], prefix, local)));
  }

  // A single run of text may arrive in several calls.
  static void OnCharacters(void* context, const xmlChar* text, int length) {
    LibxmlSaxReader& self = Self(context);
    if (self.content_ != nullptr) self.Check(self.content_->Characters(View(text, length)));
  }

  // The pull parser hands each CDATA section over whole, in one call.
  static void OnCData(void* context, const xmlChar* text, int length) {
    // The steps run in order: StartCData, then the text, then EndCData. Each later step is skipped
    // once an earlier answer has stopped the parse.
    LibxmlSaxReader& self = Self(context);
    if (self.lexical_ != nullptr) self.Check(self.lexical_->StartCData());
    if (self.content_ != nullptr && !Failed(self.stopped_))
      self.Check(self.content_->Characters(View(text, length)));
    if (self.lexical_ != nullptr && !Failed(self.stopped_)) self.Check(self.lexical_->EndCData());
  }

  // A processing instruction without data gets an empty view, not a null one.
  static void OnProcessingInstruction(void* context, const xmlChar* target, const xmlChar* data) {
    LibxmlSaxReader& self = Self(context);
    if (self.content_ != nullptr)
      self.Check(self.content_->ProcessingInstruction(View(target), View(data)));
  }

  // Comments go only to the lexical handler.
  static void OnComment(void* context, const xmlChar* text) {
    LibxmlSaxReader& self = Self(context);
    if (self.lexical_ != nullptr) self.Check(self.lexical_->Comment(View(text)));
  }

  // Warnings map to kWarning and errors to kError; any other level is treated as fatal.
  // firstError_ takes the first non-warning code even when no error handler is set. The column
  // comes from int2. Trailing line breaks are cut from the message.
  static void OnError(void* context, xmlErrorPtr error) {
    if (context == nullptr || error == nullptr) return;
    LibxmlSaxReader& self = Self(context);
    const SaxErrorKind kind = error->level == XML_ERR_WARNING ? SaxErrorKind::kWarning
                              : error->level == XML_ERR_ERROR ? SaxErrorKind::kError
                                                              : SaxErrorKind::kFatal;
    const HRESULT code = HResultFromXmlError(error->code);
    if (kind != SaxErrorKind::kWarning && !Failed(self.firstError_)) self.firstError_ = code;
    if (self.errors_ == nullptr) return;
    std::string_view message = View(reinterpret_cast<const xmlChar*>(error->message));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
      message.remove_suffix(1);
    self.Check(self.errors_->Error(kind, error->line, error->int2, code, message));
  }

  // prefix:local, or local alone, kept in storage for the call.
  static std::string_view QName(std::string& storage, const xmlChar* prefix, const xmlChar* local) {
    if (prefix == nullptr) return View(local);
    storage.assign(reinterpret_cast<const char*>(prefix));
    storage += ':';
    storage.append(reinterpret_cast<const char*>(local));
    return storage;
  }

  SaxContentHandler* content_ = nullptr;
  SaxLexicalHandler* lexical_ = nullptr;
  SaxErrorHandler* errors_ = nullptr;
  bool prohibitDtd_ = false;
  // Non-null only while Run is parsing.
  xmlParserCtxtPtr ctxt_ = nullptr;
  // The first failing answer from a handler.
  HRESULT stopped_ = S_OK;
  // The code of the first error or fatal error the parser reported.
  HRESULT firstError_ = S_OK;
  std::vector<std::string> names_;  // qualified names of the current element and its attributes
  // One entry per attribute of the current element, passed to StartElement as an array.
  std::vector<SaxAttribute> attributes_;
};

}  // namespace

// Each call returns a separate reader with no handlers set.
std::unique_ptr<SaxReader> MakeSaxReader() { return std::make_unique<LibxmlSaxReader>(); }

}  // namespace corvane::platform
