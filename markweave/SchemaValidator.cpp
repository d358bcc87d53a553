// SchemaValidator: schema lists, the shared collection, tree and streaming validation.
#include "markweave/SchemaValidator.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>

#include "markweave/SAXErrorHandlerImpl.h"
#include "platform/ComClasses.h"
#include "platform/SchemaCache.h"
#include "sealvault/Debug.h"

namespace {

constexpr const char* kTag = "SchemaValidator";

// Guards every creation, read and reset of gShared; constructors copy the shared_ptr under it, so
// a validator keeps its collection alive even after UninitializeCache.
std::mutex gSharedMutex;
std::shared_ptr<corvane::platform::SchemaCache> gShared;

// Only a non-null out-parameter gets text; each call stores a newly made BSTR.
void Store(BSTR* error, const std::string& text) {
  if (error != nullptr) *error = corvane::platform::BstrFromUtf8(text);
}

bool StartsNoCase(const char* text, const char* prefix) {
  return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Only an existing regular file counts; directories and missing paths give false.
bool IsFile(const char* path) {
  struct stat info {};
  return path != nullptr && ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// A text that reads as a file name rather than as XML.
bool LooksLikeFileName(const char* text) {
  // Example: "data/order.xml" passes, "order" fails for lack of a slash, backslash or dot, and
  // "<a/>" or any text over 260 bytes fails at once.
  const size_t length = std::strlen(text);
  if (length == 0 || length > 260 || text[0] == '<') return false;
  if (std::strpbrk(text, "\\/.") == nullptr) return false;
  return std::strpbrk(text, "*?|\"'%!^<>[]=+;,\t\r\n") == nullptr;
}

std::string Position(const corvane::platform::XmlProblem& problem) {
  return "At line " + std::to_string(problem.line) + " position " + std::to_string(problem.column);
}

}  // namespace

SchemaValidator::SchemaValidator(int errorLimit, bool shared, int option)
    : errorLimit_(errorLimit), option_(option), shared_(shared) {
  // The early return keeps the process-wide collection for shared validators; an unshared one gets
  // a private collection that no other validator sees.
  if (shared) {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    if (!gShared) gShared = corvane::platform::MakeSchemaCache();
    cache_ = gShared;
    return;
  }
  cache_ = corvane::platform::MakeSchemaCache();
}

SchemaValidator::~SchemaValidator() = default;

bool SchemaValidator::InitializeCache() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  // An existing collection is kept as it is, and its compiled schemas with it.
  if (gShared) return false;
  gShared = corvane::platform::MakeSchemaCache();
  return true;
}

void SchemaValidator::UninitializeCache() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  gShared.reset();
}

long SchemaValidator::AddSchema(const char* schema, const char* ns, BSTR* error) {
  Debug debug("SchemaValidator::AddSchema");
  if (!cache_ || schema == nullptr) {
    const char* text = !cache_ ? "SchemaCache object is not created." : "No schema given.";
    Store(error, text);
    debug.logerror(kTag, 208, "%s.\n", text);
    return E_FAIL;
  }
  std::string space;
  corvane::platform::XmlProblem problem;
  // An explicit ns wins; otherwise the schema is read for its targetNamespace, and a failure there
  // is reported with the schema name and position.
  if (ns != nullptr) {
    space = ns;
  } else if (!corvane::platform::ReadTargetNamespace(schema, space, problem)) {
    Store(error, std::string("Error parsing schema file ") + schema + " " + Position(problem) +
                     "\n" + problem.reason);
    return E_FAIL;
  }
  // A shared validator does not reload a namespace already held, even when this schema differs; an
  // unshared one always adds.
  if (shared_ && cache_->Has(space)) return S_OK;
  // Only the first character separates schema text from a location; it picks the log code and
  // whether the load is announced.
  const bool isText = schema[0] == '<';
  if (!isText) debug.print("Loading schema from %s\n", schema);
  if (cache_->Add(space, schema, problem) == S_OK) return S_OK;
  // A schema that cannot be read or compiled is a failure of this call.
  const std::string where = " " + Position(problem) + "\n" + problem.reason;
  debug.logerror(kTag, isText ? 162 : 179, "Error loading in memory schema for %s - %s\n%s\n",
                 space.c_str(), where.c_str(), schema);
  Store(error, "Error loading schema for namespace '" + space + "' -" + where);
  return E_FAIL;
}

long SchemaValidator::LoadSchemaCollection(const char** schemas, const char** namespaces,
                                           BSTR* error) {
  // Returns without touching *error.
  if (schemas == nullptr || schemas[0] == nullptr) return E_FAIL;
  long result = S_OK;
  for (int i = 0; schemas[i] != nullptr; ++i) {
    const char* entry = schemas[i];
    // The "location=namespace" form is used only for non-XML entries holding "=". Example: "
    // a.xsd = urn:x" skips the leading blanks, cuts "a.xsd" at the blank, then skips "= " to leave
    // "urn:x".
    if (entry[0] != '<' && std::strchr(entry, '=') != nullptr) {
      const char* start = entry + std::strspn(entry, " ");
      const size_t cut = std::strcspn(start, "= ");
      const std::string location(start, cut);
      const char* space = start + cut + std::strspn(start + cut, "= ");
      result = AddSchema(location.c_str(), space, error);
    } else {
      // namespaces is read at the same index, so when given it must have an entry for every
      // schema.
      result = AddSchema(entry, namespaces != nullptr ? namespaces[i] : nullptr, error);
    }
    // Schemas added before the failing one stay in the collection.
    if (result < 0) break;
  }
  return result;
}

bool SchemaValidator::IsLoaded(const char* ns) {
  return cache_ && ns != nullptr && cache_->Has(ns);
}

bool SchemaValidator::ValidateXML(const char* xml, const char** schemas, const char** namespaces,
                                  BSTR* error) {
  Debug debug("SchemaValidator::ValidateXML");
  if (xml == nullptr || !cache_) {
    Store(error, xml == nullptr ? "No document given." : "SchemaCache object is not created.");
    return false;
  }
  const bool withList = schemas != nullptr && schemas[0] != nullptr;
  // A list that does not load leaves its own error text; validating against
  // the rest would only replace it.
  if (withList && LoadSchemaCollection(schemas, namespaces, error) < 0) return false;
  // With a list, a text that looks like a file name is treated as a location; without one the file
  // must exist. For "missing/doc.xml" that means a location with a list and XML text without.
  const bool isLocation = StartsNoCase(xml, "http:") || StartsNoCase(xml, "https:") ||
                          (withList ? LooksLikeFileName(xml) : IsFile(xml));
  corvane::platform::XmlProblem problem;
  if (cache_->ValidateDocument(xml, isLocation, problem)) return true;
  if (withList)
    Store(error, Position(problem) + " Error code: " + std::to_string(problem.code) +
                     "\nReason: " + problem.reason);
  else
    Store(error, Position(problem) + "\n" + problem.reason + "\n");
  return false;
}

bool SchemaValidator::ValidateXML2(const char* xml, const char** schemas, const char** namespaces,
                                   BSTR* error) {
  Debug debug("SchemaValidator::ValidateXML2");
  std::string text;
  // Problems go into text; past errorLimit_ the handler returns E_FAIL and the stream stops.
  SAXErrorHandlerImpl errors(&text, errorLimit_);
  HRESULT result = S_OK;
  if (schemas != nullptr && schemas[0] != nullptr)
    result = static_cast<HRESULT>(LoadSchemaCollection(schemas, namespaces, error));
  // A missing collection or document overrides any list result with its own text.
  if (!cache_ || xml == nullptr) {
    result = E_FAIL;
    text = !cache_ ? "SchemaCache object is not created.\n" : "No document given.\n";
  }
  if (!Failed(result)) {
    // Here a location is judged by its look only, whether or not the file exists.
    const bool isLocation = StartsNoCase(xml, "http:") || StartsNoCase(xml, "https:") ||
                            LooksLikeFileName(xml);
    result = cache_->ValidateStream(xml, isLocation, errors);
  }
  // Success needs both a non-failing result and no collected text, so a warning, which adds text
  // but returns S_OK, still makes the answer false.
  if (!Failed(result) && text.empty()) return true;
  // When nothing was collected, as after a failed schema list, the error AddSchema stored is kept.
  if (!text.empty()) Store(error, text);
  debug.logerror(kTag, 393, "MSSAXAPI::ParseXML - Parse Error %s, result code: %08x\n",
                 text.c_str(), static_cast<unsigned>(result));
  return false;
}

bool SchemaValidator::DotNetValidate(int which, const char* xml, BSTR* error) {
  Debug debug("SchemaValidator::DotNetValidateXML");
  debug.print(which == 1 ? "Validating %s using .NET validator 1\n"
                         : "Validating %s using .NET validator2\n",
              xml != nullptr ? xml : "");
  void* validator = nullptr;
  // Either way the answer is false: a failed creation reports its own result, any other outcome
  // the class-not-registered text.
  const HRESULT created = corvane::platform::CreateComObject(
      which == 1 ? "OKAVU.ValidatorDotNet" : "OKAVU.ValidatorDotNet2", &validator);
  if (Failed(created)) {
    Store(error, "Error creating DOTNET validator object." +
                     corvane::platform::ComErrorText(created));
    return false;
  }
  // No component of that name exists on this platform, so nothing can be
  // registered under it; a class registered there is not one we can call.
  Store(error, "Error creating DOTNET validator object." +
                   corvane::platform::ComErrorText(corvane::platform::REGDB_E_CLASSNOTREG));
  return false;
}

bool SchemaValidator::DotNetValidateXML(const char* xml, const char** schemas,
                                        const char** namespaces, BSTR* error) {
  return DotNetValidate(1, xml, error);
}

bool SchemaValidator::DotNetValidateXML2(const char* xml, const char** schemas,
                                         const char** namespaces, BSTR* error) {
  return DotNetValidate(2, xml, error);
}

extern "C" bool ValidateXML(const char* xml, const char** schemas, const char** namespaces,
                            BSTR* error) {
  // Schemas this call adds stay in the process-wide collection after the temporary validator ends.
  SchemaValidator validator;
  return validator.ValidateXML(xml, schemas, namespaces, error);
}

extern "C" bool ValidateXML2(const char* xml, const char** schemas, const char** namespaces,
                             BSTR* error) {
  SchemaValidator validator;
  return validator.ValidateXML2(xml, schemas, namespaces, error);
}
