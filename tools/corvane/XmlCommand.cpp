// The "xml" verb.
#include "XmlCommand.h"

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "CommandLine.h"
#include "LibraryLog.h"
#include "markweave/XmlParsing.h"

namespace corvanetool {

namespace {

constexpr const char* kXmlUsage =
    "Usage: corvane xml get [--comments] [--pi] [--ns] FILE|URL|- PATH...\n"
    "       corvane xml xpath EXPR FILE|-\n"
    "get parses the document (a file, an http(s) URL or '-' for standard input)\n"
    "into maps and prints the text at each PATH ('a|b[1]|_Value', '_Atts|name';\n"
    "names also match after a namespace prefix), one line each; a map prints\n"
    "nothing.\n"
    "  --comments   keep comments as _Comment items\n"
    "  --pi         keep processing instructions as _PI_<target> items\n"
    "  --ns         store prefixed names as <namespace-uri>:<local-name>\n"
    "xpath evaluates an XPath 1.0 expression: a node-set prints the string value\n"
    "of each node on its own line, other results one line.\n"
    "  -h, --help   this text\n"
    "Exit status: get: 0 all paths found, 1 a path not found, 2 the document\n"
    "cannot be parsed or a bad command line; xpath: 0 success, 1 the document or\n"
    "the expression fails, 2 a bad command line.\n";

const std::vector<OptionSpec> kXmlOptions = {{0, "comments", false},
                                             {0, "pi", false},
                                             {0, "ns", false},
                                             {'h', "help", false}};

int Fail(const std::string& message, int status) {
  std::cerr << "corvane xml: " << message << "\n";
  return status;
}

std::string ReadStandardInput() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int Get(const CommandLine& line, const std::vector<std::string>& args) {
  int options = 0;
  if (line.Has("comments")) options |= kParseComments;
  if (line.Has("pi")) options |= kParseProcessingInstructions;
  if (line.Has("ns")) options |= kParseQualifiedNames;
  const std::string& source = args[1];
  const bool fromStandardInput = source == "-";
  const std::string text = fromStandardInput ? ReadStandardInput() : std::string();
  InfoMap root("|");
  BSTR error = nullptr;
  bool parsed = false;
  {
    LibraryLog log(true);  // the error text is printed below, not the log line
    parsed = ParseXML(fromStandardInput ? text.c_str() : source.c_str(), 0, &root, options,
                      !fromStandardInput, &error);
  }
  if (!parsed) {
    std::string why = corvane::platform::Utf8FromBstr(error);
    SysFreeString(error);
    if (why.empty()) why = "cannot parse " + source + "\n";
    std::cerr << why;
    return 2;
  }
  int status = 0;
  for (size_t i = 2; i < args.size(); ++i) {
    const InfoItem* item = root.GetItem(args[i].c_str(), false);
    if (item == nullptr) {
      std::cerr << args[i] << ": not found\n";
      status = 1;
    } else if (item->GetType() == InfoItem::kText) {
      std::cout.write(item->GetText(), item->GetLength());
      std::cout << "\n";
    }
  }
  return status;
}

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
    firstError = log.FirstError();
  }
  const std::string text = result != nullptr ? result : "";
  std::free(result);
  if (ok) {
    std::cout << text;
    return 0;
  }
  std::string why = !text.empty() ? text : firstError;
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return Fail(why.empty() ? "XPath evaluation failed" : why, 1);
}

}  // namespace

int RunXml(int argc, char** argv, int first) {
  CommandLine line;
  if (!line.Parse(argc, argv, first, kXmlOptions)) return Fail(line.Error() + " (see --help)", 2);
  if (line.Has("help")) {
    std::cout << kXmlUsage;
    return 0;
  }
  const std::vector<std::string>& args = line.Operands();
  const std::string action = args.empty() ? "" : args[0];
  if (action == "get") {
    if (args.size() < 3) return Fail("get needs a document and at least one PATH (see --help)", 2);
    return Get(line, args);
  }
  if (action == "xpath") {
    if (args.size() != 3) return Fail("xpath needs EXPR and one document (see --help)", 2);
    if (line.Has("comments") || line.Has("pi") || line.Has("ns"))
      return Fail("--comments, --pi and --ns belong to get (see --help)", 2);
    return XPath(args);
  }
  return Fail(action.empty() ? "missing action get or xpath (see --help)"
                             : "unknown action '" + action + "' (see --help)",
              2);
}

}  // namespace corvanetool
