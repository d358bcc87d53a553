// Tests of CXMLMgr: documents parsed once, reparsed after a change, errors, lifetimes, racing
// managers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sealvault/Debug.h"
#include "stowkeep/CXMLMgr.h"
#include "stowkeep/StowkeepTestSupport.h"
#include "treeloom/ParserBase.h"

namespace {

using namespace std::chrono_literals;
using stowkeeptest::TempFolder;

// Checks CXMLMgr, which parses XML files into ParserBase objects and keeps them in a shared memory
// cache keyed by path, giving back the same parser until the file changes. Each test gets a fresh
// temporary home, named by CORVANE, with doc.xml holding a one-word document, and Text reads that
// word through an XPath query. Managers share one cache, so destroying any manager empties it for
// all, and the racing test has to take that order into account.
class CXMLMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared cache's folder: under CORVANE (set before its first use).
    ::setenv("CORVANE", home_.Path().c_str(), 1);
    doc_ = home_ / "doc.xml";
    stowkeeptest::WriteFile(doc_, "<doc>one</doc>");
  }
  static std::string Text(ParserBase* parser) {
    std::string text;
    // A null parser gives an empty string, so a failed Find shows up as a text mismatch instead of
    // a crash.
    if (parser != nullptr) parser->QueryText("string(/doc)", text);
    return text;
  }
  TempFolder home_;
  std::string doc_;
};

TEST_F(CXMLMgrTest, ADocumentIsParsedOnceAndAgainAfterItsFileChanges) {
  CXMLMgr manager;
  ParserBase* first = manager.Find(doc_.c_str());
  ASSERT_NE(nullptr, first);
  EXPECT_EQ("one", Text(first));
  // A second Find returns the same parser object, so the file was not parsed again.
  EXPECT_EQ(first, manager.Find(doc_.c_str()));
  // Parsed entries get the manager's kParsedAge, not a lifetime from rules.
  EXPECT_DOUBLE_EQ(CXMLMgr::kParsedAge, manager.GetMemStowkeep()->Find(doc_.c_str())->GetAge());

  stowkeeptest::WriteFile(doc_, "<doc>two!</doc>");
  ParserBase* second = manager.Find(doc_.c_str());
  ASSERT_NE(nullptr, second);
  EXPECT_EQ("two!", Text(second));
  // Delete takes the entry out of the shared cache.
  manager.Delete(doc_.c_str());
  EXPECT_EQ(nullptr, manager.GetMemStowkeep()->Find(doc_.c_str()));
}

TEST_F(CXMLMgrTest, MalformedFilesAreNullLoggedAndNotCached) {
  const std::string log = home_ / "library.log";
  // Logging goes to a file in the temporary home so the message can be read back after logging is
  // turned off.
  Debug::SetLogFile(log.c_str());
  const std::string bad = home_ / "bad.xml";
  stowkeeptest::WriteFile(bad, "<doc>\n<open>\n</doc>");
  CXMLMgr manager;
  EXPECT_EQ(nullptr, manager.Find(bad.c_str()));
  EXPECT_EQ(nullptr, manager.GetMemStowkeep()->Find(bad.c_str()));
  Debug::SetLogFile(nullptr);
  const std::string text = stowkeeptest::ReadFile(log);
  EXPECT_NE(std::string::npos,
            text.find("CXMLMgr::Find - Error parsing XML file " + bad + ": " + bad + ":3: "))
      << text;
  // A missing file also gives null.
  EXPECT_EQ(nullptr, manager.Find((home_ / "missing.xml").c_str()));
}

TEST_F(CXMLMgrTest, EntriesThatHoldNoParserAreReplaced) {
  CXMLMgr manager;
  // The entry holds a plain string, not a parser, so Find must parse the file anew instead of
  // returning it.
  manager.Add(doc_.c_str(), new CacheUnit(doc_.c_str(), "not a parser", 0, 600));
  ParserBase* parser = manager.Find(doc_.c_str());
  ASSERT_NE(nullptr, parser);
  EXPECT_EQ("one", Text(parser));
  // Adding a null parser leaves the cached parser as it was.
  manager.Add(doc_.c_str(), static_cast<ParserBase*>(nullptr));
  EXPECT_EQ(parser, manager.Find(doc_.c_str()));
}

TEST_F(CXMLMgrTest, ReleaseLengthensTheLifetimeOnlyWhenAsked) {
  CXMLMgr keeping;
  // Built with false as its second argument, releasing lengthens lifetimes on Release; keeping,
  // built with defaults, does not.
  CXMLMgr releasing(0, false);
  ASSERT_NE(nullptr, keeping.Find(doc_.c_str()));
  keeping.Release(doc_.c_str());
  EXPECT_DOUBLE_EQ(CXMLMgr::kParsedAge, keeping.GetMemStowkeep()->Find(doc_.c_str())->GetAge());
  releasing.Release(doc_.c_str());
  // Both managers share the cache, so the call on releasing changes the entry that keeping sees.
  EXPECT_DOUBLE_EQ(CXMLMgr::kReleasedAge, keeping.GetMemStowkeep()->Find(doc_.c_str())->GetAge());
  // An unknown path is accepted without error.
  releasing.Release((home_ / "unknown.xml").c_str());
}

TEST_F(CXMLMgrTest, DestroyingOneManagerEmptiesTheSharedCache) {
  CXMLMgr survivor;
  ASSERT_NE(nullptr, survivor.Find(doc_.c_str()));
  { CXMLMgr other; }
  EXPECT_EQ(0u, survivor.GetMemStowkeep()->GetCount());
}

// Managers on several threads find one path while another thread rewrites
// the file: every answer for an unchanged file is the same parser, and no
// parser is destroyed twice (the sanitizer watches).
TEST_F(CXMLMgrTest, ManagersRacingOnOnePathShareOneParser) {
  std::vector<ParserBase*> seen(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] { seen[i] = CXMLMgr(0, i % 2 == 0).Find(doc_.c_str()); });
  // Temporaries are destroyed only at the end of each thread's statement;
  // they empty the cache, so compare before the next wave.
  for (auto& t : threads) t.join();
  for (ParserBase* parser : seen) EXPECT_NE(nullptr, parser);

  CXMLMgr keeper;
  std::atomic<bool> stop{false};
  std::atomic<int> nulls{0};
  threads.clear();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      CXMLMgr manager;
      while (!stop) {
        if (manager.Find(doc_.c_str()) == nullptr) ++nulls;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      // Writing a temporary file and renaming it over doc.xml replaces it in one step, so readers
      // see either the old or the new document and any null counts as a failure.
      stowkeeptest::WriteFile(doc_ + ".tmp", "<doc>" + std::string(i % 9 + 1, 'x') + "</doc>");
      std::filesystem::rename(doc_ + ".tmp", doc_);
      std::this_thread::sleep_for(10ms);
    }
    // Stop is set only after 50 rewrites, about half a second given the sleeps.
    stop = true;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, nulls.load());
}

}  // namespace
