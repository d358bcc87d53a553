// Tests of the owning item vector of the information maps: order, positions, replacement and
// destruction, across the change from the room inside the vector to room of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "markweave/DVector.h"

namespace {

// Notes its own destruction, so a test sees which items were destroyed.
struct Tracked {
  Tracked(std::string name, std::vector<std::string>& gone) : name(std::move(name)), gone(gone) {}
  ~Tracked() { gone.push_back(name); }
  std::string name;
  std::vector<std::string>& gone;
};

std::string Names(const DVector<Tracked>& items) {
  std::string names;
  for (int i = 0; i < items.Count(); ++i) names += items.Get(i)->name;
  return names;
}

TEST(DVectorTest, InsertsAtAnyPositionAsItGrows) {
  std::vector<std::string> gone;
  DVector<Tracked> items;
  EXPECT_EQ(0, items.Count());
  EXPECT_EQ(nullptr, items.Get(0));
  // Appends, then inserts at the front, in the middle and past the end, so
  // the order is checked before and after the room moves out of the vector.
  const struct {
    const char* name;
    int position;
    const char* expected;
  } steps[] = {{"b", -1, "b"},      {"a", 0, "ab"},       {"d", 5, "abd"},
               {"c", 2, "abcd"},    {"e", -1, "abcde"},   {"0", 0, "0abcde"},
               {"x", 3, "0abxcde"}, {"f", 7, "0abxcdef"}, {"g", 100, "0abxcdefg"}};
  for (const auto& step : steps) {
    Tracked* made = items.Insert(std::make_unique<Tracked>(step.name, gone), step.position);
    EXPECT_EQ(step.name, made->name);
    EXPECT_EQ(step.expected, Names(items)) << "after inserting " << step.name;
  }
  EXPECT_EQ(nullptr, items.Get(-1));
  EXPECT_EQ(nullptr, items.Get(items.Count()));
  EXPECT_EQ("x", items[3]->name);
  EXPECT_TRUE(gone.empty());
}

TEST(DVectorTest, ReplaceDestroysTheOldItemAndAppendsOutsideTheRange) {
  std::vector<std::string> gone;
  DVector<Tracked> items;
  items.Insert(std::make_unique<Tracked>("a", gone));
  items.Insert(std::make_unique<Tracked>("b", gone));
  items.Replace(1, std::make_unique<Tracked>("B", gone));
  EXPECT_EQ("aB", Names(items));
  EXPECT_EQ(std::vector<std::string>{"b"}, gone);
  items.Replace(7, std::make_unique<Tracked>("c", gone));
  items.Replace(-1, std::make_unique<Tracked>("d", gone));
  EXPECT_EQ("aBcd", Names(items));
  items.Replace(0, std::make_unique<Tracked>("A", gone));
  EXPECT_EQ("ABcd", Names(items));
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), gone);
}

TEST(DVectorTest, DestroyAllAndDestructionDestroyEveryItemInOrder) {
  std::vector<std::string> gone;
  {
    DVector<Tracked> items;
    for (const char* name : {"a", "b", "c", "d", "e"})
      items.Insert(std::make_unique<Tracked>(name, gone));
    items.DestroyAll();
    EXPECT_EQ(0, items.Count());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "e"}), gone);
    // The vector is usable again, and its destruction takes what it holds.
    gone.clear();
    for (const char* name : {"x", "y", "z"}) items.Insert(std::make_unique<Tracked>(name, gone));
    EXPECT_EQ("xyz", Names(items));
  }
  EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), gone);
}

}  // namespace
