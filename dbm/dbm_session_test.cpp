// What another program can see of a pair while a session runs and after it
// ends or stops: the page file's lock until the directory file is in place,
// the rebuild marker, and a directory file that nothing changed left alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dbm/dbm.h"
#include "test_support/dbm_fixture.h"
#include "platform/error_text.h"
#include "platform/fault_platform.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using dbm::Dbm;
using namespace dbmtest;

constexpr int RO = platform::ACCESS_READ;
constexpr int RW = platform::ACCESS_READWRITE;
constexpr uint16_t PAGE = 64;

const std::string MARKER = std::string("\0\0\xFF\xFF", 4) + "rebuild in progress\n";

std::string keyOf(const std::string& tag, int i) { return tag + "." + std::to_string(i * 7919) + "@host"; }
std::string valueOf(int i) { return std::string(12, static_cast<char>('a' + i % 26)); }

// A database of `n` keys named by `tag`, closed.
void fill(const DbFiles& f, const std::string& tag, int n) {
  Dbm db(PAGE);
  ASSERT_EQ(db.create(f.base.c_str(), platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  for (int i = 0; i < n; ++i) ASSERT_EQ(db.store(datum(keyOf(tag, i)), datum(valueOf(i))), dbm::StoreResult::STORED);
  ASSERT_GT(db.pageCount(), 3);
  ASSERT_TRUE(db.close());
}

// At every rename onto the directory file, tries what another program would:
// to take the page file with a conflicting sharing mode.
class LockProbe : public platform::PlatformWrapper {
 public:
  struct Seen {
    std::string written;     // the bytes about to become the directory file
    std::string pagAtRename;
    bool refused = false;    // the other program was kept out
  };

  explicit LockProbe(const DbFiles& f) : PlatformWrapper(platform::posix()), f_(f) {}

  int renameReplace(const char* from, const char* to) override {
    if (std::string(to) == f_.dirPath()) {
      Seen s;
      s.written = readFile(from);
      s.pagAtRename = f_.pagBytes();
      const platform::Handle h = target().open(f_.pagPath().c_str(), RW, platform::SHARE_DENY_ALL, 0);
      s.refused = h == platform::BAD_HANDLE && errno == platform::ERR_LOCKED;
      if (h != platform::BAD_HANDLE) target().close(h);
      seen.push_back(s);
    }
    return PlatformWrapper::renameReplace(from, to);
  }

  std::vector<Seen> seen;

 private:
  const DbFiles& f_;
};

bool pageFileFree(const DbFiles& f) {
  platform::File other(platform::posix().open(f.pagPath().c_str(), RW, platform::SHARE_DENY_ALL, 0));
  return other.isOpen();
}

TEST(DbmSession, ThePageFileStaysLockedUntilTheDirectoryFileIsInPlace) {
  DbFiles f;
  LockProbe probe(f);
  platform::ScopedPlatform use(probe);
  Dbm db(PAGE);

  // Created with no pair there, then reopened and changed.
  ASSERT_EQ(db.create(f.base.c_str(), platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(db.store(datum(keyOf("a", i)), datum(valueOf(i))), dbm::StoreResult::STORED);
  ASSERT_TRUE(db.close());
  ASSERT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(db.store(datum(keyOf("b", i)), datum(valueOf(i))), dbm::StoreResult::STORED);
  const std::vector<uint16_t> trie = db.trieWords();
  ASSERT_TRUE(db.close());

  ASSERT_EQ(probe.seen.size(), 2u);
  for (const LockProbe::Seen& s : probe.seen) EXPECT_TRUE(s.refused);
  // The second directory file is the changed trie, over pages already written.
  EXPECT_EQ(probe.seen[1].written.size(), 4 + 2 * trie.size());
  EXPECT_EQ(probe.seen[1].pagAtRename, f.pagBytes());
  EXPECT_TRUE(pageFileFree(f));
}

// Written back, a created pair is whole on disk, the same bytes a close
// leaves, while no other program may open it yet; close then writes
// nothing more.
TEST(DbmSession, AWrittenBackPairIsWholeOnDiskAndStaysLocked) {
  DbFiles closed, written;
  fill(closed, "a", 30);
  LockProbe probe(written);
  platform::ScopedPlatform use(probe);
  Dbm db(PAGE);
  ASSERT_EQ(db.create(written.base.c_str(), platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(db.store(datum(keyOf("a", i)), datum(valueOf(i))), dbm::StoreResult::STORED);
  ASSERT_TRUE(db.writeBack());
  ASSERT_EQ(probe.seen.size(), 1u);
  EXPECT_TRUE(probe.seen[0].refused);
  EXPECT_EQ(written.dirBytes(), closed.dirBytes());
  EXPECT_EQ(written.pagBytes(), closed.pagBytes());
  EXPECT_FALSE(pageFileFree(written));
  // What is on disk is final: lookups only.
  EXPECT_EQ(db.store(datum(keyOf("b", 0)), datum(valueOf(0))), dbm::StoreResult::NOT_WRITABLE);
  EXPECT_EQ(db.remove(datum(keyOf("a", 0))), dbm::RemoveResult::FAILED);
  EXPECT_EQ(fetchText(db, keyOf("a", 3)), valueOf(3));
  ASSERT_TRUE(db.close());
  EXPECT_EQ(probe.seen.size(), 1u);
  EXPECT_EQ(written.dirBytes(), closed.dirBytes());
  EXPECT_EQ(written.pagBytes(), closed.pagBytes());
  EXPECT_EQ(written.dir.names(), (std::vector<std::string>{"db.dir", "db.pag"}));
  EXPECT_TRUE(pageFileFree(written));
}

// A failed write-back is the close's failure: the created pair gets no
// directory file, and close still says so.
TEST(DbmSession, AFailedWriteBackLeavesACreatedPairWithoutDirectoryFile) {
  DbFiles f;
  platform::FaultPlatform faults(platform::posix());
  faults.onlyPaths("db.pag");
  Dbm db(PAGE);
  {
    platform::ScopedPlatform use(faults);
    ASSERT_EQ(db.create(f.base.c_str(), platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
    for (int i = 0; i < 30; ++i)
      ASSERT_EQ(db.store(datum(keyOf("a", i)), datum(valueOf(i))), dbm::StoreResult::STORED);
    faults.failSync(faults.syncs() + 1);
    EXPECT_FALSE(db.writeBack());
    EXPECT_EQ(db.ioErrno(), EIO);
    EXPECT_FALSE(db.close());
  }
  EXPECT_EQ(f.dir.names(), std::vector<std::string>{"db.pag"});
}

TEST(DbmSession, ARebuildIsMarkedBeforeThePagesChangeAndUntilItEnds) {
  DbFiles f;
  fill(f, "old", 40);
  const std::string oldPag = f.pagBytes();
  LockProbe probe(f);
  platform::ScopedPlatform use(probe);

  Dbm db(PAGE);
  ASSERT_EQ(db.create(f.base.c_str(), platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  ASSERT_EQ(probe.seen.size(), 1u);
  EXPECT_EQ(probe.seen[0].written, MARKER);
  EXPECT_EQ(probe.seen[0].pagAtRename, oldPag);
  EXPECT_TRUE(probe.seen[0].refused);
  EXPECT_EQ(f.dirBytes(), MARKER);
  EXPECT_EQ(f.pagBytes(), std::string(PAGE, '\0'));

  // Held: another program is refused as by a lock, not told of damage.
  Dbm other(PAGE);
  EXPECT_EQ(other.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE), dbm::OpenResult::ACCESS_DENIED);
  EXPECT_EQ(other.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::ACCESS_DENIED);

  for (int i = 0; i < 30; ++i)

    ASSERT_EQ(db.store(datum(keyOf("new", i)), datum(valueOf(i))), dbm::StoreResult::STORED);
  EXPECT_EQ(f.dirBytes(), MARKER);
  ASSERT_TRUE(db.close());
  ASSERT_EQ(probe.seen.size(), 2u);
  EXPECT_TRUE(probe.seen[1].refused);
  EXPECT_EQ(probe.seen[1].written, f.dirBytes());
  EXPECT_EQ(f.dir.names(), (std::vector<std::string>{"db.dir", "db.pag"}));

  ASSERT_EQ(other.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(fetchText(other, keyOf("new", i)), valueOf(i));
  EXPECT_EQ(fetchText(other, keyOf("old", 0)), "<absent>");
  EXPECT_TRUE(other.close());
}

TEST(DbmSession, TheMarkerOpensAsCorruptOnceNobodyHoldsThePair) {
  DbFiles f;
  writeFile(f.dirPath(), MARKER);
  writeFile(f.pagPath(), pageImage(PAGE, pairBytes("k", "v")));
  for (int mode : {RO, RW}) {
    Dbm db(PAGE);
    EXPECT_EQ(db.open(f.base.c_str(), mode, platform::SHARE_DENY_ALL), dbm::OpenResult::CORRUPT);
    EXPECT_FALSE(db.ioFailed());
    EXPECT_FALSE(db.isOpen());
  }
  EXPECT_EQ(f.dirBytes(), MARKER);
}

// The same bytes as a fresh database, whether or not a pair was there.
TEST(DbmSession, ACompleteRebuildWritesWhatAFreshCreateWrites) {
  DbFiles fresh, over;
  fill(fresh, "new", 40);
  fill(over, "old", 70);
  fill(over, "new", 40);
  EXPECT_EQ(over.dirBytes(), fresh.dirBytes());
  EXPECT_EQ(over.pagBytes(), fresh.pagBytes());
  EXPECT_EQ(over.dir.names(), (std::vector<std::string>{"db.dir", "db.pag"}));
}

TEST(DbmSession, ARebuildThatLostAPageStaysMarked) {
  for (bool overOld : {true, false}) {
    SCOPED_TRACE(overOld ? "over an old pair" : "no pair before");
    DbFiles f;
    if (overOld) fill(f, "old", 40);
    platform::FaultPlatform faults(platform::posix());
    faults.onlyPaths(".pag");
    platform::ScopedPlatform use(faults);
    Dbm db(PAGE);
    db.cacheSize = 1;
    ASSERT_EQ(db.create(f.base.c_str(), platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
    faults.failWrite(faults.writes() + 3, ENOSPC);
    for (int i = 0; i < 30; ++i) db.store(datum(keyOf("new", i)), datum(valueOf(i)));
    EXPECT_FALSE(db.close());
    EXPECT_EQ(db.ioErrno(), ENOSPC);
    EXPECT_EQ(f.dirBytes(), overOld ? MARKER : "<missing>");
    Dbm other(PAGE);
    EXPECT_EQ(other.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE),
              overOld ? dbm::OpenResult::CORRUPT : dbm::OpenResult::CANNOT_OPEN);
  }
}

TEST(DbmSession, AMarkerThatCannotBeWrittenLeavesTheOldPairAndFailsTheCreate) {
  DbFiles f;
  fill(f, "old", 40);
  const std::string dir = f.dirBytes(), pag = f.pagBytes();
  platform::FaultPlatform faults(platform::posix());
  faults.onlyPaths(".dtm");
  faults.failWrite(1, ENOSPC);
  platform::ScopedPlatform use(faults);
  Dbm db(PAGE);
  EXPECT_EQ(db.create(f.base.c_str(), platform::SHARE_DENY_WRITE), dbm::OpenResult::CANNOT_OPEN);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(f.dirBytes(), dir);
  EXPECT_EQ(f.pagBytes(), pag);
  EXPECT_EQ(f.dir.names(), (std::vector<std::string>{"db.dir", "db.pag"}));
  EXPECT_TRUE(pageFileFree(f));
}

// ---------------------------------------------------------------------------
// A session stopped after its n-th operation, for every n: every operation
// after it fails without touching anything, which leaves the files as a
// crash at that moment would. Handles are still closed, as the system would.

class Stop : public platform::PlatformWrapper {
 public:
  explicit Stop(uint64_t after) : PlatformWrapper(platform::posix()), after_(after) {}
  uint64_t count = 0;

  platform::Handle open(const char* p, int a, int s, int fl) override {
    return go() ? target().open(p, a, s, fl) : fail<platform::Handle>(platform::BAD_HANDLE);
  }
  long read(platform::Handle h, void* b, size_t n) override { return go() ? target().read(h, b, n) : fail(-1L); }
  long write(platform::Handle h, const void* b, size_t n) override {
    return go() ? target().write(h, b, n) : fail(-1L);
  }
  long readAt(platform::Handle h, void* b, size_t n, int64_t o) override {
    return go() ? target().readAt(h, b, n, o) : fail(-1L);
  }
  long writeAt(platform::Handle h, const void* b, size_t n, int64_t o) override {
    return go() ? target().writeAt(h, b, n, o) : fail(-1L);
  }
  int64_t seek(platform::Handle h, int64_t o, int w) override { return go() ? target().seek(h, o, w) : fail<int64_t>(-1); }
  int64_t fileSize(platform::Handle h) override { return go() ? target().fileSize(h) : fail<int64_t>(-1); }
  int sync(platform::Handle h) override { return go() ? target().sync(h) : fail(-1); }
  bool exists(const char* p) override { return go() ? target().exists(p) : fail(false); }
  int renameReplace(const char* a, const char* b) override { return go() ? target().renameReplace(a, b) : fail(-1); }
  int renameNoReplace(const char* a, const char* b) override {
    return go() ? target().renameNoReplace(a, b) : fail(-1);
  }
  int remove(const char* p) override { return go() ? target().remove(p) : fail(-1); }

 private:
  bool go() { return ++count <= after_; }
  template <typename T>
  T fail(T v) {
    errno = EIO;
    return v;
  }
  uint64_t after_;
};

// The old pair, a run's complete result, or a pair every open refuses.
enum class Left { OLD, NEW, REFUSED };

TEST(DbmSession, ARebuildStoppedAtAnyMomentLeavesOldNewOrRefused) {
  DbFiles ref;
  fill(ref, "old", 60);
  const std::string oldDir = ref.dirBytes(), oldPag = ref.pagBytes();
  auto rebuild = [](const DbFiles& f) {
    Dbm db(PAGE);
    db.cacheSize = 2;
    if (db.create(f.base.c_str(), platform::SHARE_DENY_WRITE) != dbm::OpenResult::OK) return;
    for (int i = 0; i < 40; ++i) db.store(datum(keyOf("new", i)), datum(valueOf(i)));
    db.close();
  };
  uint64_t total;
  {
    Stop counting(UINT64_MAX);
    platform::ScopedPlatform use(counting);
    rebuild(ref);
    total = counting.count;
  }
  const std::string newDir = ref.dirBytes(), newPag = ref.pagBytes();
  ASSERT_NE(newPag, oldPag);

  std::map<Left, int> seen;
  for (uint64_t n = 0; n <= total; ++n) {
    SCOPED_TRACE("stopped after operation " + std::to_string(n) + " of " + std::to_string(total));
    DbFiles f;
    writeFile(f.dirPath(), oldDir);
    writeFile(f.pagPath(), oldPag);
    {
      Stop stop(n);
      platform::ScopedPlatform use(stop);
      rebuild(f);
    }
    const std::string dir = f.dirBytes(), pag = f.pagBytes();
    if (dir == oldDir && pag == oldPag) {
      ++seen[Left::OLD];
    } else if (dir == newDir && pag == newPag) {
      ++seen[Left::NEW];
    } else {
      EXPECT_EQ(dir, MARKER);
      Dbm db(PAGE);
      EXPECT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::CORRUPT);
      ++seen[Left::REFUSED];
    }
    // A stray temporary is all a stop may add.
    for (const std::string& name : f.dir.names()) EXPECT_TRUE(name == "db.dir" || name == "db.pag" || name == "db.dtm") << name;
  }
  EXPECT_GT(seen[Left::OLD], 0);
  EXPECT_GT(seen[Left::REFUSED], 0);
  EXPECT_EQ(seen[Left::NEW], 1);  // only the run that was not stopped
}

// ---------------------------------------------------------------------------
// A database opened for update that nothing changed keeps its directory file.

struct Unchanged {
  const char* name;
  void (*work)(Dbm&, const std::string& pag);
};

void PrintTo(const Unchanged& u, std::ostream* os) { *os << u.name; }

class DbmUntouchedDirectory : public ::testing::TestWithParam<Unchanged> {};

TEST_P(DbmUntouchedDirectory, KeepsItsFileAndBytes) {
  DbFiles f;
  fill(f, "k", 40);
  const std::string dir = f.dirBytes();
  const std::string link = f.dir / "dir.link";
  fs::create_hard_link(f.dirPath(), link);

  platform::FaultPlatform faults(platform::posix());
  const std::string pag = f.pagBytes();
  faults.onlyPaths("db.d");  // the directory file and its temporary
  platform::ScopedPlatform use(faults);
  Dbm db(PAGE);
  ASSERT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
  GetParam().work(db, pag);
  EXPECT_TRUE(db.close());
  EXPECT_EQ(faults.opens(), 1u);  // the read at open
  EXPECT_EQ(faults.writes(), 0u);
  EXPECT_TRUE(fs::equivalent(f.dirPath(), link));
  EXPECT_EQ(f.dirBytes(), dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbmUntouchedDirectory,
    ::testing::Values(
        Unchanged{"NothingDone", [](Dbm&, const std::string&) {}},
        Unchanged{"Fetches",
                  [](Dbm& db, const std::string&) { EXPECT_EQ(fetchText(db, keyOf("k", 3)), valueOf(3)); }},
        Unchanged{"ValueReplacedInPlace",
                  [](Dbm& db, const std::string&) {
                    EXPECT_EQ(db.store(datum(keyOf("k", 3)), datum(valueOf(4))), dbm::StoreResult::STORED);
                  }},
        Unchanged{"KeyRemovedFromAPageThatKeepsPairs",
                  [](Dbm& db, const std::string& pag) {
                    int i = 0;
                    while (pairsIn(pageOf(pag, PAGE, pageHolding(pag, PAGE, keyOf("k", i)))).size() < 2) ++i;
                    EXPECT_EQ(db.remove(datum(keyOf("k", i))), dbm::RemoveResult::REMOVED);
                  }},
        Unchanged{"RefusedStore",
                  [](Dbm& db, const std::string&) {
                    EXPECT_EQ(db.store(datum(""), datum("v")), dbm::StoreResult::EMPTY_KEY);
                  }}),
    [](const ::testing::TestParamInfo<Unchanged>& info) { return std::string(info.param.name); });

TEST(DbmSession, AChangedTrieIsWrittenEvenWhenThePageCountIsNot) {
  DbFiles f;
  fill(f, "k", 40);
  Dbm db(PAGE);
  ASSERT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
  const int pages = db.pageCount();
  // Empty one page: it goes on the free list and its leaf leaves the trie.
  const std::string pag = f.pagBytes();
  std::vector<std::pair<std::string, std::string>> lastPage = pairsIn(pageOf(pag, PAGE, pages - 1));
  ASSERT_FALSE(lastPage.empty());
  for (const auto& kv : lastPage) ASSERT_EQ(db.remove(datum(kv.first)), dbm::RemoveResult::REMOVED);
  ASSERT_EQ(db.freeHead(), pages - 1);
  const std::vector<uint16_t> trie = db.trieWords();
  ASSERT_TRUE(db.close());
  std::string expected = word(static_cast<uint16_t>(pages)) + word(static_cast<uint16_t>(pages - 1));
  for (uint16_t w : trie) expected += word(w);
  EXPECT_EQ(f.dirBytes(), expected);
}

// ---- a reader that lets go of its lock between runs of lookups ---------------

// The same pair, told apart from its rewrites by its stamp or, where the
// platform has none, by the directory file's bytes.
class NoStamps : public platform::PlatformWrapper {
 public:
  NoStamps() : PlatformWrapper(platform::posix()) {}
  int stamp(const char*, platform::FileStamp&) override {
    errno = ENOSYS;
    return -1;
  }
};

class DbmLetGo : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) use_ = std::make_unique<platform::ScopedPlatform>(noStamps_);
    fill(f, "old", 40);
    ASSERT_EQ(reader.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
    ASSERT_EQ(fetchText(reader, keyOf("old", 3)), valueOf(3));
    ASSERT_TRUE(reader.releaseLock());
  }
  NoStamps noStamps_;
  std::unique_ptr<platform::ScopedPlatform> use_;
  DbFiles f;
  Dbm reader{PAGE};
};

TEST_P(DbmLetGo, ARebuildGetsInAndIsToldOnceTheLockIsBack) {
  EXPECT_TRUE(pageFileFree(f));
  {
    Dbm rebuild(PAGE);
    ASSERT_EQ(rebuild.create(f.base.c_str(), platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
    // Running: the lock cannot be had, and none is left held.
    EXPECT_EQ(reader.reacquireLock(), Dbm::Relock::LOCKED);
    EXPECT_TRUE(reader.lockReleased());
    for (int i = 0; i < 40; ++i) ASSERT_EQ(rebuild.store(datum(keyOf("new", i)), datum(valueOf(i))), dbm::StoreResult::STORED);
    ASSERT_TRUE(rebuild.close());
  }
  // A new directory file is told by its stamp; by its bytes only where the
  // trie differs, and the same trie describes the new pages as well.
  const Dbm::Relock again = reader.reacquireLock();
  if (GetParam()) {
    EXPECT_EQ(again, Dbm::Relock::CHANGED);
  }
  ASSERT_TRUE(again == Dbm::Relock::CHANGED || again == Dbm::Relock::SAME);
  if (again == Dbm::Relock::CHANGED) {
    ASSERT_TRUE(reader.close());
    ASSERT_EQ(reader.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  }
  EXPECT_EQ(fetchText(reader, keyOf("new", 5)), valueOf(5));
  EXPECT_EQ(fetchText(reader, keyOf("old", 5)), "<absent>");
}

TEST_P(DbmLetGo, AnInterruptedRebuildIsAChangedPair) {
  // What a rebuild killed at once leaves: the mark over the old pages.
  ASSERT_TRUE(writeFile(f.dirPath(), MARKER));
  EXPECT_EQ(reader.reacquireLock(), Dbm::Relock::CHANGED);
  ASSERT_TRUE(reader.close());
  EXPECT_EQ(reader.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE), dbm::OpenResult::CORRUPT);
}

TEST_P(DbmLetGo, NothingChangedIsTheSamePairReadAfresh) {
  // A writer that only replaced a value in place: the same trie, and the
  // page read anew rather than from before.
  {
    Dbm writer(PAGE);
    ASSERT_EQ(writer.open(f.base.c_str(), RW, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
    ASSERT_EQ(writer.store(datum(keyOf("old", 3)), datum(std::string(12, '!'))), dbm::StoreResult::STORED);
    ASSERT_TRUE(writer.close());
  }
  ASSERT_EQ(reader.reacquireLock(), Dbm::Relock::SAME);
  EXPECT_FALSE(pageFileFree(f));
  EXPECT_EQ(fetchText(reader, keyOf("old", 3)), std::string(12, '!'));
  EXPECT_EQ(fetchText(reader, keyOf("old", 4)), valueOf(4));
  ASSERT_TRUE(reader.releaseLock());
  EXPECT_TRUE(pageFileFree(f));
  EXPECT_EQ(reader.reacquireLock(), Dbm::Relock::SAME);
}

INSTANTIATE_TEST_SUITE_P(Compared, DbmLetGo, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ByStamp" : "ByBytes");
                         });

// A lookup split in two, the page located ahead of the fetch, finds what
// one fetch finds, present or absent, mapped or read by calls.
TEST(DbmLocate, ALocatedFetchFindsWhatAFetchFinds) {
  DbFiles f;
  fill(f, "k", 60);
  for (const int share : {platform::SHARE_DENY_WRITE, platform::SHARE_COMPAT}) {
    Dbm db(PAGE);
    ASSERT_EQ(db.open(f.base.c_str(), RO, share), dbm::OpenResult::OK);
    std::vector<std::string> keys;
    for (int i = 0; i < 70; ++i) keys.push_back(keyOf("k", i));
    keys.push_back("absent");
    std::vector<Dbm::Place> places;
    for (const std::string& k : keys) places.push_back(db.locate(datum(k)));
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string plain = fetchText(db, keys[i]);
      dbm::Datum value;
      const std::string located =
          db.fetch(datum(keys[i]), value, places[i]) == 1 ? text(value) : std::string("<absent>");
      EXPECT_EQ(located, plain) << keys[i];
      EXPECT_EQ(plain, i < 60 ? valueOf(static_cast<int>(i)) : "<absent>") << keys[i];
    }
  }
}

// A place found before the trie changed shape (a split by a store, a
// collapse by removes) is no longer trusted: the fetch walks the trie again
// and finds every key where it now is.
TEST(DbmLocate, APlaceFromBeforeTheTrieChangedStillFindsTheKey) {
  DbFiles f;
  fill(f, "k", 20);
  Dbm db(PAGE);
  ASSERT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
  std::vector<Dbm::Place> places;
  for (int i = 0; i < 20; ++i) places.push_back(db.locate(datum(keyOf("k", i))));
  const int pages = db.pageCount();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(db.store(datum(keyOf("n", i)), datum(valueOf(i))), dbm::StoreResult::STORED);
  ASSERT_GT(db.pageCount(), pages);
  for (int i = 0; i < 20; ++i) {
    dbm::Datum value;
    ASSERT_EQ(db.fetch(datum(keyOf("k", i)), value, places[static_cast<size_t>(i)]), 1) << i;
    EXPECT_EQ(text(value), valueOf(i)) << i;
  }
  places.clear();
  for (int i = 0; i < 200; ++i) places.push_back(db.locate(datum(keyOf("n", i))));
  const std::vector<uint16_t> before = db.trieWords();
  for (int i = 0; i < 180; ++i) ASSERT_EQ(db.remove(datum(keyOf("n", i))), dbm::RemoveResult::REMOVED);
  ASSERT_NE(db.trieWords(), before);
  for (int i = 0; i < 200; ++i) {
    dbm::Datum value;
    EXPECT_EQ(db.fetch(datum(keyOf("n", i)), value, places[static_cast<size_t>(i)]), i < 180 ? 0 : 1) << i;
  }
}

TEST(DbmLetGoDeath, NothingIsFetchedWithoutTheLock) {
  DbFiles f;
  fill(f, "k", 10);
  Dbm db(PAGE);
  ASSERT_EQ(db.open(f.base.c_str(), RO, platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  ASSERT_TRUE(db.releaseLock());
  dbm::Datum value;
  EXPECT_DEATH(db.fetch(datum(keyOf("k", 1)), value), "DBMPP");
}

}  // namespace
