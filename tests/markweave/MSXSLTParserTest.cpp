// Tests of MSXSLTParser and TransformXML: kept compiled sheets, parameters, result files, error
// texts, the class table, sheets and documents over HTTP, and what sheets and documents may not
// read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "markweave/MSXSLTParser.h"
#include "support/TempFolder.h"
#include "wirelane/http/HttpPeerServers.h"

namespace {

// CORVANE_TEST_DATA_DIR comes from the build. The trailing "/" lets each test append a bare file
// name.
const std::string kData = std::string(CORVANE_TEST_DATA_DIR) + "/markweave/xslt/";

// A BSTR that frees itself.
class Bstr {
 public:
  // Converts UTF-8 into a BSTR with the platform helper and frees it with SysFreeString. Copying
  // is deleted so that one BSTR is never freed twice.
  explicit Bstr(const std::string& text) : text_(corvane::platform::BstrFromUtf8(text)) {}
  Bstr() = default;
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  // Gives callees an out-parameter. Some tests fill it first to check that a failing call leaves
  // the old text in place.
  BSTR* Out() { return &text_; }
  BSTR Get() const { return text_; }
  std::string Utf8() const { return corvane::platform::Utf8FromBstr(text_); }

 private:
  BSTR text_ = nullptr;
};

struct Outcome {
  HRESULT code;
  std::string text;
};

// The temporary Bstr objects live until the end of the full expression, so their BSTRs stay valid
// during the call. An empty resultFile means no result file is written.
Outcome Transform(MSXSLTParser& parser, const std::string& style, const std::string& xml,
                  const std::string& resultFile = "") {
  Bstr result;
  const HRESULT code =
      parser.Transform(Bstr(style).Get(), Bstr(xml).Get(), Bstr(resultFile).Get(), result.Out());
  return {code, result.Utf8()};
}

// GetErrorString answers S_OK even when no error is held; the text is then empty.
std::string ErrorOf(MSXSLTParser& parser) {
  Bstr error;
  EXPECT_EQ(parser.GetErrorString(error.Out()), S_OK);
  return error.Utf8();
}

std::string ReadBytes(const std::string& path) { return testsupport::TempFolder::ReadFile(path); }

// Outputs "[p|number of b elements]", with p defaulting to 'none'. Tests pass the sheet as text,
// not as a path.
const std::string kBooksSheet =
    "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
    "<xsl:output method='text'/><xsl:param name='p' select=\"'none'\"/>"
    "<xsl:template match='/'>[<xsl:value-of select='$p'/>|<xsl:value-of select='count(//b)'/>]"
    "</xsl:template></xsl:stylesheet>";

TEST(MSXSLTParserTest, TransformReturnsTheTextAndWritesTheResultFileOnlyWhenNamed) {
  testsupport::TempFolder folder("mw-xslt");
  MSXSLTParser parser;
  const std::string out = folder.Path() + "/list.xml";
  Outcome run = Transform(parser, kData + "to-xml.xsl", kData + "catalog.xml");
  ASSERT_EQ(run.code, S_OK) << ErrorOf(parser);
  EXPECT_EQ(run.text,
            "<?xml version=\"1.0\"?>\n<list heading=\"All books\" region=\"eu\">\n"
            "  <item id=\"b1\" price=\"8.00\">Apples<detail>Uses &lt;tags&gt; &amp; "
            "more</detail></item>\n"
            "  <item id=\"b3\" price=\"30.00\">M\xC3\xA4rchen</item>\n"
            "  <item id=\"b2\" price=\"12.50\">Zebras &amp; Stripes</item>\n"
            "  <!-- generated -->\n</list>\n");
  // No result file was named, so nothing may appear in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));

  run = Transform(parser, kData + "to-xml.xsl", kData + "catalog.xml", out);
  ASSERT_EQ(run.code, S_OK);
  EXPECT_EQ(ReadBytes(out), run.text);
  EXPECT_EQ(ErrorOf(parser), "");
  // A result file that cannot be written is logged; the transform still succeeds.
  run = Transform(parser, kData + "to-xml.xsl", kData + "catalog.xml",
                  folder.Path() + "/no/such/dir/x.xml");
  EXPECT_EQ(run.code, S_OK);
  EXPECT_EQ(run.text, ReadBytes(out));
}

TEST(MSXSLTParserTest, ResultFileHoldsTheSheetsEncodingAndTheTextIsDecoded) {
  testsupport::TempFolder folder("mw-xslt");
  MSXSLTParser parser;
  const std::string out = folder.Path() + "/names.xml";
  // The file keeps the sheet's ISO-8859-1 encoding. "ü" becomes the single byte 0xFC, and the euro
  // sign, which Latin-1 lacks, becomes a character reference. The returned text is decoded back to
  // UTF-8, while LastOutput holds the raw file bytes.
  const Outcome run = Transform(parser, kData + "latin1.xsl", kData + "catalog.xml", out);
  ASSERT_EQ(run.code, S_OK) << ErrorOf(parser);
  const std::string bytes = ReadBytes(out);
  EXPECT_NE(bytes.find("encoding=\"ISO-8859-1\""), std::string::npos);
  EXPECT_NE(bytes.find("M\xFCller"), std::string::npos);         // one Latin-1 byte
  EXPECT_NE(bytes.find("11 &#8364;"), std::string::npos);        // not in Latin-1
  EXPECT_NE(run.text.find("M\xC3\xBCller"), std::string::npos);  // decoded
  EXPECT_EQ(parser.LastOutput(), bytes);
}

TEST(MSXSLTParserTest, SameSheetCompilesOnceAnotherSheetCompilesAgain) {
  MSXSLTParser parser;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Transform(parser, kData + "to-text.xsl", kData + "catalog.xml").code, S_OK);
  // Three runs of one sheet compile once. Switching to identity and back compiles twice more,
  // giving 3. A sheet given as text is kept by its text, so two runs of kBooksSheet add just one
  // compile, giving 4.
  EXPECT_EQ(parser.CompileCount(), 1);
  ASSERT_EQ(Transform(parser, kData + "identity.xsl", kData + "catalog.xml").code, S_OK);
  ASSERT_EQ(Transform(parser, kData + "to-text.xsl", kData + "catalog.xml").code, S_OK);
  EXPECT_EQ(parser.CompileCount(), 3);
  // A sheet given as text is kept by its text.
  ASSERT_EQ(Transform(parser, kBooksSheet, "<a><b/><b/></a>").text, "[none|2]");
  ASSERT_EQ(Transform(parser, kBooksSheet, "<a><b/></a>").text, "[none|1]");
  EXPECT_EQ(parser.CompileCount(), 4);
}

TEST(MSXSLTParserTest, ParametersApplyToTheNextTransformOnly) {
  MSXSLTParser parser;
  struct Case {
    std::string value;
    std::string expected;
  };
  // The values cover both quote kinds, mixed quotes, UTF-8 and markup characters. Each must arrive
  // literally, and the run right after must fall back to 'none'.
  const Case cases[] = {{"plain", "[plain|1]"},
                        {"it's", "[it's|1]"},
                        {"say \"hi\" it's", "[say \"hi\" it's|1]"},
                        {"''\"", "[''\"|1]"},
                        {"caf\xC3\xA9 <&>", "[caf\xC3\xA9 <&>|1]"},
                        {"", "[|1]"}};
  for (const Case& c : cases) {
    ASSERT_EQ(parser.SetParameter(Bstr("p").Get(), Bstr(c.value).Get()), S_OK);
    EXPECT_EQ(Transform(parser, kBooksSheet, "<a><b/></a>").text, c.expected) << c.value;
    EXPECT_EQ(Transform(parser, kBooksSheet, "<a><b/></a>").text, "[none|1]") << c.value;
  }
  // An empty parameter name is refused.
  EXPECT_EQ(parser.SetParameter(Bstr("").Get(), Bstr("x").Get()), E_INVALIDARG);
  // The last value set wins, and a failing transform forgets them too.
  parser.SetParameter(Bstr("p").Get(), Bstr("first").Get());
  parser.SetParameter(Bstr("p").Get(), Bstr("second").Get());
  EXPECT_EQ(Transform(parser, kBooksSheet, "<a/>").text, "[second|0]");
  parser.SetParameter(Bstr("p").Get(), Bstr("lost").Get());
  // terminate.xsl fails the transform. The stored "lost" must still be cleared, as the next run's
  // 'none' shows.
  EXPECT_LT(Transform(parser, kData + "terminate.xsl", "<a/>").code, 0);
  EXPECT_EQ(Transform(parser, kBooksSheet, "<a/>").text, "[none|0]");
}

TEST(MSXSLTParserTest, MalformedDocumentFailsWithTheParseErrorPosition) {
  MSXSLTParser parser;
  EXPECT_EQ(ErrorOf(parser), "");
  Bstr result(std::string("untouched"));
  // On a document parse failure the call returns E_FAIL, and the result out-parameter keeps
  // "untouched".
  const HRESULT code = parser.Transform(Bstr(kData + "identity.xsl").Get(),
                                        Bstr(kData + "malformed.xml").Get(), nullptr, result.Out());
  EXPECT_EQ(code, E_FAIL);
  EXPECT_EQ(result.Utf8(), "untouched");
  EXPECT_EQ(parser.LastFailure(), MSXSLTParser::Failure::kDocument);
  const std::string error = ErrorOf(parser);
  // The message starts with the parser's own text and position, then names the line and the file.
  EXPECT_EQ(
      error.rfind("Parse error 76 : Opening and ending tag mismatch: title line 4 and book at ", 0),
      0)
      << error;
  EXPECT_NE(error.find(" in line 5 of file " + kData + "malformed.xml\n"), std::string::npos)
      << error;

  // Text: no file name in the message; a missing file: the system's reason.
  EXPECT_EQ(Transform(parser, kBooksSheet, "<a><b></a>").code, E_FAIL);
  // A document given as text has no file name, so the message ends "of file " with nothing after
  // it.
  EXPECT_NE(ErrorOf(parser).find("in line 1 of file \n"), std::string::npos) << ErrorOf(parser);
  // A missing file gives a negative code and a message carrying the system's reason.
  EXPECT_LT(Transform(parser, kBooksSheet, kData + "missing.xml").code, 0);
  EXPECT_EQ(
      ErrorOf(parser).rfind("Error loading XML document " + kData + "missing.xml - cannot open", 0),
      0)
      << ErrorOf(parser);
  EXPECT_NE(ErrorOf(parser).find("No such file or directory"), std::string::npos);
}

// One parser, many documents in a row: a failure leaves nothing behind for
// the next document, and the next failure reports its own problem.
TEST(MSXSLTParserTest, EachDocumentInARowGetsItsOwnOutcome) {
  MSXSLTParser parser;
  EXPECT_EQ(Transform(parser, kBooksSheet, "<a><b></a>").code, E_FAIL);
  EXPECT_NE(ErrorOf(parser).find("Opening and ending tag mismatch"), std::string::npos);
  for (int round = 0; round < 50; ++round) {
    // Rounds cycle through 0 to 4 books, so each expected count differs from its neighbour.
    const std::string books(static_cast<size_t>(round % 5), 'x');
    std::string xml = "<a>";
    for (char c : books) xml += std::string("<b n='") + c + "'/>";
    xml += "</a>";
    const Outcome outcome = Transform(parser, kBooksSheet, xml);
    ASSERT_EQ(outcome.code, S_OK) << round;
    ASSERT_EQ(outcome.text, "[none|" + std::to_string(books.size()) + "]") << round;
  }
  // An undefined entity must produce its own message, with nothing left over from the earlier
  // tag-mismatch failure.
  EXPECT_EQ(Transform(parser, kBooksSheet, "<a>&undefined;</a>").code, E_FAIL);
  const std::string error = ErrorOf(parser);
  EXPECT_NE(error.find("undefined"), std::string::npos) << error;
  EXPECT_EQ(error.find("tag mismatch"), std::string::npos) << error;
  EXPECT_EQ(Transform(parser, kBooksSheet, "<a><b/></a>").text, "[none|1]");
}

TEST(MSXSLTParserTest, FailingSheetsReportWhereTheyFailed) {
  struct Case {
    const char* sheet;
    MSXSLTParser::Failure failure;
    const char* error;
  };
  // Each case fails at a different stage: parsing the sheet, compiling it, an explicit stop inside
  // the sheet, and a refused read while running.
  const Case cases[] = {
      {"not-well-formed.xsl", MSXSLTParser::Failure::kStyleDocument, "Parse error"},
      {"bad-xpath.xsl", MSXSLTParser::Failure::kStyleCompile, "Error compile style sheet: "},
      {"terminate.xsl", MSXSLTParser::Failure::kStopped,
       "Error transforming XML document - no books wanted here"},
      {"reads-document.xsl", MSXSLTParser::Failure::kTransform,
       "Error transforming XML document - "},
  };
  for (const Case& c : cases) {
    MSXSLTParser parser;
    const Outcome run = Transform(parser, kData + c.sheet, kData + "catalog.xml");
    EXPECT_LT(run.code, 0) << c.sheet;
    EXPECT_EQ(run.text, "") << c.sheet;
    EXPECT_EQ(parser.LastFailure(), c.failure) << c.sheet;
    EXPECT_EQ(ErrorOf(parser).rfind(c.error, 0), 0) << c.sheet << ": " << ErrorOf(parser);
    // A sheet that failed is not kept: the next call tries again.
    Transform(parser, kData + c.sheet, kData + "catalog.xml");
    // Over the two calls, a sheet that cannot be parsed compiles 0 times, a sheet that cannot
    // compile counts each attempt (2), and a sheet that compiles but fails while running counts
    // once.
    EXPECT_EQ(parser.CompileCount(), c.failure == MSXSLTParser::Failure::kStyleDocument  ? 0
                                     : c.failure == MSXSLTParser::Failure::kStyleCompile ? 2
                                                                                         : 1)
        << c.sheet;
  }
}

TEST(MSXSLTParserTest, TransformStringUsesNeitherTheKeptSheetNorTheParameters) {
  testsupport::TempFolder folder("mw-xslt");
  MSXSLTParser parser;
  parser.SetParameter(Bstr("p").Get(), Bstr("set").Get());
  Bstr result;
  // TransformString takes the document first and the sheet second, the reverse of Transform. The
  // parameter set above must not apply, and no compile is counted.
  ASSERT_EQ(parser.TransformString(Bstr("<a><b/><b/><b/></a>").Get(), Bstr(kBooksSheet).Get(),
                                   result.Out()),
            S_OK)
      << ErrorOf(parser);
  EXPECT_EQ(result.Utf8(), "[none|3]");
  EXPECT_EQ(parser.CompileCount(), 0);
  // The parameter is still there for Transform.
  EXPECT_EQ(Transform(parser, kBooksSheet, "<a/>").text, "[set|0]");

  Bstr bad;
  // A stylesheet with no templates fails. Its message carries the "XML string" prefix rather than
  // "XML document".
  EXPECT_EQ(parser.TransformString(Bstr("<a/>").Get(), Bstr("<xsl:stylesheet/>").Get(), bad.Out()),
            E_FAIL);
  EXPECT_EQ(ErrorOf(parser).rfind("Error transforming XML string - ", 0), 0) << ErrorOf(parser);
}

TEST(MSXSLTParserTest, ImportsResolveBesideTheSheetButSheetsAndDocumentsReadNothingElse) {
  MSXSLTParser parser;
  // The imported sheet is found relative to the importing sheet's location.
  Outcome run = Transform(parser, kData + "with-import.xsl", kData + "catalog.xml");
  ASSERT_EQ(run.code, S_OK) << ErrorOf(parser);
  EXPECT_EQ(run.text,
            "<titles><t>ZEBRAS &amp; STRIPES</t><t>APPLES</t><t>M\xC3\xA4RCHEN</t></titles>\n");

  // document() is refused while a sheet runs.
  run = Transform(parser, kData + "reads-document.xsl", kData + "catalog.xml");
  EXPECT_LT(run.code, 0);
  // LastMessages keeps the processor's messages, including the refusal.
  EXPECT_NE(parser.LastMessages().find("denied"), std::string::npos) << parser.LastMessages();

  // An external entity of the document is never read; internal ones are expanded.
  testsupport::TempFolder folder("mw-xslt");
  const std::string secret = folder.Write("secret.txt", "TOPSECRET");
  const std::string doc = "<!DOCTYPE a [<!ENTITY s SYSTEM 'file://" + secret +
                          "'><!ENTITY i 'inner'>]><a><b>&i;</b><b>&s;</b></a>";
  const std::string valueOf =
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
      "<xsl:output method='text'/><xsl:template match='/'><xsl:value-of select='.'/></xsl:template>"
      "</xsl:stylesheet>";
  run = Transform(parser, valueOf, doc);
  // The external entity's file content must never appear. When the run succeeds, only the internal
  // entity's "inner" remains, so &s; contributes nothing.
  EXPECT_EQ(run.text.find("TOPSECRET"), std::string::npos) << run.text;
  if (run.code == S_OK) {
    EXPECT_EQ(run.text, "inner");
  }
}

TEST(MSXSLTParserTest, TransformXMLCreatesTheRegisteredClassAndFailsWhenItIsNot) {
  testsupport::TempFolder folder("mw-xslt");
  const std::string out = folder.Path() + "/out.txt";
  Bstr result(std::string("before"));
  // The arguments are document path, sheet path and result file. On success the text is returned
  // and also written to that file.
  ASSERT_TRUE(TransformXML((kData + "catalog.xml").c_str(), (kData + "to-text.xsl").c_str(),
                           out.c_str(), result.Out()));
  EXPECT_EQ(result.Utf8(), "b2: Ana M\xC3\xBCller\nb1: Bo \"Quote\" O'Neil\nb3: Chlo\xC3\xA9\n");
  EXPECT_EQ(ReadBytes(out), result.Utf8());

  // A failed transform with a live class sets the result to an empty text.
  EXPECT_FALSE(TransformXML("<a><b></a>", kBooksSheet.c_str(), nullptr, result.Out()));
  EXPECT_EQ(result.Utf8(), "");

  // Unregistering twice gives S_OK and then S_FALSE. While the class is unregistered, TransformXML
  // fails without touching the result.
  ASSERT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_EQ(DllUnregisterServer(), S_FALSE);
  Bstr kept(std::string("kept"));
  EXPECT_FALSE(TransformXML("<a/>", kBooksSheet.c_str(), nullptr, kept.Out()));
  EXPECT_EQ(kept.Utf8(), "kept");
  // Registering again restores the class, so later transforms work. An empty result-file name
  // writes no file.
  ASSERT_EQ(DllRegisterServer(), S_OK);
  EXPECT_EQ(DllRegisterServer(), S_FALSE);
  EXPECT_TRUE(TransformXML("<a/>", kBooksSheet.c_str(), "", kept.Out()));
  EXPECT_EQ(kept.Utf8(), "[none|0]");
}

TEST(MSXSLTParserTest, SheetsAndDocumentsOverHttpsWithImportsBesideTheSheet) {
  ::setenv("SSL_CERT_FILE", tlstest::TestCertificates::Get().Cert("ca").c_str(), 1);
  peertest::Nginx nginx("    location / { }\n");
  ASSERT_TRUE(nginx.Ready());
  std::filesystem::create_directories(nginx.Root() + "/sheets/parts");
  std::filesystem::copy_file(kData + "with-import.xsl", nginx.Root() + "/sheets/with-import.xsl");
  // The import keeps its "parts/" location beside the sheet on the server, so it is fetched over
  // HTTPS too.
  std::filesystem::copy_file(kData + "parts/common.xsl", nginx.Root() + "/sheets/parts/common.xsl");
  std::filesystem::copy_file(kData + "catalog.xml", nginx.Root() + "/catalog.xml");
  const std::string base = "https://localhost:" + std::to_string(nginx.TlsPort());
  MSXSLTParser parser;
  const Outcome run = Transform(parser, base + "/sheets/with-import.xsl", base + "/catalog.xml");
  ASSERT_EQ(run.code, S_OK) << ErrorOf(parser);
  EXPECT_EQ(run.text,
            "<titles><t>ZEBRAS &amp; STRIPES</t><t>APPLES</t><t>M\xC3\xA4RCHEN</t></titles>\n");
  const std::string log = nginx.AccessLog();
  // The access log must show the sheet, its import and the document each fetched from the server.
  for (const char* path : {"/sheets/with-import.xsl", "/sheets/parts/common.xsl", "/catalog.xml"})
    EXPECT_NE(log.find(std::string("GET ") + path), std::string::npos) << path << "\n" << log;

  EXPECT_LT(Transform(parser, base + "/sheets/with-import.xsl", base + "/missing.xml").code, 0);
  // A missing remote document fails, and the message carries the HTTP status.
  EXPECT_NE(ErrorOf(parser).find("404"), std::string::npos) << ErrorOf(parser);
}

TEST(MSXSLTParserTest, ObjectsOnDifferentThreadsTransformAtOnce) {
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    // Each thread owns its own parser and sets "t<n>" before every call, so any mixing of
    // parameters between objects would show up in the text.
    threads.emplace_back([t, &results] {
      MSXSLTParser parser;
      std::string all;
      for (int i = 0; i < 40; ++i) {
        parser.SetParameter(Bstr("p").Get(), Bstr("t" + std::to_string(t)).Get());
        const std::string doc = "<a>" + std::string(size_t(i % 5), ' ') + "<b/><b/></a>";
        all += Transform(parser, i % 2 == 0 ? kBooksSheet : kData + "to-text.xsl", doc).text;
        if (i == 20)
          Transform(parser, kData + "bad-xpath.xsl", doc);  // errors stay with their object
      }
      results[t] = all;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < results.size(); ++t) {
    std::string expected;
    // Even iterations expect "[t<n>|2]". Odd ones use to-text.xsl, which gives an empty text for
    // these documents.
    for (int i = 0; i < 40; ++i) expected += i % 2 == 0 ? "[t" + std::to_string(t) + "|2]" : "";
    EXPECT_EQ(results[t], expected) << t;
  }
}

}  // namespace
