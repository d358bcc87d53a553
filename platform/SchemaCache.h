// SchemaCache: the compiled XML Schema collection, keyed by namespace, that validators share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/ComString.h"
#include "platform/SaxReader.h"

namespace corvane::platform {

// One problem found while reading or validating: 1-based position (0 when
// unknown), the parser's code and its reason (one line, no line end).
struct XmlProblem {
  int line = 0;
  int column = 0;
  int code = 0;
  std::string reason;
};

// Holds at most one schema per namespace ("" for schemas without a target
// namespace). A document is validated against every namespace of the cache at
// once: the schemas are compiled together, once per change of the cache,
// into one read-only form shared by every validation; each validation has a
// context of its own. Schema includes and imports are read relative to the
// schema's own location (files, or http(s) through FetchUrl); nothing a
// schema or document names as an external entity or DTD is ever read.
// All functions may be called from several threads at once.
class SchemaCache {
 public:
  virtual ~SchemaCache() = default;

  // Adds schema under ns, in place of an earlier schema of ns. schema is a
  // location (file path, "file:" or http(s) URL) or, when it begins with "<",
  // the schema text. S_OK when the cache with it compiles; otherwise E_FAIL,
  // the cache unchanged and the first problem in problem.
  virtual HRESULT Add(const std::string& ns, const std::string& schema, XmlProblem& problem) = 0;
  // True when a schema for ns is held.
  virtual bool Has(const std::string& ns) const = 0;
  // Loads the whole document (location or text, see Add; a text is read in
  // place, not copied) and validates it.
  // True when it is well-formed and valid; false with the first problem.
  virtual bool ValidateDocument(std::string_view source, bool isLocation, XmlProblem& first) = 0;
  // Streams the document through the validator, reporting every problem to
  // errors (which may stop the stream by answering a negative result).
  // S_OK when it is well-formed and valid; otherwise the code of the first
  // problem, or the code errors stopped with.
  virtual HRESULT ValidateStream(std::string_view source, bool isLocation,
                                 SaxErrorHandler& errors) = 0;
};

// An empty cache carried by libxml2. Never null.
std::shared_ptr<SchemaCache> MakeSchemaCache();

// The targetNamespace of a schema (location or text, see SchemaCache::Add),
// "" when it has none. False, with the reason, when it cannot be read.
bool ReadTargetNamespace(const std::string& schema, std::string& ns, XmlProblem& problem);

}  // namespace corvane::platform
