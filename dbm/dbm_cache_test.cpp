// The page cache: slot choice, use counts, write-back and values that point
// into cached pages.
#include <gtest/gtest.h>

#include <map>

#include "dbm/dbm.h"
#include "test_support/dbm_fixture.h"
#include "platform/fault_platform.h"
#include "platform/platform.h"

namespace {

using dbm::Dbm;
using namespace dbmtest;

constexpr int RW = platform::ACCESS_READWRITE;
constexpr int PAGES = 10;

// Ten 64-byte pages holding one pair each; keyOn[p] is the key in page p.
class DbmCache : public ::testing::Test {
 protected:
  void SetUp() override {
    Dbm db(64);
    ASSERT_EQ(db.create(f.base.c_str(), platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
    for (int i = 0; i < PAGES; ++i) {
      const std::string key(1, static_cast<char>(0x10 + 0x13 * i));
      ASSERT_EQ(db.store(datum(key), datum(valueOf(key, 'a'))), dbm::StoreResult::STORED);
    }
    ASSERT_EQ(db.pageCount(), PAGES);
    ASSERT_TRUE(db.close());
    const std::string pag = f.pagBytes();
    for (int p = 0; p < PAGES; ++p) {
      const auto pairs = pairsIn(pageOf(pag, 64, p));
      ASSERT_EQ(pairs.size(), 1u);
      keyOn[p] = pairs[0].first;
    }
  }

  static std::string valueOf(const std::string& key, char tag) { return std::string(39, tag) + key; }

  void open(uint16_t slots) {
    db.cacheSize = slots;
    ASSERT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
  }
  void get(int page, int times = 1) {
    for (int i = 0; i < times; ++i) ASSERT_NE(fetchText(db, keyOn[page]), "<absent>");
  }
  // Each slot as page:useCount, "-" when empty.
  std::string slots() const {
    std::string out;
    for (size_t s = 0; s < db.cacheSlots(); ++s) {
      const Dbm::SlotInfo i = db.cacheSlot(s);
      if (!out.empty()) out += ' ';
      out += i.held ? std::to_string(i.pageNo) + ":" + std::to_string(i.useCount) + (i.dirty ? "*" : "") : "-";
    }
    return out;
  }

  DbFiles f;
  std::map<int, std::string> keyOn;
  Dbm db{64};
};

TEST_F(DbmCache, AMissTakesTheFirstEmptySlotFromTheHomeSlot) {
  open(5);
  get(6);  // home slot 1
  EXPECT_EQ(slots(), "- 6:1 - - -");
  get(1);  // home slot 1 is taken
  EXPECT_EQ(slots(), "- 6:1 1:1 - -");
  get(2);
  EXPECT_EQ(slots(), "- 6:1 1:1 2:1 -");
  get(2);  // a hit away from its home slot
  get(9);  // home slot 4
  EXPECT_EQ(slots(), "- 6:1 1:1 2:2 9:1");
  get(4);  // wraps
  EXPECT_EQ(slots(), "4:1 6:1 1:1 2:2 9:1");
}

TEST_F(DbmCache, TheSixthPageEvictsTheLowestCountFirstInProbeOrder) {
  open(5);
  for (int p = 0; p < 5; ++p) get(p);
  get(1);
  get(3);
  EXPECT_EQ(slots(), "0:1 1:2 2:1 3:2 4:1");
  get(7);  // probes 2 3 4 0 1: slot 2 is the first of the lowest
  EXPECT_EQ(slots(), "0:1 1:2 7:1 3:2 4:1");
  get(9);  // probes 4 0 1 2 3
  EXPECT_EQ(slots(), "0:1 1:2 7:1 3:2 9:1");
  get(5);  // probes 0 1 2 3 4
  EXPECT_EQ(slots(), "5:1 1:2 7:1 3:2 9:1");
  get(3, 3);
  get(8);  // home slot 3 holds the highest count; slot 4 comes next
  EXPECT_EQ(slots(), "5:1 1:2 7:1 3:5 8:1");
}

TEST_F(DbmCache, ADirtyPageIsWrittenWhenItLeavesTheCache) {
  platform::FaultPlatform faults(platform::posix());
  platform::ScopedPlatform use(faults);
  open(5);
  for (int p = 0; p < 5; ++p) get(p);
  const std::string fresh = valueOf(keyOn[2], 'b');
  ASSERT_EQ(db.store(datum(keyOn[2]), datum(fresh)), dbm::StoreResult::STORED);  // a hit and a put: two touches
  EXPECT_EQ(slots(), "0:1 1:1 2:3* 3:1 4:1");
  for (int p : {0, 1, 3, 4}) get(p, 3);
  const uint64_t writes = faults.writes();
  EXPECT_EQ(pageOf(f.pagBytes(), 64, 2), pageImage(64, pairBytes(keyOn[2], valueOf(keyOn[2], 'a'))));

  get(7);
  EXPECT_EQ(slots(), "0:4 1:4 7:1 3:4 4:4");
  EXPECT_EQ(faults.writes(), writes + 1);
  EXPECT_EQ(pageOf(f.pagBytes(), 64, 2), pageImage(64, pairBytes(keyOn[2], fresh)));

  get(8);  // evicts page 7, which is clean
  EXPECT_EQ(slots(), "0:4 1:4 8:1 3:4 4:4");
  EXPECT_EQ(faults.writes(), writes + 1);
  EXPECT_EQ(fetchText(db, keyOn[2]), fresh);
  EXPECT_TRUE(db.close());
}

TEST_F(DbmCache, UseCountsAreHalvedWhenOneReaches255) {
  open(5);
  get(0);
  get(1, 4);
  get(0, 253);
  EXPECT_EQ(slots(), "0:254 1:4 - - -");
  get(0);
  EXPECT_EQ(slots(), "0:127 1:2 - - -");
}

TEST_F(DbmCache, AFetchedValuePointsIntoItsCachedPage) {
  open(1);
  dbm::Datum value;
  ASSERT_EQ(db.fetch(datum(keyOn[0]), value), 1);
  EXPECT_EQ(text(value), valueOf(keyOn[0], 'a'));
  const dbm::Datum held = value;
  get(1);  // reloads the only slot
  EXPECT_EQ(text(held), valueOf(keyOn[1], 'a'));

  ASSERT_EQ(db.fetch(datum(keyOn[1]), value), 1);
  ASSERT_EQ(db.store(datum(keyOn[1]), datum(valueOf(keyOn[1], 'c'))), dbm::StoreResult::STORED);
  EXPECT_EQ(text(value), valueOf(keyOn[1], 'c'));
  // A value fetched from the cache may be stored again as it is.
  ASSERT_EQ(db.store(datum(keyOn[1]), value), dbm::StoreResult::STORED);
  ASSERT_EQ(db.store(datum(keyOn[2]), value), dbm::StoreResult::STORED);
  EXPECT_EQ(fetchText(db, keyOn[2]), valueOf(keyOn[1], 'c'));
  EXPECT_TRUE(db.close());
}

// Without a wrapper the platform maps the page file and clean pages are
// read where it is mapped: they must show every page the session wrote back,
// in either mode, and leave the files as the copying cache left them.
TEST_F(DbmCache, PagesReadFromTheMappedFileShowWhatTheSessionWroteBack) {
  const std::string pag = f.pagBytes();
  for (const int mode : {platform::ACCESS_READ, RW}) {
    SCOPED_TRACE(mode == RW ? "read-write" : "read-only");
    db.cacheSize = 1;
    ASSERT_EQ(db.open(f.base.c_str(), mode, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
    for (int round = 0; round < 2; ++round)
      for (int p = 0; p < PAGES; ++p) EXPECT_EQ(fetchText(db, keyOn[p]), valueOf(keyOn[p], 'a'));
    if (mode == RW) {
      const std::string fresh = valueOf(keyOn[3], 'n');
      ASSERT_EQ(db.store(datum(keyOn[3]), datum(fresh)), dbm::StoreResult::STORED);
      get(4);  // writes page 3 back
      EXPECT_EQ(fetchText(db, keyOn[3]), fresh);
      dbm::Datum held;
      ASSERT_EQ(db.fetch(datum(keyOn[3]), held), 1);
      ASSERT_EQ(db.store(datum(keyOn[3]), held), dbm::StoreResult::STORED);  // unchanged
      EXPECT_EQ(text(held), fresh);
      ASSERT_EQ(db.store(datum(keyOn[3]), datum(valueOf(keyOn[3], 'a'))), dbm::StoreResult::STORED);
    }
    EXPECT_TRUE(db.close());
    EXPECT_FALSE(db.ioFailed());
    EXPECT_EQ(f.pagBytes(), pag);
  }
}

TEST_F(DbmCache, RemovingFromAPageThatStaysInUseWritesNothingUntilItLeaves) {
  // A short pair next to page 4's: the trie tests no bit past the first byte.
  open(5);
  ASSERT_EQ(db.store(datum(keyOn[4] + "x"), datum("v")), dbm::StoreResult::STORED);
  ASSERT_TRUE(db.close());
  ASSERT_EQ(db.pageCount(), PAGES);

  platform::FaultPlatform faults(platform::posix());
  platform::ScopedPlatform use(faults);
  open(5);
  const std::string before = f.pagBytes();
  ASSERT_EQ(db.remove(datum(keyOn[4] + "x")), dbm::RemoveResult::REMOVED);
  EXPECT_EQ(faults.writes(), 0u);
  EXPECT_EQ(f.pagBytes(), before);
  EXPECT_TRUE(db.close());
  EXPECT_EQ(faults.writes(), 1u);  // the page; the trie is as it was
  EXPECT_EQ(wordAt(pageOf(f.pagBytes(), 64, 4), 0), 43);
  open(5);
  EXPECT_EQ(fetchText(db, keyOn[4] + "x"), "<absent>");
  EXPECT_EQ(fetchText(db, keyOn[4]), valueOf(keyOn[4], 'a'));
  EXPECT_TRUE(db.close());
}

// Locating a key is a hint: every slot, use count and answer is as without
// it, and it calls nothing of the platform, whatever the key, before and
// after a page is held dirty.
TEST_F(DbmCache, LocatingChangesNothingAFetchSees) {
  Dbm plain{64};
  plain.cacheSize = 3;
  ASSERT_EQ(plain.open(f.base.c_str(), RW, platform::SHARE_COMPAT), dbm::OpenResult::OK);
  open(3);
  platform::FaultPlatform counting(platform::posix());
  platform::ScopedPlatform use(counting);
  const std::string keys[] = {keyOn[1], keyOn[6], "absent", keyOn[1], keyOn[9], std::string(255, 'k'), keyOn[2]};
  for (const std::string& key : keys) {
    const uint64_t before = counting.operations();
    (void)db.locate(datum(key));
    EXPECT_EQ(counting.operations(), before) << key;
    EXPECT_EQ(fetchText(db, key), fetchText(plain, key)) << key;
    std::string plainSlots;
    for (size_t s = 0; s < plain.cacheSlots(); ++s) {
      const Dbm::SlotInfo i = plain.cacheSlot(s);
      plainSlots += (s ? " " : "") + (i.held ? std::to_string(i.pageNo) + ":" + std::to_string(i.useCount) : "-");
    }
    EXPECT_EQ(slots(), plainSlots) << key;
  }
  ASSERT_EQ(db.store(datum(keyOn[3]), datum("changed")), dbm::StoreResult::STORED);
  (void)db.locate(datum(keyOn[3]));
  EXPECT_EQ(fetchText(db, keyOn[3]), "changed");
}

}  // namespace
