// Tests of how information items keep their texts: texts growing piece by piece, replaced items
// reusing their room, items from other trees and from the heap.
#include <gtest/gtest.h>
#include <malloc.h>

#include "markweave/InfoItem.h"
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface (its header does not come with g++).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "markweave/InfoMap.h"

namespace {

// Heap bytes in use, from the sanitizer's allocator when it replaces malloc's.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  malloc_trim(0);
  return mallinfo2().uordblks;
#endif
}

TEST(InfoItemTest, TextsGrowPieceByPieceWithoutLosingBytes) {
  InfoMap root("|");
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string piece =
        "piece " + std::to_string(i) + (i % 7 == 0 ? std::string(1, '\0') : "") + ";";
    root.Add("a|_Value", piece.data(), InfoMap::kAppend, static_cast<int>(piece.size()));
    expected += piece;
  }
  int length = 0;
  const char* text = static_cast<const char*>(root.Get("a|_Value", &length));
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(length, static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(text, size_t(length)), expected);
  EXPECT_EQ(text[length], '\0');
  // A text appended to itself.
  InfoItem* item = root.GetItem("a|_Value");
  item->Append(item->GetText(), 6);
  EXPECT_EQ(std::string(item->GetText() + item->GetLength() - 6), "piece ");
}

// An item keeps its name and a short text in its own block, and moves a
// text that outgrows it to a block of its own. Every shape of block, near
// each limit of the store, is filled, grown, replaced and read back: a block
// given back with a wrong size would hand out room another item still uses.
TEST(InfoItemTest, NamesAndTextsKeepTheirBytesWhateverShapeTheirBlockTakes) {
  struct Case {
    size_t nameLength;
    size_t firstLength;
    std::vector<size_t> pieces;  // appended one after the other
  };
  const Case cases[] = {
      {1, 0, {}},
      {6, 5, {}},
      {6, 5, {2}},
      {6, 5, {40}},
      {6, 5, {40, 3000, 9000}},
      {4040, 10, {}},
      {4040, 30, {1, 600}},
      {4070, 0, {1}},
      {5000, 5, {100}},
      {6, 5000, {1}},
      {20, 230, {1, 1, 1}},
  };
  InfoMap root("|");
  std::vector<std::pair<std::string, std::string>> expected;  // name, text
  auto textFor = [](size_t length, size_t seed) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return text;
  };
  size_t seed = 0;
  for (const Case& c : cases) {
    for (int copy = 0; copy < 8; ++copy) {
      std::string name = std::to_string(expected.size()) + "_";
      name.resize(std::max(c.nameLength, name.size()), 'n');
      std::string text = textFor(c.firstLength, ++seed);
      InfoItem* item = root.Add(name.c_str(), text.data(), InfoMap::kAdd, int(text.size()));
      for (size_t piece : c.pieces) {
        const std::string more = textFor(piece, ++seed);
        item->Append(more.data(), int(more.size()));
        text += more;
      }
      expected.emplace_back(name, text);
    }
  }
  // Every other item is replaced by one of another case's shape, so freed
  // blocks are handed out again to items of other sizes.
  for (size_t i = 1; i < expected.size(); i += 2) {
    const std::string text = textFor(cases[i % std::size(cases)].firstLength + 3, ++seed);
    root.Add(expected[i].first.c_str(), text.data(), InfoMap::kReplace, int(text.size()));
    expected[i].second = text;
  }
  root.Add("late", textFor(700, ++seed).c_str());
  for (const auto& [name, text] : expected) {
    const InfoItem* item = root.GetItem(name.c_str());
    ASSERT_NE(item, nullptr) << name.size();
    EXPECT_EQ(std::string(item->GetName()), name);
    ASSERT_EQ(item->GetLength(), int(text.size())) << name.size();
    EXPECT_EQ(std::string(item->GetText(), text.size()), text) << name.size();
    EXPECT_EQ(item->GetText()[text.size()], '\0');
  }
}

TEST(InfoItemTest, ReplacingOneKeyOverAndOverKeepsMemoryFlat) {
  InfoMap root("|", nullptr, true);
  const std::string value(200, 'v');
  for (int i = 0; i < 1000; ++i) root.Add("section|key", value.c_str(), InfoMap::kReplace);
  const size_t before = HeapInUse();
  for (int i = 0; i < 200000; ++i) root.Add("section|key", value.c_str(), InfoMap::kReplace);
  const size_t after = HeapInUse();
  ASSERT_GT(before, 0u);
  EXPECT_LT(after, before + 64 * 1024) << before << " -> " << after;
  EXPECT_EQ(root.Get("section|key"), root.GetItem("section|key")->GetText());
}

TEST(InfoItemTest, ItemsOfOtherTreesAndOfTheHeapLiveAsLongAsTheirOwners) {
  auto tree = std::make_unique<InfoMap>("|");
  {
    auto other = std::make_unique<InfoMap>("|");
    other->Add("x|y", "from the other tree");
    tree->AddMap("top", "adopted", other.release());  // keeps its own items
  }
  tree->Add("top|adopted|z", "added after");
  EXPECT_STREQ(static_cast<const char*>(tree->Get("top|adopted|x|y")), "from the other tree");
  EXPECT_STREQ(static_cast<const char*>(tree->Get("top|adopted|z")), "added after");
  auto standalone = InfoItem::Make("name", "value", -1, tree.get());
  tree.reset();  // the heap item does not depend on the tree
  EXPECT_STREQ(standalone->GetName(), "name");
  EXPECT_STREQ(standalone->GetText(), "value");
  standalone->Append(" and more", -1);
  EXPECT_STREQ(standalone->GetText(), "value and more");
}

}  // namespace
