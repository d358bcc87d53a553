// MSXSLTParser: XSLT transforms with a compiled style sheet kept across calls, and TransformXML.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "markweave/MarkweaveExport.h"
#include "platform/ComString.h"

namespace corvane::platform {
class XmlDomDocument;
class XslTemplate;
}  // namespace corvane::platform

// The class's identities in the platform's class table. Loading the library
// registers it under the class id and both ProgIDs; DllUnregisterServer
// removes it, DllRegisterServer puts it back.
inline constexpr const char* kMSXSLTParserClsid = "{5F0A3C57-7D9B-11D3-803A-005004D878B7}";
inline constexpr const char* kMSXSLTParserProgId = "Treeloom.ParserImp.1";
inline constexpr const char* kMSXSLTParserIndependentProgId = "Treeloom.ParserImp";

// Documents and style sheets are named by a text: one holding "<" is XML
// text, any other is a file path or an http(s) URL. Results are BSTRs the
// caller owns and frees with SysFreeString; BSTR inputs may be null (empty).
//
// One thread uses an object at a time; different objects may be used on
// different threads at once. No exception leaves a method.
class MARKWEAVE_API MSXSLTParser {
 public:
  MSXSLTParser();
  ~MSXSLTParser();
  MSXSLTParser(const MSXSLTParser&) = delete;
  MSXSLTParser& operator=(const MSXSLTParser&) = delete;

  // Transforms bstrXMLDoc with bstrStyleFile. The style sheet is compiled
  // once and kept while later calls name the same style text. The
  // parameters set are passed to this transform and then forgotten (also
  // when it fails). On success *bstrResultString receives the result text,
  // and when bstrResultFile is not empty the result, encoded as the sheet's
  // xsl:output says, replaces that file (a file that cannot be written is
  // logged and does not change the result). S_OK on success; otherwise a
  // negative code with the reason in the error text (loading, parsing,
  // compiling or transforming), *bstrResultString untouched.
  HRESULT Transform(BSTR bstrStyleFile, BSTR bstrXMLDoc, BSTR bstrResultFile,
                    BSTR* bstrResultString);
  // A new BSTR with the last error text (empty when no call failed yet).
  // Returns S_OK; E_INVALIDARG for a null pbstrError.
  HRESULT GetErrorString(BSTR* pbstrError);
  // Transforms bstrXMLString with bstrXSLString, without the kept compiled
  // sheet and without the parameters. The loaded document is kept until the
  // next call. S_OK with *bstrResult set, or a negative code as Transform.
  HRESULT TransformString(BSTR bstrXMLString, BSTR bstrXSLString, BSTR* bstrResult);
  // Sets the string parameter bstrName (no namespace) to bstrValue for the
  // next Transform, replacing an earlier value. S_OK; E_INVALIDARG for an
  // empty name.
  HRESULT SetParameter(BSTR bstrName, BSTR bstrValue);

  // Beyond the four operations, for callers that write results themselves:
  // the serialized bytes of the last successful transform, in the sheet's
  // output encoding (valid until the next call), and the processor's
  // messages (xsl:message, run-time errors) of the last transform.
  const std::string& LastOutput() const { return output_; }
  const std::string& LastMessages() const { return messages_; }
  // The step at which the last failing call failed.
  enum class Failure { kNone, kDocument, kStyleDocument, kStyleCompile, kTransform, kStopped };
  Failure LastFailure() const { return failure_; }
  // How many times a style sheet was compiled by Transform.
  int CompileCount() const { return compiles_; }

 private:
  HRESULT LoadXML(const std::string& text, corvane::platform::XmlDomDocument& document);
  HRESULT LoadStyleTemplate(const std::string& style);
  HRESULT TemplateTransform(const std::string& style, const corvane::platform::XmlDomDocument& document,
                            const std::string& resultFile, BSTR* result);

  std::unique_ptr<corvane::platform::XmlDomDocument> current_;  // of TransformString
  std::unique_ptr<corvane::platform::XslTemplate> template_;
  std::string templateName_;
  std::string error_;
  // By name in code unit order: the name and the value in UTF-8.
  std::map<std::u16string, std::pair<std::string, std::string>> parameters_;
  // The XSLT objects are always those of the newest kind (free-threaded).
  static constexpr int kMsxmlVersion = 60;
  std::string output_;
  std::string messages_;
  int compiles_ = 0;
  Failure failure_ = Failure::kNone;
};

// The class-table registration of MSXSLTParser: S_OK, or S_FALSE when it
// was registered already (DllRegisterServer) or was not (DllUnregisterServer).
extern "C" MARKWEAVE_API HRESULT DllRegisterServer();
extern "C" MARKWEAVE_API HRESULT DllUnregisterServer();

// Transforms xml (XML text, a file path or a URL) with style (likewise)
// through a new MSXSLTParser created by class from the class table, writing
// resultFile when it is not null or empty. On success the old *result is
// freed and replaced by the result text (the caller frees it). False when the
// class cannot be created (nothing touched) or the transform fails (*result
// then becomes the empty text).
extern "C" MARKWEAVE_API bool TransformXML(const char* xml, const char* style,
                                           const char* resultFile, BSTR* result);
