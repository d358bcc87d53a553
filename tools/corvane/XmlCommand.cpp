// The "xml" verb.
#include "XmlCommand.h"

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "CommandLine.h"
#include "LibraryLog.h"
#include "markweave/MSXSLTParser.h"
#include "markweave/SchemaValidator.h"
#include "markweave/XmlParsing.h"

namespace corvanetool {

namespace {

constexpr const char* kXmlUsage =
    "Usage: corvane xml get [--comments] [--pi] [--ns] FILE|URL|- PATH...\n"
    "       corvane xml xpath EXPR FILE|-\n"
    "       corvane xml validate [--dom] (--schema XSD | --schema XSD=NAMESPACE)... FILE|URL|-...\n"
    "       corvane xml transform [--stringparam NAME VALUE]... [-o OUT] SHEET FILE|URL|-...\n"
    "get parses the document (a file, an http(s) URL or '-' for standard input)\n"
    "into maps and prints the text at each PATH ('a|b[1]|_Value', '_Atts|name';\n"
    "names also match after a namespace prefix), one line each; a map prints\n"
    "nothing.\n"
    "  --comments   keep comments as _Comment items\n"
    "  --pi         keep processing instructions as _PI_<target> items\n"
    "  --ns         store prefixed names as <namespace-uri>:<local-name>\n"
    "xpath evaluates an XPath 1.0 expression: a node-set prints the string value\n"
    "of each node on its own line, other results one line.\n"
    "validate checks each document against every schema given (a schema's own\n"
    "targetNamespace unless =NAMESPACE names one), streaming by default, loading\n"
    "each document whole with --dom, and prints 'FILE validates' or 'FILE fails to\n"
    "validate' with the errors on standard error, as xmllint does.\n"
    "  --schema XSD[=NS]  a schema file or URL (repeatable)\n"
    "  --dom              load each document whole (reports the first error)\n"
    "transform applies the XSLT style sheet SHEET (compiled once) to each document\n"
    "and writes each result to standard output, or to OUT, as xsltproc does.\n"
    "  --stringparam NAME VALUE  pass VALUE as the string parameter NAME\n"
    "  -o, --output OUT          write the result to the file OUT\n"
    "  -h, --help   this text\n"
    "Exit status: get: 0 all paths found, 1 a path not found, 2 the document\n"
    "cannot be parsed or a bad command line; xpath: 0 success, 1 the document or\n"
    "the expression fails, 2 a bad command line; validate: 0 every document\n"
    "valid, 3 one is not, 5 a schema cannot be loaded, 1 a bad command line;\n"
    "transform (as xsltproc): 0 success, 1 missing operands, 3 an unknown option,\n"
    "4 the sheet cannot be parsed, 5 the sheet has errors, 6 a document cannot be\n"
    "parsed, 9 a transform failed, 10 the sheet stopped a transform.\n";

// Used by every xml action except transform, which reads its own command line; only --schema takes
// a value.
const std::vector<OptionSpec> kXmlOptions = {{0, "comments", false},
                                             {0, "pi", false},
                                             {0, "ns", false},
                                             {0, "dom", false},
                                             {0, "schema", true},
                                             {'h', "help", false}};

// Prints one line and hands back status; Transform passes 0 and ignores the result so it can print
// without returning.
int Fail(const std::string& message, int status) {
  std::cerr << "corvane xml: " << message << "\n";
  return status;
}

std::string ReadStandardInput() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// args[0] is "get", args[1] the source and args[2] onward the paths; the option flags are OR-ed
// into one mask for ParseXML.
int Get(const CommandLine& line, const std::vector<std::string>& args) {
  int options = 0;
  if (line.Has("comments")) options |= kParseComments;
  if (line.Has("pi")) options |= kParseProcessingInstructions;
  if (line.Has("ns")) options |= kParseQualifiedNames;
  const std::string& source = args[1];
  const bool fromStandardInput = source == "-";
  const std::string text = fromStandardInput ? ReadStandardInput() : std::string();
  // The same "|" separates the parts of each PATH given on the command line.
  InfoMap root("|");
  BSTR error = nullptr;
  bool parsed = false;
  {
    LibraryLog log(true);  // the error text is printed below, not the log line
    // Standard input is passed as the document text with false, and a file name or URL is passed
    // as the name with true.
    parsed = ParseXML(fromStandardInput ? text.c_str() : source.c_str(), 0, &root, options,
                      !fromStandardInput, &error);
  }
  if (!parsed) {
    std::string why = corvane::platform::Utf8FromBstr(error);
    SysFreeString(error);
    // Without error text from the parser a generic line is printed, with the exit status 2 all the
    // same.
    if (why.empty()) why = "cannot parse " + source + "\n";
    std::cerr << why;
    return 2;
  }
  int status = 0;
  // Every path is looked up even after a miss, so a missing path sets status 1 while the others
  // still print; a found item that is not text, such as a map, prints nothing.
  for (size_t i = 2; i < args.size(); ++i) {
    const InfoItem* item = root.GetItem(args[i].c_str(), false);
    if (item == nullptr) {
      std::cerr << args[i] << ": not found\n";
      status = 1;
    } else if (item->GetType() == InfoItem::kText) {
      // Written by its length rather than up to a NUL terminator.
      std::cout.write(item->GetText(), item->GetLength());
      std::cout << "\n";
    }
  }
  return status;
}

// args[1] is the expression and args[2] the source; a file name is passed through as it is,
// standard input as its text with "text" as the fourth argument.
int XPath(const std::vector<std::string>& args) {
  const std::string& source = args[2];
  const bool fromStandardInput = source == "-";
  const std::string document = fromStandardInput ? ReadStandardInput() : source;
  char* result = nullptr;
  bool ok = false;
  std::string firstError;
  {
    LibraryLog log(true);
    ok = ExecuteXPath(const_cast<char*>(document.c_str()), &result, args[1].c_str(),
                      const_cast<char*>(fromStandardInput ? "text" : ""));
    // Taken while the log object is still alive, since it ends at the closing brace.
    firstError = log.FirstError();
  }
  // The result is copied before it is freed; a null result counts as empty text.
  const std::string text = result != nullptr ? result : "";
  std::free(result);
  if (ok) {
    std::cout << text;
    return 0;
  }
  // The reason prefers the library's result text, then the log's first error, then a generic line;
  // trailing newlines are trimmed because Fail adds its own.
  std::string why = !text.empty() ? text : firstError;
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return Fail(why.empty() ? "XPath evaluation failed" : why, 1);
}

// args[0] is "validate" and every operand after it is a document; the schemas come from each
// --schema value in order.
int Validate(const CommandLine& line, const std::vector<std::string>& args) {
  std::vector<std::string> schemas = line.Values("schema");
  if (schemas.empty()) return Fail("validate needs at least one --schema (see --help)", 1);
  if (args.size() < 2) return Fail("validate needs at least one document (see --help)", 1);
  std::vector<const char*> list;
  for (const std::string& schema : schemas) list.push_back(schema.c_str());
  // The null entry marks the end of the list for LoadSchemaCollection.
  list.push_back(nullptr);
  SchemaValidator validator(200, false);
  {
    LibraryLog log(true);
    BSTR error = nullptr;
    // A negative result stops at once with exit 5 before any document is read; the error is
    // flattened to one line for Fail.
    if (validator.LoadSchemaCollection(list.data(), nullptr, &error) < 0) {
      std::string why = corvane::platform::Utf8FromBstr(error);
      SysFreeString(error);
      while (!why.empty() && why.back() == '\n') why.pop_back();
      for (char& c : why) {
        if (c == '\n') c = ' ';
      }
      return Fail(why.empty() ? "cannot load the schemas" : why, 5);
    }
  }
  int status = 0;
  // Every document is checked even after a failure; status stays 3 once any document fails and is
  // never set back to 0.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& name = args[i];
    const std::string document = name == "-" ? ReadStandardInput() : name;
    BSTR error = nullptr;
    bool valid = false;
    {
      LibraryLog log(true);
      // --dom selects ValidateXML, which loads the document whole; without it ValidateXML2 is
      // used.
      valid = line.Has("dom") ? validator.ValidateXML(document.c_str(), nullptr, nullptr, &error)
                              : validator.ValidateXML2(document.c_str(), nullptr, nullptr, &error);
    }
    std::string why = corvane::platform::Utf8FromBstr(error);
    SysFreeString(error);
    // Any error text gets a final newline and goes before the verdict line, so each document's
    // errors sit just above its name.
    if (!why.empty() && why.back() != '\n') why += '\n';
    std::cerr << why << name << (valid ? " validates\n" : " fails to validate\n");
    if (!valid) status = 3;
  }
  return status;
}

// Applies one sheet to each document with one parser, so the sheet compiles
// once; reads its own command line, whose --stringparam takes two words.
int Transform(int argc, char** argv, int first) {
  std::vector<std::pair<std::string, std::string>> parameters;
  std::string output;
  std::vector<std::string> operands;
  bool optionsEnded = false;
  // "-", an empty word and any word not starting with "-" are operands, as is every word after
  // "--"; the one-dash spellings -stringparam and -output are accepted as well.
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      operands.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kXmlUsage;
      return 0;
    } else if (arg == "--stringparam" || arg == "-stringparam") {
      // Two more words must follow: with "--stringparam a" as the last two words, i + 2 equals
      // argc and the command fails with 1.
      if (i + 2 >= argc) return Fail("--stringparam needs NAME and VALUE (see --help)", 1);
      parameters.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (arg == "-o" || arg == "--output" || arg == "-output") {
      if (i + 1 >= argc) return Fail(arg + " needs a file name (see --help)", 1);
      output = argv[++i];
    } else {
      // Exit 3 here, unlike the 1 for a missing operand, follows the xsltproc codes listed in the
      // usage text.
      return Fail("unknown option " + arg + " (see --help)", 3);
    }
  }
  if (operands.size() < 2) return Fail("transform needs SHEET and at least one FILE (see --help)", 1);
  // Standard input can serve only one operand in practice: once the sheet has read it to the end,
  // a document "-" finds nothing left to read.
  const std::string sheet = operands[0] == "-" ? ReadStandardInput() : operands[0];
  MSXSLTParser parser;
  int status = 0;
  for (size_t i = 1; i < operands.size(); ++i) {
    const std::string document = operands[i] == "-" ? ReadStandardInput() : operands[i];
    // The parameters are set again before each document on the same parser.
    for (const auto& [name, value] : parameters) {
      BSTR bstrName = corvane::platform::BstrFromUtf8(name);
      BSTR bstrValue = corvane::platform::BstrFromUtf8(value);
      parser.SetParameter(bstrName, bstrValue);
      SysFreeString(bstrName);
      SysFreeString(bstrValue);
    }
    BSTR bstrSheet = corvane::platform::BstrFromUtf8(sheet);
    BSTR bstrDocument = corvane::platform::BstrFromUtf8(document);
    BSTR bstrOutput = corvane::platform::BstrFromUtf8(output);
    BSTR result = nullptr;
    HRESULT code;
    {
      LibraryLog log(true);  // the error text is printed below, not the log lines
      code = parser.Transform(bstrSheet, bstrDocument, bstrOutput, &result);
    }
    SysFreeString(bstrSheet);
    SysFreeString(bstrDocument);
    SysFreeString(bstrOutput);
    // The result string is freed unused; the output text is taken from LastOutput instead.
    SysFreeString(result);
    // xsl:message texts and run-time errors, as xsltproc shows them.
    std::cerr << parser.LastMessages();
    if (Succeeded(code)) {
      // With -o the library writes the file named by bstrOutput, so nothing is copied to standard
      // output here.
      if (output.empty()) std::cout.write(parser.LastOutput().data(), std::streamsize(parser.LastOutput().size()));
      continue;
    }
    using Failure = MSXSLTParser::Failure;
    const Failure failure = parser.LastFailure();
    // Transform and stopped failures print only the messages already written above; every other
    // failure adds the parser's error string as one line.
    if (failure != Failure::kTransform && failure != Failure::kStopped) {
      BSTR error = nullptr;
      parser.GetErrorString(&error);
      std::string why = corvane::platform::Utf8FromBstr(error);
      SysFreeString(error);
      while (!why.empty() && why.back() == '\n') why.pop_back();
      for (char& c : why) {
        if (c == '\n') c = ' ';
      }
      Fail(why, 0);
    }
    // Sheet failures return at once, since the same sheet would fail for every later document;
    // document failures record a status and go on, so the last one wins: a parse failure (6)
    // followed by a failed transform (9) exits 9, and a later success does not reset it.
    switch (failure) {
      case Failure::kStyleDocument: return 4;
      case Failure::kStyleCompile: return 5;
      case Failure::kDocument: status = 6; break;
      case Failure::kStopped: status = 10; break;
      default: status = 9; break;
    }
  }
  std::cout.flush();
  return status;
}

}  // namespace

// transform is sent off before CommandLine parses anything, because its --stringparam takes two
// words.
int RunXml(int argc, char** argv, int first) {
  if (first < argc && std::string(argv[first]) == "transform") return Transform(argc, argv, first + 1);
  CommandLine line;
  // validate reports a bad command line as xmllint does, with 1.
  const int usage = (first < argc && std::string(argv[first]) == "validate") ? 1 : 2;
  if (!line.Parse(argc, argv, first, kXmlOptions))
    return Fail(line.Error() + " (see --help)", usage);
  if (line.Has("help")) {
    std::cout << kXmlUsage;
    return 0;
  }
  const std::vector<std::string>& args = line.Operands();
  const std::string action = args.empty() ? "" : args[0];
  // --schema and --dom are refused for every action other than validate, even when the action is
  // missing or unknown.
  if (action != "validate" && (line.Has("schema") || line.Has("dom")))
    return Fail("--schema and --dom belong to validate (see --help)", 2);
  if (action == "get") {
    if (args.size() < 3) return Fail("get needs a document and at least one PATH (see --help)", 2);
    return Get(line, args);
  }
  if (action == "validate") {
    // Get-only options exit 1 after validate but 2 after xpath below, following each action's exit
    // codes.
    if (line.Has("comments") || line.Has("pi") || line.Has("ns"))
      return Fail("--comments, --pi and --ns belong to get (see --help)", 1);
    return Validate(line, args);
  }
  if (action == "xpath") {
    if (args.size() != 3) return Fail("xpath needs EXPR and one document (see --help)", 2);
    if (line.Has("comments") || line.Has("pi") || line.Has("ns"))
      return Fail("--comments, --pi and --ns belong to get (see --help)", 2);
    return XPath(args);
  }
  return Fail(action.empty() ? "missing action get, xpath, validate or transform (see --help)"
                             : "unknown action '" + action + "' (see --help)",
              2);
}

}  // namespace corvanetool
