// SchemaCache over libxml2's XML Schema compiler, tree parser and streaming reader.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlschemas.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string_view>
#include <mutex>

#include "platform/HttpFetch.h"
#include "platform/SchemaCache.h"
#include "platform/SystemError.h"
#include "platform/XmlLoadScope.h"

namespace corvane::platform {

namespace {

// No network for the parser itself; internal entities expanded (external
// ones are refused by the load scope); the parser's limits stay on.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOENT;

// Copies the position, code and message. The column comes from int2, a null message becomes empty,
// and trailing line breaks are removed.
void Note(XmlProblem& problem, const xmlError* error) {
  problem.line = error->line;
  problem.column = error->int2;
  problem.code = error->code;
  problem.reason = error->message != nullptr ? error->message : "";
  while (!problem.reason.empty() &&
         (problem.reason.back() == '\n' || problem.reason.back() == '\r'))
    problem.reason.pop_back();
}

// Keeps the first error or fatal error reported to it.
struct FirstProblem {
  XmlProblem problem;
  bool seen = false;
  // Ignores warnings and keeps only the first error; everything after it is dropped.
  static void Take(void* context, xmlErrorPtr error) {
    auto* self = static_cast<FirstProblem*>(context);
    if (error == nullptr || error->level == XML_ERR_WARNING || self->seen) return;
    self->seen = true;
    Note(self->problem, error);
  }
  // While compiling: warnings count too, except a skipped repeated import.
  static void TakeCompile(void* context, xmlErrorPtr error) {
    if (error == nullptr || error->code == XML_SCHEMAP_WARN_SKIP_SCHEMA) return;
    auto* self = static_cast<FirstProblem*>(context);
    if (self->seen) return;
    self->seen = true;
    Note(self->problem, error);
  }
  // For parser contexts, whose errors carry the context itself.
  static void FromParser(void* context, xmlErrorPtr error) {
    // Errors from a parser context carry that context. The FirstProblem must therefore be placed
    // in its _private before the parse, as the callers do.
    auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
    Take(ctxt->_private, error);
  }
};

struct Source {
  int fd = -1;
};
// Input callback: retries reads cut short by EINTR, returns 0 at the end and -1 on error.
int ReadFd(void* context, char* buffer, int length) {
  for (;;) {
    const ssize_t got = ::read(static_cast<Source*>(context)->fd, buffer, size_t(length));
    if (got >= 0) return static_cast<int>(got);
    if (errno != EINTR) return -1;
  }
}
// The parser leaves the descriptor open; Document's destructor closes it.
int CloseNothing(void*) { return 0; }

// A document's bytes: a file opened for reading, or text in memory.
struct Document {
  // A descriptor of 0 or more means the document is read from the file; otherwise it is read from
  // bytes.
  Source file;
  std::string text;        // a fetched body
  // For a fetched document this views text, so the Document must outlive the parse.
  std::string_view bytes;  // the text in memory: the caller's, or text
  // Empty for text in memory, so Url() gives the parser no base location.
  std::string url;
  ~Document() {
    if (file.fd >= 0) ::close(file.fd);
  }
  // There are three cases. Text in memory is viewed in place, so the caller keeps it alive. An
  // http(s) location is fetched whole, and on failure only the reason is set. Any other location
  // is opened as a file after a "file:" prefix is stripped; on failure the system error is stored
  // in problem.code.
  bool Open(std::string_view source, bool isLocation, XmlProblem& problem) {
    if (!isLocation) {
      bytes = source;  // read in place: a large document is not copied
      return true;
    }
    url = source;
    if (IsHttpUrl(url)) {
      std::string error;
      const bool ok = FetchUrl(
          url, [this](const char* data, size_t size) { text.append(data, size); return true; },
          error);
      if (!ok) problem.reason = error;
      bytes = text;
      return ok;
    }
    std::string path = url;
    if (path.compare(0, 7, "file://") == 0)
      path.erase(0, 7);
    else if (path.compare(0, 5, "file:") == 0)
      path.erase(0, 5);
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
      problem.code = LastSystemError();
      problem.reason = "cannot open " + url + ": " + SystemErrorText(problem.code);
      return false;
    }
    return true;
  }
  const char* Url() const { return url.empty() ? nullptr : url.c_str(); }
};

// Prepares text for a double-quoted attribute value. For example, a"b&c becomes a&quot;b&amp;c.
// The characters '>' and "'" pass through unchanged.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// A location made absolute, so that the combined schema finds it from anywhere.
std::string AbsoluteLocation(const std::string& location) {
  // URLs and file: locations are kept as they are. A relative path is resolved against the working
  // directory and normalized, so "x/../a.xsd" in /w becomes "/w/a.xsd". When that fails, the
  // location stays unchanged.
  if (IsHttpUrl(location) || location.compare(0, 5, "file:") == 0) return location;
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(location, ignored);
  return absolute.empty() ? location : absolute.lexically_normal().string();
}

struct SchemaFree {
  void operator()(xmlSchemaPtr schema) const { xmlSchemaFree(schema); }
};

// Every Add recompiles the whole set into one combined schema. Validation takes the current
// compiled schema under the mutex and then works without the lock. A later Add replaces compiled_
// without freeing a schema that is still in use.
class LibxmlSchemaCache final : public SchemaCache {
 public:
  // The change is tried on a copy. A failed compile leaves the previous set and schema in place.
  // Adding the same namespace again replaces its entry. Compiling under the lock means adds run
  // one at a time.
  HRESULT Add(const std::string& ns, const std::string& schema, XmlProblem& problem) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::string> schemas = schemas_;
    schemas[ns] = schema;
    std::shared_ptr<xmlSchema> compiled = Compile(schemas, problem);
    if (!compiled) return E_FAIL;
    schemas_ = std::move(schemas);
    compiled_ = std::move(compiled);
    return S_OK;
  }

  bool Has(const std::string& ns) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return schemas_.count(ns) != 0;
  }

  // The document is parsed into a tree and then validated. The result is true only when the
  // document is well formed and valid; otherwise first receives the first problem found.
  bool ValidateDocument(std::string_view source, bool isLocation, XmlProblem& first) override {
    std::shared_ptr<xmlSchema> schema = Compiled();
    Document document;
    // Open has already filled first.
    if (!document.Open(source, isLocation, first)) return false;
    // The scope covers both parsing and validation.
    XmlLoadScope scope;
    FirstProblem found;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) return false;
    ctxt->_private = &found;
    // Parser errors are sent to found instead of the default handler.
    ctxt->sax->serror = FirstProblem::FromParser;
    xmlDocPtr doc =
        document.file.fd >= 0
            ? xmlCtxtReadIO(ctxt, ReadFd, CloseNothing, &document.file, document.Url(), nullptr,
                            kParseOptions)
            : xmlCtxtReadMemory(ctxt, document.bytes.data(), static_cast<int>(document.bytes.size()),
                                document.Url(), nullptr, kParseOptions);
    const bool wellFormed = doc != nullptr && ctxt->wellFormed;
    // When no error was relayed, the context's last error is used, if it has one.
    if (!wellFormed && !found.seen) {
      if (const xmlError* last = xmlCtxtGetLastError(ctxt)) Note(found.problem, last);
      found.seen = true;
    }
    xmlFreeParserCtxt(ctxt);
    bool valid = false;
    // Validation runs only on a well-formed tree. A fallback reason is used when the validator
    // reported nothing.
    if (wellFormed) {
      valid = Validate(schema.get(), doc, found);
      if (!valid && !found.seen) found.problem.reason = "the document is not valid";
    }
    if (doc != nullptr) xmlFreeDoc(doc);
    // first is written only on failure.
    if (!valid) first = found.problem;
    return valid;
  }

  // The document is streamed through a reader with the schema attached, and each problem goes to
  // errors as it arises. The result is the handler's stop first, then the first error or fatal
  // code, then E_FAIL for a read that failed or a document that is invalid.
  HRESULT ValidateStream(std::string_view source, bool isLocation,
                         SaxErrorHandler& errors) override {
    std::shared_ptr<xmlSchema> schema = Compiled();
    Document document;
    XmlProblem problem;
    if (!document.Open(source, isLocation, problem)) {
      // A positive code comes from a failed file open; a failed fetch has none and becomes E_FAIL.
      const HRESULT code = problem.code > 0 ? HResultFromSystemError(problem.code) : E_FAIL;
      errors.Error(SaxErrorKind::kFatal, 0, 0, code, problem.reason);
      return code;
    }
    XmlLoadScope scope;
    // Cleared so that the check after the loop sees only errors from this read.
    xmlResetLastError();
    xmlTextReaderPtr reader =
        document.file.fd >= 0
            ? xmlReaderForIO(ReadFd, CloseNothing, &document.file, document.Url(), nullptr,
                             kParseOptions)
            : xmlReaderForMemory(document.bytes.data(), static_cast<int>(document.bytes.size()),
                                 document.Url(), nullptr, kParseOptions);
    if (reader == nullptr) return E_OUTOFMEMORY;
    StreamState state{&errors};
    xmlTextReaderSetStructuredErrorHandler(reader, StreamState::Relay, &state);
    // Without a schema the document is still read, but the fatal report makes state.first the
    // result.
    xmlSchemaValidCtxtPtr valid = nullptr;
    if (schema) {
      valid = xmlSchemaNewValidCtxt(schema.get());
      xmlSchemaSetValidStructuredErrors(valid, StreamState::Relay, &state);
      // The validator must be attached before the first read.
      xmlTextReaderSchemaValidateCtxt(reader, valid, 0);
    } else {
      state.Report(SaxErrorKind::kFatal, 0, 0, HResultFromXmlError(XML_SCHEMAV_CVC_ELT_1),
                   "no schema has been loaded");
    }
    int read = 1;
    // The loop ends at the end of the document (0), on an error (-1), or when the handler stops
    // the read.
    while (!Failed(state.stopped) && (read = xmlTextReaderRead(reader)) == 1) {
    }
    if (read < 0 && !Failed(state.first) && !Failed(state.stopped)) {
      // The reader does not always relay the error that ended it.
      const xmlError* last = xmlGetLastError();
      if (last != nullptr && last->code != XML_ERR_OK)
        StreamState::Relay(&state, const_cast<xmlErrorPtr>(last));
      else
        state.Report(SaxErrorKind::kFatal, 0, 0, E_FAIL, "the document cannot be read");
    }
    // Order of the result: the handler's stop, then the first reported error, then a failed read
    // or an invalid document.
    HRESULT result = S_OK;
    if (Failed(state.stopped))
      result = state.stopped;
    else if (Failed(state.first))
      result = state.first;
    else if (read < 0 || (schema && xmlTextReaderIsValid(reader) != 1))
      result = E_FAIL;
    // The reader is freed before the validation context it uses.
    xmlFreeTextReader(reader);
    if (valid != nullptr) xmlSchemaFreeValidCtxt(valid);
    return result;
  }

 private:
  // Relays reader and validator problems to the caller's handler.
  struct StreamState {
    SaxErrorHandler* errors;
    HRESULT first = S_OK;
    HRESULT stopped = S_OK;
    // first records the first non-warning code even after a stop. Once the handler has answered
    // with a failure, it is not called again.
    void Report(SaxErrorKind kind, int line, int column, HRESULT code, const std::string& text) {
      if (kind != SaxErrorKind::kWarning && !Failed(first)) first = code;
      if (Failed(stopped)) return;
      const HRESULT answer = errors->Error(kind, line, column, code, text);
      if (Failed(answer)) stopped = answer;
    }
    // Maps the libxml2 level the same way the SAX reader does, and converts the code to an
    // HRESULT.
    static void Relay(void* context, xmlErrorPtr error) {
      if (error == nullptr) return;
      XmlProblem problem;
      Note(problem, error);
      const SaxErrorKind kind = error->level == XML_ERR_WARNING ? SaxErrorKind::kWarning
                                : error->level == XML_ERR_ERROR ? SaxErrorKind::kError
                                                                : SaxErrorKind::kFatal;
      static_cast<StreamState*>(context)->Report(kind, problem.line, problem.column,
                                                 HResultFromXmlError(problem.code), problem.reason);
    }
  };

  // The shared_ptr keeps this schema alive through a validation even if an Add replaces compiled_
  // in the meantime.
  std::shared_ptr<xmlSchema> Compiled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return compiled_;
  }

  // A null schema is reported as "no schema has been loaded". Only a result of 0 counts as valid.
  static bool Validate(xmlSchemaPtr schema, xmlDocPtr doc, FirstProblem& found) {
    if (schema == nullptr) {
      found.problem.reason = "no schema has been loaded";
      found.seen = true;
      return false;
    }
    xmlSchemaValidCtxtPtr valid = xmlSchemaNewValidCtxt(schema);
    if (valid == nullptr) return false;
    xmlSchemaSetValidStructuredErrors(valid, FirstProblem::Take, &found);
    const int result = xmlSchemaValidateDoc(valid, doc);
    xmlSchemaFreeValidCtxt(valid);
    return result == 0;
  }

  // One schema importing (or, for no namespace, including) every schema held.
  std::shared_ptr<xmlSchema> Compile(const std::map<std::string, std::string>& schemas,
                                     XmlProblem& problem) {
    std::map<std::string, std::string> texts;
    std::string combined = "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n";
    int number = 0;
    for (const auto& [ns, schema] : schemas) {
      std::string location;
      // A string starting with '<' is schema text; anything else is a location.
      if (!schema.empty() && schema[0] == '<') {
        location = "corvane-schema:/" + std::to_string(++number) + ".xsd";
        texts[location] = schema;
      } else {
        location = AbsoluteLocation(schema);
      }
      if (ns.empty())
        combined += "<xs:include schemaLocation=\"" + Escape(location) + "\"/>\n";
      else
        combined += "<xs:import namespace=\"" + Escape(ns) + "\" schemaLocation=\"" +
                    Escape(location) + "\"/>\n";
    }
    combined += "</xs:schema>\n";
    // The scope stays open until xmlSchemaParse has read every include and import.
    XmlLoadScope scope(&texts);
    FirstProblem found;
    xmlSchemaParserCtxtPtr parser =
        xmlSchemaNewMemParserCtxt(combined.data(), static_cast<int>(combined.size()));
    if (parser == nullptr) return nullptr;
    // libxml2 only warns when an included or imported schema cannot be
    // read; here that is a failure like any error.
    xmlSchemaSetParserStructuredErrors(parser, FirstProblem::TakeCompile, &found);
    xmlSchemaPtr schema = xmlSchemaParse(parser);
    xmlSchemaFreeParserCtxt(parser);
    // Any recorded problem fails the compile, even one reported only as a warning.
    if (schema == nullptr || found.seen) {
      if (schema != nullptr) xmlSchemaFree(schema);
      problem = found.problem;
      if (problem.reason.empty()) problem.reason = "the schema cannot be compiled";
      return nullptr;
    }
    return std::shared_ptr<xmlSchema>(schema, SchemaFree());
  }

  // Mutable so that the const Has and Compiled can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, std::string> schemas_;  // namespace -> location or text
  // Null until the first successful Add.
  std::shared_ptr<xmlSchema> compiled_;
};

}  // namespace

std::shared_ptr<SchemaCache> MakeSchemaCache() { return std::make_shared<LibxmlSchemaCache>(); }

// A string starting with '<' is parsed as text; anything else is a location. A root without
// targetNamespace gives an empty ns. On failure problem is filled and ns is left untouched.
bool ReadTargetNamespace(const std::string& schema, std::string& ns, XmlProblem& problem) {
  const bool isText = !schema.empty() && schema[0] == '<';
  Document document;
  if (!document.Open(schema, !isText, problem)) return false;
  XmlLoadScope scope;
  FirstProblem found;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) return false;
  ctxt->_private = &found;
  ctxt->sax->serror = FirstProblem::FromParser;
  xmlDocPtr doc = document.file.fd >= 0
                      ? xmlCtxtReadIO(ctxt, ReadFd, CloseNothing, &document.file, document.Url(),
                                      nullptr, kParseOptions)
                      : xmlCtxtReadMemory(ctxt, document.bytes.data(),
                                          static_cast<int>(document.bytes.size()), document.Url(),
                                          nullptr, kParseOptions);
  const bool ok = doc != nullptr && ctxt->wellFormed;
  if (!ok) {
    if (!found.seen)
      if (const xmlError* last = xmlCtxtGetLastError(ctxt)) Note(found.problem, last);
    problem = found.problem;
  } else {
    xmlNodePtr top = xmlDocGetRootElement(doc);
    // Also covers a document that has no root element.
    xmlChar* target = top != nullptr ? xmlGetProp(top, reinterpret_cast<const xmlChar*>("targetNamespace")) : nullptr;
    ns = target != nullptr ? reinterpret_cast<const char*>(target) : "";
    xmlFree(target);
  }
  xmlFreeParserCtxt(ctxt);
  if (doc != nullptr) xmlFreeDoc(doc);
  return ok;
}

}  // namespace corvane::platform
