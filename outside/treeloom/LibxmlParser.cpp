// The libxml2 parser behind MakeTreeloom: regular files read into memory, parsed without network or
// entities.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "treeloom/ParserBase.h"

ParserBase::~ParserBase() = default;

namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ContextFree {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
struct XPathContextFree {
  void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
struct XPathObjectFree {
  void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};

// Reads a regular file whole; the reason for a failure in error.
bool ReadRegularFile(const char* path, std::string& out, std::string& error) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) error = "not a regular file";
  if (ok && st.st_size >= 0x7FFFFFFF) {
    error = "file of 2 GB or more";
    ok = false;
  }
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t filled = 0;
    while (filled < out.size()) {
      const ssize_t got = ::read(fd, out.data() + filled, out.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<size_t>(got);
    }
    out.resize(filled);
  }
  ::close(fd);
  return ok;
}

// Keeps the first error of a parse (the later ones follow from it).
void KeepFirstError(void* data, xmlError* error) {
  auto* first = static_cast<xmlError*>(data);
  if (error != nullptr && first->code == XML_ERR_OK && error->level >= XML_ERR_ERROR)
    xmlCopyError(error, first);
}

// Routes this thread's libxml2 errors to KeepFirstError while it lives and
// restores whatever handler was there before (other libraries share libxml2).
class FirstErrorScope {
 public:
  FirstErrorScope() : previous_(xmlStructuredError), previousData_(xmlStructuredErrorContext) {
    std::memset(&first_, 0, sizeof first_);
    xmlSetStructuredErrorFunc(&first_, KeepFirstError);
  }
  ~FirstErrorScope() {
    xmlSetStructuredErrorFunc(previousData_, previous_);
    xmlResetError(&first_);
  }
  FirstErrorScope(const FirstErrorScope&) = delete;
  FirstErrorScope& operator=(const FirstErrorScope&) = delete;
  const xmlError* First() const { return first_.code != XML_ERR_OK ? &first_ : nullptr; }

 private:
  xmlStructuredErrorFunc previous_;
  void* previousData_;
  xmlError first_;
};

class LibxmlParser : public ParserBase {
 public:
  explicit LibxmlParser(int kind) : kind_(kind) {}

  int GetKind() const override { return kind_; }

  int Load(const char* path) override {
    doc_.reset();
    error_.clear();
    if (path == nullptr || *path == '\0') {
      error_ = "(none):0: no file name given";
      return 0;
    }
    std::string bytes;
    std::string reason;
    if (!ReadRegularFile(path, bytes, reason)) {
      error_ = std::string(path) + ":0: " + reason;
      return 0;
    }
    std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
    if (!context) {
      error_ = std::string(path) + ":0: out of memory";
      return 0;
    }
    // No NOENT and no DTDLOAD: external entities and DTD subsets stay
    // unread. NONET refuses any network access that remains. NOERROR and
    // NOWARNING keep libxml2 from printing; the error is read back below.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    if (kind_ == 1) options |= XML_PARSE_NOBLANKS;
    FirstErrorScope errors;
    xmlDoc* doc = xmlCtxtReadMemory(context.get(), bytes.data(), static_cast<int>(bytes.size()),
                                    path, nullptr, options);
    if (doc == nullptr || !context->wellFormed) {
      if (doc != nullptr) xmlFreeDoc(doc);
      const xmlError* error = errors.First();
      if (error == nullptr) error = xmlCtxtGetLastError(context.get());
      std::string message =
          error != nullptr && error->message != nullptr ? error->message : "not well-formed";
      while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
      error_ = std::string(path) + ":" + std::to_string(error != nullptr ? error->line : 0) + ": " +
               message;
      return 0;
    }
    doc_.reset(doc);
    return 1;
  }

  const char* GetLastError() const override { return error_.c_str(); }
  void* GetDocument() const override { return doc_.get(); }

  const char* GetRootName() const override {
    const xmlNode* root = doc_ ? xmlDocGetRootElement(doc_.get()) : nullptr;
    return root != nullptr ? reinterpret_cast<const char*>(root->name) : nullptr;
  }

  bool QueryText(const char* xpath, std::string& out) const override {
    out.clear();
    if (!doc_ || xpath == nullptr) return false;
    std::unique_ptr<xmlXPathContext, XPathContextFree> context(xmlXPathNewContext(doc_.get()));
    if (!context) return false;
    std::unique_ptr<xmlXPathObject, XPathObjectFree> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath), context.get()));
    if (!result) return false;
    xmlChar* text = xmlXPathCastToString(result.get());
    if (text != nullptr) out = reinterpret_cast<const char*>(text);
    xmlFree(text);
    return true;
  }

 private:
  int kind_;
  std::unique_ptr<xmlDoc, DocFree> doc_;
  std::string error_;
};

}  // namespace

extern "C" ParserBase* MakeTreeloom(int kind, int reserved) {
  if ((kind != 0 && kind != 1) || reserved != 0) return nullptr;
  // Initialised once for the process and never cleaned up here: other
  // libraries of the process share libxml2.
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  try {
    return new LibxmlParser(kind);
  } catch (...) {
    return nullptr;
  }
}
