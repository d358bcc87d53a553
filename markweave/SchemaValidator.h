// SchemaValidator: validating XML documents against XML Schemas held in a process-wide compiled collection.
#pragma once

#include <memory>

#include "markweave/MarkweaveExport.h"
#include "platform/ComString.h"

namespace corvane::platform {
class SchemaCache;
}

// Schema lists: a null-terminated array of entries, each a schema location
// (file path or http(s) URL), a schema text (beginning with "<"), or
// "location=namespace" (the namespace list is then not read at that index);
// namespaces is a parallel array (may be null: each schema's own
// targetNamespace). Documents are URLs, file paths or XML text.
//
// Error out-parameters: an operation that reports text stores a new BSTR
// there (the caller frees it with SysFreeString; set it to null before the
// call); one that reports nothing leaves it untouched.
//
// A shared validator uses the process-wide collection: schemas are compiled
// once and used read-only by every shared validator on any thread, each
// validation with its own context. InitializeCache and UninitializeCache must
// not run while validations do. One thread uses a validator object at a time.
class MARKWEAVE_API SchemaValidator {
 public:
  // errorLimit: errors recorded by ValidateXML2 before it stops; shared: use
  // the process-wide collection (made when missing), else one of its own;
  // option: handed to the second .NET validator.
  explicit SchemaValidator(int errorLimit = 200, bool shared = true, int option = -1);
  ~SchemaValidator();
  SchemaValidator(const SchemaValidator&) = delete;
  SchemaValidator& operator=(const SchemaValidator&) = delete;

  // Makes the process-wide collection; false when it exists already.
  static bool InitializeCache();
  // Forgets the process-wide collection (validators holding it keep it
  // until they end).
  static void UninitializeCache();

  // Adds one schema under ns (null: the schema's targetNamespace). A shared
  // validator skips a namespace the collection holds already (S_OK). S_OK, or
  // E_FAIL with the reason in *error: no collection, a schema that cannot be
  // read, or one that does not compile with the others.
  long AddSchema(const char* schema, const char* ns, BSTR* error);
  // Adds every schema of a list in order, stopping at the first failure.
  // Returns the last result; E_FAIL for a null or empty list.
  long LoadSchemaCollection(const char** schemas, const char** namespaces, BSTR* error);
  // True when the collection holds a schema for ns (false for null).
  bool IsLoaded(const char* ns);

  // Loads the document whole and validates it (after adding the schema list,
  // when given). True when it is valid; otherwise false with "At line L
  // position C Error code: N\nReason: R" (with a schema list) or "At line L
  // position C\nR\n" (without) for the first problem.
  bool ValidateXML(const char* xml, const char** schemas, const char** namespaces, BSTR* error);
  // Streams the document through the validator, collecting every problem as
  // ParseXML words them, up to the error limit. True when there is none.
  bool ValidateXML2(const char* xml, const char** schemas, const char** namespaces, BSTR* error);
  // The .NET validator components are not registered on this platform: both
  // answer false with "Error creating DOTNET validator object." followed by
  // the text of the class table's result.
  bool DotNetValidateXML(const char* xml, const char** schemas, const char** namespaces,
                         BSTR* error);
  bool DotNetValidateXML2(const char* xml, const char** schemas, const char** namespaces,
                          BSTR* error);

 private:
  bool DotNetValidate(int which, const char* xml, BSTR* error);

  std::shared_ptr<corvane::platform::SchemaCache> cache_;
  int errorLimit_;
  int option_;
  bool shared_;
};

// Validates with a default SchemaValidator (200 errors, shared, option -1).
extern "C" MARKWEAVE_API bool ValidateXML(const char* xml, const char** schemas,
                                          const char** namespaces, BSTR* error);
extern "C" MARKWEAVE_API bool ValidateXML2(const char* xml, const char** schemas,
                                           const char** namespaces, BSTR* error);
