// Long random sequences of operations checked against a std::map, with the
// database closed and reopened in between.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "dbm/dbm.h"
#include "test_support/dbm_fixture.h"
#include "platform/platform.h"

namespace {

using dbm::Dbm;
using namespace dbmtest;

struct ModelCase {
  const char* name;
  uint16_t pageSize;
  uint16_t cacheSize;
  size_t maxKey, maxValue;
  size_t population;  // the number of entries the sequence hovers around
  int steps;
  uint32_t seed;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class DbmModel : public ::testing::TestWithParam<ModelCase> {
 protected:
  void SetUp() override { rng.seed(GetParam().seed); }

  size_t upTo(size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); }
  bool chance(int percent) { return upTo(99) < static_cast<size_t>(percent); }

  // Keys share prefixes and hold zero bytes, but never end in one: two keys
  // equal but for trailing zero bytes cannot be told apart by the trie.
  std::string newKey() {
    static const char alphabet[] = {'\0', 'a', 'b', 'c', '\x80', '\xFF', '<', '@'};
    std::string k(1 + upTo(GetParam().maxKey - 1), '\0');
    for (char& c : k) c = alphabet[upTo(sizeof alphabet - 1)];
    if (k.back() == '\0') k.back() = 'z';
    return k;
  }
  std::string newValue() {
    std::string v(upTo(GetParam().maxValue), '\0');
    for (char& c : v) c = static_cast<char>(upTo(255));
    return v;
  }
  std::string someKey() {
    if (model.empty() || chance(25)) return newKey();
    auto it = model.begin();
    std::advance(it, static_cast<long>(upTo(model.size() - 1)));
    return it->first;
  }

  std::string expected(const std::string& key) const {
    auto it = model.find(key);
    return it == model.end() ? "<absent>" : it->second;
  }

  void reopen(int mode) {
    ASSERT_TRUE(db.close());
    db.cacheSize = GetParam().cacheSize;
    ASSERT_EQ(db.open(f.base.c_str(), mode, platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
  }

  void checkEveryKey() {
    for (const auto& [k, v] : model) ASSERT_EQ(fetchText(db, k), v);
  }

  // Every page is named by one leaf or lies on the free list, once.
  void checkPages() {
    std::multiset<int> pages;
    for (uint16_t w : db.trieWords())
      if ((w & 0x8000) == 0) pages.insert(w);
    const std::string pag = f.pagBytes();
    for (int p = db.freeHead(); p != 0xFFFF && p != -1; p = wordAt(pag, static_cast<size_t>(p) * GetParam().pageSize + 2)) {
      ASSERT_LT(p, db.pageCount());
      ASSERT_EQ(wordAt(pag, static_cast<size_t>(p) * GetParam().pageSize), 0);
      pages.insert(p);
      ASSERT_LE(pages.size(), static_cast<size_t>(db.pageCount()));
    }
    ASSERT_EQ(pages.size(), static_cast<size_t>(db.pageCount()));
    int expect = 0;
    for (int p : pages) ASSERT_EQ(p, expect++);
  }

  DbFiles f;
  Dbm db{GetParam().pageSize};
  std::map<std::string, std::string> model;
  std::mt19937 rng;
};

TEST_P(DbmModel, AgreesWithAMapAcrossSessions) {
  const ModelCase& c = GetParam();
  db.cacheSize = c.cacheSize;
  ASSERT_EQ(db.create(f.base.c_str(), platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
  int removedPages = 0, stores = 0, replaces = 0;
  for (int step = 0; step < c.steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int removePercent = model.size() > c.population ? 45 : 15;
    const size_t roll = upTo(99);
    if (roll < static_cast<size_t>(removePercent)) {
      const std::string k = someKey();
      const int before = db.freeHead();
      ASSERT_EQ(db.remove(datum(k)), model.erase(k) ? dbm::RemoveResult::REMOVED : dbm::RemoveResult::ABSENT);
      if (db.freeHead() != before) ++removedPages;
    } else if (roll < 70) {
      const std::string k = someKey();
      std::string v = newValue();
      auto it = model.find(k);
      if (it != model.end()) {
        ++replaces;
        if (chance(40)) v = std::string(it->second.size(), static_cast<char>(upTo(255)));
      }
      ASSERT_EQ(db.store(datum(k), datum(v)), dbm::StoreResult::STORED);
      model[k] = v;
      ++stores;
    } else {
      const std::string k = someKey();
      ASSERT_EQ(fetchText(db, k), expected(k));
    }

    if (step % 997 == 996) {
      ASSERT_NO_FATAL_FAILURE(checkPages());
      ASSERT_NO_FATAL_FAILURE(reopen(platform::ACCESS_READWRITE));
      ASSERT_NO_FATAL_FAILURE(checkEveryKey());
    }
    if (step % 4001 == 4000) {
      ASSERT_NO_FATAL_FAILURE(reopen(platform::ACCESS_READ));
      ASSERT_NO_FATAL_FAILURE(checkEveryKey());
      ASSERT_NO_FATAL_FAILURE(reopen(platform::ACCESS_READWRITE));
    }
  }
  ASSERT_NO_FATAL_FAILURE(checkPages());
  ASSERT_TRUE(db.close());
  EXPECT_FALSE(db.ioFailed());

  // The files alone hold exactly the model.
  const std::string pag = f.pagBytes();
  std::map<std::string, std::string> onDisk;
  for (size_t p = 0; p < pag.size() / c.pageSize; ++p)
    for (const auto& kv : pairsIn(pageOf(pag, c.pageSize, static_cast<int>(p)))) EXPECT_TRUE(onDisk.insert(kv).second);
  EXPECT_EQ(onDisk, model);
  ASSERT_EQ(db.open(f.base.c_str(), platform::ACCESS_READ, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  checkEveryKey();
  EXPECT_TRUE(db.close());

  // The sequence went through splits, page reuse and both kinds of replacement.
  EXPECT_GT(db.pageCount(), 10);
  EXPECT_GT(removedPages, 10);
  EXPECT_GT(replaces, 100);
  EXPECT_GT(stores, c.steps / 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbmModel,
    ::testing::Values(ModelCase{"SmallPages", 128, 3, 12, 40, 300, 20000, 1},
                      ModelCase{"TinyPagesOneSlot", 64, 1, 8, 30, 200, 20000, 2},
                      ModelCase{"StorePages", 2048, 5, 60, 255, 1500, 20000, 3}),
    [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

}  // namespace
