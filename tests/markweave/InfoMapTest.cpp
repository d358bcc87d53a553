// Tests of InfoMap and XMLMap: paths, repeated names, add modes, queries, iteration, ownership.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "markweave/InfoMap.h"
#include "markweave/XMLMap.h"

namespace {

std::string Text(InfoMap& map, const char* path, bool exact = true) {
  const InfoItem* item = map.GetItem(path, exact);
  if (item == nullptr) return "<none>";
  if (item->GetType() == InfoItem::kMap) return "<map>";
  return std::string(item->GetText(), size_t(item->GetLength()));
}

TEST(InfoMapTest, RepeatedNamesArePickedByIndexInBrackets) {
  InfoMap root;
  InfoMap* a = root.AddChild("a");
  a->AddChild("b")->Add("_Value", "first");
  a->AddChild("b")->Add("_Value", "second");
  EXPECT_EQ(Text(root, "a|b|_Value"), "first");
  EXPECT_EQ(Text(root, "a|b[0]|_Value"), "first");
  EXPECT_EQ(Text(root, "a|b[1]|_Value"), "second");
  EXPECT_EQ(Text(root, "a|b[2]|_Value"), "<none>");
  EXPECT_EQ(Text(root, "A|B[1]|_VALUE"), "second");      // names ignore letter case
  EXPECT_EQ(Text(root, "  a||b[1]||_Value"), "second");  // blanks and runs of separators
  EXPECT_EQ(root.Get("a|b"), a->Item(0)->GetMap());
  EXPECT_EQ(Text(root, "a|1"), "<map>");  // a leading digit is an index
  EXPECT_EQ(Text(root, "a|5"), "<none>");
}

TEST(InfoMapTest, LooseLookupMatchesTheLocalPartAfterTheLastColon) {
  InfoMap root;
  root.AddChild("urn_x:e")->Add("_Value", "v");
  EXPECT_EQ(root.GetIndex("e", false), 0);
  EXPECT_EQ(root.GetIndex("e", true), -1);
  EXPECT_EQ(root.GetIndex("urn_x:e", true), 0);
  EXPECT_EQ(Text(root, "e|_Value", false), "v");
  EXPECT_EQ(Text(root, "e|_Value", true), "<none>");
}

TEST(InfoMapTest, AddModesAppendAddOrReplace) {
  InfoMap map;
  map.Add("k", "1");
  map.Add("k", "2", InfoMap::kAppend);
  EXPECT_EQ(Text(map, "k"), "12");
  map.Add("k", "3", InfoMap::kAdd);
  EXPECT_EQ(map.Count(), 2);
  EXPECT_EQ(Text(map, "k[1]"), "3");
  map.Add("k", "4", InfoMap::kReplace);
  EXPECT_EQ(map.Count(), 2);
  EXPECT_EQ(Text(map, "k"), "4");
  map.Add("n", "abcdef", InfoMap::kAdd, 3);
  int length = 0;
  EXPECT_STREQ(static_cast<char*>(map.Get("n", &length)), "abc");
  EXPECT_EQ(length, 3);
  map.Add("first", "0", InfoMap::kAdd, -1, 0);
  EXPECT_STREQ(map.Item(0)->GetName(), "first");

  InfoMap unique("|", nullptr, true);
  unique.Add("k", "1");
  unique.Add("k", "2");
  EXPECT_EQ(unique.Count(), 1);
  EXPECT_EQ(Text(unique, "k"), "2");
}

TEST(InfoMapTest, AddCreatesTheMapsOfItsPathWithTheParentsSettings) {
  InfoMap root("/", nullptr, true);
  root.Add("s/t/k", "v");
  auto* s = static_cast<InfoMap*>(root.Get("s"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetParent(), &root);
  EXPECT_STREQ(s->GetSeparator(), "/");
  EXPECT_TRUE(s->IsUnique());
  EXPECT_EQ(Text(root, "s/t/k"), "v");
  root.Add("s/t/k", "w");  // unique: replaced
  EXPECT_EQ(Text(root, "s/t/k"), "w");
  EXPECT_EQ(static_cast<InfoMap*>(root.Get("s/t"))->Count(), 1);
  // A leading digit on the way picks a map by its index.
  root.Add("0/t/extra", "e");
  EXPECT_EQ(Text(root, "s/t/extra"), "e");
  // A text item on the way ends the walk and answers for the whole path.
  root.Add("x", "text");
  EXPECT_EQ(Text(root, "x/y/z"), "text");
}

TEST(InfoMapTest, AddMapAndAddChildTakeOrMakeChildren) {
  InfoMap root;
  auto* given = new InfoMap("|", nullptr, false);  // the tree takes it
  EXPECT_EQ(root.AddMap("p|q", "given", given), given);
  EXPECT_EQ(given->GetParent(), root.Get("p|q"));
  EXPECT_EQ(root.Get("p|q|given"), given);
  InfoMap* made = root.AddMap(nullptr, "made");
  EXPECT_EQ(made->GetParent(), &root);
  InfoMap* element = root.AddChild(" p||elem");  // path before the first "|", then the name
  EXPECT_NE(dynamic_cast<XMLMap*>(element), nullptr);
  EXPECT_EQ(root.Get("p|elem"), element);
  EXPECT_EQ(element->GetParent(), root.Get("p"));
  InfoMap* plain = root.AddChild("e");
  EXPECT_NE(dynamic_cast<XMLMap*>(plain), nullptr);
  EXPECT_EQ(plain->GetParent(), &root);
}

TEST(InfoMapTest, QueryTextsAreMadeOnceAndKept) {
  InfoMap map;
  map.Add("a", "1");
  map.Add("b", "2");
  map.Add("empty", "");
  map.AddMap(nullptr, "m");
  EXPECT_EQ(Text(map, "*"), "a=1&b=2");
  map.Add("b", "3", InfoMap::kReplace);
  EXPECT_EQ(Text(map, "*"), "a=1&b=2");  // the stored text answers
  EXPECT_EQ(Text(map, "*other"), "a=1&b=3&*=a=1&b=2");

  InfoMap names;
  names.Add("ab", "1");
  names.Add("a", "2");
  names.Add("ab", "3");
  names.AddMap(nullptr, "m");
  EXPECT_EQ(Text(names, "$"), "ab&a&m");
  EXPECT_EQ(Text(names, "missing"), "<none>");
}

TEST(InfoMapTest, GetNextWalksNamedItemsWithTheirKeys) {
  InfoMap root;
  root.Add("list|one|x", "1");
  root.Add("list|one|y", "");
  root.Add("list|two|y", "2");
  std::string out;
  EXPECT_STREQ(root.GetNext("list", "x|y", out), "one&x=1");
  EXPECT_STREQ(root.GetNext("list", "x|y", out), "two&y=2");
  EXPECT_EQ(root.GetNext("list", "x|y", out), nullptr);
  EXPECT_STREQ(root.GetNext("list", nullptr, out), "one");  // starts over
  EXPECT_STREQ(root.GetNext(nullptr, nullptr, out), "list");
  EXPECT_EQ(root.GetNext(nullptr, nullptr, out), nullptr);
  EXPECT_EQ(root.GetNext("nothing", nullptr, out), nullptr);
}

TEST(InfoMapTest, NullAndEmptyPathsFindNothing) {
  InfoMap map;
  map.Add("", "nameless");
  EXPECT_EQ(map.Get(nullptr), nullptr);
  EXPECT_EQ(map.Get(""), nullptr);
  EXPECT_EQ(map.GetIndex("", true), -1);  // empty names are never found
  EXPECT_EQ(map.GetIndex(nullptr, true), -1);
  EXPECT_EQ(map.Count(), 1);
}

TEST(InfoMapTest, LongPathsDoNotExhaustTheStack) {
  std::string path;
  for (int i = 0; i < 20000; ++i) path += "n|";
  path += "leaf";
  InfoMap root;
  root.Add(path.c_str(), "deep");
  EXPECT_EQ(Text(root, path.c_str()), "deep");
}

TEST(InfoMapTest, ALargeTreeKeepsEveryTextThroughReplacementAndRemoval) {
  // Tens of megabytes of items: the tree's store moves on from small chunks
  // to huge page ones, so items of both kinds are written, read back,
  // replaced and destroyed side by side.
  constexpr int kMaps = 2000;
  constexpr int kItemsPerMap = 100;
  auto root = std::make_unique<InfoMap>("|");
  auto textOf = [](int map, int item) {
    return std::to_string(map) + "/" + std::to_string(item) + std::string(size_t(item % 40), 'x');
  };
  for (int m = 0; m < kMaps; ++m) {
    InfoMap* child = root->AddChild(("m" + std::to_string(m)).c_str());
    for (int i = 0; i < kItemsPerMap; ++i)
      child->Add(("k" + std::to_string(i)).c_str(), textOf(m, i).c_str());
  }
  // Every tenth map gets new texts, longer than the old ones, in place.
  for (int m = 0; m < kMaps; m += 10) {
    InfoMap* child = static_cast<InfoMap*>(root->Get(("m" + std::to_string(m)).c_str()));
    ASSERT_NE(child, nullptr);
    for (int i = 0; i < kItemsPerMap; ++i)
      child->Add(("k" + std::to_string(i)).c_str(), (textOf(m, i) + "-new").c_str(),
                 InfoMap::kReplace);
  }
  for (int m = 0; m < kMaps; m += 97) {
    for (int i = 0; i < kItemsPerMap; i += 7) {
      const std::string path = "m" + std::to_string(m) + "|k" + std::to_string(i);
      EXPECT_EQ(Text(*root, path.c_str()), textOf(m, i) + (m % 10 == 0 ? "-new" : ""));
    }
  }
  EXPECT_EQ(root->Count(), kMaps);
  root.reset();  // the sanitizer build checks that all of it is given back
}

}  // namespace
