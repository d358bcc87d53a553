// Tests of ParseXML: the maps built from documents, options, errors and hostile input, files and
// URLs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "markweave/XMLMap.h"
#include "markweave/XmlParsing.h"
#include "support/TempFolder.h"
#include "wirelane/http/HttpPeerServers.h"

namespace {

// The outcome of one parse: the tree, the result and the error text.
struct Parsed {
  // The first argument is the path separator, which is why every lookup below spells its path with
  // "|". Passing true for unique makes a later item of the same name replace the earlier one, as
  // the second half of TextAfterAChildIsAFurtherValue shows.
  explicit Parsed(bool unique = false) : root("|", nullptr, unique) {}
  InfoMap root;
  bool ok = false;
  std::string error;
  // Starts true so that a Parsed never handed to ParseInto reads as having no error text.
  bool errorIsNull = true;

  std::string Text(const char* path, bool exact = true) {
    const InfoItem* item = root.GetItem(path, exact);
    if (item == nullptr) return "<none>";
    if (item->GetType() == InfoItem::kMap) return "<map>";
    return std::string(item->GetText(), size_t(item->GetLength()));
  }
};

// The 0 is passed unchanged for every parse; fromFile makes ParseXML treat source as a path or URL
// instead of document text. errorIsNull is taken before the conversion, because after it an absent
// error and an empty one look the same.
void ParseInto(Parsed& parsed, const std::string& source, int options = 0, bool fromFile = false) {
  BSTR error = nullptr;
  parsed.ok = ParseXML(source.c_str(), 0, &parsed.root, options, fromFile, &error);
  parsed.errorIsNull = error == nullptr;
  parsed.error = corvane::platform::Utf8FromBstr(error);
  SysFreeString(error);
}

// folder_ is declared before dir_ so that it is constructed first; dir_ reads folder_.Path() in
// its initializer, and reversing the two members would read a folder not yet built.
class ParseXMLTest : public ::testing::Test {
 protected:
  // Returns the full path of the written file, which the tests then hand to ParseInto with
  // fromFile set.
  std::string Write(const std::string& name, const std::string& content) {
    return folder_.Write(name, content);
  }
  testsupport::TempFolder folder_{"parsexml"};
  const std::string dir_ = folder_.Path();
};

// The element becomes one item of the root whose map is an XMLMap, holding "_Atts" (one text item
// per attribute) before "_Value".
TEST_F(ParseXMLTest, AttributesAndTextGoIntoTheElementsMap) {
  Parsed p;
  ParseInto(p, "<a x=\"1\">t</a>");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.errorIsNull);
  ASSERT_EQ(p.root.Count(), 1);
  EXPECT_NE(dynamic_cast<XMLMap*>(p.root.Item(0)->GetMap()), nullptr);
  EXPECT_EQ(p.Text("a|_Atts|x"), "1");
  EXPECT_EQ(p.Text("a|_Value"), "t");
  auto* a = static_cast<InfoMap*>(p.root.Get("a"));
  ASSERT_EQ(a->Count(), 2);
  EXPECT_STREQ(a->Item(0)->GetName(), "_Atts");
  EXPECT_STREQ(a->Item(1)->GetName(), "_Value");
}

// "x", the child map b and "y" make three items; the second text is reached as "_Value[1]".
TEST_F(ParseXMLTest, TextAfterAChildIsAFurtherValue) {
  Parsed p;
  ParseInto(p, "<a>x<b/>y</a>");
  ASSERT_TRUE(p.ok);
  auto* a = static_cast<InfoMap*>(p.root.Get("a"));
  ASSERT_EQ(a->Count(), 3);
  EXPECT_EQ(p.Text("a|_Value"), "x");
  EXPECT_EQ(p.Text("a|b"), "<map>");
  EXPECT_EQ(p.Text("a|_Value[1]"), "y");

  // With the unique root the later "y" replaces "x" under the one "_Value" name, so a holds only
  // that value and b.
  Parsed unique(true);
  ParseInto(unique, "<a>x<b/>y</a>");
  EXPECT_EQ(unique.Text("a|_Value"), "y");
  EXPECT_EQ(static_cast<InfoMap*>(unique.root.Get("a"))->Count(), 2);
}

// Pieces of one element's text (the reader splits long runs and entity
// references; a comment between two runs leaves the element open) join into
// one "_Value"; text after a child or a CDATA section starts another.
TEST_F(ParseXMLTest, TextPiecesOfAnOpenElementJoinIntoOneValue) {
  // 5000 characters is long enough that the reader hands the run over in several pieces, which
  // must come out as one value.
  const std::string longText(5000, 'L');
  struct Case {
    std::string doc;
    int options;
    std::vector<std::string> values;  // the "_Value" texts of a, in order
  } cases[] = {
      {"<a>" + longText + "</a>", 0, {longText}},
      {"<a>x&amp;y&#65;z</a>", 0, {"x&yAz"}},
      {"<a>x<!--c-->y</a>", kParseComments, {"xy"}},
      {"<a>x<?p d?>y</a>", kParseProcessingInstructions, {"xy"}},
      {"<a>x<![CDATA[c]]>y</a>", 0, {"x", "y"}},
      {"<a>x<b>1</b>y<b>2</b>z</a>", 0, {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    Parsed p;
    ParseInto(p, c.doc, c.options);
    ASSERT_TRUE(p.ok) << c.doc << ": " << p.error;
    std::vector<std::string> values;
    for (size_t i = 0; i < c.values.size() + 1; ++i) {
      const std::string text = p.Text(("a|_Value[" + std::to_string(i) + "]").c_str());
      if (text == "<none>") break;
      values.push_back(text);
    }
    EXPECT_EQ(values, c.values) << c.doc.substr(0, 60);
  }
  // Each element keeps its own split: b's text is cut by c into two values, and a's text after b
  // is a's second value.
  Parsed nested;
  ParseInto(nested, "<a>x<b>1<c/>2</b>y</a>");
  EXPECT_EQ(nested.Text("a|b|_Value"), "1");
  EXPECT_EQ(nested.Text("a|b|_Value[1]"), "2");
  EXPECT_EQ(nested.Text("a|_Value[1]"), "y");
}

// Same-named siblings are reached by index in document order, b then b[1].
TEST_F(ParseXMLTest, RepeatedSiblingsAndWhitespaceKeepDocumentOrder) {
  Parsed p;
  ParseInto(p, "<a>\n <b>1</b>\n <b>2</b>\n</a>");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.Text("a|b|_Value"), "1");
  EXPECT_EQ(p.Text("a|b[1]|_Value"), "2");
  EXPECT_EQ(p.Text("a|_Value"), "\n ");  // whitespace is character data
}

// kParseQualifiedNames puts the namespace URI in place of the prefix, with the URI's ":" turned
// into "_", so "p:e" under "urn:x" is named "urn_x:e". Unprefixed attributes keep their names.
TEST_F(ParseXMLTest, NamespaceQualifiedNamesWithOptionEight) {
  const std::string doc = "<p:e xmlns:p=\"urn:x\" p:k=\"v\" plain=\"w\"><p:c>t</p:c></p:e>";
  Parsed qualified;
  ParseInto(qualified, doc, kParseQualifiedNames);
  ASSERT_TRUE(qualified.ok) << qualified.error;
  EXPECT_STREQ(qualified.root.Item(0)->GetName(), "urn_x:e");
  EXPECT_EQ(qualified.Text("e|c|_Value", false), "t");
  EXPECT_EQ(qualified.Text("e|c|_Value", true), "<none>");
  EXPECT_EQ(qualified.Text("urn_x:e|_Atts|urn_x:k"), "v");
  EXPECT_EQ(qualified.Text("urn_x:e|_Atts|plain"), "w");

  // Without the option names stay as written, yet a non-exact lookup by local names still finds
  // the child's text.
  Parsed asWritten;
  ParseInto(asWritten, doc);
  EXPECT_STREQ(asWritten.root.Item(0)->GetName(), "p:e");
  EXPECT_EQ(asWritten.Text("p:e|_Atts|p:k"), "v");
  EXPECT_EQ(asWritten.Text("e|c|_Value", false), "t");
}

// Under a root whose separator is ":", a prefixed attribute name is a path
// of two steps, as any name added to a map is; plain names stay one item.
TEST_F(ParseXMLTest, AttributeNamesHoldingTheSeparatorBecomePaths) {
  // nullptr for the error pointer: the call has to work without anywhere to put an error text.
  InfoMap root(":");
  ASSERT_TRUE(ParseXML("<a xmlns:p=\"urn:x\" p:k=\"v\" n=\"w\"/>", 0, &root, 0, false, nullptr));
  auto* atts = static_cast<InfoMap*>(root.Get("a:_Atts"));
  ASSERT_NE(atts, nullptr);
  // Two items: the map "p" built from "p:k", and "n"; the xmlns:p declaration adds nothing.
  ASSERT_EQ(atts->Count(), 2);  // namespace declarations are no attributes
  EXPECT_STREQ(atts->Item(0)->GetName(), "p");
  EXPECT_EQ(atts->Item(0)->GetType(), InfoItem::kMap);
  EXPECT_STREQ(static_cast<const char*>(root.Get("a:_Atts:p:k")), "v");
  EXPECT_STREQ(static_cast<const char*>(root.Get("a:_Atts:n")), "w");
}

// The document has an XML declaration, a processing instruction and a comment before the root, and
// CDATA, a comment and a PI inside it.
TEST_F(ParseXMLTest, CDataCommentsAndProcessingInstructionsFollowTheOptions) {
  const std::string doc =
      "<?xml version=\"1.0\"?><?style href=\"s\"?><!--top--><a><![CDATA[<raw> & ]]><!-- in -->"
      "<?pi data?></a>";
  // With no options, comments and PIs are dropped and only the CDATA remains, as the "_Value" of a
  // "_CDATA" map.
  Parsed plain;
  ParseInto(plain, doc);
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.Text("a|_CDATA|_Value"), "<raw> & ");
  EXPECT_EQ(plain.Text("a|_Comment"), "<none>");
  EXPECT_EQ(plain.Text("_PI_style"), "<none>");

  // With both flags a comment is stored as "_Comment" and a PI as "_PI_" plus its target, holding
  // its data; those before the root element land in the root map itself.
  Parsed all;
  ParseInto(all, doc, kParseComments | kParseProcessingInstructions);
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.Text("_PI_style"), "href=\"s\"");
  EXPECT_EQ(all.Text("_Comment"), "top");
  EXPECT_EQ(all.Text("a|_Comment"), " in ");
  EXPECT_EQ(all.Text("a|_PI_pi"), "data");
  EXPECT_EQ(all.Text("a|_CDATA|_Value"), "<raw> & ");
}

// The element name, the attribute value and the text all contain multi-byte UTF-8 sequences, and
// each must come back with every byte.
TEST_F(ParseXMLTest, NonAsciiTextAndNamesAreWholeUtf8) {
  Parsed p;
  ParseInto(p,
            "<gr\xC3\xBC\xC3\x9F"
            "e w=\"\xE2\x82\xAC\">\xF0\x9F\x98\x80 \xC3\xA9</gr\xC3\xBC\xC3\x9F"
            "e>");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.Text("gr\xC3\xBC\xC3\x9F"
                   "e|_Value"),
            "\xF0\x9F\x98\x80 \xC3\xA9");
  EXPECT_EQ(p.Text("gr\xC3\xBC\xC3\x9F"
                   "e|_Atts|w"),
            "\xE2\x82\xAC");

  // Text handed over is UTF-8 whatever its declaration says.
  Parsed declared;
  // A string source already holding UTF-8 bytes is taken as is even though its declaration names
  // another encoding.
  ParseInto(declared, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xC3\xA9</a>");
  ASSERT_TRUE(declared.ok) << declared.error;
  EXPECT_EQ(declared.Text("a|_Value"), "caf\xC3\xA9");

  // A document in another encoding arrives as UTF-8 too.
  const std::string latin =
      Write("latin.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>");
  // From a file the declaration is obeyed: the single non-ASCII byte of the Latin-1 file comes
  // back as a two-byte UTF-8 sequence.
  Parsed fromLatin;
  ParseInto(fromLatin, latin, 0, true);
  ASSERT_TRUE(fromLatin.ok) << fromLatin.error;
  EXPECT_EQ(fromLatin.Text("a|_Value"), "caf\xC3\xA9");
}

// "co" has an escaped ampersand inside its value, and "m" has markup, so the test covers entity
// values that hold references and elements. In the attribute "&co;", "&#33;" and "&lt;" all
// expand; in the text "&m;" yields a child element b.
TEST_F(ParseXMLTest, InternalEntitiesAreExpandedInTextAndAttributes) {
  Parsed p;
  ParseInto(p,
            "<!DOCTYPE a [<!ENTITY co \"Corp &amp; Co\"><!ENTITY m \"<b>in</b>\">]>"
            "<a n=\"&co;&#33;&lt;\">&co;&m;</a>");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.Text("a|_Atts|n"), "Corp & Co!<");
  EXPECT_EQ(p.Text("a|_Value"), "Corp & Co");
  EXPECT_EQ(p.Text("a|b|_Value"), "in");
}

// The error text names the line (3, where the mismatched end tag sits), contains "mismatch", and
// carries a code starting "Error c00c".
TEST_F(ParseXMLTest, MalformedDocumentsFailWithPositionAndMessage) {
  Parsed p;
  ParseInto(p, "<a>\n  <b>\n</a>");
  EXPECT_FALSE(p.ok);
  EXPECT_FALSE(p.errorIsNull);
  EXPECT_NE(p.error.find("Error at Line 3, position "), std::string::npos) << p.error;
  EXPECT_NE(p.error.find("mismatch"), std::string::npos) << p.error;
  EXPECT_NE(p.error.find("Error c00c"), std::string::npos) << p.error;
  // What was built before the error stays.
  EXPECT_EQ(p.Text("a|b"), "<map>");

  // Empty input, an unclosed element, a mismatched end tag, plain text, bytes that are not UTF-8
  // and a repeated attribute each fail with a position in the text.
  for (const char* bad : {"", "<a>", "<a></b>", "no xml", "<a>\xFF\xFE</a>", "<a x='1' x='2'/>"}) {
    Parsed each;
    ParseInto(each, bad);
    EXPECT_FALSE(each.ok) << bad;
    EXPECT_NE(each.error.find("Error at Line"), std::string::npos) << bad;
  }
}

// A missing file fails with the system's message in the error text.
TEST_F(ParseXMLTest, MissingFileAndMissingArgumentsFail) {
  Parsed p;
  ParseInto(p, dir_ + "/none.xml", 0, true);
  EXPECT_FALSE(p.ok);
  EXPECT_NE(p.error.find("No such file or directory"), std::string::npos) << p.error;
  BSTR error = nullptr;
  // A null source fails; a null root fails even when no error pointer is given.
  EXPECT_FALSE(ParseXML(nullptr, 0, &p.root, 0, false, &error));
  SysFreeString(error);
  EXPECT_FALSE(ParseXML("<a/>", 0, nullptr, 0, false, nullptr));
}

TEST_F(ParseXMLTest, FilesAreReadFromPathsAndFileUrls) {
  std::string big = "<list>";
  for (int i = 0; i < 20000; ++i)
    big += "<item n=\"" + std::to_string(i) + "\">v" + std::to_string(i) + "</item>";
  big += "</list>";
  const std::string path = Write("big.xml", big);
  for (const std::string& source : {path, "file://" + path}) {
    Parsed p;
    ParseInto(p, source, 0, true);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.Text("list|item[19999]|_Value"), "v19999");
    EXPECT_EQ(p.Text("list|item[12345]|_Atts|n"), "12345");
  }
}

// The document names an external DTD, an external general entity pointing at the secret file and a
// parameter entity reference. Whatever the outcome, the secret's text must not reach the tree or
// the error, while the rest of the document, such as attribute v, is still read.
TEST_F(ParseXMLTest, ExternalEntitiesAndDtdsAreNeverRead) {
  const std::string secret = Write("secret.txt", "TOPSECRET");
  const std::string dtd = Write("ext.dtd", "<!ENTITY fromdtd \"DTDTEXT\">");
  const std::string doc =
      Write("x.xml", "<!DOCTYPE a SYSTEM \"" + dtd + "\" [<!ENTITY s SYSTEM \"file://" + secret +
                         "\"><!ENTITY % p SYSTEM \"" + dtd + "\"> %p;]><a v=\"x\">[&s;]</a>");
  Parsed p;
  ParseInto(p, doc, 0, true);
  EXPECT_EQ(p.Text("a|_Value").find("TOPSECRET"), std::string::npos);
  EXPECT_EQ(p.error.find("TOPSECRET"), std::string::npos);
  EXPECT_EQ(p.Text("a|_Atts|v"), "x");
  // The secret in an attribute is refused outright.
  Parsed attribute;
  ParseInto(attribute, "<!DOCTYPE a [<!ENTITY s SYSTEM \"file://" + secret + "\">]><a v=\"&s;\"/>");
  EXPECT_FALSE(attribute.ok);
  EXPECT_EQ(attribute.Text("a|_Atts|v").find("TOPSECRET"), std::string::npos);
}

// Ten entities, each made of ten references to the one before; l0 is 30 characters, so fully
// expanded l9 would be 10^9 copies of it, 3·10^10 characters. Each use, in text and in an
// attribute, must fail with a positioned error within 10 seconds.
TEST_F(ParseXMLTest, BillionLaughsFailsQuickly) {
  std::string doc = "<!DOCTYPE a [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int i = 1; i <= 9; ++i) {
    doc += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) doc += "&l" + std::to_string(i - 1) + ";";
    doc += "\">";
  }
  doc += "]>";
  for (const std::string& body : {std::string("<a>&l9;</a>"), std::string("<a v=\"&l9;\"/>")}) {
    const auto start = std::chrono::steady_clock::now();
    Parsed p;
    ParseInto(p, doc + body);
    EXPECT_FALSE(p.ok) << body;
    EXPECT_NE(p.error.find("Error at Line"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// 100000 nested elements; the parse must stop with an error that mentions depth.
TEST_F(ParseXMLTest, DeepNestingEndsInAnError) {
  std::string doc;
  for (int i = 0; i < 100000; ++i) doc += "<d>";
  for (int i = 0; i < 100000; ++i) doc += "</d>";
  Parsed p;
  ParseInto(p, doc);
  EXPECT_FALSE(p.ok);
  EXPECT_NE(p.error.find("depth"), std::string::npos) << p.error.substr(0, 300);
}

// 100u << 20 is 104857600 bytes. The pattern 'a' + i % 23 repeats every 23 bytes, so a lost or
// doubled piece shifts the bytes and fails the comparison.
TEST_F(ParseXMLTest, AHundredMegabyteTextIsKeptWhole) {
  // The text arrives in many pieces, grows far past any block the tree's
  // store keeps lists for, and must come out byte for byte.
  std::string text(100u << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  const std::string path = Write("huge.xml", "<a><t>" + text + "</t><u>after</u></a>");
  Parsed p;
  ParseInto(p, path, 0, true);
  ASSERT_TRUE(p.ok) << p.error.substr(0, 300);
  int length = 0;
  // Reads through Get with a length out-parameter so the check covers the stored length, not only
  // the bytes up to a terminator.
  const char* kept = static_cast<const char*>(p.root.Get("a|t|_Value", &length));
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(size_t(length), text.size());
  EXPECT_EQ(std::string_view(kept, text.size()), text);
  // The element after the huge one is still parsed, so the long text did not end the document
  // early.
  EXPECT_EQ(p.Text("a|u|_Value"), "after");
}

TEST_F(ParseXMLTest, ErrorsStopAfterTheLimit) {
  // Undeclared prefixes are errors the parser recovers from, so it goes on
  // reporting them until the limit stops it.
  std::string doc = "<a>";
  for (int i = 0; i < 10000; ++i) doc += "<x:b/>";
  doc += "</a>";
  Parsed p;
  ParseInto(p, doc);
  EXPECT_FALSE(p.ok);
  size_t positions = 0;
  // at is advanced past each match so find moves on; every reported error starts with one "Error
  // at Line".
  for (size_t at = 0; (at = p.error.find("Error at Line", at)) != std::string::npos; ++at)
    ++positions;
  // Of the 10000 undeclared prefixes exactly 201 positions are reported, then the abort line ends
  // the text.
  EXPECT_EQ(positions, 201u);
  const std::string last = "The file contains too many errors, parsing aborted.\n";
  ASSERT_GE(p.error.size(), last.size());
  EXPECT_EQ(p.error.substr(p.error.size() - last.size()), last);
}

TEST_F(ParseXMLTest, UrlsAreFetchedOverHttpAndHttps) {
  ::setenv("SSL_CERT_FILE", tlstest::TestCertificates::Get().Cert("ca").c_str(), 1);
  peertest::Nginx nginx("    location / { }\n");
  ASSERT_TRUE(nginx.Ready());
  std::ofstream(nginx.Root() + "/doc.xml") << "<r><v>from nginx</v></r>";
  // The plain URL uses the address, the TLS one the name "localhost", which the certificate has to
  // match.
  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(nginx.PlainPort()) + "/doc.xml",
        "https://localhost:" + std::to_string(nginx.TlsPort()) + "/doc.xml"}) {
    Parsed p;
    ParseInto(p, url, 0, true);
    ASSERT_TRUE(p.ok) << url << ": " << p.error;
    EXPECT_EQ(p.Text("r|v|_Value"), "from nginx");
  }
  Parsed missing;
  ParseInto(missing, "http://127.0.0.1:" + std::to_string(nginx.PlainPort()) + "/none.xml", 0,
            true);
  EXPECT_FALSE(missing.ok);
  // A missing page fails with the HTTP status in the error text.
  EXPECT_NE(missing.error.find("HTTP 404"), std::string::npos) << missing.error;
  // The access log proves the document was fetched from the server.
  EXPECT_NE(nginx.AccessLog().find("GET /doc.xml"), std::string::npos);
}

}  // namespace
