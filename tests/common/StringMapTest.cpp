// Tests of the slot-array name/value map: lookup, selectors, changes, growth, copies and text
// forms.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "common/KVMapImp.h"
#include "common/StringMap.h"

namespace {

// A foreign map that Copy can read: fixed slots, some with a key and no value.
class FixedSlots : public CObjMap {
 public:
  // Slot i holds slots_[i]: a key and a value, either of which may be null. Lookups by name and
  // every change fail, so only GetCount, GetKey and Get by index give anything to Copy.
  explicit FixedSlots(std::vector<std::pair<const char*, const char*>> slots)
      : slots_(std::move(slots)) {}
  const char* Get(unsigned index) const override {
    return index < slots_.size() ? slots_[index].second : nullptr;
  }
  const char* Get(const char*) const override { return nullptr; }
  int GetIndex(const char*) const override { return -1; }
  const char* GetKey(unsigned index) const override {
    return index < slots_.size() ? slots_[index].first : nullptr;
  }
  int Add(const char*, const char*) override { return -1; }
  int remove(const char*) override { return -1; }
  int Set(const char*, const char*) override { return -1; }
  int Replace(const char*, const char*) override { return -1; }
  int Append(const char*, const char*) override { return -1; }
  unsigned GetCount() const override { return static_cast<unsigned>(slots_.size()); }
  // Always zero; the copies below still end with the right item count, so that count is not taken
  // from here.
  unsigned GetItemCount() const override { return 0; }
  const char* ToString(std::string& out, const char*, const char*, const char*) const override {
    return out.c_str();
  }

 private:
  std::vector<std::pair<const char*, const char*>> slots_;
};

// Records the texts that reach the virtual Add and Set.
class RecordingMap : public StringMap {
 public:
  using StringMap::Add;
  using StringMap::Set;
  // Notes the value before passing it on, so a test sees which overloads route through the virtual
  // calls.
  int Add(const char* name, const char* value) override {
    added.push_back(value);
    return StringMap::Add(name, value);
  }
  int Set(const char* name, const char* value) override {
    set.push_back(value);
    return StringMap::Set(name, value);
  }
  std::vector<std::string> added;
  std::vector<std::string> set;
};

// Null becomes "<null>" so trace labels can show it.
std::string Text(const char* text) { return text == nullptr ? "<null>" : text; }

TEST(StringMapTest, NewMapHasFiftyFreeSlots) {
  StringMap map;
  // A new map starts with fifty empty slots; index 50, one past the end, also answers null.
  EXPECT_EQ(map.GetCount(), 50u);
  EXPECT_EQ(map.GetItemCount(), 0u);
  EXPECT_EQ(map.Get(0u), nullptr);
  EXPECT_EQ(map.GetKey(0u), nullptr);
  EXPECT_EQ(map.Get(50u), nullptr);
  EXPECT_EQ(map.GetKey(50u), nullptr);
  EXPECT_EQ(map.Get("anything"), nullptr);
  EXPECT_EQ(map.GetIndex(nullptr), -1);
}

TEST(StringMapTest, InsertionsRejectMissingNameOrValue) {
  StringMap map;
  map.Add("Host", "example");
  struct Case {
    const char* name;
    const char* value;
  };
  for (const Case& c : {Case{nullptr, "v"}, Case{"", "v"}, Case{"Host", nullptr}}) {
    SCOPED_TRACE(Text(c.name) + "=" + Text(c.value));
    EXPECT_EQ(map.Add(c.name, c.value), -1);
    EXPECT_EQ(map.Replace(c.name, c.value), -1);
    EXPECT_EQ(map.Append(c.name, c.value), -1);
  }
  // Set with a null value removes rather than fails, so only its name checks are tried.
  EXPECT_EQ(map.Set(nullptr, "v"), -1);
  EXPECT_EQ(map.Set("", "v"), -1);
  EXPECT_EQ(map.GetItemCount(), 1u);
  EXPECT_STREQ(map.Get("host"), "example");
}

TEST(StringMapTest, KeysDifferingInCaseAreSeparateEntries) {
  StringMap map;
  EXPECT_EQ(map.Add("A", "1"), 0);
  EXPECT_EQ(map.Add("a", "2"), 1);
  EXPECT_EQ(map.GetItemCount(), 2u);
  EXPECT_STREQ(map.Get("A"), "1");
  // A name lookup ignores case and takes the first match, slot 0; "a[1]" is needed to reach the
  // second entry.
  EXPECT_STREQ(map.Get("a"), "1");
  EXPECT_STREQ(map.Get("a[1]"), "2");
  EXPECT_EQ(map.Get("a[2]"), nullptr);
  EXPECT_STREQ(map.GetKey(1u), "a");
}

TEST(StringMapTest, SelectorPicksNthEntryUnlessLiteralKeyComesFirst) {
  StringMap map;
  map.Add("Via", "first");       // slot 0
  map.Add("Via[1]", "literal");  // slot 1
  map.Add("VIA", "second");      // slot 2
  map.Add("[2]", "bracket");     // slot 3
  map.Add("Other", "x");         // slot 4
  struct Case {
    const char* name;
    int index;
  };
  // A selector counts entries whose key matches ignoring case, here slots 0 and 2. The index is
  // read leniently: leading blanks are skipped, trailing junk is ignored, no digits means 0, a
  // number too large matches nothing. "[2]" matches only as a literal key, "[0]" has no name
  // before the bracket, and "Via]" or "Via[1" are no selectors.
  const Case cases[] = {
      {"Via", 0},
      {"via[0]", 0},
      {"Via[1]", 1},  // the literal key comes first
      {"Via[ 1]", 2},
      {"Via[\t1]", 2},
      {"Via[1x]", 2},
      {"Via[]", 0},
      {"Via[abc]", 0},
      {"Via[2]", -1},
      {"Via[99999999999]", -1},
      {"[2]", 3},
      {"[0]", -1},
      {"Via]", -1},
      {"Via[1", -1},
      {"Other[0]", 4},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map.GetIndex(c.name), c.index);
  }
}

TEST(StringMapTest, SelectorWinsWhenItsEntryPrecedesTheLiteralKey) {
  StringMap map;
  map.Add("Via", "a");
  map.Add("Via", "b");
  map.Add("Via[1]", "literal");
  // Via[1] as a selector reaches slot 1 before the literal key in slot 2, so whichever match comes
  // first wins.
  EXPECT_EQ(map.GetIndex("Via[1]"), 1);
  EXPECT_EQ(map.Set("via[1]", "B"), 1);
  EXPECT_STREQ(map.Get(1u), "B");
  EXPECT_STREQ(map.Get(2u), "literal");
}

TEST(StringMapTest, SetReplacesFirstMatchAddsMissingAndNullRemoves) {
  StringMap map;
  map.Add("A", "1");
  map.Add("a", "2");
  EXPECT_EQ(map.Set("A", "3"), 0);
  EXPECT_STREQ(map.Get(0u), "3");
  EXPECT_STREQ(map.Get(1u), "2");

  // Removing returns -1 and frees slot 0, so "A" now finds "a" in slot 1.
  EXPECT_EQ(map.Set("A", nullptr), -1);
  EXPECT_EQ(map.GetKey(0u), nullptr);
  EXPECT_EQ(map.GetIndex("A"), 1);
  EXPECT_STREQ(map.Get("A"), "2");

  EXPECT_EQ(map.Set("New", "n"), 0);  // lowest free slot
  // A null value for a missing key adds nothing; the map still holds two items.
  EXPECT_EQ(map.Set("Missing", nullptr), -1);
  EXPECT_EQ(map.GetIndex("Missing"), -1);
  EXPECT_EQ(map.GetItemCount(), 2u);
}

TEST(StringMapTest, ChangesAcceptTextTheMapAlreadyHolds) {
  StringMap map;
  map.Add("k", "abc");
  const char* stored = map.Get("k");
  EXPECT_EQ(map.Set("k", stored), 0);
  EXPECT_EQ(map.Get("k"), stored);  // the very pointer: left as it is

  // A value pointing into the stored text still comes out right: "abc"+1 gives "bc", then "c", and
  // appending "c" to itself gives "cc".
  EXPECT_EQ(map.Set("k", map.Get("k") + 1), 0);
  EXPECT_STREQ(map.Get("k"), "bc");
  EXPECT_EQ(map.Replace("k", map.Get("k") + 1), 0);
  EXPECT_STREQ(map.Get("k"), "c");
  EXPECT_EQ(map.Append("k", map.Get("k")), 0);
  EXPECT_STREQ(map.Get("k"), "cc");
  // Key and value both point into slot 0, yet a second "k" lands in slot 1.
  EXPECT_EQ(map.Add(map.GetKey(0u), map.Get(0u)), 1);
  EXPECT_STREQ(map.Get("k[1]"), "cc");
}

TEST(StringMapTest, RemoveFreesSlotThatNextAddTakes) {
  StringMap map;
  map.Add("a", "1");
  map.Add("b", "2");
  map.Add("c", "3");
  // Kept to show below that entries stay where they are when other slots change.
  const char* b = map.Get("b");
  EXPECT_EQ(map.remove("zz"), -1);
  // remove also ignores case: "A" removes "a".
  EXPECT_NE(map.remove("A"), -1);
  EXPECT_EQ(map.GetItemCount(), 2u);
  EXPECT_EQ(map.Get(0u), nullptr);
  EXPECT_EQ(map.Add("d", "4"), 0);
  EXPECT_EQ(map.Get("b"), b);
  std::string out;
  // ToString walks slots in order and "d" took slot 0, so it comes first.
  EXPECT_STREQ(map.ToString(out, "=", ";", nullptr), "d=4;b=2;c=3;");
}

TEST(StringMapTest, FreedSlotsAreRefilledLowestFirstAfterAnyWayOfFreeing) {
  StringMap map;
  for (int i = 0; i < 8; ++i) map.Add(("k" + std::to_string(i)).c_str(), i);
  map.remove("k5");
  map.Set("k2", static_cast<const char*>(nullptr));
  // Slots freed by remove (5) and by Set with null (2) refill lowest first, then the next unused
  // slot, 8.
  EXPECT_EQ(map.Add("x", "1"), 2);
  EXPECT_EQ(map.Add("y", "2"), 5);
  EXPECT_EQ(map.Add("z", "3"), 8);
  map.remove("k0");
  EXPECT_EQ(map.Add("w", "4"), 0);

  KVMapImp<StringMap> copy;
  copy.Add("a", "1");
  copy.Add("b", "2");
  copy.remove("a");
  map.Copy(copy);  // the copy's free slot 0 is the next one taken
  EXPECT_EQ(map.Add("c", "3"), 0);
  // RemoveAll drops every slot, so the next Add starts again at 0.
  map.RemoveAll();
  EXPECT_EQ(map.Add("d", "4"), 0);
}

TEST(StringMapTest, ManyAddsStayFastAndKeepFiftySlotGrowth) {
  // Each add used to search from slot 0 and move every slot pointer on each
  // growth: 200,000 adds took tens of seconds. The bound here only catches
  // that quadratic cost; the work itself takes milliseconds.
  StringMap map;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200000; ++i) ASSERT_EQ(map.Add("a", i), i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // 200,000 is a multiple of fifty, so growth in steps of fifty ends with exactly as many slots as
  // entries.
  EXPECT_EQ(map.GetCount(), 200000u);
  EXPECT_EQ(map.GetItemCount(), 200000u);
  EXPECT_STREQ(map.Get("a[199999]"), "199999");
}

TEST(StringMapTest, FiftyFirstAddGrowsByFiftyKeepingEntries) {
  StringMap map;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(map.Add(("k" + std::to_string(i)).c_str(), i), i);
  const char* first = map.Get(0u);
  const char* last = map.GetKey(49u);
  EXPECT_EQ(map.Add("extra", "x"), 50);
  EXPECT_EQ(map.GetCount(), 100u);
  EXPECT_EQ(map.GetItemCount(), 51u);
  // The same pointers as before: growth keeps the stored texts where they were.
  EXPECT_EQ(map.Get(0u), first);
  EXPECT_STREQ(first, "0");
  EXPECT_EQ(map.GetKey(49u), last);
  EXPECT_STREQ(last, "k49");
  EXPECT_EQ(map.GetIndex("extra"), 50);
}

TEST(StringMapTest, ReplaceNeverAdds) {
  StringMap map;
  EXPECT_EQ(map.Replace("x", "1"), -1);
  EXPECT_EQ(map.GetItemCount(), 0u);
  map.Add("x", "1");
  map.Add("x", "2");
  // X[1] selects the second "x" ignoring case; the first is left as it is.
  EXPECT_EQ(map.Replace("X[1]", "3"), 1);
  EXPECT_STREQ(map.Get(1u), "3");
  EXPECT_STREQ(map.Get(0u), "1");
}

TEST(StringMapTest, AppendJoinsOrAdds) {
  StringMap map;
  EXPECT_EQ(map.Append("x", "a"), 0);
  // Appending to an existing key joins the texts, "a" then "b" giving "ab"; an empty append
  // changes nothing.
  EXPECT_EQ(map.Append("X", "b"), 0);
  EXPECT_STREQ(map.Get("x"), "ab");
  EXPECT_EQ(map.Append("x", ""), 0);
  EXPECT_STREQ(map.Get("x"), "ab");
  EXPECT_EQ(map.GetItemCount(), 1u);
}

TEST(StringMapTest, EntriesCopiedWithoutValueTakeOneFromReplaceOrAppend) {
  StringMap map;
  // Both slots have a key but no value: Get answers null, yet Replace and Append still find them
  // by key, and appending to no value gives the appended text alone.
  map.Copy(FixedSlots({{"r", nullptr}, {"a", nullptr}}));
  EXPECT_EQ(map.Get("r"), nullptr);
  EXPECT_EQ(map.Replace("r", "1"), 0);
  EXPECT_STREQ(map.Get("r"), "1");
  EXPECT_EQ(map.Append("a", "2"), 1);
  EXPECT_STREQ(map.Get("a"), "2");
}

TEST(StringMapTest, ToStringForms) {
  StringMap map;
  std::string out = "stale";
  // An empty map yields an empty string and also clears what out held.
  EXPECT_STREQ(map.ToString(out, ": ", "\r\n", nullptr), "");
  EXPECT_TRUE(out.empty());

  map.Add("Content-Type", "text/xml");
  map.Add("Content-Length", "12");
  EXPECT_STREQ(map.ToString(out, ": ", "\r\n", nullptr),
               "Content-Type: text/xml\r\nContent-Length: 12\r\n");
  // With a prefix, even an empty one, dashes in keys become underscores; with null, keys are
  // written as they are. Null separators write nothing.
  EXPECT_STREQ(map.ToString(out, "=", "&", "HTTP_"),
               "HTTP_Content_Type=text/xml&HTTP_Content_Length=12&");
  EXPECT_STREQ(map.ToString(out, "=", "&", ""), "Content_Type=text/xml&Content_Length=12&");
  EXPECT_STREQ(map.ToString(out, nullptr, nullptr, nullptr),
               "Content-Typetext/xmlContent-Length12");

  StringMap copied;
  copied.Copy(FixedSlots({{"X-Forwarded-For", nullptr}}));
  // A key without value is written with an empty value.
  EXPECT_STREQ(copied.ToString(out, "=", "&", "P-"), "P-X_Forwarded_For=&");
}

TEST(StringMapTest, CopyKeepsSlotPositionsAndReplacesOldEntries) {
  StringMap source;
  for (int i = 0; i < 8; ++i) source.Add(("k" + std::to_string(i)).c_str(), i);
  for (int i = 1; i < 7; ++i) source.remove(("k" + std::to_string(i)).c_str());

  StringMap target;
  target.Add("old", "gone");
  // The source keeps k0 in slot 0 and k7 in slot 7 of fifty; Copy drops "old" and keeps those
  // positions, so the next add takes slot 1.
  target.Copy(source);
  EXPECT_EQ(target.GetCount(), 50u);
  EXPECT_EQ(target.GetItemCount(), 2u);
  EXPECT_STREQ(target.GetKey(0u), "k0");
  EXPECT_STREQ(target.GetKey(7u), "k7");
  EXPECT_STREQ(target.Get(7u), "7");
  EXPECT_NE(target.Get(7u), source.Get(7u));  // its own copy
  EXPECT_EQ(target.GetKey(1u), nullptr);
  EXPECT_EQ(target.GetIndex("old"), -1);
  EXPECT_EQ(target.Add("next", "n"), 1);

  // Copying a map onto itself leaves its three entries in place.
  target.Copy(target);
  EXPECT_EQ(target.GetItemCount(), 3u);
  EXPECT_STREQ(target.Get("k7"), "7");
}

TEST(StringMapTest, FreeSlotsAfterTheLastEntryOfACopyFillInOrderBeforeTheCountGrows) {
  // The copy holds one entry at slot 10 of 50: the slots after it are free
  // without being stored, and still count and fill like the others.
  std::vector<std::pair<const char*, const char*>> slots(50, {nullptr, nullptr});
  slots[10] = {"ten", "10"};
  StringMap map;
  map.Copy(FixedSlots(slots));
  EXPECT_EQ(map.GetCount(), 50u);
  EXPECT_EQ(map.GetKey(11u), nullptr);
  EXPECT_EQ(map.Get(49u), nullptr);
  std::vector<int> taken;
  for (int i = 0; i < 50; ++i) taken.push_back(map.Add(("k" + std::to_string(i)).c_str(), i));
  // Adds 0 to 9 take slots 0 to 9, slot 10 is "ten", adds 10 to 48 take 11 to 49, and add 49 takes
  // slot 50.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(taken[size_t(i)], i < 10 ? i : i + 1) << i;
  EXPECT_EQ(map.GetCount(), 100u);  // only the fiftieth add needed a slot past 49
  EXPECT_STREQ(map.Get("ten"), "10");
  EXPECT_STREQ(map.GetKey(50u), "k49");
  EXPECT_EQ(map.GetItemCount(), 51u);
}

TEST(StringMapTest, CopyTakesSourceSlotCountAndKeepsGrowthStep) {
  StringMap map;
  // The slot with a null key is empty even though it has a value; "c" with no value still counts,
  // giving two items in three slots.
  map.Copy(FixedSlots({{"a", "1"}, {nullptr, "ignored"}, {"c", nullptr}}));
  EXPECT_EQ(map.GetCount(), 3u);
  EXPECT_EQ(map.GetItemCount(), 2u);
  EXPECT_EQ(map.Get(1u), nullptr);
  EXPECT_EQ(map.Get(2u), nullptr);
  EXPECT_EQ(map.Add("b", "2"), 1);
  // Slot 3 is past the copied three, so this add grows the map by fifty to 53.
  EXPECT_EQ(map.Add("d", "4"), 3);
  EXPECT_EQ(map.GetCount(), 53u);

  StringMap empty;
  empty.RemoveAll();
  // A source emptied by RemoveAll has no slots, and the copy takes that count of zero.
  map.Copy(empty);
  EXPECT_EQ(map.GetCount(), 0u);
  EXPECT_EQ(map.Get(0u), nullptr);
}

TEST(StringMapTest, RemoveAllLeavesUsableMapWithoutSlots) {
  StringMap map;
  map.Add("a", "1");
  map.RemoveAll();
  EXPECT_EQ(map.GetCount(), 0u);
  EXPECT_EQ(map.GetItemCount(), 0u);
  EXPECT_EQ(map.Get("a"), nullptr);
  EXPECT_EQ(map.Get(0u), nullptr);
  // Set of a missing key adds, and the first add into a map without slots grows it to fifty.
  EXPECT_EQ(map.Set("a", "2"), 0);
  EXPECT_EQ(map.GetCount(), 50u);
  EXPECT_STREQ(map.Get("a"), "2");
}

TEST(StringMapTest, DumpPrintsEntriesLiterallyBetweenRules) {
  StringMap map;
  map.Copy(FixedSlots({{"rate", "100%d%s"}, {nullptr, nullptr}, {"empty", nullptr}}));
  testing::internal::CaptureStdout();
  map.Dump();
  const std::string rule(36, '-');
  // One rule of 36 dashes before and after; each keyed slot prints "key = value" with null as
  // "null", slots without key are skipped, and "%d%s" comes out as it is.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            rule + "\nrate = 100%d%s\nempty = null\n" + rule + "\n");
}

TEST(StringMapTest, IntegerOverloadsGoThroughVirtualAddAndSet) {
  RecordingMap map;
  EXPECT_EQ(map.Add("n", -42), 0);
  EXPECT_EQ(map.Add("m", INT_MIN), 1);
  EXPECT_EQ(map.Set("n", 7), 0);
  EXPECT_EQ(map.Add("", 1), -1);
  // Numbers reach the virtual Add as decimal text, INT_MIN included; Add("", 1) is recorded too,
  // so the empty name is refused only after the virtual call.
  EXPECT_EQ(map.added, (std::vector<std::string>{"-42", "-2147483648", "1"}));
  EXPECT_EQ(map.set, (std::vector<std::string>{"7"}));
  EXPECT_STREQ(map.Get("n"), "7");
  EXPECT_STREQ(map.Get("m"), "-2147483648");
}

TEST(StringMapTest, AppendAndSetOfMissingKeyGoThroughVirtualSetAndAdd) {
  RecordingMap map;
  EXPECT_EQ(map.Append("x", "v"), 0);
  // Appending to a missing key passes the value through both the virtual Set and the virtual Add.
  EXPECT_EQ(map.set, (std::vector<std::string>{"v"}));
  EXPECT_EQ(map.added, (std::vector<std::string>{"v"}));
}

}  // namespace
