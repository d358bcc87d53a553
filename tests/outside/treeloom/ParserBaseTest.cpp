// Tests of the Treeloom parser: documents read back, errors as "file:line: message", no entities,
// no waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "treeloom/ParserBase.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

class ParserBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "corvane-treeloom-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(folder_ + "/" + name, std::ios::binary) << text;
    return folder_ + "/" + name;
  }
  std::string folder_;
};

TEST_F(ParserBaseTest, LoadedDocumentsAreReadBackByRootAndXPath) {
  std::unique_ptr<ParserBase> parser(MakeTreeloom(0, 0));
  ASSERT_NE(nullptr, parser);
  EXPECT_EQ(nullptr, parser->GetDocument());
  EXPECT_EQ(nullptr, parser->GetRootName());
  const std::string path =
      Write("catalog.xml",
            "<?xml version=\"1.0\"?>\n<catalog><item id=\"1\"><name>Bolt</name></item>"
            "<item id=\"2\"><name>Nut</name></item></catalog>\n");
  ASSERT_NE(0, parser->Load(path.c_str())) << parser->GetLastError();
  EXPECT_STREQ("", parser->GetLastError());
  EXPECT_NE(nullptr, parser->GetDocument());
  EXPECT_STREQ("catalog", parser->GetRootName());
  std::string text;
  EXPECT_TRUE(parser->QueryText("/catalog/item[@id='2']/name", text));
  EXPECT_EQ("Nut", text);
  EXPECT_TRUE(parser->QueryText("count(//item)", text));
  EXPECT_EQ("2", text);
  EXPECT_FALSE(parser->QueryText("///", text));
  EXPECT_EQ("", text);
}

TEST_F(ParserBaseTest, FailuresGiveFileLineMessage) {
  std::unique_ptr<ParserBase> parser(MakeTreeloom(0, 0));
  const std::string bad = Write("bad.xml", "<a>\n<b>\n</a>\n");
  EXPECT_EQ(0, parser->Load(bad.c_str()));
  EXPECT_THAT(parser->GetLastError(), MatchesRegex(".*bad\\.xml:3: .+"));
  EXPECT_EQ(nullptr, parser->GetDocument());

  ASSERT_EQ(0, ::mkfifo((folder_ + "/fifo.xml").c_str(), 0600));
  ::mkdir((folder_ + "/dir.xml").c_str(), 0700);
  for (const std::string name : {"missing.xml", "fifo.xml", "dir.xml"}) {
    EXPECT_EQ(0, parser->Load((folder_ + "/" + name).c_str())) << name;
    EXPECT_THAT(parser->GetLastError(), MatchesRegex(".*" + name + ":0: .+")) << name;
  }
  EXPECT_EQ(0, parser->Load(nullptr));
}

TEST_F(ParserBaseTest, ExternalEntitiesAndSubsetsAreNeverRead) {
  const std::string secret = Write("secret.txt", "TOP-SECRET");
  Write("evil.dtd", "<!ENTITY leak \"TOP-SECRET-DTD\">");
  const std::string general =
      Write("general.xml", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r>&x;</r>");
  const std::string parameter =
      Write("parameter.xml", "<!DOCTYPE r [<!ENTITY % p SYSTEM \"evil.dtd\"> %p;]><r>&leak;</r>");
  const std::string external =
      Write("external.xml", "<!DOCTYPE r SYSTEM \"evil.dtd\"><r>&leak;</r>");
  for (const std::string& path : {general, parameter, external}) {
    std::unique_ptr<ParserBase> parser(MakeTreeloom(0, 0));
    std::string text;
    if (parser->Load(path.c_str()) != 0) {
      parser->QueryText("string(/r)", text);
    }
    EXPECT_THAT(text, Not(HasSubstr("TOP-SECRET"))) << path;
  }
}

TEST_F(ParserBaseTest, KindsAndReservedArguments) {
  std::unique_ptr<ParserBase> plain(MakeTreeloom(0, 0));
  std::unique_ptr<ParserBase> compact(MakeTreeloom(1, 0));
  ASSERT_NE(nullptr, compact);
  EXPECT_EQ(1, compact->GetKind());
  EXPECT_EQ(nullptr, MakeTreeloom(2, 0));
  EXPECT_EQ(nullptr, MakeTreeloom(0, 1));
  const std::string path = Write("blank.xml", "<r>\n  <a>x</a>\n</r>");
  ASSERT_NE(0, plain->Load(path.c_str()));
  ASSERT_NE(0, compact->Load(path.c_str()));
  std::string text;
  plain->QueryText("count(/r/node())", text);
  EXPECT_EQ("3", text);
  compact->QueryText("count(/r/node())", text);
  EXPECT_EQ("1", text);
}

}  // namespace
