// Tests of how information items keep their texts: texts growing piece by piece, replaced items
// reusing their room, items from other trees and from the heap.
#include "markweave/InfoItem.h"

#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface (its header does not come with g++).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <memory>
#include <string>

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
    const std::string piece = "piece " + std::to_string(i) + (i % 7 == 0 ? std::string(1, '\0') : "") + ";";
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
  auto standalone = std::make_unique<InfoItem>("name", "value", -1, tree.get());
  tree.reset();  // the heap item does not depend on the tree
  EXPECT_STREQ(standalone->GetName(), "name");
  EXPECT_STREQ(standalone->GetText(), "value");
  standalone->Append(" and more", -1);
  EXPECT_STREQ(standalone->GetText(), "value and more");
}

}  // namespace
