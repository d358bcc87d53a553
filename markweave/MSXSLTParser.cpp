// MSXSLTParser: loading documents and style sheets, the kept compiled template, transforms.
#include "markweave/MSXSLTParser.h"

#include <cstdio>
#include <cstring>

#include "common/FileFunctions.h"
#include "platform/ComClasses.h"
#include "platform/XslTemplate.h"
#include "sealvault/Debug.h"

namespace {

// Used as the source tag of every error this file logs.
constexpr const char* kTag = "MSXSLTParser";

// Converts a BSTR argument to the UTF-8 std::string the rest of the file works with.
std::string Text(BSTR text) { return corvane::platform::Utf8FromBstr(text); }

// Strips trailing newlines and carriage returns so that processor text fits on one error line:
// "bad rule\r\n" becomes "bad rule".
std::string TrimLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Factory for the class registration: it yields null instead of throwing when memory runs out.
void* MakeParser() { return new (std::nothrow) MSXSLTParser(); }

// Only a failed registration of the versioned prog id makes this false; the result of adding the
// version-independent prog id is not checked.
bool RegisterParser() {
  if (!corvane::platform::RegisterComClass(kMSXSLTParserProgId, kMSXSLTParserClsid, MakeParser))
    return false;
  corvane::platform::AddComProgId(kMSXSLTParserIndependentProgId, kMSXSLTParserClsid);
  return true;
}

// The library is an installed class as soon as it is loaded.
[[maybe_unused]] const bool gRegistered = RegisterParser();

}  // namespace

MSXSLTParser::MSXSLTParser() = default;
MSXSLTParser::~MSXSLTParser() = default;

// The text is a location when it holds no '<' and XML markup otherwise, so "report.xml" is loaded
// as a file and "<a/>" is parsed in place.
HRESULT MSXSLTParser::LoadXML(const std::string& text, corvane::platform::XmlDomDocument& document) {
  Debug debug("LoadXML");
  corvane::platform::XmlProblem problem;
  HRESULT result;
  if (text.find('<') == std::string::npos) {
    debug.print("Loading %s as a file.\n", text.c_str());
    result = document.Load(text, problem);
  } else {
    debug.print("Loading XML as string: %s.\n", text.c_str());
    result = document.LoadXml(text, problem);
  }
  // Only S_OK passes. Any other success code goes on with an empty error_ that gets only the parse
  // line, and the call still returns E_FAIL.
  if (result == S_OK) return S_OK;
  // The text of this failure replaces the last one: the error text always
  // tells the latest failure alone.
  error_.clear();
  if (Failed(result)) {
    error_ = "Error loading XML document " + text + " - " + problem.reason + "\n";
    debug.logerror(kTag, 82, "Error loading xml document %s - %s", text.c_str(), error_.c_str());
  }
  // A parse line longer than the 512-byte buffer is cut short by snprintf rather than overrunning
  // it.
  char parse[512];
  std::snprintf(parse, sizeof parse, "Parse error %d : %s at %d in line %d of file %s\n",
                problem.code, problem.reason.c_str(), problem.column, problem.line,
                document.Url().c_str());
  error_ += parse;
  debug.logerror(kTag, 94, "XSLT Transform error : %s\n", error_.c_str());
  return E_FAIL;
}

HRESULT MSXSLTParser::LoadStyleTemplate(const std::string& style) {
  Debug debug("MSXSLTParser::LoadStyleTemplate");
  // The compiled template is reused only when one exists and the style text is byte-for-byte the
  // one it was compiled from.
  if (template_ && style == templateName_) return S_OK;
  template_ = corvane::platform::MakeXslTemplate();
  // The name is cleared before loading and set again only at the end, so a failed load or compile
  // never matches the cache on a later call.
  templateName_.clear();
  std::unique_ptr<corvane::platform::XmlDomDocument> sheet = corvane::platform::MakeXmlDomDocument();
  HRESULT result = LoadXML(style, *sheet);
  if (Failed(result)) {
    failure_ = Failure::kStyleDocument;
    debug.logerror(kTag, 364, "MSXSLTParser::LoadStyleTemplate - Error loading xslt file : %s\n",
                   style.c_str());
    template_.reset();
    return result;
  }
  std::string why;
  // Counts compile attempts, including ones that then fail.
  ++compiles_;
  result = template_->Compile(*sheet, why);
  if (Failed(result)) {
    failure_ = Failure::kStyleCompile;
    error_ = "Error compile style sheet: " + TrimLineEnds(why);
    debug.logerror(kTag, 358, "MSXSLTParser::LoadStyleTemplate - Error compile xslt file : %s - %s\n",
                   style.c_str(), error_.c_str());
    template_.reset();
    return result;
  }
  templateName_ = style;
  return S_OK;
}

HRESULT MSXSLTParser::TemplateTransform(const std::string& style,
                                        const corvane::platform::XmlDomDocument& document,
                                        const std::string& resultFile, BSTR* result) {
  Debug debug("MSXSLTParser::TemplateTransform");
  HRESULT code = LoadStyleTemplate(style);
  if (Failed(code)) {
    debug.logerror(kTag, 453, "MSXSLTParser::TemplateTransform - Error loading XSLT file : %s, Error %x\n",
                   style.c_str(), static_cast<unsigned>(code));
    return code;
  }
  // A new processor is made from the kept template for each transform.
  std::unique_ptr<corvane::platform::XslProcessor> processor = template_->CreateProcessor();
  if (!processor) return E_OUTOFMEMORY;  // the parameters stay set
  // Every parameter set since the last transform is passed in, each under the UTF-8 name stored by
  // SetParameter.
  for (const auto& [order, parameter] : parameters_) processor->AddParameter(parameter.first, parameter.second);
  code = processor->Transform(document);
  // The processor's messages are kept whether or not the transform succeeded.
  messages_ = processor->Messages();
  BSTR text = nullptr;
  // A transform that succeeds but whose output cannot be turned into text is treated as a failure,
  // and the encoding is named in the messages.
  if (Succeeded(code) && !processor->OutputText(&text)) {
    messages_ += "the result cannot be converted from " + processor->OutputEncoding() + "\n";
    code = E_FAIL;
  }
  if (Failed(code)) {
    failure_ = code == corvane::platform::kXslTransformStopped ? Failure::kStopped : Failure::kTransform;
    error_ = "Error transforming XML document - " + TrimLineEnds(messages_);
    debug.logerror(kTag, 434, "Error in transforming XML file using %s, %s\n", style.c_str(),
                   error_.c_str());
  } else {
    output_ = processor->TakeOutput();
    // The caller owns the BSTR when result is given; otherwise it is freed here.
    if (result != nullptr)
      *result = text;
    else
      SysFreeString(text);
    // An error is logged only when the write returns 0 and there was output to write; an empty
    // result that writes nothing goes unreported.
    if (!resultFile.empty() &&
        WriteWholeFile(resultFile.c_str(), output_.data(), static_cast<long long>(output_.size())) == 0 &&
        !output_.empty())
      debug.logerror(kTag, 426, "MSXSLTParser::Transform - Error saving transformed document to %s.\n",
                     resultFile.c_str());
  }
  // Parameters apply to one transform.
  parameters_.clear();
  return code;
}

HRESULT MSXSLTParser::Transform(BSTR bstrStyleFile, BSTR bstrXMLDoc, BSTR bstrResultFile,
                                BSTR* bstrResultString) {
  Debug debug("MSXSLTParser::Transform");
  // Output, messages and failure kind are reset for each call, but error_ keeps the text of the
  // last failure until a new failure replaces it.
  output_.clear();
  messages_.clear();
  failure_ = Failure::kNone;
  const std::string xml = Text(bstrXMLDoc);
  std::unique_ptr<corvane::platform::XmlDomDocument> document = corvane::platform::MakeXmlDomDocument();
  const HRESULT code = LoadXML(xml, *document);
  if (Failed(code)) {
    failure_ = Failure::kDocument;
    debug.logerror(kTag, 380, "MSXSLTParser::TemplateTransform - Error loading/parsing XML file: %s, %0x",
                   xml.c_str(), static_cast<unsigned>(code));
    return code;
  }
  // Note the argument order here: style, then document, result file and result string.
  return TemplateTransform(Text(bstrStyleFile), *document, Text(bstrResultFile), bstrResultString);
}

HRESULT MSXSLTParser::TransformString(BSTR bstrXMLString, BSTR bstrXSLString, BSTR* bstrResult) {
  Debug debug("MSXSLTParser::TransformString");
  output_.clear();
  messages_.clear();
  failure_ = Failure::kNone;
  // The parsed document is kept in current_ after the call and replaced by the next one.
  current_ = corvane::platform::MakeXmlDomDocument();
  HRESULT code = LoadXML(Text(bstrXMLString), *current_);
  if (Failed(code)) {
    failure_ = Failure::kDocument;
    return code;
  }
  std::unique_ptr<corvane::platform::XmlDomDocument> style = corvane::platform::MakeXmlDomDocument();
  code = LoadXML(Text(bstrXSLString), *style);
  if (Failed(code)) {
    failure_ = Failure::kStyleDocument;
    return code;
  }
  // Applying a style document once: compiled for this call only.
  std::unique_ptr<corvane::platform::XslTemplate> once = corvane::platform::MakeXslTemplate();
  std::string why;
  code = once->Compile(*style, why);
  // Recording the compile failure here stops the later branch from overwriting it with a transform
  // failure.
  if (Failed(code)) failure_ = Failure::kStyleCompile;
  std::unique_ptr<corvane::platform::XslProcessor> processor;
  if (Succeeded(code)) {
    processor = once->CreateProcessor();
    code = processor ? processor->Transform(*current_) : E_OUTOFMEMORY;
    if (processor) {
      why = processor->Messages();
      messages_ = why;
    }
  }
  BSTR text = nullptr;
  // processor is non-null whenever code still succeeds, because a null processor has already set
  // code to E_OUTOFMEMORY.
  if (Succeeded(code) && !processor->OutputText(&text)) {
    why = "the result cannot be converted from " + processor->OutputEncoding() + "\n";
    code = E_FAIL;
  }
  if (Failed(code)) {
    if (failure_ == Failure::kNone)
      failure_ = code == corvane::platform::kXslTransformStopped ? Failure::kStopped : Failure::kTransform;
    error_ = "Error transforming XML string - " + TrimLineEnds(why);
    debug.logerror(kTag, 188, "MSXSLTParser::Transform - Error in transforming XML string - %s\n",
                   TrimLineEnds(why).c_str());
    return code;
  }
  output_ = processor->TakeOutput();
  if (bstrResult != nullptr)
    *bstrResult = text;
  else
    SysFreeString(text);
  return S_OK;
}

HRESULT MSXSLTParser::SetParameter(BSTR bstrName, BSTR bstrValue) {
  // An empty name is refused.
  if (SysStringLen(bstrName) == 0) return E_INVALIDARG;
  // Setting the same name again replaces its value, because the key is the exact UTF-16 name.
  parameters_[std::u16string(bstrName, SysStringLen(bstrName))] = {Text(bstrName), Text(bstrValue)};
  return S_OK;
}

HRESULT MSXSLTParser::GetErrorString(BSTR* pbstrError) {
  if (pbstrError == nullptr) return E_INVALIDARG;
  *pbstrError = corvane::platform::BstrFromUtf8(error_);
  return S_OK;
}

// Runs the same registration that takes place when the library loads.
HRESULT DllRegisterServer() { return RegisterParser() ? S_OK : S_FALSE; }

HRESULT DllUnregisterServer() {
  return corvane::platform::UnregisterComClass(kMSXSLTParserClsid) != nullptr ? S_OK : S_FALSE;
}

bool TransformXML(const char* xml, const char* style, const char* resultFile, BSTR* result) {
  Debug debug("TransformXML");
  void* object = nullptr;
  const HRESULT created = corvane::platform::CreateComObject(kMSXSLTParserClsid, &object);
  if (Failed(created)) {
    debug.logerror(kTag, 470, "TransformXML - Error creating MSXSLTParser object - %s\n",
                   corvane::platform::ComErrorText(created).c_str());
    return false;
  }
  // The created object is cast to MSXSLTParser and deleted when this function returns.
  std::unique_ptr<MSXSLTParser> parser(static_cast<MSXSLTParser*>(object));
  // A null argument becomes a null BSTR instead of an empty one.
  auto Bstr = [](const char* text) -> BSTR {
    return text != nullptr ? corvane::platform::BstrFromUtf8(text) : nullptr;
  };
  BSTR xmlText = Bstr(xml);
  BSTR styleText = Bstr(style);
  BSTR fileText = Bstr(resultFile);
  BSTR text = nullptr;
  const HRESULT code = parser->Transform(styleText, xmlText, fileText, &text);
  SysFreeString(xmlText);
  SysFreeString(styleText);
  SysFreeString(fileText);
  if (result != nullptr) {
    // Any BSTR already held in *result is freed before the new one replaces it, so the caller must
    // pass either null or a string it owns.
    SysFreeString(*result);
    *result = text;
  } else {
    SysFreeString(text);
  }
  // Any success code counts as true, not only S_OK.
  return !Failed(code);
}
