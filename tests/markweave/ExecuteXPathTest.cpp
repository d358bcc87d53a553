// Tests of ExecuteXPath through the Nodequill library loaded at run time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "markweave/XmlParsing.h"

namespace {

// Holds the flag ExecuteXPath returned and a copy of its text, so the tests can still compare the
// text after the library's buffer has been freed.
struct Answer {
  bool ok;
  std::string text;
};

// ExecuteXPath takes `char*` rather than `const char*`, hence the casts. The text is copied into
// the Answer before `std::free` releases the buffer.
Answer Evaluate(const std::string& document, const char* expression, const char* options) {
  char* result = nullptr;
  const bool ok = ExecuteXPath(const_cast<char*>(document.c_str()), &result, expression,
                               const_cast<char*>(options));
  // "<null>" keeps "no text at all" apart from an empty text. For example, "//missing" must come
  // back as "" and not as "<null>".
  Answer answer{ok, result != nullptr ? result : "<null>"};
  std::free(result);
  return answer;
}

// Two items priced 2.5 and 4 give a sum of 6.5. The root has three children, counting the `p:note`
// element, whose prefix is declared only on the document's root.
constexpr const char* kDoc =
    "<shop xmlns:p=\"urn:p\"><item price=\"2.5\">pen</item><item price=\"4\">ink</item>"
    "<p:note>n</p:note></shop>";

// Every value ends with a newline: a node set gives one line per node, an empty set gives nothing,
// and a number or boolean gives one line.
TEST(ExecuteXPathTest, ResultsAreWrittenAsXPathWritesThem) {
  const struct {
    const char* expression;
    const char* text;
  } cases[] = {
      {"/shop/item", "pen\nink\n"},
      {"//item/@price", "2.5\n4\n"},
      {"count(//item)", "2\n"},
      {"sum(//item/@price)", "6.5\n"},
      {"//item[1] = 'pen'", "true\n"},
      {"concat(//item[2], '!')", "ink!\n"},
      {"0 div 0", "NaN\n"},
      {"//missing", ""},
      {"//p:note", "n\n"},
  };
  for (const auto& c : cases) {
    const Answer answer = Evaluate(kDoc, c.expression, "text");
    EXPECT_TRUE(answer.ok) << c.expression << ": " << answer.text;
    EXPECT_EQ(answer.text, c.text) << c.expression;
  }
}

TEST(ExecuteXPathTest, FilesAndErrors) {
  const std::string path = ::testing::TempDir() + "xpath-doc.xml";
  std::ofstream(path) << kDoc;
  EXPECT_EQ(Evaluate(path, "string(/shop/item[2]/@price)", nullptr).text, "4\n");
  EXPECT_EQ(Evaluate("file://" + path, "count(/shop/*)", "").text, "3\n");
  std::filesystem::remove(path);

  Answer bad = Evaluate(kDoc, "//item[", "text");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("cannot evaluate"), std::string::npos) << bad.text;
  bad = Evaluate("<a>", "/a", "text");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("cannot read the document"), std::string::npos) << bad.text;
  // The file was removed above, so reading this path now has to fail.
  bad = Evaluate(path, "/a", nullptr);
  EXPECT_FALSE(bad.ok);
}

TEST(ExecuteXPathTest, ExternalEntitiesAreNotRead) {
  const std::string secret = ::testing::TempDir() + "xpath-secret.txt";
  std::ofstream(secret) << "TOPSECRET";
  // The internal subset declares an entity whose value is a file's content. Whether or not
  // evaluation succeeds, that content must not reach the result.
  const std::string doc =
      "<!DOCTYPE a [<!ENTITY s SYSTEM \"file://" + secret + "\">]><a>[&s;]</a>";
  const Answer answer = Evaluate(doc, "string(/a)", "text");
  EXPECT_EQ(answer.text.find("TOPSECRET"), std::string::npos) << answer.text;
  std::filesystem::remove(secret);
}

}  // namespace
