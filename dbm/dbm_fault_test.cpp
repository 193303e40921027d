// Failing reads and writes, refused stores, damaged page files and the
// engine's consistency checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <optional>

#include "dbm/assertion.h"
#include "dbm/dbm.h"
#include "test_support/dbm_fixture.h"
#include "platform/endian.h"
#include "platform/error_text.h"
#include "platform/fault_platform.h"
#include "platform/platform.h"

namespace {

using dbm::Dbm;
using namespace dbmtest;

constexpr int RW = platform::ACCESS_READWRITE;
constexpr int SHARE = platform::SHARE_DENY_ALL;

const std::string V40(40, 'v');

// A 64-byte-page database holding "a" alone, or "a" and "c" after one split.
void makeDb(const DbFiles& f, bool split) {
  Dbm db(64);
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  ASSERT_EQ(db.store(datum("a"), datum(V40)), dbm::StoreResult::STORED);
  if (split) {
    ASSERT_EQ(db.store(datum("c"), datum(V40)), dbm::StoreResult::STORED);
  }
  ASSERT_TRUE(db.close());
}

// The pair of makeDb, opened read-write over a FaultPlatform that watches
// only `paths` ("" for every file).
class DbmUnderFaults : public ::testing::Test {
 protected:
  void openUnderFaults(const char* paths, uint16_t slots = 5) {
    faults.onlyPaths(paths);
    use.emplace(faults);
    db.cacheSize = slots;
    ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  }
  void failNextWrite(int err = ENOSPC) { faults.failWrite(faults.writes() + 1, err); }
  void failNextRead(int err = EIO) { faults.failRead(faults.reads() + 1, err); }

  DbFiles f;
  platform::FaultPlatform faults{platform::posix()};
  std::optional<platform::ScopedPlatform> use;
  Dbm db{64};  // closed before the platform is put back
};

TEST_F(DbmUnderFaults, AFailedWriteBackOnEvictionRefusesTheStoreAndKeepsThePage) {
  makeDb(f, true);
  openUnderFaults(".pag", 1);
  const std::string newA(40, 'A'), newC(40, 'C');
  ASSERT_EQ(db.store(datum("a"), datum(newA)), dbm::StoreResult::STORED);
  failNextWrite();
  EXPECT_EQ(db.store(datum("c"), datum(newC)), dbm::StoreResult::IO_ERROR);
  EXPECT_TRUE(db.ioFailed());
  EXPECT_EQ(db.ioErrno(), ENOSPC);
  EXPECT_TRUE(db.cacheSlot(0).held);
  EXPECT_EQ(db.cacheSlot(0).pageNo, 0);
  EXPECT_TRUE(db.cacheSlot(0).dirty);
  EXPECT_EQ(fetchText(db, "a"), newA);

  ASSERT_EQ(db.store(datum("c"), datum(newC)), dbm::StoreResult::STORED);
  // Everything reached the file in the end, but the session had a failure.
  EXPECT_FALSE(db.close());
  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  EXPECT_FALSE(db.ioFailed());
  EXPECT_EQ(fetchText(db, "a"), newA);
  EXPECT_EQ(fetchText(db, "c"), newC);
  EXPECT_TRUE(db.close());
}

class DbmSplitFault : public DbmUnderFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(DbmSplitFault, ChangesNothing) {
  const bool reuse = GetParam();
  makeDb(f, reuse);
  if (reuse) {
    Dbm db(64);
    ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
    ASSERT_EQ(db.remove(datum("c")), dbm::RemoveResult::REMOVED);
    ASSERT_TRUE(db.close());
  }
  const std::string dir = f.dirBytes(), pag = f.pagBytes();
  openUnderFaults(".pag");
  failNextWrite();
  EXPECT_EQ(db.store(datum("c"), datum(V40)), dbm::StoreResult::IO_ERROR);
  EXPECT_EQ(db.pageCount(), reuse ? 2 : 1);
  EXPECT_EQ(db.freeHead(), reuse ? 1 : -1);
  EXPECT_EQ(db.trieWords(), (std::vector<uint16_t>{0}));
  EXPECT_EQ(f.pagBytes(), pag);
  EXPECT_EQ(fetchText(db, "a"), V40);
  EXPECT_EQ(fetchText(db, "c"), "<absent>");

  ASSERT_EQ(db.store(datum("c"), datum(V40)), dbm::StoreResult::STORED);
  EXPECT_EQ(db.pageCount(), 2);
  EXPECT_EQ(db.freeHead(), -1);
  EXPECT_FALSE(db.close());
  EXPECT_EQ(f.dirBytes(), bytes({2, 0, 0xFF, 0xFF, 0x01, 0x80, 0, 0, 1, 0}));
  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  EXPECT_EQ(fetchText(db, "a"), V40);
  EXPECT_EQ(fetchText(db, "c"), V40);
  EXPECT_TRUE(db.close());
  EXPECT_NE(dir, f.dirBytes());
}

INSTANTIATE_TEST_SUITE_P(Pages, DbmSplitFault, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FromTheFreeList" : "Appended");
                         });

struct CloseFault {
  const char* name;
  std::function<void(platform::FaultPlatform&)> plan;
  int err;
};

void PrintTo(const CloseFault& c, std::ostream* os) { *os << c.name; }

class DbmCloseFault : public DbmUnderFaults, public ::testing::WithParamInterface<CloseFault> {};

TEST_P(DbmCloseFault, ThePreviousDirectoryFileStaysWhole) {
  makeDb(f, false);
  const std::string dir = f.dirBytes();
  openUnderFaults("");
  ASSERT_EQ(db.store(datum("c"), datum(V40)), dbm::StoreResult::STORED);  // a split: the trie changes
  faults.onlyPaths(".dtm");
  GetParam().plan(faults);
  EXPECT_FALSE(db.close());
  EXPECT_EQ(db.ioErrno(), GetParam().err);
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(f.dirBytes(), dir);
  EXPECT_EQ(f.dir.names(), (std::vector<std::string>{"db.dir", "db.pag"}));
}

using Faults = platform::FaultPlatform;

INSTANTIATE_TEST_SUITE_P(
    Cases, DbmCloseFault,
    ::testing::Values(CloseFault{"CreateFails", [](Faults& x) { x.failOpen(x.opens() + 1, EMFILE); }, EMFILE},
                      CloseFault{"WriteFails", [](Faults& x) { x.failWrite(x.writes() + 1, ENOSPC); }, ENOSPC},
                      CloseFault{"WriteIsShort", [](Faults& x) { x.diskFullAfter(x.bytesWritten() + 5); }, ENOSPC},
                      CloseFault{"SyncFails", [](Faults& x) { x.failSync(x.syncs() + 1, EIO); }, EIO},
                      CloseFault{"CloseFails", [](Faults& x) { x.failClose(x.closes() + 1, EIO); }, EIO},
                      CloseFault{"RenameFails", [](Faults& x) { x.failRename(x.renames() + 1, EXDEV); }, EXDEV}),
    [](const ::testing::TestParamInfo<CloseFault>& info) { return std::string(info.param.name); });

TEST_F(DbmUnderFaults, APageThatCannotBeWrittenAtCloseIsReportedAndTheTrieStillWritten) {
  makeDb(f, false);
  openUnderFaults(".pag");
  ASSERT_EQ(db.store(datum("c"), datum(V40)), dbm::StoreResult::STORED);
  failNextWrite(EIO);
  EXPECT_FALSE(db.close());
  EXPECT_EQ(db.ioErrno(), EIO);
  // The new page was written by the split; the trie that names it is kept.
  EXPECT_EQ(f.dirBytes(), bytes({2, 0, 0xFF, 0xFF, 0x01, 0x80, 0, 0, 1, 0}));
}

TEST_F(DbmUnderFaults, AFailedPageReadIsReported) {
  makeDb(f, true);
  openUnderFaults(".pag");
  failNextRead();
  EXPECT_EQ(fetchText(db, "a"), "<absent>");
  EXPECT_TRUE(db.ioFailed());
  EXPECT_EQ(db.ioErrno(), EIO);
  failNextRead();
  EXPECT_EQ(db.store(datum("c"), datum("x")), dbm::StoreResult::IO_ERROR);
  failNextRead();
  EXPECT_EQ(db.remove(datum("c")), dbm::RemoveResult::FAILED);
  EXPECT_EQ(fetchText(db, "a"), V40);
  EXPECT_EQ(fetchText(db, "c"), V40);
  // Nothing failed to be written.
  EXPECT_TRUE(db.close());
}

TEST(DbmFault, AReadErrorWhileOpeningIsNotAMissingFile) {
  DbFiles f;
  makeDb(f, true);
  for (const char* path : {".dir", ".pag"}) {
    SCOPED_TRACE(path);
    platform::FaultPlatform faults(platform::posix());
    faults.onlyPaths(path);
    faults.failRead(1);
    platform::ScopedPlatform use(faults);
    Dbm db(64);
    EXPECT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::CORRUPT);
    EXPECT_TRUE(db.ioFailed());
    EXPECT_EQ(db.ioErrno(), EIO);
    EXPECT_FALSE(db.isOpen());
  }
}

TEST_F(DbmUnderFaults, APageThatCannotBeFreedStaysUnderItsLeaf) {
  makeDb(f, true);
  openUnderFaults(".pag");
  ASSERT_NE(fetchText(db, "c"), "<absent>");
  failNextWrite();
  EXPECT_EQ(db.remove(datum("c")), dbm::RemoveResult::REMOVED);
  EXPECT_EQ(db.freeHead(), -1);
  EXPECT_EQ(db.trieWords(), (std::vector<uint16_t>{0x8001, 0, 1}));
  EXPECT_EQ(fetchText(db, "c"), "<absent>");
  EXPECT_FALSE(db.close());
  EXPECT_EQ(wordAt(pageOf(f.pagBytes(), 64, 1), 0), 0);
  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  EXPECT_EQ(fetchText(db, "a"), V40);
  EXPECT_EQ(fetchText(db, "c"), "<absent>");
  ASSERT_EQ(db.store(datum("c"), datum(V40)), dbm::StoreResult::STORED);  // the empty page takes it
  EXPECT_EQ(db.pageCount(), 2);
  EXPECT_TRUE(db.close());
}

TEST(DbmFault, ACreateWhoseFirstPageCannotBeWrittenFails) {
  DbFiles f;
  platform::FaultPlatform faults(platform::posix());
  faults.failWrite(1);
  platform::ScopedPlatform use(faults);
  Dbm db(64);
  EXPECT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::CANNOT_OPEN);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(db.isOpen());
}

TEST(DbmRefuse, EmptyOrOversizedKeysAndClosedDatabases) {
  DbFiles f;
  Dbm db(64);
  EXPECT_EQ(db.store(datum("a"), datum("v")), dbm::StoreResult::NOT_WRITABLE);
  EXPECT_EQ(db.remove(datum("a")), dbm::RemoveResult::FAILED);
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  EXPECT_EQ(db.store(datum(""), datum("v")), dbm::StoreResult::EMPTY_KEY);
  EXPECT_EQ(fetchText(db, ""), "<absent>");
  EXPECT_EQ(db.store(datum(std::string(10, 'k')), datum(std::string(51, 'v'))), dbm::StoreResult::TOO_LARGE);
  EXPECT_EQ(db.store(datum(std::string(10, 'k')), datum(std::string(50, 'v'))), dbm::StoreResult::STORED);
  ASSERT_TRUE(db.close());
  EXPECT_EQ(f.pagBytes(), pageImage(64, pairBytes(std::string(10, 'k'), std::string(50, 'v'))));
  EXPECT_EQ(db.store(datum("a"), datum("v")), dbm::StoreResult::NOT_WRITABLE);
}

TEST(DbmRefuse, KeysEqualButForTrailingZeroBytes) {
  DbFiles f;
  Dbm db(64);
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  // Sharing a page they are told apart by their bytes.
  ASSERT_EQ(db.store(datum("a"), datum("1")), dbm::StoreResult::STORED);
  ASSERT_EQ(db.store(datum(std::string("a\0", 2)), datum("2")), dbm::StoreResult::STORED);
  EXPECT_EQ(fetchText(db, "a"), "1");
  EXPECT_EQ(fetchText(db, std::string("a\0", 2)), "2");
  // No split can part them.
  EXPECT_EQ(db.store(datum(std::string("a\0\0", 3)), datum(std::string(50, 'v'))), dbm::StoreResult::INSEPARABLE);
  EXPECT_EQ(db.pageCount(), 1);
  EXPECT_EQ(db.trieWords(), (std::vector<uint16_t>{0}));
  // A replacement that is refused keeps the old value.
  EXPECT_EQ(db.store(datum("a"), datum(std::string(57, 'x'))), dbm::StoreResult::INSEPARABLE);
  EXPECT_EQ(fetchText(db, "a"), "1");
  EXPECT_EQ(fetchText(db, std::string("a\0\0", 3)), "<absent>");
  ASSERT_TRUE(db.close());
  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  EXPECT_EQ(fetchText(db, "a"), "1");
  EXPECT_EQ(fetchText(db, std::string("a\0", 2)), "2");
  EXPECT_TRUE(db.close());
}

// Older files may hold an empty key: it reads as all zero bits, and a split
// against it separates at the new key's lowest set bit.
TEST(DbmRefuse, AnEmptyKeyAlreadyInAPageSplitsSoundly) {
  DbFiles f;
  writeFile(f.dirPath(), bytes({1, 0, 0xFF, 0xFF, 0, 0}));
  writeFile(f.pagPath(), pageImage(64, pairBytes("", V40)));
  Dbm db(64);
  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  EXPECT_EQ(fetchText(db, ""), V40);
  ASSERT_EQ(db.store(datum("b"), datum(V40)), dbm::StoreResult::STORED);  // 0x62: bit 1
  EXPECT_EQ(db.trieWords(), (std::vector<uint16_t>{0x8001, 0, 1}));
  EXPECT_EQ(fetchText(db, ""), V40);
  EXPECT_EQ(fetchText(db, "b"), V40);
  EXPECT_EQ(db.store(datum(std::string(1, '\0')), datum(V40)), dbm::StoreResult::INSEPARABLE);
  EXPECT_EQ(db.remove(datum("")), dbm::RemoveResult::REMOVED);
  EXPECT_EQ(db.trieWords(), (std::vector<uint16_t>{1}));
  EXPECT_TRUE(db.close());
}

TEST(DbmDamaged, AFreeListLinkPastThePageCountRefusesTheSplit) {
  DbFiles f;
  writeFile(f.dirPath(), bytes({2, 0, 1, 0, 0, 0}));
  writeFile(f.pagPath(), pageImage(64, pairBytes("a", V40)) + word(0) + word(7) + std::string(60, '\0'));
  Dbm db(64);
  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  EXPECT_EQ(db.store(datum("c"), datum(V40)), dbm::StoreResult::DAMAGED);
  EXPECT_EQ(db.freeHead(), 1);
  EXPECT_EQ(db.pageCount(), 2);
  EXPECT_EQ(db.trieWords(), (std::vector<uint16_t>{0}));
  EXPECT_EQ(fetchText(db, "a"), V40);
  EXPECT_EQ(db.store(datum("b"), datum("1")), dbm::StoreResult::STORED);  // fits without a split
  EXPECT_TRUE(db.close());
  EXPECT_EQ(f.dirBytes(), bytes({2, 0, 1, 0, 0, 0}));
}

TEST(DbmDamaged, AFreeListHeadThatIsInUseIsNotReused) {
  DbFiles f;
  writeFile(f.dirPath(), bytes({1, 0, 0, 0, 0, 0}));
  writeFile(f.pagPath(), pageImage(64, pairBytes("a", V40)));
  Dbm db(64);
  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  EXPECT_EQ(db.store(datum("c"), datum(V40)), dbm::StoreResult::DAMAGED);
  EXPECT_EQ(fetchText(db, "a"), V40);
  EXPECT_TRUE(db.close());
  EXPECT_EQ(f.pagBytes(), pageImage(64, pairBytes("a", V40)));
}

struct DamagedPage {
  const char* name;
  std::string page;  // 64 bytes
};

void PrintTo(const DamagedPage& d, std::ostream* os) { *os << d.name; }

class DbmDamagedPage : public ::testing::TestWithParam<DamagedPage> {};

// Pairs that run past `used`: the walk stays inside the page.
TEST_P(DbmDamagedPage, NothingIsReadPastThePairArea) {
  DbFiles f;
  writeFile(f.dirPath(), bytes({1, 0, 0xFF, 0xFF, 0, 0}));
  writeFile(f.pagPath(), GetParam().page);
  Dbm db(64);
  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  for (const char* k : {"a", "b", "zz"}) EXPECT_EQ(fetchText(db, k), "<absent>");
  EXPECT_EQ(db.remove(datum("a")), dbm::RemoveResult::ABSENT);
  const auto r = db.store(datum("b"), datum(V40));
  EXPECT_TRUE(r == dbm::StoreResult::STORED || r == dbm::StoreResult::DAMAGED) << static_cast<int>(r);
  EXPECT_TRUE(db.close());
  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  EXPECT_TRUE(db.close());
}

std::string rawPage(uint16_t used, const std::string& area) {
  std::string p = word(used) + area;
  p.resize(64, '\0');
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbmDamagedPage,
    ::testing::Values(DamagedPage{"KeyLengthPastUsed", rawPage(62, bytes({200}))},
                      DamagedPage{"KeyLengthPastPage", rawPage(62, std::string(62, '\xFF'))},
                      DamagedPage{"NoRoomForValueLength", rawPage(3, bytes({2, 'a', 'b'}))},
                      DamagedPage{"ValuePastUsed", rawPage(10, bytes({1, 'a', 200}))},
                      DamagedPage{"GoodPairThenBadOne", rawPage(62, pairBytes("q", "1") + bytes({90}))}),
    [](const ::testing::TestParamInfo<DamagedPage>& info) { return std::string(info.param.name); });

// 64-byte pages make the 15-bit page limit cheap to reach: 26-byte pairs,
// at most two to a page.
TEST(DbmFull, TheLastPageNumberIsRefusedAndTheDatabaseStaysSound) {
  DbFiles f;
  Dbm db(64);
  ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
  auto keyOf = [](uint32_t i) {
    uint8_t k[4];
    platform::encode32(k, i * 2654435761u);
    return std::string(reinterpret_cast<char*>(k), 4);
  };
  auto valueOf = [](uint32_t i) { return std::string(20, static_cast<char>('A' + i % 26)); };
  std::map<std::string, std::string> model;
  uint32_t i = 0;
  dbm::StoreResult result;
  for (;; ++i) {
    result = db.store(datum(keyOf(i)), datum(valueOf(i)));
    if (result != dbm::StoreResult::STORED) break;
    model[keyOf(i)] = valueOf(i);
  }
  EXPECT_EQ(result, dbm::StoreResult::FULL);
  EXPECT_EQ(db.pageCount(), dbm::MAX_PAGES);
  EXPECT_EQ(fetchText(db, keyOf(i)), "<absent>");

  // A replacement that needs a split is refused and keeps its old value.
  std::string refused;
  for (auto& [k, v] : model) {
    const std::string longer(36, 'L');
    const auto r = db.store(datum(k), datum(longer));
    if (r == dbm::StoreResult::FULL) {
      refused = k;
      EXPECT_EQ(fetchText(db, k), v);
      break;
    }
    ASSERT_EQ(r, dbm::StoreResult::STORED);
    v = longer;
  }
  EXPECT_FALSE(refused.empty());

  // A freed page makes room again.
  while (db.freeHead() == -1) {
    ASSERT_FALSE(model.empty());
    ASSERT_EQ(db.remove(datum(model.begin()->first)), dbm::RemoveResult::REMOVED);
    model.erase(model.begin());
  }
  ASSERT_EQ(db.store(datum(keyOf(i)), datum(valueOf(i))), dbm::StoreResult::STORED);
  model[keyOf(i)] = valueOf(i);
  ASSERT_TRUE(db.close());
  EXPECT_EQ(f.pagBytes().size(), static_cast<size_t>(dbm::MAX_PAGES) * 64);

  ASSERT_EQ(db.open(f.base.c_str(), RW, SHARE), dbm::OpenResult::OK);
  EXPECT_EQ(db.pageCount(), dbm::MAX_PAGES);
  for (const auto& [k, v] : model) ASSERT_EQ(fetchText(db, k), v);
  EXPECT_TRUE(db.close());
}

TEST(DbmCheck, AFailedCheckReportsLikeAssertAndAborts) {
  const int line = __LINE__ + 1;
  auto fail = [] { DBMPP_ASSERT(1 + 1 == 3); };
  EXPECT_EXIT(fail(), ::testing::KilledBySignal(SIGABRT),
              "^Assertion failed: 1 \\+ 1 == 3, file DBMPP, line " + std::to_string(line) + "\n$");
  EXPECT_EXIT(dbm::assertionFailed("cur != 0", 123), ::testing::KilledBySignal(SIGABRT),
              "^Assertion failed: cur != 0, file DBMPP, line 123\n$");
}

// A page file cut short under an open session by a program that ignores
// the lock: pages read in place past the new end are zeros, and the session
// takes them for the failure they are, never for an absent key or a page
// to write back.
TEST(DbmCutShort, PagesLostUnderTheSessionAreAFailureNotAbsentKeys) {
  for (const int mode : {platform::ACCESS_READ, RW}) {
    SCOPED_TRACE(mode == RW ? "read-write" : "read-only");
    DbFiles f;
    std::vector<std::string> keys;
    {
      Dbm db(2048);
      ASSERT_EQ(db.create(f.base.c_str(), SHARE), dbm::OpenResult::OK);
      for (int i = 0; db.pageCount() < 4; ++i) {
        keys.push_back("key" + std::to_string(i));
        ASSERT_EQ(db.store(datum(keys.back()), datum(V40)), dbm::StoreResult::STORED);
      }
      ASSERT_TRUE(db.close());
    }
    const std::string pag = f.pagBytes();
    std::string last;
    for (const std::string& k : keys)
      if (pageHolding(pag, 2048, k) == 3) last = k;
    ASSERT_FALSE(last.empty());

    Dbm db(2048);
    ASSERT_EQ(db.open(f.base.c_str(), mode, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
    EXPECT_EQ(fetchText(db, keys.front()), V40);
    ASSERT_EQ(::truncate(f.pagPath().c_str(), 4096), 0);
    EXPECT_EQ(fetchText(db, last), "<absent>");
    EXPECT_TRUE(db.ioFailed());
    EXPECT_EQ(db.ioErrno(), platform::ERR_SHRUNK);
    // Nothing more is read from the handle, nor written to it.
    EXPECT_EQ(fetchText(db, keys.front()), "<absent>");
    if (mode == RW) {
      EXPECT_EQ(db.store(datum(keys.front()), datum("new")), dbm::StoreResult::IO_ERROR);
    }
    EXPECT_TRUE(db.close());
    EXPECT_EQ(f.pagBytes(), pag.substr(0, 4096));
  }
}

}  // namespace
