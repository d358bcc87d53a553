// Tests of the corvane ini and xml verbs run as a user runs them, on real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempFolder.h"
#include "tools/CorvaneProgram.h"
#include "wirelane/http/HttpPeerServers.h"

namespace {

// Reads a whole file by path through TempFolder.
std::string ReadFile(const std::string& path) { return testsupport::TempFolder::ReadFile(path); }

using corvanetest::Outcome;

class CorvaneMarkweaveTest : public ::testing::Test {
 protected:
  // Writes a file into the test folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) {
    return folder_.Write(name, content);
  }

  // Runs corvane with args, input on standard input.
  static Outcome Corvane(const std::vector<std::string>& args, const std::string& input = "") {
    return corvanetest::RunCorvane(args, input);
  }

  testsupport::TempFolder folder_{"corvane-mw"};
  // Declared after folder_, because members are initialised in declaration order and folder_ must
  // exist before its path is read.
  const std::string dir_ = folder_.Path();
};

TEST_F(CorvaneMarkweaveTest, IniSetGetAndDump) {
  const std::string path = dir_ + "/app.ini";
  Outcome run = Corvane({"ini", "set", path, "net", "port", "8080"});
  EXPECT_EQ(run.status, 0) << run.err;
  run = Corvane({"ini", "set", path, "net", "host", "example"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Section and key match without regard to case: this set replaces port in place and takes the
  // new spelling of the key, while the section keeps its first spelling.
  run = Corvane({"ini", "set", path, "NET", "PORT", "9090"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(path), "[net]\nPORT=9090\nhost=example\n");

  // Lookups also ignore case, so "port" finds PORT.
  run = Corvane({"ini", "get", path, "net", "port"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "9090\n");
  // A missing key is status 1 with nothing on standard output.
  run = Corvane({"ini", "get", path, "net", "missing"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("missing: not found"), std::string::npos) << run.err;

  Write("more.ini", "top=1\n[a]\nx = 1\ny = 2\n[b]\nz = 3\n");
  run = Corvane({"ini", "dump", dir_ + "/more.ini"});
  EXPECT_EQ(run.status, 0);
  // Each entry prints as section|key = value in file order; keys before any section have an empty
  // section name, hence "|top = 1".
  EXPECT_EQ(run.out, "|top = 1\na|x = 1\na|y = 2\nb|z = 3\n");
}

TEST_F(CorvaneMarkweaveTest, IniErrorsAreOneLineWithTheirStatus) {
  // Status 2 for command-line errors and 1 for file errors; every error is exactly one line.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"ini"}, 2, "missing action"},
      {{"ini", "frob", "x"}, 2, "unknown action"},
      {{"ini", "get", "f", "s"}, 2, "wrong number"},
      {{"ini", "--bogus"}, 2, "bogus"},
      {{"ini", "get", dir_ + "/none.ini", "s", "k"}, 1, "No such file"},
      {{"ini", "dump", dir_ + "/none.ini"}, 1, "No such file"},
      {{"ini", "set", dir_ + "/no/dir.ini", "s", "k", "v"}, 1, "No such file"},
      {{"ini", "set", dir_ + "/x.ini", "s", "k", "v\n[forged]"}, 1, "line break"},
  };
  for (const Case& c : cases) {
    const Outcome run = Corvane(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back() << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  // The value with a line break was refused before anything was written, so no file exists.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x.ini"));
  const Outcome help = Corvane({"ini", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: corvane ini"), std::string::npos);
}

// A namespaced document with a comment, two repeated elements and a CDATA section, shared by the
// get, xpath and nginx tests.
constexpr const char* kOrder =
    "<?xml version=\"1.0\"?>\n"
    "<o:order xmlns:o=\"urn:shop:order\" id=\"42\">\n"
    "  <!-- rush -->\n"
    "  <o:line sku=\"A1\">pen</o:line>\n"
    "  <o:line sku=\"B2\">ink</o:line>\n"
    "  <note><![CDATA[a < b]]></note>\n"
    "</o:order>\n";

TEST_F(CorvaneMarkweaveTest, XmlGetPrintsTheTextAtEachPath) {
  const std::string path = Write("order.xml", kOrder);
  // Paths join names with |: _Atts reaches attributes, _Value the text, the "o:" prefix may be
  // given or left off, and line[1] yields "ink", so indexes count from zero.
  Outcome run = Corvane({"xml", "get", path, "order|_Atts|id", "o:order|line[1]|_Value",
                         "order|note|_CDATA|_Value", "order|line"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "42\nink\na < b\n");  // a map prints nothing

  // With --ns, names carry their namespace, so urn:shop:order becomes urn_shop_order; --comments
  // makes the comment reachable as _Comment, and "-" reads standard input.
  run = Corvane({"xml", "get", "--ns", "--comments", "-", "urn_shop_order:order|_Comment",
                 "order|line|_Atts|sku", "order|missing"},
                kOrder);
  // One missing path makes the status 1, while the paths that were found still print.
  EXPECT_EQ(run.status, 1);
  // The comment keeps its surrounding spaces, and "line" without an index gives the first line's
  // sku, A1.
  EXPECT_EQ(run.out, " rush \nA1\n");
  EXPECT_EQ(run.err, "order|missing: not found\n");

  // Mismatched tags give a parse error with status 2 and no output.
  run = Corvane({"xml", "get", "-", "a"}, "<a><b></a>");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("Error at Line 1, position"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");

  run = Corvane({"xml", "get", dir_ + "/none.xml", "a"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("No such file"), std::string::npos) << run.err;
}

TEST_F(CorvaneMarkweaveTest, XmlXPathPrintsResultsAsXPathWritesThem) {
  const std::string path = Write("order.xml", kOrder);
  Outcome run = Corvane({"xml", "xpath", "//o:line", path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "pen\nink\n");
  // 2 lines times 1.5 prints as 3, with no decimal part.
  run = Corvane({"xml", "xpath", "count(//o:line) * 1.5", "-"}, kOrder);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "3\n");
  // A boolean result prints as true or false.
  run = Corvane({"xml", "xpath", "//o:line/@sku = 'B2'", path});
  EXPECT_EQ(run.out, "true\n");

  // Unlike get, xpath uses status 1 both for a bad expression and for a document it cannot read.
  run = Corvane({"xml", "xpath", "//[", path});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("corvane xml: cannot evaluate the expression"), std::string::npos)
      << run.err;
  run = Corvane({"xml", "xpath", "/a", "-"}, "<a>");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot read the document"), std::string::npos) << run.err;
}

TEST_F(CorvaneMarkweaveTest, XmlBadCommandLinesExitTwo) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"xml"},
                                             {"xml", "frob"},
                                             {"xml", "get", "f"},
                                             {"xml", "xpath", "/a"},
                                             {"xml", "xpath", "--ns", "/a", "f"},
                                             {"xml", "--bogus"}}) {
    const Outcome run = Corvane(args);
    // Each bad command line exits 2 with one error line.
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  const Outcome help = Corvane({"xml", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("corvane xml get"), std::string::npos);
}

// Only validity counts: --noout suppresses the document and standard error is discarded; -1 means
// xmllint did not exit normally.
int Xmllint(const std::vector<std::string>& args) {
  std::string command = "xmllint --noout";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CorvaneMarkweaveTest, XmlValidateAgreesWithXmllint) {
  const std::string data = std::string(CORVANE_TEST_DATA_DIR) + "/markweave/";
  const std::string order = data + "order.xsd";
  for (const char* name : {"order-valid.xml", "order-bad-sku.xml", "order-missing-line.xml",
                           "order-bad-attribute.xml", "order-malformed.xml"}) {
    const std::string file = data + name;
    // xmllint's verdict on each file sets what corvane must answer.
    const bool expected = Xmllint({"--schema", order, file}) == 0;
    // Each file is checked twice: with a plain schema, and with --dom and the schema bound to a
    // namespace after "=".
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--schema", order},
          std::vector<std::string>{"--dom", "--schema", order + "=urn:corvane:order"}}) {
      std::vector<std::string> args = {"xml", "validate"};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back(file);
      const Outcome run = Corvane(args);
      EXPECT_EQ(run.status, expected ? 0 : 3) << name << ": " << run.err;
      const std::string verdict = file + (expected ? " validates\n" : " fails to validate\n");
      ASSERT_GE(run.err.size(), verdict.size()) << run.err;
      // Standard error must end with the verdict line for this file.
      EXPECT_EQ(run.err.substr(run.err.size() - verdict.size()), verdict) << run.err;
      // Error details before the verdict appear only for an invalid document.
      EXPECT_EQ(run.err.size() > verdict.size(), !expected) << run.err;  // errors only when invalid
    }
  }
  // Two schemas in two namespaces, several documents, one of them invalid.
  const Outcome run = Corvane({"xml", "validate", "--schema", order, "--schema", data + "memo.xsd",
                               data + "order-valid.xml", data + "memo-valid.xml",
                               data + "memo-invalid.xml"});
  // One invalid document among several makes the whole run 3, while every document still gets its
  // own verdict.
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("order-valid.xml validates"), std::string::npos);
  EXPECT_NE(run.err.find("memo-valid.xml validates"), std::string::npos);
  EXPECT_NE(run.err.find("memo-invalid.xml fails to validate"), std::string::npos);
}

TEST_F(CorvaneMarkweaveTest, XmlValidateRefusals) {
  const std::string data = std::string(CORVANE_TEST_DATA_DIR) + "/markweave/";
  // Validate without --schema exits 1.
  Outcome run = Corvane({"xml", "validate", data + "memo-valid.xml"});
  EXPECT_EQ(run.status, 1);
  run = Corvane({"xml", "validate", "--bogus", "--schema", "x", "f"});
  EXPECT_EQ(run.status, 1);
  run = Corvane({"xml", "validate", "--schema", data + "broken.xsd", data + "memo-valid.xml"});
  // A schema that fails to load exits 5 with one line naming the type it cannot resolve.
  EXPECT_EQ(run.status, 5);
  EXPECT_NE(run.err.find("noSuchType"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  // get does not take --dom and refuses it with status 2.
  run = Corvane({"xml", "get", "--dom", "f", "p"});
  EXPECT_EQ(run.status, 2);
  run = Corvane({"xml", "validate", "--schema", data + "memo.xsd", "-"}, "<memo><to>a</to><body/></memo>");
  EXPECT_EQ(run.status, 0) << run.err;
  // A document from standard input is named "-" in its verdict.
  EXPECT_EQ(run.err, "- validates\n");
}

TEST_F(CorvaneMarkweaveTest, XmlGetReadsUrlsFromNginx) {
  peertest::Nginx nginx("    location / { }\n");
  ASSERT_TRUE(nginx.Ready());
  // The document is written into the server's root after it starts and is served as a plain file.
  std::ofstream(nginx.Root() + "/order.xml") << kOrder;
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.PlainPort());
  Outcome run = Corvane({"xml", "get", base + "/order.xml", "order|line[1]|_Atts|sku"});
  EXPECT_EQ(run.status, 0) << run.err;
  // line[1] picks the second line again, whose sku is B2.
  EXPECT_EQ(run.out, "B2\n");
  run = Corvane({"xml", "get", base + "/gone.xml", "order"});
  EXPECT_EQ(run.status, 2);
  // An HTTP error ends get with status 2 and the status code in the message.
  EXPECT_NE(run.err.find("HTTP 404"), std::string::npos) << run.err;
}

// xsltproc run on the same arguments: its exit status and standard output.
Outcome Xsltproc(const std::vector<std::string>& args) {
  // xsltproc is run by fixed path and given empty standard input.
  std::vector<std::string> full = {"/usr/bin/xsltproc"};
  full.insert(full.end(), args.begin(), args.end());
  testsupport::ChildProcess program(full, "");
  // Returns status and both output streams in the same shape as corvane's outcome, so the two can
  // be compared field by field.
  const int status = program.Wait(corvanetest::kLimitMs);
  return {status, program.Out(), program.Err()};
}

TEST_F(CorvaneMarkweaveTest, XmlTransformMatchesXsltprocByteForByte) {
  const std::string data = std::string(CORVANE_TEST_DATA_DIR) + "/markweave/xslt/";
  const std::string catalog = data + "catalog.xml";
  // Each case goes unchanged to both programs; some pass several documents and some name broken or
  // missing files, so the compared statuses include failures.
  const std::vector<std::vector<std::string>> cases = {
      {data + "to-xml.xsl", catalog},
      {"--stringparam", "heading", "Mine & <yours>", "--stringparam", "minYear", "2000",
       data + "to-xml.xsl", catalog},
      {data + "to-html.xsl", catalog},
      {"--stringparam", "heading", "Liste f\xC3\xBCr \"dich\"", data + "to-html.xsl", catalog},
      {data + "to-text.xsl", catalog},
      {"--stringparam", "separator", " -> ", data + "to-text.xsl", catalog, catalog},
      {data + "latin1.xsl", catalog},
      {data + "identity.xsl", catalog},
      {data + "with-import.xsl", catalog},
      {data + "terminate.xsl", catalog},
      {data + "bad-xpath.xsl", catalog},
      {data + "not-well-formed.xsl", catalog},
      {data + "identity.xsl", data + "malformed.xml"},
      {data + "identity.xsl", data + "missing.xml"},
      {data + "to-text.xsl", catalog, data + "malformed.xml", catalog},
  };
  for (const std::vector<std::string>& args : cases) {
    const Outcome expected = Xsltproc(args);
    std::vector<std::string> ours = {"xml", "transform"};
    ours.insert(ours.end(), args.begin(), args.end());
    const Outcome run = Corvane(ours);
    // The second-to-last argument labels failures; in the single-document cases it is the
    // stylesheet.
    const std::string sheet = args[args.size() - 2];
    // Status and standard output must match exactly; standard error is not compared in full.
    EXPECT_EQ(run.status, expected.status) << sheet << "\n" << run.err << "\n" << expected.err;
    EXPECT_EQ(run.out, expected.out) << sheet;
    // xsl:message texts reach standard error as xsltproc shows them.
    if (expected.err.find("listing 3 books") != std::string::npos) {
      EXPECT_NE(run.err.find("listing 3 books\n"), std::string::npos) << run.err;
    }
  }

  // -o writes the same bytes as xsltproc's -o; a document from standard input.
  const std::string ours = dir_ + "/ours.html";
  const std::string theirs = dir_ + "/theirs.html";
  EXPECT_EQ(Xsltproc({"-o", theirs, data + "to-html.xsl", catalog}).status, 0);
  Outcome run = Corvane({"xml", "transform", "-o", ours, data + "to-html.xsl", catalog});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // The file written by -o must hold the same bytes, while standard output stays empty.
  EXPECT_EQ(ReadFile(ours), ReadFile(theirs));
  // A document read from standard input must give the same output as xsltproc reading the file.
  run = Corvane({"xml", "transform", data + "latin1.xsl", "-"}, ReadFile(catalog));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, Xsltproc({data + "latin1.xsl", catalog}).out);
}

TEST_F(CorvaneMarkweaveTest, XmlTransformCommandLine) {
  const std::string data = std::string(CORVANE_TEST_DATA_DIR) + "/markweave/xslt/";
  // Any value is passed as a string, both kinds of quotes included.
  Outcome run = Corvane({"xml", "transform", "--stringparam", "separator", "'\"", data + "to-text.xsl",
                         data + "catalog.xml"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The separator shows up between fields, so this fragment proves that both quotes passed through
  // unchanged.
  EXPECT_NE(run.out.find("b3'\"Chlo"), std::string::npos) << run.out;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // A missing stylesheet or document, a --stringparam with no value and a trailing -o with no file
  // are status 1; an unknown option is 3.
  const Case cases[] = {{{"xml", "transform"}, 1},
                        {{"xml", "transform", data + "to-text.xsl"}, 1},
                        {{"xml", "transform", "--stringparam", "x"}, 1},
                        {{"xml", "transform", "--bogus", data + "to-text.xsl", data + "catalog.xml"}, 3},
                        {{"xml", "transform", data + "to-text.xsl", data + "catalog.xml", "-o"}, 1}};
  for (const Case& c : cases) {
    run = Corvane(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    // Every refusal is exactly one line on standard error.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  run = Corvane({"xml", "transform", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("--stringparam NAME VALUE"), std::string::npos);
}

}  // namespace
