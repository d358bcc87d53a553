// ParseXML: a SAX reader feeding the map-building handlers; ExecuteXPath: the run-time call into Nodequill.
#include "markweave/XmlParsing.h"

#include <dlfcn.h>

#include <cstring>
#include <exception>
#include <string>

#include "markweave/SAXContentHandler.h"
#include "markweave/SAXErrorHandlerImpl.h"
#include "markweave/SAXLexicalHandler.h"
#include "platform/SaxReader.h"
#include "sealvault/Debug.h"

namespace {

// Tag under which ParseXML and ExecuteXPath log their failures through Debug.
constexpr const char* kTag = "mssaxapi";
constexpr const char* kNodequill = "libnodequill.so";
// Handed to SAXErrorHandlerImpl together with the text it writes each error message into.
constexpr int kErrorLimit = 200;

using EvaluateXPathFunction = bool (*)(void*, void*, const char*, void*);

// Nodequill is looked for beside this library first, then by its plain name
// (LD_LIBRARY_PATH, the system folders). Looking beside the library by hand
// keeps it found where the dynamic loader cannot tell which library called
// dlopen (under sanitizers, for instance).
void* LoadNodequill() {
  // dladdr on ExecuteXPath's own address gives the file name of the shared object holding this
  // code, e.g. "/opt/app/lib/libmarkweave.so", which becomes "/opt/app/lib/libnodequill.so" below.
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&ExecuteXPath), &self) != 0 && self.dli_fname != nullptr) {
    std::string path = self.dli_fname;
    const size_t slash = path.rfind('/');
    // A file name without a slash has no folder to look in, so only the plain-name load below is
    // tried.
    if (slash != std::string::npos) {
      path.replace(slash + 1, std::string::npos, kNodequill);
      if (void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
    }
  }
  // A plain name is searched by the dynamic loader's own rules; RTLD_LOCAL keeps Nodequill's
  // symbols out of the global namespace.
  return ::dlopen(kNodequill, RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

extern "C" bool ParseXML(const char* source, int /*unused*/, InfoMap* root, int options,
                         bool fromFile, BSTR* error) {
  Debug debug;
  std::string text;
  // Starts as a failure code, so a null source or root reports failure without any parse being
  // attempted.
  HRESULT result = E_INVALIDARG;
  if (source != nullptr && root != nullptr) {
    std::unique_ptr<corvane::platform::SaxReader> reader = corvane::platform::MakeSaxReader();
    // The three handlers live on this stack frame and the reader holds only pointers to them, so
    // they must outlive the Parse or ParseURL call below.
    SAXContentHandler content(root, options);
    SAXLexicalHandler lexical(&content, options);
    SAXErrorHandlerImpl errors(&text, kErrorLimit);
    reader->SetContentHandler(&content);
    reader->SetLexicalHandler(&lexical);
    // Allowing a DTD is what lets internal subsets through.
    reader->SetProhibitDtd(false);
    reader->SetErrorHandler(&errors);
    try {
      // For in-memory text the length comes from strlen, so source must be NUL-terminated and
      // cannot contain NUL bytes.
      result = fromFile ? reader->ParseURL(source) : reader->Parse(source, std::strlen(source));
    } catch (const std::bad_alloc&) {
      result = E_OUTOFMEMORY;
      text += "Out of memory\n";
    }
  } else {
    text = source == nullptr ? "No document given\n" : "No map given\n";
  }
  // Success returns before error is touched, so the caller's BSTR stays as it was.
  if (Succeeded(result)) return true;
  // A failure code with no collected messages gives a null BSTR rather than an empty one.
  if (error != nullptr) *error = text.empty() ? nullptr : corvane::platform::BstrFromUtf8(text);
  debug.logerror(kTag, 96, "MSSAXAPI::ParseXML - Parse Error %s, result code: %08x\n",
                 text.c_str(), static_cast<unsigned>(result));
  return false;
}

extern "C" bool ExecuteXPath(void* a, void* b, const char* expression, void* d) {
  Debug debug("ExecuteXPath");
  // Nodequill is loaded afresh on every call and closed before returning on each path past this
  // point.
  void* library = LoadNodequill();
  if (library == nullptr) {
    // dlerror can return null, hence the empty-string fallback in the log line.
    const char* why = ::dlerror();
    debug.logerror(kTag, 137, "Unable to load %s, %s\n", kNodequill, why ? why : "");
    return false;
  }
  // The cast assumes Nodequill's EvaluateXPath has exactly this signature; nothing checks it.
  auto evaluate = reinterpret_cast<EvaluateXPathFunction>(::dlsym(library, "EvaluateXPath"));
  if (evaluate == nullptr) {
    const char* why = ::dlerror();
    debug.logerror(kTag, 126, "Could not find EvaluateXPath function in Nodequill, %s\n",
                   why ? why : "");
    ::dlclose(library);
    return false;
  }
  bool result = false;
  // Catching everything keeps any exception thrown inside Nodequill from crossing this extern "C"
  // boundary.
  try {
    result = evaluate(a, b, expression, d);
  } catch (...) {
    debug.logerror(kTag, 131, "Exception occurred while evaluating XPath expresson : %s\n",
                   expression != nullptr ? expression : "");
    result = false;
  }
  ::dlclose(library);
  // Only a plain bool is kept, so nothing from the closed library is used after dlclose.
  return result;
}
