// EvaluateXPath over libxml2's tree parser and XPath engine.
#include "nodequill/Nodequill.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Splits words on whitespace and compares each whole word, so "text" matches "a text b" but not
// "textual"; null words never match.
bool HasWord(const char* words, const char* word) {
  if (words == nullptr) return false;
  std::istringstream in(words);
  std::string each;
  while (in >> each) {
    if (each == word) return true;
  }
  return false;
}

// Errors are collected from the error records instead of being printed.
void Quiet(void*, xmlErrorPtr) {}

std::string Describe(const xmlError* error, const char* what) {
  if (error == nullptr || error->message == nullptr) return std::string(what) + "\n";
  std::string message = error->message;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  std::string text = std::string(what) + ": " + message;
  if (error->line > 0) text += " (line " + std::to_string(error->line) + ")";
  return text + "\n";
}

// Stores a malloc'd copy of text, NUL included, through result as a char*. If malloc fails, null
// is stored, which is the out-of-memory result the header promises.
void Hand(void* result, const std::string& text) {
  if (result == nullptr) return;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  *static_cast<char**>(result) = copy;
}

// A node-set gives one line per node's string value, so an empty set gives an empty string. Any
// other type gives exactly one line, e.g. the number 3 gives "3\n" and a boolean gives "true\n".
std::string Format(xmlXPathObjectPtr value) {
  std::string text;
  if (value->type == XPATH_NODESET) {
    const xmlNodeSetPtr nodes = value->nodesetval;
    for (int i = 0; nodes != nullptr && i < nodes->nodeNr; ++i) {
      xmlChar* content = xmlXPathCastNodeToString(nodes->nodeTab[i]);
      if (content != nullptr) text += reinterpret_cast<const char*>(content);
      xmlFree(content);
      text += '\n';
    }
    return text;
  }
  xmlChar* content = xmlXPathCastToString(value);
  if (content != nullptr) text = reinterpret_cast<const char*>(content);
  xmlFree(content);
  return text + "\n";
}

struct DocFree {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
struct ParserFree {
  void operator()(xmlParserCtxtPtr ctxt) const { xmlFreeParserCtxt(ctxt); }
};
struct ContextFree {
  void operator()(xmlXPathContextPtr context) const { xmlXPathFreeContext(context); }
};
struct ObjectFree {
  void operator()(xmlXPathObjectPtr object) const { xmlXPathFreeObject(object); }
};

}  // namespace

// result is cleared first, so every return path below leaves it null or set by Hand.
extern "C" bool EvaluateXPath(void* document, void* result, const char* expression,
                              void* options) {
  if (result != nullptr) *static_cast<char**>(result) = nullptr;
  const char* source = static_cast<const char*>(document);
  if (source == nullptr || expression == nullptr) {
    Hand(result, "no document or expression given\n");
    return false;
  }
  // Sets up libxml2's global state before any parser context is made.
  xmlInitParser();
  std::unique_ptr<xmlParserCtxt, ParserFree> parser(xmlNewParserCtxt());
  if (!parser) {
    Hand(result, "out of memory\n");
    return false;
  }
  // The handler is set before reading, so parse messages are dropped; the reason is later taken
  // from xmlCtxtGetLastError.
  parser->sax->serror = Quiet;
  // No entity substitution and no DTD loading: nothing outside the document is read.
  const int flags = XML_PARSE_NONET;
  std::unique_ptr<xmlDoc, DocFree> doc;
  // The text form measures the document with strlen, so it must be NUL-terminated.
  if (HasWord(static_cast<const char*>(options), "text")) {
    doc.reset(xmlCtxtReadMemory(parser.get(), source, static_cast<int>(std::strlen(source)),
                                nullptr, nullptr, flags));
  } else {
    if (std::strncmp(source, "file://", 7) == 0)
      source += 7;
    else if (std::strncmp(source, "file:", 5) == 0)
      source += 5;
    doc.reset(xmlCtxtReadFile(parser.get(), source, nullptr, flags));
  }
  // The parser may return a tree for input that is not well formed, so wellFormed is checked as
  // well as the pointer.
  if (!doc || !parser->wellFormed) {
    Hand(result, Describe(xmlCtxtGetLastError(parser.get()), "cannot read the document"));
    return false;
  }
  std::unique_ptr<xmlXPathContext, ContextFree> context(xmlXPathNewContext(doc.get()));
  if (!context) {
    Hand(result, "out of memory\n");
    return false;
  }
  context->error = Quiet;
  // Only prefixes declared on the document element are bound. A default namespace has a null
  // prefix and is skipped, because XPath 1.0 cannot give unprefixed names a namespace.
  if (xmlNodePtr top = xmlDocGetRootElement(doc.get())) {
    for (xmlNsPtr ns = top->nsDef; ns != nullptr; ns = ns->next) {
      if (ns->prefix != nullptr) xmlXPathRegisterNs(context.get(), ns->prefix, ns->href);
    }
  }
  std::unique_ptr<xmlXPathObject, ObjectFree> value(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression), context.get()));
  // A failed evaluation returns null, and the reason is read from the context's own last-error
  // record.
  if (!value) {
    Hand(result, Describe(&context->lastError, "cannot evaluate the expression"));
    return false;
  }
  Hand(result, Format(value.get()));
  return true;
}
