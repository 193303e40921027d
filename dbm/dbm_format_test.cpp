// The bytes the engine leaves in the directory and page files.
#include <gtest/gtest.h>

#include "dbm/dbm.h"
#include "test_support/dbm_fixture.h"
#include "platform/platform.h"

namespace {

using dbm::Dbm;
using namespace dbmtest;

constexpr int RW = platform::ACCESS_READWRITE;
constexpr int SHARE = platform::SHARE_DENY_ALL;

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(DbmFormat, NewDatabaseClosedAtOnce) {
  DbFiles f;
  Dbm db(2048);
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  // The directory file is only written by close.
  EXPECT_EQ(f.dirBytes(), "<missing>");
  EXPECT_EQ(f.pagBytes(), std::string(2048, '\0'));
  EXPECT_TRUE(db.close());
  EXPECT_EQ(f.dirBytes(), bytes({0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(f.pagBytes(), std::string(2048, '\0'));

  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  EXPECT_EQ(fetchText(db, "x"), "<absent>");
  EXPECT_TRUE(db.close());
  EXPECT_EQ(f.dirBytes(), bytes({0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
}

TEST(DbmFormat, PageOfASinglePair) {
  DbFiles f;
  Dbm db(2048);
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  ASSERT_EQ(db.store(datum("ab"), datum("12345678")), dbm::StoreResult::STORED);
  EXPECT_TRUE(db.close());
  const std::string pag = f.pagBytes();
  ASSERT_EQ(pag.size(), 2048u);
  EXPECT_EQ(pag.substr(0, 6), bytes({0x0C, 0x00, 0x02, 0x61, 0x62, 0x08}));
  EXPECT_EQ(pag, pageImage(2048, pairBytes("ab", "12345678")));
}

// Seven 258-byte pairs fill a 2048-byte page; the eighth splits it.
TEST(DbmFormat, FirstSplitOfAFullPage) {
  DbFiles f;
  Dbm db(2048);
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  ASSERT_TRUE(db.close());
  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  auto key = [](int k) { return std::string(1, static_cast<char>(k)); };
  auto pair = [&](int k) { return pairBytes(key(k), repeat(static_cast<char>(0xA0 + k), 255)); };
  for (int k = 1; k <= 7; ++k)
    ASSERT_EQ(db.store(datum(key(k)), datum(repeat(static_cast<char>(0xA0 + k), 255))), dbm::StoreResult::STORED);
  EXPECT_EQ(db.pageCount(), 1);

  // 0x08 and 0x01 first differ in bit 0: the odd keys move to the new page.
  ASSERT_EQ(db.store(datum(key(8)), datum(repeat(static_cast<char>(0xA8), 255))), dbm::StoreResult::STORED);
  EXPECT_EQ(db.pageCount(), 2);
  // The new page is in the file at once; the directory file still has the old trie.
  std::string pag = f.pagBytes();
  ASSERT_EQ(pag.size(), 4096u);
  EXPECT_EQ(pageOf(pag, 2048, 1), pageImage(2048, pair(1) + pair(3) + pair(5) + pair(7)));
  EXPECT_EQ(f.dirBytes(), bytes({0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}));

  EXPECT_TRUE(db.close());
  EXPECT_EQ(f.dirBytes(), bytes({0x02, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00}));
  // Deleting moves the later pairs down and leaves the old bytes behind them.
  std::string page0 = word(4 * 258) + pair(2) + pair(4) + pair(6) + pair(8) + pair(7) + pair(7) + pair(7);
  page0.resize(2048, '\0');
  pag = f.pagBytes();
  EXPECT_EQ(pageOf(pag, 2048, 0), page0);
  EXPECT_EQ(pageOf(pag, 2048, 1), pageImage(2048, pair(1) + pair(3) + pair(5) + pair(7)));
}

// Two pairs do not fit a 64-byte page, so the second store splits.
struct SplitCase {
  const char* name;
  std::string first;
  std::string second;
  uint16_t internal;  // the internal node's word
  int firstPage, secondPage;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class DbmSplitBit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DbmSplitBit, SeparatesTheKeysAtTheirFirstDifferingBit) {
  const SplitCase& c = GetParam();
  DbFiles f;
  Dbm db(64);
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  // Every pair takes 47 bytes.
  const std::string v1 = repeat('1', 45 - c.first.size());
  const std::string v2 = repeat('2', 45 - c.second.size());
  ASSERT_EQ(db.store(datum(c.first), datum(v1)), dbm::StoreResult::STORED);
  ASSERT_EQ(db.store(datum(c.second), datum(v2)), dbm::StoreResult::STORED);
  EXPECT_EQ(db.trieWords(), (std::vector<uint16_t>{c.internal, 0, 1}));
  EXPECT_EQ(fetchText(db, c.first), v1);
  EXPECT_EQ(fetchText(db, c.second), v2);
  ASSERT_TRUE(db.close());
  EXPECT_EQ(f.dirBytes(), bytes({0x02, 0x00, 0xFF, 0xFF}) + word(c.internal) + word(0) + word(1));
  const std::string pag = f.pagBytes();
  EXPECT_EQ(pageHolding(pag, 64, c.first), c.firstPage);
  EXPECT_EQ(pageHolding(pag, 64, c.second), c.secondPage);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbmSplitBit,
    ::testing::Values(SplitCase{"LowBitOfFirstByte", "a", "c", 0x8001, 0, 1},
                      SplitCase{"LowBitOfFirstByteOldKeyMoves", "c", "a", 0x8001, 1, 0},
                      SplitCase{"PrefixLongKeyNew", "a", "ab", 0x8009, 0, 1},
                      SplitCase{"PrefixShortKeyNew", "ab", "a", 0x8009, 1, 0},
                      SplitCase{"HighBit", std::string("\x01", 1), std::string("\x81", 1), 0x8007, 0, 1},
                      SplitCase{"LastByteOfLongKeys", std::string(20, 'k') + "a", std::string(20, 'k') + "e",
                                0x8000 | (20 * 8 + 2), 0, 1}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(DbmFormat, SplitWhereEveryPairStaysWritesTheNewPageEmpty) {
  DbFiles f;
  Dbm db(64);
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  const std::string v(20, 'v');
  ASSERT_EQ(db.store(datum("\x02"), datum(v)), dbm::StoreResult::STORED);
  ASSERT_EQ(db.store(datum("\x04"), datum(v)), dbm::StoreResult::STORED);
  // 0x03 differs from 0x02 in bit 0, which no stored key has set.
  ASSERT_EQ(db.store(datum("\x03"), datum(v)), dbm::StoreResult::STORED);
  EXPECT_EQ(db.trieWords(), (std::vector<uint16_t>{0x8000, 0, 1}));
  std::string pag = f.pagBytes();
  ASSERT_EQ(pag.size(), 128u);
  EXPECT_EQ(pageOf(pag, 64, 1), std::string(64, '\0'));
  ASSERT_TRUE(db.close());
  pag = f.pagBytes();
  EXPECT_EQ(pageOf(pag, 64, 0), pageImage(64, pairBytes("\x02", v) + pairBytes("\x04", v)));
  EXPECT_EQ(pageOf(pag, 64, 1), pageImage(64, pairBytes("\x03", v)));
}

TEST(DbmFormat, ReplacingAValue) {
  DbFiles f;
  Dbm db(2048);
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  ASSERT_EQ(db.store(datum("a"), datum("AAAAAAAA")), dbm::StoreResult::STORED);
  ASSERT_EQ(db.store(datum("b"), datum("BBBBBBBB")), dbm::StoreResult::STORED);
  // Same length: in place.
  ASSERT_EQ(db.store(datum("a"), datum("xxxxxxxx")), dbm::StoreResult::STORED);
  ASSERT_TRUE(db.close());
  EXPECT_EQ(f.pagBytes(), pageImage(2048, pairBytes("a", "xxxxxxxx") + pairBytes("b", "BBBBBBBB")));

  // Another length: the old pair goes, the new one is appended after the rest,
  // and the tail of the moved pair stays behind it.
  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  ASSERT_EQ(db.store(datum("a"), datum("yyyy")), dbm::StoreResult::STORED);
  EXPECT_EQ(fetchText(db, "a"), "yyyy");
  EXPECT_EQ(fetchText(db, "b"), "BBBBBBBB");
  ASSERT_TRUE(db.close());
  const std::string b = pairBytes("b", "BBBBBBBB");
  const std::string a = pairBytes("a", "yyyy");
  std::string page = word(static_cast<uint16_t>(b.size() + a.size())) + b + a + b.substr(a.size());
  page.resize(2048, '\0');
  EXPECT_EQ(f.pagBytes(), page);
}

TEST(DbmFormat, RemovingTheOnlyPairKeepsPageZero) {
  DbFiles f;
  Dbm db(2048);
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  ASSERT_EQ(db.store(datum("ab"), datum("12345678")), dbm::StoreResult::STORED);
  EXPECT_EQ(db.remove(datum("ab")), dbm::RemoveResult::REMOVED);
  EXPECT_EQ(db.remove(datum("ab")), dbm::RemoveResult::ABSENT);
  EXPECT_EQ(fetchText(db, "ab"), "<absent>");
  ASSERT_TRUE(db.close());
  EXPECT_EQ(f.dirBytes(), bytes({0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
  // used is 0; the pair's bytes stay as they were.
  std::string page = pageImage(2048, pairBytes("ab", "12345678"));
  page[0] = 0;
  EXPECT_EQ(f.pagBytes(), page);
}

TEST(DbmFormat, FreeingAPageAfterOneSplitAndReusingIt) {
  DbFiles f;
  Dbm db(64);
  const std::string v(40, 'v');
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  ASSERT_EQ(db.store(datum("a"), datum(v)), dbm::StoreResult::STORED);
  ASSERT_EQ(db.store(datum("c"), datum(v)), dbm::StoreResult::STORED);
  ASSERT_TRUE(db.close());
  const std::string page1 = pageOf(f.pagBytes(), 64, 1);
  ASSERT_EQ(page1, pageImage(64, pairBytes("c", v)));

  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  EXPECT_EQ(db.remove(datum("c")), dbm::RemoveResult::REMOVED);
  EXPECT_EQ(db.freeHead(), 1);
  // used 0 and the end-of-list link go straight to the file; the rest of the
  // page keeps its old bytes.
  EXPECT_EQ(pageOf(f.pagBytes(), 64, 1), word(0) + word(0xFFFF) + page1.substr(4));
  EXPECT_EQ(fetchText(db, "a"), v);
  EXPECT_EQ(fetchText(db, "c"), "<absent>");
  ASSERT_TRUE(db.close());
  EXPECT_EQ(f.dirBytes(), bytes({0x02, 0x00, 0x01, 0x00, 0x00, 0x00}));

  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  ASSERT_EQ(db.store(datum("c"), datum(v)), dbm::StoreResult::STORED);
  EXPECT_EQ(db.pageCount(), 2);
  EXPECT_EQ(db.freeHead(), -1);
  ASSERT_TRUE(db.close());
  EXPECT_EQ(f.dirBytes(), bytes({0x02, 0x00, 0xFF, 0xFF, 0x01, 0x80, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(f.pagBytes().size(), 128u);
  EXPECT_EQ(pageOf(f.pagBytes(), 64, 1), pageImage(64, pairBytes("c", v)));
}

std::vector<int> leavesOf(const std::vector<uint16_t>& words) {
  std::vector<int> pages;
  for (uint16_t w : words)
    if ((w & 0x8000) == 0) pages.push_back(w);
  std::sort(pages.begin(), pages.end());
  return pages;
}

// One 43-byte pair per 64-byte page: every store of a new key splits once.
TEST(DbmFormat, FreePagesAreReusedLastInFirstOut) {
  DbFiles f;
  Dbm db(64);
  const std::string v(40, 'v');
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  std::vector<std::string> keys;
  for (int k = 1; k <= 8; ++k) keys.push_back(std::string(1, static_cast<char>(0x11 * k)));
  for (const auto& k : keys) ASSERT_EQ(db.store(datum(k), datum(v)), dbm::StoreResult::STORED);
  ASSERT_EQ(db.pageCount(), 8);
  ASSERT_TRUE(db.close());
  const std::string before = f.pagBytes();
  std::string inPage3, inPage5;
  for (const auto& k : keys) {
    if (pageHolding(before, 64, k) == 3) inPage3 = k;
    if (pageHolding(before, 64, k) == 5) inPage5 = k;
  }
  ASSERT_FALSE(inPage3.empty());
  ASSERT_FALSE(inPage5.empty());

  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  ASSERT_EQ(db.remove(datum(inPage3)), dbm::RemoveResult::REMOVED);
  ASSERT_EQ(db.remove(datum(inPage5)), dbm::RemoveResult::REMOVED);
  EXPECT_EQ(db.freeHead(), 5);
  EXPECT_EQ(leavesOf(db.trieWords()), (std::vector<int>{0, 1, 2, 4, 6, 7}));
  const std::string freed = f.pagBytes();
  EXPECT_EQ(pageOf(freed, 64, 5), word(0) + word(3) + pageOf(before, 64, 5).substr(4));
  EXPECT_EQ(pageOf(freed, 64, 3), word(0) + word(0xFFFF) + pageOf(before, 64, 3).substr(4));

  ASSERT_EQ(db.store(datum("\x99"), datum(v)), dbm::StoreResult::STORED);
  EXPECT_EQ(db.freeHead(), 3);
  EXPECT_EQ(db.pageCount(), 8);
  EXPECT_EQ(leavesOf(db.trieWords()), (std::vector<int>{0, 1, 2, 4, 5, 6, 7}));
  ASSERT_EQ(db.store(datum("\xAA"), datum(v)), dbm::StoreResult::STORED);
  EXPECT_EQ(db.freeHead(), -1);
  EXPECT_EQ(db.pageCount(), 8);
  ASSERT_EQ(db.store(datum("\xBB"), datum(v)), dbm::StoreResult::STORED);
  EXPECT_EQ(db.pageCount(), 9);
  EXPECT_EQ(leavesOf(db.trieWords()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(db.close());

  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  for (const auto& k : keys) EXPECT_EQ(fetchText(db, k), (k == inPage3 || k == inPage5) ? "<absent>" : v);
  for (const char* k : {"\x99", "\xAA", "\xBB"}) EXPECT_EQ(fetchText(db, k), v);
  EXPECT_TRUE(db.close());
}

TEST(DbmFormat, RemovalDeepInTheTrieKeepsTheSiblingSubtree) {
  DbFiles f;
  Dbm db(64);
  const std::string v(40, 'v');
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  // 0x01, 0x03, 0x07: bit 1 separates 0x01 from the others, then bit 2.
  for (const char* k : {"\x01", "\x03", "\x07"}) ASSERT_EQ(db.store(datum(k), datum(v)), dbm::StoreResult::STORED);
  EXPECT_EQ(db.trieWords(), (std::vector<uint16_t>{0x8001, 0, 0x8002, 1, 2}));
  ASSERT_EQ(db.remove(datum("\x03")), dbm::RemoveResult::REMOVED);
  EXPECT_EQ(db.trieWords(), (std::vector<uint16_t>{0x8001, 0, 2}));
  EXPECT_EQ(db.freeHead(), 1);
  EXPECT_EQ(fetchText(db, "\x07"), v);
  ASSERT_EQ(db.remove(datum("\x01")), dbm::RemoveResult::REMOVED);
  EXPECT_EQ(db.trieWords(), (std::vector<uint16_t>{2}));
  EXPECT_EQ(db.freeHead(), 0);
  ASSERT_TRUE(db.close());
  EXPECT_EQ(f.dirBytes(), bytes({0x03, 0x00, 0x00, 0x00, 0x02, 0x00}));
  const std::string pag = f.pagBytes();
  EXPECT_EQ(wordAt(pag, 0 * 64 + 2), 1);       // page 0 links to page 1
  EXPECT_EQ(wordAt(pag, 1 * 64 + 2), 0xFFFF);  // the end of the list

  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  EXPECT_EQ(fetchText(db, "\x07"), v);
  EXPECT_EQ(fetchText(db, "\x01"), "<absent>");
  EXPECT_TRUE(db.close());
}

}  // namespace

namespace {

// A pair laid out by hand from the format drawn in page.h and trie.h, as a
// later build must read what this one writes: two 2048-byte pages under a
// trie that tests bit 0 of the key, 'b' (bit 0 clear) on the left page 0,
// 'a' (bit 0 set) on the right page 1, each page one pair of 2 + 1 + 8 bytes.
TEST(DbmFormat, APairLaidOutByHandIsReadAsWritten) {
  DbFiles f;
  ASSERT_TRUE(writeFile(f.dirPath(), bytes({0x02, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00})));
  std::string page0 = bytes({0x0B, 0x00, 0x01, 0x62, 0x08}) + "12345678";
  std::string page1 = bytes({0x0B, 0x00, 0x01, 0x61, 0x08}) + "ABCDEFGH";
  page0.resize(2048, '\0');
  page1.resize(2048, '\0');
  ASSERT_TRUE(writeFile(f.pagPath(), page0 + page1));
  Dbm db(2048);
  ASSERT_EQ(db.open(f.base.c_str(), platform::ACCESS_READ, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  EXPECT_EQ(db.pageCount(), 2);
  EXPECT_EQ(db.freeHead(), -1);
  EXPECT_EQ(fetchText(db, "a"), "ABCDEFGH");
  EXPECT_EQ(fetchText(db, "b"), "12345678");
  EXPECT_EQ(fetchText(db, "c"), "<absent>");  // bit 0 set: looked for on page 1
  EXPECT_EQ(db.trieWords(), (std::vector<uint16_t>{0x8000, 0x0000, 0x0001}));
  EXPECT_TRUE(db.close());
  EXPECT_EQ(f.dirBytes(), bytes({0x02, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(f.pagBytes(), page0 + page1);
}

}  // namespace
