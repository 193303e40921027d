// Opening a file pair: the results, what counts as corrupt, sharing, and a
// read-only database that is never written.
#include <gtest/gtest.h>

#include <filesystem>

#include "dbm/dbm.h"
#include "test_support/dbm_fixture.h"
#include "platform/fault_platform.h"
#include "platform/platform.h"

namespace {

using dbm::Dbm;
using namespace dbmtest;

constexpr int RO = platform::ACCESS_READ;
constexpr int RW = platform::ACCESS_READWRITE;

TEST(DbmOpen, MissingFilesCannotBeOpened) {
  DbFiles f;
  Dbm db(2048);
  EXPECT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::CANNOT_OPEN);
  EXPECT_FALSE(db.isOpen());

  writeFile(f.pagPath(), std::string(2048, '\0'));
  EXPECT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::CANNOT_OPEN);
  std::filesystem::remove(f.pagPath());
  writeFile(f.dirPath(), bytes({1, 0, 0xFF, 0xFF, 0, 0}));
  EXPECT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::CANNOT_OPEN);
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(f.dir.names(), (std::vector<std::string>{"db.dir"}));
}

TEST(DbmOpen, ADatabaseHeldWithDenyAllIsRefused) {
  DbFiles f;
  Dbm holder(2048);
  ASSERT_EQ(holder.create(f.base.c_str(), platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
  ASSERT_EQ(holder.store(datum("key"), datum("value")), dbm::StoreResult::STORED);
  ASSERT_TRUE(holder.close());
  ASSERT_EQ(holder.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
  const std::string pag = f.pagBytes();

  Dbm other(2048);
  EXPECT_EQ(other.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE), dbm::OpenResult::ACCESS_DENIED);
  EXPECT_FALSE(other.isOpen());
  EXPECT_EQ(other.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::ACCESS_DENIED);
  // A refused create truncates nothing.
  EXPECT_EQ(other.create(f.base.c_str(), platform::SHARE_DENY_WRITE), dbm::OpenResult::ACCESS_DENIED);
  EXPECT_EQ(f.pagBytes(), pag);

  EXPECT_EQ(fetchText(holder, "key"), "value");
  ASSERT_TRUE(holder.close());
  ASSERT_EQ(other.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  EXPECT_EQ(fetchText(other, "key"), "value");
  EXPECT_TRUE(other.close());
}

TEST(DbmOpen, APageUsedPastItsPairAreaIsCorruptAndTheFilesAreLetGo) {
  DbFiles f;
  writeFile(f.dirPath(), bytes({2, 0, 0xFF, 0xFF, 0x00, 0x80, 0, 0, 1, 0}));
  std::string pag(4096, '\0');
  pag[2048] = static_cast<char>(0xFF);  // page 1: used 2047
  pag[2049] = 0x07;
  writeFile(f.pagPath(), pag);
  Dbm db(2048);
  EXPECT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::CORRUPT);
  EXPECT_FALSE(db.isOpen());
  EXPECT_TRUE(db.close());
  platform::File probe(platform::current().open(f.pagPath().c_str(), RW, platform::SHARE_DENY_ALL, 0));
  EXPECT_TRUE(probe.isOpen());
  probe.reset();
  EXPECT_EQ(f.pagBytes(), pag);

  pag[2048] = static_cast<char>(0xFE);  // 2046: a full pair area
  writeFile(f.pagPath(), pag);
  EXPECT_EQ(db.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  EXPECT_TRUE(db.close());
}

struct Malformed {
  const char* name;
  std::string dir;
  size_t pagSize;  // bytes of zero pages
};

void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

class DbmCorrupt : public ::testing::TestWithParam<Malformed> {};

TEST_P(DbmCorrupt, OpenReportsCorruptAndStaysClosed) {
  const Malformed& m = GetParam();
  DbFiles f;
  writeFile(f.dirPath(), m.dir);
  writeFile(f.pagPath(), std::string(m.pagSize, '\0'));
  for (int mode : {RO, RW}) {
    Dbm db(64);
    EXPECT_EQ(db.open(f.base.c_str(), mode, platform::SHARE_DENY_ALL), dbm::OpenResult::CORRUPT);
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(db.store(datum("k"), datum("v")), dbm::StoreResult::NOT_WRITABLE);
    dbm::Datum v;
    EXPECT_EQ(db.fetch(datum("k"), v), 0);
    EXPECT_TRUE(db.close());
  }
  EXPECT_EQ(f.dirBytes(), m.dir);
  EXPECT_EQ(f.dir.names(), (std::vector<std::string>{"db.dir", "db.pag"}));
}

// A right-leaning chain of `internal` internal nodes over page 0.
std::string chainTrie(uint16_t pageCount, int internal) {
  std::string dir = word(pageCount) + word(0xFFFF);
  for (int i = 0; i < internal; ++i) dir += word(0x8000) + word(0);
  return dir + word(0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbmCorrupt,
    ::testing::Values(
        Malformed{"EmptyDirectory", "", 64}, Malformed{"HeaderEndsEarly", bytes({1, 0, 0xFF}), 64},
        Malformed{"NoTrie", bytes({1, 0, 0xFF, 0xFF}), 64},
        Malformed{"TrieEndsEarly", bytes({2, 0, 0xFF, 0xFF, 0x00, 0x80, 0, 0}), 128},
        Malformed{"TrieEndsInsideAWord", bytes({2, 0, 0xFF, 0xFF, 0x00, 0x80, 0, 0, 1}), 128},
        Malformed{"LeafAtPageCount", bytes({1, 0, 0xFF, 0xFF, 1, 0}), 128},
        Malformed{"DeepLeafPastPageCount", bytes({2, 0, 0xFF, 0xFF, 0x00, 0x80, 0, 0, 0xFF, 0x7F}), 128},
        Malformed{"NoPages", bytes({0, 0, 0xFF, 0xFF, 0, 0}), 64},
        Malformed{"MorePagesThanFifteenBits", bytes({0x01, 0x80, 0xFF, 0xFF, 0, 0}), 64},
        Malformed{"FreeHeadAtPageCount", bytes({1, 0, 1, 0, 0, 0}), 64},
        Malformed{"FreeHeadPastFifteenBits", bytes({1, 0, 0xFE, 0xFF, 0, 0}), 64},
        Malformed{"PageFileShort", bytes({2, 0, 0xFF, 0xFF, 0x00, 0x80, 0, 0, 1, 0}), 127},
        Malformed{"PageFileEmpty", bytes({1, 0, 0xFF, 0xFF, 0, 0}), 0},
        Malformed{"TooManyNodes", chainTrie(1, dbm::MAX_PAGES), 64}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

TEST(DbmOpen, BytesAfterTheTrieAreIgnored) {
  DbFiles f;
  writeFile(f.dirPath(), bytes({1, 0, 0xFF, 0xFF, 0, 0, 0x12, 0x34, 0x56}));
  writeFile(f.pagPath(), pageImage(64, pairBytes("k", "v")) + std::string(10, 'x'));
  Dbm db(64);
  ASSERT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
  EXPECT_EQ(fetchText(db, "k"), "v");
  ASSERT_TRUE(db.close());
  // Nothing changed, so nothing was written back.
  EXPECT_EQ(f.dirBytes(), bytes({1, 0, 0xFF, 0xFF, 0, 0, 0x12, 0x34, 0x56}));
}

// The largest trie 15-bit page numbers allow, as one chain: read, walked,
// written back and freed without recursion.
TEST(DbmOpen, TheDeepestTrieRoundTrips) {
  DbFiles f;
  const std::string dir = chainTrie(1, dbm::MAX_PAGES - 1);
  ASSERT_EQ(dir.size(), 4u + 2u * dbm::MAX_NODES);
  writeFile(f.dirPath(), dir);
  writeFile(f.pagPath(), pageImage(64, pairBytes("k", "v")));
  {
    Dbm db(64);
    ASSERT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
    EXPECT_EQ(fetchText(db, "k"), "v");
    EXPECT_EQ(db.trieWords().size(), static_cast<size_t>(dbm::MAX_NODES));
    ASSERT_TRUE(db.close());
    EXPECT_EQ(f.dirBytes(), dir);
    ASSERT_EQ(db.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  }  // destroyed while open
  EXPECT_EQ(f.dirBytes(), dir);
}

// That chain has every node 15-bit page numbers allow, over one page: a
// split would need two more, and a directory file with them would never open
// again. It is refused and the pair stays as it was.
TEST(DbmOpen, ASplitPastTheLargestTrieIsRefused) {
  DbFiles f;
  const std::string dir = chainTrie(1, dbm::MAX_PAGES - 1);
  writeFile(f.dirPath(), dir);
  writeFile(f.pagPath(), pageImage(64, ""));
  const std::string value(30, 'v');
  {
    Dbm db(64);
    ASSERT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
    ASSERT_EQ(db.store(datum("b"), datum(value)), dbm::StoreResult::STORED);
    EXPECT_EQ(db.store(datum("d"), datum(value)), dbm::StoreResult::DAMAGED);
    EXPECT_EQ(db.pageCount(), 1);
    EXPECT_EQ(fetchText(db, "b"), value);
    EXPECT_EQ(fetchText(db, "d"), "<absent>");
    ASSERT_TRUE(db.close());
  }
  EXPECT_EQ(f.dirBytes(), dir);
  EXPECT_EQ(f.pagBytes(), pageImage(64, pairBytes("b", value)));
  Dbm db(64);
  EXPECT_EQ(db.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
}

TEST(DbmOpen, AReadOnlyDatabaseIsNeverWritten) {
  DbFiles f;
  {
    Dbm db(64);
    ASSERT_EQ(db.create(f.base.c_str(), platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
    for (int i = 0; i < 30; ++i)
      ASSERT_EQ(db.store(datum("key" + std::to_string(i)), datum("value")), dbm::StoreResult::STORED);
    ASSERT_TRUE(db.close());
  }
  const std::string dir = f.dirBytes(), pag = f.pagBytes();
  const auto dirTime = std::filesystem::last_write_time(f.dirPath());
  const auto pagTime = std::filesystem::last_write_time(f.pagPath());

  platform::FaultPlatform faults(platform::posix());
  platform::ScopedPlatform use(faults);
  Dbm db(64);
  db.cacheSize = 2;
  ASSERT_EQ(db.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  ASSERT_GT(db.pageCount(), 4);
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 30; ++i) EXPECT_EQ(fetchText(db, "key" + std::to_string(i)), "value");
  EXPECT_EQ(db.store(datum("key1"), datum("other")), dbm::StoreResult::NOT_WRITABLE);
  EXPECT_EQ(db.store(datum("new"), datum("value")), dbm::StoreResult::NOT_WRITABLE);
  EXPECT_EQ(db.remove(datum("key1")), dbm::RemoveResult::FAILED);
  for (size_t s = 0; s < db.cacheSlots(); ++s) EXPECT_FALSE(db.cacheSlot(s).dirty);
  EXPECT_TRUE(db.close());
  EXPECT_FALSE(db.ioFailed());

  EXPECT_EQ(faults.writes(), 0u);
  EXPECT_EQ(f.dirBytes(), dir);
  EXPECT_EQ(f.pagBytes(), pag);
  EXPECT_EQ(std::filesystem::last_write_time(f.dirPath()), dirTime);
  EXPECT_EQ(std::filesystem::last_write_time(f.pagPath()), pagTime);
  EXPECT_EQ(f.dir.names(), (std::vector<std::string>{"db.dir", "db.pag"}));
}

TEST(DbmOpen, OpenChecksThePageFileInFewReads) {
  DbFiles f;
  {
    Dbm db(2048);
    ASSERT_EQ(db.create(f.base.c_str(), platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
    for (int i = 0; i < 3000; ++i)
      ASSERT_EQ(db.store(datum("<" + std::to_string(i * 7919) + "@host>"), datum("12345678")),
                dbm::StoreResult::STORED);
    ASSERT_TRUE(db.close());
  }
  platform::FaultPlatform faults(platform::posix());
  platform::ScopedPlatform use(faults);
  Dbm db(2048);
  ASSERT_EQ(db.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  ASSERT_GT(db.pageCount(), 40);
  EXPECT_LT(faults.reads(), 10u);
  EXPECT_TRUE(db.close());
}

}  // namespace
