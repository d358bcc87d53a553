// XmlLoadScope: decides, per thread, what libxml2 may load while our own parser calls run.
#pragma once

#include <map>
#include <string>

namespace corvane::platform {

// libxml2 loads documents named inside other documents (schema includes and
// imports, external entities, DTDs) through one process-wide loader. The
// first scope installs a loader of ours in front of the one in place; it
// acts only on threads that hold a scope, and hands every other load to the
// loader it replaced, so other users of libxml2 in the process see no change.
// While a scope lives on a thread:
// - a document the parser asks for as its main input (schema includes and
//   imports) is read from the scope's texts (by exact URL), fetched with
//   FetchUrl for http(s) URLs, or read from the file system otherwise;
// - anything asked for while a document is being read (external entities,
//   external DTD subsets and parameter entities) is refused: never read.
// Scopes nest; the innermost one acts. Not copyable; lives on the stack.
class XmlLoadScope {
 public:
  // texts: documents served by URL (not owned; may be null), for schemas
  // given as text.
  explicit XmlLoadScope(const std::map<std::string, std::string>* texts = nullptr);
  ~XmlLoadScope();
  XmlLoadScope(const XmlLoadScope&) = delete;
  XmlLoadScope& operator=(const XmlLoadScope&) = delete;

  // The texts served by the innermost scope of this thread, or null.
  static const std::map<std::string, std::string>* Texts();
  // True when a scope lives on this thread.
  static bool Active();

 private:
  const std::map<std::string, std::string>* texts_;
  XmlLoadScope* outer_;
};

}  // namespace corvane::platform
