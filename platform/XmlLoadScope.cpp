// XmlLoadScope: the process-wide libxml2 entity loader of ours, acting only inside scopes.
#include "platform/XmlLoadScope.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/HttpFetch.h"

namespace corvane::platform {

namespace {

thread_local XmlLoadScope* tInnermost = nullptr;
xmlExternalEntityLoader gPrevious = nullptr;
std::once_flag gInstalled;

xmlParserInputPtr FromText(const std::string& text, const char* url, xmlParserCtxtPtr ctxt) {
  // The buffer takes a copy of the bytes.
  xmlParserInputBufferPtr buffer =
      xmlParserInputBufferCreateMem(text.data(), static_cast<int>(text.size()), XML_CHAR_ENCODING_NONE);
  if (buffer == nullptr) return nullptr;
  xmlParserInputPtr input = xmlNewIOInputStream(ctxt, buffer, XML_CHAR_ENCODING_NONE);
  if (input == nullptr) {
    xmlFreeParserInputBuffer(buffer);
    return nullptr;
  }
  input->filename = reinterpret_cast<const char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(url)));
  return input;
}

xmlParserInputPtr Load(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
  if (!XmlLoadScope::Active()) return gPrevious != nullptr ? gPrevious(url, id, ctxt) : nullptr;
  // Asked for while a document is being read: an external entity or DTD.
  // An external entity is read by a parser of its own, made for it by the
  // document's parser, whose input numbering goes on from its maker's.
  if (ctxt == nullptr || ctxt->inputNr > 0 || ctxt->input_id > 1 || url == nullptr) return nullptr;
  const std::string name = url;
  if (const auto* texts = XmlLoadScope::Texts()) {
    if (auto found = texts->find(name); found != texts->end())
      return FromText(found->second, url, ctxt);
  }
  std::string body;
  if (IsHttpUrl(name)) {
    std::string error;
    if (!FetchUrl(name, [&body](const char* data, size_t size) { body.append(data, size); return true; },
                  error))
      return nullptr;
  } else {
    std::string path = name;
    if (path.compare(0, 7, "file://") == 0)
      path.erase(0, 7);
    else if (path.compare(0, 5, "file:") == 0)
      path.erase(0, 5);
    std::ifstream file(path, std::ios::binary);
    if (!file) return nullptr;
    std::ostringstream all;
    all << file.rdbuf();
    body = all.str();
  }
  return FromText(body, url, ctxt);
}

}  // namespace

XmlLoadScope::XmlLoadScope(const std::map<std::string, std::string>* texts)
    : texts_(texts), outer_(tInnermost) {
  std::call_once(gInstalled, [] {
    xmlInitParser();
    gPrevious = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(Load);
  });
  tInnermost = this;
}

XmlLoadScope::~XmlLoadScope() { tInnermost = outer_; }

const std::map<std::string, std::string>* XmlLoadScope::Texts() {
  for (XmlLoadScope* scope = tInnermost; scope != nullptr; scope = scope->outer_) {
    if (scope->texts_ != nullptr) return scope->texts_;
  }
  return nullptr;
}

bool XmlLoadScope::Active() { return tInnermost != nullptr; }

}  // namespace corvane::platform
