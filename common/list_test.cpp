/*
 * Tests the sentinel-based list template through an element type that counts its own constructions
 * and live instances. The fixture resets these counters before each test and expects no live
 * instance afterwards, so a leak or a double destruction fails even a test that doesn't look for
 * it. Contents are compared by walking the links in both directions, because a broken back link
 * would not show in a forward walk. Sorting is held against std::stable_sort, with each element's
 * original index as its tag.
 */
#include "common/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Counts live instances, so that a leaked or doubly destroyed element shows.
struct Tracked {
  // Goes up in both constructors and down in the destructor; constructed only goes up, so it also
  // shows elements that have since been destroyed.
  static int live;
  static int constructed;
  int key;
  int tag;
  Tracked(int k, int t = 0) : key(k), tag(t) { ++live, ++constructed; }
  Tracked(const Tracked& o) : key(o.key), tag(o.tag) { ++live, ++constructed; }
  ~Tracked() { --live; }
};
int Tracked::live = 0;
int Tracked::constructed = 0;

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override { Tracked::live = Tracked::constructed = 0; }
  // Lists and elements local to a test body are gone by now. A positive count means a leak, a
  // negative one a double destruction.
  void TearDown() override { EXPECT_EQ(Tracked::live, 0); }
};

using TList = List<Tracked>;

std::vector<int> forward(const TList& l) {
  std::vector<int> keys;
  for (auto p = l.first(); p != l.end(); p = TList::next(p)) keys.push_back(TList::at(p).key);
  return keys;
}

// Walks the prev links from the end, then reverses the result so that it can be compared with the
// same expected order as forward().
std::vector<int> backward(const TList& l) {
  std::vector<int> keys;
  for (auto p = l.last(); p != l.end(); p = TList::prev(p)) keys.push_back(TList::at(p).key);
  std::reverse(keys.begin(), keys.end());
  return keys;
}

// Both directions must agree with the expected order and with the count.
void expectKeys(const TList& l, const std::vector<int>& keys) {
  EXPECT_EQ(forward(l), keys);
  EXPECT_EQ(backward(l), keys);
  EXPECT_EQ(l.count(), keys.size());
}

TEST_F(ListTest, EmptyListIsSentinelOnlyAndConstructsNoElement) {
  {
    TList l;
    EXPECT_EQ(l.first(), l.end());
    EXPECT_EQ(l.last(), l.end());
    EXPECT_EQ(l.count(), 0);
    // The sentinel has room for an element, but none may be constructed in it, nor destroyed when
    // the list goes.
    EXPECT_EQ(Tracked::constructed, 0);
  }
  EXPECT_EQ(Tracked::constructed, 0);
}

TEST_F(ListTest, InsertBeforeAndEraseKeepLinksAndCount) {
  TList l;
  // The list stores a copy and the temporary dies with the statement, so live counts only the
  // elements in the list.
  l.append(Tracked(2));
  auto four = l.insertBefore(l.end(), Tracked(4));
  l.insertBefore(l.first(), Tracked(1));
  // four is still valid after the insertion at the front, since nodes don't move when others are
  // added.
  auto three = l.insertBefore(four, Tracked(3));
  EXPECT_EQ(TList::at(three).key, 3);
  expectKeys(l, {1, 2, 3, 4});
  EXPECT_EQ(Tracked::live, 4);

  l.erase(three);
  expectKeys(l, {1, 2, 4});
  l.erase(l.first());
  expectKeys(l, {2, 4});
  l.erase(l.last());
  expectKeys(l, {2});
  l.erase(l.first());
  expectKeys(l, {});
  EXPECT_EQ(l.first(), l.end());
  EXPECT_EQ(Tracked::live, 0);
}

TEST_F(ListTest, FindFirstReturnsEarliestMatchOrEnd) {
  TList l;
  for (int i = 0; i < 6; ++i) l.append(Tracked(i % 3, i));
  auto p = l.findFirst([](const Tracked& t) { return t.key == 2; });
  ASSERT_NE(p, l.end());
  // The keys run 0, 1, 2, 0, 1, 2, so key 2 has tags 2 and 5; tag 2 proves that the earlier one
  // was found.
  EXPECT_EQ(TList::at(p).tag, 2);
  EXPECT_EQ(l.findFirst([](const Tracked& t) { return t.key == 9; }), l.end());
  TList empty;
  EXPECT_EQ(empty.findFirst([](const Tracked&) { return true; }), empty.end());
}

TEST_F(ListTest, CopyIsDeepAndIndependent) {
  TList source;
  for (int i = 1; i <= 3; ++i) source.append(Tracked(i));
  int before = Tracked::constructed;
  {
    TList copy(source);
    // Exactly one copy is made for each element, with no temporaries in between.
    EXPECT_EQ(Tracked::constructed - before, 3);
    expectKeys(copy, {1, 2, 3});
    EXPECT_NE(&TList::at(copy.first()), &TList::at(source.first()));
    copy.erase(copy.first());
    // After the erase the copy starts with 2, which becomes 20; the source must show neither
    // change.
    TList::at(copy.first()).key = 20;
    expectKeys(source, {1, 2, 3});
    expectKeys(copy, {20, 3});
  }
  EXPECT_EQ(Tracked::live, 3);
  TList emptyCopy{TList()};
  expectKeys(emptyCopy, {});
}

TEST_F(ListTest, DestroyFreesEveryElement) {
  {
    TList l;
    for (int i = 0; i < 100; ++i) l.append(Tracked(i));
    EXPECT_EQ(Tracked::live, 100);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST_F(ListTest, ListOfPointersDoesNotOwnThePointees) {
  Tracked a(1), b(2);
  {
    List<Tracked*> l;
    l.append(&a);
    l.append(&b);
    EXPECT_EQ(List<Tracked*>::at(l.last()), &b);
  }
  // Only the nodes and the stored pointers went with the list; a and b still live until the test
  // ends.
  EXPECT_EQ(Tracked::live, 2);
}

// Ignores the tag, so elements with equal keys compare as equal and a change in their order shows
// in the tags.
int compareKeys(const Tracked& a, const Tracked& b) { return a.key < b.key ? -1 : a.key > b.key ? 1 : 0; }

struct SortCase {
  const char* label;
  std::vector<int> keys;
};

std::vector<int> pseudoRandom(int n, int range) {
  std::vector<int> v;
  uint32_t x = 12345;
  for (int i = 0; i < n; ++i) {
    // The fixed seed and the defined wrap-around of unsigned arithmetic give the same keys in
    // every run, so a failure can be repeated.
    x = x * 1103515245u + 12345u;
    v.push_back(static_cast<int>((x >> 16) % static_cast<uint32_t>(range)));
  }
  return v;
}

std::vector<int> descending(int n) {
  std::vector<int> v;
  for (int i = n; i > 0; --i) v.push_back(i);
  return v;
}

TEST_F(ListTest, SortIsStableAndOrdersEveryShape) {
  // The lengths matter to the bins of the merge sort: 37 elements end as runs of 32, 4 and 1 that
  // still have to be merged, while 64 end as a single run.
  const SortCase cases[] = {
      {"empty", {}},
      {"one", {7}},
      {"two sorted", {1, 2}},
      {"two reversed", {2, 1}},
      {"all equal", {5, 5, 5, 5, 5}},
      {"duplicates", {3, 1, 3, 2, 1, 3, 2}},
      {"descending, not a power of two", descending(37)},
      {"descending, power of two", descending(64)},
      {"few distinct keys", pseudoRandom(1000, 4)},
      {"many keys", pseudoRandom(3000, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TList l;
    std::vector<Tracked> expected;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      // The tag is the position before sorting, so among equal keys the tags must still rise
      // afterwards.
      l.append(Tracked(c.keys[i], static_cast<int>(i)));
      expected.emplace_back(c.keys[i], static_cast<int>(i));
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Tracked& a, const Tracked& b) { return a.key < b.key; });
    l.sort(compareKeys);

    std::vector<int> keys, tags;
    for (auto p = l.first(); p != l.end(); p = TList::next(p)) {
      keys.push_back(TList::at(p).key);
      tags.push_back(TList::at(p).tag);
    }
    std::vector<int> expectedKeys, expectedTags;
    for (const auto& t : expected) {
      expectedKeys.push_back(t.key);
      expectedTags.push_back(t.tag);
    }
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(tags, expectedTags) << "equal keys changed their order";
    // The sort works on next links alone and rebuilds prev at the end; the backward walk in here
    // checks that rebuilding.
    expectKeys(l, expectedKeys);
    // The list stays usable after the relinking.
    l.append(Tracked(-1));
    // -1 is below all the keys used, yet it stays last: append doesn't keep the list sorted.
    EXPECT_EQ(TList::at(l.last()).key, -1);
    EXPECT_EQ(l.count(), c.keys.size() + 1);
    expected.clear();
  }
}

}  // namespace
