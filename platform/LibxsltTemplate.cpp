// XmlDomDocument over libxml2's tree parser and XslTemplate/XslProcessor over libxslt.
#include <fcntl.h>
#include <iconv.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxslt/imports.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/HttpFetch.h"
#include "platform/SystemError.h"
#include "platform/XmlLoadScope.h"
#include "platform/XslTemplate.h"

namespace corvane::platform {

namespace {

// The options xsltproc reads documents and sheets with, less loading
// external DTDs (which the load scope refuses anyway), and no network for the
// parser itself.
constexpr int kParseOptions =
    XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NOCDATA | XML_PARSE_NONET;

// Formats printf-style arguments into a string. The first pass uses a copy of args and a 512-byte
// stack buffer, because a va_list can be walked only once. A longer result, say 600 characters, is
// formatted again into a 601-byte string and trimmed to 600. A formatting error gives "".
std::string Formatted(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return {};
  if (static_cast<size_t>(length) < sizeof small) return std::string(small, size_t(length));
  std::string text(size_t(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(size_t(length));
  return text;
}

// libxslt reports compile errors through one process-wide function. Ours
// hands them to the text collecting on the calling thread, and everything
// else to the function it replaced, so other users of libxslt see no change.
thread_local std::string* tMessages = nullptr;
// The generic error function and context that were installed before Initialize ran, kept so that
// messages from threads with no collecting text still reach them.
xmlGenericErrorFunc gPreviousError = nullptr;
void* gPreviousContext = nullptr;
std::once_flag gInitialized;
xsltSecurityPrefsPtr gSandbox = nullptr;

// Formats each message once and appends it to the thread's collecting text; otherwise it passes
// the text on through "%s", so the finished text is never read again as a format.
void CollectGeneric(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Formatted(format, args);
  va_end(args);
  if (tMessages != nullptr)
    *tMessages += text;
  else if (gPreviousError != nullptr)
    gPreviousError(gPreviousContext, "%s", text.c_str());
}

// libxml2 errors (XPath compilation, parsing of imported sheets) carry a
// per-thread handler; this one adds them to the collecting text.
void CollectStructured(void*, xmlErrorPtr error) {
  // Messages go only to a collecting text, and each ends in a newline so that consecutive errors
  // stay on separate lines.
  if (tMessages == nullptr || error == nullptr || error->message == nullptr) return;
  *tMessages += error->message;
  if (tMessages->empty() || tMessages->back() != '\n') *tMessages += '\n';
}

void Initialize() {
  // Runs once per process, whatever the number of threads. The previous generic handler is read
  // before ours replaces it, or forwarding would call itself.
  std::call_once(gInitialized, [] {
    xmlInitParser();
    xsltInit();
    gPreviousError = xsltGenericError;
    gPreviousContext = xsltGenericErrorContext;
    xsltSetGenericErrorFunc(nullptr, CollectGeneric);
    // Sheets run without file or network access of their own.
    gSandbox = xsltNewSecurityPrefs();
    // This one preference set is attached to each transform context in Transform.
    for (xsltSecurityOption option :
         {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
          XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK})
      xsltSetSecurityPrefs(gSandbox, option, xsltSecurityForbid);
  });
}

// Collects every libxslt and libxml2 message of this thread into text while
// it lives; restores the thread's libxml2 handlers after.
class MessageScope {
 public:
  // Saves the thread's current collecting text and structured handler, so that a nested scope
  // restores the outer one instead of clearing it.
  explicit MessageScope(std::string& text)
      : outer_(tMessages),
        structured_(xmlStructuredError),
        structuredContext_(xmlStructuredErrorContext) {
    Initialize();
    tMessages = &text;
    xmlSetStructuredErrorFunc(nullptr, CollectStructured);
  }
  ~MessageScope() {
    tMessages = outer_;
    xmlSetStructuredErrorFunc(structuredContext_, structured_);
  }
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;

 private:
  std::string* outer_;
  xmlStructuredErrorFunc structured_;
  void* structuredContext_;
};

// Copies the position, code and message of a libxml2 error, taking the column from int2, and
// strips trailing line breaks from the message.
void Note(XmlProblem& problem, const xmlError* error) {
  problem.line = error->line;
  problem.column = error->int2;
  problem.code = error->code;
  problem.reason = error->message != nullptr ? error->message : "";
  while (!problem.reason.empty() &&
         (problem.reason.back() == '\n' || problem.reason.back() == '\r'))
    problem.reason.pop_back();
}

// Keeps the first error a parser context reports.
struct FirstError {
  XmlProblem problem;
  bool seen = false;
  // Installed as the parser's structured error handler. It finds its FirstError through the parser
  // context's _private, which Parse sets. Warnings are ignored, and later errors never overwrite
  // the first.
  static void Take(void* context, xmlErrorPtr error) {
    auto* self = static_cast<FirstError*>(static_cast<xmlParserCtxtPtr>(context)->_private);
    if (error == nullptr || error->level == XML_ERR_WARNING || self->seen) return;
    self->seen = true;
    Note(self->problem, error);
  }
};

struct DocFree {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

class LibxmlDomDocument final : public XmlDomDocument {
 public:
  HRESULT Load(const std::string& location, XmlProblem& problem) override {
    doc_.reset();
    url_ = location;
    problem = XmlProblem();
    if (IsHttpUrl(location)) {
      std::string body;
      std::string error;
      if (!FetchUrl(
              location,
              [&body](const char* data, size_t size) {
                body.append(data, size);
                return true;
              },
              error)) {
        problem.reason = error;
        return E_FAIL;
      }
      size_ = body.size();
      return Parse(body, -1, problem);
    }
    std::string path = location;
    if (path.compare(0, 7, "file://") == 0)
      path.erase(0, 7);
    else if (path.compare(0, 5, "file:") == 0)
      path.erase(0, 5);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A file that cannot be opened fails with the system error, unlike malformed content, which
      // Parse reports as S_FALSE.
      const int code = LastSystemError();
      problem.code = code;
      problem.reason = "cannot open " + location + ": " + SystemErrorText(code);
      return HResultFromSystemError(code);
    }
    struct stat info {};
    // The size is only recorded for SourceSize, and it is 0 when fstat fails.
    size_ = ::fstat(fd, &info) == 0 ? size_t(info.st_size) : 0;
    const HRESULT result = Parse({}, fd, problem);
    ::close(fd);
    return result;
  }

  // Parses text held in memory; the URL is cleared first, so the parser is given no base URL.
  HRESULT LoadXml(std::string_view text, XmlProblem& problem) override {
    doc_.reset();
    url_.clear();
    size_ = text.size();
    problem = XmlProblem();
    return Parse(text, -1, problem);
  }

  bool Loaded() const override { return doc_ != nullptr; }
  // Zero while no document is loaded, whatever size the last load recorded.
  size_t SourceSize() const override { return doc_ ? size_ : 0; }
  const std::string& Url() const override { return url_; }

  xmlDocPtr Doc() const { return doc_.get(); }
  // Hands the parsed tree to the caller, after which this document reports itself not loaded.
  DocPtr Take() { return std::move(doc_); }

 private:
  // Parses text, or the file open at fd when fd is not negative.
  HRESULT Parse(std::string_view text, int fd, XmlProblem& problem) {
    Initialize();
    XmlLoadScope scope;
    FirstError found;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) return E_OUTOFMEMORY;
    ctxt->_private = &found;
    ctxt->sax->serror = FirstError::Take;
    const char* url = url_.empty() ? nullptr : url_.c_str();
    // The descriptor is only read here; Load closes it.
    DocPtr doc(fd >= 0 ? xmlCtxtReadFd(ctxt, fd, url, nullptr, kParseOptions)
                       : xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), url,
                                           nullptr, kParseOptions));
    // A document counts only when a tree was built and the parser found it well-formed. A
    // malformed one gives S_FALSE with the first error, or with the parser's last error when the
    // handler kept none, or with a fixed reason when even that has code 0.
    const bool wellFormed = doc != nullptr && ctxt->wellFormed;
    if (!wellFormed && !found.seen) {
      if (const xmlError* last = xmlCtxtGetLastError(ctxt); last != nullptr && last->code != 0)
        Note(found.problem, last);
      else
        found.problem.reason = "the document cannot be read";
    }
    xmlFreeParserCtxt(ctxt);
    if (!wellFormed) {
      problem = found.problem;
      return S_FALSE;
    }
    doc_ = std::move(doc);
    return S_OK;
  }

  DocPtr doc_;
  std::string url_;
  size_t size_ = 0;
};

struct SheetFree {
  void operator()(xsltStylesheetPtr sheet) const { xsltFreeStylesheet(sheet); }
};

// A parameter value as an XPath string literal, whatever quotes it holds.
std::string Literal(const std::string& value) {
  // A plain value is quoted with whichever quote it lacks. A value holding both becomes a concat
  // of pieces, with each apostrophe as "'". For example, a'b"c gives concat('a',"'",'b"c',''),
  // where the closing '' keeps the last comma valid.
  if (value.find('\'') == std::string::npos) return "'" + value + "'";
  if (value.find('"') == std::string::npos) return "\"" + value + "\"";
  std::string expression = "concat(";
  size_t at = 0;
  while (at < value.size()) {
    const size_t quote = value.find('\'', at);
    if (quote != at) {
      expression += "'" +
                    value.substr(at, quote == std::string::npos ? std::string::npos : quote - at) +
                    "',";
      if (quote == std::string::npos) break;
    }
    expression += "\"'\",";
    at = quote + 1;
  }
  expression += "'')";
  return expression;
}

class LibxsltProcessor final : public XslProcessor {
 public:
  // Shares the compiled sheet with the template and with other processors, so the sheet outlives
  // the template that made it.
  explicit LibxsltProcessor(std::shared_ptr<xsltStylesheet> sheet) : sheet_(std::move(sheet)) {}

  void AddParameter(const std::string& name, const std::string& value) override {
    // Stored as an XPath expression because libxslt evaluates each parameter value as one. A
    // repeated name replaces the earlier value, and parameters stay for every later Transform.
    parameters_[name] = Literal(value);
  }

  // Output, messages and encoding are reset at the start, so each call reports only its own run.
  HRESULT Transform(const XmlDomDocument& input) override {
    output_.clear();
    messages_.clear();
    encoding_ = "UTF-8";
    const auto& document = static_cast<const LibxmlDomDocument&>(input);
    if (document.Doc() == nullptr) {
      messages_ = "no document to transform\n";
      return E_FAIL;
    }
    // From here, every libxslt and libxml2 message of this thread lands in messages_ until the
    // scope ends, including the transform context's errors routed below.
    MessageScope collect(messages_);
    XmlLoadScope scope;
    // Room for a result as large as the document, taken at once: growing a
    // large result step by step costs more than the transform. Room never
    // written costs no memory.
    if (document.SourceSize() > (size_t(1) << 20)) output_.reserve(document.SourceSize() + 4096);
    // The reservation above applies to sources over 1 MiB: a 5 MiB source reserves 5 MiB plus 4096
    // bytes. A context that cannot be made fails with E_OUTOFMEMORY before any parameter is
    // passed.
    xsltTransformContextPtr ctxt = xsltNewTransformContext(sheet_.get(), document.Doc());
    if (ctxt == nullptr) return E_OUTOFMEMORY;
    xsltSetCtxtSecurityPrefs(gSandbox, ctxt);
    xsltSetTransformErrorFunc(ctxt, nullptr, CollectGeneric);
    // The array alternates names and values and ends in a null entry; its pointers stay valid
    // because parameters_ is not changed during the call.
    std::vector<const char*> params;
    for (const auto& [name, value] : parameters_) {
      params.push_back(name.c_str());
      params.push_back(value.c_str());
    }
    params.push_back(nullptr);
    xmlDocPtr result = xsltApplyStylesheetUser(sheet_.get(), document.Doc(), params.data(), nullptr,
                                               nullptr, ctxt);
    // The state is read before the context is freed. Any state but OK fails, and only the STOPPED
    // state is reported as kXslTransformStopped.
    const bool stopped = ctxt->state != XSLT_STATE_OK;
    const bool byTheSheet = ctxt->state == XSLT_STATE_STOPPED;
    xsltFreeTransformContext(ctxt);
    HRESULT code = S_OK;
    if (result == nullptr || stopped) {
      code = byTheSheet ? kXslTransformStopped : E_FAIL;
    } else {
      const xmlChar* encoding = nullptr;
      // Takes the encoding from the sheet or from the first of its imports that declares one, so
      // imported xsl:output settings count; with none, the output is reported as UTF-8.
      XSLT_GET_IMPORT_PTR(encoding, sheet_.get(), encoding)
      if (encoding != nullptr) encoding_ = reinterpret_cast<const char*>(encoding);
      if (!Serialize(result, encoding)) {
        messages_ += "the result cannot be serialized\n";
        code = E_FAIL;
      }
    }
    if (result != nullptr) xmlFreeDoc(result);
    // A failure always comes with some message, even when libxslt wrote none.
    if (Failed(code) && messages_.empty()) messages_ = "the transform failed\n";
    return code;
  }

  const std::string& Output() const override { return output_; }
  const std::string& OutputEncoding() const override { return encoding_; }
  const std::string& Messages() const override { return messages_; }

  std::string TakeOutput() override { return std::move(output_); }

  // UTF-8 output, under either spelling compared without case, or empty output is converted
  // directly. Output in any other encoding is decoded with iconv first. A null BSTR counts as
  // success only when there was nothing to convert, and text is left untouched on failure.
  bool OutputText(BSTR* text) const override {
    if (strcasecmp(encoding_.c_str(), "UTF-8") == 0 || strcasecmp(encoding_.c_str(), "UTF8") == 0 ||
        output_.empty()) {
      BSTR made = BstrFromUtf8(output_);
      if (made == nullptr && !output_.empty()) return false;
      *text = made;
      return true;
    }
    std::string utf8;
    if (!ToUtf8(utf8)) return false;
    BSTR made = BstrFromUtf8(utf8);
    if (made == nullptr && !utf8.empty()) return false;
    *text = made;
    return true;
  }

 private:
  // Serializes result as xsl:output says, the bytes going straight into
  // output_ (what xsltSaveResultToString makes, without its copy).
  bool Serialize(xmlDocPtr result, const xmlChar* encoding) {
    // A UTF-8 encoder is dropped, so the bytes are appended as libxslt writes them, with no
    // conversion pass.
    xmlCharEncodingHandlerPtr encoder = nullptr;
    if (encoding != nullptr) {
      encoder = xmlFindCharEncodingHandler(reinterpret_cast<const char*>(encoding));
      if (encoder != nullptr && xmlStrEqual(reinterpret_cast<const xmlChar*>(encoder->name),
                                            reinterpret_cast<const xmlChar*>("UTF-8")))
        encoder = nullptr;
    }
    xmlOutputBufferPtr buffer = xmlOutputBufferCreateIO(
        [](void* context, const char* bytes, int length) {
          static_cast<std::string*>(context)->append(bytes, size_t(length));
          return length;
        },
        nullptr, &output_, encoder);
    if (buffer == nullptr) return false;
    const int written = xsltSaveResultTo(buffer, result, sheet_.get());
    // Closing flushes bytes still held in the buffer, so its result counts as much as the save's.
    const int closed = xmlOutputBufferClose(buffer);
    return written >= 0 && closed >= 0;
  }

  // The result bytes decoded from the output encoding.
  bool ToUtf8(std::string& text) const {
    // Converts from the encoding Transform recorded for output_ into UTF-8.
    iconv_t convert = iconv_open("UTF-8", encoding_.c_str());
    if (convert == reinterpret_cast<iconv_t>(-1)) return false;
    // Allows four output bytes per input byte plus 16, so 100 input bytes get 416. A single iconv
    // call then converts everything, and a conversion error or a full buffer fails.
    text.assign(output_.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(output_.data());
    size_t inLeft = output_.size();
    char* out = text.data();
    size_t outLeft = text.size();
    const size_t done = iconv(convert, &in, &inLeft, &out, &outLeft);
    iconv_close(convert);
    if (done == static_cast<size_t>(-1)) return false;
    // Trims the string to the bytes iconv wrote.
    text.resize(text.size() - outLeft);
    return true;
  }

  std::shared_ptr<xsltStylesheet> sheet_;
  std::map<std::string, std::string> parameters_;  // name -> XPath literal
  std::string output_;
  std::string encoding_ = "UTF-8";
  std::string messages_;
};

class LibxsltTemplate final : public XslTemplate {
 public:
  // Clears any earlier compiled sheet first, so a failed compile leaves CreateProcessor returning
  // null. The tree is taken out of the sheet document, which no longer counts as loaded
  // afterwards.
  HRESULT Compile(XmlDomDocument& sheet, std::string& error) override {
    sheet_.reset();
    error.clear();
    DocPtr doc = static_cast<LibxmlDomDocument&>(sheet).Take();
    if (!doc) {
      error = "no style sheet document\n";
      return E_FAIL;
    }
    MessageScope collect(error);
    XmlLoadScope scope;
    xsltStylesheetPtr compiled = xsltParseStylesheetDoc(doc.get());
    if (compiled == nullptr) {
      // The document stays the caller's when compiling fails.
      if (error.empty()) error = "the style sheet cannot be compiled\n";
      return E_FAIL;
    }
    // From here the shared_ptr frees the sheet together with its tree, including on the error
    // return just below.
    doc.release();  // the style sheet owns it now
    std::shared_ptr<xsltStylesheet> owned(compiled, SheetFree());
    // A sheet can be built yet record errors; it is then discarded and the collected messages are
    // returned.
    if (compiled->errors != 0) {
      if (error.empty()) error = "the style sheet has errors\n";
      return E_FAIL;
    }
    sheet_ = std::move(owned);
    return S_OK;
  }

  std::unique_ptr<XslProcessor> CreateProcessor() const override {
    // Null until Compile has succeeded.
    if (!sheet_) return nullptr;
    return std::make_unique<LibxsltProcessor>(sheet_);
  }

 private:
  std::shared_ptr<xsltStylesheet> sheet_;
};

}  // namespace

// Compile and Transform cast their document arguments to LibxmlDomDocument, so the documents
// passed to them come from this factory.
std::unique_ptr<XmlDomDocument> MakeXmlDomDocument() {
  return std::make_unique<LibxmlDomDocument>();
}

std::unique_ptr<XslTemplate> MakeXslTemplate() { return std::make_unique<LibxsltTemplate>(); }

}  // namespace corvane::platform
