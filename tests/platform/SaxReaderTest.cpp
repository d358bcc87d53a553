// Tests of the SAX reader stand-in: the events and their order, errors with positions, refusals.
#include "platform/SaxReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using corvane::platform::SaxAttribute;
using corvane::platform::SaxErrorKind;

// Writes every event as one line of text.
class Recorder : public corvane::platform::SaxContentHandler,
                 public corvane::platform::SaxLexicalHandler,
                 public corvane::platform::SaxErrorHandler {
 public:
  // One string per event, in the order the reader delivered them.
  std::vector<std::string> events;
  HRESULT stopAt = S_OK;  // answered to the first start tag named "stop"

  // Records the namespace URI, local name and qualified name, then each attribute as
  // {uri}local/qname=value.
  HRESULT StartElement(std::string_view uri, std::string_view local, std::string_view qname,
                       const SaxAttribute* attributes, int count) override {
    std::string line = "start {" + std::string(uri) + "}" + std::string(local) + " " +
                       std::string(qname);
    for (int i = 0; i < count; ++i)
      line += " {" + std::string(attributes[i].uri) + "}" + std::string(attributes[i].local) + "/" +
              std::string(attributes[i].qname) + "=" + std::string(attributes[i].value);
    events.push_back(line);
    // Returning stopAt for an element named 'stop' lets a test make the handler fail the parse.
    return local == "stop" ? stopAt : S_OK;
  }
  HRESULT EndElement(std::string_view uri, std::string_view local, std::string_view qname) override {
    events.push_back("end {" + std::string(uri) + "}" + std::string(local) + " " + std::string(qname));
    return S_OK;
  }
  HRESULT Characters(std::string_view text) override {
    // rfind at position 0 only tests the 'text ' prefix, and appending to the previous text line
    // makes a run delivered in pieces compare as one event.
    if (!events.empty() && events.back().rfind("text ", 0) == 0)
      events.back() += text;  // one run of text may come in pieces
    else
      events.push_back("text " + std::string(text));
    return S_OK;
  }
  HRESULT ProcessingInstruction(std::string_view target, std::string_view data) override {
    events.push_back("pi " + std::string(target) + " " + std::string(data));
    return S_OK;
  }
  HRESULT StartCData() override {
    events.push_back("cdata{");
    return S_OK;
  }
  HRESULT EndCData() override {
    events.push_back("}cdata");
    return S_OK;
  }
  HRESULT Comment(std::string_view text) override {
    events.push_back("comment " + std::string(text));
    return S_OK;
  }
  HRESULT Error(SaxErrorKind kind, int line, int column, HRESULT code,
                std::string_view message) override {
    // The kind is written as its integer value, so tests can match on it.
    events.push_back("error " + std::to_string(int(kind)) + " " + std::to_string(line) + ":" +
                     std::to_string(column) + " " + std::string(message));
    return S_OK;
  }
};

// Wires one recorder as content, lexical and error handler of a fresh reader, then parses the
// whole text from memory.
HRESULT Parse(Recorder& recorder, const std::string& text, bool prohibitDtd = false) {
  auto reader = corvane::platform::MakeSaxReader();
  reader->SetContentHandler(&recorder);
  reader->SetLexicalHandler(&recorder);
  reader->SetErrorHandler(&recorder);
  reader->SetProhibitDtd(prohibitDtd);
  return reader->Parse(text.data(), text.size());
}

TEST(SaxReaderTest, EventsCarryNamespacesNamesAndAttributesInOrder) {
  Recorder r;
  // The prefixed root and attribute take urn:p, and the unprefixed child b takes the default
  // namespace urn:d. The unprefixed attribute y gets no namespace, and its entity references are
  // expanded.
  const HRESULT result = Parse(
      r, "<?go now?><p:a xmlns:p=\"urn:p\" xmlns=\"urn:d\" p:x=\"1\" y=\"&lt;2&gt;\">"
         "t<!--c--><b><![CDATA[<&>]]></b></p:a>");
  EXPECT_EQ(result, S_OK);
  // CDATA content arrives as text between the cdata markers with its markup characters left raw.
  // The xmlns declarations are not listed as attributes.
  const std::vector<std::string> expected = {
      "pi go now",
      "start {urn:p}a p:a {urn:p}x/p:x=1 {}y/y=<2>",
      "text t",
      "comment c",
      "start {urn:d}b b",
      "cdata{",
      "text <&>",
      "}cdata",
      "end {urn:d}b b",
      "end {urn:p}a p:a",
  };
  EXPECT_EQ(r.events, expected);
}

TEST(SaxReaderTest, ErrorsComeWithLineAndColumn) {
  Recorder r;
  const HRESULT result = Parse(r, "<a>\n  <b></c>\n</a>");
  EXPECT_LT(result, 0);
  // Only the upper half of the code is compared, so any code of that family passes.
  EXPECT_EQ(result & 0xFFFF0000, static_cast<HRESULT>(0xC00C0000u));
  bool found = false;
  for (const std::string& e : r.events) found = found || e.rfind("error 2 2:", 0) == 0;
  EXPECT_TRUE(found) << ::testing::PrintToString(r.events);
}

TEST(SaxReaderTest, HandlersStopTheParseWithTheirResult) {
  Recorder r;
  r.stopAt = static_cast<HRESULT>(0x80041234u);
  // The handler's own failure code comes back from Parse unchanged, and no event follows the stop
  // element.
  EXPECT_EQ(Parse(r, "<a><stop/><after/></a>"), r.stopAt);
  for (const std::string& e : r.events) EXPECT_EQ(e.find("after"), std::string::npos);
}

TEST(SaxReaderTest, DtdCanBeProhibited) {
  Recorder allowed;
  EXPECT_EQ(Parse(allowed, "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"), S_OK);
  // With a DTD allowed, the internal entity expands; index 1 is the text after the start event of
  // a.
  EXPECT_EQ(allowed.events.at(1), "text x");
  Recorder refused;
  EXPECT_LT(Parse(refused, "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", true), 0);
  // When prohibited, the first event is already the error, before any element is reported.
  EXPECT_NE(refused.events.at(0).find("DTD is prohibited"), std::string::npos);
}

TEST(SaxReaderTest, UnreadableSourcesAreOneFatalError) {
  Recorder r;
  auto reader = corvane::platform::MakeSaxReader();
  reader->SetErrorHandler(&r);
  // A missing local file fails with the system error code whose message is shown below, reported
  // once at position 0:0.
  EXPECT_EQ(reader->ParseURL("/no/such/file.xml"), HResultFromSystemError(2));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0], "error 2 0:0 cannot open /no/such/file.xml: No such file or directory");
  // The refused connection must also come back as a failure.
  EXPECT_LT(reader->ParseURL("http://127.0.0.1:1/x.xml"), 0);  // nothing listens on port 1
}

}  // namespace
